// The online set-up against a loopback download service: the SOAP exchange and its reply, the
// probe below the root URL with its options, the proxies in their order, the download directory
// and its free-space texts, and the switches that skip or force parts of the set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "env_fixture.h"
#include "kest_online.h"
#include "loopback_server.h"
#include "process.h"
#include "soapmessenger.h"
#include "strutil.h"
#include "test_support.h"
#include "vxr_responder.h"
#include "webchannel.h"
#include "wizard.h"

using testsupport::HttpProxy;
using testsupport::HttpServer;
using testsupport::read_file;
using testsupport::TestCA;
using testsupport::VxrResponder;
using testsupport::write_file;

namespace {

void destroy_globals()
{
    testsupport::destroy_online_objects();
}

// A web channel that passes every call on to a real one and notes the option and fetch calls.
class RecordingChannel : public WebChannel {
public:
    RecordingChannel() : m_inner(QORUSecureWebChannelCreate()) {}
    ~RecordingChannel() override { QORUSecureWebChannelDestroy(m_inner); }

    std::vector<std::string> calls;

    void setLogFile(const char* path) override { m_inner->setLogFile(path); }
    int initialize(int flags) override { return m_inner->initialize(flags); }
    void setProxy(const char* proxy, int flags) override { m_inner->setProxy(proxy, flags); }
    std::string resolveProxy(const char* url) override { return m_inner->resolveProxy(url); }
    void setProgressHandler(progress_handler_t handler, void* data) override
    {
        m_inner->setProgressHandler(handler, data);
    }
    void setOption(int option, const char* value, int flag) override
    {
        if (option != WEBCHANNEL_OPTION_CA_FILE)
            calls.push_back("option " + std::to_string(option) + " " + (value ? value : "null") + " " +
                            std::to_string(flag));
        m_inner->setOption(option, value, flag);
    }
    int getLastError(char* buffer, int size) override { return m_inner->getLastError(buffer, size); }
    int fetch(const char* url, const char* path) override
    {
        calls.push_back(std::string("fetch ") + url + (path ? " to file" : ""));
        return m_inner->fetch(url, path);
    }
    std::string getResponse(int flags) override { return m_inner->getResponse(flags); }
    int addFile(const char* url, const char* path, long long size, const char* cksum, const char* kind) override
    {
        return m_inner->addFile(url, path, size, cksum, kind);
    }
    int run(int flags) override { return m_inner->run(flags); }
    int removeFile(const char* url) override { return m_inner->removeFile(url); }
    bool verifyFile(const char* path, const char* cksum, const char* kind) override
    {
        return m_inner->verifyFile(path, cksum, kind);
    }
    void endCheck() override
    {
        calls.push_back("endCheck");
        m_inner->endCheck();
    }
    int post(const char* url, const std::vector<std::string>& headers, const std::string& body,
             std::string& reply) override
    {
        return m_inner->post(url, headers, body, reply);
    }

private:
    WebChannel* m_inner;
};

class OnlineTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The loopback servers must be reached through the proxies the tests set.
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        destroy_globals();
        mkdir(tmp().c_str(), 01777);
        chmod(tmp().c_str(), 01777);
        mkdir(dir.file("temp").c_str(), 0700);
        defaults();
    }

    void TearDown() override
    {
        destroy_globals();
        SessionFixture::TearDown();
    }

    // Properties of an online install of "suite_2024" by user "tester".
    void defaults()
    {
        set("KEST_PLATFORM", "Linux");
        set("USER", "tester");
        set("tmp_dir", tmp());
        set("TEMP_FOLDER", dir.file("temp"));
        set("KEST_PWD", dir.path());
        set("PRODUCT_ID", "suite_2024");
        set("ONLINE_INSTALLER_MODE", "1");
        set("VXR_URL", vxr.url());
        set("checking_vxr_message", "Checking the download service...");
        set("yes_msg", "Yes");
        set("no_msg", "No");
    }

    // A fresh session with the defaults, for the next case of a table.
    void fresh()
    {
        destroy_globals();
        session = std::make_unique<session_t>();
        ASSERT_EQ(env_init(session.get()), 0);
        ASSERT_EQ(session_init_cdata(session.get()), 0);
        defaults();
    }

    std::string tmp() const { return dir.file("tmp"); }
    std::string root() const { return server.url("/online/suite_2024"); }
    const std::string probe_path = "/online/suite_2024/rpm/core.rpm";

    // The product file list's first record, which the probe looks for below the root.
    void add_probe_record()
    {
        DownloadManager::FileToDownload record;
        record.m_subdirname = "rpm";
        record.m_filename = "core.rpm";
        record.m_url = "${WEBCHANNEL_BASE}/rpm/core.rpm";
        session->download_list.push_back(record);
        server.put(probe_path, "package bytes");
    }

    HttpServer server;
    VxrResponder vxr{server};
};

int mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(OnlineTest, ReachableServiceGivesTheBaseAndTheProbeFindsItsFirstFile)
{
    set("PRODUCT_ID", "suite&<2024>'\"");
    vxr.answer("suite&<2024>'\"", root());
    add_probe_record();

    ASSERT_EQ(kest_init_online_mode(session.get()), 0);
    EXPECT_EQ(get("WEBCHANNEL_BASE"), root());
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
    EXPECT_EQ(server.requests(probe_path), 1);
    EXPECT_FALSE(env_exists(session.get(), "KEST_STATUS_TEXT"));
    EXPECT_EQ(get("WGET_SECURE_PROTOCOL"), "auto");
    EXPECT_EQ(get("PROXY_USAGE"), "No");
    EXPECT_EQ(get("KEST_ONLINE_INSTALLER_INITIALIZED"), "1");

    // The call as the service sees it: a SOAP 1.1 POST whose parameter survived its entities.
    ASSERT_EQ(vxr.calls(), 1);
    testsupport::HttpRequest request = vxr.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers["content-type"], "text/xml; charset=utf-8");
    EXPECT_EQ(request.headers["soapaction"], "\"urn:morva-vxr#GetOnlinePackageRootURL\"");
    EXPECT_NE(request.body.find("<bootstrapID>suite&amp;&lt;2024&gt;&apos;&quot;</bootstrapID>"), std::string::npos);

    // The default download directory under the shared tmp_dir is private at every level.
    const std::string expected = tmp() + "/tester/suite&<2024>'\"";
    EXPECT_EQ(get("download_dir"), expected);
    EXPECT_EQ(get("KEST_DOWNLOAD_DIR_DEFAULT"), expected);
    EXPECT_EQ(mode_of(tmp() + "/tester"), 0700);
    EXPECT_EQ(mode_of(expected), 0700);

    // Once per session.
    ASSERT_EQ(kest_init_online_mode(session.get()), 0);
    EXPECT_EQ(vxr.calls(), 1);
    EXPECT_EQ(server.requests(probe_path), 1);
}

