// shellplugin: running shell plug-ins with the properties handed over and read back.
#include "shellplugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "session.h"
#include "store.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"
#include "tsd.h"
#include "wizard.h"

extern char** environ;

int g_child = 0;

namespace {

const char* const INIT_FILE = "shellexec_init";
const char* const OUTPUT_FILE = "shellexec_output";
const char* const SCRIPT_FILE = "shellexec_script";
const char* const UNDEFINED_FILE = "shellexec_undefined"; // made by the shell: the function is not defined
// The shell's status when it could not write the call's results back (a function's own `exit`
// never reaches the dump).
const int DUMP_FAILED = 198;
// Less room than this in the call's folder, where one of its own files could not be written: the
// folder is full.
const long long kFullBelow = 65536;
const size_t MAX_NAME_LENGTH = 1023;
const size_t MAX_VALUE_LENGTH = 32767;

// Shells left running by calls with a negative time-out; collected later.
std::vector<pid_t>& pending_children()
{
    static std::vector<pid_t> pids;
    return pids;
}

// The private folder of this process in the system's temporary directory, used when the run has
// no temporary folder yet. Its path is kept in a fixed buffer so that the interrupt path can remove
// it without allocating; only the process that made it removes it (forked children leave it).
char g_private_folder[4096];
char g_private_name[256];  // its name in the folder open as g_private_base
int g_private_base = -1;   // the folder that holds it (TMPDIR), held open while it exists
int g_private_lock = -1;   // the folder itself, locked while it exists (tempfolder_remove_left)
pid_t g_private_owner = 0;

// Removes the private folder at a normal exit (return from main, exit, die).
struct private_folder_guard {
    ~private_folder_guard() { shellexec_remove_private_folder(); }
};

const std::string& private_folder()
{
    static private_folder_guard guard;
    static std::string path;
    if (path.empty() || g_private_owner != getpid() || !is_dir(path)) {
        // In a root run only in a folder no other user can steer.
        std::string why;
        const std::string base = tempfolder_system_dir("_shellexec_execute_command", why);
        // Made and, at the end, removed through the descriptor of the folder that holds it.
        const int held = base.empty() ? -1 : held_folder_descriptor(base);
        unique_fd at(held >= 0 ? fcntl(held, F_DUPFD_CLOEXEC, 0)
                               : base.empty() ? -1 : open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Made and handed to the interrupt path with every signal held back: an end by a signal
        // never finds it made and not known there. It has its own removal: nothing is registered.
        termination_add_made([&] {
            std::string name;
            unique_fd made = at.ok() ? create_locked_at(at.get(), "kest_shellexec.", true, name) : unique_fd();
            const std::string full = (base == "/" ? "" : base) + "/" + name;
            if (!made.ok() || full.size() >= sizeof g_private_folder) {
                if (made.ok())
                    unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
                error("_shellexec_execute_command: cannot make a private temporary folder");
                path.clear();
                return std::string();
            }
            path = full;
            memcpy(g_private_folder, full.c_str(), full.size() + 1);
            memcpy(g_private_name, name.c_str(), name.size() + 1);
            if (g_private_base >= 0)
                close(g_private_base);
            g_private_base = at.release();
            if (g_private_lock >= 0)
                close(g_private_lock);
            g_private_lock = made.release();
            g_private_owner = getpid();
            return std::string();
        });
    }
    return path;
}

// The folder of a call's files: the run's temporary folder when it exists, else a private one.
// Never the root of the file system, never predictable names in a shared directory; "" when the
// temporary folder is not safe to use.
std::string call_folder(session_t* session)
{
    std::string folder = env_get_string(session, "TEMP_FOLDER");
    if (!folder.empty() && (is_dir(folder) || is_link(folder))) {
        // The call's files are made through the folder's descriptor, and their names handed to the
        // shell only while the folder's path still leads to the folder checked.
        return tempfolder_check(session) == 0 && held_folder_leads_here("_shellexec_execute_command", folder)
                   ? absolute_path(folder)
                   : std::string();
    }
    return private_folder();
}

bool is_shell_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_shell_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!is_shell_name_char(c))
            return false;
    return true;
}

// Writes `text` to a fresh owner-only file `name` in the call's folder (an earlier entry there is
// removed first, never followed).
// The temporary folder a call's folder lies in, as the user knows it: the run's private folder
// "kest_shellexec.XXXXXX" stands for the folder that holds it.
std::string temp_folder_of(const std::string& folder)
{
    const std::string name = get_basename(folder);
    return name.compare(0, 15, "kest_shellexec.") == 0 ? get_dirname(folder) : folder;
}

