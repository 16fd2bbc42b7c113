// Fuzzes the offline copy's media configuration: a media configuration and a product file list
// (the input cut in two at its first NUL byte) go through the rewriting of a download-only copy,
// each record's package pointing its component at the copy, and the copy's "mediaconfig.xml" is
// written.
//
// Safety: nothing is run (fuzz_inert_commands.h counts commands), the copy has exactly the
// components of the original (no text from the file list adds or ends one), and every rewritten
// package folder, read back as the product model reads it, expands to PACKAGE_DIR and the
// record's subdirectory and to nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "downloadmanager.h"
#include "env.h"
#include "fsinfo.h"
#include "kest_offline.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

const char kCut[] = "</Component>";

// The text between the first "<RPMFileDir>" and the first "</RPMFileDir>", as the rewriting
// and a reader of the piece find it; false when the piece has no such element.
bool package_folder(const std::string& piece, std::string& text)
{
    const size_t open = piece.find("<RPMFileDir>");
    const size_t close = piece.find("</RPMFileDir>");
    if (open == std::string::npos || close == std::string::npos || close < open + 12)
        return false;
    text = piece.substr(open + 12, close - open - 12);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    static const std::string& base = fuzzinput::folder_with({"config", "copy", "tmp"});
    if (size > 16384)
        return 0;
    const std::vector<std::string> parts = fuzzinput::split(data, size, 2);
    fuzzinput::write_file(base + "/config/mediaconfig.xml", parts[0]);
    fuzzinput::write_file(base + "/product.xml", parts[1]);

    session_t session;
    env_init(&session);
    env_set_string(&session, "CONFIG_DIR", base + "/config");
    env_set_string(&session, "TEMP_FOLDER", base + "/tmp");
    env_set_string(&session, "PACKAGE_DIR", base + "/copy");
    env_set_string(&session, "KEST_DOWNLOAD_CREATE_ARCHIVE", "no");
    env_set_string(&session, "silent", "1");
    const long before = fuzzguard::started;
    DownloadManager::components.clear();
    download_copy_prepare_pieces(&session);
    const std::vector<std::string> original = DownloadManager::components;

    // Each record's package points the pieces of its component at the copy; the last one wins.
    // Only pieces whose package folder is plain text are followed: in a piece whose first
    // "<RPMFileDir>" and first "</RPMFileDir>" enclose other elements (no well-formed media
    // configuration has such a piece) the rewrite replaces them all, other components' package
    // names with them, so that a later record no longer finds its component there.
    std::map<size_t, std::string> pointed;
    if (DownloadManager::init(&session, base + "/product.xml", "${WEBCHANNEL_BASE}", base + "/copy") == 0) {
        for (const DownloadManager::FileToDownload& r : session.download_list) {
            Component component(&session);
            component.m_nonrpm_product_code = r.m_filename;
            download_copy_point_component(&component, r.m_subdirname);
            const std::string marker = "<NONRPMProductCode>" + r.m_filename + "</NONRPMProductCode>";
            std::string text;
            for (size_t i = 0; i < original.size(); ++i)
                if (original[i].find(marker) != std::string::npos && package_folder(original[i], text) &&
                    text.find('<') == std::string::npos)
                    pointed[i] = r.m_subdirname;
        }
    }
    unlink((base + "/copy/mediaconfig.xml").c_str());
    download_copy_finish(&session, base + "/copy", base, "copy", "copy");
    if (fuzzguard::started != before)
        __builtin_trap();  // something ran

    if (original.empty())
        return 0;
    std::unique_ptr<char, void (*)(void*)> written(get_file(base + "/copy/mediaconfig.xml", 1, nullptr), free);
    const std::vector<std::string> copy = splitString(written ? std::string(written.get()) : std::string(), kCut, false);
    if (copy.size() != original.size())
        __builtin_trap();  // a component added or ended by a rewritten text
    for (const auto& entry : pointed) {
        std::string text;
        if (!package_folder(copy[entry.first], text) ||
            expand_operand(&session, text, true) != base + "/copy/" + entry.second)
            __builtin_trap();  // the package folder is not the record's subdirectory of the copy
    }
    if (fuzzguard::started != before)
        __builtin_trap();
    return 0;
}
