// Loopback HTTP(S) server, forward proxy and test CA (see loopback_server.h).
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <set>
#include <stdexcept>

#include <cstdlib>

namespace testsupport {

namespace {

std::string lower(std::string s)
{
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // for which its behaviour is undefined.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns a listening descriptor that the caller must close, with its port in `port`. Since listen
// has succeeded by then, a client may connect before the accept thread runs; its connection waits
// in the backlog.
int listen_loopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Asks no resolver: apart from "localhost", the host must be a dotted IPv4 address. Any other name
// gives -1, just as a failed connection does. The caller closes the descriptor.
int connect_to(const std::string& host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string h = host == "localhost" ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string base64(const std::string& text)
{
    // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL. For 5
    // bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize below drops the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// One accepted connection, plain or TLS. Reads wait at most 200 ms at a time so that a stopping
// server is noticed.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string pending;  // bytes read past the last request

    // The TLS close notice needs the descriptor, so it goes out first. SSL_free leaves a
    // descriptor set with SSL_set_fd open, hence the separate close.
    ~Conn()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0)
            close(fd);
    }

    // -1 on error or end, 0 on time-out, else bytes read.
    long read_some(char* buf, size_t size)
    {
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling first
        // could wait out the 200 ms although data is at hand.
        if (ssl && SSL_pending(ssl) > 0) {
            int n = SSL_read(ssl, buf, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r == 0)
            return 0;
        if (r < 0)
            return -1;
        if (ssl) {
            int n = SSL_read(ssl, buf, static_cast<int>(size));
            if (n > 0)
                return n;
            int e = SSL_get_error(ssl, n);
            // WANT_READ means that no application data has come out yet, so it counts as a
            // time-out and the caller tries again.
            return e == SSL_ERROR_WANT_READ ? 0 : -1;
        }
        ssize_t n = ::read(fd, buf, size);
        // A read of 0 means the peer has closed. It becomes -1 because 0 stands for a time-out
        // here.
        return n > 0 ? n : -1;
    }

    bool write_all(const char* data, size_t size)
    {
        while (size > 0) {
            // SSL_write takes an int length, so one call gets at most 1 MiB. On the plain path
            // MSG_NOSIGNAL makes a write to a closed connection return an error where SIGPIPE
            // would end the test process.
            long n = ssl ? SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)))
                         : ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }

    // Sends `length` bytes of the open file from `offset`.
    bool send_file(int file, off_t offset, size_t length)
    {
        // On a plain connection sendfile copies inside the kernel and advances `offset` itself.
        // TLS must encrypt the bytes in memory, so below they are read in blocks of 256 KiB and
        // the offset is moved by hand. On both paths a file that ends early gives false.
        if (!ssl) {
            while (length > 0) {
                ssize_t n = sendfile(fd, file, &offset, length);
                if (n <= 0)
                    return false;
                length -= static_cast<size_t>(n);
            }
            return true;
        }
        std::vector<char> block(1 << 18);
        while (length > 0) {
            ssize_t n = pread(file, block.data(), std::min(block.size(), length), offset);
            if (n <= 0 || !write_all(block.data(), static_cast<size_t>(n)))
                return false;
            offset += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
};

// Reads one request head (and a Content-Length body). False at the end of the connection or when
// `stop` is set.
bool read_request(Conn& c, const std::atomic<bool>& stop, HttpRequest& req, std::string& head)
{
    char buf[16384];
    size_t end;
    // `pending` is searched before the first read, so a request that arrived together with the one
    // before is served without waiting on the socket. A time-out appends nothing and comes round
    // again, which is when `stop` is looked at. A head that has not ended after 1 MiB closes the
    // connection.
    while ((end = c.pending.find("\r\n\r\n")) == std::string::npos) {
        if (stop.load() || c.pending.size() > (1 << 20))
            return false;
        long n = c.read_some(buf, sizeof buf);
        if (n < 0)
            return false;
        c.pending.append(buf, static_cast<size_t>(n));
    }
    head = c.pending.substr(0, end + 4);
    c.pending.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // The first and last space enclose the target: "GET /a HTTP/1.1" has them at 3 and 6, so the
    // target is substr(4, 2), "/a". With a single space both are equal and the request is
    // rejected.
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.headers.clear();
    size_t pos = line_end + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos || e == pos)
            break;
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string value = h.substr(colon + 1);
            // For a value of spaces alone the search gives npos, and the erase then empties the
            // value.
            value.erase(0, value.find_first_not_of(' '));
            // Lower-case names let the lookups elsewhere match whatever case the client used. When
            // a name is repeated, the last value stays.
            req.headers[lower(h.substr(0, colon))] = value;
        }
        pos = e + 2;
    }
    size_t length = 0;
    auto cl = req.headers.find("content-length");
    if (cl != req.headers.end())
        length = static_cast<size_t>(std::stoull(cl->second));
    // Part of the body, or all of it, may have come in with the head, so only the bytes still
    // lacking are awaited.
    while (c.pending.size() < length) {
        if (stop.load())
            return false;
        long n = c.read_some(buf, sizeof buf);
        if (n < 0)
            return false;
        c.pending.append(buf, static_cast<size_t>(n));
    }
    req.body = c.pending.substr(0, length);
    // Bytes after the body belong to the next request and stay in `pending` for the next call.
    c.pending.erase(0, length);
    return true;
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    // Reached by codes not listed, such as the proxy's 502 or one chosen by a handler. HTTP
    // clients go by the number, not the phrase.
    default: return "Status";
    }
}

