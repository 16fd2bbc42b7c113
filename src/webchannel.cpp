// webchannel: transfers over libcurl's multi interface (see webchannel.h).
#include "webchannel.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fileops.h"
#include "log.h"
#include "partfiles.h"
#include "secret.h"

WebChannel* webChannel = nullptr;

namespace {

constexpr long kDefaultTimeout = 30;
constexpr long long kDefaultMaxBytes = 8LL << 30;  // the most any transfer may bring (option 3022)
constexpr long kDefaultLowSpeed = 1024;             // bytes per second (option 3023) ...
constexpr long kDefaultLowSpeedTime = 60;           // ... held for this many seconds (option 3024)
constexpr int kDefaultParallel = 4;
constexpr int kMaxParallel = 16;
constexpr size_t kMaxHead = 64 * 1024;      // kept bytes of a reply's header lines
constexpr long kBufferSize = 256 * 1024;    // libcurl's receive buffer for large files
constexpr long long kLargeFile = 1LL << 20;  // from this size (or unknown) the large buffer is used
constexpr auto kReportInterval = std::chrono::milliseconds(100);
constexpr long long kBackgroundDigest = 4LL << 20;  // files from this size are hashed beside the transfer

// libcurl, loaded when the first transfer starts rather than with the engine: it and the libraries
// it needs (TLS, LDAP, Kerberos, IDN, ...) would add their loading time to every run, and most runs
// transfer nothing. Loaded once and kept until the process ends.
class CurlLibrary {
public:
    static const CurlLibrary& get()
    {
        static const CurlLibrary library;
        return library;
    }
    bool loaded() const { return m_handle != nullptr; }
    // Why it could not be loaded.
    const std::string& failure() const { return m_failure; }

    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_global_cleanup) global_cleanup = nullptr;
    decltype(&::curl_version) version = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;

private:
    CurlLibrary()
    {
        m_handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            const char* why = dlerror();
            m_failure = why ? why : "libcurl.so.4 cannot be loaded";
            return;
        }
        resolve("curl_global_init", global_init);
        resolve("curl_global_cleanup", global_cleanup);
        resolve("curl_version", version);
        resolve("curl_easy_init", easy_init);
        resolve("curl_easy_cleanup", easy_cleanup);
        resolve("curl_easy_setopt", easy_setopt);
        resolve("curl_easy_getinfo", easy_getinfo);
        resolve("curl_easy_strerror", easy_strerror);
        resolve("curl_slist_append", slist_append);
        resolve("curl_slist_free_all", slist_free_all);
        resolve("curl_multi_init", multi_init);
        resolve("curl_multi_cleanup", multi_cleanup);
        resolve("curl_multi_add_handle", multi_add_handle);
        resolve("curl_multi_remove_handle", multi_remove_handle);
        resolve("curl_multi_perform", multi_perform);
        resolve("curl_multi_poll", multi_poll);
        resolve("curl_multi_info_read", multi_info_read);
        resolve("curl_multi_setopt", multi_setopt);
        if (!m_failure.empty()) {
            dlclose(m_handle);
            m_handle = nullptr;
        }
    }
    template <class Function>
    void resolve(const char* name, Function& function)
    {
        function = reinterpret_cast<Function>(dlsym(m_handle, name));
        if (!function && m_failure.empty())
            m_failure = std::string("libcurl.so.4 has no ") + name;
    }

    void* m_handle = nullptr;
    std::string m_failure;
};

const CurlLibrary& libcurl()
{
    return CurlLibrary::get();
}

// What a log line may show of a URL: its user part masked.
std::string shown(const std::string& url)
{
    return secret_mask_url_userinfo(url);
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the text is one request header line ("Name: value"): a colon and no line break.
bool is_header_line(const std::string& line)
{
    return line.find_first_of("\r\n") == std::string::npos && line.find(':') != std::string::npos;
}

const EVP_MD* digest_kind(const std::string& kind)
{
    std::string k = lower(kind);
    if (k == "sha256")
        return EVP_sha256();
    if (k == "md5")
        return EVP_md5();
    return nullptr;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using digest_ptr = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

std::string hex(const unsigned char* data, unsigned int length)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string finish_digest(EVP_MD_CTX* ctx)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, md, &length) != 1)
        return std::string();
    return hex(md, length);
}

// The checksum of a file while it is written. Small files are hashed as the bytes arrive; a large
// one by a thread of its own that reads the file back behind the writer (from the page cache), so
// that hashing overlaps the transfer. Either way the digest covers exactly the bytes written.
class Digest {
public:
    Digest() = default;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() { stop(true); }

    // False when no digest context can be made or the file cannot be read back.
    bool start(const EVP_MD* md, int fd, bool background)
    {
        m_ctx.reset(EVP_MD_CTX_new());
        if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), md, nullptr) != 1)
            return false;
        if (!background)
            return true;
        int copy = dup(fd);
        if (copy < 0)
            return false;
        m_fd.emplace(copy);
        m_thread = std::thread([this] { work(); });
        return true;
    }

    // After `data` was appended to the file.
    void wrote(const char* data, size_t length)
    {
        if (!m_thread.joinable()) {
            EVP_DigestUpdate(m_ctx.get(), data, length);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_written += static_cast<long long>(length);
        }
        m_wake.notify_one();
    }

    // The hex digest of everything written; "" on a read failure.
    std::string finish()
    {
        stop(false);
        return m_failed ? std::string() : finish_digest(m_ctx.get());
    }

