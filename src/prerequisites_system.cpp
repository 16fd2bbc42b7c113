// prerequisites: the system, package and disk-space checks (see prerequisites.h).
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "cond.h"
#include "contents.h"
#include "contents_rpm.h"
#include "env.h"
#include "fsinfo.h"
#include "kest.h"
#include "kest_mode.h"
#include "log.h"
#include "prerequisites.h"
#include "process.h"
#include "session.h"
#include "strutil.h"

namespace {

const char* shown(const std::optional<std::string>& text)
{
    // A missing text becomes "(null)", so the "%s" of a log call never receives a null pointer.
    return text ? text->c_str() : "(null)";
}

// The raw string-table value used as a significance token.
std::string significance_of(session_t* session, const char* key)
{
    return env_get_string(session, key);
}

// Versions of the packages in the engine's own package database (the "tgz" provider's items, as
// far as it has registered them in this run) whose identifier or product name matches the pattern.
void own_database_versions(session_t* session, const std::string& package, std::vector<std::string>& versions)
{
    ContentsProvider* provider = ContentsProvider::create(session, "tgz");
    if (!provider || !provider->contents())
        return;
    const std::vector<ContentsItem*>& items = *provider->contents();
    // Goes by position because `coexMatch` takes the item's index. An empty slot is skipped but
    // still counts, so the indexes stay in line with the provider's list.
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] && provider->coexMatch(static_cast<int>(i), package, CONTENTS_MATCH_REGEX))
            versions.push_back(items[i]->m_version);
}

// Versions the system's package tool reports as installed. rpm prints one version a line and its
// exit status last; only a status of 0 counts. dpkg-query prints the status field and the version
// of each package it knows, removed ones with configuration left included: only a status field
// ending in "installed" counts (held packages too), and the version is cut at its first "-".
void tool_versions(const std::string& query, bool dpkg, std::vector<std::string>& versions)
{
    print_log("prerequisites_check_package: query is %s", query.c_str());
    // Both callers end their query with "; echo $?", which is why the last piece is taken as the
    // exit status and removed before the rest is read as versions. Pieces "1.2", "1.3" and "0"
    // give the code "0" and two versions.
    const std::string output = get_command_output(query);
    print_log("prerequisites_check_package: query output is %s", output.c_str());
    std::vector<std::string> pieces = splitString(output, "\n");
    // A single piece can't hold both a version and a status, so it counts as a failed query with
    // the code "-1".
    const std::string code = pieces.size() >= 2 ? pieces.back() : "-1";
    if (!pieces.empty())
        pieces.pop_back();
    // The exit status plays no part here: each line carries its own status field. The line
    // "install ok installed", a tab and "1.2-3" adds the version "1.2", while "deinstall ok
    // config-files" is passed over. A version without "-" is kept whole, since `substr` then runs
    // to the end.
    if (dpkg) {
        for (const std::string& line : pieces) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            const std::vector<std::string> status = splitString(line.substr(0, tab), " ");
            if (status.empty() || status.back() != "installed")
                continue;
            const std::string version = line.substr(tab + 1);
            versions.push_back(version.substr(0, version.find('-')));
        }
    } else if (code == "0") {
        // rpm writes "package x is not installed" to its standard output, so without the test for
        // status 0 that sentence would be added as a version.
        versions.insert(versions.end(), pieces.begin(), pieces.end());
    }
    print_log("prerequisites_check_package: exit code is %s", code.c_str());
}

// Whether the file system holds the cpio tool that installing without the rpm tool needs.
void check_cpio(session_t* session)
{
    // Both properties must match exactly; any other install mode or platform needs no cpio and
    // reports nothing.
    if (env_get_string(session, "INSTALL_MODE") != "NONRPM" || env_get_string(session, "KEST_PLATFORM") != "Linux")
        return;
    // Only the exit status matters, so both output streams are discarded.
    if (execute_args("which cpio > /dev/null 2>&1") != 0)
        prerequisites_append_issue(session, significance_of(session, "prerequisite_critical_significance"),
                                   "prereq_cpio_missing_short_desc", "prereq_cpio_missing_full_desc");
}

