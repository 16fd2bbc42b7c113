// The web channel against loopback servers: single fetches, file sets with progress, checksums,
// faults, logins, redirects, TLS trust and a proxy with credentials.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "loopback_server.h"
#include "raw_server.h"
#include "test_support.h"
#include "webchannel.h"

using testsupport::Fault;
using testsupport::HttpServer;
using testsupport::read_file;

namespace {

struct Report {
    int index;
    long long done;
    long long total;
    int failed;
};

std::vector<Report> g_reports;
bool g_cancel_at_first = false;

void record(bool& cancel, int index, long long done, long long total, int failed, void*)
{
    g_reports.push_back({index, done, total, failed});
    if (g_cancel_at_first)
        cancel = true;
}

// Known digests of "abc".
const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

class WebChannelTest : public LoggedTest {
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        channel.reset(QORUSecureWebChannelCreate());
        ASSERT_EQ(channel->initialize(0), 0);
        channel->setProgressHandler(record, nullptr);
        g_reports.clear();
        g_cancel_at_first = false;
    }

    std::string last_error()
    {
        char text[4096];
        channel->getLastError(text, sizeof text);
        return text;
    }

    std::unique_ptr<WebChannel, void (*)(WebChannel*)> channel{nullptr, QORUSecureWebChannelDestroy};
    HttpServer server;
};

TEST_F(WebChannelTest, RunFetchesSetWithProgressOverTheWholeSet)
{
    // The first is large enough to be hashed beside its transfer.
    std::vector<std::string> bodies = {std::string(5 << 20, 'a'), "abc", std::string(70000, 'z')};
    testsupport::write_file(dir.file("large"), bodies[0]);
    std::string large_sum = webchannel_file_digest(dir.file("large"), "sha256");
    for (size_t i = 0; i < bodies.size(); ++i)
        server.put("/f" + std::to_string(i), bodies[i]);
    channel->setOption(WEBCHANNEL_OPTION_PARALLEL, "2", 1);
    ASSERT_EQ(channel->addFile(server.url("/f0").c_str(), dir.file("out/f0").c_str(), 5 << 20, large_sum.c_str(), "sha256"), 0);
    ASSERT_EQ(channel->addFile(server.url("/f1").c_str(), dir.file("out/sub/f1").c_str(), 3, kAbcSha256, "sha256"), 0);
    // Size unknown: the reply's length makes its share of the total.
    ASSERT_EQ(channel->addFile(server.url("/f2").c_str(), dir.file("out/f2").c_str(), 0, "", ""), 0);
    EXPECT_EQ(channel->addFile(server.url("/f2").c_str(), dir.file("out/f2").c_str(), 0, "", ""), WEBCHANNEL_FILE_KNOWN);

    ASSERT_EQ(channel->run(1), 0) << last_error();
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(read_file(dir.file(i == 1 ? "out/sub/f1" : "out/f" + std::to_string(i))), bodies[i]);
    EXPECT_EQ(server.connections(), 2); // kept alive, two at once

    ASSERT_FALSE(g_reports.empty());
    int index = -1;
    long long done = 0;
    for (const Report& r : g_reports) {
        EXPECT_GE(r.index, index);
        EXPECT_GE(r.done, done);
        EXPECT_LE(r.done, r.total);
        EXPECT_EQ(r.failed, -1);
        index = r.index;
        done = r.done;
    }
    EXPECT_EQ(g_reports.back().index, 2);
    EXPECT_EQ(g_reports.back().done, (5 << 20) + 70003);
    EXPECT_EQ(g_reports.back().total, (5 << 20) + 70003);
    // Nothing is left beside the files.
    EXPECT_EQ(testsupport::run_shell("test -z \"$(ls -A '" + dir.file("out") + "' | grep part)\""), 0);

    // A second run fetches nothing again; a removed file is fetched again.
    ASSERT_EQ(channel->run(1), 0);
    EXPECT_EQ(server.requests("/f0"), 1);
    remove(dir.file("out/f0").c_str());
    ASSERT_EQ(channel->run(1), 0);
    EXPECT_EQ(server.requests("/f0"), 2);
    EXPECT_EQ(server.requests("/f1"), 1);

    EXPECT_EQ(channel->removeFile(server.url("/f0").c_str()), 2);
    EXPECT_EQ(channel->removeFile(""), 2);
}

