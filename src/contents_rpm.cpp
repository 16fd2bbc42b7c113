// contents_rpm: the "rpm" kind with the rpm tool, and the listing of its database (see
// contents_rpm.h). The NONRPM install and removal live in contents_rpm_direct.cpp.
#include "contents_rpm.h"

#include <regex.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "cond.h"
#include "contents_files.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "process.h"
#include "rpm_extract.h"
#include "session.h"
#include "strutil.h"
#include "trusted_path.h"

const std::string rpm_posttrans_argument = "0";
const std::string rpm_postun_argument = "0";

namespace {

// Every installed package as two lines: its identification and its summary.
const char kListQuery[] =
    "rpm -q --qf \"%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n%{SUMMARY}\\n\" `rpm -qa 2>/dev/null` 2>/dev/null";
const char kPackageQueryFormat[] = "rpm -q --qf \"%{NAME}:%{VERSION}.%{RELEASE}:%{SUMMARY}:%{INSTPREFIXES}\" ";

std::string install_mode(session_t* session)
{
    return env_get_string(session, std::string("INSTALL_MODE"));
}

// Runs the rpm tool with its output going into the installer's log through the log's open
// descriptor, never through the log's name, where a link may stand by now; a run without a log
// has none to keep.
int run_rpm_tool(session_t* session, const std::string& command)
{
    const bool logged = !env_get_string(session, std::string("log_file")).empty();
    return execute_args_to(command, logged ? log_descriptor() : -1);
}

// The rpm tool's erase of a package (NAME-VERSION-RELEASE.ARCH).
std::string erase_command(const std::string& id)
{
    return "rpm -e --nodeps " + shell_quote(id);
}

// The version of a recorded package file name: a-b-1.2-3.x86_64.rpm gives 1.2.3.
std::string version_from_file(std::string file)
{
    for (int i = 0; i < 2; ++i) {
        std::size_t dot = file.rfind('.');
        if (dot != std::string::npos)
            file.erase(dot);
    }
    std::size_t last = file.rfind('-');
    if (last != std::string::npos && last > 0) {
        std::size_t before = file.rfind('-', last - 1);
        if (before != std::string::npos)
            file.erase(0, before + 1);
    }
    std::size_t dash = file.find('-');
    if (dash != std::string::npos)
        file[dash] = '.';
    return sanitizeVersion(file);
}

} // namespace

ContentsProviderRpm::ContentsProviderRpm()
{
    m_type = "rpm";
}

ContentsProviderRpm::~ContentsProviderRpm()
{
    erase_replaced();
    contents_delete_items(m_contents);
}

void ContentsProviderRpm::erase_replaced()
{
    for (const auto& waiting : m_replaced)
        for (const std::string& id : waiting.second) {
            print_log("ContentsProviderRpm::uninstallFile: no install upgraded %s: it is erased now", id.c_str());
            if (run_rpm_tool(m_session, erase_command(id)) != 0)
                error("ContentsProviderRpm::uninstallFile: %s could not be erased (see the rpm tool's lines above)",
                      id.c_str());
        }
    m_replaced.clear();
}

ContentsDatabase& ContentsProviderRpm::database()
{
    if (!m_database.initialized())
        m_database.init(m_session, std::string());
    return m_database;
}

ContentsItem* ContentsProviderRpm::findItem(std::string, std::string file, std::string)
{
    return ContentsProvider::findItem(std::string(), file, std::string());
}

int ContentsProviderRpm::installFile(std::string file, std::string dir, std::string)
{
    if (!m_session) {
        log_null_arg("ContentsProviderRpm::installFile: session is null");
        return -1;
    }
    print_log("ContentsProviderRpm::installFile: started");
    m_error.clear();
    int result;
    if (install_mode(m_session) == "NONRPM") {
        result = nonrpm_install_item(file.c_str(), dir.c_str());
    } else {
        const std::string target = expand_operand(m_session, dir, true);
        const std::string prefix = target.empty() ? std::string() : "--prefix=" + shell_quote(target);
        // A package whose earlier version waits for it is upgraded over it.
        std::string name;
        const auto waiting = rpm_get_text(file, RPMTAG_NAME, name) ? m_replaced.find(name) : m_replaced.end();
        const bool upgrade = waiting != m_replaced.end();
        if (upgrade)
            print_log("ContentsProviderRpm::installFile: %s upgrades %s", file.c_str(),
                      join(waiting->second, ", ").c_str());
        const std::string command = std::string(upgrade ? "rpm -Uvh" : "rpm -ivh") +
                                    " --ignorearch --oldpackage --force --nodeps " + prefix + " " + shell_quote(file);
        result = run_rpm_tool(m_session, command);
        if (upgrade && result == 0)
            m_replaced.erase(waiting);
    }
    print_log("ContentsProviderRpm::installFile: finished");
    return result;
}