// Walks the package records in order. A record without a condition is checked every time; one with
// a condition is checked only when it evaluates to 1, so a result other than 1 skips the record
// without an issue.
void check_required_packages(session_t* session)
{
    const prerequisites_t& record = session->prerequisites;
    for (int i = 0; i < record.package_count; ++i) {
        const std::optional<std::string>& condition = record.packages[static_cast<size_t>(i)].condition;
        if (condition && cond_is_true(*condition, session, true) != 1)
            continue;
        if (prerequisites_check_package(session, i) != 0)
            prerequisites_report_package_issue(session, i);
    }
}

} // namespace

// The option is reported when its property exists, whatever its value. The "cli" property only
// selects which pair of message keys is used; the significance is the same for both.
void prerequisites_signature_verification_disabled(session_t* session)
{
    if (!session || !env_exists(session, "ignore_signature"))
        return;
    const bool cli = env_exists(session, "cli");
    prerequisites_append_issue(session, significance_of(session, "prerequisite_warn_significance"),
                               cli ? "prerequisite_ignore_signature_option_cli_short"
                                   : "prerequisite_ignore_signature_option_gui_short",
                               cli ? "prerequisite_ignore_signature_option_cli_full"
                                   : "prerequisite_ignore_signature_option_gui_full");
}

// Returns 0 when the package is present in an accepted version and also when the record doesn't
// apply or can't be checked; -1 means no accepted version was found. The caller reports an issue
// for anything but 0, so a null session or a bad index must not return -1.
int prerequisites_check_package(session_t* session, int index)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return 0;
    }
    const prerequisites_t& record = session->prerequisites;
    if (index < 0 || index >= record.package_count) {
        error("prerequisites_check_package: package %d is not defined", index);
        return 0;
    }
    const required_package_t& package = record.packages[static_cast<size_t>(index)];
    print_log("prerequisites_check_package: started with package %s", shown(package.package));
    // A missing or non-numeric type becomes 0, which searches both the engine's own database and
    // the system's package tool.
    const int kind = package.rpm ? static_cast<int>(std::atol(package.rpm->c_str())) : 0;
    print_log("prerequisites_check_package: package type %d", kind);
    if (!package.package) {
        // The presence test reads "package" in any case, the reader only the exact name.
        warn("prerequisites_check_package: record %d names no package in an attribute spelt \"package\"; not checked",
             index);
        return 0;
    }
    const std::string& name = *package.package;
    const bool rpm_system = env_get_string(session, "IS_RPM") == "yes";
    // Type 1 applies only to rpm systems and type 2 only to the others. On the wrong kind of
    // system the requirement counts as met, and no query is run.
    if ((rpm_system && kind == 2) || (!rpm_system && kind == 1))
        return 0;

    std::vector<std::string> versions;
    // Type 5 looks only in the engine's own database, types 1 and 2 only in the system's tool, and
    // type 0 in both, with the engine's versions first. Another number searches nowhere and ends
    // as not found.
    if (kind == 0 || kind == 5)
        own_database_versions(session, name, versions);
    // The name is quoted to stay one shell word, and error output is dropped so that it can't be
    // mistaken for a version line.
    if (kind == 0 || kind == 1 || kind == 2) {
        if (rpm_system)
            tool_versions(rpm_tool_command("rpm -q --qf '%{VERSION}\\n' " + shell_quote(name)) + " 2>/dev/null; echo $?", false,
                          versions);
        else
            tool_versions("dpkg-query -W -f '${Status}\\t${Version}\\n' " + shell_quote(name) + " 2>/dev/null; echo $?",
                          true, versions);
    }

    int result = -1;
    if (versions.empty()) {
        print_log("prerequisites_check_package: required package not found");
    } else {
        print_log("prerequisites_check_package: versions found");
        // One accepted version is enough. COEX_VERSION has to be set before each evaluation so
        // that the condition can test the current candidate; afterwards it keeps the last version
        // tried.
        for (const std::string& version : versions) {
            // Versions come from package databases: data, never a command of the condition.
            env_set_string(session, "COEX_VERSION", env_inert_text(version, "COEX_VERSION"));
            if (cond_is_true(package.version.value_or(""), session, true) == 1) {
                result = 0;
                break;
            }
        }
    }
    print_log("prerequisites_check_package: finished");
    return result;
}

