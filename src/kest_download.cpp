// kest_download: the package download before the install loop, download-only copies, and the
// download list written for a program outside the engine (see kest.h).
#include <string>

#include "downloadmanager.h"
#include "env.h"
#include "fileops.h"
#include "kest.h"
#include "log.h"
#include "pathutil.h"
#include "secret.h"
#include "session.h"
#include "tsd.h"

namespace {

bool is_mac(session_t* session)
{
    return env_get_string(session, std::string("KEST_PLATFORM")) == "Mac";
}

// Outside a download-only run the download directory is the default one, expanded afresh.
void reset_download_dir(session_t* session)
{
    if (!env_exists(session, std::string("download_only")))
        env_set_string(session, std::string("download_dir"),
                       expand_operand(session, std::string("${KEST_DOWNLOAD_DIR_DEFAULT}"), true));
}

// The package directory's name, from the launcher script two levels below it ("<package>/x/y/
// install.sh"); on the Mac without a final ".app" (when the name has at least 4 characters).
std::string package_name(session_t* session)
{
    const std::string script = path(env_get_string(session, std::string("SCRIPT_NAME")));
    std::string name = get_basename(get_dirname(get_dirname(get_dirname(script))));
    if (is_mac(session) && name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.erase(name.size() - 4);
    return name;
}

// PRODUCT_ID, else the package directory's name.
std::string product_name(session_t* session)
{
    std::string name = env_get_string(session, std::string("PRODUCT_ID"));
    return name.empty() ? package_name(session) : name;
}

// One download element of the list, values written as they are.
std::string list_block(const DownloadManager::FileToDownload& record, const std::string& url,
                       const std::string& target)
{
    return "\n\t<download>\n\t\t<size>" + std::to_string(static_cast<long long>(record.m_size)) +
           "</size>\n\t\t<md5>" + (record.m_cksum_alg == "md5" ? record.m_cksum : std::string()) +
           "</md5>\n\t\t<crc32></crc32>\n\t\t<sha256>" +
           (record.m_cksum_alg == "sha256" ? record.m_cksum : std::string()) + "</sha256>\n\t\t<url>" + url +
           "</url>\n\t\t<target>" + target + "</target>\n\t</download>";
}

} // namespace

int kest_prepare_download_list(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    reset_download_dir(session);
    std::string subdir = product_name(session);
    if (is_mac(session))
        subdir += ".app";
    const std::string list_dir = env_get_string(session, std::string("download_dir")) + "/" + subdir;

    print_log("kest_prepare_download_list: started");
    const std::string current_dir = env_get_string(session, std::string("CURRENT_DIR"));
    const std::string list_file = env_get_string(session, std::string("download_list"));
    if (list_file.empty())
        return -1;

    // The download URL may hold references; the names from the product file list are data and
    // are never expanded.
    const std::string base = expand_operand(session, env_get_string(session, std::string("download_url")), true);
    const std::string package_dir = env_get_string(session, std::string("PACKAGE_DIR"));
    std::string text = "<process>";
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* component : product->m_subcomponents) {
            if (!component || !component->getSelected())
                continue;
            const DownloadManager::FileToDownload* record = DownloadManager::getFileToDownloadByFilename(
                session, component->m_nonrpm_product_code, package_dir,
                expand_operand(session, component->m_rpm_file_dir, true));
            if (!record)
                continue;
            DownloadManager::enqueueFile(*record, list_dir, nullptr);
            print_log("kest_prepare_download_list: processing file %s/%s", record->m_subdirname.c_str(),
                      record->m_filename.c_str());
            // One "/" between the download URL and the subdirectory, where neither brings one.
            const bool join = !base.empty() && !record->m_subdirname.empty() && base.back() != '/' &&
                              record->m_subdirname.front() != '/';
            const std::string url = base + (join ? "/" : "") + record->m_subdirname + "/" + record->m_filename;
            text += list_block(*record, url, list_dir + "/" + record->m_subdirname + "/" + record->m_filename);
        }
    }
    text += "\n\t<execute>\n\t\t<module>" + current_dir +
            "/install.sh</module>\n\t\t<arguments></arguments>\n\t</execute>\n</process>\n";

    print_log("kest_prepare_download_list: writing file %s\n\n%s", list_file.c_str(),
              secret_mask_url_passwords(text).c_str());
    // Never written through a link planted at the list's name.
    if (write_file(list_file, text, 0) != 0) {
        print_log("kest_prepare_download_list: can't open file for writing");
        return -1;
    }
    print_log("kest_prepare_download_list: finished");
    return 0;
}