private:
    void stop(bool abort)
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            m_abort = abort;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void work()
    {
        std::vector<char> block(1 << 20);
        long long hashed = 0;
        while (true) {
            long long available;
            bool closed;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_written > hashed || m_closed; });
                if (m_abort)
                    return;
                available = m_written;
                closed = m_closed;
            }
            while (hashed < available) {
                size_t want = static_cast<size_t>(std::min<long long>(available - hashed, static_cast<long long>(block.size())));
                ssize_t got = pread(m_fd->get(), block.data(), want, hashed);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    m_failed = true;
                    return;
                }
                EVP_DigestUpdate(m_ctx.get(), block.data(), static_cast<size_t>(got));
                hashed += got;
            }
            if (closed)
                return;
        }
    }

    digest_ptr m_ctx;
    std::optional<unique_fd> m_fd;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    long long m_written = 0;
    bool m_closed = false;
    bool m_abort = false;
    bool m_failed = false;
};

// Transfer settings of the channel or of one file; a file's own value wins.
struct Options {
    std::optional<std::string> login;
    std::optional<std::string> password;
    std::optional<bool> short_url;
    std::optional<long> timeout;
    std::optional<std::string> header;
    std::optional<long long> max_bytes;
    std::optional<long> low_speed;
    std::optional<long> low_speed_time;

    Options over(const Options& base) const
    {
        Options o = base;
        take(o.login, login);
        take(o.password, password);
        take(o.short_url, short_url);
        take(o.timeout, timeout);
        take(o.header, header);
        take(o.max_bytes, max_bytes);
        take(o.low_speed, low_speed);
        take(o.low_speed_time, low_speed_time);
        return o;
    }

private:
    template <typename T>
    static void take(std::optional<T>& to, const std::optional<T>& from)
    {
        if (from)
            to = from;
    }
};

struct FileEntry {
    std::string url;
    std::string path;
    std::string cksum;
    std::string kind;
    long long size = 0;     // announced, 0 unknown
    long long length = 0;   // learnt from the reply when size is 0
    Options options;
    bool done = false;
    bool removed = false;   // taken out; dropped from the list when the next run starts
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList()
    {
        if (list)
            libcurl().slist_free_all(list);
    }
};

// One running transfer: its handle, the hidden file it writes and the digest it keeps.
struct Transfer {
    CURL* easy = nullptr;
    int file = -1;            // index in the file set, -1 for a single fetch
    std::string url;
    std::string target;       // the destination; "" for a reachability check
    std::string temp;         // the hidden file beside it
    int part_slot = -1;       // its entry in the registry of partial files
    std::optional<unique_fd> fd;   // the hidden file; none for a reachability check or a post
    const std::string* post_body = nullptr;   // a post: the request body
    std::vector<std::string> extra_headers;   // a post: its own header lines
    std::string* reply = nullptr;             // a post: where the reply body goes
    long long limit = 0;      // the most bytes the body may have: the announced size, else the cap
    bool too_large = false;   // the body went (or was announced) past the limit; nothing past it was kept
    long status = 0;          // of the reply whose head is being read
    bool broken_status = false;  // that reply's status line has no status of exactly three digits
    std::unique_ptr<Digest> digest;
    long long received = 0;
    std::chrono::steady_clock::time_point activity = std::chrono::steady_clock::now();  // last bytes in
    std::chrono::seconds stall{kDefaultTimeout};

    bool is_stalled(std::chrono::steady_clock::time_point now) const { return now - activity >= stall; }
    bool timed_out = false;   // ended by the transfer loop for receiving nothing
    bool write_failed = false;
    int write_errno = 0;
    std::string head;
    HeaderList headers;
    char error[CURL_ERROR_SIZE] = {0};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // A transfer dropped unfinished takes its hidden file with it.
    ~Transfer()
    {
        if (!temp.empty())
            unlink(temp.c_str());
        partfiles_release(part_slot);
    }
};

size_t on_write(char* data, size_t size, size_t count, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    // Never a byte past the limit: a body longer than announced, or endless, ends here.
    if (t->received + static_cast<long long>(bytes) > t->limit) {
        t->too_large = true;
        return 0;
    }
    if (t->reply) {
        t->reply->append(data, bytes);
        t->received += static_cast<long long>(bytes);
        t->activity = std::chrono::steady_clock::now();
        return bytes;
    }
    if (!t->fd)
        return bytes;
    if (fd_write_all(t->fd->get(), data, bytes) != bytes) {
        t->write_failed = true;
        t->write_errno = errno;
        return 0;
    }
    if (t->digest)
        t->digest->wrote(data, bytes);
    t->received += static_cast<long long>(bytes);
    t->activity = std::chrono::steady_clock::now();
    return bytes;
}