bool write_private_file(const std::string& folder, const std::string& name, const std::string& text)
{
    const std::string path = folder + "/" + name;
    const unique_fd fd = tempfolder_create_file(folder, name, 0600, existing_entry::replace_non_directory);
    if (!fd.ok()) {
        const int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "_shellexec_execute_command: cannot create %s: %s", path.c_str());
        tempfolder_note_full(temp_folder_of(folder), err);
        return false;
    }
    const bool written = fd_write_all(fd.get(), text);
    if (!written) {
        const int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "_shellexec_execute_command: cannot write %s: %s", path.c_str());
        tempfolder_note_full(temp_folder_of(folder), err);
    }
    return written;
}

// The engine's environment without the LI_ variables it inherited, so that they cannot override
// properties handed over to the script.
std::vector<std::string> child_environment()
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry)
        if (strncmp(*entry, "LI_", 3) != 0)
            result.emplace_back(*entry);
    return result;
}

bool program_in_path(const std::string& name)
{
    const char* path = getenv("PATH");
    if (!path)
        return false;
    for (const std::string& dir : splitString(path, ":")) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0 && is_file(candidate))
            return true;
    }
    return false;
}

// Ids of every descendant of `pid`, read from /proc.
std::vector<pid_t> descendants(pid_t pid)
{
    std::multimap<pid_t, pid_t> children;
    for (const process_ids_t& process : get_process_ids())
        children.emplace(static_cast<pid_t>(process.ppid), static_cast<pid_t>(process.pid));
    std::vector<pid_t> result;
    std::vector<pid_t> queue{pid};
    std::set<pid_t> seen{pid};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it)
            if (seen.insert(it->second).second) {
                result.push_back(it->second);
                queue.push_back(it->second);
            }
    }
    return result;
}

// Collects the child once it has ended; waits at most a second after a SIGKILL, then leaves it
// to the later reaping.
void reap_after_kill(pid_t pid, ChildWatch& watch)
{
    for (int tick = 0;; ++tick) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        if (tick == 10)
            break;
        watch.wait(100);
    }
    pending_children().push_back(pid);
}

} // namespace

std::string shellexec_default_shell()
{
    if (access("/bin/bash", F_OK) == 0 || program_in_path("bash"))
        return "bash";
    return "sh";
}

void shellexec_reap_children()
{
    auto& pids = pending_children();
    for (auto it = pids.begin(); it != pids.end();) {
        pid_t r = waitpid(*it, nullptr, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD))
            it = pids.erase(it);
        else
            ++it;
    }
}

std::string _shellexec_env_item(std::string name, std::string value)
{
    if (!is_shell_name(name))
        return std::string();
    std::string line = "LI_" + name + "=\"";
    line.reserve(line.size() + value.size() + 3);
    for (char c : value) {
        if (c == '\\' || c == '$' || c == '`' || c == '"')
            line += '\\';
        line += c;
    }
    line += "\"\n";
    return line;
}

namespace {

// "function[:seconds]": the function to call after sourcing the script and the call's time-out
// (0: wait until the shell ends; negative: let it run on after that many seconds).
struct Call {
    std::string function;
    float timeout = 0;
};

Call parse_call(const std::string& func)
{
    Call call;
    call.function = func;
    std::string timeout_text;
    size_t colon = call.function.find(':');
    if (colon != std::string::npos) {
        timeout_text = call.function.substr(colon + 1);
        call.function.erase(colon);
    }
    if (!timeout_text.empty()) {
        print_log("_shellexec_execute_command: applying timeout %s to function %s", timeout_text.c_str(),
                  call.function.c_str());
        call.timeout = strtof(timeout_text.c_str(), nullptr);
        if (!std::isfinite(call.timeout))
            call.timeout = 0;
    }
    return call;
}

// The hand-over file: properties, then the media list and the per-component states.
std::string handover_text(session_t* session, const std::map<std::string, std::string>& vars)
{
    std::string handover;
    for (const auto& item : vars)
        handover += _shellexec_env_item(item.first, item.second);
    handover += _shellexec_env_item("KEST_MEDIA", env_get_string(session, "KEST_MEDIA"));
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* component : product->m_subcomponents) {
            if (!component)
                continue;
            const std::string base = "KEST_MEDIA_" + strtoletters(component->m_abbr, false);
            for (const char* suffix : {"_selected", "_installed", "_skipped"})
                handover += _shellexec_env_item(base + suffix, env_get_string(session, base + suffix));
        }
    }
    return handover;
}

