// The plug-ins' network object: its initialisation rules, fetches through the web channel (with
// the proxy chain) and through wget, and that it leaves the engine's channel and queue alone.
#include <gtest/gtest.h>

#include <string>

#include "downloadmanager.h"
#include "env_fixture.h"
#include "loopback_server.h"
#include "net.h"
#include "test_support.h"
#include "webchannel.h"

using testsupport::HttpServer;
using testsupport::read_file;

namespace {

class NetTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        webChannel = nullptr;
        set("log_file", log_path());
        server.put("/files/a.bin", "alpha bytes");
    }

    void TearDown() override
    {
        DownloadManager::clearQueue();
        if (webChannel)
            QORUSecureWebChannelDestroy(webChannel);
        webChannel = nullptr;
        g_session = nullptr;
        DownloadManager::m_session = nullptr;
        SessionFixture::TearDown();
    }

    size_t count(const std::string& text)
    {
        std::string log = log_text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    HttpServer server;
};

TEST_F(NetTest, InitialisesOnceAndRefusesBadArguments)
{
    Net net;
    EXPECT_EQ(net.m_mode, NETWORK_MODE_NONE);
    EXPECT_EQ(net.Init(static_cast<NETWORK_MODE>(3), session.get()), -1);
    EXPECT_EQ(net.m_mode, NETWORK_MODE_NONE);

    std::string url = server.url("/files/a.bin"), to = dir.file("a.bin"), empty;
    EXPECT_EQ(net.GetFile(url, to), -1);
    EXPECT_NE(log_text().find("NET: Fail: not initialized"), std::string::npos);
    EXPECT_EQ(net.GetFile(url, empty), -1);
    EXPECT_NE(log_text().find("NET: Fail: empty parameter"), std::string::npos);

    ASSERT_EQ(net.Init(NETWORK_MODE_QORU, session.get()), 0);
    EXPECT_EQ(net.Init(NETWORK_MODE_NATIVE, session.get()), -1);
    EXPECT_NE(log_text().find("NET: Already initialized"), std::string::npos);
    EXPECT_EQ(net.m_mode, NETWORK_MODE_QORU);
    EXPECT_EQ(net.Reset(), 0);
    EXPECT_EQ(net.m_mode, NETWORK_MODE_NONE);
}

// A plug-in's network object between the queueing and the run of the engine's download: the
// channel and the files handed to it stay, and the run fetches them.
TEST_F(NetTest, LeavesTheEnginesChannelAndQueueInPlace)
{
    webChannel = QORUSecureWebChannelCreate();
    WebChannel* engine_channel = webChannel;
    g_session = session.get();
    set("silent", "1");
    server.put("/base/rpm/p.rpm", "package");
    DownloadManager::FileToDownload record;
    record.m_url = server.url("/base/rpm/p.rpm");
    record.m_filename = "p.rpm";
    record.m_subdirname = "rpm";
    DownloadManager::enqueueFile(record, dir.file("dl"), nullptr);

    {
        Net net;
        EXPECT_EQ(webChannel, engine_channel);
        ASSERT_EQ(net.Init(NETWORK_MODE_QORU, session.get()), 0);
        EXPECT_EQ(webChannel, engine_channel);
        std::string url = server.url("/files/a.bin"), to = dir.file("got/a.bin");
        EXPECT_EQ(net.GetFile(url, to), 0) << log_text();
        EXPECT_EQ(read_file(to), "alpha bytes");
        EXPECT_NE(log_text().find("NET: RESPONSE:\nHTTP/1.1 200"), std::string::npos);
    }
    ASSERT_EQ(webChannel, engine_channel);
    EXPECT_TRUE(DownloadManager::execute(session.get(), 0)) << log_text();
    EXPECT_EQ(read_file(dir.file("dl/rpm/p.rpm")), "package");
    EXPECT_EQ(count("does not hold the queue"), 0u);

    // Without an engine channel the object makes the process's one, which outlives it.
    QORUSecureWebChannelDestroy(webChannel);
    webChannel = nullptr;
    {
        Net net;
        ASSERT_EQ(net.Init(NETWORK_MODE_QORU, session.get()), 0);
    }
    EXPECT_NE(webChannel, nullptr);
}

