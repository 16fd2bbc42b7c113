// contents_rpm: the "rpm" kind with the rpm tool, and the listing of its database (see
// contents_rpm.h). The NONRPM install and removal live in contents_rpm_direct.cpp.
#include "contents_rpm.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "cleanup.h"
#include "cond.h"
#include "contents_files.h"
#include "contents_keep.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "process.h"
#include "rpm_extract.h"
#include "session.h"
#include "strutil.h"
#include "trust_writers.h"
#include "trusted_path.h"

const std::string rpm_posttrans_argument = "0";
const std::string rpm_postun_argument = "0";

namespace {

// Every installed package as two lines: its identification and its summary; a database that cannot
// be read ends it with a status other than 0 (an empty one lists nothing).
// Its two commands of the tool name the database in force (rpm_tool_command).
std::string list_query()
{
    return "ids=$(" + rpm_tool_command("rpm -qa") + ") || exit; [ -z \"$ids\" ] || " +
           rpm_tool_command("rpm -q --qf \"%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n%{SUMMARY}\\n\"") + " $ids";
}
const char kPackageQueryFormat[] = "rpm -q --qf \"%{NAME}:%{VERSION}.%{RELEASE}:%{SUMMARY}:%{INSTPREFIXES}\" ";
// The installed packages of one NAME, a line each: the name, the identification and the summary,
// tab-separated (a NAME that is not installed gives a line of the tool's own with no tab).
const char kNameQueryFormat[] = "rpm -q --qf \"%{NAME}\\t%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\t%{SUMMARY}\\n\" ";
// The name and identification of a package file.
const char kFileQueryFormat[] = "rpm -qp --qf \"%{NAME}\\t%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n\" ";
// The rpm database's record number of an installed package: an install over the same package gives
// it a new one.
const char kInstanceQueryFormat[] = "rpm -q --qf \"%{DBINSTANCE}\\n\" ";
// The files of an installed package, a line each: its flags as letters ("c" %config, "n"
// noreplace) and its path, tab-separated.
const char kFileFlagsQueryFormat[] = "rpm -q --qf \"[%{FILEFLAGS:fflags}\\t%{FILENAMES}\\n]\" ";
// Whether the files of an installed package hold what the package put there (nothing printed, status
// 0): their data and link targets only; %config files, which the user may edit, are not looked at.
const char kVerifyQueryFormat[] = "rpm -V --nodeps --noscript --noghost --nouser --nogroup --nomtime "
                                  "--nomode --nordev --nocaps ";

std::string install_mode(session_t* session)
{
    return contents_install_mode(session);
}

// Runs the rpm tool with its output going into the installer's log through the log's open
// descriptor, never through the log's name, where a link may stand by now; a run without a log
// has none to keep. Every process the command started is waited for (its process group) before
// anybody reads the rpm database: a shell killed leaves the tool at work. With `errors`, what the
// tool wrote to its standard error is there too (the end of it), after its other output in the log.
// Every command of the tool runs in the C locale: the engine reads what the tool says (a package
// that is not installed, a failed %post), whatever language the run speaks.
int run_rpm_tool(session_t* session, const std::string& command, std::string* errors = nullptr)
{
    const bool logged = !env_get_string(session, std::string("log_file")).empty();
    if (errors)
        return execute_group_errors(rpm_tool_command(command), logged ? log_descriptor() : -1, *errors, true);
    return execute_group(rpm_tool_command(command), logged ? log_descriptor() : -1, nullptr, true);
}

// What the rpm tool's standard error says of the %post of the package `id` (NAME-VERSION-RELEASE.ARCH):
// "%post(ID) scriptlet failed, exit status N" or "..., signal N" (after "warning: " or "error: ").
// "its POSTIN failed (exit code N)" or "its POSTIN failed (signal N)"; "" when it names no failure.
std::string post_failure(const std::string& errors, const std::string& id)
{
    const std::string start = "%post(" + id + ") scriptlet failed, ";
    for (const std::string& line : splitString(errors, "\n", false)) {
        const size_t at = line.find(start);
        if (at == std::string::npos)
            continue;
        const std::string rest = line.substr(at + start.size());
        for (const char* said : {"exit status ", "signal "}) {
            const std::string word = said;
            if (rest.compare(0, word.size(), word) != 0)
                continue;
            const std::string number = rest.substr(word.size());
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
                continue;
            return "its POSTIN failed (" + std::string(word == "signal " ? "signal " : "exit code ") + number + ")";
        }
        return "its POSTIN failed";
    }
    return std::string();
}

// A query of the rpm tool, waited for as run_rpm_tool's commands are; its standard output, and
// its exit status in `status` when given. A query that ended by a signal (the shell or the tool
// killed), or whose tool said it met an error (what it wrote to its standard error, where the
// query does not send that elsewhere), is no answer: it is asked once more, and when the second
// is none either, nothing is read from it and its status stays one that is not 0 (-1 for a tool
// that said an error and ended with 0).
std::string rpm_query(const std::string& query, int* status = nullptr)
{
    std::string output;
    int rc = -1;
    bool answered = false;
    bool said_error = false;
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
        if (attempt > 0)
            warn("ContentsProviderRpm: the rpm tool's query ended with %d%s: it is asked again", rc,
                 said_error ? " and said an error" : "");
        std::string errors;
        rc = execute_group_read(rpm_tool_command(query), output, errors, true);
        const std::string failed = rpm_tool_error_line(errors);
        said_error = !failed.empty();
        if (said_error)
            warn("ContentsProviderRpm: the rpm tool's query ended with %d and said: %s", rc, failed.c_str());
        answered = rc >= 0 && rc < 128 && !said_error;
    }
    if (!answered) {
        output.clear();
        if (rc == 0)
            rc = -1;
    }
    if (status)
        *status = rc;
    return output;
}

// How a query that is no answer ended, for the line that says so: "ended with N", or "gave no
// answer" (rpm_query's -1).
std::string query_end(int status)
{
    return status == -1 ? std::string("gave no answer") : "ended with " + std::to_string(status);
}

// Whether the installed package `id` has a %post; true too when the database gives no answer.
bool has_post(const std::string& id)
{
    int status = -1;
    const std::string post = rpm_query("rpm -q --qf \"%{POSTIN}\" " + shell_quote(id), &status);
    return status != 0 || post != "(none)";
}

// The rpm tool's erase of a package (NAME-VERSION-RELEASE.ARCH).
std::string erase_command(const std::string& id)
{
    return "rpm -e --nodeps " + shell_quote(id);
}

// Whether an identification (NAME-VERSION-RELEASE.ARCH) is one of the package `name`: a version
// and a release hold no "-", so what follows "NAME-" holds exactly one.
bool id_of_name(const std::string& id, const std::string& name)
{
    if (name.empty() || id.size() <= name.size() + 1 || id.compare(0, name.size(), name) != 0 ||
        id[name.size()] != '-')
        return false;
    const std::string rest = id.substr(name.size() + 1);
    return std::count(rest.begin(), rest.end(), '-') == 1;
}

// The lines of a query made with one of the tab formats above whose first field is `name` (when
// not empty), split at the tabs.
std::vector<std::vector<std::string>> tab_lines(const std::string& output, const std::string& name)
{
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : splitString(output, "\n", false)) {
        std::vector<std::string> fields = splitString(line, "\t", true);
        if (fields.size() >= 2 && !fields[0].empty() && !fields[1].empty() && (name.empty() || fields[0] == name))
            lines.push_back(std::move(fields));
    }
    return lines;
}

// Whether the output of a query of the installed packages of `name` (the tab format above, the
// tool's messages along) is the rpm database's answer: the tool ended by itself without an error
// line, and with a status other than 0 only where it says that the package is not installed. A
// database the tool cannot read, or a query cut short (killed), is no answer; a warning is.
bool database_answered(const std::string& output, int status, const std::string& name)
{
    if (status < 0 || status >= 128)
        return false;
    bool not_installed = false;
    for (const std::string& line : splitString(output, "\n", false)) {
        if (line.compare(0, 6, "error:") == 0)
            return false;
        not_installed = not_installed || line == "package " + name + " is not installed";
    }
    return status == 0 || not_installed;
}