TEST_F(WebChannelTest, FaultsFailTheFileAndKeepTheDestination)
{
    struct Case {
        const char* name;
        Fault fault;
        const char* cksum;
        long long size;
        int code;
    } cases[] = {
        {"missing", Fault::NotFound, "", 3, 404},
        // From 4 MiB the checksum is computed beside the transfer.
        {"wrong_large", Fault::WrongBytes, "", 5 << 20, WEBCHANNEL_ERROR_CHECKSUM},
        {"truncated", Fault::Truncate, "", 0, WEBCHANNEL_ERROR_TRANSPORT + CURLE_PARTIAL_FILE},
        {"wrong_bytes", Fault::WrongBytes, kAbcSha256, 3, WEBCHANNEL_ERROR_CHECKSUM},
        {"short_size", Fault::None, "", 4, WEBCHANNEL_ERROR_SIZE},
        {"stalled", Fault::Stall, "", 3, WEBCHANNEL_ERROR_TRANSPORT + CURLE_OPERATION_TIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/") + c.name;
        std::string body = c.size > 4 ? std::string(static_cast<size_t>(c.size), 'L') : "abc";
        server.put(path, body);
        server.fault(path, c.fault);
        std::string cksum = c.cksum;
        if (c.size > 4) {
            testsupport::write_file(dir.file("large"), body);
            cksum = webchannel_file_digest(dir.file("large"), "sha256");
        }
        std::string target = dir.file(std::string("keep-") + c.name);
        testsupport::write_file(target, "old");
        WebChannel* ch = QORUSecureWebChannelCreate();
        ch->setProgressHandler(record, nullptr);
        // Only the stalled reply waits out its time-out; the others get room on a loaded machine.
        const std::string timeout = c.fault == Fault::Stall ? "1" : "30";
        ch->setOption(WEBCHANNEL_OPTION_TIMEOUT, timeout.c_str(), 1);
        g_reports.clear();
        ASSERT_EQ(ch->addFile(server.url(path).c_str(), target.c_str(), c.size, cksum.c_str(), "sha256"), 0);
        EXPECT_EQ(ch->run(1), c.code);
        char text[4096];
        EXPECT_EQ(ch->getLastError(text, sizeof text), c.code);
        EXPECT_NE(std::string(text).find(path), std::string::npos) << text;
        EXPECT_EQ(std::string(text).find("checksum  differs"), std::string::npos) << "no digest was made: " << text;
        EXPECT_EQ(read_file(target), "old");
        bool reported = false;
        for (const Report& r : g_reports)
            reported = reported || r.failed == 0;
        EXPECT_TRUE(reported);
        QORUSecureWebChannelDestroy(ch);
    }
    EXPECT_EQ(testsupport::run_shell("test -z \"$(ls -A '" + dir.path() + "' | grep part)\""), 0);
}

TEST_F(WebChannelTest, FailureStopsLaterFilesAndRetryGoesOn)
{
    server.put("/a", "abc");
    server.put("/b", "abc");
    server.put("/c", "abc");
    server.fault("/b", Fault::NotFound);
    channel->setOption(WEBCHANNEL_OPTION_PARALLEL, "1", 1);
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(channel->addFile(server.url(std::string("/") + name).c_str(), dir.file(name).c_str(), 3, kAbcMd5, "MD5"),
                  0);
    EXPECT_EQ(channel->run(1), 404);
    EXPECT_EQ(server.requests("/c"), 0);
    EXPECT_EQ(g_reports.back().failed, 1);

    server.fault("/b", Fault::None);
    EXPECT_EQ(channel->run(1), 0);
    EXPECT_EQ(server.requests("/a"), 1);
    EXPECT_EQ(read_file(dir.file("c")), "abc");
    EXPECT_EQ(last_error(), "");
}

TEST_F(WebChannelTest, RefusedConnectionUnknownKindAndCancel)
{
    std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::refused_port()) + "/x";
    EXPECT_EQ(channel->fetch(refused.c_str(), dir.file("x").c_str()), WEBCHANNEL_ERROR_TRANSPORT + CURLE_COULDNT_CONNECT);
    EXPECT_EQ(channel->fetch(refused.c_str(), nullptr), WEBCHANNEL_ERROR_TRANSPORT + CURLE_COULDNT_CONNECT);

    server.put("/a", "abc");
    ASSERT_EQ(channel->addFile(server.url("/a").c_str(), dir.file("a").c_str(), 3, "00", "crc32"), 0);
    EXPECT_EQ(channel->run(1), WEBCHANNEL_ERROR_CHECKSUM_KIND);
    EXPECT_EQ(server.requests("/a"), 0);
    EXPECT_EQ(channel->removeFile(server.url("/a").c_str()), 0);

    server.put("/slow", "abc");
    server.fault("/slow", Fault::Stall);
    ASSERT_EQ(channel->addFile(server.url("/slow").c_str(), dir.file("slow").c_str(), 3, "", ""), 0);
    g_cancel_at_first = true;
    EXPECT_EQ(channel->run(1), WEBCHANNEL_ERROR_CANCELLED);

    EXPECT_EQ(channel->addFile("ftp://127.0.0.1/x", dir.file("x").c_str(), 0, "", ""), WEBCHANNEL_ERROR_ARGUMENT);
    EXPECT_EQ(channel->addFile(server.url("/a").c_str(), "", 0, "", ""), WEBCHANNEL_ERROR_ARGUMENT);
    EXPECT_EQ(channel->fetch("file:///etc/passwd", dir.file("p").c_str()), WEBCHANNEL_ERROR_ARGUMENT);
}