TEST_F(OnlineTest, FailedExchangeOrRefusedAnswerSkipsTheProbeAndLeavesTheServiceUnreachable)
{
    const std::string marker = dir.file("ran");
    struct Case {
        const char* what;
        VxrResponder::Mode mode;
        std::string root;  // the service's answer
        bool service_down;
    };
    const std::vector<Case> cases = {
        {"service down", VxrResponder::Mode::Answer, "", true},
        {"garbage reply", VxrResponder::Mode::Garbage, "", false},
        {"fault", VxrResponder::Mode::Fault, "", false},
        {"not found", VxrResponder::Mode::NotFound, "", false},
        {"unknown package", VxrResponder::Mode::Answer, "", false},
        {"not http", VxrResponder::Mode::Answer, "ftp://127.0.0.1/online", false},
        {"command", VxrResponder::Mode::Answer, "http://127.0.0.1/$(touch " + marker + ")", false},
        {"backquotes", VxrResponder::Mode::Answer, "http://127.0.0.1/`touch " + marker + "`", false},
        {"property reference", VxrResponder::Mode::Answer, "http://127.0.0.1/${HOME}", false},
        {"empty root", VxrResponder::Mode::Answer, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        add_probe_record();
        vxr.mode(c.mode);
        vxr.answer("suite_2024", c.root);
        if (std::string(c.what) == "unknown package")
            set("PRODUCT_ID", "another_suite");
        if (c.service_down)
            set("VXR_URL", "http://127.0.0.1:" + std::to_string(testsupport::refused_port()) + "/vxr");
        int probes = server.requests(probe_path);

        EXPECT_EQ(check_vxr_availability(session.get()), 0);
        EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "yes");
        EXPECT_EQ(get("WEBCHANNEL_BASE"), "");
        EXPECT_EQ(server.requests(probe_path), probes);
        EXPECT_FALSE(env_exists(session.get(), "KEST_STATUS_TEXT"));
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
    vxr.mode(VxrResponder::Mode::Answer);

    // A good answer whose probe file is missing: the base stays, the service counts as unreachable.
    fresh();
    vxr.answer("suite_2024", server.url("/elsewhere"));
    add_probe_record();
    EXPECT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_EQ(get("WEBCHANNEL_BASE"), server.url("/elsewhere"));
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "yes");
}

TEST_F(OnlineTest, ProbeCarriesTheCheckLoginAndTenSecondsAndClearsThemAfterwards)
{
    vxr.answer("suite_2024", root());
    server.put("/check/ping", "pong");
    server.require_login("/check/ping", "checker", "s3cret-pw");
    set("CONNECTION_CHECK_URL", server.url("/check/ping"));
    set("CONNECTION_CHECK_URL_TYPE", "short");
    set("CONNECTION_CHECK_LOGIN__HIDE__", "checker");
    set("CONNECTION_CHECK_PASSWORD__HIDE__", "s3cret-pw");
    auto* recorder = new RecordingChannel();
    webChannel = recorder;

    ASSERT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
    const std::vector<std::string> expected = {
        "option 3011 checker 1", "option 3012 s3cret-pw 1", "option 3013 1 1", "option 3016 10 1",
        "fetch " + server.url("/check/ping"),
        "option 3011 null 1", "option 3012 null 1", "option 3013 null 1", "endCheck",
    };
    EXPECT_EQ(recorder->calls, expected);
    // The login is gone: the same URL is refused now.
    EXPECT_EQ(webChannel->fetch(server.url("/check/ping").c_str(), nullptr), 401);
    EXPECT_EQ(log_text().find("s3cret-pw"), std::string::npos);
}

TEST_F(OnlineTest, ProxiesComeFromPropertiesInTheirOrderForTheExchangeAndTheProbe)
{
    HttpProxy lower_http("u1", "pw-lower-http"), upper_http("u2", "pw-upper-http"), https("u3", "pw-https");
    auto proxy_url = [](HttpProxy& p, const char* user, const char* password) {
        return std::string("http://") + user + ":" + password + "@127.0.0.1:" + std::to_string(p.port());
    };
    const std::string p1 = proxy_url(lower_http, "u1", "pw-lower-http");
    const std::string p2 = proxy_url(upper_http, "u2", "pw-upper-http");
    const std::string p3 = proxy_url(https, "u3", "pw-https");
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> properties;
        HttpProxy* used;
    };
    const std::vector<Case> cases = {
        {"http_proxy alone", {{"http_proxy", p1}}, &lower_http},
        {"HTTP_PROXY over http_proxy", {{"http_proxy", p1}, {"HTTP_PROXY", p2}}, &upper_http},
        {"https_proxy over HTTP_PROXY", {{"HTTP_PROXY", p2}, {"https_proxy", p3}}, &https},
        {"HTTPS_PROXY over http_proxy", {{"http_proxy", p1}, {"HTTPS_PROXY", p3}}, &https},
        {"none", {}, nullptr},
    };
    vxr.answer("suite_2024", root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        add_probe_record();
        for (const auto& p : c.properties)
            set(p.first, p.second);
        int before[3] = {lower_http.forwarded(), upper_http.forwarded(), https.forwarded()};
        int calls = vxr.calls();
        clear_log();

        ASSERT_EQ(online_installer_init(session.get()), 0);
        EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
        EXPECT_EQ(vxr.calls(), calls + 1);
        HttpProxy* all[3] = {&lower_http, &upper_http, &https};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(all[i]->forwarded() - before[i], all[i] == c.used ? 2 : 0) << i;  // exchange and probe
        EXPECT_EQ(get("PROXY_USAGE"), c.used ? "Yes" : "No");
        if (c.used) {
            EXPECT_NE(log_text().find("kest_apply_webchannel_proxy: apply new proxy='@127.0.0.1:" +
                                      std::to_string(c.used->port()) + "'"),
                      std::string::npos);
        }
        for (const char* secret : {"pw-lower-http", "pw-upper-http", "pw-https"})
            EXPECT_EQ(log_text().find(secret), std::string::npos) << secret;
    }
}

