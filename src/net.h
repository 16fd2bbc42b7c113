// net: the download queue and its file records.
//
// `DownloadManager::FileToDownload` describes one file to fetch. Records are plain values: copied
// into the queue, into the session's download list and into component descriptions.
#pragma once

#include <cstdint>
#include <string>

class Component;

class DownloadManager {
public:
    struct FileToDownload {
        std::string m_url;        // may hold ${NAME} references, expanded when queued
        std::string m_filename;   // file name at the destination
        std::string m_dirname;    // destination base directory
        std::string m_subdirname; // subdirectory below m_dirname, also the URL path below the root
        std::string m_cksum;      // expected checksum
        std::string m_cksum_alg;  // checksum kind
        int64_t m_size = 0;       // size in bytes
        int m_perm = -1;          // permission bits, -1 for none
        std::string m_login;
        std::string m_password;   // never logged
        std::string m_option_3018;
        std::string m_url_type;
        Component* m_component = nullptr; // not owned
    };
};
