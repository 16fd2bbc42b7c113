// suexec: commands run as another user through su on a pseudo-terminal or through sudo.
#include "suexec.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "log.h"
#include "process.h"
#include "secret.h"
#include "session.h"

static char su_prompt_default[] = "Password:";
char* SU_PROMPT = su_prompt_default;
int SU_PROMPT_TIMEOUT = -1;
const char* SUEXEC_SU_PATH = "/bin/su";
const char* SUEXEC_SUDO_PATH = "sudo";
int SUEXEC_WAIT_POLLS = 10000;
int SUEXEC_PROMPT_LIMIT = 60000;
char SUEXEC_SUDO_PROMPT[] = "[kest sudo] password: ";

namespace {

// Sends `password` and a line feed; the text is wiped from memory afterwards.
bool send_password(int fd, const char* password)
{
    std::string line = std::string(password ? password : "") + "\n";
    bool ok = fd_write_all(fd, line);
    explicit_bzero(&line[0], line.size());
    return ok;
}

// The su argument vector: su - <login> -c <command>.
void exec_su(const char* login, const char* command)
{
    const char* argv[] = {SUEXEC_SU_PATH, "-", login, "-c", command, nullptr};
    execv(SUEXEC_SU_PATH, const_cast<char* const*>(argv));
}

// Kills every process of the session `sid` (su and whatever it started), leader included.
void kill_session(pid_t sid)
{
    for (const process_ids_t& process : get_process_ids())
        if (process.session == sid)
            kill(static_cast<pid_t>(process.pid), SIGKILL);
    kill(-sid, SIGKILL);
    kill(sid, SIGKILL);
}

// Ends a child that is no longer wanted and collects it.
void kill_and_reap(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int exit_status_byte(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

// The time a prompt wait may take, in milliseconds: SU_PROMPT_TIMEOUT, and never without end.
int prompt_wait_limit()
{
    return SU_PROMPT_TIMEOUT < 0 ? SUEXEC_PROMPT_LIMIT : SU_PROMPT_TIMEOUT;
}

long long now_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads `fd` until `prompt` has appeared in what was read, the descriptor ends (the other side
// closed: su or sudo has ended) or `limit_ms` have passed. Everything read is appended to `seen`
// (the last 64 KiB of it are kept). True when the prompt appeared.
bool read_until_prompt(int fd, const char* prompt, int limit_ms, std::string& seen)
{
    constexpr size_t kKept = 64 * 1024;
    const long long deadline = now_ms() + (limit_ms < 0 ? 0 : limit_ms);
    for (;;) {
        if (seen.find(prompt) != std::string::npos)
            return true;
        const long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN | POLLPRI, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[1024];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
        if (seen.size() > kKept)
            seen.erase(0, seen.size() - kKept);
    }
}

// Reads and drops whatever the terminal holds, without waiting, so that a command writing to it
// never blocks on a full terminal while the engine waits for it.
void drain(int fd)
{
    char buffer[1024];
    struct pollfd pfd = {fd, POLLIN, 0};
    while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) && read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

int wait_for_prompt(int fd, char* prompt)
{
    if (fd < 0 || !prompt)
        return 1;
    std::string seen;
    const bool found = read_until_prompt(fd, prompt, prompt_wait_limit(), seen);
    explicit_bzero(&seen[0], seen.size());
    return found ? 0 : 1;
}

int su_execute_command_forkpty(const char* login, const char* password, const char* command)
{
    print_log("su_execute_command_forkpty: started");
    if (!login || !command)
        return 1;
    int master_fd = -1;
    pid_t pid = forkpty(&master_fd, nullptr, nullptr, nullptr);
    if (pid < 0) {
        print_log("su_execute_command_forkpty: can't create new process.");
        return 1;
    }
    if (pid == 0) {
        exec_su(login, command);
        print_log("su_execute_command_forkpty: can't create new terminal");
        _exit(1);
    }
    unique_fd master(master_fd);

    // Wait for su's first output.
    bool got_output = false;
    char buffer[1024];
    for (int pass = 0; pass < 512 && !got_output; ++pass) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(master.get(), &set);
        struct timeval tv = {0, 10};
        int ready = select(master.get() + 1, &set, nullptr, nullptr, &tv);
        if (ready < 0 && errno != EINTR) {
            print_log("su_execute_command_forkpty: can't select terminal descriptor.");
            kill_and_reap(pid);
            return 1;
        }
        if (ready > 0) {
            got_output = true;
            break;
        }
        usleep(1000);
    }
    if (!got_output) {
        kill_and_reap(pid);
        print_log("su_execute_command_forkpty: can't read su command prompt.");
        return 1;
    }

    // The password goes only to su's prompt, which is not shown. A su that asks nothing (su run
    // by root) never gets it: what it printed is shown instead, and the user answers whatever comes.
    std::string seen;
    if (read_until_prompt(master.get(), SU_PROMPT, prompt_wait_limit(), seen)) {
        send_password(master.get(), password);
    } else {
        print_log("su_execute_command_forkpty: no password prompt, the password is not sent");
        fd_write_all(STDOUT_FILENO, seen);
    }
    explicit_bzero(&seen[0], seen.size());

    // Relay su's terminal to the user until su ends. Standard input is relayed while it is open
    // and not at its end.
    bool watch_stdin = fcntl(STDIN_FILENO, F_GETFD) != -1;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(master.get(), &set);
        if (watch_stdin)
            FD_SET(STDIN_FILENO, &set);
        int top = master.get() > STDIN_FILENO ? master.get() : STDIN_FILENO;
        struct timeval tv = {0, 10};
        int ready = select(top + 1, &set, nullptr, nullptr, &tv);
        if (ready < 0 && errno != EINTR) {
            print_log("su_execute_command_forkpty: can't select terminal descriptor.");
            kill_and_reap(pid);
            return 1;
        }
        if (ready > 0 && FD_ISSET(master.get(), &set)) {
            ssize_t n = read(master.get(), buffer, 1023);
            if (n > 0)
                fd_write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n));
        } else if (ready > 0 && watch_stdin && FD_ISSET(STDIN_FILENO, &set)) {
            ssize_t n = read(STDIN_FILENO, buffer, 1024);
            if (n > 0)
                fd_write_all(master.get(), buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                watch_stdin = false;
        }
        usleep(100);
    }
    // What su printed last is still in the terminal's buffer: show it too.
    int flags = fcntl(master.get(), F_GETFL);
    if (flags >= 0 && fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) == 0) {
        ssize_t n;
        while ((n = read(master.get(), buffer, 1023)) > 0)
            fd_write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n));
    }
    master.reset();
    int code = exit_status_byte(status);
    print_log("su_execute_command_forkpty: child process exited with status %d", code);
    return code;
}

