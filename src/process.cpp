#include "process.h"

#include "fileops.h"
#include "log.h"
#include "secret.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// The ids of the running processes: the entries of /proc named by a positive number.
std::vector<long> proc_ids()
{
    std::vector<long> ids;
    unique_dir dir(opendir("/proc"));
    if (!dir)
        return ids;
    while (struct dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long id = strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && !*end && id > 0)
            ids.push_back(id);
    }
    return ids;
}

// Exit status of a wait status: the exit code; 128 + signal for a killed shell; -1 for failure.
int exit_status(int wait_status)
{
    if (wait_status == -1)
        return -1;
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// Points standard error at /dev/null for the life of the object and puts it back afterwards.
class StderrSilencer {
public:
    StderrSilencer()
    {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0)
            return;  // the command keeps our standard error
        unique_fd null_owner(null_fd);
        m_saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        m_was_closed = m_saved < 0 && errno == EBADF;
        if (m_saved < 0 && !m_was_closed)
            return;
        if (dup2(null_fd, STDERR_FILENO) >= 0)
            m_active = true;
        else if (m_saved >= 0) {
            close(m_saved);
            m_saved = -1;
        }
    }
    ~StderrSilencer()
    {
        if (!m_active)
            return;
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
        } else if (m_was_closed) {
            close(STDERR_FILENO);
        }
    }
    StderrSilencer(const StderrSilencer&) = delete;
    StderrSilencer& operator=(const StderrSilencer&) = delete;

private:
    int m_saved = -1;
    bool m_was_closed = false;
    bool m_active = false;
};

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

} // namespace

std::string shell_quote(const std::string& value)
{
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string get_command_output(const std::string& command, int* rc, bool /*flag*/, const std::string& /*text*/)
{
    std::string output;
    if (rc)
        *rc = -1;
    if (has_nul(command)) {
        error("get_command_output: cannot execute command '%s': %s", secret_mask_url_passwords(command).c_str(),
              "command holds a NUL byte");
        return output;
    }

    StderrSilencer silencer;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "get_command_output: cannot execute command '%s': %s",
                        secret_mask_url_passwords(command).c_str());
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = pclose(pipe);
    if (rc)
        *rc = exit_status(status);
    return output;
}

std::vector<char*> exec_pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

namespace {

// The program's standard output, its standard error discarded or, with `merge_errors`, sent along;
// `rc` (when given) gets its exit status, -1 when it could not be started.
std::string program_output(const std::vector<std::string>& argv, bool merge_errors, int* rc)
{
    std::string output;
    if (rc)
        *rc = -1;
    if (argv.empty())
        return output;
    for (const std::string& arg : argv) {
        if (has_nul(arg)) {
            error("get_program_output: cannot execute %s: %s", argv[0].c_str(), "an argument holds a NUL byte");
            return output;
        }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "get_program_output: cannot execute %s: %s", argv[0].c_str());
        return output;
    }
    unique_fd read_end(fds[0]);
    unique_fd write_end(fds[1]);
    std::vector<std::string> args = argv;
    const std::vector<char*> arg_pointers = exec_pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    if (merge_errors)
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    fflush(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (spawned != 0) {
        LOG_CALL_FAILED(LogLevel::error, spawned, "get_program_output: cannot execute %s: %s", argv[0].c_str());
        return output;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return output;
    }
    if (rc)
        *rc = exit_status(status);
    return output;
}

} // namespace

std::string get_program_output(const std::vector<std::string>& argv)
{
    return program_output(argv, false, nullptr);
}

std::string get_program_output_and_errors(const std::vector<std::string>& argv, int* rc)
{
    return program_output(argv, true, rc);
}

int execute_args(const std::string& command, const std::string& arguments)
{
    print_log("execute_args: command %s, arguments %s", secret_mask_url_passwords(command).c_str(),
              secret_mask_url_passwords(arguments).c_str());
    std::string line = arguments.empty() ? command : command + " " + arguments;
    if (has_nul(line)) {
        error("execute_args: command holds a NUL byte, not run");
        return -1;
    }
    int status = system(line.c_str());
    print_log("execute_args: return code is %d", status);
    return exit_status(status);
}