// The NAME and the identification of a package file, as the rpm tool reads it; two empty texts for
// a file it cannot read, and for a query that did not end by itself (`answered` false then).
std::vector<std::string> name_and_id(const std::string& file, bool* answered = nullptr)
{
    int status = -1;
    const std::vector<std::vector<std::string>> what =
        tab_lines(rpm_query(kFileQueryFormat + shell_quote(file) + " 2>/dev/null", &status), std::string());
    if (answered)
        *answered = status >= 0 && status < 128;
    return what.empty() ? std::vector<std::string>(2) : std::vector<std::string>{what[0][0], what[0][1]};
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

// A %config(noreplace) file of an installed package as it stood before the rpm tool's erase: the
// file (dev, ino) the erase may save as NAME.rpmsave.
struct StayingConfig {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The folder of `path` held under the link rule, and its last component; false when it cannot be
// reached.
bool config_folder(const std::string& path, unique_fd& dir, std::string& leaf)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return false;
    leaf = path.substr(slash + 1);
    std::string real;
    std::string why;
    return trusted_path_open(slash == 0 ? std::string("/") : path.substr(0, slash), real, why, &dir) ==
           TRUSTED_PATH_OK;
}

// The %config(noreplace) files of the installed package `id` that stand as regular files: those
// the erase saves as NAME.rpmsave when the user changed them.
std::vector<StayingConfig> noreplace_configs(const std::string& id)
{
    std::vector<StayingConfig> configs;
    const std::string query = kFileFlagsQueryFormat + shell_quote(id);
    print_log("ContentsProviderRpm::uninstallFile: running %s", query.c_str());
    for (const std::string& line : splitString(rpm_query(query), "\n", false)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string flags = line.substr(0, tab);
        StayingConfig config;
        config.path = line.substr(tab + 1);
        unique_fd dir;
        std::string leaf;
        struct stat st;
        if (flags.find('c') == std::string::npos || flags.find('n') == std::string::npos || config.path.empty() ||
            config.path[0] != '/' || !config_folder(config.path, dir, leaf) ||
            fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        config.dev = st.st_dev;
        config.ino = st.st_ino;
        configs.push_back(std::move(config));
    }
    return configs;
}

// The name of the rpm tool's file digest algorithm (its number, FILEDIGESTALGO: none for MD5); ""
// for one not known here.
std::string digest_algorithm(const std::string& number)
{
    static const std::map<std::string, std::string> names = {{"", "md5"},     {"1", "md5"},     {"2", "sha1"},
                                                              {"8", "sha256"}, {"9", "sha384"}, {"10", "sha512"},
                                                              {"11", "sha224"}};
    const auto known = names.find(number);
    return known == names.end() ? std::string() : known->second;
}

// A %config file of an installed package as the rpm database records it.
struct ConfigEntry {
    std::string path;
    std::string digest;      // of the package's text
    bool noreplace = false;  // %config(noreplace)
};

// The %config files of the installed package `id` as the rpm database holds them; `algorithm` their
// digest's name ("" when the database gives none known here). False when the database gives no
// answer.
bool config_entries(const std::string& id, std::string& algorithm, std::vector<ConfigEntry>& entries)
{
    entries.clear();
    algorithm.clear();
    const std::string query = "rpm -q --qf \"%{FILEDIGESTALGO}\\n[%{FILEFLAGS:fflags}\\t%{FILEDIGESTS}\\t%{FILENAMES}\\n]\" " +
                              shell_quote(id);
    int status = -1;
    const std::vector<std::string> lines = splitString(rpm_query(query, &status), "\n", true);
    if (status != 0 || lines.empty())
        return false;
    algorithm = digest_algorithm(lines[0] == "(none)" ? std::string() : lines[0]);
    if (algorithm.empty())
        return true;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = splitString(lines[i], "\t", true);
        if (fields.size() == 3 && fields[0].find('c') != std::string::npos && !fields[1].empty() &&
            !fields[2].empty() && fields[2][0] == '/')
            entries.push_back({fields[2], fields[1], fields[0].find('n') != std::string::npos});
    }
    return true;
}

// The digests of the %config(noreplace) files of the installed package `id`, by path, as the rpm
// database holds them; `algorithm` their digest's name ("" when the database gives none).
std::map<std::string, std::string> noreplace_digests(const std::string& id, std::string& algorithm)
{
    std::map<std::string, std::string> digests;
    std::vector<ConfigEntry> entries;
    config_entries(id, algorithm, entries);
    for (const ConfigEntry& entry : entries)
        if (entry.noreplace)
            digests[entry.path] = entry.digest;
    return digests;
}

// A text of a file, as the rpm database knows it: its digest's algorithm and the digest.
using ConfigText = std::pair<std::string, std::string>;
// The texts of %config(noreplace) files, by path.
using ConfigTexts = std::map<std::string, std::vector<ConfigText>>;

// The texts that the earlier versions `earlier` (still installed: before the tool's upgrade of
// them) hold for their %config(noreplace) files: what a NAME.rpmnew one of them left may hold.
ConfigTexts earlier_config_texts(const std::vector<std::string>& earlier)
{
    ConfigTexts texts;
    for (const std::string& id : earlier) {
        std::string algorithm;
        for (const auto& [path, digest] : noreplace_digests(id, algorithm))
            texts[path].emplace_back(algorithm, digest);
    }
    return texts;
}

// After the rpm tool's upgrade of earlier versions to the installed package `id`: a NAME.rpmnew
// beside one of its %config(noreplace) files that holds the text an erased version had for that file
// (`erased`, earlier_config_texts) and not the installed package's is what that version left (the
// tool writes NAME.rpmnew only where the text it installs differs from the user's file, and never
// removes one), and goes: what stays beside the user's file is the installed version's text. Any
// other file at that name (the user's own) stays, and so does one that cannot be read.
void remove_stale_rpmnew(const std::string& id, const ConfigTexts& erased)
{
    if (erased.empty())
        return;
    std::string algorithm;
    for (const auto& [path, digest] : noreplace_digests(id, algorithm)) {
        const auto left = erased.find(path);
        if (left == erased.end())
            continue;
        unique_fd dir;
        std::string leaf;
        if (!config_folder(path, dir, leaf))
            continue;
        leaf += ".rpmnew";
        struct stat st;
        unique_fd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The installed version's own text is no erased version's, whoever else had it.
        const ConfigText installed(algorithm, digest);
        const bool theirs = std::any_of(left->second.begin(), left->second.end(), [&](const ConfigText& text) {
            return text != installed && ::lseek(fd.get(), 0, SEEK_SET) == 0 &&
                   contents_file_digest(fd.get(), text.first) == text.second;
        });
        if (!theirs)
            continue;
        if (::unlinkat(dir.get(), leaf.c_str(), 0) == 0)
            print_log("ContentsProviderRpm::installFile: %s.rpmnew holds the text of a version the upgrade erased: it "
                      "is removed",
                      path.c_str());
        else
            LOG_CALL_FAILED(LogLevel::warning, errno, "ContentsProviderRpm::installFile: %s.rpmnew, the text of a "
                            "version the upgrade erased, cannot be removed: %s", path.c_str());
    }
}

// After the erase: each of `configs` that the rpm tool saved as NAME.rpmsave (the same file, and
// nothing at NAME now) takes its name again, for the install that follows, which keeps a changed
// %config(noreplace) file in force as any upgrade does. One that cannot stays NAME.rpmsave.
void configs_take_their_names(const std::vector<StayingConfig>& configs)
{
    for (const StayingConfig& config : configs) {
        unique_fd dir;
        std::string leaf;
        struct stat st;
        const std::string saved = config.path + ".rpmsave";
        if (!config_folder(config.path, dir, leaf) ||
            fstatat(dir.get(), (leaf + ".rpmsave").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_dev != config.dev || st.st_ino != config.ino)
            continue;
        if (rename_noreplace(dir.get(), leaf + ".rpmsave", leaf) != 0) {
            LOG_CALL_FAILED(LogLevel::warning, errno, "ContentsProviderRpm::uninstallFile: %s was changed since the "
                            "install and stays %s: %s", config.path.c_str(), saved.c_str());
            continue;
        }
        if (!flush_dir(dir.get(), get_dirname(config.path)))
            LOG_CALL_FAILED(LogLevel::warning, errno, "ContentsProviderRpm::uninstallFile: the folder of %s cannot be "
                            "flushed: %s", config.path.c_str());
        print_log("ContentsProviderRpm::uninstallFile: %s was changed since the install: it stays for the install "
                  "that follows",
                  config.path.c_str());
    }
}

std::string trimmed_folder(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The paths the files of the package file take when the rpm tool installs it into `target`:
// relocated by the one prefix the package has (the tool relocates no other), else as the header
// names them. Empty when the header's file lists cannot be read.
std::vector<std::string> package_paths(const std::string& file, const std::string& target)
{
    std::vector<std::string> prefixes;
    std::vector<RpmFileEntry> files;
    std::string algorithm;
    std::vector<std::string> paths;
    if (!rpm_file_entries(file, files, algorithm))
        return paths;
    rpm_get_texts(file, RPMTAG_PREFIXES, prefixes);
    const bool relocated = !target.empty() && prefixes.size() == 1;
    const std::string prefix = relocated ? trimmed_folder(prefixes[0]) : std::string();
    const std::string lead = prefix == "/" ? prefix : prefix + "/";
    for (const RpmFileEntry& entry : files) {
        if (!relocated)
            paths.push_back(entry.path);
        else if (entry.path.size() > lead.size() && entry.path.compare(0, lead.size(), lead) == 0)
            paths.push_back(trimmed_folder(target) + "/" + entry.path.substr(lead.size()));
    }
    return paths;
}

// The paths of the files of the installed package `id`, as the rpm database names them.
std::vector<std::string> installed_paths(const std::string& id)
{
    std::vector<std::string> paths;
    for (const std::string& line : splitString(rpm_query(kFileFlagsQueryFormat + shell_quote(id)),
                                               "\n", false)) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos && tab + 1 < line.size() && line[tab + 1] == '/')
            paths.push_back(line.substr(tab + 1));
    }
    return paths;
}

// Those of `paths` that name an entry (a link is not followed).
std::vector<std::string> existing_paths(const std::vector<std::string>& paths)
{
    std::vector<std::string> there;
    struct stat st {};
    for (const std::string& path : paths)
        if (lstat(path.c_str(), &st) == 0)
            there.push_back(path);
    return there;
}

// Whether `entry` is a name the rpm tool stages the file `leaf` at before it renames it into place:
// the file's name, ";" and eight hex digits (its transaction's).
bool staged_name_of(const std::string& entry, const std::string& leaf)
{
    if (entry.size() != leaf.size() + 9 || entry.compare(0, leaf.size(), leaf) != 0 || entry[leaf.size()] != ';')
        return false;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(leaf.size()) + 1, entry.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(
                                        static_cast<unsigned char>(c)); });
}