// The files of one call, in its folder; all are removed should the engine be interrupted.
struct CallFiles {
    std::string init;    // the hand-over file the shell sources first
    std::string output;  // the dump read back after the call
    std::string partial; // the dump while it is written, renamed only when complete; "" if none
    std::string closing; // the entry that ends a complete dump, unique to the call
    bool written = true; // the hand-over file was written whole
};

// A file of the runner's own that cannot be written: the call is not made (a script run without its
// hand-over would see none of the properties it relies on, an install folder among them), and the
// run ends with an error naming the file. KEST_SHELLEXEC_ERROR "not run" tells the caller.
void own_file_not_written(session_t* session, const std::string& path)
{
    error("shellexec_execute: %s cannot be written, so nothing is run", path.c_str());
    env_set_string(session, "KEST_SHELLEXEC_ERROR", "not run");
    // A folder without room is named as what it is.
    const std::string full =
        tempfolder_note_full(temp_folder_of(get_dirname(path)), 0, kFullBelow) ? tempfolder_full_text() + ": "
                                                                                : std::string();
    wizard_end_run(session, full + "the file " + path + " cannot be written");
}

CallFiles prepare_files(session_t* session, const std::string& folder, const std::map<std::string, std::string>& vars)
{
    CallFiles files;
    files.init = folder + "/" + INIT_FILE;
    files.written = write_private_file(folder, INIT_FILE, handover_text(session, vars));
    files.output = folder + "/" + OUTPUT_FILE;
    files.partial = temp_fs_entry(folder + "/shellexec_output.XXXXXX", false);
    // The random part of the name, which the script cannot know in advance, marks the dump's end.
    if (!files.partial.empty())
        files.closing = "KEST_SHELLEXEC_DUMP_END=" + files.partial.substr(files.partial.rfind('.') + 1);
    for (const std::string& file : {files.init, files.output, files.partial})
        termination_add_file(file);
    return files;
}

// The command a function text starts with when that is a plain name (a function, a builtin or a
// program), else "".
std::string called_name(const std::string& function)
{
    const size_t start = function.find_first_not_of(" \t\n");
    if (start == std::string::npos)
        return std::string();
    const size_t end = function.find_first_of(" \t\n;&|<>()", start);
    const std::string name = function.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return is_shell_name(name) ? name : std::string();
}

// Sources the hand-over file and the script, calls the function and keeps its status; in the GUI
// the script's output goes to the script log. With `undefined` given, a function text that starts
// with a name the sourced script leaves undefined is not run: the shell makes that file instead
// and the status is 127, as for a command that is not found.
std::string call_command(session_t* session, const std::string& script, const std::string& function,
                         const std::string& init_path, const std::string& undefined)
{
    const bool gui = !env_get_string(session, "gui").empty();
    const std::string log_redirect = " >> " + shell_quote(env_get_string(session, "SCRIPT_OUTPUT_FILE")) + " 2>&1";
    std::string command = ". " + shell_quote(init_path) + "\n";
    command += ". " + shell_quote(script);
    if (function.empty() && gui)
        command += log_redirect;
    command += "\n";
    if (!function.empty()) {
        const std::string name = undefined.empty() ? std::string() : called_name(function);
        if (!name.empty())
            command += "if command -v " + name + " >/dev/null 2>&1; then\n";
        command += function;
        if (gui)
            command += log_redirect;
        command += "\n";
        if (!name.empty())
            command += "else : > " + shell_quote(undefined) + "; (exit 127); fi\n";
    }
    command += "export LI_KEST_SHELLEXEC_RETURN_CODE=$?\n";
    return command;
}

// True when `shell` names bash, whose builtins can write the dump without starting a process.
bool is_bash(const std::string& shell)
{
    const size_t slash = shell.rfind('/');
    return shell.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "bash") == 0;
}

// Whether the bash `shell` has what the builtin dump takes (`${name@a}` and `[[ -R ]]`, bash 4.4 and
// later), as a subshell of it shows; asked once a run for each shell, the answer kept. The test is
// parsed only by eval, so an older bash fails it without a syntax error.
bool builtin_dump_works(const std::string& shell)
{
    static std::map<std::string, bool> answers;
    auto known = answers.find(shell);
    if (known == answers.end()) {
        const std::string feature = "__kest_t=x; __kest_n=__kest_t; [[ ${!__kest_n@a} == '' && ! -R __kest_n ]]";
        const std::string probe = "( builtin eval " + shell_quote(feature) + " ) 2>/dev/null && builtin printf yes";
        known = answers.emplace(shell, get_program_output({shell, "-c", probe}) == "yes").first;
    }
    return known->second;
}

