// Fuzzes the install of an RPM package without the rpm tool, and its removal: each input is the
// package file (lead, signature, main header with the name, prefixes, scriptlet and interpreter
// tags, and the payload), installed into a fresh target of a case folder (fuzz_install_case.h) and
// then removed by another provider that lists the database first, as a later run would. No command
// of the package runs: the scriptlets meet the inert-command guard. After the install and again
// after the removal: nothing beside the target, the database, the temporary folder and the package
// file, and the outside folder as it was; after the install the database holds at most one record,
// well formed and of this package file, and the list file only lines a removal can take; after the
// removal no record of the package; never a scriptlet copy left in the temporary folder.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "contents_rpm.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "fuzz_install_case.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "tempfolder.h"

namespace {

std::string read_text(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records of the database file, each split at ":" ("<", name, file, location, list file, ">").
std::vector<std::vector<std::string>> records(const std::string& root)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : splitString(read_text(root + "/db/morva_zqn_products.db"), "\n", true))
        if (!line.empty())
            out.push_back(splitString(line, ":", true));
    return out;
}

void check(const std::string& root)
{
    fuzzcase::check_outside(root, {"pkg.rpm", "db", "tmp", "target"});
    if (!fuzzcase::names_in(root + "/tmp").empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > (1 << 20))
        return 0;
    const std::string root = fuzzcase::fresh("case");
    const std::string package = root + "/pkg.rpm";
    if (!fuzzinput::write_to(package, data, size) || mkdir((root + "/tmp").c_str(), 0700) != 0)
        std::abort();
    tempfolder_reset();
    session_t session;
    env_init(&session);
    env_set_string(&session, "NONRPM_DB_DIR", root + "/db");
    env_set_string(&session, "INSTALL_MODE", "NONRPM");
    env_set_string(&session, "TEMP_FOLDER", root + "/tmp");

    {
        ContentsProviderRpm provider;
        provider.m_session = &session;
        provider.installFile(package, root + "/target", "");
        provider.m_session = nullptr;
    }
    check(root);
    const std::vector<std::vector<std::string>> installed = records(root);
    if (installed.size() > 1 || (installed.size() == 1 && (installed[0].size() != 6 || installed[0][2] != "pkg.rpm")))
        std::abort();
    fuzzcase::checked_lines(read_text(root + "/db/.pkg.rpm.log"));

    {
        ContentsProviderRpm provider;
        provider.m_session = &session;
        provider.reinitContents();
        provider.uninstallFile("", "pkg.rpm", "");
        provider.m_session = nullptr;
    }
    check(root);
    for (const std::vector<std::string>& record : records(root))
        if (record.size() > 2 && record[2] == "pkg.rpm")
            std::abort();
    return 0;
}