// The status of a status line: the three digits after "HTTP/<version> ", followed by a blank or
// the line's end; -1 for any other form ("HTTP/2 2001 X": libcurl takes every digit, and hands
// back a number that may be one of the channel's own codes).
long status_of_line(const char* data, size_t bytes)
{
    const char* end = data + bytes;
    const char* space = static_cast<const char*>(memchr(data, ' ', bytes));
    if (!space || end - (space + 1) < 3)
        return -1;
    const char* digits = space + 1;
    for (int i = 0; i < 3; ++i)
        if (!isdigit(static_cast<unsigned char>(digits[i])))
            return -1;
    if (digits + 3 < end && digits[3] != ' ' && digits[3] != '\r' && digits[3] != '\n')
        return -1;
    return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

// The first line of a reply's head, cut to 80 bytes, for a failure's text.
std::string status_line(const std::string& head)
{
    return head.substr(0, std::min<size_t>(head.find_first_of("\r\n"), 80));
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    t->activity = std::chrono::steady_clock::now();
    // A new status line (after a redirect or an interim reply) starts the head afresh.
    if (bytes >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        t->head.clear();
        const long status = status_of_line(data, bytes);
        t->broken_status = status < 0;
        t->status = t->broken_status ? 0 : status;
        // Nothing more of such a reply is read (its line is kept for the failure), and libcurl
        // closes the connection of an ended transfer instead of sending the next request on it.
        if (t->broken_status) {
            t->head.append(data, std::min(bytes, kMaxHead));
            return 0;
        }
    }
    // The body that will be kept announces more than may be kept: no need to wait for the bytes.
    // (Redirects and error replies of a file are never kept; a check with HEAD keeps nothing.)
    static const char kLength[] = "content-length:";
    if ((t->fd || t->reply) && t->status >= 200 && t->status < 300 && bytes > sizeof kLength - 1 &&
        strncasecmp(data, kLength, sizeof kLength - 1) == 0) {
        const long long announced = atoll(std::string(data + sizeof kLength - 1, bytes - (sizeof kLength - 1)).c_str());
        if (announced > t->limit) {
            t->too_large = true;
            return 0;
        }
    }
    if (t->head.size() < kMaxHead)
        t->head.append(data, std::min(bytes, kMaxHead - t->head.size()));
    return bytes;
}

// One run of the file set: the files still to start, the transfers under way and the totals the
// progress handler is given.
struct SetRun {
    std::vector<size_t> pending; // positions in the set of the files to fetch, in order
    size_t next = 0;             // the next of `pending` to start
    std::vector<std::unique_ptr<Transfer>> active;
    long long total = 0;    // bytes of the whole set
    long long finished = 0; // bytes of its finished files
    int first_failure = 0;
    bool cancel = false;
    int index = -1; // the highest position started, for the progress handler
    std::chrono::steady_clock::time_point last_report;
};

class CurlWebChannel : public WebChannel {
public:
    CurlWebChannel() = default;
    ~CurlWebChannel() override;

    void setLogFile(const char* path) override;
    int initialize(int flags) override;
    void setProxy(const char* proxy, int flags) override;
    std::string resolveProxy(const char* url) override;
    void setProgressHandler(progress_handler_t handler, void* data) override;
    void setOption(int option, const char* value, int flag) override;
    int getLastError(char* buffer, int size) override;
    int fetch(const char* url, const char* path) override;
    int post(const char* url, const std::vector<std::string>& headers, const std::string& body,
             std::string& reply) override;
    std::string getResponse(int flags) override;
    int addFile(const char* url, const char* path, long long size, const char* cksum, const char* kind) override;
    int run(int flags) override;
    int removeFile(const char* url) override;
    bool verifyFile(const char* path, const char* cksum, const char* kind) override;
    void endCheck() override;

private:
    int fail(int code, const std::string& text);
    void succeed();
    CURL* take_handle();
    void give_back(CURL* easy);
    // Prepares a transfer of `url` into `target` ("" for a reachability check) of `size` bytes
    // (0 unknown).
    int start(Transfer& t, const Options& options, long long size);
    // The steps of start(): the partial file beside the target, and the handle's settings.
    int open_partial(Transfer& t);
    void configure(Transfer& t, const Options& options, long long size);
    // Closes the transfer's file: renamed into place when `code` is 0 and its checks pass, else
    // removed. The final code.
    int finish(Transfer& t, CURLcode result, const FileEntry* entry);
    void discard(Transfer& t);
    // Runs one prepared single transfer to its end (fetch, post). Its final code; on success the
    // last failure is forgotten.
    int perform(Transfer& t);
    // The steps of run(): the totals and the files to fetch (those in place are not fetched
    // again); the progress handler and a failure; starting transfers until the pool is full, all
    // are started or one cannot start; the transfers that ended (true when one did); those that
    // received nothing for their time-out; the lengths replies announce for files of unknown size.
    void plan_run(SetRun& state);
    void report(SetRun& state, int failed);
    void record_failure(SetRun& state, int file, int code);
    void start_transfers(SetRun& state);
    bool collect_ended(SetRun& state);
    void end_stalled(SetRun& state);
    void learn_lengths(SetRun& state);
    // The bytes of a file of the set: announced, else learnt from its reply.
    static long long bytes_of(const FileEntry& f) { return f.size > 0 ? f.size : f.length; }

    bool m_initialized = false;
    bool m_global = false;
    bool m_running = false;
    CURLM* m_multi = nullptr;
    std::string m_log_file;
    std::string m_proxy;
    std::string m_ca_file;
    int m_parallel = kDefaultParallel;
    Options m_options;
    // Drops the files taken out, so that positions in m_files are the files' numbers again.
    void compact();
    // The number of files in the set.
    int live() const { return static_cast<int>(m_known.size()); }

    std::vector<FileEntry> m_files;   // files taken out stay, marked, until the next run
    std::set<std::pair<std::string, std::string>> m_known;       // (URL, path) of every file in the set
    std::map<std::string, std::vector<size_t>> m_by_url;         // positions in m_files of each URL
    progress_handler_t m_handler = nullptr;
    void* m_handler_data = nullptr;
    unsigned long m_temp_serial = 0;  // numbers the hidden files
    std::string m_pid = std::to_string(getpid());
    int m_error = 0;
    std::string m_error_text;
    std::string m_response;
};

CurlWebChannel::~CurlWebChannel()
{
    if (m_multi)
        libcurl().multi_cleanup(m_multi);
    if (m_global)
        libcurl().global_cleanup();
}

int CurlWebChannel::fail(int code, const std::string& text)
{
    m_error = code;
    m_error_text = text;
    return code;
}

void CurlWebChannel::succeed()
{
    m_error = 0;
    m_error_text.clear();
}

void CurlWebChannel::setLogFile(const char* path)
{
    m_log_file = path ? path : "";
    print_log("WebChannel::setLogFile: '%s'", m_log_file.c_str());
}

int CurlWebChannel::initialize(int)
{
    if (m_initialized)
        return 0;
    if (!m_global) {
        if (!libcurl().loaded()) {
            error("WebChannel::initialize: the transfer library cannot be loaded: %s", libcurl().failure().c_str());
            return fail(WEBCHANNEL_ERROR_INIT, "the transfer library cannot be loaded");
        }
        if (libcurl().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            error("WebChannel::initialize: the transfer library failed to start");
            return fail(WEBCHANNEL_ERROR_INIT, "the transfer library failed to start");
        }
        m_global = true;
    }
    m_multi = libcurl().multi_init();
    if (!m_multi) {
        error("WebChannel::initialize: no transfer pool");
        return fail(WEBCHANNEL_ERROR_INIT, "no transfer pool");
    }
    m_initialized = true;
    print_log("WebChannel::initialize: %s", libcurl().version());
    return 0;
}

void CurlWebChannel::setProxy(const char* proxy, int)
{
    m_proxy = proxy ? proxy : "";
    print_log("WebChannel::setProxy: '%s'", secret_log_value("HTTPS_PROXY", m_proxy).c_str());
}

std::string CurlWebChannel::resolveProxy(const char* url)
{
    if (!m_proxy.empty())
        return m_proxy;
    std::string u = lower(url ? url : "");
    std::vector<const char*> names;
    if (u.rfind("https://", 0) == 0)
        names = {"https_proxy", "HTTPS_PROXY"};
    else if (u.rfind("http://", 0) == 0)
        names = {"http_proxy"};
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value && *value)
            return value;
    }
    return std::string();
}