int su_execute_command(session_t* session, const char* login, const char* password, const char* command)
{
    print_log("su_execute_command: started");
    if (!login || !command)
        return 1;

    unique_fd master(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) {
        print_log("su_execute_command: opening master device failed");
        return 1;
    }
    char slave_name[64];
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
        // "commandy" stays: log readers match this line as it is.
        print_log("su_execute_commandy: ptsname failed");
        return 1;
    }
    print_log("su_execute_command: opening slave device: %s", slave_name);
    unique_fd slave(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
        print_log("su_execute_command: opening slave device failed");
        return 1;
    }
    print_log("su_execute_command: opened slave device successfully");

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        print_log("su_execute_command: vfork failed");
        return 1;
    }
    if (pid == 0) {
        // su gets a session of its own with the terminal as its controlling terminal, so that
        // everything it starts can be ended together.
        setsid();
        ioctl(slave.get(), TIOCSCTTY, 0);
        dup2(slave.get(), STDIN_FILENO);
        dup2(slave.get(), STDOUT_FILENO);
        dup2(slave.get(), STDERR_FILENO);
        exec_su(login, command);
        print_log("su_execute_command: execv failed");
        _exit(1);
    }

    // Only su keeps the terminal's slave side open: when su ends, the wait below sees the hang-up
    // instead of waiting for a prompt that never comes.
    slave.reset();

    print_log("su_execute_command: waiting for password prompt");
    int prompt = wait_for_prompt(master.get(), SU_PROMPT);
    print_log("su_execute_command: wait_for_prompt returned %d", prompt);
    // Only su's own prompt gets the password: a su that asks nothing (su run by root) would hand
    // it to the command's standard input.
    if (prompt == 0) {
        print_log("su_execute_command: sending password");
        send_password(master.get(), password);
    } else {
        print_log("su_execute_command: no password prompt, the password is not sent");
    }
    print_log("su_execute_command: waiting for child to finish");

    int status = 0;
    bool ended = false;
    // The wait is counted on the clock, not in polls: on a loaded machine a poll takes longer
    // than its millisecond and the first su would get more time than it is given.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SUEXEC_WAIT_POLLS);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        else {
            drain(master.get());
            usleep(1000);
        }
    }
    if (!ended) {
        if (kest_root_marker_exists(session)) {
            while (!ended) {
                pid_t r = waitpid(pid, &status, WNOHANG);
                if (r == pid || (r < 0 && errno != EINTR))
                    ended = true;
                else {
                    drain(master.get());
                    usleep(1000);
                }
            }
        } else {
            // The first su must be gone, with everything it started, before the fallback su
            // runs: the command never runs twice.
            kill_session(pid);
            waitpid(pid, nullptr, 0);
            master.reset();
            return su_execute_command_forkpty(login, password, command);
        }
    }
    int code = exit_status_byte(status);
    print_log("su_execute_command: child process exited with status %d", code);
    return code;
}

