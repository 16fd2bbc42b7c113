// The download queue against loopback servers: a product file list downloaded with progress and
// checksums, failure properties, retry, ignore, records the web channel never sees, a proxy with
// credentials, files of externally hosted components, and the progress rules themselves.
#include <chrono>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "downloadmanager.h"
#include "env_fixture.h"
#include "loopback_server.h"
#include "test_support.h"
#include "webchannel.h"

using testsupport::Fault;
using testsupport::HttpServer;
using testsupport::read_file;

namespace {

using Record = DownloadManager::FileToDownload;

class DownloadManagerTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        reset_manager();
        webChannel = QORUSecureWebChannelCreate();
        webChannel->initialize(0);
        set("download_progress_text", "Downloading ${KEST_DOWNLOAD_CURRENT_SIZE} of ${KEST_DOWNLOAD_TOTAL_SIZE}");
        set("install_component_done", "done");
        set("download_time_prefix", "Time left:");
        set("download_less_than_a_minute_text", "under a minute");
        set("download_minute", "min");
        set("download_hour", "h");
        set("download_and", "and");
        set("PACKAGE_DIR", dir.file("pkg"));
        set("silent", "1");  // nothing printed unless a test asks
        g_session = session.get();
        DownloadManager::m_session = session.get();
    }

    void TearDown() override
    {
        DownloadManager::clearQueue();
        QORUSecureWebChannelDestroy(webChannel);
        webChannel = nullptr;
        reset_manager();
        SessionFixture::TearDown();
    }

    static void reset_manager()
    {
        DownloadManager::clearQueue();
        DownloadManager::m_session = nullptr;
        DownloadManager::m_failedFileId = -1;
        DownloadManager::m_downloaded_percents = 0;
        g_session = nullptr;
        gElapsedTime = 0;
    }

    // A component "<abbr>" of a product "Suite" with its package file name.
    Component* component(const char* abbr)
    {
        if (!product) {
            product = add_product({});
            product->m_name = "Suite";
        }
        Component* c = new Component(session.get());
        c->m_abbr = abbr;
        c->m_nonrpm_product_code = std::string(abbr) + ".rpm";
        product->addSubcomponent(c);
        c->setSelected(true, false);
        return c;
    }

    Record record(const std::string& url, const std::string& name, const std::string& body, bool checksum = true)
    {
        Record r;
        r.m_url = url;
        r.m_filename = name;
        r.m_subdirname = "rpm";
        r.m_size = static_cast<int64_t>(body.size());
        if (checksum) {
            testsupport::write_file(dir.file("digest.tmp"), body);
            r.m_cksum = webchannel_file_digest(dir.file("digest.tmp"), "sha256");
            r.m_cksum_alg = "sha256";
        }
        return r;
    }

    std::string downloaded(const std::string& name) { return read_file(dir.file("dl/rpm/" + name)); }

    HttpServer server;
    Component* product = nullptr;
};

