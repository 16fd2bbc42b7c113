// Fuzzes the prerequisite check of required packages over what the package tools report: the
// output of "rpm -q" and of "dpkg-query" come from the input through stand-ins, and the engine's
// own "tgz" database (whose file names give versions) too, the three cut at the input's first two
// NUL bytes. Every package of the definitions below (each kind: own database and tool, the rpm
// tool only, dpkg only, own database only) is checked on an rpm system and on another one, and
// its issue reported.
//
// Safety: no command but the two queries starts (fuzz_inert_commands.h counts them), every query
// names its package as one quoted word, and a version found, published as COEX_VERSION and
// compared by the version condition, is inert: expanded, alone or joined to more text, it reaches
// no property.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../../tools/cabwriter.h"
#include "contents.h"
#include "env.h"
#include "log.h"
#include "prerequisites.h"
#include "process.h"
#include "session.h"
#include "store.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

const char kDefinitions[] = R"(<prerequisites><product name="Fuzz Suite">
  <required package="libfz" rpm="0" version="${COEX_VERSION} &gt;= 2.0" severity="2" short_desc="s0" full_desc="f0" flag="FZ_MISSING_0"/>
  <required package="fz-rpm" rpm="1" version="${COEX_VERSION} ~ ^1\.[0-9]+" severity="1" short_desc="s1" full_desc="f1"/>
  <required package="fz-deb" rpm="2" version="NOT ${COEX_VERSION} = 0.9 AND ${COEX_VERSION} &lt; 10" severity="2" short_desc="s2" full_desc="f2"/>
  <required package="^fz-[a-z]+" rpm="5" version="${COEX_VERSION} != x" severity="1" short_desc="s5" full_desc="f5"/>
  <required package="it's $fz" rpm="0" severity="1" short_desc="s6" full_desc="f6"/>
</product></prerequisites>)";

const char kRpmQuery[] = "rpm -q --qf '%{VERSION}\\n' ";
const char kDpkgQuery[] = "dpkg-query -W -f '${Status}\\t${Version}\\n' ";
const char kQueryEnd[] = " 2>/dev/null; echo $?";

// The quoted package word of a query of `kind`, or false when the command is no such query.
bool query_word(const std::string& command, const char* kind, std::string& word)
{
    const std::string start = kind, end = kQueryEnd;
    if (command.size() < start.size() + end.size() || command.compare(0, start.size(), start) != 0 ||
        command.compare(command.size() - end.size(), end.size(), end) != 0)
        return false;
    word = command.substr(start.size(), command.size() - start.size() - end.size());
    return true;
}

bool names_a_package(const std::string& word)
{
    for (const char* name : {"libfz", "fz-rpm", "fz-deb", "^fz-[a-z]+", "it's $fz"})
        if (word == shell_quote(name))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string base = [] {
        log_disable();
        const std::string made = fuzzinput::folder_with({"tmp", "db"});
        chmod((made + "/tmp").c_str(), 0700);
        cabwriter::StoreBuilder store;
        store.add("_internal_", "prerequisites_prod_def.xml", kDefinitions);
        fuzzinput::write_file(made + "/install.cab", store.build());
        return made;
    }();
    if (size > 16384 || fuzzguard::holds_secret(data, size))
        return 0;
    const std::vector<std::string> parts = fuzzinput::split(data, size, 3);
    fuzzinput::write_file(base + "/db/morva_zqn_products.tgz.db", parts[2]);
    fuzzguard::tool = [&](const std::string& command, std::string& output) {
        std::string word;
        const bool rpm = query_word(command, kRpmQuery, word);
        if (!rpm && !query_word(command, kDpkgQuery, word))
            return false;
        if (!names_a_package(word))
            __builtin_trap();  // the package is not one quoted word
        output = rpm ? parts[0] : parts[1];
        return true;
    };

    session_t session;
    env_init(&session);
    session_init_cdata(&session);
    env_set_string(&session, "SECRET", fuzzguard::secret);
    env_set_string(&session, "TEMP_FOLDER", base + "/tmp");
    env_set_string(&session, "NONRPM_DB_DIR", base + "/db");
    env_set_string(&session, "prerequisite_critical_significance", "2");
    env_set_string(&session, "prerequisite_warn_significance", "1");
    if (store_read_header(&session, &session.cab, (base + "/install.cab").c_str()) == 0 &&
        prerequisites_init_data(&session) == 0) {
        if (ContentsProvider* own = ContentsProvider::create(&session, "tgz"))
            own->registerAllFiles();
        const long before = fuzzguard::started;
        for (const char* rpm_system : {"yes", "no"}) {
            env_set_string(&session, "IS_RPM", rpm_system);
            for (int i = 0; i < session.prerequisites.package_count; ++i) {
                env_set_string(&session, "COEX_VERSION", "");
                if (prerequisites_check_package(&session, i) != 0)
                    prerequisites_report_package_issue(&session, i);
                const std::string version = env_get_string(&session, "COEX_VERSION");
                for (const std::string& probe : {version, version + "{SECRET}", version + "(x)"})
                    if (fuzzguard::reached_secret(expand_operand(&session, probe, true)))
                        __builtin_trap();  // a version reached a property it did not name
            }
        }
        if (fuzzguard::started != before)
            __builtin_trap();  // a command ran
    }
    fuzzguard::tool = nullptr;
    contents_release_providers(&session);
    store_close(&session.cab);
    return 0;
}