void CurlWebChannel::setProgressHandler(progress_handler_t handler, void* data)
{
    m_handler = handler;
    m_handler_data = data;
}

void CurlWebChannel::setOption(int option, const char* value, int flag)
{
    Options* target = &m_options;
    if (flag == 0) {
        if (m_files.empty() || m_files.back().removed) {
            warn("WebChannel::setOption: option %d for a file, but the file added last is not in the set", option);
            return;
        }
        target = &m_files.back().options;
    }
    std::optional<std::string> text;
    if (value)
        text = std::string(value);
    switch (option) {
    case WEBCHANNEL_OPTION_LOGIN:
        target->login = text;
        break;
    case WEBCHANNEL_OPTION_PASSWORD:
        target->password = text;
        break;
    case WEBCHANNEL_OPTION_SHORT_URL:
        target->short_url = text ? std::optional<bool>(*text == "1") : std::nullopt;
        break;
    case WEBCHANNEL_OPTION_TIMEOUT: {
        long seconds = text ? atol(text->c_str()) : 0;
        target->timeout = seconds > 0 ? std::optional<long>(seconds) : std::nullopt;
        break;
    }
    case WEBCHANNEL_OPTION_HEADER:
        if (text && !is_header_line(*text)) {
            warn("WebChannel::setOption: option %d is not one header line; ignored", option);
            return;
        }
        target->header = text;
        break;
    case WEBCHANNEL_OPTION_CA_FILE:
        m_ca_file = text ? *text : "";
        break;
    case WEBCHANNEL_OPTION_MAX_BYTES: {
        long long bytes = text ? atoll(text->c_str()) : 0;
        target->max_bytes = bytes > 0 ? std::optional<long long>(bytes) : std::nullopt;
        break;
    }
    case WEBCHANNEL_OPTION_LOW_SPEED:
    case WEBCHANNEL_OPTION_LOW_SPEED_TIME: {
        long number = text ? atol(text->c_str()) : 0;
        std::optional<long>& setting = option == WEBCHANNEL_OPTION_LOW_SPEED ? target->low_speed : target->low_speed_time;
        setting = number > 0 ? std::optional<long>(number) : std::nullopt;
        break;
    }
    case WEBCHANNEL_OPTION_PARALLEL: {
        long n = text ? atol(text->c_str()) : kDefaultParallel;
        m_parallel = static_cast<int>(std::clamp(n, 1L, static_cast<long>(kMaxParallel)));
        break;
    }
    default:
        warn("WebChannel::setOption: unknown option %d; ignored", option);
        return;
    }
    // Values can be logins and passwords: only the option's number is logged.
    print_log("WebChannel::setOption: option %d %s (%s)", option, value ? "set" : "cleared",
              flag == 0 ? "last file" : "all transfers");
}

int CurlWebChannel::getLastError(char* buffer, int size)
{
    if (buffer && size > 0) {
        size_t n = std::min(m_error_text.size(), static_cast<size_t>(size - 1));
        memcpy(buffer, m_error_text.data(), n);
        buffer[n] = '\0';
    }
    return m_error;
}

std::string CurlWebChannel::getResponse(int)
{
    return m_response;
}

void CurlWebChannel::endCheck()
{
    m_response.clear();
    succeed();
    print_log("WebChannel::endCheck");
}

CURL* CurlWebChannel::take_handle()
{
    return libcurl().easy_init();
}