namespace {

// The live processes of the process group `group`: those that ended and wait to be collected by
// whoever holds them (a parent, or the namespace's first process) do nothing any more.
std::vector<int> live_group_members(pid_t group)
{
    std::vector<int> members;
    for (const process_ids_t& process : get_process_ids())
        if (process.pgrp == group && process.state != 'Z' && process.state != 'X')
            members.push_back(process.pid);
    return members;
}

// Waits until the process group `group` has no live process left, looking every 50 ms; whether
// any was left to wait for.
bool wait_for_group(pid_t group)
{
    std::vector<int> members = live_group_members(group);
    if (members.empty())
        return false;
    std::string ids;
    for (int member : members)
        ids += (ids.empty() ? "" : " ") + std::to_string(member);
    print_log("execute_args: the command's process group %d still runs (%s): waiting for it to end",
              static_cast<int>(group), ids.c_str());
    while (!live_group_members(group).empty()) {
        struct timespec step = {0, 50L * 1000000L};
        nanosleep(&step, nullptr);
    }
    print_log("execute_args: the command's process group %d ended", static_cast<int>(group));
    return true;
}

// Whether the last command run in a process group of its own went on after its shell was killed
// (execute_group_went_on).
bool g_group_went_on = false;

// The shell run of execute_args_to and execute_group: `group` makes the shell the leader of a
// process group of its own and waits for the group as execute_group says.
// The most of a command's standard error kept for its caller: its end.
constexpr size_t kErrorsKept = 64 * 1024;

// What a command wrote to its standard error (the file `from`), copied to `output` when that is
// open, and in `errors` its first and its last kErrorsKept bytes (a line "..." between them when
// it wrote more): an error said early stays, and so does the end.
void hand_over_errors(int from, int output, std::string& errors)
{
    if (lseek(from, 0, SEEK_SET) != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "execute_args: the command's standard error cannot be read: %s");
        return;
    }
    std::string head;
    std::string tail;
    bool dropped = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (output >= 0)
            (void)fd_write_all(output, buffer, static_cast<size_t>(n));
        const size_t size = static_cast<size_t>(n);
        const size_t to_head = std::min(size, kErrorsKept - head.size());
        head.append(buffer, to_head);
        tail.append(buffer + to_head, size - to_head);
        if (tail.size() > 2 * kErrorsKept) {
            tail.erase(0, tail.size() - kErrorsKept);
            dropped = true;
        }
    }
    if (tail.size() > kErrorsKept) {
        tail.erase(0, tail.size() - kErrorsKept);
        dropped = true;
    }
    errors = head + (dropped ? "\n...\n" : "") + tail;
}

int run_shell_command(const std::string& command, int output, std::string* captured, bool group,
                      std::string* errors = nullptr, bool c_locale = false)
{
    print_log("execute_args: command %s, output %s", secret_mask_url_passwords(command).c_str(),
              captured ? "read" : output < 0 ? "discarded" : "into the log");
    if (has_nul(command)) {
        error("execute_args: command holds a NUL byte, not run");
        return -1;
    }
    unique_fd read_end;
    unique_fd write_end;
    if (captured) {
        captured->clear();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            LOG_CALL_FAILED(LogLevel::error, errno, "execute_args: cannot run /bin/sh: %s");
            return -1;
        }
        read_end = unique_fd(fds[0]);
        write_end = unique_fd(fds[1]);
    }
    // Standard error into a file of no name, read once the command has ended: a process it left
    // running that holds it open keeps nobody waiting.
    unique_fd error_file;
    if (errors) {
        errors->clear();
        error_file = unique_fd(memfd_create("execute_errors", MFD_CLOEXEC));
        if (!error_file.ok())
            LOG_CALL_FAILED(LogLevel::error, errno, "execute_args: the command's standard error cannot be read: %s");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captured) {
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
        if (error_file.ok())
            posix_spawn_file_actions_adddup2(&actions, error_file.get(), STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, error_file.ok() ? error_file.get() : output, STDERR_FILENO);
    } else if (error_file.ok()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, error_file.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // As system(): the command gets SIGINT and SIGQUIT, the caller ignores them while it waits.
    // An interrupt the caller holds back (SIGINT blocked: a component's step), or one the command
    // never gets (its own process group: the terminal's Ctrl+C reaches the engine alone), is kept
    // blocked instead, never ignored: ignoring a signal drops it when it is pending, and it is to be
    // asked about once the step, or the command, is done.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    const bool hold_interrupt = group || sigismember(&mask, SIGINT) == 1;
    struct sigaction ignore {};
    struct sigaction old_int {};
    struct sigaction old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t mask_before = mask;
    if (hold_interrupt)
        sigprocmask(SIG_BLOCK, &interrupt, &mask_before);
    else
        sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    std::vector<std::string> args{"sh", "-c", command};
    const std::vector<char*> arg_pointers = exec_pointers(args);
    fflush(nullptr);
    pid_t pid = -1;
    std::vector<std::string> variables;
    if (c_locale) {
        for (char** entry = environ; entry && *entry; ++entry)
            if (std::strncmp(*entry, "LC_ALL=", 7) != 0)
                variables.emplace_back(*entry);
        variables.emplace_back("LC_ALL=C");
    }
    const std::vector<char*> variable_pointers = exec_pointers(variables);
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, arg_pointers.data(),
                                    c_locale ? variable_pointers.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    int status = -1;
    if (group)
        g_group_went_on = false;
    if (spawned == 0) {
        if (captured) {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
                if (n > 0)
                    captured->append(buffer, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    break;
            }
        }
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The shell or its command ended by a signal: what they started may still be at work.
        if (group && status != -1 && exit_status(status) >= 128) {
            const bool outlived = wait_for_group(pid);
            g_group_went_on = WIFSIGNALED(status) && outlived;
        }
        if (error_file.ok())
            hand_over_errors(error_file.get(), captured ? -1 : output, *errors);
    } else {
        LOG_CALL_FAILED(LogLevel::error, spawned, "execute_args: cannot run /bin/sh: %s");
    }
    sigaction(SIGQUIT, &old_quit, nullptr);
    if (hold_interrupt)
        sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    else
        sigaction(SIGINT, &old_int, nullptr);
    print_log("execute_args: return code is %d", status);
    return exit_status(status);
}

} // namespace