TEST_F(DownloadManagerTest, ProductFileListDownloadsOverHttpsWithProgressAndChecksums)
{
    testsupport::TempDir ca_dir;
    testsupport::TestCA ca(ca_dir.path());
    HttpServer tls(&ca);
    std::vector<std::string> bodies = {std::string(5 * 1048576 + 5, 'a'), "second", std::string(4096, 'c')};
    std::string list = "<product>\n";
    for (size_t i = 0; i < bodies.size(); ++i) {
        std::string name = "p" + std::to_string(i) + ".rpm";
        tls.put("/base/rpm/" + name, bodies[i]);
        Record r = record("", name, bodies[i]);
        list += "  <file name=\"" + name + "\" path=\"rpm\" size=\"" + std::to_string(bodies[i].size()) +
                "\" cksum=\"" + r.m_cksum + "\" perm=\"644\"/>\n";
    }
    list += "</product>\n";
    testsupport::write_file(dir.file("product.xml"), list);
    ASSERT_EQ(DownloadManager::init(session.get(), dir.file("product.xml"), "${WEBCHANNEL_BASE}", dir.file("dl")), 0);
    ASSERT_EQ(session->download_list.size(), 3u);
    set("WEBCHANNEL_BASE", tls.url("/base"));
    set("WEBCHANNEL_CA_FILE", ca.ca_file());
    set("silent", "");

    for (size_t i = 0; i < bodies.size(); ++i) {
        std::string name = "p" + std::to_string(i) + ".rpm";
        Record* r = DownloadManager::getFileToDownloadByFilename(session.get(), name, "", "");
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->verifyChecksum());
        DownloadManager::enqueueFile(*r, "", component(("C" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 3);
    EXPECT_EQ(DownloadManager::getTotalDownloadSize(), 5 * 1048576 + 5 + 6 + 4096);

    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    bool ok = DownloadManager::execute(session.get(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << log_text();
    EXPECT_EQ(out.rfind("\b\b\b\b\bdone\n", 0), 0u);
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(downloaded("p" + std::to_string(i) + ".rpm"), bodies[i]);
        EXPECT_TRUE(session->download_list[i].verifyChecksum());
    }
    EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "no");
    EXPECT_EQ(get("KEST_TOTAL_COMPONENTS"), "3");
    EXPECT_EQ(get("KEST_CURRENT_COMPONENT"), "3");
    EXPECT_EQ(get("KEST_TOTAL_PROGRESS"), std::to_string((5 * 1048576 + 5 + 6 + 4096) / 1024));
    // Updates stop once the whole percentage reaches 100.
    EXPECT_GE(std::stoll(get("KEST_CURRENT_PROGRESS")) * 100 / std::stoll(get("KEST_TOTAL_PROGRESS")), 99);
    EXPECT_EQ(get("KEST_CAN_CLOSE"), "1");
    // The first report refreshes the texts at once.
    EXPECT_EQ(get("KEST_DOWNLOAD_TOTAL_SIZE"), "   6MB");
    EXPECT_EQ(get("KEST_STATUS_TEXT").rfind("Downloading ", 0), 0u);
    // Whole seconds of the download: a loaded machine may take one or more.
    EXPECT_LE(std::stoll(get("KEST_USER_STAT_DOWNLOAD_TIME")), took.count() + 1);
    EXPECT_EQ(tls.connections(), 3);
}

TEST_F(DownloadManagerTest, FailuresPublishTheFailedRecordAndItsStatistics)
{
    struct Case {
        const char* name;
        Fault fault;
        bool refused;
    } cases[] = {
        {"missing", Fault::NotFound, false},   {"truncated", Fault::Truncate, false},
        {"wrong", Fault::WrongBytes, false},   {"stalled", Fault::Stall, false},
        {"refused", Fault::None, true},
    };
    std::string refused_base = "http://bob:pw-77@127.0.0.1:" + std::to_string(testsupport::refused_port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadManager::clearQueue();
        set("KEST_USER_STAT_UNITS_RETCODES", "");
        std::string bad = std::string(c.name) + ".rpm";
        server.put("/rpm/ok.rpm", "fine");
        server.put("/rpm/" + bad, "payload");
        server.fault("/rpm/" + bad, c.fault);
        set("BASE", server.url(""));
        DownloadManager::enqueueFile(record("${BASE}/rpm/ok.rpm", "ok.rpm", "fine"), dir.file("dl"), component("OK"));
        std::string url = c.refused ? refused_base + "/rpm/" + bad : "${BASE}/rpm/" + bad;
        DownloadManager::enqueueFile(record(url, bad, "payload"), dir.file("dl"), component("BAD"));
        webChannel->setOption(WEBCHANNEL_OPTION_TIMEOUT, "1", 0);  // the stall is noticed after a second
        DownloadManager::enqueueFile(record("${BASE}/rpm/ok.rpm", "later.rpm", "fine"), dir.file("dl"), nullptr);

        webChannel->setOption(WEBCHANNEL_OPTION_PARALLEL, "1", 1);
        EXPECT_FALSE(DownloadManager::execute(session.get(), 0));
        EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "yes");
        EXPECT_EQ(DownloadManager::m_failedFileId, 1);
        EXPECT_EQ(get("KEST_FAILED_DOWNLOAD_FILE_URL"), url);
        std::string stats = get("KEST_USER_STAT_UNITS_RETCODES");
        EXPECT_EQ(stats.rfind("\"BAD\":{\"action\":\"download\",\"status\":\"download_fail\",\"retcode\":\"", 0), 0u)
            << stats;
        EXPECT_NE(stats.find("\"filename\":\"BAD.rpm\",\"group\":\"Suite\"}"), std::string::npos) << stats;
        EXPECT_EQ(stats.find("pw-77"), std::string::npos) << stats;
        EXPECT_EQ(read_file(dir.file("dl/rpm/" + bad)), "");
        EXPECT_EQ(get("KEST_CAN_CLOSE"), "1");
    }
    EXPECT_EQ(log_text().find("pw-77"), std::string::npos);
}

TEST_F(DownloadManagerTest, RetryAfterTheServerIsFixedAndIgnoreUnselects)
{
    server.put("/a.rpm", "aaa");
    server.put("/b.rpm", "bbb");
    server.put("/c.rpm", "ccc");
    server.fault("/b.rpm", Fault::NotFound);
    set("BASE", server.url(""));
    webChannel->setOption(WEBCHANNEL_OPTION_PARALLEL, "1", 1);

    // A local record first: it never reaches the web channel, yet failures name the right record.
    Record local = record("/mnt/repo/rpm/local.rpm", "local.rpm", "x");
    Component* a = component("A");
    Component* b = component("B");
    DownloadManager::enqueueFile(local, dir.file("dl"), component("L"));
    DownloadManager::enqueueFile(record("${BASE}/a.rpm", "a.rpm", "aaa"), dir.file("dl"), a);
    DownloadManager::enqueueFile(record("${BASE}/b.rpm", "b.rpm", "bbb"), dir.file("dl"), b);
    DownloadManager::enqueueFile(record("${BASE}/c.rpm", "c.rpm", "ccc"), dir.file("dl"), component("C"));
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 4);
    EXPECT_EQ(webChannel->removeFile(""), 3);

    EXPECT_FALSE(DownloadManager::execute(session.get(), 0));
    EXPECT_EQ(DownloadManager::m_failedFileId, 2);
    EXPECT_EQ(get("KEST_FAILED_DOWNLOAD_FILE_URL"), "${BASE}/b.rpm");

    server.fault("/b.rpm", Fault::None);
    EXPECT_TRUE(DownloadManager::retryDownload(session.get()));
    EXPECT_EQ(downloaded("b.rpm"), "bbb");
    EXPECT_EQ(downloaded("c.rpm"), "ccc");
    EXPECT_EQ(server.requests("/a.rpm"), 1);
    EXPECT_EQ(get("KEST_CURRENT_COMPONENT"), "4");

    // Now the last one fails and is ignored: its component is unselected, the rest stays in place.
    server.fault("/c.rpm", Fault::NotFound);
    remove(dir.file("dl/rpm/c.rpm").c_str());
    set("KEST_DOWNLOAD_FAILURE_ANSWER", "ignore");
    EXPECT_FALSE(DownloadManager::retryDownload(session.get()));
    EXPECT_EQ(DownloadManager::m_failedFileId, 3);
    Component* c = DownloadManager::m_files[3].m_component;
    EXPECT_TRUE(DownloadManager::ignoreFailedDownload(session.get()));
    EXPECT_FALSE(c->getSelected());
    EXPECT_TRUE(b->getSelected());
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 3);
    EXPECT_EQ(webChannel->removeFile(""), 2);
    EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "no");

    // Ignore with no failed file runs the queue again all the same.
    EXPECT_TRUE(DownloadManager::ignoreFailedDownload(session.get()));
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 3);

    DownloadManager::clearQueue();
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 0);
    EXPECT_EQ(webChannel->removeFile(""), 0);
    EXPECT_TRUE(DownloadManager::execute(session.get(), 0));
    EXPECT_EQ(get("KEST_TOTAL_COMPONENTS"), "0");
}