// Writes `length` as given, whatever is sent afterwards. Answers to HEAD and the Truncate fault
// need this, as they announce more than they send.
std::string head_of(int status, size_t length, const std::vector<std::pair<std::string, std::string>>& headers,
                    bool close_after)
{
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& kv : headers)
        h += kv.first + ": " + kv.second + "\r\n";
    if (close_after)
        h += "Connection: close\r\n";
    return h + "\r\n";
}

// Threads of accepted connections, joined when the server goes.
class Workers {
public:
    void add(std::thread t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.push_back(std::move(t));
    }
    // The list is swapped out under the lock and joined without it, so a long join does not block
    // add. A thread added after the swap would not be joined here, so the accept thread must have
    // ended before this is called.
    void join()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (std::thread& t : threads)
            t.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// Hands each accepted descriptor to `serve`, which then owns it. `serve` runs on the accepting
// thread, so it must return soon; both servers start a worker in it. The 100 ms poll bounds how
// long a stop goes unnoticed.
void accept_loop(int listen_fd, const std::atomic<bool>& stop, const std::function<void(int)>& serve)
{
    while (!stop.load()) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        // Without this, small writes, such as the single bytes of the Drip fault, could be held
        // back and sent together.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(fd);
    }
}

} // namespace

TestCA::TestCA(const std::string& dir)
{
    m_ca = dir + "/ca.pem";
    m_cert = dir + "/server.pem";
    m_key = dir + "/server.key";
    // The folder must exist already, as the cd fails otherwise. The commands use relative names,
    // so ca.key, server.csr and ext.cnf are left there too.
    std::string d = "'" + dir + "'";
    std::string cmd =
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=kest test CA' -keyout ca.key -out ca.pem "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' "
        "-keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem";
    // The parentheses apply the redirection to the whole chain, and the && links make the first
    // failing command decide the status.
    if (system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl could not make the test CA");
}

// State shared by the accept thread, the connection threads and the test's own calls. `mutex`
// guards `paths`, `dir` and `heads`, while `stop` is atomic. `ctx`, `listen_fd` and the counter
// pointers are set before a thread starts and then only read, so they need no lock.
struct HttpServer::Impl {
    struct Path {
        std::string body;
        bool has_body = false;
        Fault fault = Fault::None;
        // Read for the Redirect fault alone, as the Location value.
        std::string argument;
        std::string auth;  // expected "Basic ..." header, "" for none
        std::function<HttpResponse(const HttpRequest&)> handler;
        // Counts a request on arrival, so one refused with 401 is included.
        int requests = 0;
    };

    int listen_fd = -1;
    SSL_CTX* ctx = nullptr;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    Workers workers;
    mutable std::mutex mutex;
    std::map<std::string, Path> paths;
    std::string dir;
    std::vector<std::string> heads;
    std::atomic<int>* connections = nullptr;
    // Points into the HttpServer that owns this Impl, so it holds only because the destructor
    // joins the threads before the members go.
    std::atomic<long long>* fault_bytes = nullptr;

    void serve(int fd);
    // The faults that send without end or without pace; false (the connection closes).
    bool flood(Conn& c, const Path& p, const std::string& body, bool head_only);
    // False when the connection must close.
    bool answer(Conn& c, const HttpRequest& req);
};

HttpServer::HttpServer(const TestCA* ca) : m(new Impl)
{
    if (ca) {
        m->ctx = SSL_CTX_new(TLS_server_method());
        if (!m->ctx || SSL_CTX_use_certificate_chain_file(m->ctx, ca->cert_file().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m->ctx, ca->key_file().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TLS set-up failed");
    }
    m->connections = &m_connections;
    m->fault_bytes = &m_fault_bytes;
    m->listen_fd = listen_loopback(&m_port);
    // Started last, because this thread and its workers read the fields set above without a lock.
    m->acceptor = std::thread([this] {
        accept_loop(m->listen_fd, m->stop, [this](int fd) {
            m_connections++;
            m->workers.add(std::thread([this, fd] { m->serve(fd); }));
        });
    });
}

HttpServer::~HttpServer()
{
    // The order matters. With `stop` set the accept thread ends, and once it is joined no worker
    // can be added behind the back of the workers' join. The socket and the TLS context go last,
    // since the threads use them until then.
    m->stop = true;
    m->acceptor.join();
    m->workers.join();
    close(m->listen_fd);
    if (m->ctx)
        SSL_CTX_free(m->ctx);
}

std::string HttpServer::url(const std::string& path) const
{
    return std::string(m->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

void HttpServer::put(const std::string& path, const std::string& body)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    // The entry is made on first use, so content, fault, login and handler can be set for a path
    // in any order and add up.
    m->paths[path].body = body;
    // Keeps an empty body apart from no body at all; without content the lookup would go on to the
    // served directory.
    m->paths[path].has_body = true;
}

void HttpServer::serve_dir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    m->dir = dir;
}

void HttpServer::fault(const std::string& path, Fault fault, const std::string& argument)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    m->paths[path].fault = fault;
    m->paths[path].argument = argument;
}

void HttpServer::require_login(const std::string& path, const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    // Kept as the complete header value, so that checking a login is a string comparison: user "a"
    // with password "b" is stored as "Basic YTpi".
    m->paths[path].auth = "Basic " + base64(user + ":" + password);
}

void HttpServer::route(const std::string& path, std::function<HttpResponse(const HttpRequest&)> handler)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    m->paths[path].handler = std::move(handler);
}

int HttpServer::requests(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m->mutex);
    auto it = m->paths.find(path);
    return it == m->paths.end() ? 0 : it->second.requests;
}