TEST_F(OnlineTest, ServiceOverHttpsTrustsTheNamedCaFile)
{
    mkdir(dir.file("ca").c_str(), 0700);
    TestCA ca(dir.file("ca"));
    HttpServer tls(&ca);
    VxrResponder secure(tls);
    secure.answer("suite_2024", tls.url("/online"));
    tls.put("/online/rpm/core.rpm", "bytes");
    add_probe_record();
    set("VXR_URL", secure.url());

    // Without the CA the TLS peer is not trusted.
    ASSERT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "yes");
    EXPECT_EQ(secure.calls(), 0);

    set("WEBCHANNEL_CA_FILE", ca.ca_file());
    ASSERT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_EQ(get("WEBCHANNEL_BASE"), tls.url("/online"));
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
    EXPECT_EQ(tls.requests("/online/rpm/core.rpm"), 1);
}

TEST_F(OnlineTest, SwitchesThatSkipOrShortenTheSetUp)
{
    vxr.answer("suite_2024", root());

    // A download URL given on the command line: the base without asking the service.
    set("download_url", "http://mirror.example/suite");
    ASSERT_EQ(kest_init_online_mode(session.get()), 0);
    EXPECT_EQ(get("WEBCHANNEL_BASE"), "http://mirror.example/suite");
    EXPECT_FALSE(env_exists(session.get(), "PROXY_USAGE"));
    EXPECT_EQ(vxr.calls(), 0);

    // Uninstall: no set-up; the externally hosted components are still asked for (which fetches
    // nothing in an uninstall).
    fresh();
    set("KEST_MODE", "uninstall");
    set("THIRD_PARTY_COMPONENTS", "online");
    set("VXR_IS_NOT_REACHABLE", "no");
    ASSERT_EQ(kest_init_online_mode(session.get()), 0);
    EXPECT_FALSE(env_exists(session.get(), "download_dir"));
    EXPECT_EQ(webChannel, nullptr);
    EXPECT_NE(log_text().find("TSD::initThirdPartyComponents: finished"), std::string::npos);

    // An offline request of a cached package turns the online mode off.
    fresh();
    set("KEST_OFFLINE_REQUSTED", "yes");
    set("IS_CACHED", "yes");
    ASSERT_EQ(kest_init_online_mode(session.get()), 0);
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "yes");
    EXPECT_EQ(get("ONLINE_INSTALLER_MODE"), "0");
    EXPECT_EQ(webChannel, nullptr);

    // The check forced off, a download list, no product id: each without an exchange.
    fresh();
    set("KEST_CONNECTION_CHECK_FORCED_ONLY", "1");
    ASSERT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
    fresh();
    set("download_list", dir.file("list.xml"));
    ASSERT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_FALSE(env_exists(session.get(), "VXR_IS_NOT_REACHABLE"));
    fresh();
    set("PRODUCT_ID", "");
    ASSERT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
    EXPECT_EQ(vxr.calls(), 0);

    // "invoke" runs the check; an empty service address fails it.
    fresh();
    set("KEST_CONNECTION_CHECK_FORCED_ONLY", "invoke");
    ASSERT_EQ(check_vxr_availability(session.get()), 0);
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "no");
    EXPECT_EQ(vxr.calls(), 1);
    set("VXR_URL", "");
    EXPECT_EQ(check_vxr_availability(session.get()), -1);
    EXPECT_EQ(get("VXR_IS_NOT_REACHABLE"), "yes");

    for (auto action : {kest_init_online_mode, kest_initialize_qoru, kest_apply_webchannel_proxy,
                        check_vxr_availability, online_installer_init, setup_proxy_variables})
        EXPECT_EQ(action(nullptr), -1);
}

