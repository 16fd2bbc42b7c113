// contents_rpm_direct: the "rpm" kind's install and removal without the rpm tool (INSTALL_MODE
// "NONRPM") and the scriptlet files they write and run (see contents_rpm.h, contents_files.h).
#include "contents_rpm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "archive_extract.h"
#include "contents_files.h"
#include "contents_shared.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "rpm_check.h"
#include "rpm_extract.h"
#include "strutil.h"
#include "trusted_path.h"

namespace {

struct Scriptlet {
    const char* name;
    uint32_t body;
    uint32_t interpreter;
};

// The scriptlets and their header tags, in the order their interpreters are looked up.
const Scriptlet kScriptlets[] = {
    {"PREIN", RPMTAG_PREIN, RPMTAG_PREINPROG},
    {"POSTIN", RPMTAG_POSTIN, RPMTAG_POSTINPROG},
    {"PREUN", RPMTAG_PREUN, RPMTAG_PREUNPROG},
    {"POSTUN", RPMTAG_POSTUN, RPMTAG_POSTUNPROG},
    {"PRETRANS", RPMTAG_PRETRANS, RPMTAG_PRETRANSPROG},
    {"POSTTRANS", RPMTAG_POSTTRANS, RPMTAG_POSTTRANSPROG},
};

// The files an install writes, in order: the summary, then the scriptlets.
const Scriptlet kWritten[] = {
    {"SUMMARY", RPMTAG_SUMMARY, 0},
    {"PREIN", RPMTAG_PREIN, 0},
    {"POSTIN", RPMTAG_POSTIN, 0},
    {"PREUN", RPMTAG_PREUN, 0},
    {"POSTUN", RPMTAG_POSTUN, 0},
    {"PRETRANS", RPMTAG_PRETRANS, 0},
    {"POSTTRANS", RPMTAG_POSTTRANS, 0},
};

bool is_scriptlet(const std::string& name)
{
    return std::any_of(std::begin(kScriptlets), std::end(kScriptlets),
                       [&name](const Scriptlet& s) { return name == s.name; });
}

// The install dir as a shell value in the scriptlet's prefix line: as it stands when it is made of
// characters the shell takes literally, else quoted (a blank or a "$(" must not become a command).
std::string prefix_value(const std::string& target)
{
    const bool plain = std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("/._+,:@%=-", c) != nullptr;
    });
    return plain ? target : shell_quote(target);
}

// Writes the scriptlet file NAME.<base> below target/.scripts (see nonrpm_generate_rpm_script);
// `text` receives the file's text when it was written. 0 written (or nothing to write), 1 not made
// (no interpreter is known for it), -1 the file cannot be written.
int write_scriptlet(const std::string& file, const std::string& target, const std::string& name, int tag,
                    std::string* text)
{
    if (file.empty() || target.empty() || name.empty()) {
        LOG_EMPTY_PARAM("contents_rpm_direct.cpp");
        return -1;
    }
    print_log("nonrpm_generate_rpm_script: started: %s %s %s %d", file.c_str(), target.c_str(), name.c_str(), tag);
    std::string body;
    if (!rpm_get_text(file, uint32_t(tag), body)) {
        print_log("nonrpm_generate_rpm_script: finished");
        return 0;
    }
    const std::string script_name = name + "." + get_basename(file);
    print_log("nonrpm_generate_rpm_script: creating script - %s", (target + "/.scripts/" + script_name).c_str());
    std::string content;
    int mode = -1;
    if (is_scriptlet(name)) {
        print_log("nonrpm_generate_rpm_script: need to save shell to execute the script");
        char* interpreter = nonrpm_get_rpm_prog(file, name);
        print_log("nonrpm_generate_rpm_script: running script - %s, shell - %s",
                  (target + "/.scripts/" + script_name).c_str(), interpreter ? interpreter : "");
        if (!interpreter) {
            error("nonrpm_generate_rpm_script: can not generate script");
            return 1;
        }
        content = "#!" + std::string(interpreter) + "\nRPM_INSTALL_PREFIX=" + prefix_value(target) + "\n";
        std::free(interpreter);
        mode = 0754;
    }
    content += body;

    PackageFiles files;
    std::string why;
    int written = files.open(target, true, why);
    if (written == 0)
        written = files.write_script(script_name, content, mode, why);
    if (written == -2) {
        error("nonrpm_generate_rpm_script: can not change permissions for file %s",
              (target + "/.scripts/" + script_name).c_str());
        return -1;
    }
    if (written != 0) {
        error("nonrpm_generate_rpm_script: cannot open file");
        print_log("nonrpm_generate_rpm_script: %s", why.c_str());
        return -1;
    }
    print_log("nonrpm_generate_rpm_script: finished");
    if (text)
        *text = std::move(content);
    return 0;
}