int sudo_execute_command(const char* password, const char* command)
{
    print_log("sudo_execute_command: started");
    if (!command)
        return 1;
    int in_fds[2], err_fds[2];
    if (pipe2(in_fds, O_CLOEXEC) != 0)
        return 1;
    unique_fd read_end(in_fds[0]);
    unique_fd write_end(in_fds[1]);
    if (pipe2(err_fds, O_CLOEXEC) != 0)
        return 1;
    unique_fd err_read(err_fds[0]);
    unique_fd err_write(err_fds[1]);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        dup2(read_end.get(), STDIN_FILENO);
        dup2(err_write.get(), STDERR_FILENO);
        // A fixed prompt text of our own, so that the password goes only to sudo's own question.
        const char* argv[] = {SUEXEC_SUDO_PATH, "-S", "-p", SUEXEC_SUDO_PROMPT, "/bin/sh", "-c", command, nullptr};
        execvp(SUEXEC_SUDO_PATH, const_cast<char* const*>(argv));
        _exit(127);
    }
    read_end.reset();
    err_write.reset();

    // sudo may end before it reads the password: that must not end the engine with SIGPIPE.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    // sudo asks on its standard error. A sudo that asks nothing (root, or no password needed)
    // never gets the password: the command would read it from its standard input.
    std::string seen;
    if (read_until_prompt(err_read.get(), SUEXEC_SUDO_PROMPT, prompt_wait_limit(), seen)) {
        seen.erase(seen.find(SUEXEC_SUDO_PROMPT), strlen(SUEXEC_SUDO_PROMPT));
        send_password(write_end.get(), password);
    } else {
        print_log("sudo_execute_command: no password prompt, the password is not sent");
    }
    write_end.reset();
    sigaction(SIGPIPE, &previous, nullptr);
    fd_write_all(STDERR_FILENO, seen);

    // What sudo and the command write to their standard error is passed on until sudo ends.
    print_log("sudo_execute_command: parent process waiting for child");
    int status = 0;
    pid_t r = 0;
    char buffer[1024];
    for (;;) {
        r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        struct pollfd pfd = {err_read.get(), POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            const ssize_t n = read(err_read.get(), buffer, sizeof buffer);
            if (n > 0)
                fd_write_all(STDERR_FILENO, buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) {
                do
                    r = waitpid(pid, &status, 0);
                while (r < 0 && errno == EINTR);
                break;
            }
        }
    }
    struct pollfd pfd = {err_read.get(), POLLIN, 0};
    ssize_t n;
    while (poll(&pfd, 1, 0) > 0 && (n = read(err_read.get(), buffer, sizeof buffer)) > 0)
        fd_write_all(STDERR_FILENO, buffer, static_cast<size_t>(n));
    int code = 1;
    if (r == pid)
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    print_log("sudo_execute_command: child process exited with status %d", code);
    return code;
}

int shell_execute_command(session_t* session)
{
    print_log("shell_execute_command: start");
    if (!session) {
        LOG_NULL_PARAM();
        return 1;
    }
    if (!env_exists(session, "SU_COMMAND")) {
        print_log("shell_execute_command: command is not specified");
        env_set_string(session, "AUTH_STATUS", "AUTH_FAILURE");
        return 1;
    }
    const std::string login = env_get_string(session, "SU_LOGIN");
    std::string password = env_get_string(session, "__HIDE__SU_PASSWORD");
    const std::string command = expand_operand(session, env_get_string(session, "SU_COMMAND"), true);
    const std::string temp_folder = env_get_string(session, "TEMP_FOLDER");

    // A login that su would read as an option is refused as well.
    if (!env_exists(session, "SU_LOGIN") || !env_exists(session, "__HIDE__SU_PASSWORD") ||
        !env_exists(session, "TEMP_FOLDER") || (!login.empty() && login[0] == '-')) {
        print_log("shell_execute_command: invalid arguments %s %s", login.c_str(),
                  secret_mask_url_passwords(command).c_str());
        env_set_string(session, "AUTH_STATUS", "AUTH_FAILURE");
        return 1;
    }

    env_save(session);
    print_log("shell_execute_command: command: %s", secret_mask_url_passwords(command).c_str());

    int r = login.empty() ? sudo_execute_command(password.c_str(), command.c_str())
                          : su_execute_command(session, login.c_str(), password.c_str(), command.c_str());
    explicit_bzero(&password[0], password.size());

    if (r == 0 || r == 2 || r == 3 || r == 4 || r == 127) {
        env_set_string(session, "KEST_EXIT_CODE", std::to_string(r));
        env_set_string(session, "AUTH_STATUS", "AUTH_SUCCESS");
        return r;
    }
    // Only a temporary folder that was there can have been removed by the command: without one, a
    // bad code stays a failure.
    if (temp_folder.empty() || is_dir(temp_folder)) {
        env_set_string(session, "WINDOW_VISIBILITY", "VISIBLE");
        env_set_string(session, "AUTH_STATUS", "AUTH_FAILURE");
        return r;
    }
    print_log("shell_execute_command: exit code is bad (%d) but temporary folder is removed", r);
    env_set_string(session, "AUTH_STATUS", "AUTH_SUCCESS");
    return 0;
}
