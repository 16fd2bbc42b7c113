// Fuzzes the "tgz" kind's install and removal as a whole: each input is the package archive (any
// format and compression the extraction reads, its scriptlets in ".scripts"), installed for a
// product code into a fresh target of a case folder (fuzz_install_case.h) and then removed by
// another provider that lists the database first, as a later run would. No scriptlet runs: the
// shell meets the inert-command guard (fuzz_inert_commands.h), so POSTIN, PREUN and POSTUN fail.
//
// After the install and again after the removal: nothing beside the target, the database, the
// temporary folder and the archive, and the outside folder as it was. After the install the
// database holds at most one record, well formed and of this archive, and the list file only lines
// a removal can take; an install without a record left no target folder. After a removal that
// reports success no record of the package is left.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contents_tgz.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "fuzz_inert_commands.h"
#include "fuzz_install_case.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "tempfolder.h"

namespace {

std::string read_text(const std::string& name)
{
    std::unique_ptr<char, void (*)(void*)> text(get_file(name, 1, nullptr), free);
    return text ? std::string(text.get()) : std::string();
}

// The records of the database, each split at ":" ("<", product code, file, location, list file, ">").
std::vector<std::vector<std::string>> records(const std::string& root)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : splitString(read_text(root + "/db/morva_zqn_products.tgz.db"), "\n", true))
        if (!line.empty())
            out.push_back(splitString(line, ":", true));
    return out;
}

bool recorded(const std::string& root)
{
    for (const std::vector<std::string>& record : records(root))
        if (record.size() > 2 && record[2] == "pkg.tgz")
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > (1 << 20))
        return 0;
    const std::string root = fuzzcase::fresh("case");
    const std::string package = root + "/pkg.tgz";
    if (!fuzzinput::write_to(package, data, size) || mkdir((root + "/tmp").c_str(), 0700) != 0)
        std::abort();
    tempfolder_reset();
    session_t session;
    env_init(&session);
    env_set_string(&session, "NONRPM_DB_DIR", root + "/db");
    env_set_string(&session, "TEMP_FOLDER", root + "/tmp");

    {
        ContentsProviderTgz provider;
        provider.m_session = &session;
        provider.installFile(package, root + "/target", "FUZZ-1.0");
        provider.m_session = nullptr;
    }
    fuzzcase::check_outside(root, {"pkg.tgz", "db", "tmp", "target"});
    const std::vector<std::vector<std::string>> installed = records(root);
    if (installed.size() > 1 ||
        (installed.size() == 1 && (installed[0].size() != 6 || installed[0][1] != "FUZZ-1.0" || installed[0][2] != "pkg.tgz")))
        std::abort();
    if (installed.empty() && access((root + "/target").c_str(), F_OK) == 0)
        std::abort();  // a failed install left its folder
    fuzzcase::checked_lines(read_text(root + "/db/.pkg.tgz.log"));

    int removed = 0;
    {
        ContentsProviderTgz provider;
        provider.m_session = &session;
        provider.reinitContents();
        removed = provider.uninstallFile("FUZZ-1.0", "pkg.tgz", "");
        provider.m_session = nullptr;
    }
    fuzzcase::check_outside(root, {"pkg.tgz", "db", "tmp", "target"});
    if (removed == 0 && recorded(root))
        std::abort();  // a removal reported as done left the record
    return 0;
}
