// Loopback servers for transfer tests: an HTTP/1.1 server (plain or TLS) with faults on demand,
// a forward proxy that asks for credentials, and a test-made certificate authority.
//
// Every server binds 127.0.0.1 on a port the kernel chooses and serves from its own threads
// until it is destroyed; connections are kept alive (HTTP/1.1) unless the client asks to close.
// Nothing here touches the machine outside the folders the test gives it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A certificate authority and one server certificate for 127.0.0.1 and localhost, made with the
// openssl tool in `dir` (files ca.pem, server.pem, server.key).
class TestCA {
public:
    explicit TestCA(const std::string& dir);
    const std::string& ca_file() const { return m_ca; }
    const std::string& cert_file() const { return m_cert; }
    const std::string& key_file() const { return m_key; }

private:
    std::string m_ca, m_cert, m_key;
};

struct HttpRequest {
    std::string method;
    std::string target;                         // as sent (origin form)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What a path does instead of answering normally.
enum class Fault {
    None,
    NotFound,    // 404
    Truncate,    // announces the whole length, sends half the body, closes
    WrongBytes,  // the right length with altered bytes
    Stall,       // sends the head and half the body, then nothing until the client leaves
    Redirect,    // 302 to the path given with the fault
    // Faults of a server that would fill the disk or hold the client forever. Each gives up by
    // itself (after 256 MiB of body or 15 seconds) so that a client without bounds ends too.
    Endless,     // no length, "Connection: close", and the body over and over
    LyingLength, // announces 1 TiB, then the body over and over
    Drip,        // announces the body's length, then sends it one byte each 100 ms
};

class HttpServer {
public:
    // A TLS server when `ca` is given (its server certificate is used).
    explicit HttpServer(const TestCA* ca = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return m_port; }
    // "http(s)://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;

    // Content of a path ("/a/b.rpm").
    void put(const std::string& path, const std::string& body);
    // Paths without content are looked up below this directory (no ".." segments).
    void serve_dir(const std::string& dir);
    void fault(const std::string& path, Fault fault, const std::string& argument = "");
    // Basic authentication for one path.
    void require_login(const std::string& path, const std::string& user, const std::string& password);
    // A handler that answers a path itself (any method; the request body is read).
    void route(const std::string& path, std::function<HttpResponse(const HttpRequest&)> handler);

    int requests(const std::string& path) const;
    int connections() const { return m_connections.load(); }
    // Body bytes the faults above have sent, all paths together.
    long long fault_bytes_sent() const { return m_fault_bytes.load(); }
    // The request heads received, in order.
    std::vector<std::string> heads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<long long> m_fault_bytes{0};
};

// A forward proxy (absolute-URI requests and CONNECT tunnels) that answers 407 unless the request
// carries Basic credentials of `user` and `password`.
class HttpProxy {
public:
    HttpProxy(const std::string& user, const std::string& password);
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    int port() const { return m_port; }
    // Requests let through and requests refused for missing or wrong credentials.
    int forwarded() const { return m_forwarded.load(); }
    int refused() const { return m_refused.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> m;
    int m_port = 0;
    std::atomic<int> m_forwarded{0};
    std::atomic<int> m_refused{0};
};

// A loopback port on which nothing listens (connections are refused).
int refused_port();

} // namespace testsupport