void CurlWebChannel::give_back(CURL* easy)
{
    // A handle serves one transfer: after a reset libcurl still points at the header lines of the
    // last reply, and a next reply whose first header line continues a previous one (a folded
    // line) reaches them freed. The connections live on in the multi handle's pool.
    libcurl().easy_cleanup(easy);
}

int CurlWebChannel::open_partial(Transfer& t)
{
    std::string dir = get_dirname(t.target);
    if (dir.empty())
        dir = ".";
    std::string name = get_basename(t.target);
    if (name.empty())
        return fail(WEBCHANNEL_ERROR_ARGUMENT, "no file name in " + t.target);
    // A new name that nobody else may hold (never through a link); the directory is
    // made only when the first try says it is missing.
    std::string prefix = (dir.back() == '/' ? dir : dir + "/") + "." + name + ".part-" + m_pid + "-";
    int fd = -1;
    for (int round = 0; round < 2 && fd < 0; ++round) {
        for (int tries = 0; tries < 100; ++tries) {
            std::string temp = prefix + std::to_string(++m_temp_serial);
            // Registered before it exists, so that no way out of the process can leave it.
            int slot = partfiles_register(temp);
            if (slot < 0)
                return fail(WEBCHANNEL_ERROR_LOCAL_FILE, "no room to register the partial file " + temp);
            // readable: the digest reads it back
            fd = create_new_file(temp, 0644, existing_entry::fail, true).release();
            if (fd >= 0) {
                t.temp = temp;
                t.part_slot = slot;
                break;
            }
            const int open_errno = errno;
            partfiles_release(slot);
            errno = open_errno;
            if (errno != EEXIST)
                break;
        }
        if (fd >= 0 || errno != ENOENT || round > 0)
            break;
        if (folder_create(dir, 0755) != 0)
            return fail(WEBCHANNEL_ERROR_LOCAL_FILE, "cannot create the directory " + dir);
    }
    if (fd < 0)
        return fail(WEBCHANNEL_ERROR_LOCAL_FILE,
                    "cannot create a file beside " + t.target + ": " + log_errno_text(errno));
    t.fd.emplace(fd);
    return 0;
}

void CurlWebChannel::configure(Transfer& t, const Options& options, long long size)
{
    CURL* e = t.easy;
    long timeout = options.timeout.value_or(kDefaultTimeout);
    libcurl().easy_setopt(e, CURLOPT_URL, t.url.c_str());
    libcurl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    libcurl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A post keeps the body of an error reply (a service's fault); its status is judged after.
    libcurl().easy_setopt(e, CURLOPT_FAILONERROR, t.reply ? 0L : 1L);
    libcurl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    libcurl().easy_setopt(e, CURLOPT_USERAGENT, "kest-install");
    // A handle gets its buffer anew with each transfer: small files keep libcurl's default.
    if (size == 0 || size >= kLargeFile)
        libcurl().easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    // The connection (TLS included) must be up within the time-out; after that the transfer
    // loop ends a transfer that receives nothing for as long.
    libcurl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout);
    t.stall = std::chrono::seconds(timeout);
    // A server that drips bytes just often enough never stalls; this ends it. An announced length
    // above the limit fails before the body (on_header), a longer body in on_write.
    libcurl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed.value_or(kDefaultLowSpeed));
    libcurl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options.low_speed_time.value_or(kDefaultLowSpeedTime));
    t.activity = std::chrono::steady_clock::now();
    libcurl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_ca_file.empty())
        libcurl().easy_setopt(e, CURLOPT_CAINFO, m_ca_file.c_str());
    // Only the channel's own proxy: an empty text also keeps libcurl off the environment's.
    libcurl().easy_setopt(e, CURLOPT_PROXY, m_proxy.c_str());
    libcurl().easy_setopt(e, CURLOPT_NOPROXY, "");
    if (options.short_url.value_or(false)) {
        libcurl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        libcurl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    }
    if (options.login && !options.login->empty()) {
        libcurl().easy_setopt(e, CURLOPT_USERNAME, options.login->c_str());
        libcurl().easy_setopt(e, CURLOPT_PASSWORD, options.password.value_or("").c_str());
        libcurl().easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (options.header)
        t.headers.list = libcurl().slist_append(t.headers.list, options.header->c_str());
    for (const std::string& line : t.extra_headers)
        t.headers.list = libcurl().slist_append(t.headers.list, line.c_str());
    if (t.headers.list)
        libcurl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.list);
    libcurl().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    libcurl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (t.post_body) {
        libcurl().easy_setopt(e, CURLOPT_POST, 1L);
        libcurl().easy_setopt(e, CURLOPT_POSTFIELDS, t.post_body->data());
        libcurl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post_body->size()));
        libcurl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        libcurl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    } else if (t.target.empty()) {
        libcurl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        libcurl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        libcurl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    }
}

int CurlWebChannel::start(Transfer& t, const Options& options, long long size)
{
    const long long cap = options.max_bytes.value_or(kDefaultMaxBytes);
    if (size > cap)
        return fail(WEBCHANNEL_ERROR_SIZE, "the announced size of " + std::to_string(size) +
                                               " bytes is above the limit of " + std::to_string(cap) + " bytes");
    t.limit = t.reply ? WEBCHANNEL_MAX_REPLY : size > 0 ? size : cap;
    if (!t.target.empty()) {
        int code = open_partial(t);
        if (code != 0)
            return code;
    }
    t.easy = take_handle();
    if (!t.easy)
        return fail(WEBCHANNEL_ERROR_INIT, "no transfer handle");
    configure(t, options, size);
    if (libcurl().multi_add_handle(m_multi, t.easy) != CURLM_OK) {
        give_back(t.easy);
        t.easy = nullptr;
        return fail(WEBCHANNEL_ERROR_INIT, "cannot start the transfer");
    }
    return 0;
}

