// Fuzzes the reader of the product file list: every record it keeps must have a safe file name
// and subdirectory, and its URL must be the base joined with both.
#include <cstddef>
#include <cstdint>
#include <string>

#include "downloadmanager.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static session_t* session = [] {
        log_disable();
        return new session_t();
    }();
    std::string file = fuzzinput::write(data, size);
    if (file.empty())
        return 0;
    session->download_list.clear();
    int result = DownloadManager::init(session, file, "${WEBCHANNEL_BASE}", "/pkg");
    if (result != 0 && !session->download_list.empty())
        __builtin_trap();
    for (const DownloadManager::FileToDownload& r : session->download_list) {
        if (r.m_filename.find("$(") != std::string::npos || r.m_subdirname.find('`') != std::string::npos ||
            (!r.m_subdirname.empty() && r.m_subdirname[0] == '/'))
            __builtin_trap();
        if (r.m_url != path("${WEBCHANNEL_BASE}/" + r.m_subdirname + "/" + r.m_filename))
            __builtin_trap();
        if (r.destination().compare(0, 5, "/pkg/") != 0 && r.destination() != "/pkg")
            __builtin_trap();
    }
    return 0;
}