// Sets the record's flag property to "1", if it names one, before handing the issue on. A null
// session or bad index gives -1 and changes nothing; otherwise the result is that of
// `prerequisites_report_issue`.
int prerequisites_report_package_issue(session_t* session, int index)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    const prerequisites_t& record = session->prerequisites;
    if (index < 0 || index >= record.package_count) {
        error("prerequisites_report_package_issue: package %d is not defined", index);
        return -1;
    }
    const required_package_t& package = record.packages[static_cast<size_t>(index)];
    if (package.flag)
        env_set_string(session, *package.flag, "1");
    // The temporary strings made by `value_or` live until the whole call has ended, so the
    // pointers remain valid while the issue is reported.
    return prerequisites_report_issue(session, package.product, package.severity,
                                      package.short_desc.value_or("").c_str(), package.full_desc.value_or("").c_str());
}

// Chooses the checks from the mode and the pass. It returns 0 whatever they find, because failures
// go into the issue lists, so callers can't learn the outcome from the result.
int prerequisites_system_check(session_t* session)
{
    print_log("prerequisites_system_check: started");
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return 0;
    }
    // A non-empty "silent" also makes this an upfront pass, so a silent run gets the upfront
    // checks without UPFRONT_PREREQ_CHECK.
    const bool upfront = env_get_string(session, "UPFRONT_PREREQ_CHECK") == "yes" ||
                         !env_get_string(session, "silent").empty();
    const bool disabled = env_exists(session, "KEST_PREREQ_DISABLE");
    const bool download = env_exists(session, "download_only");
    const bool silent = env_exists(session, "silent");
    const std::string mode = env_get_string(session, "KEST_MODE");
    const bool install = mode == "install" || mode == "upgrade";
    const bool uninstall = mode == "uninstall";
    print_log("prerequisites_system_check: upfront %d, disable %d, install %d, upgrade %d, uninstall %d, download %d",
              upfront, disabled, mode == "install", mode == "upgrade", uninstall, download);

    if (!uninstall) {
        // Unlike the cpio, operating-system and package checks, this warning doesn't depend on
        // KEST_PREREQ_DISABLE.
        if (install && upfront && !download)
            prerequisites_signature_verification_disabled(session);
        if (install && upfront && !disabled && !download)
            check_cpio(session);
        if (upfront && !download)
            check_access_rights(session);
        if (install && upfront && !disabled && !download)
            prerequisites_os_check(session);
        // Disk space normally waits for the pass that isn't upfront. A silent run counts as
        // upfront, so it needs the second test to be checked at all. Neither KEST_PREREQ_DISABLE
        // nor "download_only" turns this off.
        if (!upfront || silent)
            prerequisites_disk_space_check(session);
        // Doesn't test `upfront`, so required packages are checked in either kind of pass.
        if (install && !disabled && !download)
            check_required_packages(session);
    }
    print_log("prerequisites_system_check: finished");
    return 0;
}

int prerequisites_disk_space_check(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    // Must come first: the check that follows reads the space requirement properties as this call
    // leaves them.
    kest_calculate_require_disk_space(session);
    return prerequisites_check_space_requirements(session);
}