int execute_args_to(const std::string& command, int output)
{
    return run_shell_command(command, output, nullptr, false);
}

int execute_group(const std::string& command, int output, std::string* captured, bool c_locale)
{
    return run_shell_command(command, output, captured, true, nullptr, c_locale);
}

int execute_group_errors(const std::string& command, int output, std::string& errors, bool c_locale)
{
    return run_shell_command(command, output, nullptr, true, &errors, c_locale);
}

int execute_group_read(const std::string& command, std::string& captured, std::string& errors, bool c_locale)
{
    return run_shell_command(command, -1, &captured, true, &errors, c_locale);
}

bool execute_group_went_on()
{
    return g_group_went_on;
}

namespace {

long long monotonic_ms()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

ChildWatch::ChildWatch(pid_t pid) : m_pid(pid)
{
#ifdef SYS_pidfd_open
    m_pidfd = unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
}

bool ChildWatch::ended() const
{
    siginfo_t info {};
    // WNOWAIT: the child stays to be collected by the caller.
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == m_pid;
}

bool ChildWatch::wait(int ms)
{
    const long long deadline = monotonic_ms() + std::max(ms, 0);
    if (m_pidfd.ok()) {
        struct pollfd watch = {m_pidfd.get(), POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(std::max(0LL, deadline - monotonic_ms())));
        return ready > 0 || ended();
    }
    // Without a pidfd the child is looked at every few milliseconds.
    for (;;) {
        if (ended())
            return true;
        const long long left = deadline - monotonic_ms();
        if (left <= 0)
            return false;
        struct timespec step = {0, static_cast<long>(std::min(left, 5LL)) * 1000000L};
        if (nanosleep(&step, nullptr) != 0 && errno == EINTR)
            return ended();
    }
}

int ChildWatch::probe() const
{
#ifdef SYS_pidfd_send_signal
    if (m_pidfd.ok())
        return static_cast<int>(syscall(SYS_pidfd_send_signal, m_pidfd.get(), 0, nullptr, 0));
#endif
    return kill(m_pid, 0);
}

std::map<int, std::string> get_process_list()
{
    std::map<int, std::string> processes;
    for (long id : proc_ids()) {
        char target[4096] = {};
        ssize_t len = readlink(("/proc/" + std::to_string(id) + "/exe").c_str(), target, sizeof target - 1);
        if (len < 0)
            continue;  // ended meanwhile, or not ours to read
        processes[static_cast<int>(id)] = std::string(target);
    }
    return processes;
}

std::vector<process_ids_t> get_process_ids()
{
    std::vector<process_ids_t> processes;
    for (long id : proc_ids()) {
        unique_file file(std::fopen(("/proc/" + std::to_string(id) + "/stat").c_str(), "re"));
        if (!file)
            continue; // ended meanwhile
        char line[1024];
        const bool read = std::fgets(line, sizeof line, file.get()) != nullptr;
        file.reset();
        // "pid (name) state ppid pgrp session ...": the name may hold blanks and ")"
        const char* close_paren = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        if (close_paren && std::sscanf(close_paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4)
            processes.push_back({static_cast<int>(id), static_cast<int>(ppid), static_cast<int>(session),
                                 static_cast<int>(pgrp), state});
    }
    return processes;
}

namespace {

bool host_name_character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Whether the host name can stand as one folder name of a path as it is: letters, digits, ".",
// "_" and "-" only, at most HOST_NAME_MAX bytes, and neither "." nor "..".
bool path_inert_host_name(const std::string& name)
{
    return !name.empty() && name.size() <= HOST_NAME_MAX && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), host_name_character);
}

} // namespace