// Removes what a rpm tool killed amid its transaction left at the staged names of `paths`
// ("NAME;XXXXXXXX" beside NAME: a file or a link it had not renamed into place yet), each folder
// reached under the link rule. Nothing else is touched.
void remove_staged_names(const std::vector<std::string>& paths)
{
    std::map<std::string, std::set<std::string>> by_folder;
    for (const std::string& path : paths) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 >= path.size())
            continue;
        by_folder[slash == 0 ? std::string("/") : path.substr(0, slash)].insert(path.substr(slash + 1));
    }
    for (const auto& folder : by_folder) {
        unique_fd dir;
        std::string real;
        std::string why;
        if (trusted_path_open(folder.first, real, why, &dir) != TRUSTED_PATH_OK)
            continue;
        unique_dir entries = open_dir_stream(unique_fd(::dup(dir.get())));
        if (!entries)
            continue;
        std::vector<std::string> staged;
        while (const struct dirent* entry = ::readdir(entries.get())) {
            const std::string name = entry->d_name;
            const std::size_t semicolon = name.rfind(';');
            if (semicolon != std::string::npos && folder.second.count(name.substr(0, semicolon)) &&
                staged_name_of(name, name.substr(0, semicolon)))
                staged.push_back(name);
        }
        for (const std::string& name : staged) {
            struct stat st;
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                continue;
            if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
                LOG_CALL_FAILED(LogLevel::warning, errno, "ContentsProviderRpm: %s/%s, which the rpm tool left, "
                                "cannot be removed: %s", folder.first.c_str(), name.c_str());
                continue;
            }
            print_log("ContentsProviderRpm: %s/%s, which a killed rpm tool left, is removed", folder.first.c_str(),
                      name.c_str());
        }
    }
}

// The paths of `paths` where nothing stands now.
std::vector<std::string> absent_paths(const std::vector<std::string>& paths)
{
    std::vector<std::string> absent;
    struct stat st;
    for (const std::string& path : paths)
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            absent.push_back(path);
    return absent;
}

// Removes the files and links at `paths` (none of them was there before the tool ran, and the rpm
// database holds no package of them), each reached through its folder under the link rule.
void remove_unrecorded_files(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        const std::size_t slash = path.rfind('/');
        unique_fd dir;
        std::string real;
        std::string why;
        struct stat st;
        if (slash == std::string::npos || slash + 1 >= path.size() ||
            trusted_path_open(slash == 0 ? std::string("/") : path.substr(0, slash), real, why, &dir) !=
                TRUSTED_PATH_OK)
            continue;
        const std::string leaf = path.substr(slash + 1);
        if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        if (::unlinkat(dir.get(), leaf.c_str(), 0) == 0)
            print_log("ContentsProviderRpm::installFile: %s, which the failed install left unrecorded, is removed",
                      path.c_str());
        else
            LOG_CALL_FAILED(LogLevel::warning, errno, "ContentsProviderRpm::installFile: %s, which the failed install "
                            "left unrecorded, cannot be removed: %s", path.c_str());
    }
}

// What an erase of an installed package must take away, read before the tool runs: the entries of
// its files that stand, and its %config files as the rpm database records them.
struct EraseScope {
    std::vector<std::string> there;
    std::string algorithm;
    std::vector<ConfigEntry> configs;
};

// The scope of the erase of the installed package `id`. Of its files only those the tool put in
// place count ("normal"), not the ones it left out (documentation it excludes, other languages,
// net-shared paths) nor those another package replaced.
EraseScope erase_scope(const std::string& id)
{
    EraseScope scope;
    std::vector<std::string> paths;
    for (const std::string& line : splitString(
             rpm_query("rpm -q --qf \"[%{FILESTATES:fstate}\\t%{FILENAMES}\\n]\" " + shell_quote(id)), "\n",
             false))
        if (line.compare(0, 8, "normal\t/") == 0)
            paths.push_back(line.substr(7));
    scope.there = existing_paths(paths);
    config_entries(id, scope.algorithm, scope.configs);
    return scope;
}

// Whether an installed package of the rpm database holds `path`; true too when the database gives no
// answer.
bool held_by_a_package(const std::string& path)
{
    int status = -1;
    const std::string said = rpm_query("rpm -qf " + shell_quote(path), &status);
    return status != 1 || said.find("is not owned by any package") == std::string::npos;
}

// The %config entry of `path` in the scope; null for another file.
const ConfigEntry* config_of(const std::string& path, const EraseScope& scope)
{
    const auto entry = std::find_if(scope.configs.begin(), scope.configs.end(),
                                    [&path](const ConfigEntry& config) { return config.path == path; });
    return entry == scope.configs.end() ? nullptr : &*entry;
}

// Whether the %config file open at `fd` holds a text other than the one the rpm database records
// for it (a text that cannot be read counts as the user's).
bool user_text(int fd, const ConfigEntry& config, const EraseScope& scope)
{
    return scope.algorithm.empty() || contents_file_digest(fd, scope.algorithm) != config.digest;
}