TEST_F(WebChannelTest, FetchChecksReachabilityAndKeepsTheReply)
{
    server.put("/p.xml", "<component/>");
    EXPECT_EQ(channel->fetch(server.url("/p.xml").c_str(), nullptr), 0);
    EXPECT_FALSE(testsupport::run_shell("test -e '" + dir.file("p.xml") + "'") == 0);
    EXPECT_NE(channel->getResponse(0).find("HTTP/1.1 200"), std::string::npos);
    // A link planted at the destination is replaced, not written through.
    testsupport::write_file(dir.file("outside"), "keep");
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("p.xml").c_str()), 0);
    EXPECT_EQ(channel->fetch(server.url("/p.xml").c_str(), dir.file("p.xml").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("p.xml")), "<component/>");
    EXPECT_EQ(read_file(dir.file("outside")), "keep");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("p.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    server.fault("/gone", Fault::NotFound);
    EXPECT_EQ(channel->fetch(server.url("/gone").c_str(), nullptr), 404);
    channel->endCheck();
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(channel->getResponse(0), "");
    // The fetch of a file set member's path does not disturb the set.
    EXPECT_EQ(server.connections(), 1);
}

// A reply whose status line says no success is no success, also where libcurl reads a status line
// it cannot parse as 200, and one whose status is not three digits (libcurl reads every digit of
// "HTTP/2 NNNN": the number would pass for the channel's own checksum code, for a time-out, or, past
// the range of its integer, for a success): the destination stays as it was and a post keeps no reply.
TEST_F(WebChannelTest, AReplyWithoutAStatusOfSuccessFails)
{
    testsupport::RawServer raw;
    const char* const replies[] = {
        "HTTP/ Internal Server Error\r\nContent-Length: 7\r\n\r\n<fault>",
        "HTTP/ x\r\nContent-Length: 7\r\n\r\n<fault>",
        "HTTP/2 2001 X\r\nContent-Length: 7\r\n\r\n<fault>",
        "HTTP/2 1028 X\r\nContent-Length: 7\r\n\r\n<fault>",
        "HTTP/2 2009999999999 X\r\nContent-Length: 7\r\n\r\n<fault>",
        "HTTP/2 20 X\r\nContent-Length: 7\r\n\r\n<fault>",
        "HTTP/1.1 200OK\r\nContent-Length: 7\r\n\r\n<fault>",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        raw.answer(reply);
        testsupport::write_file(dir.file("kept"), "old");
        EXPECT_EQ(channel->fetch(raw.url("/f").c_str(), dir.file("kept").c_str()),
                  WEBCHANNEL_ERROR_TRANSPORT + CURLE_WEIRD_SERVER_REPLY);
        EXPECT_EQ(read_file(dir.file("kept")), "old");
        EXPECT_EQ(channel->fetch(raw.url("/f").c_str(), nullptr), WEBCHANNEL_ERROR_TRANSPORT + CURLE_WEIRD_SERVER_REPLY);
        std::string kept;
        EXPECT_EQ(channel->post(raw.url("/f").c_str(), {}, "<request/>", kept),
                  WEBCHANNEL_ERROR_TRANSPORT + CURLE_WEIRD_SERVER_REPLY);
        EXPECT_EQ(kept, "");
    }
    // A reply of success after an interim one, and one without a reason phrase, still succeed.
    raw.answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(channel->fetch(raw.url("/f").c_str(), dir.file("kept").c_str()), 0) << last_error();
    EXPECT_EQ(read_file(dir.file("kept")), "ok");
}