TEST_F(DownloadManagerTest, ANewWebChannelGetsTheQueueAgain)
{
    server.put("/a.rpm", "aaa");
    DownloadManager::enqueueFile(record(server.url("/a.rpm"), "a.rpm", "aaa"), dir.file("dl"), nullptr);
    QORUSecureWebChannelDestroy(webChannel);
    webChannel = QORUSecureWebChannelCreate();
    EXPECT_TRUE(DownloadManager::execute(session.get(), 0));
    EXPECT_EQ(downloaded("a.rpm"), "aaa");

    QORUSecureWebChannelDestroy(webChannel);
    webChannel = nullptr;
    EXPECT_FALSE(DownloadManager::execute(session.get(), 0));
    EXPECT_EQ(get("KEST_DOWNLOAD_FAILED"), "yes");
    EXPECT_FALSE(DownloadManager::m_files[0].verifyChecksum());
    EXPECT_NE(log_text().find("FileToDownload::verifyChecksum: webChannel is NULL"), std::string::npos);
}

TEST_F(DownloadManagerTest, ProxyWithCredentialsIsUsedAndNeverLogged)
{
    testsupport::HttpProxy proxy("carol", "proxy-secret-9");
    server.put("/a.rpm", "aaa");
    std::string proxy_url = "http://carol:proxy-secret-9@127.0.0.1:" + std::to_string(proxy.port());
    set("HTTPS_PROXY", proxy_url);
    webChannel->setProxy(get("HTTPS_PROXY").c_str(), 0);
    DownloadManager::enqueueFile(record(server.url("/a.rpm"), "a.rpm", "aaa"), dir.file("dl"), component("A"));
    ASSERT_TRUE(DownloadManager::execute(session.get(), 0));
    EXPECT_EQ(downloaded("a.rpm"), "aaa");
    EXPECT_EQ(proxy.forwarded(), 1);
    EXPECT_EQ(get("HTTPS_PROXY"), proxy_url);  // the property keeps its value
    EXPECT_EQ(log_text().find("proxy-secret-9"), std::string::npos);
}

