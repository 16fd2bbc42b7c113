// Fuzzes the product file list on its way into expanded texts: each record's URL as it is queued,
// the component package folder and the offline copy's RPMFileDir made of its subdirectory, and
// its download destination. Whatever the list holds, those expansions start no command, reach no
// property but the two the engine names (WEBCHANNEL_BASE and PACKAGE_DIR), and keep the files
// below the package folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "downloadmanager.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

const char kBase[] = "https://base.example/root";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string& base = fuzzinput::folder_with({"pkg"});
    static session_t* session = [] {
        session_t* made = fuzzguard::session_with_secret();
        env_set_string(made, "WEBCHANNEL_BASE", kBase);
        env_set_string(made, "PACKAGE_DIR", base + "/pkg");
        return made;
    }();
    if (size > 16384 || fuzzguard::holds_secret(data, size))
        return 0;
    const std::string file = fuzzinput::write(data, size);
    if (file.empty())
        return 0;
    session->download_list.clear();
    if (DownloadManager::init(session, file, "${WEBCHANNEL_BASE}", base + "/pkg") != 0)
        return 0;
    for (const DownloadManager::FileToDownload& r : session->download_list) {
        const long before = fuzzguard::started;
        const std::string url = expand_operand(session, r.m_url, true);
        const std::string folder = expand_operand(session, base + "/copy/" + r.m_subdirname, true);
        const std::string copy_dir = expand_operand(session, "${PACKAGE_DIR}/" + r.m_subdirname, true);
        if (fuzzguard::started != before)
            __builtin_trap();  // a command ran
        for (const std::string* text : {&url, &folder, &copy_dir, &r.m_filename, &r.m_cksum})
            if (fuzzguard::reached_secret(*text))
                __builtin_trap();  // a property the list did not name
        if (url.compare(0, sizeof kBase - 1, kBase) != 0)
            __builtin_trap();
        // Nothing but entities changes in the texts the engine does not name references in.
        if (folder != env_replace_tags(base + "/copy/" + r.m_subdirname) ||
            copy_dir != env_replace_tags(base + "/pkg/" + r.m_subdirname))
            __builtin_trap();
        if (r.destination().compare(0, base.size() + 5, base + "/pkg/") != 0)
            __builtin_trap();
    }
    return 0;
}
