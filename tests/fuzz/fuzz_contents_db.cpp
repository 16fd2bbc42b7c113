// Fuzzes the reading of the database of packages installed without the system tool: the rpm
// kind's listing of the records (with the rewrite that damaged records start), the record look-ups
// and a removal's rewrite. Each input is the database file of a private folder, removed when the
// input is done (and with the target's own folder however the run ends, fuzz_input_file.h);
// nothing outside that folder is written (the listing only reads the summary files that records
// name).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contents_rpm.h"
#include "env.h"
#include "fileops.h"
#include "log.h"
#include "session.h"
#include "fuzz_input_file.h"

namespace {

void run(const std::string& dir, const uint8_t* data, size_t size)
{
    if (!fuzzinput::write_to(dir + "/morva_zqn_products.db", data, size))
        return;

    session_t session;
    env_init(&session);
    env_set_string(&session, "NONRPM_DB_DIR", dir);
    env_set_string(&session, "INSTALL_MODE", "NONRPM");
    env_set_string(&session, "KEST_INSTALL_DIR", dir);
    ContentsProviderRpm provider;
    provider.m_session = &session;
    provider.reinitContents();
    for (int i = 0; i < provider.m_database.size(); ++i) {
        std::vector<std::string> pieces = provider.m_database.getItem(i);
        if (pieces.size() > 2)
            provider.m_database.getItem(pieces[1], pieces[2]);
    }
    std::vector<ContentsItem*>& items = *provider.contents();
    if (!items.empty()) {
        ContentsItem* first = items.front();
        provider.getItemContent(first);
        provider.m_database.relativePath(first->m_location);
        provider.m_database.removeItem(&items, first);
        if (std::find(items.begin(), items.end(), first) == items.end())
            delete first;  // the database takes items off the list; the provider owns them
    }
    provider.m_session = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > 16384)
        return 0;
    std::string tmpl = fuzzinput::folder_with({}) + "/input.XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        return 0;
    const std::string dir = tmpl;
    run(dir, data, size);
    remove_dir(dir);
    return 0;
}