TEST_F(DownloadManagerTest, ExternallyHostedFilesFromAProxyFile)
{
    // The proxy file lies on the server; its files carry MD5 checksums, or none.
    server.put("/proxy/tool.xml", "<proxy><component abbr=\"TOOL\"><name>Tool</name></component></proxy>");
    server.put("/ext/tool.bin", "tool bytes");
    server.put("/ext/readme.txt", "read me");
    set("TEMP_FOLDER", dir.file("tmp"));
    std::string proxy_file = get("TEMP_FOLDER") + "/tool.xml";
    ASSERT_EQ(webChannel->fetch(server.url("/proxy/tool.xml").c_str(), proxy_file.c_str()), 0);
    EXPECT_NE(read_file(proxy_file).find("abbr=\"TOOL\""), std::string::npos);

    Component* tool = component("TOOL");
    Record bin;
    bin.m_url = server.url("/ext/tool.bin");
    bin.m_filename = "tool.bin";
    bin.m_size = 10;
    testsupport::write_file(dir.file("digest.tmp"), "tool bytes");
    bin.m_cksum = webchannel_file_digest(dir.file("digest.tmp"), "md5");
    bin.m_cksum_alg = "md5";
    Record readme;
    readme.m_url = server.url("/ext/readme.txt");
    readme.m_filename = "readme.txt";
    DownloadManager::enqueueFile(bin, dir.file("3rd"), tool);
    DownloadManager::enqueueFile(readme, dir.file("3rd"), tool);
    ASSERT_TRUE(DownloadManager::execute(session.get(), 0));
    EXPECT_EQ(read_file(dir.file("3rd/tool.bin")), "tool bytes");
    EXPECT_EQ(read_file(dir.file("3rd/readme.txt")), "read me");
    EXPECT_TRUE(DownloadManager::m_files[0].verifyChecksum());
    EXPECT_NE(log_text().find("readme.txt has no checksum; it is used unchecked"), std::string::npos);

    // A wrong MD5 is never used.
    server.put("/ext/tool.bin", "tool bytez");
    remove(dir.file("3rd/tool.bin").c_str());
    EXPECT_FALSE(DownloadManager::retryDownload(session.get()));
    EXPECT_FALSE(testsupport::run_shell("test -e '" + dir.file("3rd/tool.bin") + "'") == 0);
}

TEST_F(DownloadManagerTest, RecordsThatNeverReachTheChannel)
{
    // Another scheme or a local path is queued but not handed over.
    DownloadManager::enqueueFile(record("ftp://mirror/a.rpm", "a.rpm", "a"), dir.file("dl"), nullptr);
    DownloadManager::enqueueFile(record("tmp/b.rpm", "b.rpm", "b"), dir.file("dl"), nullptr);
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 2);
    EXPECT_EQ(webChannel->removeFile(""), 0);

    // Names from the network that would leave the directory or run commands are refused.
    struct Case {
        const char* name;
        const char* subdir;
    } refused[] = {{"a.rpm", "../etc"}, {"a.rpm", "/abs"}, {"$(id).rpm", "rpm"}, {"`id`.rpm", "rpm"},
                   {"../a.rpm", "rpm"}, {"a.rpm", "x/../../y"},
                   // A path's ends lose their blanks and line feeds, and a "://" starts no folder.
                   {"a./..\n", "rpm"}, {"a.rpm", "x/.. "}, {"a\tb.rpm", "rpm"}, {"a.rpm", "x://../y"}};
    for (const Case& c : refused) {
        Record r = record("http://127.0.0.1/x", c.name, "x");
        r.m_subdirname = c.subdir;
        DownloadManager::enqueueFile(r, dir.file("dl"), nullptr);
    }
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 2);
    EXPECT_NE(log_text().find("DownloadManager: refused subdirectory '../etc'"), std::string::npos);
    Record fine = record("http://127.0.0.1/x", "a..b.rpm", "x");
    fine.m_subdirname = "x/..y";
    DownloadManager::enqueueFile(fine, dir.file("dl"), nullptr);
    EXPECT_EQ(DownloadManager::getTotalDownloadCount(), 3);
}

