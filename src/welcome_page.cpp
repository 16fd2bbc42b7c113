// welcome_page: opening the welcome pages and the download folder at the end of a run.
#include "welcome_page.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest_mode.h"
#include "log.h"
#include "process.h"
#include "run_mode.h"
#include "strutil.h"

int WELCOME_PAGE_PAUSE_MS = 1000;

namespace {

// Who runs the openers.
struct desktop_user_t {
    bool drop = false; // true: switch to the fields below before exec
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
};

// The engine's own user, or as root the user who called sudo. False, with the reason logged, when
// the engine runs as root and no other user can be found: nothing is opened as root.
bool desktop_user(desktop_user_t& user)
{
    if (geteuid() != 0)
        return true;
    const char* caller = getenv("SUDO_USER");
    if (!caller || !*caller) {
        warn("openItem: running as root without SUDO_USER; nothing is opened as root");
        return false;
    }
    const passwd* entry = getpwnam(caller);
    if (!entry) {
        warn("openItem: the calling user %s is not in the password database; nothing is opened as root", caller);
        return false;
    }
    if (entry->pw_uid == 0) {
        warn("openItem: the calling user %s is root; nothing is opened as root", caller);
        return false;
    }
    user.drop = true;
    user.name = entry->pw_name;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.home = entry->pw_dir ? entry->pw_dir : "";
    user.shell = entry->pw_shell ? entry->pw_shell : "";
    return true;
}

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The opener's environment: the engine's, without LD_LIBRARY_PATH when asked, and with the
// desktop user's login names when the opener runs as another user.
std::vector<std::string> opener_environment(const desktop_user_t& user, bool without_library_path)
{
    static const char* const login_names[] = {"HOME=", "USER=", "LOGNAME=", "SHELL="};
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (without_library_path && starts_with(*entry, "LD_LIBRARY_PATH="))
            continue;
        bool replaced = false;
        for (const char* name : login_names)
            replaced = replaced || (user.drop && starts_with(*entry, name));
        if (!replaced)
            result.emplace_back(*entry);
    }
    if (user.drop) {
        result.push_back("HOME=" + user.home);
        result.push_back("USER=" + user.name);
        result.push_back("LOGNAME=" + user.name);
        result.push_back("SHELL=" + user.shell);
    }
    return result;
}

// What the detached child reports back when it could not start the opener.
struct start_failure_t {
    enum stage_t : int { none, fork, drop, exec } stage = none;
    int error = 0;
};

[[noreturn]] void fail_child(int report_fd, start_failure_t::stage_t stage)
{
    const start_failure_t failure{stage, errno};
    ssize_t written = write(report_fd, &failure, sizeof failure);
    (void)written;
    _exit(127);
}

// The opener's own process (a grandchild of the engine): detach, silence, become the desktop user
// and exec. Only returns through _exit.
[[noreturn]] void run_opener(int report_fd, const desktop_user_t& user, char* const* argv, char* const* envp)
{
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);

    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
    // The log, the store and every other descriptor of the engine stay behind (the report pipe is
    // close-on-exec already).
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const long limit = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    if (user.drop) {
        // Groups first, then the group, then the user; root must not be reachable afterwards.
        if (initgroups(user.name.c_str(), user.gid) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)
            fail_child(report_fd, start_failure_t::drop);
        if (setuid(0) == 0 || getuid() != user.uid || geteuid() != user.uid) {
            errno = EPERM;
            fail_child(report_fd, start_failure_t::drop);
        }
        if (user.home.empty() || chdir(user.home.c_str()) != 0) {
            if (chdir("/") != 0) {
                // The working directory stays as inherited.
            }
        }
    }
    execvpe(argv[0], argv, envp);
    fail_child(report_fd, start_failure_t::exec);
}

// Starts the opener detached (its parent, a short-lived child of the engine, is reaped here, so
// no zombie is left). The returned record says none when the opener's program is running.
start_failure_t start_detached(const desktop_user_t& user, std::vector<std::string> args,
                               std::vector<std::string> environment)
{
    start_failure_t failure;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {start_failure_t::fork, errno};
    unique_fd read_end(fds[0]);
    unique_fd write_end(fds[1]);
    const std::vector<char*> argv = exec_pointers(args);
    const std::vector<char*> envp = exec_pointers(environment);

    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return {start_failure_t::fork, errno};
    if (pid == 0) {
        const pid_t opener = fork();
        if (opener < 0)
            fail_child(write_end.get(), start_failure_t::fork);
        if (opener > 0)
            _exit(0);
        run_opener(write_end.get(), user, argv.data(), envp.data());
    }
    write_end.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // End of file without a record: the opener's program replaced the child.
    ssize_t got;
    do
        got = read(read_end.get(), &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof failure))
        failure = {};
    return failure;
}