// The shells that run a "-c" text with the words after it as $0, $1 ...
bool is_shell(const std::string& interpreter)
{
    static const char* const shells[] = {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"};
    const std::string name = get_basename(interpreter);
    return std::any_of(std::begin(shells), std::end(shells), [&name](const char* shell) { return name == shell; });
}

// How a scriptlet file with the text `text` runs so that it sees `shown` as $0: a shell's text
// goes to the shell as its "-c" text with `shown` after it, as the kernel would start the file
// (interpreter, the one optional word of the "#!" line); a file without "#!" line is the shell's.
// Any other interpreter, or a text too long for one argument, runs the file `script` itself, and
// sees that path as $0. The argument's words follow.
std::vector<std::string> scriptlet_command(const std::string& script, const std::string& text,
                                           const std::string& shown, const std::string& argument)
{
    // The kernel's limit on one argument (MAX_ARG_STRLEN), with room for its end.
    const size_t longest = 32 * 4096 - 1;
    std::string interpreter = "/bin/sh";
    std::string option;
    if (text.compare(0, 2, "#!") == 0) {
        std::string line = text.substr(2, text.find('\n') - 2);
        const size_t start = line.find_first_not_of(" \t");
        line = start == std::string::npos ? std::string() : line.substr(start);
        const size_t blank = line.find_first_of(" \t");
        interpreter = line.substr(0, blank);
        if (blank != std::string::npos) {
            const size_t from = line.find_first_not_of(" \t", blank);
            const size_t to = line.find_last_not_of(" \t\r");
            if (from != std::string::npos)
                option = line.substr(from, to - from + 1);
        }
    }
    std::vector<std::string> command;
    if (is_shell(interpreter) && text.size() <= longest && text.find('\0') == std::string::npos) {
        command.push_back(interpreter);
        if (!option.empty())
            command.push_back(option);
        command.push_back("-c");
        command.push_back(text);
        command.push_back(shown);
    } else {
        command.push_back(script);
    }
    for (const std::string& word : splitString(argument, " "))
        command.push_back(word);
    return command;
}

// Logs what a scriptlet writes, line by line (at most 1 MiB of it, a line at most 64 KiB);
// `done` logs the rest.
class ScriptletOutput {
public:
    explicit ScriptletOutput(const std::string& name) : m_name(name) {}
    void add(const char* data, size_t length)
    {
        m_pending.append(data, length);
        for (size_t end; (end = m_pending.find('\n')) != std::string::npos; m_pending.erase(0, end + 1))
            line(m_pending.substr(0, end));
        if (m_pending.size() >= kLongestLine) {
            line(m_pending);
            m_pending.clear();
        }
    }
    void done()
    {
        if (!m_pending.empty())
            line(m_pending);
        m_pending.clear();
        if (m_dropped > 0)
            print_log("nonrpm_run_rpm_script: %s: %zu more bytes of output not logged", m_name.c_str(), m_dropped);
    }

private:
    void line(const std::string& text)
    {
        if (m_logged + text.size() > kLimit) {
            m_dropped += text.size() + 1;
            return;
        }
        m_logged += text.size() + 1;
        print_log("nonrpm_run_rpm_script: %s: %s", m_name.c_str(), text.c_str());
    }
    static constexpr size_t kLimit = 1 << 20;
    static constexpr size_t kLongestLine = 1 << 16;
    std::string m_name;
    std::string m_pending;
    size_t m_logged = 0;
    size_t m_dropped = 0;
};

// Runs the command with standard input from /dev/null and its output into the log; waits for it
// to end, not for its output to close (a daemon it starts may keep that open). The exit status,
// -1 when it could not be started or its end not learnt.
int run_logged(std::vector<std::string> command, const std::string& name)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "nonrpm_run_rpm_script: %s is not run: %s", name.c_str());
        return -1;
    }
    unique_fd read_end(fds[0]);
    unique_fd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const std::vector<char*> argv = exec_pointers(command);
    fflush(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    write_end.reset();
    if (spawned != 0) {
        LOG_CALL_FAILED(LogLevel::error, spawned, "nonrpm_run_rpm_script: %s is not run: cannot start %s: %s",
                        name.c_str(), argv[0]);
        return -1;
    }
    ScriptletOutput output(name);
    int status = 0;
    bool ended = false;
    bool known = true;
    for (;;) {
        pollfd ready{read_end.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, ended ? 0 : 100);
        if (polled > 0) {
            char block[4096];
            const ssize_t n = read(read_end.get(), block, sizeof block);
            if (n > 0) {
                output.add(block, size_t(n));
                continue;
            }
            if (n == 0 || errno != EINTR)
                break;
        } else if (polled == 0 && ended) {
            break;
        }
        if (!ended) {
            const pid_t got = waitpid(pid, &status, WNOHANG);
            ended = got == pid || (got < 0 && errno != EINTR);
            known = got == pid;
        }
    }
    output.done();
    while (!ended) {
        const pid_t got = waitpid(pid, &status, 0);
        ended = got == pid || (got < 0 && errno != EINTR);
        known = got == pid;
    }
    if (!known)
        return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Runs the scriptlet file `script` (a regular file, never through a link; its mode set to 0700
// first) with `argument`, as `shown` when that is not empty (else as its own path), its output
// into the log. Its exit status is logged, and handed over in `status` when given (0 when it did
// not run: 128 + N for a signal N, -1 when unknown). 0. `unread`, when given, is set when the file
// is there and could not be read (the engine's own file: the scriptlet never started).
int run_scriptlet_file(const std::string& script, const std::string& shown, const std::string& name,
                       const std::string& argument, bool* unread = nullptr, int* status_out = nullptr)
{
    if (unread)
        *unread = false;
    if (status_out)
        *status_out = 0;
    // Never through a link: the mode change would land on whatever it leads to.
    unique_fd fd(open(script.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() && errno != ELOOP) {
        if (errno != ENOENT && errno != ENOTDIR) {
            LOG_CALL_FAILED(LogLevel::error, errno, "nonrpm_run_rpm_script: %s is not run: %s", script.c_str());
            if (unread)
                *unread = true;
        }
        return 0;
    }
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error("nonrpm_run_rpm_script: %s is not a regular file, not run", script.c_str());
        return 0;
    }
    if (fchmod(fd.get(), 0700) != 0)
        LOG_CALL_FAILED(LogLevel::ordinary, errno, "nonrpm_run_rpm_script: cannot set the mode of %s: %s",
                        script.c_str());
    // The text runs as read here, from the descriptor that was checked.
    std::string text;
    char block[65536];
    for (ssize_t n; (n = read(fd.get(), block, sizeof block)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            LOG_CALL_FAILED(LogLevel::error, errno, "nonrpm_run_rpm_script: %s is not run: %s", script.c_str());
            if (unread)
                *unread = true;
            return 0;
        }
        text.append(block, size_t(n));
    }
    fd.reset();
    const std::string as = shown.empty() ? script : shown;
    print_log("nonrpm_run_rpm_script: running %s as %s, argument \"%s\"", script.c_str(), as.c_str(),
              argument.c_str());
    const int status = run_logged(scriptlet_command(script, text, as, argument), name);
    if (status_out)
        *status_out = status;
    if (status > 0)
        warn("nonrpm_run_rpm_script: %s failed with exit code %d", as.c_str(), status);
    else if (status < 0)
        warn("nonrpm_run_rpm_script: %s did not run, or its exit status is unknown", as.c_str());
    return 0;
}

// Writes the file that names the package's %config files and their digests beside its list file
// (`path`), for a removal to keep those that were changed: one line each, "<algorithm>:<digest>
// <path as the list file has it>". A package without any gets no such file.
// False when it cannot be written: a removal would then delete them, changed or not.
bool record_config_files(const std::vector<RpmConfigFile>& configs, const std::string& algorithm,
                         const std::string& prefix, const std::string& path, InstallUndo& undo)
{
    std::string text;
    for (const RpmConfigFile& config : configs)
        text += algorithm + ":" + config.digest + " " + path_in_archive(prefix, std::string(), config.path, true) + "\n";
    if (undo.write_or_remove(path, text))
        return true;
    error("nonrpm_install_item: cannot write %s, so the package is not installed: a removal would delete its "
          "%%config files, changed or not",
          path.c_str());
    return false;
}

// Before the commit: a %config file of the package that stands in `location` changed (its data
// neither what an installed package recorded for it nor, where nothing is recorded, the package's
// own) is never overwritten without a copy. A %config(noreplace) one stays, and the package's text
// goes beside it as NAME.rpmnew (added to `list`, so that the package's removal takes it); a plain
// %config one is kept as NAME.rpmsave and the package's text takes its place (where it cannot be
// kept, the package's text goes to NAME.rpmnew). Unchanged ones are replaced. False when a
// changed file cannot be spared.
bool spare_changed_configs(const std::vector<RpmConfigFile>& configs, const std::string& algorithm,
                           const std::string& prefix, const std::string& location, const InstalledFiles& installed,
                           ArchiveUnpack& unpack, std::string& list)
{
    if (configs.empty())
        return true;
    PackageFiles files;
    std::string why;
    // A folder whose %config files cannot be looked at may hold the user's edits: none is
    // overwritten on a guess, the install fails.
    if (files.open(location, false, why) != 0) {
        error("nonrpm_install_item: the %%config files in %s cannot be looked at, so none is replaced: %s",
              location.c_str(), why.c_str());
        return false;
    }
    for (const RpmConfigFile& config : configs) {
        const std::string rel = path_in_archive(prefix, std::string(), config.path, true);
        std::map<std::string, std::string> now;
        const auto digest = [&](const std::string& name) {
            const auto found = now.find(name);
            return found != now.end() ? found->second : now[name] = files.digest_of(rel, name);
        };
        std::string read;
        const PackageFiles::ConfigState state = files.config_state(rel, algorithm, read);
        if (state == PackageFiles::ConfigState::absent ||
            (state == PackageFiles::ConfigState::read && read == config.digest))
            continue;
        const std::string shown = contents_listed_path(location, rel);
        // A file whose data cannot be read may hold the user's edit: it is kept as a changed one.
        // Where the folder on the way could not be opened, the name is looked at once more: with
        // nothing standing there, the package's text must take it, not go beside a missing file.
        if (state == PackageFiles::ConfigState::unreadable) {
            struct stat st {};
            unique_fd entry;
            std::string link;
            std::string unseen;
            if (files.open_entry(rel, st, entry, link, unseen) == 1) {
                print_log("nonrpm_install_item: nothing stands at %s, the package's text goes there", shown.c_str());
                continue;
            }
            warn("nonrpm_install_item: %s cannot be read, so it is taken as changed", shown.c_str());
        }
        const std::vector<std::string>& recorded = installed.config_digests(shown);
        if (state == PackageFiles::ConfigState::read && std::any_of(recorded.begin(), recorded.end(), [&](const std::string& line) {
                const size_t colon = line.find(':');
                return digest(line.substr(0, colon)) == line.substr(colon + 1);
            }))
            continue;
        const std::string leaf = get_basename(rel);
        if (!config.noreplace) {
            if (unpack.keep_copy(rel, leaf + ".rpmsave", why)) {
                warn("nonrpm_install_item: %s was changed: saved as %s.rpmsave, the package's text replaces it",
                     shown.c_str(), shown.c_str());
                continue;
            }
            error("nonrpm_install_item: %s was changed and cannot be saved as %s.rpmsave: %s", shown.c_str(),
                  shown.c_str(), why.c_str());
        }
        if (!unpack.divert(rel, leaf + ".rpmnew", why)) {
            error("nonrpm_install_item: %s was changed and the package's text cannot go to %s.rpmnew: %s",
                  shown.c_str(), shown.c_str(), why.c_str());
            return false;
        }
        list += rel + ".rpmnew\n";
        warn("nonrpm_install_item: %s was changed: it stays, the package's text is %s.rpmnew", shown.c_str(),
             shown.c_str());
    }
    return true;
}

// Before anything of the package is written or run: the files of the header (`entries`, their
// digests by `algorithm`) that another installed package lists at the same place below `location`
// with other data. Compared with what that package recorded of a %config file where it did, else
// with the regular file that stands there (nothing there, or another kind of entry, is no conflict).
std::vector<FileConflict> header_conflicts(const std::vector<RpmFileEntry>& entries, const std::string& algorithm,
                                           const std::string& prefix, const std::string& location,
                                           const InstalledFiles& installed, const std::string& self)
{
    std::vector<FileConflict> conflicts;
    PackageFiles files;
    std::string why;
    bool opened = false;
    for (const RpmFileEntry& entry : entries) {
        if (entry.digest.empty())
            continue;
        const std::string rel = path_in_archive(prefix, std::string(), entry.path, true);
        const std::string shown = contents_listed_path(location, rel);
        std::vector<std::string> others = installed.others(shown, self);
        if (others.empty())
            continue;
        bool other_data = false;
        const std::vector<std::string>& recorded = installed.config_digests(shown);
        const std::string wanted = algorithm + ":" + entry.digest;
        const bool comparable = std::any_of(recorded.begin(), recorded.end(), [&](const std::string& line) {
            return line.compare(0, algorithm.size() + 1, algorithm + ":") == 0;
        });
        if ((entry.flags & RPMFILE_CONFIG) && comparable) {
            other_data = std::find(recorded.begin(), recorded.end(), wanted) == recorded.end();
        } else {
            if (!opened)
                opened = files.open(location, false, why) == 0;
            const std::string now = opened ? files.digest_of(rel, algorithm) : std::string();
            other_data = !now.empty() && now != entry.digest;
        }
        if (other_data)
            conflicts.push_back({shown, std::move(others)});
    }
    return conflicts;
}

} // namespace

int nonrpm_generate_rpm_script(const std::string& file, const std::string& target, const std::string& name, int tag)
{
    return write_scriptlet(file, target, name, tag, nullptr) == 0 ? 0 : -1;
}

char* nonrpm_get_rpm_prog(const std::string& file, const std::string& name)
{
    if (file.empty() || name.empty()) {
        error("nonrpm_get_rpm_prog: user argument exception!");
        return nullptr;
    }
    std::string interpreter;
    for (const Scriptlet& scriptlet : kScriptlets) {
        if (std::strncmp(name.c_str(), scriptlet.name, 9) != 0)
            continue;
        rpm_get_text(file, scriptlet.interpreter, interpreter);
        print_log("nonrpm_get_rpm_prog: script name - %s, tag %s, prog %s", name.c_str(), scriptlet.name,
                  interpreter.c_str());
        break;
    }
    // An interpreter with arguments is an array: its elements go on the one "#!" line.
    std::replace(interpreter.begin(), interpreter.end(), '\n', ' ');
    if (interpreter.empty()) {
        print_log("nonrpm_get_rpm_prog: RPM prog is not specified for given RPM script, /bin/sh will be used by "
                  "default");
        interpreter = "/bin/sh";
    }
    print_log("nonrpm_get_rpm_prog: RPM name: %s, RPM prog: %s", file.c_str(), interpreter.c_str());
    return strdup(interpreter.c_str());
}

int nonrpm_run_rpm_script(const std::string& base, const std::string& dir, const std::string& name,
                          const std::string& argument)
{
    if (base.empty() || dir.empty() || name.empty()) {
        log_null_arg("nonrpm_run_rpm_script: parameter is empty");
        return -1;
    }
    return run_scriptlet_file(dir + "/" + name + "." + base, std::string(), name, argument);
}

int ContentsProviderRpm::nonrpm_install_item(const char* file, const char* dir, const std::string& code)
{
    if (!file || !dir) {
        LOG_NULL_PARAM("contents_rpm_direct.cpp");
        return -1;
    }
    print_log("nonrpm_install_item: started");
    const std::string package = file;
    const std::string base = get_basename(package);
    // Nothing of a package is written or run before the whole file was checked: its lead and
    // headers hold together and the digests it carries match, as the rpm tool checks it. The
    // payload is then read in place from the file checked (no copy of it is written anywhere), and
    // so is the header, which the install asks for a dozen values.
    RpmHeaderKeeper keeper;
    unique_fd payload(open(package.c_str(), O_RDONLY | O_CLOEXEC));
    std::string why = payload.ok() ? std::string() : "it cannot be read: " + std::string(log_errno_text(errno));
    int64_t payload_at = 0;
    if (!payload.ok() || rpm_check_package(payload.get(), why, &payload_at) != 0 ||
        !keeper.hold(package, payload.get()) || lseek(payload.get(), payload_at, SEEK_SET) != payload_at) {
        error("nonrpm_install_item: unable to extract data from RPM package %s: %s", package.c_str(),
              why.empty() ? "it cannot be read" : why.c_str());
        m_error = "the package file " + package + " is damaged: " + (why.empty() ? "it cannot be read" : why);
        return CONTENTS_ERROR_PAYLOAD;
    }
    compression_info compression;
    get_compression_info(package, compression);
    // The name goes into the database record (one record a line, fields split at ":") and names the
    // summary file a listing falls back to: a name that would break either is not installed.
    std::string name;
    rpm_get_text(package, RPMTAG_NAME, name);
    // A NAME other than the product code the media gives is the maker's mistake: the records
    // would hold the package under a name the media's uninstall and checks do not know.
    m_error = contents_rpm_name_refusal(package, name, code);
    if (!m_error.empty()) {
        error("nonrpm_install_item: %s, not installed", m_error.c_str());
        return CONTENTS_ERROR_PAYLOAD;
    }
    std::string prefix;
    rpm_get_text(package, RPMTAG_PREFIXES, prefix);
    print_log("nonrpm_install_item: default prefix is %s", prefix.c_str());

    std::string target = expand_operand(m_session, std::string(dir), true);
    if (target.size() > 1 && target.back() == '/')
        target.pop_back();
    if (target.empty()) {
        error("nonrpm_install_item: no target directory for %s", package.c_str());
        return -1;
    }
    return install_source({package, base, name, prefix, target, std::move(payload), nullptr});
}

int ContentsProviderRpm::put_back(const KeptPackage& kept)
{
    if (!m_session)
        return -1;
    print_log("nonrpm_install_item: started: %s put back from its copy", kept.file.c_str());
    // The copy's entries lie below the install folder as its list names them: no prefix to cut.
    unique_fd payload(open(kept.archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!payload.ok()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "nonrpm_install_item: the copy %s cannot be read: %s",
                        kept.archive.c_str());
        return CONTENTS_ERROR_PAYLOAD;
    }
    const KeptFolderMade folder(m_session, kept);
    return install_source({kept.archive, kept.file, kept.name, std::string(), kept.location, std::move(payload), &kept});
}

int ContentsProviderRpm::install_source(InstallSource source)
{
    m_postin_failure.clear();
    const std::string& package = source.package;
    const std::string& base = source.base;
    const std::string& name = source.name;
    const std::string& prefix = source.prefix;
    const std::string& target = source.target;
    const KeptPackage* kept = source.kept;
    unique_fd payload = std::move(source.payload);
    ContentsDatabase& db = database();
    const std::string db_dir = db.publishDir();
    const std::string list_name = "." + base + ".log";
    const std::string list_file = db_dir + "/" + list_name;
    // What a killed run left of this package goes first; an install it left that cannot be taken
    // back now stays in the way, its marker kept for a later run.
    if (finish_steps(base) != 0) {
        error("nonrpm_install_item: an earlier step of %s that is not finished cannot be finished now (see above), "
              "so it is not installed",
              base.c_str());
        m_error = "an earlier install or removal of it is not finished (see the log); the next run finishes it";
        return -1;
    }
    // The package is known as being installed until its POSTIN has run: a run killed before that
    // leaves the marker, and the next run takes the package as not installed.
    PackageStep step;
    // Until the package is recorded, a failure takes back everything this install made.
    InstallUndo undo(target, "nonrpm_install_item");
    // The payload goes into the folder as the link rule reaches it now, and the record keeps that
    // path: a removal can then tell that a folder on the way has been swapped for a link since.
    const std::string real = undo.reach_install_dir();
    if (real.empty())
        return -1;
    // The package's files as its header names them, read once: a file another installed package
    // lists with other data refuses the package before anything of it is written or run.
    std::vector<RpmFileEntry> entries;
    std::string algorithm;
    // A copy brings its %config list as it was: it compares nothing.
    const bool entries_read = kept || rpm_file_entries(package, entries, algorithm);
    // A list of another package that cannot be read refuses it too: the check would not see all.
    const InstalledFiles& before = contents_installed_files(db_dir);
    if (!contents_installed_files_known(before, base, "nonrpm_install_item"))
        return -1;
    if (contents_report_conflicts(header_conflicts(entries, algorithm, prefix, real, before, base), base,
                                  "nonrpm_install_item", m_error))
        return CONTENTS_ERROR_CONFLICT;
    if (step.begin(db, "install", name, base, real, list_name, "nonrpm_install_item") != 0)
        return -1;
    // A failed install that cannot take back all it made keeps its marker: a later run takes back
    // the rest by it.
    undo.when_not_undone([&step] { step.leave(); });
    {
        PackageFiles files;
        std::string why;
        undo.note_scripts_folder();
        // Without it no scriptlet file can be kept, and a removal would run none.
        if (files.open(target, false, why) != 0 || files.make_scripts_folder(why) != 0) {
            error("nonrpm_install_item: %s", why.c_str());
            return -1;
        }
    }
    std::map<std::string, std::string> written;
    // A copy's scriptlet files are written again as they were, modes included.
    const std::vector<KeptPackage::Script> none;
    for (const KeptPackage::Script& script : kept ? kept->scripts : none) {
        std::string why;
        PackageFiles files;
        if (!undo.note_script(script.name, step, why) || files.open(target, false, why) != 0 ||
            files.write_script(script.name, script.text, static_cast<int>(script.mode), why) != 0) {
            error("nonrpm_install_item: %s", why.c_str());
            return -1;
        }
        const std::string scriptlet = script.name.substr(0, script.name.size() - base.size() - 1);
        if (is_scriptlet(scriptlet))
            written[scriptlet] = script.text;
    }
    for (const Scriptlet& scriptlet : kWritten) {
        if (kept)
            break;
        std::string text;
        if (!rpm_get_text(package, uint32_t(scriptlet.body), text))
            continue;
        // What an earlier install left under the name waits aside until the commit.
        std::string why;
        if (!undo.note_script(std::string(scriptlet.name) + "." + base, step, why)) {
            error("nonrpm_install_item: %s", why.c_str());
            return -1;
        }
        // A scriptlet file that cannot be written fails the install: a removal would miss it.
        const int wrote = write_scriptlet(package, target, scriptlet.name, int(scriptlet.body), &text);
        if (wrote < 0)
            return -1;
        if (wrote == 0 && !text.empty())
            written[scriptlet.name] = std::move(text);
    }
    // A scriptlet runs from the engine's own copy of what was written, never from target/.scripts,
    // where others who can write there could swap it before it runs.
    ScriptletStash stash(m_session, "nonrpm_install_item");
    // False when the scriptlet cannot be staged, or its copy read back to run: it never runs, and
    // the install fails.
    // The exit status of the POSTIN, once it ran.
    int postin_status = 0;
    auto run = [&](const char* name, const std::string& argument) {
        const auto found = written.find(name);
        if (found == written.end())
            return true;
        const std::string copy = std::string(name) + "." + base;
        std::string why;
        if (stash.put(copy, found->second, why) != 0) {
            error("nonrpm_install_item: %s cannot be staged, so the package is not installed: %s", name, why.c_str());
            return false;
        }
        // As a scriptlet of the install dir: its file there gets 0700 just before it runs, and
        // the engine's copy runs under that file's path ($0), by which scripts find their package.
        PackageFiles files;
        if (files.open(target, false, why) != 0 || files.set_script_mode(copy, 0700, why) < 0)
            print_log("nonrpm_install_item: %s", why.c_str());
        bool unread = false;
        run_scriptlet_file(stash.path() + "/" + copy, target + "/.scripts/" + copy, name, argument, &unread,
                           std::string(name) == "POSTIN" ? &postin_status : nullptr);
        stash.remove(copy);
        if (unread)
            error("nonrpm_install_item: %s could not be run, so the package is not installed", name);
        return !unread;
    };
    if (!run("PRETRANS", std::string()) || !run("PREIN", std::string()))
        return -1;

    undo.make_dir(db_dir);
    ArchiveUnpack unpack;
    unpack.journal(step.fd());
    unpack.when_not_undone([&step] { step.leave(); });
    const bool install_dir_new = undo.install_dir_is_new(m_session);
    // An earlier list that is there but cannot be read is a record of the engine refused: the
    // package fails before anything of it is written.
    bool list_read = true;
    const bool listed = contents_list_file_names_install_dir(list_file, list_read);
    if (!list_read)
        return -1;
    const bool install_dir_made = install_dir_new || listed;
    unpack.target_is_new(install_dir_new);
    std::string list;
    if (unpack.extract_fd(payload.get(), real, prefix, list) != 0) {
        m_error = contents_unpack_failure_text(package, unpack);
        return CONTENTS_ERROR_PAYLOAD;
    }
    payload.reset();
    // The package's %config files: spared where the user changed them, then recorded.
    std::vector<RpmConfigFile> configs;
    std::vector<std::string> config_lines;
    for (RpmFileEntry& entry : entries)
        if ((entry.flags & RPMFILE_CONFIG) && !entry.digest.empty()) {
            config_lines.push_back(path_in_archive(prefix, std::string(), entry.path, true));
            configs.push_back({std::move(entry.path), std::move(entry.digest), (entry.flags & RPMFILE_NOREPLACE) != 0});
        }
    {
        const InstalledFiles& installed = contents_installed_files(db_dir);
        if (!contents_installed_files_known(installed, base, "nonrpm_install_item"))
            return -1;
        // What the header did not say: a payload that would give another package's file other data
        // is refused all the same (its %config files are never overwritten without a copy).
        if (contents_report_conflicts(contents_unpacked_conflicts(installed, real, list, base, unpack, config_lines),
                                      base, "nonrpm_install_item", m_error))
            return CONTENTS_ERROR_CONFLICT;
        // Not a damaged package: the folder or a file in it could not be dealt with.
        if (!spare_changed_configs(configs, algorithm, prefix, real, installed, unpack, list))
            return -1;
    }
    // The install directory is the package's to remove only when the install made it. A copy's list
    // is the one it had.
    if (kept)
        list = kept->list;
    else
        contents_list_install_dir(list, install_dir_made);
    // The list before the names: a run killed while they are given finds every entry in it.
    if (!undo.write_list(list_file, list)) {
        error("nonrpm_install_item: can not write the list file %s", list_file.c_str());
        return -1;
    }
    // The files are on disk before the record names them (the commit flushes them), and so are
    // the scriptlet files (flushed as they were written) under their names and the %config list.
    if (unpack.commit() != 0)
        return CONTENTS_ERROR_PAYLOAD;
    if (!entries_read)
        warn("nonrpm_install_item: the %%config files of %s cannot be read: a removal deletes them, changed or not",
             package.c_str());
    if (kept ? !undo.write_or_remove(db_dir + "/" + contents_config_list_name(base), kept->config)
             : !record_config_files(configs, algorithm, prefix, db_dir + "/" + contents_config_list_name(base), undo))
        return -1;
    {
        PackageFiles files;
        std::string why;
        if (files.open(target, false, why) != 0 || files.flush_scripts(why) != 0) {
            error("nonrpm_install_item: %s", why.c_str());
            return -1;
        }
    }

    print_log("nonrpm_install_item: installed rpm name is %s", name.c_str());
    // Until the commit point a failure takes the install back whole, its record too.
    const auto take_back = [&] {
        contents_take_back_record(db, m_contents, m_retired, base, step, "nonrpm_install_item");
        return -1;
    };
    if (contents_record_package(db, m_contents, name, base, real, list_name) != 0)
        return take_back();

    // Once POSTIN has run, taking the install back undoes it as an erase would: PREUN (no argument)
    // and POSTUN ("0") run first, so that what POSTIN made does not stay behind a
    // package that is not installed.
    bool postin_ran = false;
    const auto take_back_after_postin = [&] {
        if (postin_ran && (written.count("PREUN") || written.count("POSTUN"))) {
            print_log("nonrpm_install_item: POSTIN of %s has run, PREUN and POSTUN undo it", base.c_str());
            const bool preun = run("PREUN", std::string());
            if (!run("POSTUN", "0") || !preun)
                warn("nonrpm_install_item: the removal scriptlets of %s could not be run, what its POSTIN made may "
                     "stay",
                     base.c_str());
        }
        return take_back();
    };
    if (!run("POSTIN", std::string()))
        return take_back();
    postin_ran = written.count("POSTIN") != 0;
    if (!run("POSTTRANS", rpm_posttrans_argument))
        return take_back_after_postin();
    // What they wrote lasts before the commit point.
    if (written.count("POSTIN") || written.count("POSTTRANS")) {
        PackageFiles files;
        std::string why;
        if (files.open(real, false, why) != 0)
            print_log("nonrpm_install_item: %s", why.c_str());
        if (contents_flush_scriptlet_output(files, base, "nonrpm_install_item") != 0)
            return take_back_after_postin();
    }
    // What the package replaced goes only now: a run killed while a scriptlet ran takes the
    // install back and puts it back; once the marker says the install is committed, a killed
    // run's install is finished instead.
    if (!step.commit()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "nonrpm_install_item: the commit of %s cannot be marked, so it is not "
                        "installed: %s", base.c_str());
        return take_back_after_postin();
    }
    undo.keep();
    contents_settle_install(undo, unpack, step, base, "nonrpm_install_item");
    // Installed and recorded, whatever its POSTIN did: one that failed is named, and the next run
    // installs the package again.
    if (postin_status != 0) {
        m_postin_failure = postin_status > 0 ? "its POSTIN failed (exit code " + std::to_string(postin_status) + ")"
                                             : "its POSTIN failed (its exit status is unknown)";
        warn("nonrpm_install_item: %s is installed, but %s", base.c_str(), m_postin_failure.c_str());
    }
    print_log("nonrpm_install_item: finished");
    return 0;
}

