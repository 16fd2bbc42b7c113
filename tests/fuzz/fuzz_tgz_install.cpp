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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "contents_tgz.h"
#include "env.h"
#include "fileops.h"
#include "fuzz_inert_commands.h"
#include "fuzz_install_case.h"
#include "log.h"
#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    session_t session;
    std::string root;
    if (!fuzzcase::package_case(data, size, "pkg.tgz", session, root))
        return 0;
    fuzzcase::with_provider<ContentsProviderTgz>(session, [&](ContentsProviderTgz& provider) {
        return provider.installFile(root + "/pkg.tgz", root + "/target", "FUZZ-1.0");
    });
    fuzzcase::check_outside(root, {"pkg.tgz", "db", "tmp", "target"});
    const std::string database = root + "/db/morva_zqn_products.tgz.db";
    const std::vector<std::vector<std::string>> installed = fuzzcase::records(database);
    if (installed.size() > 1 ||
        (installed.size() == 1 && (installed[0].size() != 6 || installed[0][1] != "FUZZ-1.0" || installed[0][2] != "pkg.tgz")))
        std::abort();
    if (installed.empty() && access((root + "/target").c_str(), F_OK) == 0)
        std::abort();  // a failed install left its folder
    fuzzcase::checked_lines(fuzzcase::read_text(root + "/db/.pkg.tgz.log"));

    const int removed = fuzzcase::with_provider<ContentsProviderTgz>(session, [](ContentsProviderTgz& provider) {
        provider.reinitContents();
        return provider.uninstallFile("FUZZ-1.0", "pkg.tgz", "");
    });
    fuzzcase::check_outside(root, {"pkg.tgz", "db", "tmp", "target"});
    for (const std::vector<std::string>& record : fuzzcase::records(database))
        if (removed == 0 && record.size() > 2 && record[2] == "pkg.tgz")
            std::abort();  // a removal reported as done left the record
    return 0;
}