void CurlWebChannel::discard(Transfer& t)
{
    if (t.easy) {
        libcurl().multi_remove_handle(m_multi, t.easy);
        give_back(t.easy);
        t.easy = nullptr;
    }
    t.fd.reset();
    if (!t.temp.empty()) {
        unlink(t.temp.c_str());
        t.temp.clear();
    }
    partfiles_release(t.part_slot);
    t.part_slot = -1;
}

int CurlWebChannel::finish(Transfer& t, CURLcode result, const FileEntry* entry)
{
    long status = 0;
    libcurl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    m_response = t.head;
    int code = 0;
    std::string text;
    if (t.broken_status) {
        // Whatever else went wrong after it, and whatever number libcurl read from it.
        code = WEBCHANNEL_ERROR_TRANSPORT + static_cast<int>(CURLE_WEIRD_SERVER_REPLY);
        text = "the reply's status line has no status of three digits: " + status_line(t.head);
    } else if (t.timed_out) {
        code = WEBCHANNEL_ERROR_TRANSPORT + static_cast<int>(result);
        text = "nothing received for " + std::to_string(t.stall.count()) + " seconds";
    } else if (t.too_large) {
        code = WEBCHANNEL_ERROR_SIZE;
        text = "the reply is larger than " + std::to_string(t.limit) + " bytes" +
               (entry && entry->size > 0 ? " (the file's announced size)" : t.reply ? "" : " (the limit of a transfer)");
    } else if (t.write_failed) {
        code = WEBCHANNEL_ERROR_LOCAL_FILE;
        text = std::string("cannot write ") + t.target + ": " + log_errno_text(t.write_errno);
    } else if (result == CURLE_HTTP_RETURNED_ERROR && status >= 400) {
        code = static_cast<int>(status);
        text = "HTTP status " + std::to_string(status);
    } else if (result != CURLE_OK) {
        code = WEBCHANNEL_ERROR_TRANSPORT + static_cast<int>(result);
        text = t.error[0] ? std::string(t.error) : std::string(libcurl().easy_strerror(result));
    } else if (status >= 400) {
        code = static_cast<int>(status);
        text = "HTTP status " + std::to_string(status);
    } else if (status >= 300 && status < 400) {
        code = static_cast<int>(status);
        text = "HTTP status " + std::to_string(status) + " (a redirect, and the URL is not a short link)";
    } else if (t.status < 200 || t.status >= 300) {
        // libcurl reads a status line it cannot parse ("HTTP/ Internal Server Error") as 200;
        // only a reply whose own status line says success is one.
        code = WEBCHANNEL_ERROR_TRANSPORT + static_cast<int>(CURLE_WEIRD_SERVER_REPLY);
        text = "the reply's status line is not one of success: " + status_line(t.head);
    } else if (entry && entry->size > 0 && t.received != entry->size) {
        code = WEBCHANNEL_ERROR_SIZE;
        text = "received " + std::to_string(t.received) + " bytes of " + std::to_string(entry->size);
    } else if (entry && !entry->cksum.empty()) {
        std::string got = t.digest ? t.digest->finish() : std::string();
        if (got.empty() || got != lower(entry->cksum)) {
            code = WEBCHANNEL_ERROR_CHECKSUM;
            text = entry->kind + " checksum " + got + " differs from the expected " + entry->cksum;
        }
    }
    if (code == 0 && !t.target.empty()) {
        if (t.fd->reset() != 0 || rename(t.temp.c_str(), t.target.c_str()) != 0) {
            code = WEBCHANNEL_ERROR_LOCAL_FILE;
            text = std::string("cannot put the file in place at ") + t.target + ": " + log_errno_text(errno);
        } else {
            t.temp.clear();
        }
    }
    discard(t);
    if (code != 0) {
        text += " (" + shown(t.url) + ")";
        error("WebChannel: failure %d: %s", code, text.c_str());
        return fail(code, text);
    }
    if (entry && entry->cksum.empty())
        warn("WebChannel: %s has no checksum; it is used unchecked", t.target.c_str());
    print_log("WebChannel: %s: %lld bytes%s%s", shown(t.url).c_str(), t.received, t.target.empty() ? "" : " to ",
              t.target.c_str());
    return 0;
}

int CurlWebChannel::perform(Transfer& t)
{
    int code = start(t, m_options, 0);
    if (code != 0) {
        discard(t);
        return code;
    }
    m_running = true;
    int still = 1;
    while (still) {
        libcurl().multi_perform(m_multi, &still);
        if (still && t.is_stalled(std::chrono::steady_clock::now())) {
            t.timed_out = true;
            break;
        }
        if (still)
            libcurl().multi_poll(m_multi, nullptr, 0, 100, nullptr);
    }
    CURLcode result = t.timed_out ? CURLE_OPERATION_TIMEDOUT : CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = libcurl().multi_info_read(m_multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy)
            result = msg->data.result;
    m_running = false;
    code = finish(t, result, nullptr);
    if (code == 0)
        succeed();
    return code;
}