int ContentsProviderRpm::nonrpm_uninstall_item(ContentsItem* item)
{
    if (!item) {
        LOG_NULL_PARAM("contents_rpm_direct.cpp");
        return -1;
    }
    m_error.clear();
    auto listed = [this, item] { return std::find(m_contents.begin(), m_contents.end(), item) != m_contents.end(); };
    const bool was_listed = listed();
    const std::string file = item->m_file;
    finish_steps(file);
    // A removal that a killed run began has just been finished: the package is gone already.
    if (was_listed && !listed())
        return 0;
    // A step of it that is not finished (this run's own that failed, one another run is busy with,
    // one that cannot be finished now) is in the way: nothing is removed.
    if (m_busy.count(file)) {
        error("nonrpm_uninstall_item: %s is not removed: a step of it is not finished (see above)", file.c_str());
        m_error = "an earlier step of it is not finished";
        return -1;
    }
    return remove_package(item, false, false);
}

int ContentsProviderRpm::finish_steps(const std::string& only)
{
    ContentsDatabase& db = database();
    return contents_finish_steps(
        db, only,
        [this](ContentsItem& left, bool preun_done, bool postun_done) {
            // The provider's own item of the package when it has one: it leaves the list.
            ContentsItem* listed = findItem(std::string(), left.m_file, std::string());
            const std::vector<ContentsItem*> before = m_contents;
            remove_package(listed ? listed : &left, preun_done, postun_done);
            contents_retire_removed(before, m_contents, m_retired);
        },
        &m_busy);
}

