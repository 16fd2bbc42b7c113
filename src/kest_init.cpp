// kest: the product-list initialisation actions and the dependency dump for plug-ins (see kest.h
// and tsd.h).
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cleanup.h"
#include "config.h"
#include "contents_db.h"
#include "contents_rpm.h"
#include "datadir.h"
#include "downloadmanager.h"
#include "env.h"
#include "fileops.h"
#include "inidb.h"
#include "kest.h"
#include "kest_mode.h"
#include "kest_users.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "run_mode.h"
#include "session.h"
#include "string_table.h"
#include "strutil.h"
#include "tsd.h"
#include "tsd_internal.h"
#include "trust.h"
#include "wizard.h"

using session_props::get;
using session_props::has;
using session_props::set;

namespace {

// What the run's probe of the rpm tool found (probe_rpm_tool, keep_rpm_tool): "found" its
// database, "none"; unset before it.
const char kRpmToolAsked[] = "KEST_RPM_TOOL_ASKED";

// The record of the session's model at that address, or null: the address is compared, never
// followed, until it is known to be one of the model's records.
Component* model_record_at(TSD& tsd, unsigned long long address)
{
    for (Component* c : model_records(tsd))
        if (reinterpret_cast<unsigned long long>(c) == address)
            return c;
    return nullptr;
}

// Whether the machine's rpm tool answers for its own package, with the folder of the database it
// answers from in `folder` (a tool without its own database, as on a machine whose packages are
// not rpm's, answers "not installed"); false too when it is not there or never gives a clean
// answer. The tool makes its database folder when it opens one that is not there (Debian's rpm
// keeps one in each user's home, "~/.rpmdb"), so it is asked only when that folder exists:
// without it there is no database to answer from.
bool ask_rpm_tool(std::string& folder)
{
    folder.clear();
    // Said for the log only: a lookup that met a fault decides nothing, and without the tool each
    // probe ends with 127, "no".
    print_log("kest_init: rpm_tool %s", trimSpaces(get_command_output("command -v rpm")).c_str());
    const std::string probe = "db=$(rpm --eval '%{_dbpath}') && [ -d \"$db\" ] && rpm --dbpath \"$db\" -q rpm > /dev/null "
                              "&& printf '%s\\n' \"$db\"";
    // The answer decides the back-end a first install records for the suite's life, and the
    // database every command of the run reads, so one fault must decide neither: a probe that
    // ended by a signal, or whose tool said an error, said nothing, and an answer counts only once
    // said twice in a row, "yes" with the same folder (a tool that could not read the file naming
    // its database reads another one, and says nothing of it). A tool that never answers so in
    // six probes gives no answer.
    const int kAsks = 6;
    std::string last;
    for (int ask = 0; ask < kAsks; ++ask) {
        std::string output;
        std::string errors;
        const int rc = execute_group_read(probe, output, errors, true);
        const std::string said = rpm_tool_error_line(errors);
        const std::string found = trimSpaces(output);
        print_log("kest_init: rpm_command %d%s%s", rc, said.empty() ? "" : ", the tool said: ", said.c_str());
        std::string answer;
        if (said.empty() && rc == 0 && !found.empty() && found.find('\n') == std::string::npos)
            answer = "yes " + found;
        else if (said.empty() && rc > 0 && rc < 128)
            answer = "no";
        if (!answer.empty() && answer == last) {
            if (rc != 0)
                return false;
            folder = found;
            print_log("kest_init: the rpm tool's database is %s", folder.c_str());
            return true;
        }
        last = answer;
    }
    warn("kest_init: the rpm tool gave no answer twice alike in %d probes", kAsks);
    return false;
}

// Asks the rpm tool (ask_rpm_tool), notes what it found for the run (kRpmToolAsked) and, with a
// database, names it in every later command of the tool (rpm_tool_use_database). Whether it
// found one.
bool find_rpm_database(session_t* session)
{
    std::string folder;
    const bool found = ask_rpm_tool(folder);
    if (found)
        rpm_tool_use_database(folder);
    set(session, kRpmToolAsked, found ? "found" : "none");
    return found;
}

// IS_RPM: "yes" when the machine's rpm tool answers for its own package (ask_rpm_tool), else "no".
// An INSTALL_MODE `given` as "NONRPM" asks no tool. With "yes" the tool's database folder goes
// into every later command of the tool (rpm_tool_use_database).
void probe_rpm_tool(session_t* session, const std::string& given)
{
    set(session, "IS_RPM", given != "NONRPM" && find_rpm_database(session) ? "yes" : "no");
}

// IS_RPM "yes" for a run that keeps the rpm tool's back-end (the suite's, or a shared package's),
// with the tool's database folder for its commands, found once a run. "" when the tool answers
// from its database; else the end of the line that refuses the run: the packages lie in a database
// the tool does not lead to (no tool, a `~/.rpmmacros` it cannot read, a database that is gone),
// and a run that went by the tool's answers would take them for not installed.
std::string keep_rpm_tool(session_t* session)
{
    // A run that reads no rpm database (a download-only run), or a model with no package of the
    // rpm kind (its archives are the engine's own), needs none.
    const auto needs_database = [session] {
        if (has(session, "download_only"))
            return false;
        for (Component* component : session->tsd.components())
            if (component && component->m_type == "rpm")
                return true;
        return false;
    };
    set(session, "IS_RPM", "yes");
    if (get(session, kRpmToolAsked).empty())
        find_rpm_database(session);
    if (get(session, kRpmToolAsked) == "found" || !needs_database())
        return std::string();
    return "but the rpm tool answers from no database of its own (`rpm -q rpm` in the folder "
           "`rpm --eval '%{_dbpath}'` names): nothing is changed";
}

// For a root run: the line that refuses the first folder of the engine's records another user could
// steer (the installer data folder, the database folder, the custom database folder), "" when none.
std::string refused_record_folder(session_t* session)
{
    if (!user_is_root())
        return std::string();
    ContentsDatabase database;
    database.m_session = session;
    const std::string custom = get(session, "KEST_CUSTOM_DB_DIR");
    const std::pair<const char*, std::string> folders[] = {
        {"installer data folder", base_user_dir(session)},
        {"database folder", database.publishDir()},
        {"custom database folder", custom.empty() ? custom : expand_operand(session, "${KEST_CUSTOM_DB_DIR}", true)},
    };
    for (const auto& folder : folders) {
        const std::string line = trust_root_folder("kest_init_products_list", folder.first, folder.second);
        if (!line.empty())
            return line;
    }
    return std::string();
}

// The back-end an INSTALL_MODE stands for, for a line.
std::string backend_name(const std::string& mode)
{
    return mode == "RPM" ? "the rpm tool" : "the engine's own unpacking";
}

// The back-end ("RPM" or "NONRPM") that holds the packages of the model's rpm components that other
// installed suites use (their use records name each package with its database folder: none for the
// rpm tool's database, the engine's folder for its own), and in `line` what says so ("Kite library
// (kite-lib) is installed with ... for Orca Suite"); "" when they use none. False, with the line,
// when they hold such packages in both back-ends: no one back-end keeps them all where they are.
bool shared_backend(session_t* session, std::string& mode, std::string& line)
{
    ContentsDatabase database;
    database.m_session = session;
    const std::string own_db = database.publishDir();
    for (Component* component : session->tsd.components()) {
        if (!component || component->m_type != "rpm")
            continue;
        const std::string name =
            component->m_rpm_product_code.empty() ? component->m_nonrpm_product_code : component->m_rpm_product_code;
        for (const char* backend : {"RPM", "NONRPM"}) {
            const std::vector<KestSuiteUser> users =
                kest_package_users(session, "rpm", std::string(backend) == "RPM" ? std::string() : own_db, name);
            if (users.empty())
                continue;
            const std::string said = component->m_name + " (" + name + ") is installed with " +
                                     backend_name(backend) + " for " + kest_user_names(users);
            if (mode.empty()) {
                mode = backend;
                line = said;
            } else if (mode != backend) {
                line = line + ", and " + said + ": no one back-end keeps both where they are";
                mode.clear();
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::string kest_recorded_install_mode(session_t* session)
{
    std::string guid = get(session, "SUITE_GUID");
    if (guid.empty())
        guid = media_config_suite_guid(session);
    if (!kest_usable_guid(guid))
        return std::string();
    const IniDb settings(base_user_dir(session) + "/settings", guid, "=");
    const std::string mode = trimSpaces(settings.value("INSTALL_MODE"));
    return mode == "RPM" || mode == "NONRPM" ? mode : std::string();
}

int kest_init(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    // Before anything of the run can make the installer data directory.
    cleanup_note_existing_data_dir(session);
    // The rpm tool's database is found anew by each run (probe_rpm_tool, keep_rpm_tool).
    rpm_tool_use_database(std::string());
    env_remove(session, kRpmToolAsked, true);
    const int mode = get_kest_mode(session);
    if (mode != KEST_MODE_INSTALL) {
        string_table_bind(session);
        if (get(session, "READ_EXTERNAL_STRING_TABLE") == "yes")
            read_external_string_table(session);
    }
    if (!has(session, "gui") && !has(session, "silent"))
        kest_print_wait_message(session);
    if (!has(session, "ignore_marker_file"))
        kest_detect_installer(session);
    const std::string arch = get_arch();
    set(session, "MY_ARCH", arch == "x86_64" || arch == "amd64" ? "32e" : "32");
    // A run over an installed suite takes the back-end its installation recorded; with nothing
    // recorded it asks the rpm tool as a first install does. An interactive uninstall, modify or
    // repair leaves IS_RPM to "kest_init_products_list".
    if (mode != KEST_MODE_INSTALL && !has(session, "silent"))
        return 0;
    const std::string recorded = kest_recorded_install_mode(session);
    if (recorded.empty())
        probe_rpm_tool(session, get(session, "INSTALL_MODE"));
    else if (recorded == "RPM")
        keep_rpm_tool(session); // a tool without its database refuses the run in the product list
    else
        set(session, "IS_RPM", "no");

    const std::string dir = expand_operand(
        session, get(session, user_is_root() ? "KEST_DEFAULT_INSTALL_DIR_ROOT" : "KEST_DEFAULT_INSTALL_DIR_NONROOT"), true);
    set_root_dir(session, dir);
    const std::string combined = dir + get(session, "KEST_INSTALL_SUBDIR") + get(session, "KEST_INNER_INSTALL_SUBDIR");
    if (!is_dir(combined))
        set(session, "KEST_CLEAN_INSTALLDIR", combined);
    return 0;
}

int kest_init_products_list(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    // Root keeps no records where another user could lead its writes elsewhere.
    const std::string refused = refused_record_folder(session);
    if (!refused.empty()) {
        set(session, "KEST_STARTUP_ERROR", env_inert_text(refused, "a refused folder"));
        return -1;
    }
    const std::string given = get(session, "INSTALL_MODE");
    if (given.empty())
        set(session, "INSTALL_MODE", get(session, "IS_ROOT") == "yes" ? "RPM" : "NONRPM");
    if (get(session, "IS_RPM") == "no" || has(session, "SHARED_INSTALL"))
        set(session, "INSTALL_MODE", "NONRPM");

    tsd_release_model(session);
    session->tsd = TSD(session);
    env_remove(session, KEST_RECORDS_LISTED, true);
    if (session->tsd.init() == -1)
        return -1;

    // A run over an installed suite (an upgrade, the same version again, either version's media, an
    // uninstall, a modify, a repair) works with the back-end the suite was installed with: its
    // packages are recorded there (the rpm tool's database or the engine's own), whatever this run
    // would choose. IS_RPM follows it, whatever the rpm tool says (keep_rpm_tool). A run that asks
    // for the other one is refused before anything changes, and so is one whose rpm tool leads to
    // no database of its own. With nothing recorded an uninstall, modify or repair
    // decides as an install does; a first install takes the back-end that holds the packages it
    // shares with other installed suites.
    // Only the user asks (the command line, the answer file): a value the package sets is its
    // preference, which the suite's back-end overrides as it overrides the machine's.
    const std::string recorded = kest_recorded_install_mode(session);
    const std::string asked_mode = get(session, KEST_INSTALL_MODE_ASKED);
    const bool asked = asked_mode == "RPM" || asked_mode == "NONRPM";
    if (!recorded.empty()) {
        if (asked && asked_mode != recorded) {
            const std::string line = "the suite is installed with " + backend_name(recorded) + " (INSTALL_MODE " +
                                     recorded + "): every run over it uses that one, INSTALL_MODE " + asked_mode +
                                     " is refused";
            error("kest_init_products_list: %s", line.c_str());
            wizard_end_run(session, line);
            return -1;
        }
        const std::string unusable = recorded == "RPM" ? keep_rpm_tool(session) : std::string();
        if (recorded != "RPM")
            set(session, "IS_RPM", "no");
        if (!unusable.empty()) {
            const std::string line = "the suite is installed with the rpm tool (INSTALL_MODE RPM), " + unusable;
            error("kest_init_products_list: %s", line.c_str());
            wizard_end_run(session, line);
            return -1;
        }
        set(session, KEST_INSTALL_MODE_KEPT, recorded);
        if (recorded != get(session, "INSTALL_MODE")) {
            print_log("kest_init_products_list: INSTALL_MODE %s, as the suite's installation recorded (not %s)",
                      recorded.c_str(), get(session, "INSTALL_MODE").c_str());
            set(session, "INSTALL_MODE", recorded);
        }
    } else if (get_kest_mode(session) != KEST_MODE_INSTALL) {
        if (get(session, "IS_RPM").empty())
            probe_rpm_tool(session, given);
        if (get(session, "IS_RPM") == "no")
            set(session, "INSTALL_MODE", "NONRPM");
    } else {
        std::string shared;
        std::string line;
        if (!shared_backend(session, shared, line)) {
            error("kest_init_products_list: %s", line.c_str());
            wizard_end_run(session, line);
            return -1;
        }
        if (!shared.empty() && shared != get(session, "INSTALL_MODE")) {
            if (asked) {
                line += ": INSTALL_MODE " + asked_mode + " is refused";
                error("kest_init_products_list: %s", line.c_str());
                wizard_end_run(session, line);
                return -1;
            }
            print_log("kest_init_products_list: INSTALL_MODE %s, as %s (not %s)", shared.c_str(), line.c_str(),
                      get(session, "INSTALL_MODE").c_str());
            set(session, "INSTALL_MODE", shared);
            if (shared != "RPM")
                set(session, "IS_RPM", "no");
        }
        const std::string unusable = shared == "RPM" ? keep_rpm_tool(session) : std::string();
        if (!unusable.empty()) {
            line += ", " + unusable;
            error("kest_init_products_list: %s", line.c_str());
            wizard_end_run(session, line);
            return -1;
        }
        if (!shared.empty())
            set(session, KEST_INSTALL_MODE_KEPT, shared);
    }

    if (Component* uninstaller = uninstaller_comp(session)) {
        IniDb cached(base_user_dir(session) + "/settings", "cached_uninstaller.db", "=");
        set(session, "KEST_SUITE_UNINSTALL_SUBDIR",
            uninstaller->subdir() + cached.value(uninstaller->m_nonrpm_product_code));
    }

    const std::string list_file = path(get(session, "ENGINE_DIR") + "/" + "/.." + "/../" + "product.xml");
    if (is_online_installer_mode(session) || get(session, "THIRD_PARTY_COMPONENTS") == "online") {
        if (DownloadManager::init(session, list_file, "${WEBCHANNEL_BASE}", get(session, "PACKAGE_DIR")) != 0) {
            set(session, "KEST_STARTUP_ERROR", get(session, "package_error_desc"));
            return -1;
        }
    }
    return 0;
}

int kest_dump_components(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    print_log("kest_dump_components: start");
    TSD& tsd = session_model(session);
    const bool recursive = !get(session, "KEST_DUMP_RECURSIVELY").empty();
    const std::string handle = get(session, "KEST_DUMP_COMPONENT");
    Component* start = nullptr;
    if (!handle.empty()) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long address = std::strtoull(handle.c_str(), &end, 10);
        if (errno != 0 || end == handle.c_str() || *end != '\0' || handle[0] == '-' || handle[0] == '+') {
            error("kest_dump_components: KEST_DUMP_COMPONENT '%s' is not a decimal component handle", handle.c_str());
            return 0;
        }
        print_log("kest_dump_components: start with %llX", address);
        start = model_record_at(tsd, address);
        if (!start) {
            error("kest_dump_components: %llX is no product or component of the product model", address);
            return 0;
        }
    }
    tsd.dumpComponentsDependencies(start, recursive);
    return 0;
}