int CurlWebChannel::fetch(const char* url, const char* path)
{
    std::string u = url ? url : "";
    print_log("WebChannel::fetch: %s%s%s", shown(u).c_str(), path ? " to " : " (check only)", path ? path : "");
    if (m_running)
        return fail(WEBCHANNEL_ERROR_BUSY, "a run is in progress");
    if (!webchannel_is_http_url(u) || (path && !*path))
        return fail(WEBCHANNEL_ERROR_ARGUMENT, "not an http or https URL, or an empty path: " + shown(u));
    int init = initialize(0);
    if (init != 0)
        return init;
    Transfer t;
    t.url = u;
    t.target = path ? path : "";
    return perform(t);
}

int CurlWebChannel::post(const char* url, const std::vector<std::string>& headers, const std::string& body,
                         std::string& reply)
{
    std::string u = url ? url : "";
    reply.clear();
    print_log("WebChannel::post: %lld bytes to %s", static_cast<long long>(body.size()), shown(u).c_str());
    if (m_running)
        return fail(WEBCHANNEL_ERROR_BUSY, "a run is in progress");
    if (!webchannel_is_http_url(u))
        return fail(WEBCHANNEL_ERROR_ARGUMENT, "not an http or https URL: " + shown(u));
    for (const std::string& line : headers)
        if (!is_header_line(line))
            return fail(WEBCHANNEL_ERROR_ARGUMENT, "not one header line: " + line);
    int init = initialize(0);
    if (init != 0)
        return init;
    Transfer t;
    t.url = u;
    t.post_body = &body;
    t.extra_headers = headers;
    // Without it libcurl may wait for a "100 Continue" that a plain server never sends.
    t.extra_headers.push_back("Expect:");
    t.reply = &reply;
    int code = perform(t);
    if (code != 0 && (code < 400 || code >= 600))
        reply.clear();
    return code;
}

int CurlWebChannel::addFile(const char* url, const char* path, long long size, const char* cksum, const char* kind)
{
    std::string u = url ? url : "";
    std::string p = path ? path : "";
    if (!webchannel_is_http_url(u) || p.empty()) {
        error("WebChannel::addFile: refused '%s' to '%s': not an http or https URL, or an empty path",
              shown(u).c_str(), p.c_str());
        return WEBCHANNEL_ERROR_ARGUMENT;
    }
    if (!m_known.insert({u, p}).second) {
        print_log("WebChannel::addFile: %s to %s is already in the set", shown(u).c_str(), p.c_str());
        return WEBCHANNEL_FILE_KNOWN;
    }
    FileEntry entry;
    entry.url = u;
    entry.path = p;
    entry.size = size > 0 ? size : 0;
    entry.cksum = cksum ? cksum : "";
    entry.kind = kind ? kind : "";
    m_by_url[u].push_back(m_files.size());
    m_files.push_back(entry);
    return 0;
}

int CurlWebChannel::removeFile(const char* url)
{
    auto it = m_by_url.find(url ? url : "");
    if (it == m_by_url.end())
        return live();
    for (size_t pos : it->second) {
        FileEntry& f = m_files[pos];
        f.removed = true;
        m_known.erase({f.url, f.path});
    }
    print_log("WebChannel::removeFile: %s: %d removed, %d left", shown(it->first).c_str(),
              static_cast<int>(it->second.size()), live());
    m_by_url.erase(it);
    return live();
}

void CurlWebChannel::compact()
{
    if (m_known.size() == m_files.size())
        return;
    m_files.erase(std::remove_if(m_files.begin(), m_files.end(), [](const FileEntry& f) { return f.removed; }),
                  m_files.end());
    m_by_url.clear();
    for (size_t pos = 0; pos < m_files.size(); ++pos)
        m_by_url[m_files[pos].url].push_back(pos);
}

bool CurlWebChannel::verifyFile(const char* path, const char* cksum, const char* kind)
{
    std::string expected = lower(cksum ? cksum : "");
    if (!path || expected.empty() || !digest_kind(kind ? kind : ""))
        return false;
    std::string got = webchannel_file_digest(path, kind);
    return !got.empty() && got == expected;
}

void CurlWebChannel::plan_run(SetRun& state)
{
    for (size_t i = 0; i < m_files.size(); ++i) {
        FileEntry& f = m_files[i];
        state.total += bytes_of(f);
        if (f.done && is_file(f.path)) {
            state.finished += bytes_of(f);
            continue;
        }
        f.done = false;
        if (verifyFile(f.path.c_str(), f.cksum.c_str(), f.kind.c_str())) {
            print_log("WebChannel::run: %s is already in place", f.path.c_str());
            f.done = true;
            state.finished += bytes_of(f);
            continue;
        }
        state.pending.push_back(i);
    }
}

void CurlWebChannel::report(SetRun& state, int failed)
{
    if (!m_handler)
        return;
    long long done = state.finished;
    for (const auto& t : state.active)
        done += t->received;
    m_handler(state.cancel, state.index, done, std::max(state.total, done), failed, m_handler_data);
    state.last_report = std::chrono::steady_clock::now();
}

void CurlWebChannel::record_failure(SetRun& state, int file, int code)
{
    if (state.first_failure == 0)
        state.first_failure = code;
    report(state, file);
}