// The dump, the shell's last command: NAME=VALUE entries, each ended by a NUL byte, in the form of
// the engine's own "--__dumpenv__". bash writes the exported LI_ variables (the only entries read
// back) with its builtins, starting no process, where it showed in a subshell that it has what that
// takes (`builtin_dump_works`); an exported array is not in the
// environment and is left out as env leaves it out. A name reference is written by env, which
// gives the environment's own text for it. Other shells, and a bash without those, run env, and
// the engine where env cannot write the dump. As ever, only a run whose engine executable is in
// place reads one back. A shell that is waited for ends a complete dump with the call's closing
// entry, by which the engine knows it whatever the shell's exit status; one left running renames
// its own complete dump.
std::string dump_command(const std::string& shell, const std::string& engine, const CallFiles& files,
                         float timeout)
{
    const std::string partial = shell_quote(files.partial);
    const std::string env_dump =
        "{ /usr/bin/env -0 > " + partial + " 2>/dev/null || " + shell_quote(engine) + " --__dumpenv__ > " + partial + "; }";
    std::string command = env_dump;
    std::string printf_builtin = "command printf";
    if (is_bash(shell) && builtin_dump_works(shell)) {
        const std::string builtin_dump =
            "__kest_dump=0; { for __kest_name in \"${!LI_@}\"; do"
            " if [[ -R $__kest_name ]]; then __kest_dump=1; break; fi;"
            " if [[ ${!__kest_name@a} == *x* && ${!__kest_name@a} != *[aA]* ]]; then"
            " builtin printf '%s=%s\\0' \"$__kest_name\" \"${!__kest_name}\" || { __kest_dump=1; break; }; fi; done;"
            " } > " + partial + " 2>/dev/null && (( __kest_dump == 0 ))";
        command = "{ builtin eval " + shell_quote(builtin_dump) + " || " + env_dump + "; }";
        printf_builtin = "builtin printf";
    }
    if (timeout < 0)
        command += " && command mv -f " + partial + " " + shell_quote(files.output);
    else
        command = "{ " + command + " && " + printf_builtin + " '%s\\0' " + shell_quote(files.closing) + " >> " + partial +
                  " 2>/dev/null; } || exit " + std::to_string(DUMP_FAILED);
    return command + "\n";
}

// Whether the dump at `path` ends with the entry `closing`: then that entry is cut off, and the
// file holds the shell's environment alone. Never follows a link.
bool take_closing_entry(const std::string& path, const std::string& closing)
{
    const unique_fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::string tail = '\0' + closing + '\0';
    const off_t size = st.st_size;
    if (size < static_cast<off_t>(tail.size()))
        return false;
    std::string found(tail.size(), '\0');
    const off_t at = size - static_cast<off_t>(tail.size());
    if (pread(fd.get(), &found[0], found.size(), at) != static_cast<ssize_t>(found.size()) || found != tail)
        return false;
    return ftruncate(fd.get(), at + 1) == 0;
}

// The shell starts in the engine's working directory or its nearest existing parent.
void enter_working_dir(session_t* session)
{
    const std::string cwd = existing_working_dir(env_get_string(session, "PWD"));
    if (cwd.empty())
        return;
    if (chdir(cwd.c_str()) != 0)
        LOG_CALL_FAILED(LogLevel::warning, errno, "_shellexec_execute_command: cannot change directory to %s: %s",
                        cwd.c_str());
    env_set_string(session, "PWD", cwd);
}

// The shell to start: `KEST_SHELL`, else the default.
std::string call_shell(session_t* session)
{
    std::string shell = env_get_string(session, "KEST_SHELL");
    return shell.empty() ? shellexec_default_shell() : shell;
}

