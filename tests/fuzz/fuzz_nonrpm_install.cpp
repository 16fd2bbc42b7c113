// Fuzzes the install of an RPM package without the rpm tool, and its removal: each input is the
// package file (lead, signature, main header with the name, prefixes, scriptlet and interpreter
// tags, and the payload), its digests computed again (tests/support/rpm_reseal.h), installed into a fresh target of a case folder (fuzz_install_case.h) and
// then removed by another provider that lists the database first, as a later run would. No command
// of the package runs: the scriptlets meet the inert-command guard. After the install and again
// after the removal: nothing beside the target, the database, the temporary folder and the package
// file, and the outside folder as it was; after the install the database holds at most one record,
// well formed and of this package file, and the list file only lines a removal can take; after the
// removal no record of the package; never a scriptlet copy left in the temporary folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contents_rpm.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "fuzz_install_case.h"
#include "log.h"
#include "rpm_reseal.h"
#include "session.h"
#include "strutil.h"

namespace {

// The records of the package database.
std::vector<std::vector<std::string>> records(const std::string& root)
{
    return fuzzcase::records(root + "/db/morva_zqn_products.db");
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
    // The package's digests computed again, so that what the input holds meets the install and
    // not only the digest check (fuzz_rpm_header fuzzes that check on the input as it is).
    std::string bytes(reinterpret_cast<const char*>(data), size);
    rpmreseal::reseal(bytes);
    session_t session;
    std::string root;
    if (!fuzzcase::package_case(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "pkg.rpm", session,
                                root))
        return 0;
    const std::string package = root + "/pkg.rpm";
    env_set_string(&session, "INSTALL_MODE", "NONRPM");

    fuzzcase::with_provider<ContentsProviderRpm>(session, [&](ContentsProviderRpm& provider) {
        return provider.installFile(package, root + "/target", "");
    });
    check(root);
    const std::vector<std::vector<std::string>> installed = records(root);
    if (installed.size() > 1 || (installed.size() == 1 && (installed[0].size() != 6 || installed[0][2] != "pkg.rpm")))
        std::abort();
    fuzzcase::checked_lines(fuzzcase::read_text(root + "/db/.pkg.rpm.log"));

    fuzzcase::with_provider<ContentsProviderRpm>(session, [](ContentsProviderRpm& provider) {
        provider.reinitContents();
        return provider.uninstallFile("", "pkg.rpm", "");
    });
    check(root);
    for (const std::vector<std::string>& record : records(root))
        if (record.size() > 2 && record[2] == "pkg.rpm")
            std::abort();
    return 0;
}