TEST_F(NetTest, ProxyComesFromTheFirstSetVariableAndItsCredentialsAreNotLogged)
{
    testsupport::HttpProxy proxy("agent", "s3cret-word");
    set("http_proxy", "http://agent:s3cret-word@127.0.0.1:" + std::to_string(proxy.port()));
    Net net;
    ASSERT_EQ(net.Init(NETWORK_MODE_QORU, session.get()), 0);
    std::string url = server.url("/files/a.bin"), to = dir.file("a.bin");
    EXPECT_EQ(net.GetFile(url, to), 0) << log_text();
    EXPECT_EQ(proxy.forwarded(), 1);
    EXPECT_EQ(read_file(to), "alpha bytes");

    std::string log = log_text();
    for (const char* line : {"NET: HTTPS_PROXY is empty, read HTTP_PROXY", "NET: HTTP_PROXY is empty, read https_proxy",
                             "NET: https_proxy is empty, read http_proxy"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find("NET: Set QORU proxy: @127.0.0.1:" + std::to_string(proxy.port())), std::string::npos);
    EXPECT_EQ(log.find("s3cret-word"), std::string::npos);
}

TEST_F(NetTest, WgetFetchesQuotedPathsAndGivesUpAfterThreeAttempts)
{
    Net net;
    ASSERT_EQ(net.Init(NETWORK_MODE_NATIVE, session.get()), 0) << log_text();
    EXPECT_NE(log_text().find("NET: Success: Find wget"), std::string::npos);
    // A destination with blanks, a quote and command text is one word for the shell.
    std::string url = server.url("/files/a.bin");
    std::string to = dir.file("it's $(touch pwned) a.bin");
    EXPECT_EQ(net.GetFile(url, to), 0) << log_text();
    EXPECT_EQ(read_file(to), "alpha bytes");
    EXPECT_NE(testsupport::run_shell("test -e pwned"), 0);
    EXPECT_NE(log_text().find("NET: File obtained successfully [" + to + "]"), std::string::npos);

    // A wget that always exits with 8.
    testsupport::write_file(dir.file("wget"), "#!/bin/sh\nexit 8\n", 0755);
    {
        testsupport::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
        clear_log();
        std::string missing = server.url("/missing");
        EXPECT_EQ(net.GetFileWget(missing, to), -1);
    }
    EXPECT_EQ(count("NET: secure command   [LD_LIBRARY_PATH= wget -T 2 -t 1 -q -O "), 3u);
    EXPECT_EQ(count("NET: : web service call failed with status 2048"), 3u);

    // No wget to be found.
    {
        testsupport::ScopedEnv path("PATH", dir.file("empty"));
        Net other;
        EXPECT_EQ(other.Init(NETWORK_MODE_NATIVE, session.get()), -1);
        EXPECT_EQ(other.m_mode, NETWORK_MODE_NONE);
    }
    EXPECT_NE(log_text().find("NET: Fail: Find wget"), std::string::npos);
}

TEST_F(NetTest, WebServiceCallResults)
{
    Net net;
    // More output than a pipe holds: still a success.
    EXPECT_EQ(net.CallWebService("head -c 200000 /dev/zero; exit 0"), 0);
    EXPECT_EQ(net.CallWebService("exit 3"), -1);
    EXPECT_NE(log_text().find("NET: : web service call failed with status 768"), std::string::npos);
    EXPECT_EQ(net.CallWebService("kill -TERM $$"), -1);
    EXPECT_NE(log_text().find("NET: signing web service call failed by signal 15 - Terminated."), std::string::npos);
}

} // namespace