// A reply whose first header line continues a line before it (a folded line), after replies with
// headers: nothing of the earlier replies is reached (under the address sanitizer, a handle used
// again read an earlier reply's freed header lines).
TEST_F(WebChannelTest, AFoldedFirstHeaderLineReachesNothingOfTheLastReply)
{
    testsupport::RawServer raw;
    channel->setOption(WEBCHANNEL_OPTION_MAX_BYTES, "64", 1);
    for (const char* reply : {"HTTP/1.1 200 OK\r\ncontent-length: 999\n\x0f\nhello",
                              "HTTP/1.1 200ound\r\n OK\r\x03cont@en4-length: 9999999[9999\r\n\r\nhello"}) {
        raw.answer(reply);
        testsupport::write_file(dir.file("kept"), "old");
        EXPECT_NE(channel->fetch(raw.url("/f").c_str(), dir.file("kept").c_str()), 0);
        EXPECT_NE(channel->fetch(raw.url("/f").c_str(), nullptr), 0);
        std::string kept;
        EXPECT_NE(channel->post(raw.url("/f").c_str(), {}, "<request/>", kept), 0);
    }
    channel->setOption(WEBCHANNEL_OPTION_MAX_BYTES, nullptr, 1);
}

TEST_F(WebChannelTest, LoginsRedirectsAndHeaders)
{
    server.put("/secret", "abc");
    server.require_login("/secret", "ann", "s3cret-pw");
    server.fault("/short", Fault::Redirect, "/secret");

    EXPECT_EQ(channel->fetch(server.url("/secret").c_str(), dir.file("s").c_str()), 401);
    channel->setOption(WEBCHANNEL_OPTION_LOGIN, "ann", 1);
    channel->setOption(WEBCHANNEL_OPTION_PASSWORD, "s3cret-pw", 1);
    EXPECT_EQ(channel->fetch(server.url("/secret").c_str(), dir.file("s").c_str()), 0);
    channel->setOption(WEBCHANNEL_OPTION_LOGIN, nullptr, 1);
    channel->setOption(WEBCHANNEL_OPTION_PASSWORD, nullptr, 1);

    // Per-file login and short link; a file without them keeps failing.
    ASSERT_EQ(channel->addFile(server.url("/short").c_str(), dir.file("r1").c_str(), 3, "", ""), 0);
    channel->setOption(WEBCHANNEL_OPTION_LOGIN, "ann", 0);
    channel->setOption(WEBCHANNEL_OPTION_PASSWORD, "s3cret-pw", 0);
    channel->setOption(WEBCHANNEL_OPTION_SHORT_URL, "1", 0);
    channel->setOption(WEBCHANNEL_OPTION_HEADER, "X-Kest: yes", 0);
    EXPECT_EQ(channel->run(1), 0) << last_error();
    EXPECT_EQ(read_file(dir.file("r1")), "abc");
    ASSERT_EQ(channel->addFile(server.url("/short").c_str(), dir.file("r2").c_str(), 3, "", ""), 0);
    EXPECT_EQ(channel->run(1), 302);
    bool header_sent = false;
    for (const std::string& head : server.heads())
        header_sent = header_sent || head.find("X-Kest: yes") != std::string::npos;
    EXPECT_TRUE(header_sent);
    EXPECT_EQ(log_text().find("s3cret-pw"), std::string::npos);
}

