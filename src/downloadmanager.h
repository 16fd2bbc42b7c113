// downloadmanager: the download queue over the web channel, its file records and the reader of
// the product file list.
//
// `DownloadManager` has static members only; no instance is made. Files are queued with
// `enqueueFile` (a record whose expanded URL begins with "http" is also handed to the web channel
// `webChannel`), fetched in one blocking `execute`, and after a failure either fetched again
// (`retryDownload`) or the failed one dropped (`ignoreFailedDownload`). Progress, failures and the
// duration are published as properties of the session (`g_session`, also named `m_session`). The
// queue keeps, beside each record, the web channel's number of the file it handed over (or none),
// so that progress, failures and ignore act on the right record whatever was not handed over;
// `clearQueue` also takes the queue's files out of the web channel.
//
// Records are plain values, copied into the queue, the session's download list and component
// descriptions. Names from the network are data: a record whose file name or subdirectory holds
// "$(", "`", a ".." component or a leading "/" is refused (product file list, queue) with an
// error line. The login, password and further option text of a record are never logged, and
// URL user parts are masked in log lines and usage-statistics members.
//
// The product file list ("product.xml") is read by `init` into the session's download list; its
// URLs keep the unexpanded base (normally "${WEBCHANNEL_BASE}") until a file is queued.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class Component;
struct session_t;

class DownloadManager {
public:
    struct FileToDownload {
        std::string m_url;        // may hold ${NAME} references, expanded when queued
        std::string m_filename;   // file name at the destination
        std::string m_dirname;    // destination base directory
        std::string m_subdirname; // subdirectory below m_dirname, also the URL path below the root
        std::string m_cksum;      // expected checksum
        std::string m_cksum_alg;  // checksum kind ("sha256", "md5")
        int64_t m_size = 0;       // size in bytes
        int m_perm = -1;          // permission bits, -1 for none
        std::string m_login;      // transfer login (web-channel option 3011)
        std::string m_password;   // transfer password (option 3012); never logged
        std::string m_option_3018;
        std::string m_url_type;   // "short" turns on option 3013
        Component* m_component = nullptr; // not owned

        // Whether the destination holds the file with the expected checksum (false without a
        // web channel, with an error line).
        bool verifyChecksum() const;
        // Logs the members, not the login, password and option texts.
        void dumpToLog() const;
        // path(m_dirname + "/" + m_subdirname + "/" + m_filename).
        std::string destination() const;
    };

    // Reads the product file list `file` into the session's download list, each URL built as
    // path(baseUrl + "/" + path + "/" + name) and each destination directory `dir`. 0 after a
    // read and also when the file cannot be read; -1 when it cannot be parsed (nothing added).
    static int init(session_t* session, const std::string& file, const std::string& baseUrl, std::string dir);

    // Appends a copy of the record (owned by `component`; `dir`, when not empty, replaces its
    // directory) and hands an http(s) one to the web channel with its per-file options.
    static void enqueueFile(FileToDownload file, const std::string& dir, Component* component);
    // Runs the queue; true when every file handed over is in place. The int is not used.
    static bool execute(session_t* session, int);
    // The web channel's callback; `data` is not read.
    static void progressHandler(bool& cancel, int index, long long done, long long total, int failedFileId,
                                void* data);
    static bool retryDownload(session_t* session);
    // Drops the failed file (unselecting its component) and runs the queue again.
    static bool ignoreFailedDownload(session_t* session);
    static void clearQueue();
    static int getTotalDownloadCount();
    static long long getTotalDownloadSize();
    // The first record of the session's download list with that file name (dir and subdir take
    // no part), or null. Also makes `session` the manager's session.
    static FileToDownload* getFileToDownloadByFilename(session_t* session, const std::string& name,
                                                       const std::string& dir, const std::string& subdir);
    // "<prefix> ..." remaining-time text from the string tables.
    static std::string getUserFriendlyDownloadTime(session_t* session, int seconds);

    static std::vector<FileToDownload> m_files;
    static std::vector<std::string> components;
    // The manager's session: another name for g_session, so that both always name the same one.
    static session_t*& m_session;
    static int m_failedFileId;
    static int m_downloaded_percents;
};

// The bytes still to fetch for a package file of the session's download list: 0 for an empty name
// or a file the list does not hold (each with an error line) and for a file already in place with
// its checksum, else the record's size. `directory` takes no part in the look-up.
long long get_component_rpm_size(session_t* session, const std::string& fileName, const std::string& directory);

// Whether a record's expanded URL is fetched through the web channel: it begins with "http". Any
// other URL names a file where it lies.
bool download_url_is_remote(const std::string& url);

// Whether a file name or subdirectory from the network may be used: one that every expansion
// leaves as it is (no "$", no "`", see env_inert_text, and no entity "&lt;", "&gt;", "&quot;",
// "&amp;"), since it also becomes part of expanded folder names; no ".." component and no leading
// "/". `what` names the value in the error line of a refusal.
bool download_name_is_safe(const std::string& value, const char* what);

extern session_t* g_session;
extern time_t gStartTime;
extern time_t gHandledTime;
extern int gElapsedTime;