TEST_F(OnlineTest, DownloadDirectoryByPlatformNameAndGivenDirectory)
{
    set("download_url", "http://mirror.example/suite");  // no exchange needed here
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> properties;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"default", {}, tmp() + "/tester/suite_2024"},
        {"Mac", {{"KEST_PLATFORM", "Mac"}}, tmp() + "/suite_2024"},
        {"given, relative", {{"download_dir", "dl/./x"}}, dir.path() + "/dl/x/suite_2024"},
        {"archive name", {{"KEST_DOWNLOADED_ARCHIVE_NAME", "$(echo arch_1)"}}, tmp() + "/tester/arch_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        set("download_url", "http://mirror.example/suite");
        for (const auto& p : c.properties)
            set(p.first, p.second);
        ASSERT_EQ(online_installer_init(session.get()), 0);
        EXPECT_EQ(get("download_dir"), c.expected);
        EXPECT_EQ(get("KEST_DOWNLOAD_DIR_DEFAULT"), c.expected);
    }
    // A given directory is not created here; a default one is.
    EXPECT_NE(access((dir.path() + "/dl").c_str(), F_OK), 0);
    EXPECT_EQ(mode_of(tmp() + "/tester/arch_1"), 0700);

    // A default directory taken over by another user or left open is refused: the run ends with the
    // one line that names it and whoever else owns or can write it.
    struct Planted {
        const char* what;
        std::function<void(const std::string&)> plant;
        std::string who;  // after the folder's name in the line
    };
    const std::string me = std::to_string(geteuid());
    const std::vector<Planted> planted = {
        {"a link", [&](const std::string& p) { symlink(dir.file("temp").c_str(), p.c_str()); },
         " is a symbolic link of user " + me},
        {"group-writable", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0770); },
         "group " + std::to_string(getegid()) + " can write @"},
        {"foreign owner", [](const std::string& p) { mkdir(p.c_str(), 0700); if (chown(p.c_str(), 65534, 65534) != 0) {} },
         "user 65534 owns @"},
        {"a file", [](const std::string& p) { write_file(p, ""); }, " is not a folder"},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.what);
        if (std::string(p.what) == "foreign owner" && geteuid() != 0)
            continue;  // only root can give a directory away
        fresh();
        set("download_url", "http://mirror.example/suite");
        set("USER", std::string("victim_") + std::to_string(&p - planted.data()));
        const std::string folder = tmp() + "/" + get("USER");
        p.plant(folder);
        EXPECT_EQ(online_installer_init(session.get()), -1);
        EXPECT_FALSE(env_exists(session.get(), "download_dir"));
        EXPECT_FALSE(env_exists(session.get(), "KEST_ONLINE_INSTALLER_INITIALIZED"));
        const std::string who = p.who[0] == ' ' ? folder + p.who : replaceAllSubstrings(p.who, "@", folder);
        EXPECT_EQ(wizard_package_error_text(session.get()), "the download folder " + folder + " is refused: " + who);
    }
}