std::vector<std::string> HttpServer::heads() const
{
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->heads;
}

// Runs on a thread of its own for one connection. `c` owns the descriptor from here on, so each
// return closes it, also after a failed handshake.
void HttpServer::Impl::serve(int fd)
{
    Conn c;
    c.fd = fd;
    if (ctx) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1)
            return;
    }
    HttpRequest req;
    std::string head;
    while (read_request(c, stop, req, head)) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before the answer goes out, so a test that has its response finds the head of
            // that request in heads().
            heads.push_back(head);
        }
        if (!answer(c, req))
            break;
        auto conn = req.headers.find("connection");
        if (conn != req.headers.end() && lower(conn->second) == "close")
            break;
    }
}

// The order of the checks decides what wins when a path has several settings: login, then handler,
// then the NotFound and Redirect faults, then the content with the remaining faults. A true result
// keeps the connection open for another request.
bool HttpServer::Impl::answer(Conn& c, const HttpRequest& req)
{
    // The query is left out of the lookup, so "/a?x=1" finds "/a"; a handler still sees it in
    // req.target.
    std::string target = req.target.substr(0, req.target.find('?'));
    Path p;
    bool known;
    std::string root;
    {
        // The settings are copied under the lock and the rest works on the copy. Slow sends
        // therefore hold up no other connection, and a handler may call the server's own methods
        // without a deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = paths.find(target);
        known = it != paths.end();
        if (known) {
            it->second.requests++;
            p = it->second;
        } else {
            // Makes an entry, so that requests() also counts paths the test never set up. `p`
            // keeps its defaults, which leads on to the served directory.
            paths[target].requests++;
        }
        root = dir;
    }
    bool head_only = req.method == "HEAD";
    if (!p.auth.empty()) {
        auto a = req.headers.find("authorization");
        if (a == req.headers.end() || a->second != p.auth) {
            std::string body = "login required\n";
            // The connection stays open, so the client can repeat the request with credentials on
            // it.
            return c.write_all(head_of(401, body.size(), {{"WWW-Authenticate", "Basic realm=\"test\""}}, false) +
                               (head_only ? "" : body));
        }
    }
    if (p.handler) {
        HttpResponse r = p.handler(req);
        return c.write_all(head_of(r.status, r.body.size(), r.headers, false) + (head_only ? "" : r.body));
    }
    if (p.fault == Fault::NotFound) {
        std::string body = "not found\n";
        return c.write_all(head_of(404, body.size(), {}, false) + (head_only ? "" : body));
    }
    if (p.fault == Fault::Redirect)
        return c.write_all(head_of(302, 0, {{"Location", p.argument}}, false));

    // The body: put content, else a file below the served directory.
    std::string body;
    int file = -1;
    size_t length = 0;
    if (p.has_body) {
        body = p.body;
        length = body.size();
    } else if (!root.empty() && target.find("/..") == std::string::npos) {
        file = open((root + target).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // Opening a directory for reading succeeds, so the type is checked as well; anything but a
        // regular file ends as a 404.
        if (file >= 0 && (fstat(file, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(file);
            file = -1;
        }
        if (file >= 0)
            length = static_cast<size_t>(st.st_size);
    }
    if (!p.has_body && file < 0) {
        std::string nf = "not found\n";
        return c.write_all(head_of(404, nf.size(), {}, false) + (head_only ? "" : nf));
    }
    // Closes the file on each return from here on; before this point no return leaves one open.
    struct FileCloser {
        int fd;
        ~FileCloser()
        {
            if (fd >= 0)
                close(fd);
        }
    } closer{file};
    // The faults cut, alter or repeat bytes in memory, so the file is loaded whole. Without a
    // fault it stays on disk and goes out through send_file.
    if (file >= 0 && p.fault != Fault::None) {
        body.resize(length);
        if (pread(file, &body[0], length, 0) != static_cast<ssize_t>(length))
            return false;
    }

    // These faults write a head of their own, so they must branch off before the normal one is
    // sent.
    if (p.fault == Fault::Endless || p.fault == Fault::LyingLength || p.fault == Fault::Drip)
        return flood(c, p, body, head_only);

    bool close_after = p.fault == Fault::Truncate;
    if (!c.write_all(head_of(200, length, {{"Content-Type", "application/octet-stream"}}, close_after)))
        return false;
    if (head_only)
        return true;
    switch (p.fault) {
    case Fault::Truncate:
        // With 5 bytes the head announces 5 and 2 follow. Returning false closes the connection,
        // which shows the client that the body was cut short.
        c.write_all(body.data(), body.size() / 2);
        return false;
    case Fault::WrongBytes:
        // Alters bytes 0, 7, 14 and so on. XOR with a value other than zero changes each byte it
        // meets, so a body of even one byte differs.
        for (size_t i = 0; i < body.size(); i += 7)
            body[i] = static_cast<char>(body[i] ^ 0x5a);
        return c.write_all(body);
    case Fault::Stall: {
        c.write_all(body.data(), body.size() / 2);
        // Takes whatever the client still sends, which is dropped. A quiet client makes read_some
        // return 0 every 200 ms, and the loop then looks at `stop` again.
        char buf[4096];
        // Hold the connection until the client goes or the server stops.
        while (!stop.load() && c.read_some(buf, sizeof buf) >= 0) {
        }
        return false;
    }
    default:
        break;
    }
    if (file >= 0)
        return c.send_file(file, 0, length);
    return c.write_all(body);
}

// Returns false on each path. For Endless the close is the only end the client sees, as no length
// was announced.
bool HttpServer::Impl::flood(Conn& c, const Path& p, const std::string& body, bool head_only)
{
    constexpr long long kMostBytes = 256LL << 20;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    head += p.fault == Fault::Endless       ? std::string("Connection: close\r\n")
            : p.fault == Fault::LyingLength ? "Content-Length: " + std::to_string(1LL << 40) + "\r\n"
                                            : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!c.write_all(head + "\r\n") || head_only || body.empty())
        return false;
    // A client that stops reading without closing must not hold the server's thread.
    timeval wait{1, 0};
    // A send that finds the socket buffer full for a second then fails, write_all returns false
    // and the flood ends.
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (p.fault == Fault::Drip) {
        for (char byte : body) {
            // At one byte each 100 ms, 15 seconds allow about 150 bytes; a longer body stops short
            // of its announced length.
            if (stop.load() || std::chrono::steady_clock::now() > give_up || !c.write_all(&byte, 1))
                return false;
            ++*fault_bytes;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string block;
    // Repeats the body until the block holds at least 64 KiB: 1000 bytes are taken 66 times,
    // giving 66000. An empty body would loop here forever, which is why it returned above.
    while (block.size() < (64u << 10))
        block += body;
    // Whole blocks are sent, so the total can pass 256 MiB by less than one block.
    for (long long sent = 0; sent < kMostBytes && !stop.load() && std::chrono::steady_clock::now() < give_up;
         sent += static_cast<long long>(block.size())) {
        if (!c.write_all(block))
            return false;
        *fault_bytes += static_cast<long long>(block.size());
    }
    return false;
}

struct HttpProxy::Impl {
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    Workers workers;
    std::string expected;
    std::atomic<int>* forwarded = nullptr;
    std::atomic<int>* refused = nullptr;

    void serve(int fd);
    void relay(int a, int b);
};

HttpProxy::HttpProxy(const std::string& user, const std::string& password) : m(new Impl)
{
    m->expected = "Basic " + base64(user + ":" + password);
    m->forwarded = &m_forwarded;
    m->refused = &m_refused;
    m->listen_fd = listen_loopback(&m_port);
    m->acceptor = std::thread([this] {
        accept_loop(m->listen_fd, m->stop, [this](int fd) { m->workers.add(std::thread([this, fd] { m->serve(fd); })); });
    });
}

HttpProxy::~HttpProxy()
{
    // The accept thread is joined before the workers, for the same reason as in HttpServer.
    m->stop = true;
    m->acceptor.join();
    m->workers.join();
    close(m->listen_fd);
}

// Copies bytes in both directions until one side ends or fails, or the proxy stops. The end of
// either side ends both directions. Neither descriptor is closed here: `a` belongs to the Conn in
// serve, and serve closes `b`.
void HttpProxy::Impl::relay(int a, int b)
{
    char buf[65536];
    while (!stop.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int r = poll(p, 2, 200);
        if (r < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors are read as well: read then delivers what is left or reports the
            // end. Skipping them would make poll return at once, again and again.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0)
                return;
            int to = i == 0 ? b : a;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                off += w;
            }
        }
    }
}

// Answers 407 until a request carries the expected credentials. The first one that does ties the
// connection to one upstream server, and it closes when that exchange is over.
void HttpProxy::Impl::serve(int fd)
{
    Conn c;
    c.fd = fd;
    HttpRequest req;
    std::string head;
    while (read_request(c, stop, req, head)) {
        auto a = req.headers.find("proxy-authorization");
        if (a == req.headers.end() || a->second != expected) {
            (*refused)++;
            std::string body = "proxy login required\n";
            if (!c.write_all(head_of(407, body.size(), {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}, false) + body))
                return;
            continue;
        }
        (*forwarded)++;
        std::string authority;
        std::string rest;
        if (req.method == "CONNECT") {
            authority = req.target;
        } else {
            size_t scheme = req.target.find("://");
            if (scheme == std::string::npos)
                return;
            size_t slash = req.target.find('/', scheme + 3);
            authority = req.target.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
            rest = slash == std::string::npos ? "/" : req.target.substr(slash);
        }
        size_t colon = authority.rfind(':');
        std::string host = authority.substr(0, colon);
        // Without a colon, substr(0, npos) above has taken the whole authority as the host, and
        // the port falls back to 80.
        int port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
        int up = connect_to(host, port);
        if (up < 0) {
            c.write_all(head_of(502, 0, {}, true));
            return;
        }
        if (req.method == "CONNECT") {
            c.write_all(std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
        } else {
            // The request goes on in origin form, without the proxy credentials; one request per
            // upstream connection.
            std::string out = req.method + " " + rest + " HTTP/1.1\r\n";
            for (const auto& h : req.headers)
                if (h.first != "proxy-authorization" && h.first != "proxy-connection" && h.first != "connection")
                    out += h.first + ": " + h.second + "\r\n";
            // Asks the upstream server to close after its answer, since that close is what ends
            // relay. The client's own connection header was left out above so that the two cannot
            // contradict each other.
            out += "connection: close\r\n\r\n" + req.body;
            if (send(up, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
                close(up);
                return;
            }
        }
        // read_request may have read past the head, for instance into a TLS hello sent right
        // behind CONNECT. relay reads only the sockets, so these bytes must go first or the
        // upstream server would never get them.
        if (!c.pending.empty())
            send(up, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        relay(fd, up);
        close(up);
        return;
    }
}

// Binds to port 0 so that the kernel picks a free port, and closes the socket without ever calling
// listen. Returns 0 when no port could be had.
int refused_port()
{
    int port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

} // namespace testsupport