// Starts the shell on `command`; -1 when no process could be made.
pid_t start_shell(std::string shell, std::string command)
{
    // Everything the child needs is prepared before it starts.
    std::vector<std::string> env_strings = child_environment();
    const std::vector<char*> envp = exec_pointers(env_strings);
    std::string arg_c = "-c";
    std::vector<char*> argv{&shell[0], &arg_c[0], &command[0], nullptr};

    fflush(nullptr);
    // posix_spawn does not copy the engine's memory as fork does. Where it cannot start the shell,
    // a forked child tries and ends with status 127, as a shell that cannot be started always has.
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        pid = fork();
        if (pid < 0) {
            print_log("_shellexec_execute_command: unable to allocate memory");
            return -1;
        }
        if (pid == 0) {
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    return pid;
}

// How the wait for the shell ended.
struct ShellEnd {
    int result = 0;      // -1 when a shell waited for without a time-out was ended by a signal
    bool killed = false; // the time-out ran out and the shell was killed
    int status = 0;      // the exit status of a shell that ended itself while it was waited for
};

// Polls the shell every 100 ms for `timeout` seconds; a shell still running then is killed with
// everything it started.
ShellEnd wait_with_timeout(session_t* session, pid_t pid, float timeout)
{
    ShellEnd end;
    const float ticks = timeout * 10;
    int n = 0;
    ChildWatch watch(pid);
    do {
        // A tick lasts 100 ms, or ends when the shell does.
        watch.wait(100);
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid && WIFEXITED(status))
            end.status = WEXITSTATUS(status);
        errno = 0;
        int probe = watch.probe();
        int probe_errno = probe == 0 ? 0 : errno;
        print_log("_shellexec_execute_command: second %d, querying process %d, kill returned %d. errno %d", n / 10,
                  pid, probe, probe_errno);
        if (probe != 0 && (probe_errno == ESRCH || probe_errno == EINTR)) {
            print_log("_shellexec_execute_command: process exited");
            return end;
        }
        ++n;
    } while (ticks > n);
    print_log("_shellexec_execute_command: process hangs, killing...");
    // Whatever the shell started goes with it.
    for (pid_t child : descendants(pid))
        kill(child, SIGKILL);
    kill(pid, SIGKILL);
    reap_after_kill(pid, watch);
    env_set_string(session, "KEST_SHELLEXEC_ERROR", "killed");
    end.killed = true;
    return end;
}

// Waits on the id itself: once the shell is collected its id may belong to another process, so it
// is never probed again. A caller that ignores SIGCHLD has its children reaped by the system: the
// wait then ends with ECHILD when the shell does, and how it ended is not known.
ShellEnd wait_until_end(pid_t pid)
{
    ShellEnd end;
    print_log("_shellexec_execute_command: regular waiting for process %d", pid);
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFSIGNALED(status)) {
        print_log("_shellexec_execute_command: process exited with an error status %d", WEXITSTATUS(status));
        end.result = -1;
    } else if (waited == pid && WIFEXITED(status)) {
        end.status = WEXITSTATUS(status);
    }
    return end;
}

// Gives the shell `-timeout` seconds, then lets it go on by itself; it is collected by a later call.
ShellEnd wait_then_leave(pid_t pid, float timeout)
{
    long tenths = static_cast<long>(-timeout * 10);
    print_log("_shellexec_execute_command: delayed kill activated: %ld", tenths * 100000);
    usleep(static_cast<useconds_t>(tenths) * 100000);
    if (waitpid(pid, nullptr, WNOHANG) == 0)
        pending_children().push_back(pid);
    return ShellEnd();
}

ShellEnd wait_for_shell(session_t* session, pid_t pid, float timeout)
{
    if (timeout > 0)
        return wait_with_timeout(session, pid, timeout);
    if (timeout == 0)
        return wait_until_end(pid);
    return wait_then_leave(pid, timeout);
}

// _shellexec_execute_command, and the file `undefined` made when the function is not defined
// (see call_command); "" for no such test.
int run_command(session_t* session, std::string script, const char* func, std::map<std::string, std::string>* vars,
                const std::string& undefined)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    const std::string folder = call_folder(session);
    print_log("_shellexec_execute_command: started");
    shellexec_reap_children();
    if (folder.empty()) {
        error("_shellexec_execute_command: no folder for the call's files: %s", tempfolder_refusal().c_str());
        return -1;
    }

    if (!func || !vars || script.empty() || !file_exists(script)) {
        print_log("_shellexec_execute_command: invalid arguments");
        return -1;
    }
    script = absolute_path(script);
    const Call call = parse_call(func);
    const CallFiles files = prepare_files(session, folder, *vars);
    if (!files.written) {
        if (!files.partial.empty())
            unlink(files.partial.c_str());
        own_file_not_written(session, files.init);
        return -1;
    }

    std::string command = call_command(session, script, call.function, files.init, undefined);
    const std::string engine = env_get_string(session, "ENGINE_DIR") + "/" + env_get_string(session, "ENGINE_BINARY");
    const bool dumps = !files.partial.empty() && is_file(engine);
    const std::string shell = call_shell(session);
    if (dumps)
        command += dump_command(shell, engine, files, call.timeout);

    enter_working_dir(session);
    const pid_t pid = start_shell(shell, command);
    if (pid < 0) {
        if (!files.partial.empty())
            unlink(files.partial.c_str());
        return -1;
    }
    g_child = pid;
    const ShellEnd end = wait_for_shell(session, pid, call.timeout);
    g_child = 0;

    bool complete = false;
    if (!files.partial.empty() && call.timeout >= 0) {
        // Only a complete dump is read back, known by its closing entry whatever the shell's exit
        // status (an EXIT trap may change it after the dump); never one of a shell killed at its
        // time-out. Anything else leaves a partial copy, which is removed.
        complete = dumps && !end.killed && take_closing_entry(files.partial, files.closing);
        if (!complete || rename(files.partial.c_str(), files.output.c_str()) != 0)
            unlink(files.partial.c_str());
        termination_forget_file(files.partial);
        // The function ran, and the shell could not write its results back: a file of the runner's
        // own, lost; where the folder had no room for them, the caller hears so.
        if (dumps && !end.killed && !complete && end.status == DUMP_FAILED) {
            struct stat init {};
            const long long need = (::stat(files.init.c_str(), &init) == 0 ? init.st_size : 0) + kFullBelow;
            const bool full = tempfolder_note_full(temp_folder_of(folder), 0, need);
            error("shellexec_execute: the results of the call cannot be written to %s%s", files.partial.c_str(),
                  full ? ": the folder is full" : "");
            env_set_string(session, "KEST_SHELLEXEC_ERROR", full ? "full" : "not read back");
            return -1;
        }
    }
    // A shell that ended itself before its dump (an `exit` in the script or the function) gives
    // no values back, but its exit status is the status of the call.
    if (!complete && end.status != 0)
        env_set_string(session, "KEST_SHELLEXEC_RETURN_CODE", std::to_string(end.status));
    if (end.result != 0)
        return end.result;
    print_log("_shellexec_execute_command: finished");
    return 0;
}

} // namespace