TEST_F(OnlineTest, FreeSpaceTextsRunOnTheNearestExistingDirectoryAndUseTheirCache)
{
    set("download_url", "http://mirror.example/suite");
    set("download_dir", dir.file("dl x'q"));
    ASSERT_EQ(online_installer_init(session.get()), 0);
    const std::string download_dir = get("download_dir");

    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(expand_operand(session.get(), "${KEST_DOWNLOAD_DIR_BASE}", true), real);
    std::string space = expand_operand(session.get(), "${KEST_DOWNLOAD_DIR_FREE_SPACE}", true);
    EXPECT_TRUE(std::regex_match(space, std::regex("[0-9.,]+[kMGTPE]?B"))) << space;
    EXPECT_EQ(read_file(dir.file("temp/download_dir_cache")), real);

    // The cached value serves while the directory is the same one.
    write_file(dir.file("temp/download_dir_cache_val"), "42XB");
    EXPECT_EQ(expand_operand(session.get(), "${KEST_DOWNLOAD_DIR_FREE_SPACE}", true), "42XB");
    ASSERT_EQ(mkdir(dir.file("dl x'q").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(download_dir.c_str(), 0755), 0);
    ASSERT_NE(realpath(download_dir.c_str(), real), nullptr);
    EXPECT_EQ(expand_operand(session.get(), "${KEST_DOWNLOAD_DIR_BASE}", true), real);
    EXPECT_NE(expand_operand(session.get(), "${KEST_DOWNLOAD_DIR_FREE_SPACE}", true), "42XB");

    // A directory the expansion would cut gets no texts.
    fresh();
    set("download_url", "http://mirror.example/suite");
    set("download_dir", dir.file("a)$(touch ran)"));
    ASSERT_EQ(online_installer_init(session.get()), 0);
    EXPECT_EQ(get("KEST_DOWNLOAD_DIR_BASE"), "");
    EXPECT_EQ(get("KEST_DOWNLOAD_DIR_FREE_SPACE"), "");
}

TEST_F(OnlineTest, MacProxyResolverGetsTheUrlAsOneWord)
{
    const std::string engine_dir = dir.file("pkg/setup/engine");
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + engine_dir + "'"), 0);
    write_file(dir.file("pkg/macProxyResolver"), "#!/bin/sh\necho \"  proxy[$#]:$1  \"\n", 0755);
    set("ENGINE_DIR", engine_dir);
    set("KEST_PLATFORM", "Mac");

    set("CONNECTION_CHECK_URL", "http://h/a'b $(x) `y`");
    ASSERT_EQ(setup_proxy_variables(session.get()), 0);
    EXPECT_EQ(get("HTTP_PROXY"), "proxy[1]:http://h/a'b $(x) `y`");
    EXPECT_EQ(get("HTTPS_PROXY"), "");

    fresh();
    set("ENGINE_DIR", engine_dir);
    set("KEST_PLATFORM", "Mac");
    ASSERT_EQ(setup_proxy_variables(session.get()), 0);
    EXPECT_EQ(get("HTTP_PROXY"), std::string("proxy[1]:") + VXR_DEFAULT_DOWNLOAD_HOST_URL);
    EXPECT_EQ(get("HTTPS_PROXY"), std::string("proxy[1]:") + VXR_DEFAULT_SERVICE_URL);
}

// ---- the engine program ---------------------------------------------------------------------------

using testsupport::run_shell;

std::string quote(const std::string& text)
{
    return shell_quote(text);
}

