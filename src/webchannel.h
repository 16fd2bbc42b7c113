// webchannel: the engine's transfer layer (HTTP and HTTPS over libcurl).
//
// One channel object does every transfer of the online mode: single fetches (`fetch`), single
// exchanges of a request body for a reply body (`post`, used by the service messenger) and a set
// of files fetched in one blocking run (`addFile`, `run`) with a progress callback. The engine
// keeps one object in the exported global `webChannel` (created by the online set-up or a
// plug-in's network object, destroyed by the main program at exit); plug-ins call it through
// the virtual operations below, in this order.
//
// Files of a run are numbered from 0 in the order of `addFile`; `removeFile` takes files out and
// the later ones move up. Several transfers run at once on one connection pool (option 3021,
// default 4); connections are kept alive between transfers and runs. During `run` the callback
// receives, on the calling thread: the index of the latest file started (it never goes back
// within a run), bytes done and bytes in all over the whole file set (files finished earlier
// count as done), the index of a file that has just failed or -1, and a cancel flag it may set.
// A failure stops the start of further files; transfers already running are finished, and the
// run returns the first failure's code. A file finished in this or an earlier run, or already at
// its destination with its checksum, is not fetched again.
//
// Files land at their destination only when complete: the bytes go to a new hidden file beside
// the destination (".<name>.part-<pid>-<n>", created exclusively, mode 0644 less the creation
// mask; a link at the destination is replaced, never written through) and are renamed over it
// after the size and the checksum were found right; a failed transfer removes that file and leaves
// the destination as it was. Each hidden file is registered with partfiles.h while it exists, so
// that the process's termination handlers and its exit remove it too.
//
// Bounds: no transfer writes a byte past its limit, which is the file's announced size when
// `addFile` gave one, else the cap of option 3022 (a post's reply: WEBCHANNEL_MAX_REPLY). A reply
// that announces a longer body fails before its body, a body that runs past the limit (a lying or
// missing length, an endless body) fails at that byte; both are WEBCHANNEL_ERROR_SIZE, and a file
// announced above the cap is refused before it starts. A server that sends too slowly fails by the
// low-speed limit (options 3023, 3024), one that sends nothing by the time-out (option 3016). Missing destination directories are created with mode 0755. The checksum of a file
// of 4 MiB or more is computed by a helper thread of its own that reads the file back as it
// grows; the callback and every operation still run on the caller's thread. A file with a checksum
// of an unknown kind is never used; a file without a checksum is used with a warning line.
//
// Transport: http and https only, also for redirects; TLS peers are always verified (option
// 3020 names a CA file to trust in place of the system's). The proxy given to `setProxy` is the
// only one used (the process environment's proxy variables are not read by the transfers), and
// it serves every host. Logins, passwords, proxy credentials and URL passwords never reach a log
// line.
//
// Options (`setOption`; flag 0: the file added last, flag 1: every transfer; a file's own value
// wins; a null value removes the setting):
//   3011 login, 3012 password (HTTP authentication)
//   3013 "1": the URL is a short link: redirects are followed (at most 10); without it a
//        redirect is a failure
//   3016 time-out in seconds for connecting and for a transfer that receives nothing (default 30)
//   3018 one further request header line, "Name: value"
//   3020 CA file (flag 1 only)
//   3021 number of transfers run at once, 1 to 16 (flag 1 only)
//   3022 the most bytes any transfer may bring (default 8 GiB)
//   3023, 3024 the low-speed limit: a transfer that brings fewer than 3023 bytes per second
//        (default 1024) for 3024 seconds on end (default 60) fails with 1000 + 28
//   (a value of 0 or below, like a null value, restores the default)
//
// Results: 0 is success. A failure's code (`getLastError`) is the HTTP status for a reply of
// 400 or more, 1000 plus the libcurl code for a transport failure, or one of the codes below. A
// reply is a success only when its own last status line says 2xx: one libcurl reads as 200 although
// the line is broken ("HTTP/ Internal Server Error") fails with 1000 + CURLE_WEIRD_SERVER_REPLY,
// and so does one whose status is not exactly three digits ("HTTP/2 2001 X", which libcurl reads
// whole), whatever else failed after it.
#pragma once

#include <string>
#include <vector>

constexpr int WEBCHANNEL_FILE_KNOWN = 3001;         // addFile: the same URL and path are known

constexpr int WEBCHANNEL_ERROR_CHECKSUM = 2001;     // the checksum does not match
constexpr int WEBCHANNEL_ERROR_SIZE = 2002;         // fewer or more bytes than announced or allowed
constexpr int WEBCHANNEL_ERROR_LOCAL_FILE = 2003;   // the destination cannot be written
constexpr int WEBCHANNEL_ERROR_CHECKSUM_KIND = 2004; // a checksum of an unknown kind
constexpr int WEBCHANNEL_ERROR_CANCELLED = 2005;    // the callback asked for a stop
constexpr int WEBCHANNEL_ERROR_ARGUMENT = 2006;     // an empty or non-http(s) URL, an empty path
constexpr int WEBCHANNEL_ERROR_BUSY = 2007;         // called from inside a run
constexpr int WEBCHANNEL_ERROR_INIT = 2008;         // the transfer library failed to start
constexpr int WEBCHANNEL_ERROR_TRANSPORT = 1000;    // plus the libcurl code