int _shellexec_execute_command(session_t* session, std::string script, char* func,
                               std::map<std::string, std::string>* vars)
{
    return run_command(session, std::move(script), func, vars, std::string());
}

int _shellexec_parse_envlist(session_t* session, std::map<std::string, std::string>* vars, std::string path)
{
    print_log("_shellexec_parse_envlist: started");
    long long size = 0;
    std::unique_ptr<char, void (*)(void*)> data(get_file(path, 1, &size), free);
    if (!data || size < 0 || strnlen(data.get(), static_cast<size_t>(size)) < 3) {
        print_log("_shellexec_parse_envlist: unable to read %s", path.c_str());
        return -1;
    }
    if (!session || !vars) {
        print_log("_shellexec_parse_envlist: invalid arguments");
        return -1;
    }

    const char* begin = data.get();
    const char* end = begin + size;
    while (begin < end) {
        const char* nul = static_cast<const char*>(memchr(begin, '\0', static_cast<size_t>(end - begin)));
        if (!nul)
            break; // the last entry without its NUL byte is ignored
        std::string entry(begin, nul);
        begin = nul + 1;
        size_t eq = entry.find('=');
        if (eq == std::string::npos || entry.compare(0, 3, "LI_") != 0)
            continue;
        std::string name = entry.substr(3, eq - 3);
        if (name.empty() || name == "KEST_MEDIA")
            continue;
        if (eq > MAX_NAME_LENGTH || entry.size() - eq - 1 > MAX_VALUE_LENGTH) {
            print_log("_shellexec_parse_envlist: entry %.64s... is too long, skipped", entry.c_str());
            continue;
        }
        std::string value = entry.substr(eq + 1);
        auto known = vars->find(name);
        if (known != vars->end() && known->second == value)
            continue;
        env_set_string(session, name, value);
    }
    print_log("_shellexec_parse_envlist: finished");
    return 0;
}