// An online package run silently by the built engine with https_proxy in its environment, its
// password holding a "$": the start-up takes the proxy from the environment byte for byte and the
// set-up sends the exchange and the probe through it.
TEST(OnlineProgram, ProxyFromTheEnvironmentCarriesTheExchangeAndTheProbe)
{
    testsupport::TempDir dir;
    HttpServer server;
    VxrResponder vxr(server);
    HttpProxy proxy("envuser", "env-pa$word");
    vxr.answer("suite_2024", server.url("/online"));
    server.put("/check/ping", "pong");

    const std::map<std::string, std::string> files = {
        {"product.ini", "PRODUCT_NAME=Online Suite\n__SILENT_INSTALL_PARAMS=ACCEPT_EULA\nPRODUCT_ID=suite_2024\n"
                        "VXR_URL=" + vxr.url() + "\nCONNECTION_CHECK_URL=" + server.url("/check/ping") + "\n"},
        {"help.msg", "Usage: install"},
        {"coex.xml", "<coex/>\n"},
        {"sequence.ini", "main:main.xml:\n"},
        {"main.xml", "<sequence>\n  <module id=\"start\" file=\"start.xml\" component=\"_internal_\" action=\"online\" "
                     "name=\"Start\"/>\n</sequence>\n"},
        {"start.xml", "<module>\n  <behavior>\n"
                      "    <action id=\"online\" type=\"built_in\" func=\"kest_init_online_mode\">\n"
                      "      <next call=\"report\"/>\n    </action>\n"
                      "    <action id=\"report\">\n"
                      "      <set property=\"ONLINE_SEEN\" value=\"base=[${WEBCHANNEL_BASE}] "
                      "unreachable=[${VXR_IS_NOT_REACHABLE}] mode=[${ONLINE_INSTALLER_MODE}]\"/>\n"
                      "    </action>\n  </behavior>\n</module>\n"},
    };
    ASSERT_EQ(testsupport::run_shell("mkdir -p " + quote(dir.file("src")) + " " + quote(dir.file("setup/engine")) +
                                     " " + quote(dir.file("tmp/work")) + " " + quote(dir.file("systmp"))),
              0);
    std::string manifest;
    for (const auto& file : files) {
        write_file(dir.file("src/" + file.first), file.second);
        manifest += "_internal_ " + file.first + " " + file.first + " 644\n";
    }
    write_file(dir.file("src/manifest.txt"), manifest);
    ASSERT_EQ(testsupport::run_shell(quote(std::string(ENGINE_BINARY_DIR) + "/cabpack") + " " +
                                     quote(dir.file("src/manifest.txt")) + " " + quote(dir.file("setup/install.cab")) +
                                     " >/dev/null"),
              0);
    ASSERT_EQ(symlink(testsupport::engine_exe().c_str(), dir.file("setup/engine/install").c_str()), 0);
    write_file(dir.file("product.xml"), "<product>\n  <file name=\"core.rpm\" path=\"rpm\" size=\"5\"/>\n</product>\n");
    write_file(dir.file("answers.cfg"), "ACCEPT_EULA=accept\n");
    write_file(dir.file("setup/check.awk"), "END { exit 0 }\n");

    const std::string proxy_url = "http://envuser:env-pa$word@127.0.0.1:" + std::to_string(proxy.port());
    int rc = testsupport::run_shell(
        "cd " + quote(dir.path()) + " && env -u no_proxy -u NO_PROXY MORVA_STATISTICS_DISABLE=1 TMPDIR=" +
        quote(dir.file("systmp")) + " https_proxy=" + quote(proxy_url) + " " + quote(dir.file("setup/engine/install")) +
        " -s answers.cfg --tmp_dir " + quote(dir.file("tmp")) + " --TEMP_FOLDER " + quote(dir.file("tmp/work")) +
        " >" + quote(dir.file("out.txt")) + " 2>&1 </dev/null");
    EXPECT_EQ(rc, 0) << read_file(dir.file("out.txt"));

    ASSERT_EQ(testsupport::run_shell("cat " + quote(dir.file("tmp")) + "/morva.kest.*.log >" + quote(dir.file("log.txt"))), 0);
    std::string log = read_file(dir.file("log.txt"));
    EXPECT_NE(log.find("base=[" + server.url("/online") + "] unreachable=[no] mode=[1]"), std::string::npos) << log;
    EXPECT_EQ(proxy.forwarded(), 2) << "the exchange and the probe";
    EXPECT_EQ(proxy.refused(), 0);
    EXPECT_EQ(vxr.calls(), 1);
    EXPECT_EQ(server.requests("/check/ping"), 1);
    EXPECT_EQ(log.find("env-pa$word"), std::string::npos);
}

// ---- the messenger on its own --------------------------------------------------------------------