std::string get_hostname()
{
    // HOSTNAME comes from outside and names a folder of the installer data: one that could lead
    // out of it ("/", "..", a line end) is not taken.
    const char* env = getenv("HOSTNAME");
    if (env && *env) {
        if (path_inert_host_name(env))
            return env;
        print_log("get_hostname: HOSTNAME is not a plain host name, the machine's name is taken");
    }
    // What the "hostname" command prints, without starting it.
    std::string name(HOST_NAME_MAX + 1, '\0');
    if (gethostname(&name[0], name.size()) != 0)
        return std::string();
    name.resize(strnlen(name.c_str(), name.size()));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    // The machine's own name is held to the same rule: another character, and a name of dots
    // only, becomes "_".
    const bool dots_only = name.find_first_not_of('.') == std::string::npos;
    for (char& c : name)
        if (!host_name_character(c) || dots_only)
            c = '_';
    return name;
}

std::string get_username()
{
    const char* user = getenv("USER");
    if (!user)
        return "root";
    return std::string(user, strnlen(user, 32));
}

std::string get_userhome()
{
    if (getenv("SUDO_USER")) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::string buffer(16384, '\0');
        if (getpwuid_r(getuid(), &pw, &buffer[0], buffer.size(), &found) == 0 && found && found->pw_dir)
            return found->pw_dir;
    }
    const char* home = getenv("HOME");
    return home ? home : "";
}

std::string get_arch()
{
    struct utsname names {};
    if (uname(&names) != 0) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::error, err, "Can't get machine hardware name: %s\n");
        return "";
    }
    return names.machine;
}

std::string get_proc_arch() { return "MORVA64"; }

int get_window_width()
{
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 80;
    if (size.ws_col < 10 || size.ws_col > 80)
        return 80;
    return size.ws_col;
}

void print_dashes()
{
    std::string ruler(static_cast<size_t>(get_window_width()), '-');
    ruler += '\n';
    fputs(ruler.c_str(), stdout);
}

std::string wrap_text(const std::string& text, int width)
{
    std::string out;
    const size_t n = text.size();
    std::string line;
    size_t line_start = 0;  // index in text of line[0]
    long budget = width;
    int open = 0;  // continuation bytes still due in the current UTF-8 sequence

    auto start_line = [&](size_t at) {
        line.clear();
        line_start = at;
        budget = width;
        open = 0;
    };

    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            line += '\n';
            out += line;
            start_line(i + 1);
            i++;
            continue;
        }
        line += static_cast<char>(c);
        bool full = false;
        if (open > 0 && c >= 0x80 && c <= 0xBF) {
            if (--open == 0)
                full = static_cast<long>(line.size()) >= budget - 1;
        } else if (c >= 0xF0) {
            budget += 3;
            open = 3;
        } else if (c >= 0xE0) {
            budget += 1;
            open = 2;
        } else if (c >= 0xC0) {
            budget += 1;
            open = 1;
        } else {
            open = 0;
            full = static_cast<long>(line.size()) >= budget;
        }
        if (!full) {
            i++;
            continue;
        }

        size_t next = i + 1;
        if (next < n && (text[next] == ' ' || text[next] == '\n')) {
            next++;  // the blank or newline that follows is the break
        } else if (line.back() == ' ') {
            // break after the blank the line already ends with
        } else {
            size_t blank = line.rfind(' ');
            if (blank != std::string::npos && blank >= 1) {
                next = line_start + blank + 1;
                line.erase(blank);
            }
        }
        out += line;
        out += '\n';
        start_line(next);
        i = next;
    }
    out += line;
    return out;
}

int print_string(const std::string& text)
{
    std::string wrapped = wrap_text(text, get_window_width());
    fwrite(wrapped.data(), 1, wrapped.size(), stdout);
    fflush(stdout);
    return 0;
}

int append_days(char* buffer, std::size_t size, int days)
{
    if (!buffer || size == 0)
        return 0;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm local {};
    if (!localtime_r(&seconds, &local))
        return 0;
    local.tm_mday += days;
    time_t later = mktime(&local);
    struct tm result {};
    if (later == static_cast<time_t>(-1) || !localtime_r(&later, &result))
        return 0;
    size_t written = strftime(buffer, size, "%B %d, %Y", &result);
    if (written == 0)
        buffer[0] = '\0';
    return static_cast<int>(written);
}

int get_last_error_code() { return errno; }