namespace {

// Every property, session first and then the current layer, expanded without commands: what a
// call hands over.
std::map<std::string, std::string> handover_vars(session_t* session)
{
    std::map<std::string, std::string> vars;
    auto add_map = [&](env_t& env) {
        std::vector<std::string> names;
        for (const auto& item : env)
            names.push_back(item.first);
        for (const std::string& name : names) {
            std::string value = expand_operand(session, env_get_string_internal(&env, name), false);
            vars[name] = replaceAllSubstrings(value, "\"", "'");
        }
    };
    add_map(session->env);
    if (session->layer)
        add_map(session->layer->properties);
    return vars;
}

// What the shell says of a plug-in file that it cannot parse ("line 4: syntax error near unexpected
// token `}'", the copy's own name left out), asked once a run for each shell and content; "" when
// it parses or cannot be asked.
std::string parse_failure(const std::string& shell, const std::string& script)
{
    long long size = 0;
    const std::unique_ptr<char, void (*)(void*)> data(get_file(script, 1, &size), free);
    if (!data || size <= 0)
        return std::string();
    const std::string content(data.get(), static_cast<size_t>(size));
    static std::map<std::string, std::string> answers;
    const std::string key = shell + '\0' + content;
    const auto known = answers.find(key);
    if (known != answers.end())
        return known->second;
    int rc = 0;
    // The shell itself, with no other shell to start it.
    std::string said = get_program_output_and_errors({shell, "-n", script}, &rc);
    std::string failure;
    if (rc > 0) {
        said.erase(std::min(said.find('\n'), said.size()));
        if (said.compare(0, script.size() + 2, script + ": ") == 0)
            said.erase(0, script.size() + 2);
        if (!said.empty() && said[0] >= '0' && said[0] <= '9')
            said.insert(0, "line "); // sh gives the bare number
        for (char& c : said)
            if (static_cast<unsigned char>(c) < 0x20)
                c = '?';
        failure = said.empty() ? "the shell gives no reason" : said;
        if (content.find("\r\n") != std::string::npos)
            failure += "; its lines end with CR LF";
    }
    answers.emplace(key, failure);
    return failure;
}

// The mistake of a call (`calls`: "the function F of ", or "") whose plug-in file the package store
// does not hold, and of one whose plug-in file does not parse: a step and the check before the
// first step word them alike.
std::string not_held_mistake(const std::string& calls, const std::string& file, const std::string& container)
{
    return calls + "the shell plug-in " + file + " (container \"" + container +
           "\"), which the package store does not hold";
}

std::string unparsed_mistake(const std::string& calls, const std::string& file, const std::string& failure)
{
    return calls + "the shell plug-in " + file + ", which does not parse (" + failure + ")";
}

} // namespace

int shellexec_execute(session_t* session, cab_t* store, plugin_t* plugin)
{
    return shellexec_execute_step(session, store, plugin, nullptr);
}