TEST(SoapReply, ReadsTheResultAndTellsFaultsAndStrangersApart)
{
    auto wrap = [](const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"x\"><env:Body>" + body + "</env:Body></env:Envelope>";
    };
    struct Case {
        const char* what;
        std::string body;
        int code;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"prefixed, entities, blanks",
         wrap("<a:MResponse><a:MResult>\n  http://h/p?x=1&amp;y=&lt;2&gt;&apos;&quot;&amp;lt;  </a:MResult></a:MResponse>"), 0,
         "http://h/p?x=1&y=<2>'\"&lt;"},
        {"no prefixes", "<Envelope><Body><MResponse><MResult>r</MResult></MResponse></Body></Envelope>", 0, "r"},
        {"empty result", wrap("<MResponse><MResult/></MResponse>"), 0, ""},
        {"fault", wrap("<env:Fault><faultcode>env:Server</faultcode><faultstring>down</faultstring></env:Fault>"),
         VXR_ERROR_FAULT, ""},
        {"another method", wrap("<OtherResponse><OtherResult>r</OtherResult></OtherResponse>"), VXR_ERROR_REPLY, ""},
        {"no result element", wrap("<MResponse/>"), VXR_ERROR_REPLY, ""},
        {"no body", "<Envelope><MResponse><MResult>r</MResult></MResponse></Envelope>", VXR_ERROR_REPLY, ""},
        {"no envelope", "<html><body>moved</body></html>", VXR_ERROR_REPLY, ""},
        {"not XML", "<<<", VXR_ERROR_REPLY, ""},
        {"empty", "", VXR_ERROR_REPLY, ""},
        {"a zero byte", std::string("<Envelope><Body><MResponse><MResult>r") + '\0' +
                            "x</MResult></MResponse></Body></Envelope>", VXR_ERROR_REPLY, ""},
    };
    for (const Case& c : cases) {
        std::string result = "stale", fault;
        EXPECT_EQ(soap_read_reply(c.body, "M", result, fault), c.code) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        if (c.code == VXR_ERROR_FAULT) {
            EXPECT_EQ(fault, "env:Server: down");
        }
    }
}

TEST(SoapMessengerTest, RefusesCallsItCannotMakeAndReportsTheReplyStatus)
{
    LogCapture log;
    HttpServer server;
    VxrResponder vxr(server);
    std::unique_ptr<SoapMessengerVXR, void (*)(SoapMessengerVXR*)> m(QORUSoapMessengerVXRCreate(),
                                                                      QORUSoapMessengerVXRDestroy);
    EXPECT_EQ(m->send(), VXR_ERROR_NOT_CONFIGURED);
    m->setServiceUrl("ftp://127.0.0.1/vxr");
    EXPECT_EQ(m->configure(1, 0, nullptr, 0), VXR_ERROR_NOT_CONFIGURED);
    m->setServiceUrl(vxr.url().c_str());
    EXPECT_EQ(m->configure(2, 0, nullptr, 0), VXR_ERROR_NOT_CONFIGURED);

    ASSERT_EQ(m->configure(1, 0, nullptr, 0), 0);
    m->setMethod("GetOnlinePackageRootURL");
    m->addParameter("bad name", "x");
    EXPECT_EQ(m->send(), VXR_ERROR_ARGUMENT);
    EXPECT_EQ(vxr.calls(), 0);

    ASSERT_EQ(m->configure(1, 0, nullptr, 0), 0);
    m->setMethod("GetOnlinePackageRootURL");
    m->addParameter("bootstrapID", "nobody");
    EXPECT_EQ(m->send(), VXR_ERROR_FAULT);
    EXPECT_EQ(m->getStatusDetail(), 500);
    EXPECT_EQ(m->getResponseText(), "");
    EXPECT_TRUE(log.has("no online package for nobody"));

    vxr.mode(VxrResponder::Mode::NotFound);
    EXPECT_EQ(m->send(), 404);
    EXPECT_EQ(m->getStatusDetail(), 404);

    vxr.mode(VxrResponder::Mode::Answer);
    vxr.answer("nobody", "http://127.0.0.1/r");
    EXPECT_EQ(m->send(), 0);
    EXPECT_EQ(m->getStatusDetail(), 200);
    EXPECT_EQ(static_cast<SoapMessenger*>(m.get())->getResponseText(), "http://127.0.0.1/r");
}

} // namespace
