// kest_offline: the offline copy's media configuration and archive (see kest_offline.h).
#include "kest_offline.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "downloadmanager.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "process.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"

namespace {

const char* const kCut = "</Component>";
const char* const kRoot = "<MediaConfig>";
const char* const kInserted =
    "<MediaConfig>\n<ONLINE_INSTALLER_MODE>0</ONLINE_INSTALLER_MODE>\n<VXR_IS_NOT_REACHABLE>no</VXR_IS_NOT_REACHABLE>";

// Replaces the text between the first "<element>" and the first "</element>" of the piece, when
// both are there (the closing tag searched from the start of the piece, as the opening one).
void replace_element_text(std::string& piece, const std::string& element, const std::string& text)
{
    const std::string open = "<" + element + ">";
    const std::string close = "</" + element + ">";
    size_t start = piece.find(open);
    size_t end = piece.find(close);
    if (start == std::string::npos || end == std::string::npos)
        return;
    start += open.size();
    if (end < start)
        return;
    piece.replace(start, end - start, text);
}

// The pieces of a component: those naming its package file.
std::vector<std::string*> pieces_of(Component* component)
{
    std::vector<std::string*> out;
    const std::string marker = "<NONRPMProductCode>" + component->m_nonrpm_product_code + "</NONRPMProductCode>";
    for (std::string& piece : DownloadManager::components)
        if (piece.find(marker) != std::string::npos)
            out.push_back(&piece);
    return out;
}

bool quiet_run(session_t* session)
{
    return env_exists(session, std::string("gui")) || env_exists(session, std::string("silent"));
}

} // namespace

void download_copy_prepare_pieces(session_t* session)
{
    if (!session || !DownloadManager::components.empty())
        return;
    std::string file = env_get_string(session, std::string("CONFIG_DIR")) + "/mediaconfig.xml";
    long long size = 0;
    std::unique_ptr<char, void (*)(void*)> data(get_file(file, 0, &size), free);
    std::string text = data ? std::string(data.get(), static_cast<size_t>(size)) : std::string();
    DownloadManager::components = splitString(text, kCut, false);
    if (!DownloadManager::components.empty())
        DownloadManager::components.front() = replaceAllSubstrings(DownloadManager::components.front(), kRoot, kInserted);
    print_log("download_copy_prepare_pieces: %zu pieces of %s", DownloadManager::components.size(), file.c_str());
}

void download_copy_point_component(Component* component, const std::string& subdir)
{
    if (!component)
        return;
    for (std::string* piece : pieces_of(component))
        replace_element_text(*piece, "RPMFileDir", "${PACKAGE_DIR}/" + env_escape_tags(subdir));
}

int copy_proxy_xml_files(session_t* session, const std::string& dir)
{
    print_log("%s: started", "copy_proxy_xml_files");
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    std::string temp = env_get_string(session, std::string("TEMP_FOLDER"));
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* component : product->m_subcomponents) {
            if (!component || !component->isThirdPartyComponent())
                continue;
            std::string file = get_basename(component->getProxyURL());
            file_copy(temp + "/" + file, dir + "/" + file, false, false);
            std::string text = component->installCondition() ? "${PACKAGE_DIR}/" + env_escape_tags(file) : std::string();
            for (std::string* piece : pieces_of(component)) {
                print_log("%s: patching proxyURL for the component '%s'", "copy_proxy_xml_files",
                          component->m_nonrpm_product_code.c_str());
                replace_element_text(*piece, "ProxyURL", text);
            }
        }
    }
    print_log("%s: finished", "copy_proxy_xml_files");
    return 0;
}

int download_copy_finish(session_t* session, const std::string& copyDir, const std::string& target,
                         const std::string& name, const std::string& subdir)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    if (copy_proxy_xml_files(session, copyDir) != 0) {
        error("%s: failed to copy proxy xml files.", "kest_download_rpms");
        return -1;
    }
    const std::vector<std::string>& pieces = DownloadManager::components;
    if (pieces.empty()) {
        warn("kest_download_rpms: the media configuration is missing or empty; the copy keeps its own");
    } else {
        write_file(copyDir + "/mediaconfig.xml", join(pieces, kCut), 0);
    }

    env_set_string(session, std::string("KEST_STATUS_TEXT"), env_get_string(session, std::string("preparing_archive")));
    if (!quiet_run(session))
        print_string(expand_operand(session, std::string("\n${preparing_archive}"), true));

    const std::string archive_name = name + ".tgz";
    const std::string archive = target + "/" + archive_name;
    remove_file(archive, 1);
    if (env_get_string(session, std::string("KEST_DOWNLOAD_CREATE_ARCHIVE")) == "no") {
        env_set_string(session, std::string("download_archive_name"), env_get_string(session, std::string("SUITE_NAME")));
        return 0;
    }
    // The copy directory target/name is removed after packing: a name that makes it the target or
    // its parent would take the new archive with it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error("kest_download_rpms: the archive name '%s' is not a file name; no archive", name.c_str());
        return -1;
    }
    int rc = execute_args("tar -C " + shell_quote(target) + " -czf " + shell_quote(archive) + " " +
                          shell_quote("./" + subdir));
    if (rc == 0) {
        remove_dir(target + "/" + name);
        env_set_string(session, std::string("download_archive_name"), archive_name);
        if (!quiet_run(session))
            print_string(expand_operand(session, std::string("${install_component_done}\n\n"), true));
    } else {
        error("kest_download_rpms: tar ended with %d; the copy stays in %s", rc, copyDir.c_str());
    }
    return 0;
}