constexpr long long WEBCHANNEL_MAX_REPLY = 1 << 20; // bytes of a reply body that `post` keeps

constexpr int WEBCHANNEL_OPTION_LOGIN = 3011;
constexpr int WEBCHANNEL_OPTION_PASSWORD = 3012;
constexpr int WEBCHANNEL_OPTION_SHORT_URL = 3013;
constexpr int WEBCHANNEL_OPTION_TIMEOUT = 3016;
constexpr int WEBCHANNEL_OPTION_HEADER = 3018;
constexpr int WEBCHANNEL_OPTION_CA_FILE = 3020;
constexpr int WEBCHANNEL_OPTION_PARALLEL = 3021;
constexpr int WEBCHANNEL_OPTION_MAX_BYTES = 3022;
constexpr int WEBCHANNEL_OPTION_LOW_SPEED = 3023;
constexpr int WEBCHANNEL_OPTION_LOW_SPEED_TIME = 3024;

class WebChannel {
public:
    // (cancel, index, done, total, failedFileId, data); see the header comment.
    using progress_handler_t = void (*)(bool& cancel, int index, long long done, long long total,
                                        int failedFileId, void* data);

    virtual ~WebChannel() = default;

    // Notes the engine's log file; the channel writes its lines through the engine's log.
    virtual void setLogFile(const char* path) = 0;
    // Starts the transfer library. 0, or WEBCHANNEL_ERROR_INIT. Other operations start it on
    // first use when this was not called.
    virtual int initialize(int flags) = 0;
    // The proxy for every later transfer ("[scheme://][user:password@]host[:port]"); null or ""
    // for none.
    virtual void setProxy(const char* proxy, int flags) = 0;
    // The proxy for a URL: the one set, else the process environment's https_proxy/HTTPS_PROXY
    // (https URLs) or http_proxy (http URLs), else all_proxy/ALL_PROXY; "" for none.
    virtual std::string resolveProxy(const char* url) = 0;
    virtual void setProgressHandler(progress_handler_t handler, void* data) = 0;
    virtual void setOption(int option, const char* value, int flag) = 0;
    // The last failure's code, its text copied into the buffer (cut to size - 1 bytes and
    // terminated); 0 and "" when the last operation succeeded.
    virtual int getLastError(char* buffer, int size) = 0;
    // Fetches one URL to the path; with a null path only asks whether the URL answers (HEAD).
    // Uses the flag-1 options. 0 or an error code.
    virtual int fetch(const char* url, const char* path) = 0;
    // The status line and header lines of the last reply.
    virtual std::string getResponse(int flags) = 0;
    // Adds a file to the set: URL, destination path, size in bytes (0 unknown), checksum (hex,
    // letter case ignored; "" none) and its kind ("sha256" or "md5"). 0 when added,
    // WEBCHANNEL_FILE_KNOWN when the same URL and path are already in the set (nothing changes),
    // WEBCHANNEL_ERROR_ARGUMENT when refused.
    virtual int addFile(const char* url, const char* path, long long size, const char* cksum,
                        const char* kind) = 0;
    // Fetches every file of the set that is not finished; blocks. 0 when all are in place.
    virtual int run(int flags) = 0;
    // Takes every file with this URL out of the set; the number of files left (an empty URL, which
    // no file has, takes none out and so counts the files).
    virtual int removeFile(const char* url) = 0;
    // Whether the file exists with that checksum (false for an empty checksum or unknown kind).
    virtual bool verifyFile(const char* path, const char* cksum, const char* kind) = 0;
    // Ends a service check: forgets the last reply and the last failure.
    virtual void endCheck() = 0;
    // Sends `body` by POST to an http(s) URL with the further request header lines `headers`
    // ("Name: value" each, for example the content type) and keeps the reply's body in `reply`.
    // Uses the flag-1 options. 0 for a reply below 300; for a reply of 400 or more its HTTP
    // status, the body kept all the same (a service's fault comes that way); otherwise an error
    // code, `reply` then empty. A reply body over WEBCHANNEL_MAX_REPLY bytes is
    // WEBCHANNEL_ERROR_SIZE.
    virtual int post(const char* url, const std::vector<std::string>& headers, const std::string& body,
                     std::string& reply) = 0;
};

// A new channel object (never null); destroy it with QORUSecureWebChannelDestroy.
WebChannel* QORUSecureWebChannelCreate();
void QORUSecureWebChannelDestroy(WebChannel* channel);

// The engine's one channel object, or null before the online set-up made it.
extern WebChannel* webChannel;

// Hex digest of a file ("sha256" or "md5", letter case ignored), "" when the file cannot be read
// or the kind is unknown.
std::string webchannel_file_digest(const std::string& path, const std::string& kind);
// Whether the text begins with "http://" or "https://" (letter case ignored).
bool webchannel_is_http_url(const std::string& url);
// A proxy setting as a log line may show it: from its last "@" on (the credentials before it
// never); the whole text when it has no "@".
std::string webchannel_shown_proxy(const std::string& proxy);