int ContentsProviderRpm::uninstallFile(const std::string&, const std::string& file, const std::string&)
{
    if (!m_session) {
        log_null_arg("ContentsProviderRpm::uninstallFile: session is null");
        return -1;
    }
    print_log("ContentsProviderRpm::uninstallFile: started");
    // `file` may be the item's own m_file: items leaving the list are kept alive (m_retired).
    ContentsItem* item = findItem(std::string(), file, std::string());
    const std::vector<ContentsItem*> before = m_contents;
    int result = -1;
    const bool direct = install_mode(m_session) == "NONRPM";
    if (direct)
        result = item ? nonrpm_uninstall_item(item) : -1;
    bool put_off = false;
    if (!direct) {
        const std::size_t dot = file.rfind('.');
        const std::string id = dot == std::string::npos ? file : file.substr(0, dot);
        // The install of the suite follows: the package of that NAME upgrades this one, or it is
        // erased at the end of the run.
        put_off = ConfigFilesStay::active() && item && !item->m_name.empty();
        if (put_off) {
            print_log("ContentsProviderRpm::uninstallFile: %s waits for the install of %s that follows, which "
                      "upgrades it",
                      id.c_str(), item->m_name.c_str());
            m_replaced[item->m_name].push_back(id);
            m_contents.erase(std::remove(m_contents.begin(), m_contents.end(), item), m_contents.end());
            result = 0;
        } else {
            result = run_rpm_tool(m_session, erase_command(id));
        }
    }
    // With the rpm tool an emptied location of the engine's user goes, reached under the link
    // rule; the folders above it are not the package's to remove. A removal without it removes
    // the location itself when the install made it (its list file says so).
    std::string why;
    if (item && !item->m_location.empty() && !direct && !put_off)
        trusted_path_remove_empty(item->m_location, why);
    contents_retire_removed(before, m_contents, m_retired);
    print_log("ContentsProviderRpm::uninstallFile: finished");
    return result;
}

int ContentsProviderRpm::registerFiles(std::string pattern)
{
    const std::string mode = install_mode(m_session);
    if (mode == "RPM")
        return registerFilesRpm(pattern);
    if (pattern.empty())
        return registerFilesNonRpm();
    return 0;
}

int ContentsProviderRpm::registerAllFiles()
{
    if (install_mode(m_session) == "NONRPM")
        return registerFilesNonRpm();
    return 0;
}

int ContentsProviderRpm::reinitContents()
{
    contents_delete_items(m_contents);
    m_database.init(m_session, std::string());
    return registerAllFiles();
}

std::string ContentsProviderRpm::coexId(int index)
{
    const ContentsItem* item = itemAt(index);
    return item ? item->m_file : std::string();
}

std::vector<std::string> ContentsProviderRpm::getItemContent(ContentsItem* item)
{
    if (!item || !contents_plain_list_name(item->m_listFile))
        return std::vector<std::string>();
    return contents_read_list_file(database().publishDir() + "/" + item->m_listFile);
}

std::string ContentsProviderRpm::getErrorDescription()
{
    return m_error;
}

std::string ContentsProviderRpm::getDBDir()
{
    if (install_mode(m_session) != "NONRPM")
        return std::string();
    return database().publishDir();
}