// After an erase that took the package out of the rpm database: what of its files the tool left (an
// entry it could not remove) goes as the erase would have taken it, reached under the link rule. A
// file or link no installed package holds is removed, but a %config file with the user's text is
// saved as NAME.rpmsave; then the package's folders that are empty and no package's. Those of
// `staying` (the %config files that keep their names for the install that follows) stay. "" or
// what could not be removed.
std::string finish_erase(const std::string& id, const EraseScope& scope, const std::vector<StayingConfig>& staying)
{
    std::vector<std::string> failed;
    std::vector<std::string> folders;
    for (const std::string& path : scope.there) {
        unique_fd dir;
        std::string leaf;
        struct stat st;
        if (!config_folder(path, dir, leaf) || ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            folders.push_back(path);
            continue;
        }
        const bool stays = std::any_of(staying.begin(), staying.end(), [&](const StayingConfig& config) {
            return config.path == path && config.dev == st.st_dev && config.ino == st.st_ino;
        });
        if (stays || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || held_by_a_package(path))
            continue;
        const unique_fd fd(S_ISREG(st.st_mode)
                               ? ::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                               : -1);
        const ConfigEntry* config = config_of(path, scope);
        if (config && S_ISREG(st.st_mode) && !fd.ok()) {
            failed.push_back(path + " (" + log_errno_text(errno) + ")");
            continue;
        }
        // A link at a %config file's name is the user's (the package's text is a file's).
        if (config && (S_ISLNK(st.st_mode) || user_text(fd.get(), *config, scope))) {
            if (::renameat(dir.get(), leaf.c_str(), dir.get(), (leaf + ".rpmsave").c_str()) == 0) {
                warn("ContentsProviderRpm: the erase of %s left %s, which holds the user's text: it is saved as "
                     "%s.rpmsave",
                     id.c_str(), path.c_str(), path.c_str());
                continue;
            }
        } else if (::unlinkat(dir.get(), leaf.c_str(), 0) == 0) {
            warn("ContentsProviderRpm: the erase of %s left %s: it is removed", id.c_str(), path.c_str());
            continue;
        }
        failed.push_back(path + " (" + log_errno_text(errno) + ")");
    }
    // The deepest first: a folder emptied above goes too.
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& path : folders) {
        unique_fd dir;
        std::string leaf;
        if (!config_folder(path, dir, leaf) || held_by_a_package(path))
            continue;
        if (::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) == 0)
            print_log("ContentsProviderRpm: the erase of %s left the empty folder %s: it is removed", id.c_str(),
                      path.c_str());
    }
    if (failed.empty())
        return std::string();
    error("ContentsProviderRpm: the erase of %s left %s, which cannot be removed", id.c_str(), join(failed, ", ").c_str());
    return "its files " + join(failed, ", ") + " cannot be removed";
}

// The copies of the users' edits of %config files that a command of the rpm tool may replace (its
// upgrade, its install over an installed package): the tool keeps such a file (at its name, or as
// NAME.rpmsave), but only where it can read it; one it cannot read it takes as unchanged and writes
// its own text over. The engine keeps a copy of each file whose text is none the rpm database
// records for it, in a folder private to the run ("kest_configs.XXXXXX", made as the kept copies'
// folder is: contents_make_private_folder), and after the command puts back each one found
// nowhere. The folder goes with the object, but where a copy could not be put back. It is no
// record, and no later run removes it: a run killed between the command and the putting back
// leaves it, with the user's texts in it.
class ConfigEdits {
public:
    explicit ConfigEdits(session_t* session) : m_session(session) {}
    ~ConfigEdits()
    {
        if (!m_left)
            contents_remove_private_folder(m_folder);
    }
    ConfigEdits(const ConfigEdits&) = delete;
    ConfigEdits& operator=(const ConfigEdits&) = delete;

    // Keeps the edited %config files of the installed packages `ids`. "" or, where a file cannot be
    // read (a file whose text is not known counts as edited, and the tool would take it as
    // unchanged) or the copies cannot be made, why: the command must not run.
    std::string keep(const std::vector<std::string>& ids)
    {
        // Each file's texts as the packages record them: a text any of them has is no edit.
        std::map<std::string, std::pair<std::string, std::set<std::string>>> recorded;
        std::map<std::string, bool> noreplace;
        for (const std::string& id : ids) {
            std::string algorithm;
            std::vector<ConfigEntry> entries;
            if (!config_entries(id, algorithm, entries))
                return "the rpm database gives no %config files of " + id;
            for (const ConfigEntry& entry : entries) {
                auto& texts = recorded[entry.path];
                texts.first = algorithm;
                texts.second.insert(entry.digest);
                noreplace[entry.path] = entry.noreplace;
            }
        }
        for (const auto& [path, texts] : recorded) {
            unique_fd dir;
            std::string leaf;
            // A folder that is not there holds no edit; one the link rule refuses is the tool's to
            // refuse too.
            if (!config_folder(path, dir, leaf))
                continue;
            unique_fd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (!fd.ok() && (errno == ENOENT || errno == ELOOP))
                continue;
            if (!fd.ok() || ::fstat(fd.get(), &st) != 0)
                return "the file " + path + " cannot be read: " + log_errno_text(errno);
            if (!S_ISREG(st.st_mode))
                continue;
            const std::string digest = contents_file_digest(fd.get(), texts.first);
            if (digest.empty())
                return "the file " + path + " cannot be read: " + log_errno_text(errno ? errno : EIO);
            if (texts.second.count(digest) != 0)
                continue;
            Edit edit{path, noreplace[path], texts.first, digest, std::string(), st, {}};
            edit.rpmnew_before = ::fstatat(dir.get(), (leaf + ".rpmnew").c_str(), &edit.rpmnew, AT_SYMLINK_NOFOLLOW) == 0;
            const std::string why = copy(fd.get(), edit);
            if (!why.empty())
                return why;
            print_log("ContentsProviderRpm::installFile: %s holds the user's text: a copy is kept in %s", path.c_str(),
                      edit.copy.c_str());
            m_edits.push_back(std::move(edit));
        }
        return std::string();
    }

    // After the command: each kept edit found neither at its file's name nor at NAME.rpmsave is put
    // back as the tool would have left it: a %config(noreplace) file's at its name, the text there
    // (the package's) beside it as NAME.rpmnew; a plain %config file's as NAME.rpmsave.
    void put_back()
    {
        for (const Edit& edit : m_edits) {
            unique_fd dir;
            std::string leaf;
            if (!config_folder(edit.path, dir, leaf)) {
                left(edit, "its folder cannot be reached");
                continue;
            }
            if (holds(dir.get(), leaf, edit) || holds(dir.get(), leaf + ".rpmsave", edit))
                continue;
            // A NAME.rpmnew the command made says that the tool read the edit and left the file to
            // the user (a %post may have changed it since): nothing was written over.
            if (edit.noreplace && rpmnew_made(dir.get(), leaf, edit))
                continue;
            const std::string why = restore(dir.get(), leaf, edit);
            if (!why.empty()) {
                left(edit, why);
                continue;
            }
            if (edit.noreplace)
                warn("ContentsProviderRpm::installFile: the rpm tool wrote over the user's text of %s: it is put back, "
                     "the package's text beside it as %s.rpmnew",
                     edit.path.c_str(), edit.path.c_str());
            else
                warn("ContentsProviderRpm::installFile: the rpm tool wrote over the user's text of %s: it is put back "
                     "as %s.rpmsave",
                     edit.path.c_str(), edit.path.c_str());
        }
    }

    // Those of `paths` but where the user's text of a kept edit stands: what the tool's erase would
    // remove of them, the user's edit kept.
    std::vector<std::string> without_edits(const std::vector<std::string>& paths) const
    {
        std::vector<std::string> rest;
        for (const std::string& path : paths) {
            const bool edited = std::any_of(m_edits.begin(), m_edits.end(), [&path](const Edit& edit) {
                unique_fd dir;
                std::string leaf;
                return edit.path == path && config_folder(path, dir, leaf) && holds(dir.get(), leaf, edit);
            });
            if (!edited)
                rest.push_back(path);
        }
        return rest;
    }

private:
    struct Edit {
        std::string path;
        bool noreplace;
        std::string algorithm;
        std::string digest;  // of the user's text
        std::string copy;    // the copy's path
        struct stat st;      // the file as it stood
        struct stat rpmnew;  // NAME.rpmnew as it stood, when there was one
        bool rpmnew_before = false;
    };