// Adds up the requirements per partition and reports all shortages as one critical issue. A
// shortage still returns 0; -1 means a null session or lists that don't match.
int prerequisites_check_space_requirements(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/prerequisites");
        return -1;
    }
    const bool gui = is_gui_mode(session);
    const std::string indent = gui ? "&nbsp;&nbsp;&nbsp;&nbsp;" : "    ";
    const std::string line_break = gui ? "<br>" : "\n";
    const std::string dirs = env_get_string(session, "KEST_SPACE_REQUIREMENT_DIR");
    const std::string sizes = env_get_string(session, "KEST_SPACE_REQUIREMENT_SIZE");
    const std::string messages = env_get_string(session, "KEST_SPACE_REQUIREMENT_MESSAGE");
    print_log("prerequisites_disk_space_check: KEST_SPACE_REQUIREMENT_DIR='%s', KEST_SPACE_REQUIREMENT_SIZE='%s', "
              "KEST_SPACE_REQUIREMENT_MESSAGE='%s'",
              dirs.c_str(), sizes.c_str(), messages.c_str());
    const std::vector<std::string> dir_list = splitString(dirs, ";");
    const std::vector<std::string> size_list = splitString(sizes, ";");
    const std::vector<std::string> message_list = splitString(messages, ";");
    // The three lists are parallel: entry i of each describes the same requirement. The loops
    // below index them all by the same i, so unequal lengths would read past the end of the
    // shorter one.
    if (dir_list.size() != size_list.size() || size_list.size() != message_list.size()) {
        error("prerequisites_disk_space_check: KEST_SPACE_REQUIREMENT_DIR, KEST_SPACE_REQUIREMENT_SIZE and "
              "KEST_SPACE_REQUIREMENT_MESSAGE hold different numbers of entries");
        return -1;
    }

    std::map<std::string, long long> required; // partition -> megabytes, in byte order of the name
    std::vector<std::string> partitions;        // the partition of each requirement
    for (size_t i = 0; i < dir_list.size(); ++i) {
        const std::string partition = getFilePartition(expand_operand(session, dir_list[i], true));
        // Directories on the same partition share its free space, so their sizes are summed: 100
        // and 200 on one partition require 300.
        required[partition] += strtoint(size_list[i]);
        partitions.push_back(partition);
    }

    std::string text;
    for (const auto& entry : required) {
        if (entry.first.empty())
            continue;
        // Free space exactly equal to the sum is enough.
        if (getPartitionFreeSpace(entry.first) >= entry.second)
            continue;
        // The "${...}" parts are left as references and expanded together once the text is
        // complete. The mount point is made inert first, so that its own characters aren't
        // expanded then.
        text += inttostr(entry.second) + "${prerequisite_no_space_message_start} " + env_inert_text(entry.first, "mount point") +
                " ${prerequisite_no_space_message_end}" + line_break;
        // Starts anew for each partition: a message appears once under a partition but may appear
        // again under another.
        std::set<std::string> written;
        for (size_t i = 0; i < partitions.size(); ++i) {
            if (partitions[i] != entry.first)
                continue;
            std::string key = message_list[i];
            // Keys that differ only in trailing underscores name the same message: "msg_" and
            // "msg__" both become "msg", which is written once.
            while (!key.empty() && key.back() == '_')
                key.pop_back();
            if (written.insert(key).second)
                text += indent + "${" + key + "}" + line_break;
        }
        text += line_break;
    }
    // Set before the issue is appended, because the issue refers to this text by its property
    // name. It is also set when no partition is short, replacing the text of an earlier call.
    env_set_string(session, "prerequisite_no_space_generated_error", expand_operand(session, text, true));
    if (!text.empty())
        prerequisites_append_issue(session, expand_operand(session, std::string("${prerequisite_critical_significance}"), true),
                                   "prerequisite_no_space_short_error", "prerequisite_no_space_generated_error");
    print_log("prerequisites_disk_space_check: finished");
    return 0;
}