int ContentsProviderRpm::registerFilesRpm(std::string pattern)
{
    print_log("ContentsProviderRpm::registerFilesRpm: started with pattern %s", pattern.c_str());
    if (m_rpmLines.empty()) {
        print_log("ContentsProviderRpm::registerFilesRpm: retrieving RPM packages list");
        print_log("ContentsProviderRpm::registerFilesRpm: running %s", kListQuery);
        m_rpmLines = splitString(get_command_output(kListQuery), "\n", false);
    }
    std::size_t offset = 0;
    const std::size_t colon = pattern.find(':');
    if (colon != std::string::npos) {
        pattern.erase(0, colon + 1);
        print_log("ContentsProviderRpm::registerFilesRpm: final pattern %s", pattern.c_str());
        offset = 1;
    }
    // An empty pattern selects every package, as an empty pattern lists the whole database.
    regex_t expression;
    const bool filtered = !pattern.empty();
    if (filtered && !cond_regex_compile(&expression, pattern)) {
        print_log("ContentsProviderRpm::registerFilesRpm: unable to compile regular expression.");
        return -1;
    }
    for (std::size_t i = offset; i < m_rpmLines.size(); i += 2) {
        if (filtered && regexec(&expression, m_rpmLines[i].c_str(), 0, nullptr, 0) != 0)
            continue;
        const std::string id = m_rpmLines[i - offset];
        if (findItem(std::string(), id + ".rpm", std::string()))
            continue;
        const std::string query = kPackageQueryFormat + shell_quote(id) + " 2>/dev/null";
        print_log("ContentsProviderRpm::registerFilesRpm: running %s", query.c_str());
        const std::vector<std::string> pieces = splitString(get_command_output(query), ":", false);
        auto* item = new ContentsItem();
        item->m_name = contents_record_piece(pieces, 0);
        item->m_file = id + ".rpm";
        item->m_version = sanitizeVersion(contents_record_piece(pieces, 1));
        item->m_summary = contents_record_piece(pieces, 2);
        item->m_location = contents_record_piece(pieces, 3);
        print_log("ContentsProviderRpm::registerFiles: detected RPM file: %s, path %s", item->m_file.c_str(),
                  item->m_location.c_str());
        m_contents.push_back(item);
    }
    if (filtered)
        regfree(&expression);
    print_log("ContentsProviderRpm::registerFilesRpm: finished.");
    return 0;
}

int ContentsProviderRpm::registerFilesNonRpm()
{
    print_log("ContentsProviderRpm::registerFilesNonRpm: started");
    if (m_database.size() == 0) {
        print_log("ContentsProviderRpm::registerFilesNonRpm: retrieving nonRPM packages list");
        m_database.init(m_session, std::string());
    }
    // Packages whose install or removal a killed run left unfinished are finished first: they are
    // never listed as installed.
    finish_steps(std::string());
    print_log("ContentsProviderRpm::registerFilesNonRpm: preparing nonRPM list");
    int damaged = 0;
    try {
        const std::string dir = m_database.publishDir();
        for (int index = 0; index < m_database.size(); ++index) {
            try {
                const std::vector<std::string> pieces = m_database.getItem(index);
                if (ContentsDatabase::recordDamaged(pieces)) {
                    warn("ContentsProviderRpm::registerFilesNonRpm: %s", "cannot read entry, database entry is corrupted");
                    ++damaged;
                    continue;
                }
                const std::string file = contents_record_piece(pieces, 2);
                if (findItem(std::string(), file, std::string()) || m_busy.count(file))
                    continue;
                auto item = std::make_unique<ContentsItem>();
                item->m_name = contents_record_piece(pieces, 1);
                item->m_file = file;
                item->m_location = contents_record_location(dir, contents_record_piece(pieces, 3));
                item->m_listFile = contents_record_piece(pieces, 4);
                item->m_version = version_from_file(file);
                item->m_summary = contents_read_summary(item->m_location, {file, item->m_name}, false);
                if (item->m_summary.empty())
                    item->m_summary = item->m_name;
                m_contents.push_back(item.get());
                item.release();
            } catch (const std::exception& failure) {
                warn("ContentsProviderRpm::registerFilesNonRpm: %s", failure.what());
                ++damaged;
            }
        }
    } catch (...) {
        error("ContentsProviderRpm::registerFilesNonRpm: unexpected exception");
        return -1;
    }
    if (damaged > 0) {
        // The rewrite keeps damaged records as they are: nothing is lost, the flag tells.
        m_database.rewriteContent(&m_contents);
        env_set_string(m_session, std::string("KEST_NONRPM_DB_FILE_CORRUPTED"), std::string("yes"));
    }
    print_log("ContentsProviderRpm::registerFilesNonRpm: finished with %d records", static_cast<int>(m_contents.size()));
    return 0;
}