int ContentsProviderRpm::remove_package(ContentsItem* item, bool preun_done, bool postun_done)
{
    const std::string file = item->m_file;
    print_log("nonrpm_uninstall_item_directly: item to remove %s", file.c_str());
    ContentsDatabase& db = database();
    const std::string db_dir = db.publishDir();
    PackageFiles files;
    std::string why;
    const int opened = files.open_removal_folder(db, *item, "nonrpm_uninstall_item", why);
    if (opened == -2)
        return -1;
    // A folder that is there and cannot be opened is no folder that is gone: nothing is removed,
    // as the package's files would be left unrecorded.
    if (opened == -1) {
        error("nonrpm_uninstall_item: %s, so nothing of %s is removed", why.c_str(), item->m_file.c_str());
        m_error = "its folder cannot be opened, nothing of it is removed";
        return -1;
    }
    if (path_is_relative(item->m_location))
        item->m_location = contents_record_location(db_dir, item->m_location);
    const bool list_named = contents_plain_list_name(item->m_listFile);
    if (!item->m_listFile.empty() && !list_named)
        error("nonrpm_uninstall_item: list file name %s is refused", item->m_listFile.c_str());
    // %config files the user changed are kept as NAME.rpmsave, as the rpm tool keeps them.
    const std::string config_list = contents_config_list_name(file);
    const bool config_named = contents_plain_list_name(config_list);
    // Read before anything is removed: a list the removal cannot read would have it delete the
    // user's edits as plain files, or leave the package's files behind unrecorded.
    bool list_read = true;
    bool configs_read = true;
    const std::vector<std::string> list_lines =
        list_named ? contents_read_list_file(db_dir + "/" + item->m_listFile, list_read) : std::vector<std::string>();
    const std::vector<std::string> config_lines =
        config_named ? contents_read_list_file(db_dir + "/" + config_list, configs_read) : std::vector<std::string>();
    if (!list_read || !configs_read) {
        error("nonrpm_uninstall_item: %s cannot be read, so nothing of %s is removed",
              (db_dir + "/" + (list_read ? config_list : item->m_listFile)).c_str(), file.c_str());
        m_error = "its " + std::string(list_read ? "%config list" : "list file") + " cannot be read, nothing of it is removed";
        return -1;
    }
    // Which of its files another installed package holds is known before PREUN runs, or nothing is
    // removed: a list that cannot be read would let the removal delete a file that package holds.
    const InstalledFiles& installed = contents_installed_files(db_dir);
    m_error = contents_removal_blind(installed, file, "nonrpm_uninstall_item");
    if (!m_error.empty())
        return -1;
    // The package counts as being removed until its records are gone; a run killed before that
    // leaves the marker, and the next run finishes the removal.
    PackageStep step;
    if (step.begin(db, "remove", *item, "nonrpm_uninstall_item") != 0) {
        m_error = "its removal cannot be marked in the package database " + db_dir;
        return -1;
    }

    // PREUN and POSTUN run from copies in the stash; the files stay in .scripts until the end, so
    // that a run that has to finish this removal still has them.
    ScriptletStash stash(m_session, "nonrpm_uninstall_item");
    if (opened != 0)
        print_log("nonrpm_uninstall_item: %s", why.c_str());
    else if (!contents_stage_removal_scriptlets(files, stash, file, preun_done, postun_done, "nonrpm_uninstall_item")) {
        m_error = "its removal scriptlets cannot be staged, nothing of it is removed";
        return contents_removal_not_begun(step, preun_done || postun_done);
    }
    // Once PREUN has run the removal is begun: a failure from here on keeps its marker, and the
    // package is being removed (never taken as installed) until a run finishes the removal.
    const auto not_finished = [&](const std::string& reason) {
        m_error = reason;
        step.leave();
        return -1;
    };

    // The scriptlets run in the stash folder; the working directory comes back afterwards.
    unique_fd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool moved = stash.ok() && chdir(stash.path().c_str()) == 0;
    // As the install's: the file in .scripts gets 0700 just before, and the copy runs under that
    // file's path ($0).
    auto run = [&](const char* name, const std::string& argument) {
        const std::string script = std::string(name) + "." + file;
        if (files.is_open() && files.set_script_mode(script, 0700, why) < 0)
            print_log("nonrpm_uninstall_item: %s", why.c_str());
        bool unread = false;
        run_scriptlet_file(stash.path() + "/" + script, item->m_location + "/.scripts/" + script, name, argument,
                           &unread);
        return !unread;
    };
    // A PREUN whose staged copy the engine could not read never ran: nothing is removed.
    if (stash.ok() && !preun_done && !run("PREUN", std::string())) {
        if (moved && !(cwd.ok() && fchdir(cwd.get()) == 0))
            error("nonrpm_uninstall_item: cannot return to the working directory");
        error("nonrpm_uninstall_item: PREUN of %s could not be run, so nothing of it is removed", file.c_str());
        m_error = "its PREUN could not be run, nothing of it is removed";
        return contents_removal_not_begun(step, preun_done || postun_done);
    }
    step.note("preun");
    std::vector<std::string> left;
    bool install_dir_listed = false;
    if (files.is_open() && list_named) {
        std::vector<std::string> listed = list_lines;
        install_dir_listed = contents_lists_install_dir(listed);
        // What another installed package lists too stays until its last package goes.
        contents_keep_shared(installed, file, item->m_location, listed, "nonrpm_uninstall_item");
        // A changed file that cannot be saved as NAME.rpmsave stays with the package's record.
        std::vector<std::string> stuck;
        if (config_named)
            files.keep_changed_files(config_lines, listed, "nonrpm_uninstall_item", &stuck);
        files.remove_listed(listed, "nonrpm_uninstall_item", &left);
        contents_add_left(left, stuck, listed);
    }
    if (stash.ok() && !postun_done)
        run("POSTUN", rpm_postun_argument);
    step.note("postun");
    if (moved && !(cwd.ok() && fchdir(cwd.get()) == 0)) {
        const std::string pwd = env_get_string(m_session, std::string("PWD"));
        if (pwd.empty() || chdir(pwd.c_str()) != 0)
            error("nonrpm_uninstall_item: cannot return to the working directory");
    }

    stash.remove("PREUN." + file);
    stash.remove("POSTUN." + file);
    // The scriptlets have run: a later removal of what is left runs none of them again.
    const bool scripts_gone = contents_remove_scriptlet_files(files, file, std::size(contents_scriptlet_names), step,
                                                              "nonrpm_uninstall_item");
    // What the removal unlinked lasts before the list file and the record go: a power cut then
    // leaves the package recorded with what is left of it, never its files without a record.
    if (files.is_open() && files.flush_removed(why) != 0) {
        error("nonrpm_uninstall_item: %s", why.c_str());
        return not_finished("what its removal did cannot be made to last");
    }
    // Files that could not be removed keep the package recorded, with the list of what is left.
    if (contents_keep_what_is_left(left, db_dir, item->m_listFile, "nonrpm_uninstall_item"))
        return not_finished(contents_left_text(left, item->m_location));
    if (!scripts_gone)
        return not_finished("its scriptlet files cannot be removed");
    if (!contents_drop_record(db, m_contents, *item, list_named ? item->m_listFile : std::string(), step,
                              "nonrpm_uninstall_item"))
        return not_finished("its records cannot be removed");
    // The %config list goes last: until the record and the list file are gone, a run that finishes
    // this removal knows by it which listed files are %config files the user may have changed. Its
    // name is gone on disk before the marker goes.
    if (config_named && remove_file_flushed(db_dir + "/" + config_list) != 0)
        return not_finished("its %config list " + db_dir + "/" + config_list + " cannot be removed");
    // The emptied folder goes, where a link the removal followed leads, when the install made it.
    if (install_dir_listed && !files.real_path().empty())
        trusted_path_remove_empty(files.real_path(), why);
    return 0;
}