    // Whether NAME.rpmnew is there now and was not before the command (or is another file).
    static bool rpmnew_made(int dir, const std::string& leaf, const Edit& edit)
    {
        struct stat now;
        if (::fstatat(dir, (leaf + ".rpmnew").c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        return !edit.rpmnew_before || now.st_ino != edit.rpmnew.st_ino ||
               now.st_mtim.tv_sec != edit.rpmnew.st_mtim.tv_sec || now.st_mtim.tv_nsec != edit.rpmnew.st_mtim.tv_nsec;
    }

    // Copies the open file into the private folder (made on first need); "" or why not.
    std::string copy(int fd, Edit& edit)
    {
        std::string why;
        if (m_folder.empty()) {
            m_folder = contents_make_private_folder(m_session, "kest_configs.", m_held, why);
            if (m_folder.empty())
                return "no copy of " + edit.path + " can be kept: " + why;
        }
        std::string name;
        unique_fd out = create_unique_at(m_held.get(), "config.", false, name);
        edit.copy = m_folder + "/" + name;
        if (!out.ok() || !copy_data(fd, out.get()))
            return "no copy of " + edit.path + " can be kept in " + m_folder + ": " + log_errno_text(errno);
        return std::string();
    }

    // Copies the data of `from` (from its start) to `to`; false with errno.
    static bool copy_data(int from, int to)
    {
        if (::lseek(from, 0, SEEK_SET) != 0)
            return false;
        char block[65536];
        for (ssize_t got; (got = fd_read_full(from, block, sizeof block)) != 0;) {
            if (got < 0 || fd_write_all(to, block, static_cast<std::size_t>(got)) != static_cast<std::size_t>(got))
                return false;
        }
        return true;
    }

    // Whether the regular file `leaf` of the folder holds the user's text of `edit`.
    static bool holds(int dir, const std::string& leaf, const Edit& edit)
    {
        unique_fd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        return fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
               contents_file_digest(fd.get(), edit.algorithm) == edit.digest;
    }

    // Puts the user's text of `edit` back beside the file `leaf` of the folder; "" or why not.
    static std::string restore(int dir, const std::string& leaf, const Edit& edit)
    {
        // Written whole at a name of its own first, with the file's mode and owner, then renamed.
        const unique_fd copy(::open(edit.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string name;
        unique_fd out = copy.ok() ? create_unique_at(dir, "." + leaf + ".", false, name) : unique_fd();
        if (!out.ok())
            return "it cannot be written: " + std::string(log_errno_text(errno));
        if (!copy_data(copy.get(), out.get()) || ::fchown(out.get(), edit.st.st_uid, edit.st.st_gid) != 0 ||
            ::fchmod(out.get(), edit.st.st_mode & 07777) != 0 || !flush_file(out.get(), name)) {
            const int saved = errno;
            ::unlinkat(dir, name.c_str(), 0);
            return "it cannot be written: " + std::string(log_errno_text(saved));
        }
        struct stat st;
        const bool standing = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        const std::string target = edit.noreplace ? leaf : leaf + ".rpmsave";
        if ((edit.noreplace && standing && rename_observed(dir, leaf, dir, leaf + ".rpmnew") != 0) ||
            rename_observed(dir, name, dir, target) != 0) {
            const int saved = errno;
            ::unlinkat(dir, name.c_str(), 0);
            return "it cannot be renamed into place: " + std::string(log_errno_text(saved));
        }
        if (!flush_dir(dir, get_dirname(edit.path)))
            return "its folder cannot be flushed: " + std::string(log_errno_text(errno));
        return std::string();
    }

    // A copy that could not be put back stays where it is, and so does the folder.
    void left(const Edit& edit, const std::string& why)
    {
        m_left = true;
        error("ContentsProviderRpm::installFile: the rpm tool wrote over the user's text of %s, which cannot be put "
              "back (%s): it stays in %s",
              edit.path.c_str(), why.c_str(), edit.copy.c_str());
    }

    session_t* m_session;
    std::string m_folder;
    unique_fd m_held;
    std::vector<Edit> m_edits;
    bool m_left = false;
};

} // namespace

ContentsProviderRpm::ContentsProviderRpm()
{
    m_type = "rpm";
}

ContentsProviderRpm::~ContentsProviderRpm()
{
    // What no install upgraded and no finished install loop erased stays installed.
    for (const std::string& id : waiting())
        print_log("ContentsProviderRpm: %s stays installed: nothing upgraded it, and it was not erased", id.c_str());
    contents_delete_items(m_contents);
}

std::vector<std::string> ContentsProviderRpm::waiting() const
{
    std::vector<std::string> ids;
    for (const auto& of_name : m_replaced)
        ids.insert(ids.end(), of_name.second.begin(), of_name.second.end());
    return ids;
}

bool ContentsProviderRpm::upgrades(const std::string& file) const
{
    if (m_replaced.empty() || install_mode(m_session) == "NONRPM")
        return false;
    const std::string name = name_and_id(file)[0];
    return !name.empty() && m_replaced.count(name) != 0;
}

std::vector<std::string> ContentsProviderRpm::gone_of(const std::map<std::string, std::vector<std::string>>& by_name)
{
    std::vector<std::string> gone;
    for (const auto& of_name : by_name)
        if (follow_database(of_name.first).empty())
            gone.insert(gone.end(), of_name.second.begin(), of_name.second.end());
    return gone;
}

std::vector<std::string> ContentsProviderRpm::replaced_and_gone()
{
    return gone_of(m_upgraded);
}

std::vector<std::string> ContentsProviderRpm::taken_out()
{
    return gone_of(m_taken_out);
}

std::vector<std::string> ContentsProviderRpm::replaced_and_held()
{
    std::vector<std::string> held;
    for (const auto& of_name : m_upgraded)
        if (!follow_database(of_name.first).empty())
            held.insert(held.end(), of_name.second.begin(), of_name.second.end());
    return held;
}

// Whether a line of `rpm -V` names a %config file that is there and differs ("S.5....T.  c PATH"):
// nine attribute marks, then the file's kind "c". A missing one says "missing   c PATH".
static bool edited_config_line(const std::string& line)
{
    if (line.size() < 14 || line.compare(9, 4, "  c ") != 0 || line[13] != '/')
        return false;
    return std::all_of(line.begin(), line.begin() + 9,
                       [](char c) { return c == '.' || c == '?' || std::isalnum(static_cast<unsigned char>(c)); });
}

bool ContentsProviderRpm::files_whole(const std::string& id)
{
    const auto known = m_whole.find(id);
    if (known != m_whole.end())
        return known->second;
    const std::string query = kVerifyQueryFormat + shell_quote(id) + " 2>&1";
    print_log("ContentsProviderRpm::files_whole: running %s", query.c_str());
    int status = -1;
    const std::string output = rpm_query(query, &status);
    // Anything the tool says (a changed or missing file, a database it cannot read) is no answer,
    // but for a %config file that is there with other contents: the user's edit.
    bool whole = status == 0 || status == 1;
    for (const std::string& line : splitString(output, "\n", false))
        if (line.find_first_not_of(' ') != std::string::npos && !edited_config_line(line))
            whole = false;
    if (!whole)
        print_log("ContentsProviderRpm::files_whole: %s is not as it was installed (the rpm tool ended with %d): %s",
                  id.c_str(), status, output.empty() ? "no output" : splitString(output, "\n", false)[0].c_str());
    m_whole[id] = whole;
    return whole;
}

std::vector<std::string> ContentsProviderRpm::cut_short() const
{
    std::vector<std::string> ids;
    for (const std::string& id : m_cut)
        if (std::any_of(m_contents.begin(), m_contents.end(),
                        [&id](const ContentsItem* item) { return item && item->m_file == id + ".rpm"; }))
            ids.push_back(id);
    return ids;
}

std::vector<std::string> ContentsProviderRpm::take_not_erased()
{
    std::vector<std::string> ids = std::move(m_not_erased);
    m_not_erased.clear();
    return ids;
}

std::vector<std::string> ContentsProviderRpm::erase_replaced()
{
    std::vector<std::string> kept;
    const auto replaced = std::move(m_replaced);
    m_replaced.clear();
    for (const auto& of_name : replaced) {
        std::map<std::string, EraseScope> scopes;
        for (const std::string& id : of_name.second) {
            print_log("ContentsProviderRpm::erase_replaced: no install upgraded %s: it is erased now", id.c_str());
            const std::vector<std::string> paths = installed_paths(id);
            scopes[id] = erase_scope(id);
            const int status = run_rpm_tool(m_session, erase_command(id));
            remove_staged_names(paths);
            if (status != 0)
                print_log("ContentsProviderRpm::erase_replaced: the rpm tool's erase of %s ended with %d", id.c_str(),
                          status);
        }
        // The rpm database decides, not the tool's status.
        const std::vector<std::string> now = follow_database(of_name.first);
        for (const std::string& id : of_name.second)
            if (std::find(now.begin(), now.end(), id) != now.end()) {
                error("ContentsProviderRpm::erase_replaced: %s could not be erased: the rpm database still holds it "
                      "(see the rpm tool's lines above)",
                      id.c_str());
                kept.push_back(id);
            } else if (m_unread.empty()) {
                const std::string left = finish_erase(id, scopes[id], {});
                if (!left.empty())
                    m_erase_left.push_back(id + " is erased, but " + left);
            }
    }
    return kept;
}

std::vector<std::string> ContentsProviderRpm::follow_database(const std::string& name)
{
    // The tool's errors come along: a database it cannot read is no answer.
    const std::string query = kNameQueryFormat + shell_quote(name) + " 2>&1";
    std::string output;
    bool answered = false;
    // Once more after a query that was cut short or failed: nothing is taken from it.
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
        print_log("ContentsProviderRpm::follow_database: running %s", query.c_str());
        int status = -1;
        output = rpm_query(query, &status);
        answered = database_answered(output, status, name);
        if (!answered)
            warn("ContentsProviderRpm::follow_database: the rpm tool's query of %s ended with %d without an answer: "
                 "%s",
                 name.c_str(), status, splitString(output, "\n", false).empty() ? "no output"
                                                                             : splitString(output, "\n", false)[0].c_str());
    }
    if (!answered) {
        // What is installed is not known: the provider's items stay as they were, nothing is taken
        // for installed or removed, and the run ends before it records anything.
        unread_query("ContentsProviderRpm::follow_database", name);
        std::vector<std::string> known;
        for (const ContentsItem* item : m_contents)
            if (item && item->m_file.size() > 4 && id_of_name(item->m_file.substr(0, item->m_file.size() - 4), name))
                known.push_back(item->m_file.substr(0, item->m_file.size() - 4));
        return known;
    }
    std::vector<std::string> ids;
    std::vector<std::string> lines;
    for (const std::vector<std::string>& fields : tab_lines(output, name)) {
        ids.push_back(fields[1]);
        lines.push_back(fields[1]);
        lines.push_back(fields.size() > 2 ? fields[2] : std::string());
    }
    // The kept listing: the lines of the package's versions as they are now. A listing that has
    // not run yet sees the database as it is when it runs.
    if (!m_rpmLines.empty()) {
        std::vector<std::string> kept;
        for (std::size_t i = 0; i + 1 < m_rpmLines.size(); i += 2)
            if (!id_of_name(m_rpmLines[i], name)) {
                kept.push_back(m_rpmLines[i]);
                kept.push_back(m_rpmLines[i + 1]);
            }
        kept.insert(kept.end(), lines.begin(), lines.end());
        m_rpmLines = std::move(kept);
    }
    // What the tool did since may have changed the files of any version of the package.
    for (auto known = m_whole.begin(); known != m_whole.end();)
        known = id_of_name(known->first, name) ? m_whole.erase(known) : std::next(known);
    // The items: a version no longer installed leaves the list, an installed one not listed joins it.
    const std::vector<ContentsItem*> before = m_contents;
    m_contents.erase(std::remove_if(m_contents.begin(), m_contents.end(),
                                    [&](const ContentsItem* item) {
                                        const std::string id = item->m_file.size() > 4
                                                                   ? item->m_file.substr(0, item->m_file.size() - 4)
                                                                   : std::string();
                                        return id_of_name(id, name) &&
                                               std::find(ids.begin(), ids.end(), id) == ids.end();
                                    }),
                     m_contents.end());
    contents_retire_removed(before, m_contents, m_retired);
    for (const std::string& id : ids)
        if (!findItem(std::string(), id + ".rpm", std::string()))
            m_contents.push_back(listed_item(id));
    // An erase put off for an upgrade is over once the package is gone.
    const auto of_name = m_replaced.find(name);
    if (of_name != m_replaced.end()) {
        std::vector<std::string>& put_off = of_name->second;
        put_off.erase(std::remove_if(put_off.begin(), put_off.end(),
                                     [&ids](const std::string& id) {
                                         return std::find(ids.begin(), ids.end(), id) == ids.end();
                                     }),
                      put_off.end());
        if (put_off.empty())
            m_replaced.erase(of_name);
    }
    print_log("ContentsProviderRpm::follow_database: the rpm database holds %zu package(s) of %s", ids.size(),
              name.c_str());
    return ids;
}

int ContentsProviderRpm::record_folders(const std::string& file, const std::string& target) const
{
    const std::string install_dir = env_get_string(m_session, std::string("KEST_INSTALL_DIR"));
    std::vector<std::string> prefixes;
    // Relocated by the one prefix the package has (the tool relocates no other).
    if (install_dir.empty() || target.empty() || !rpm_get_texts(file, RPMTAG_PREFIXES, prefixes) ||
        prefixes.size() != 1)
        return 0;
    std::set<std::string> folders;
    for (const std::string& path : package_paths(file, target))
        folders.insert(get_dirname(path));
    return cleanup_record_folders_to_make(m_session, install_dir,
                                          std::vector<std::string>(folders.begin(), folders.end()));
}

std::string ContentsProviderRpm::unread_query(const char* caller, const std::string& what)
{
    // What is installed is not known: nothing is taken for installed or removed, and the run ends
    // before it records anything.
    const std::string line = "the rpm database cannot be read (a query of " + what + " failed)";
    error("%s: %s", caller, line.c_str());
    trust_note_refused_record(line);
    m_unread = line;
    return line;
}

ContentsItem* ContentsProviderRpm::listed_item(const std::string& id)
{
    const std::string query = kPackageQueryFormat + shell_quote(id);
    print_log("ContentsProviderRpm::registerFilesRpm: running %s", query.c_str());
    int status = -1;
    const std::vector<std::string> pieces = splitString(rpm_query(query, &status), ":", false);
    if (status != 0) {
        // What the package is, is not known: the listing is no listing, and the run ends before it
        // installs or removes anything.
        const std::string line = "the rpm database cannot be listed (the query of " + id + " " + query_end(status) + ")";
        error("ContentsProviderRpm::registerFilesRpm: %s", line.c_str());
        trust_note_refused_record(line);
    }
    auto* item = new ContentsItem();
    item->m_name = contents_record_piece(pieces, 0);
    item->m_file = id + ".rpm";
    item->m_version = sanitizeVersion(contents_record_piece(pieces, 1));
    item->m_summary = contents_record_piece(pieces, 2);
    item->m_location = contents_record_piece(pieces, 3);
    print_log("ContentsProviderRpm::registerFiles: detected RPM file: %s, path %s", item->m_file.c_str(),
              item->m_location.c_str());
    return item;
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

int ContentsProviderRpm::installFile(std::string file, std::string dir, std::string name)
{
    if (!m_session) {
        log_null_arg("ContentsProviderRpm::installFile: session is null");
        return -1;
    }
    print_log("ContentsProviderRpm::installFile: started");
    m_error.clear();
    m_postin_failure.clear();
    m_untouched.erase(get_basename(file));
    const int result = install_mode(m_session) == "NONRPM" ? nonrpm_install_item(file.c_str(), dir.c_str(), name)
                                                           : install_with_tool(file, dir, name);
    print_log("ContentsProviderRpm::installFile: finished");
    return result;
}

int ContentsProviderRpm::install_with_tool(const std::string& file, const std::string& dir,
                                           const std::string& code)
{
    const std::string target = expand_operand(m_session, dir, true);
    const std::string prefix = target.empty() ? std::string() : "--prefix=" + shell_quote(target);
    // A failure before the tool runs leaves the database as it was.
    const auto untouched = [this, &file](int code) {
        m_untouched.insert(get_basename(file));
        return code;
    };
    // What the package is, as the rpm tool reads it; a file it cannot read fails its install below.
    bool answered = false;
    const std::vector<std::string> what = name_and_id(file, &answered);
    if (!answered) {
        // Whether it upgrades an installed version is not known: nothing is installed blind.
        m_error = "the rpm tool's query of " + file + " did not end";
        error("ContentsProviderRpm::installFile: %s: nothing is installed", m_error.c_str());
        return untouched(CONTENTS_TOOL_FAILED);
    }
    const std::string name = what[0];
    const std::string id = what[1];
    // A name the engine's records cannot hold is refused before the tool installs anything, as the
    // engine's own unpacking refuses it.
    // So is one whose NAME is not the product code the media gives: its uninstall would look for
    // that code and leave the package in the rpm database and on disk.
    m_error = contents_rpm_name_refusal(file, name, code);
    if (!m_error.empty()) {
        error("ContentsProviderRpm::installFile: %s, not installed", m_error.c_str());
        return untouched(CONTENTS_ERROR_PAYLOAD);
    }
    const auto waiting = m_replaced.find(name);
    const bool upgrade = !name.empty() && waiting != m_replaced.end();
    std::vector<std::string> before;
    if (!name.empty()) {
        // Another version of the package that this run does not replace: the rpm tool would keep
        // both, so it is refused, as the engine's own unpacking refuses a file another package holds.
        std::vector<std::string> others;
        before = follow_database(name);
        if (!m_unread.empty()) {
            m_error = m_unread;
            return untouched(CONTENTS_TOOL_FAILED);
        }
        for (const std::string& installed : before)
            if (installed != id && !(upgrade && std::find(waiting->second.begin(), waiting->second.end(),
                                                          installed) != waiting->second.end()))
                others.push_back(installed);
        if (!others.empty()) {
            // Named under the component's line too, as the engine's own unpacking names the files.
            m_error = "another version of " + name + " is installed (" + join(others, ", ") +
                      "), which nothing in this run replaces";
            error("ContentsProviderRpm::installFile: %s is not installed: %s", file.c_str(), m_error.c_str());
            return untouched(CONTENTS_ERROR_CONFLICT);
        }
    }
    // The user's edits of the %config files that the command may write over are kept first; one
    // the engine cannot read refuses the command: the tool would take it as unchanged.
    ConfigEdits edits(m_session);
    m_error = edits.keep(before);
    if (!m_error.empty()) {
        error("ContentsProviderRpm::installFile: %s is not installed: %s", file.c_str(), m_error.c_str());
        return untouched(CONTENTS_TOOL_FAILED);
    }
    // The folder record that cannot be written fails the install before the tool makes anything.
    if (record_folders(file, target) != 0)
        return untouched(-1);
    // A package whose earlier version waits for it is upgraded over it.
    std::vector<std::string> earlier;
    if (upgrade) {
        earlier = waiting->second;
        print_log("ContentsProviderRpm::installFile: %s upgrades %s", file.c_str(), join(earlier, ", ").c_str());
    }
    // The same package installed already (a repair installs it over itself): the database holds it
    // whatever the tool did, so only a new record of it says the tool installed it.
    const std::string instance_query = kInstanceQueryFormat + shell_quote(id);
    int held_status = 0;
    const std::string held_as = id.empty() ? std::string() : rpm_query(instance_query, &held_status);
    const bool held = std::find(before.begin(), before.end(), id) != before.end();
    if (held && held_status != 0) {
        // Which record the database holds is not known, so neither would be whether the tool wrote
        // a new one: nothing is installed blind.
        m_error = unread_query("ContentsProviderRpm::installFile", id);
        return untouched(CONTENTS_TOOL_FAILED);
    }
    const std::string command = std::string(upgrade ? "rpm -Uvh" : "rpm -ivh") +
                                " --ignorearch --oldpackage --force --nodeps " + prefix + " " + shell_quote(file);
    // What a tool cut short amid an earlier transaction of these files left at their staged names
    // goes first, and what this one left once it ended.
    const std::vector<std::string> paths = package_paths(file, target);
    remove_staged_names(paths);
    // What the tool makes where nothing stood goes again when the database does not hold the package
    // afterwards (a tool that failed after it unpacked, its record not written).
    const std::vector<std::string> absent = absent_paths(paths);
    // What the earlier versions hold for their config files, read while the database still has them.
    const ConfigTexts earlier_texts = earlier_config_texts(earlier);
    // The files of the packages the database holds of NAME: a command that takes a record out and
    // writes none leaves them on disk with no package of them. The same package's are the file's.
    std::vector<std::string> held_paths = paths;
    for (const std::string& installed : before)
        if (installed != id)
            for (const std::string& path : installed_paths(installed))
                if (std::find(held_paths.begin(), held_paths.end(), path) == held_paths.end())
                    held_paths.push_back(path);
    std::string errors;
    int result = run_rpm_tool(m_session, command, &errors);
    const bool went_on = execute_group_went_on();
    remove_staged_names(paths);
    edits.put_back();
    if (name.empty())
        return result;
    // The rpm database decides: the package is installed when the database holds it, whatever the
    // tool's status says (an earlier version's %preun that failed at the upgrade, a %post that
    // failed), and not otherwise.
    const std::vector<std::string> now = follow_database(name);
    if (!m_unread.empty()) {
        // Whether the tool installed it is not known: the step fails, and the run records nothing.
        m_error = m_unread;
        return CONTENTS_TOOL_FAILED;
    }
    bool in_place = std::find(now.begin(), now.end(), id) != now.end();
    if (in_place && held) {
        int now_status = 0;
        const std::string now_as = rpm_query(instance_query, &now_status);
        if (now_status != 0) {
            // Whether the tool installed it is not known: the step fails, and the run records nothing.
            m_error = unread_query("ContentsProviderRpm::installFile", id);
            return CONTENTS_TOOL_FAILED;
        }
        in_place = now_as != held_as;
    }
    // A tool killed once its database held the package may have been killed before or during the
    // package's %post, and said nothing of it; one whose shell alone was killed went on to its end
    // and said what its %post did.
    const bool post_unknown = in_place && result >= 128 && !went_on && has_post(id);
    if (in_place && result != 0) {
        warn("ContentsProviderRpm::installFile: the rpm tool ended with %d, and the rpm database holds %s: it is "
             "installed",
             result, id.c_str());
        result = CONTENTS_OK;
    } else if (!in_place && result == 0) {
        error("ContentsProviderRpm::installFile: the rpm tool ended with 0, but the rpm database %s %s",
              held ? "has no new record of" : "does not hold", id.c_str());
        result = CONTENTS_TOOL_FAILED;
    }
    if (!in_place) {
        remove_unrecorded_files(absent);
        // A package the database held before the command and holds no record of now (an install over
        // itself, an upgrade: the tool took the record out and failed to write the new one) is
        // removed by this run: what the tool left of it goes as its erase would take it, the user's
        // edits of its %config files kept, and the run names it (taken_out).
        std::vector<std::string> gone;
        for (const std::string& installed : before)
            if (std::find(now.begin(), now.end(), installed) == now.end())
                gone.push_back(installed);
        if (!gone.empty()) {
            error("ContentsProviderRpm::installFile: the rpm database no longer holds %s, whose record the failed "
                  "command took out: the package is removed",
                  join(gone, ", ").c_str());
            remove_unrecorded_files(edits.without_edits(existing_paths(held_paths)));
            for (const std::string& installed : gone)
                if (std::find(m_taken_out[name].begin(), m_taken_out[name].end(), installed) ==
                    m_taken_out[name].end())
                    m_taken_out[name].push_back(installed);
        }
        // Installed over itself, its record as before: the package stays as the run found it.
        if (held && std::find(now.begin(), now.end(), id) != now.end())
            m_untouched.insert(get_basename(file));
        // The tool may have put files of the new version in place before it failed or was killed (it
        // renames them in one by one and records the package after the last): an earlier version
        // counts as installed as it was only once its files say so.
        for (const std::string& replaced : earlier) {
            if (std::find(now.begin(), now.end(), replaced) == now.end())
                continue;
            if (files_whole(replaced)) {
                print_log("ContentsProviderRpm::installFile: %s stays installed: its upgrade failed", replaced.c_str());
                continue;
            }
            error("ContentsProviderRpm::installFile: the upgrade of %s failed once the rpm tool had replaced files "
                  "of it: the rpm database holds it, but not all of its files are its own",
                  replaced.c_str());
            if (std::find(m_cut.begin(), m_cut.end(), replaced) == m_cut.end())
                m_cut.push_back(replaced);
        }
        return result;
    }
    // The upgrade replaced the earlier versions; one the database still holds was not erased (its
    // %preun failed): it is named at the end of the run, and no longer waits.
    for (const std::string& replaced : earlier) {
        if (std::find(now.begin(), now.end(), replaced) == now.end()) {
            m_upgraded[name].push_back(replaced);
            continue;
        }
        error("ContentsProviderRpm::installFile: %s upgraded %s, which the rpm database still holds: it could not "
              "be erased (see the rpm tool's lines above)",
              id.c_str(), replaced.c_str());
        m_not_erased.push_back(replaced);
    }
    remove_stale_rpmnew(id, earlier_texts);
    m_replaced.erase(name);
    // Installed and recorded, whatever its %post did: one that failed is named, and the next run
    // installs the package again.
    m_postin_failure = post_failure(errors, id);
    if (m_postin_failure.empty() && post_unknown)
        m_postin_failure = "its POSTIN failed (its exit status is unknown)";
    if (!m_postin_failure.empty())
        warn("ContentsProviderRpm::installFile: %s is installed, but %s", id.c_str(), m_postin_failure.c_str());
    return result;
}

int ContentsProviderRpm::uninstallFile(const std::string&, const std::string& file, const std::string&)
{
    if (!m_session) {
        log_null_arg("ContentsProviderRpm::uninstallFile: session is null");
        return -1;
    }
    print_log("ContentsProviderRpm::uninstallFile: started");
    m_error.clear();
    // `file` may be the item's own m_file: items leaving the list are kept alive (m_retired).
    ContentsItem* item = findItem(std::string(), file, std::string());
    const std::vector<ContentsItem*> before = m_contents;
    int result = -1;
    const bool direct = install_mode(m_session) == "NONRPM";
    // A rollback's removal of a package file this run's install left as it found it takes nothing:
    // the package the database holds under its name was there before the run.
    if (!direct && m_untouched.count(file) != 0 && !env_get_string(m_session, std::string("KEST_ROLLBACK")).empty()) {
        print_log("ContentsProviderRpm::uninstallFile: this run's install of %s changed nothing: nothing is removed",
                  file.c_str());
        print_log("ContentsProviderRpm::uninstallFile: finished");
        return CONTENTS_OK;
    }
    if (direct)
        result = item ? nonrpm_uninstall_item(item) : -1;
    bool put_off = false;
    if (!direct) {
        const std::size_t dot = file.rfind('.');
        const std::string id = dot == std::string::npos ? file : file.substr(0, dot);
        // The install of the suite follows: the package of that NAME upgrades this one, or it is
        // erased once every package of the suite is in place. It stays installed, and listed, until
        // then.
        put_off = ConfigFilesStay::new_version_follows() && item && !item->m_name.empty();
        if (put_off) {
            print_log("ContentsProviderRpm::uninstallFile: %s waits for the install of %s that follows, which "
                      "upgrades it",
                      id.c_str(), item->m_name.c_str());
            std::vector<std::string>& put = m_replaced[item->m_name];
            if (std::find(put.begin(), put.end(), id) == put.end())
                put.push_back(id);
            result = 0;
        } else {
            // An install of the suite follows all the same (the put-back of what an upgrade replaced,
            // which holds no copy of the rpm tool's packages), or this erases the new version of a
            // package this run upgraded (a rollback: the earlier version is gone, the next run
            // installs it again): the %config files the user changed keep their names.
            const bool stay = ConfigFilesStay::active() || (item && m_upgraded.count(item->m_name) != 0);
            const std::vector<StayingConfig> configs = stay ? noreplace_configs(id) : std::vector<StayingConfig>();
            const std::vector<std::string> paths = installed_paths(id);
            const EraseScope scope = erase_scope(id);
            const std::vector<std::string>& there = scope.there;
            result = run_rpm_tool(m_session, erase_command(id));
            configs_take_their_names(configs);
            // What a tool cut short left at the staged names of the package's files goes with it.
            remove_staged_names(paths);
            // A listed package is gone when the rpm database no longer holds it, whatever the
            // tool's status says (a %postun that failed), and not otherwise.
            if (item && !item->m_name.empty()) {
                const std::vector<std::string> now = follow_database(item->m_name);
                const bool held = std::find(now.begin(), now.end(), id) != now.end();
                if (!m_unread.empty()) {
                    m_error = m_unread;
                    result = CONTENTS_TOOL_FAILED;
                } else if (held) {
                    if (result == 0) {
                        error("ContentsProviderRpm::uninstallFile: the rpm tool ended with 0, but the rpm database "
                              "still holds %s",
                              id.c_str());
                        result = CONTENTS_TOOL_FAILED;
                    }
                    // The tool removes the files before it takes the package out of its database:
                    // one that failed in between (a database write) left the package recorded with
                    // files gone. Its removal is begun, not failed: the next run's erase finishes it.
                    // The verify leaves the %config files out: one the tool moved to .rpmsave
                    // before it ended is seen as a name that was there and is gone.
                    if (!files_whole(id) || existing_paths(there).size() != there.size()) {
                        error("ContentsProviderRpm::uninstallFile: the rpm database still holds %s, but the rpm "
                              "tool removed files of it: its removal is not finished",
                              id.c_str());
                        if (std::find(m_erase_cut.begin(), m_erase_cut.end(), file) == m_erase_cut.end())
                            m_erase_cut.push_back(file);
                    }
                } else {
                    if (result != 0)
                        warn("ContentsProviderRpm::uninstallFile: the rpm tool ended with %d, and the rpm database "
                             "no longer holds %s: it is removed",
                             result, id.c_str());
                    result = CONTENTS_OK;
                    m_error = finish_erase(id, scope, configs);
                    if (!m_error.empty())
                        result = CONTENTS_TOOL_FAILED;
                }
            }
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

int ContentsProviderRpm::keep_copy(ContentsItem& item, std::string& why)
{
    // The rpm tool's removal before an install keeps the package installed until its upgrade.
    if (install_mode(m_session) != "NONRPM")
        return 0;
    return m_kept.keep(m_session, database(), item, "ContentsProviderRpm::keep_copy", why);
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
        const std::string list = list_query();
        print_log("ContentsProviderRpm::registerFilesRpm: running %s", list.c_str());
        int status = 0;
        std::string listing = rpm_query(list, &status);
        // A tool that could not read the file naming its database reads another one, most often
        // empty or missing, and says nothing of it: an empty listing is asked for once more.
        if (status == 0 && listing.empty()) {
            print_log("ContentsProviderRpm::registerFilesRpm: the listing is empty: it is asked again");
            listing = rpm_query(list, &status);
        }
        // A listing that fails is no listing: what it would have named is never taken for not
        // installed, and the run ends before it installs or removes anything.
        if (status != 0) {
            const std::string line = "the rpm database cannot be listed (the rpm tool " + query_end(status) + ")";
            error("ContentsProviderRpm::registerFilesRpm: %s", line.c_str());
            trust_note_refused_record(line);
            return -1;
        }
        m_rpmLines = splitString(listing, "\n", false);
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
        m_contents.push_back(listed_item(id));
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

namespace {

std::string& rpm_database()
{
    static std::string folder;
    return folder;
}

} // namespace

void rpm_tool_use_database(const std::string& folder)
{
    rpm_database() = folder;
}

std::string rpm_tool_command(const std::string& command)
{
    if (rpm_database().empty() || command.compare(0, 4, "rpm ") != 0)
        return command;
    return "rpm --dbpath " + shell_quote(rpm_database()) + command.substr(3);
}

std::string rpm_tool_error_line(const std::string& errors)
{
    for (const std::string& line : splitString(errors, "\n", false))
        if (line.compare(0, 6, "error:") == 0)
            return line;
    return std::string();
}

std::string contents_install_mode(session_t* session)
{
    const std::string kept = env_get_string(session, std::string(KEST_INSTALL_MODE_KEPT));
    return kept.empty() ? env_get_string(session, std::string("INSTALL_MODE")) : kept;
}
