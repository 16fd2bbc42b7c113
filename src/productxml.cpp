// productxml: the product file list of an online package, read into the session's download list
// (DownloadManager::init, see downloadmanager.h).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "downloadmanager.h"
#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "xml.h"

namespace {

// Applies one attribute of a "file" element; names are compared exactly.
void apply_attribute(DownloadManager::FileToDownload& file, const char* name, const char* value)
{
    if (strcmp(name, "name") == 0) {
        file.m_filename = value;
    } else if (strcmp(name, "path") == 0) {
        file.m_subdirname = value;
    } else if (strcmp(name, "cksum") == 0) {
        file.m_cksum = value;
        file.m_cksum_alg = "sha256";
    } else if (strcmp(name, "size") == 0) {
        file.m_size = atoll(value);
    } else if (strcmp(name, "perm") == 0) {
        file.m_perm = static_cast<int>(strtol(value, nullptr, 8));
    }
}

} // namespace

int DownloadManager::init(session_t* session, const std::string& file, const std::string& baseUrl, std::string dir)
{
    print_log("ProductXML::parseProductXML: started for file '%s'", file.c_str());
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    m_session = session;
    g_session = session;
    std::unique_ptr<char, void (*)(void*)> text(get_file(file, 0, nullptr), free);
    if (!text) {
        error("ProductXML::parseProductXML: Cannot read file %s", file.c_str());
        return 0;
    }
    xml_doc_owner owner;
    if (xml_parse(text.get(), &owner.doc) != 0) {
        error("ProductXML::parseProductXML: Cannot parse file %s", file.c_str());
        return -1;
    }
    for (int i = 0; i < owner.doc.count; ++i) {
        const node_t& top = owner.doc.nodes[i];
        for (int c = 0; c < top.childs_count; ++c) {
            const node_t& child = top.childs[c];
            if (!child.name || strcmp(child.name, "file") != 0)
                continue;
            FileToDownload record;
            record.m_dirname = dir;
            for (int k = 0; k < child.keys_count; ++k)
                if (child.keys[k].name && child.keys[k].value)
                    apply_attribute(record, child.keys[k].name, child.keys[k].value);
            // Names and paths are refused when not inert: the file must be fetched and stored by
            // them exactly. The checksum is only compared, so it is taken inert.
            if (!download_name_is_safe(record.m_filename, "file name") ||
                !download_name_is_safe(record.m_subdirname, "subdirectory"))
                continue;
            record.m_cksum = env_inert_text(record.m_cksum, "checksum");
            record.m_url = path(baseUrl + "/" + record.m_subdirname + "/" + record.m_filename);
            session->download_list.push_back(record);
            print_log("ProductXML::parseProductXML: added URL %s (file %s) into subdir %s", record.m_url.c_str(),
                      record.m_filename.c_str(), record.m_subdirname.c_str());
        }
    }
    print_log("ProductXML::parseProductXML: finished");
    return 0;
}
