/*
 * Plays the debug tool's side of the conversation on a loopback socket and checks what
 * dump_debug_info sends, returns, logs and changes among the session's properties. A Listener owns
 * a listening port and serves a single connection on its own thread, while the test thread stores
 * that port in __debug_wizard__ and makes the call. What the tool thread captured is compared
 * after join(), which makes sure the thread has finished writing it. A Listener that was started
 * must also receive a connection, because its destructor waits for the thread.
 */
#include "debugwizard.h"
#include "env_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

// A one-connection debug tool on a free loopback port; `answer` talks to the engine.
class Listener {
public:
    // The socket is listening before the thread starts, so a connection made right after
    // construction waits in the backlog even if accept has not run yet.
    explicit Listener(std::function<void(int)> answer)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, which lets the kernel choose a free one; getsockname then
        // reads back its number.
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        listen(m_fd, 1);
        // `answer` is captured by value because the parameter is gone once the constructor
        // returns, while the thread may still be waiting in accept.
        m_thread = std::thread([this, answer] {
            int peer = accept(m_fd, nullptr, nullptr);
            if (peer >= 0) {
                answer(peer);
                close(peer);
            }
        });
    }
    ~Listener()
    {
        join();
        close(m_fd);
    }
    // Waits until the tool has finished its exchange.
    void join()
    {
        // The check lets a test call join() itself and the destructor call it again.
        if (m_thread.joinable())
            m_thread.join();
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// Reads one position message: the 32-bit little-endian length and the text.
std::string read_message(int fd)
{
    unsigned char len[4];
    if (recv(fd, len, 4, MSG_WAITALL) != 4)
        return "<no header>";
    // Bytes 2C 01 00 00 give 44 + 256 = 300. The top byte is cast to unsigned first, since 128 or
    // more shifted by 24 does not fit an int.
    uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
    std::string text(n, '\0');
    if (n && recv(fd, text.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n))
        return "<short>";
    return text;
}

void send_bytes(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

using DebugWizardTest = SessionFixture;

TEST_F(DebugWizardTest, OffWithoutThePropertyButLogged)
{
    EXPECT_EQ(dump_debug_info(session.get(), "seq.xml", "s1", "", "a1"), -1);
    EXPECT_NE(log_text().find("dump_debug_info: seq.xml, s1, , a1\n"), std::string::npos);
}

TEST_F(DebugWizardTest, NothingListeningIsAConnectionError)
{
    // Take a free port and release it again.
    int port;
    {
        Listener probe([](int) {});
        port = probe.port();
        // This connection ends the probe's accept; without it the destructor at the end of the
        // block would wait forever.
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        close(c);
    }
    set("__debug_wizard__", std::to_string(port));
    EXPECT_EQ(dump_debug_info(session.get(), "seq.xml", "s1", "", "a1"), -1);
    EXPECT_NE(log_text().find("dump_debug_info: connection error " + std::to_string(port)), std::string::npos);
}

TEST_F(DebugWizardTest, PositionTextAndAWaitDumpIsApplied)
{
    set("KEEP", "same");
    std::string received;
    Listener tool([&](int fd) {
        received = read_message(fd);
        send_bytes(fd, le32(0));
        send_bytes(fd, std::string("wait", 4));
        usleep(50000); // the status goes in its own receive call
        // Eight is the size of the dump that follows: two lines of four bytes, line breaks
        // included.
        send_bytes(fd, le32(8));
        send_bytes(fd, "A#1\nB#2\n");
    });
    set("__debug_wizard__", std::to_string(tool.port()));
    set("TEMP_FOLDER", dir.path());
    EXPECT_EQ(dump_debug_info(session.get(), "seq.xml", "step1", "", "act\nion"), 0);
    tool.join();
    EXPECT_EQ(received.rfind("sequence:seq.xml\nstep:step1\nanchor:\naction:act\nion\n\n", 0), 0u) << received;
    EXPECT_NE(received.find("KEEP#same"), std::string::npos);
    EXPECT_EQ(get("A"), "1");
    EXPECT_EQ(get("B"), "2");
    EXPECT_EQ(get("KEEP"), "same");
    EXPECT_FALSE(env_exists(session.get(), "KEST_ENV_DUMP"));
}

TEST_F(DebugWizardTest, OtherStatusLeavesPropertiesAlone)
{
    Listener tool([&](int fd) {
        read_message(fd);
        send_bytes(fd, le32(0));
        send_bytes(fd, std::string("go\0", 3));
    });
    set("__debug_wizard__", std::to_string(tool.port()));
    EXPECT_EQ(dump_debug_info(session.get(), "seq.xml", "s", "", "a"), 0);
    EXPECT_FALSE(env_exists(session.get(), "A"));
    EXPECT_NE(log_text().find("received status message: go"), std::string::npos);
}

TEST_F(DebugWizardTest, EndMessageIsFourZeroBytes)
{
    std::string received;
    Listener tool([&](int fd) {
        char buf[16];
        // With MSG_WAITALL and room for 16 bytes, recv returns at the close of the connection, so
        // bytes beyond the expected four would show up too.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_WAITALL);
        received.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    });
    set("__debug_wizard__", std::to_string(tool.port()));
    EXPECT_EQ(dump_debug_info(session.get(), "", "", "", ""), 0);
    tool.join();
    // The engine closes after the four bytes, so the tool sees exactly them.
    EXPECT_EQ(received, std::string(4, '\0'));
}

TEST_F(DebugWizardTest, ListenerOwnersAreFoundForTheOwnUser)
{
    Listener tool([](int) {});
    std::vector<uid_t> owners = debugwizard_listener_owners(tool.port());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0], getuid());
    // Let the listener's accept end.
    set("__debug_wizard__", std::to_string(tool.port()));
    dump_debug_info(session.get(), "", "", "", "");
}

} // namespace