std::vector<std::string> split_blanks(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The openers' working directory: the current one, or PWD when it is gone, walked up to the
// nearest directory that exists.
void enter_existing_dir(session_t* session)
{
    const std::string dir = existing_working_dir(env_get_string(session, "PWD"));
    if (!dir.empty() && chdir(dir.c_str()) != 0)
        LOG_CALL_FAILED(LogLevel::warning, errno, "openItem: cannot change directory to %s: %s", dir.c_str());
}

const char* const kStageNames[] = {"", "could not be forked", "could not switch user", "could not be started"};

} // namespace

int openItem(session_t* session, const std::string& item, const std::vector<std::string>& openers)
{
    if (item.empty())
        return 0;
    print_log("openItem: opening %s", shell_quote(item).c_str());
    enter_existing_dir(session);

    desktop_user_t user;
    if (!desktop_user(user))
        return 0;

    for (const std::string& opener : openers) {
        print_log("openItem: trying %s", opener.c_str());
        std::vector<std::string> args = split_blanks(opener);
        if (args.empty())
            continue;
        args.push_back(item);
        const bool without_library_path = opener == "xdg-open" || opener == "kde-open" || opener == "kfmclient openURL";
        const start_failure_t failure =
            start_detached(user, std::move(args), opener_environment(user, without_library_path));
        if (failure.stage == start_failure_t::none) {
            print_log("openItem: %s started%s%s", opener.c_str(), user.drop ? " as " : "", user.name.c_str());
            if (WELCOME_PAGE_PAUSE_MS > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(WELCOME_PAGE_PAUSE_MS));
            return 0;
        }
        LOG_CALL_FAILED(LogLevel::warning, failure.error, "openItem: %s %s: %s",
                        opener.c_str(), kStageNames[failure.stage]);
        // Every further opener would meet the same refusal.
        if (failure.stage == start_failure_t::drop)
            return 0;
    }
    return 0;
}

int processUrl(session_t* session)
{
    const std::string url = env_get_string(session, "KEST_GUI_EXTERNAL_URL");
    if (url.empty())
        return 0;
    print_log("processUrl: URL to open is '%s'", url.c_str());
    std::vector<std::string> openers{"xdg-open"};
    if (const char* browser = getenv("DEFAULT_BROWSER"))
        openers.emplace_back(browser);
    if (const char* browser = getenv("BROWSER"))
        openers.emplace_back(browser);
    for (const char* opener : {"gnome-open", "kde-open", "kfmclient openURL", "firefox", "mozilla", "netscape", "opera"})
        openers.emplace_back(opener);
    return openItem(session, url, openers);
}

int processDir(session_t* session, const std::string& dir)
{
    if (dir.empty())
        return 0;
    print_log("processDir: directory to open is '%s'", dir.c_str());
    return openItem(session, dir, {"xdg-open", "gnome-open", "kde-open"});
}

int processWelcomePage(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return 0;
    }
    print_log("processWelcomePage: started");
    const bool download_only = env_exists(session, "download_only");
    if (get_kest_mode(session) != KEST_MODE_INSTALL ||
        (download_only && env_get_string(session, "OPEN_DOWNLOAD_DIR") != "yes") ||
        env_get_string(session, "RUN_MODE") == "elevated" || env_exists(session, "KEST_ROLLBACK")) {
        print_log("processWelcomePage: do not show welcome page in non-install, elevated and download_only mode if "
                  "user selects not to open folder");
        return 0;
    }

    const std::string pages = expand_operand(
        session, env_get_string(session, env_exists(session, "gui") ? "WELCOME_PAGE_URL" : "WELCOME_PAGE_URL_CLI"), true);
    const std::string exit_code = env_get_string(session, "KEST_EXIT_CODE");
    if (env_exists(session, "KEST_EXIT_CODE") && (exit_code == "2" || exit_code == "4")) {
        print_log("processWelcomePage: wrong exit code");
    } else {
        for (const std::string& page : splitString(pages, ";")) {
            env_set_string(session, "KEST_GUI_EXTERNAL_URL", page);
            processUrl(session);
        }
        if (download_only && exit_code == "0")
            processDir(session, env_get_string(session, "download_target"));
    }
    print_log("processWelcomePage: finished");
    return 0;
}