void CurlWebChannel::start_transfers(SetRun& state)
{
    while (!state.cancel && state.first_failure == 0 && state.next < state.pending.size() &&
           static_cast<int>(state.active.size()) < m_parallel) {
        size_t i = state.pending[state.next++];
        FileEntry& f = m_files[i];
        auto t = std::make_unique<Transfer>();
        t->file = static_cast<int>(i);
        t->url = f.url;
        t->target = f.path;
        state.index = std::max(state.index, static_cast<int>(i));
        const EVP_MD* md = nullptr;
        if (!f.cksum.empty()) {
            md = digest_kind(f.kind);
            if (!md) {
                fail(WEBCHANNEL_ERROR_CHECKSUM_KIND, "unknown checksum kind '" + f.kind + "' (" + shown(f.url) + ")");
                error("WebChannel::run: %s", m_error_text.c_str());
                record_failure(state, static_cast<int>(i), WEBCHANNEL_ERROR_CHECKSUM_KIND);
                return;
            }
        }
        // No bytes arrive before the next turn of the pool, so the digest can start after.
        int code = start(*t, f.options.over(m_options), f.size);
        if (code == 0 && md) {
            t->digest = std::make_unique<Digest>();
            if (!t->digest->start(md, t->fd->get(), f.size >= kBackgroundDigest))
                code = fail(WEBCHANNEL_ERROR_INIT, "no digest context");
        }
        if (code != 0) {
            error("WebChannel::run: %s (%s)", m_error_text.c_str(), shown(f.url).c_str());
            discard(*t);
            record_failure(state, static_cast<int>(i), code);
            return;
        }
        state.active.push_back(std::move(t));
    }
}

bool CurlWebChannel::collect_ended(SetRun& state)
{
    int left = 0;
    bool ended = false;
    while (CURLMsg* msg = libcurl().multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        ended = true;
        auto it = std::find_if(state.active.begin(), state.active.end(),
                               [&](const std::unique_ptr<Transfer>& t) { return t->easy == msg->easy_handle; });
        if (it == state.active.end())
            continue;
        std::unique_ptr<Transfer> t = std::move(*it);
        state.active.erase(it);
        FileEntry& f = m_files[static_cast<size_t>(t->file)];
        int code = finish(*t, msg->data.result, &f);
        if (code == 0) {
            if (f.size == 0) {
                state.total += t->received - f.length;
                f.length = t->received;
            }
            f.done = true;
            state.finished += bytes_of(f);
            report(state, -1);
        } else {
            record_failure(state, t->file, code);
        }
    }
    return ended;
}

void CurlWebChannel::end_stalled(SetRun& state)
{
    auto now = std::chrono::steady_clock::now();
    for (size_t k = 0; k < state.active.size();) {
        if (!state.active[k]->is_stalled(now)) {
            ++k;
            continue;
        }
        std::unique_ptr<Transfer> t = std::move(state.active[k]);
        state.active.erase(state.active.begin() + static_cast<long>(k));
        t->timed_out = true;
        record_failure(state, t->file, finish(*t, CURLE_OPERATION_TIMEDOUT, &m_files[static_cast<size_t>(t->file)]));
    }
}

void CurlWebChannel::learn_lengths(SetRun& state)
{
    for (const auto& t : state.active) {
        FileEntry& f = m_files[static_cast<size_t>(t->file)];
        if (f.size == 0 && f.length == 0) {
            curl_off_t length = -1;
            if (libcurl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
                f.length = static_cast<long long>(length);
                state.total += f.length;
            }
        }
    }
}

int CurlWebChannel::run(int)
{
    if (m_running)
        return fail(WEBCHANNEL_ERROR_BUSY, "a run is in progress");
    int init = initialize(0);
    if (init != 0)
        return init;
    libcurl().multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(m_parallel));
    libcurl().multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(m_parallel));
    libcurl().multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, static_cast<long>(m_parallel));
    compact();
    print_log("WebChannel::run: %d files, %d at once", static_cast<int>(m_files.size()), m_parallel);
    succeed();

    SetRun state;
    plan_run(state);
    m_running = true;
    state.last_report = std::chrono::steady_clock::now() - kReportInterval;
    while (true) {
        start_transfers(state);
        if (state.active.empty())
            break;
        int still = 0;
        libcurl().multi_perform(m_multi, &still);
        // A transfer that ended gives its place to the next file at once.
        const bool ended = collect_ended(state);
        end_stalled(state);
        learn_lengths(state);
        if (std::chrono::steady_clock::now() - state.last_report >= kReportInterval)
            report(state, -1);
        if (state.cancel) {
            print_log("WebChannel::run: cancelled");
            for (auto& t : state.active)
                discard(*t);
            state.active.clear();
            if (state.first_failure == 0)
                state.first_failure = fail(WEBCHANNEL_ERROR_CANCELLED, "the transfer was cancelled");
            break;
        }
        if (!state.active.empty() && !ended)
            libcurl().multi_poll(m_multi, nullptr, 0, 100, nullptr);
    }
    m_running = false;
    if (state.first_failure == 0) {
        report(state, -1);
        succeed();
    }
    print_log("WebChannel::run: finished with result %d", state.first_failure);
    return state.first_failure;
}

} // namespace

WebChannel* QORUSecureWebChannelCreate()
{
    return new CurlWebChannel();
}

void QORUSecureWebChannelDestroy(WebChannel* channel)
{
    delete channel;
}

std::string webchannel_file_digest(const std::string& path, const std::string& kind)
{
    const EVP_MD* md = digest_kind(kind);
    if (!md)
        return std::string();
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return std::string();
    digest_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return std::string();
    std::vector<char> block(1 << 20);
    while (true) {
        ssize_t got = read(fd.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::string();
        if (got == 0)
            break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got));
    }
    return finish_digest(ctx.get());
}

bool webchannel_is_http_url(const std::string& url)
{
    std::string l = lower(url.substr(0, 8));
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

std::string webchannel_shown_proxy(const std::string& proxy)
{
    size_t at = proxy.rfind('@');
    return at == std::string::npos ? proxy : proxy.substr(at);
}