TEST_F(DownloadManagerTest, ProgressRules)
{
    Component* c = component("A");
    DownloadManager::enqueueFile(record("/local/a.rpm", "a.rpm", "a"), "", c);
    bool cancel = true;
    time_t now = time(nullptr);
    gStartTime = now - 10;
    gHandledTime = now;  // texts are not due

    // total 0 publishes nothing; p rises; p 0 always publishes.
    DownloadManager::progressHandler(cancel, 0, 0, 0, -1, nullptr);
    EXPECT_FALSE(cancel);
    EXPECT_FALSE(session->env.count("KEST_TOTAL_PROGRESS"));
    DownloadManager::progressHandler(cancel, 4, 5120, 10240, -1, nullptr);
    EXPECT_EQ(get("KEST_CURRENT_PROGRESS"), "5");
    EXPECT_EQ(get("KEST_TOTAL_PROGRESS"), "10");
    EXPECT_EQ(get("KEST_CURRENT_COMPONENT"), "5");
    DownloadManager::progressHandler(cancel, 4, 5000, 10240, -1, nullptr);  // 49%: below 50
    EXPECT_EQ(get("KEST_CURRENT_PROGRESS"), "5");
    DownloadManager::progressHandler(cancel, 4, 7168, 10240, -1, nullptr);
    EXPECT_EQ(get("KEST_CURRENT_PROGRESS"), "7");
    DownloadManager::progressHandler(cancel, 0, 0, 10240, -1, nullptr);
    EXPECT_EQ(get("KEST_CURRENT_PROGRESS"), "0");
    EXPECT_EQ(DownloadManager::m_downloaded_percents, 0);
    EXPECT_FALSE(session->env.count("KEST_STATUS_TEXT"));

    // Texts after five seconds: sizes in whole MiB plus one, remaining time from the elapsed time.
    gHandledTime = now - 5;
    gElapsedTime = 20;
    DownloadManager::progressHandler(cancel, 0, 1048576, 4 * 1048576, -1, nullptr);
    EXPECT_EQ(get("KEST_DOWNLOAD_CURRENT_SIZE"), "   2MB");
    EXPECT_EQ(get("KEST_DOWNLOAD_TOTAL_SIZE"), "   5MB");
    EXPECT_EQ(get("KEST_STATUS_TEXT"), "Downloading    2MB of    5MB<br>Time left: 1 min");
    EXPECT_TRUE(get("KEST_USER_STAT_DOWNLOAD_TIME") == "30" || get("KEST_USER_STAT_DOWNLOAD_TIME") == "31");
    EXPECT_GE(gHandledTime, now);

    // A close request sets the cancel flag; a failure of a record with a component is reported.
    set("KEST_CLOSING", "1");
    DownloadManager::progressHandler(cancel, 0, 0, 0, -1, nullptr);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(Component::getUserFriendlySizeString(1536), " 1.5GB");
    EXPECT_EQ(Component::getUserFriendlySizeString(1048576), " 1.0TB");
}

TEST_F(DownloadManagerTest, RemainingTimeTexts)
{
    struct Case {
        int seconds;
        const char* text;
    } cases[] = {{0, "Time left: under a minute"},   {59, "Time left: under a minute"},
                 {60, "Time left: 1 min"},             {3599, "Time left: 59 min"},
                 {3600, "Time left: 1 h and 0 min"},   {7322, "Time left: 2 h and 2 min"}};
    for (const Case& c : cases)
        EXPECT_EQ(DownloadManager::getUserFriendlyDownloadTime(session.get(), c.seconds), c.text) << c.seconds;
}

} // namespace