TEST_F(WebChannelTest, HttpsTrustsOnlyTheGivenCa)
{
    testsupport::TempDir ca_dir;
    testsupport::TestCA ca(ca_dir.path());
    HttpServer tls(&ca);
    tls.put("/a", "abc");
    EXPECT_EQ(channel->fetch(tls.url("/a").c_str(), dir.file("a").c_str()),
              WEBCHANNEL_ERROR_TRANSPORT + CURLE_PEER_FAILED_VERIFICATION);
    channel->setOption(WEBCHANNEL_OPTION_CA_FILE, ca.ca_file().c_str(), 1);
    EXPECT_EQ(channel->fetch(tls.url("/a").c_str(), dir.file("a").c_str()), 0) << last_error();
    EXPECT_EQ(read_file(dir.file("a")), "abc");
    // The name must match too.
    std::string by_other_name = "https://127.0.0.2:" + std::to_string(tls.port()) + "/a";
    EXPECT_NE(channel->fetch(by_other_name.c_str(), dir.file("b").c_str()), 0);
}

TEST_F(WebChannelTest, ProxyWithCredentialsCarriesPlainAndTlsTransfers)
{
    testsupport::TempDir ca_dir;
    testsupport::TestCA ca(ca_dir.path());
    HttpServer tls(&ca);
    tls.put("/t", "abc");
    server.put("/p", "abc");
    testsupport::HttpProxy proxy("pxuser", "px-pass-42");
    std::string with_login = "http://pxuser:px-pass-42@127.0.0.1:" + std::to_string(proxy.port());

    channel->setProxy(("http://pxuser:wrong@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 0);
    EXPECT_NE(channel->fetch(server.url("/p").c_str(), dir.file("p0").c_str()), 0);
    EXPECT_GT(proxy.refused(), 0);

    channel->setProxy(with_login.c_str(), 0);
    EXPECT_EQ(channel->resolveProxy("https://example.invalid/"), with_login);
    channel->setOption(WEBCHANNEL_OPTION_CA_FILE, ca.ca_file().c_str(), 1);
    EXPECT_EQ(channel->fetch(server.url("/p").c_str(), dir.file("p").c_str()), 0) << last_error();
    ASSERT_EQ(channel->addFile(tls.url("/t").c_str(), dir.file("t").c_str(), 3, kAbcSha256, "sha256"), 0);
    EXPECT_EQ(channel->run(1), 0) << last_error();
    EXPECT_EQ(read_file(dir.file("t")), "abc");
    EXPECT_EQ(proxy.forwarded(), 2);
    EXPECT_EQ(log_text().find("px-pass-42"), std::string::npos);
    EXPECT_EQ(log_text().find("pxuser"), std::string::npos);

    // No proxy: a direct connection (the environment's proxies are not used).
    channel->setProxy(nullptr, 0);
    testsupport::ScopedEnv env_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(testsupport::refused_port()));
    EXPECT_EQ(channel->fetch(server.url("/p").c_str(), dir.file("p2").c_str()), 0) << last_error();
}

// Servers that would fill the disk or hold the install: each transfer fails within its bounds, no
// byte past the announced size or the cap is written, and nothing is left in the folder.
TEST_F(WebChannelTest, BoundsEndHostileServers)
{
    struct Case {
        const char* name;
        Fault fault;
        bool queued;          // a file of the set with the size below, else a single fetch
        long long size;
        const char* cap;      // option 3022, "" for the default
        int code;
    } cases[] = {
        {"endless", Fault::Endless, false, 0, "1048576", WEBCHANNEL_ERROR_SIZE},
        {"endless_sized", Fault::Endless, true, 10, "", WEBCHANNEL_ERROR_SIZE},
        // Announced longer than the listed size, or than the default cap: failed before the body.
        {"lying_sized", Fault::LyingLength, true, 10, "", WEBCHANNEL_ERROR_SIZE},
        {"lying", Fault::LyingLength, false, 0, "", WEBCHANNEL_ERROR_SIZE},
        {"drip", Fault::Drip, true, 400, "", WEBCHANNEL_ERROR_TRANSPORT + CURLE_OPERATION_TIMEDOUT},
        // Listed above the cap: refused before any request.
        {"too_big", Fault::None, true, 2 << 20, "1048576", WEBCHANNEL_ERROR_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server.put(path, std::string(static_cast<size_t>(c.size > 0 && c.size < 1000 ? c.size : 10), 'd'));
        server.fault(path, c.fault);
        const std::string folder = dir.file(c.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string target = folder + "/file";
        std::unique_ptr<WebChannel, void (*)(WebChannel*)> ch(QORUSecureWebChannelCreate(), QORUSecureWebChannelDestroy);
        if (*c.cap)
            ch->setOption(WEBCHANNEL_OPTION_MAX_BYTES, c.cap, 1);
        // Less than 1000 bytes a second for a second on end is too slow here.
        ch->setOption(WEBCHANNEL_OPTION_LOW_SPEED, "1000", 1);
        ch->setOption(WEBCHANNEL_OPTION_LOW_SPEED_TIME, "1", 1);
        const long long sent_before = server.fault_bytes_sent();
        const auto started = std::chrono::steady_clock::now();
        int code;
        if (c.queued) {
            ASSERT_EQ(ch->addFile(server.url(path).c_str(), target.c_str(), c.size, "", ""), 0);
            code = ch->run(1);
        } else {
            code = ch->fetch(server.url(path).c_str(), target.c_str());
        }
        const auto took = std::chrono::steady_clock::now() - started;
        char text[4096];
        ch->getLastError(text, sizeof text);
        EXPECT_EQ(code, c.code) << text;
        EXPECT_LT(took, std::chrono::seconds(6));
        EXPECT_LT(server.fault_bytes_sent() - sent_before, 16LL << 20) << "the client stopped reading";
        EXPECT_EQ(testsupport::run_shell("test -z \"$(ls -A '" + folder + "')\""), 0) << "a file is left";
        if (c.fault == Fault::None) {
            EXPECT_EQ(server.requests(path), 0);
        }
    }
}

TEST(WebChannelDigest, FileDigestsAndVerification)
{
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("abc"), "abc");
    EXPECT_EQ(webchannel_file_digest(dir.file("abc"), "sha256"), kAbcSha256);
    EXPECT_EQ(webchannel_file_digest(dir.file("abc"), "MD5"), kAbcMd5);
    EXPECT_EQ(webchannel_file_digest(dir.file("abc"), "sha1"), "");
    EXPECT_EQ(webchannel_file_digest(dir.file("none"), "md5"), "");
    std::unique_ptr<WebChannel, void (*)(WebChannel*)> ch(QORUSecureWebChannelCreate(), QORUSecureWebChannelDestroy);
    std::string upper = kAbcMd5;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    EXPECT_TRUE(ch->verifyFile(dir.file("abc").c_str(), upper.c_str(), "md5"));
    EXPECT_FALSE(ch->verifyFile(dir.file("abc").c_str(), kAbcMd5, "sha256"));
    EXPECT_FALSE(ch->verifyFile(dir.file("abc").c_str(), "", "md5"));
    EXPECT_FALSE(ch->verifyFile(dir.file("none").c_str(), kAbcMd5, "md5"));
}

} // namespace