int shellexec_execute_step(session_t* session, cab_t* store, plugin_t* plugin, std::string* mistake)
{
    if (!session || !plugin || !plugin->func) {
        print_log("shellexec_execute: can't start");
        return 1;
    }
    print_log("shellexec_execute: started");
    env_remove(session, "KEST_SHELLEXEC_ERROR", false);
    shellexec_reap_children();

    const std::string folder = call_folder(session);
    if (folder.empty()) {
        error("shellexec_execute: no folder for the call's files: %s", tempfolder_refusal().c_str());
        return 1;
    }
    const std::string output_path = folder + "/" + OUTPUT_FILE;
    const std::string extracted_path = folder + "/" + SCRIPT_FILE;
    unlink(output_path.c_str());
    unlink(extracted_path.c_str());
    termination_add_file(extracted_path);

    const std::string file = plugin->file ? plugin->file : "";
    // The function as the lines about the call name it: the name it starts with, else its text.
    std::string function = plugin->func;
    function.erase(std::min(function.find(':'), function.size()));
    if (!called_name(function).empty())
        function = called_name(function);
    const std::string calls = function.empty() ? std::string() : "the function " + function + " of ";
    std::string script;
    bool from_package = plugin->component && store;
    if (from_package && plugin->component[0] && session->layer) {
        script = layer_folder(session) + "/" + file;
        // A layer's script runs only when the running (or calling) user put it there.
        const std::string temp_folder = env_get_string(session, "TEMP_FOLDER");
        if (temp_folder.empty() || tempfolder_check(session) != 0 ||
            tempfolder_check_entry(absolute_path(temp_folder),
                                   std::string(session->layer->id ? session->layer->id : "") + "/" + file) < 0) {
            error("shellexec_execute: refusing to run %s", script.c_str());
            return 1;
        }
    } else if (from_package) {
        const char* container = plugin->component;
        if (mistake && !store_file_exists(store, container, file.c_str())) {
            *mistake = not_held_mistake(calls, file, container);
            print_log("shellexec_execute: %s", mistake->c_str());
            return 1;
        }
        if (store_file_extract(session, store, container, file.c_str(), extracted_path.c_str()) != 0 &&
            store_file_exists(store, container, file.c_str())) {
            own_file_not_written(session, extracted_path);
            return 1;
        }
        script = extracted_path;
    } else {
        script = expand_operand(session, file, true);
    }
    print_log("shellexec_execute: shell script:[%s], function:[%s]", script.c_str(), plugin->func);

    // A plug-in file of the package that a step names must parse, and define what the step calls.
    const bool checked = mistake && from_package;
    if (checked) {
        const std::string failure = parse_failure(call_shell(session), script);
        if (!failure.empty()) {
            *mistake = unparsed_mistake(calls, file, failure);
            print_log("shellexec_execute: %s", mistake->c_str());
            return 1;
        }
    }
    const std::string undefined = checked ? folder + "/" + UNDEFINED_FILE : std::string();
    if (checked) {
        unlink(undefined.c_str());
        termination_add_file(undefined);
    }

    std::map<std::string, std::string> vars = handover_vars(session);

    int result = 0;
    if (run_command(session, script, plugin->func, &vars, undefined) == -1) {
        print_log("_shellexec_execute_script: unable to execute command");
        result = 1;
    } else if (_shellexec_parse_envlist(session, &vars, output_path) == -1) {
        print_log("_shellexec_execute_script: unable to read output file");
        result = 1;
    } else {
        std::string code = env_get_string(session, "KEST_SHELLEXEC_RETURN_CODE");
        if (!code.empty() && code != "0") {
            print_log("_shellexec_execute_script: script was executed with error");
            result = 1;
        }
    }
    if (checked) {
        struct stat st {};
        if (lstat(undefined.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            *mistake = "the function " + function + ", which the shell plug-in " + file + " does not define";
            print_log("shellexec_execute: %s", mistake->c_str());
            result = 1;
        }
        unlink(undefined.c_str());
        termination_forget_file(undefined);
    }
    return result;
}

std::string shellexec_called_name(const std::string& func)
{
    return called_name(func.substr(0, func.find(':')));
}

std::vector<std::string> shellexec_undefined_functions(session_t* session, cab_t* store, const std::string& container,
                                                       const std::string& file, const std::vector<std::string>& names,
                                                       std::string& mistake)
{
    std::vector<std::string> undefined;
    const std::string folder = session && store && !names.empty() ? call_folder(session) : std::string();
    if (folder.empty())
        return undefined;
    if (!store_file_exists(store, container.c_str(), file.c_str())) {
        mistake = not_held_mistake("the function " + names.front() + " of ", file, container);
        return undefined;
    }
    const std::string script = folder + "/" + SCRIPT_FILE;
    const std::string init = folder + "/" + INIT_FILE;
    const std::string listed = folder + "/" + UNDEFINED_FILE;
    for (const std::string& made : {script, init, listed}) {
        unlink(made.c_str());
        termination_add_file(made);
    }
    store_file_extract(session, store, container.c_str(), file.c_str(), script.c_str());
    const std::string shell = call_shell(session);
    const std::string failure = parse_failure(shell, script);
    if (!failure.empty()) {
        mistake = unparsed_mistake("the function " + names.front() + " of ", file, failure);
    } else if (write_private_file(folder, INIT_FILE, handover_text(session, handover_vars(session)))) {
        // Sourced as a call sources it, its output and input out of the way; the names are shell
        // names, each one word.
        std::string command = ". " + shell_quote(init) + "\n. " + shell_quote(script) + " </dev/null >/dev/null 2>&1\n" +
                              "for __kest_name in";
        for (const std::string& name : names)
            command += " " + name;
        command += "; do command -v \"$__kest_name\" >/dev/null 2>&1 || printf '%s\\n' \"$__kest_name\" >> " +
                   shell_quote(listed) + "; done\n";
        enter_working_dir(session);
        const pid_t pid = start_shell(shell, command);
        if (pid > 0) {
            g_child = pid;
            wait_until_end(pid);
            g_child = 0;
            struct stat st {};
            if (lstat(listed.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                undefined = readContentOfTextFile(listed);
        }
    }
    for (const std::string& made : {script, init, listed}) {
        unlink(made.c_str());
        termination_forget_file(made);
    }
    print_log("shellexec_undefined_functions: %s defines %zu of the %zu functions the steps call%s", file.c_str(),
              names.size() - undefined.size(), names.size(), mistake.empty() ? "" : " (not asked)");
    return undefined;
}

std::size_t shellexec_handover_size(session_t* session)
{
    return session ? handover_text(session, handover_vars(session)).size() : 0;
}

void shellexec_remove_private_folder()
{
    // Only system calls from here on: this runs in the interrupt handler too.
    if (!g_private_folder[0] || g_private_owner != getpid())
        return;
    const int saved_errno = errno;
    // Only plain files are made here; each is unlinked, never followed. Entries unlinked while the
    // folder is read may hide others from that pass, so a folder that stays non-empty is read again.
    for (int pass = 0; pass < 3; ++pass) {
        int dir = openat(g_private_base, g_private_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0)
            break;
        alignas(8) char buffer[4096];
        for (;;) {
            long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (long offset = 0; offset < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
                offset += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                    continue;
                unlinkat(dir, name, 0);
            }
        }
        close(dir);
        if (unlinkat(g_private_base, g_private_name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY)
            break;
    }
    close(g_private_base);
    g_private_base = -1;
    // Left in place (a failed removal), it is the next run's to remove.
    close(g_private_lock);
    g_private_lock = -1;
    g_private_folder[0] = 0;
    g_private_owner = 0;
    errno = saved_errno;
}
