// A loopback server that answers every request with the same raw bytes, whatever they are (a
// broken status line, a lying length, half a reply), and then closes the connection: for the tests
// and the fuzz target of the web channel's reading of replies. Header-only.
//
// It binds 127.0.0.1 on a port the kernel chooses and serves one connection at a time from a
// thread of its own until it is destroyed; each request is read whole (its head and the body its
// length announces) before the reply goes, so that closing sends no reset. A client that sends
// nothing is given up after two seconds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class RawServer {
public:
    RawServer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listen, 16) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RawServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // The bytes every later request gets.
    void answer(const std::string& reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply = reply;
    }

private:
    void serve()
    {
        while (!m_stop) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            timeval limit{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (read_request(fd)) {
                std::string reply;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    reply = m_reply;
                }
                for (size_t sent = 0; sent < reply.size();) {
                    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
            }
            close(fd);
        }
    }
    static bool read_request(int fd)
    {
        std::string got;
        char buffer[4096];
        size_t end = std::string::npos;
        while ((end = got.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            got.append(buffer, size_t(n));
        }
        size_t body = 0;
        const size_t at = got.find("Content-Length: ");
        if (at != std::string::npos && at < end)
            body = std::strtoul(got.c_str() + at + 16, nullptr, 10);
        while (got.size() < end + 4 + body) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            got.append(buffer, size_t(n));
        }
        return true;
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_reply;
};

} // namespace testsupport
