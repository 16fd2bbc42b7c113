#include "child_env.h"
#include "log.h"
#include "log_fixture.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;

using testsupport::RedirectFd;

namespace {

// Sets or unsets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* old = getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Standard output on a pseudo-terminal of a given width, in raw mode so bytes come through as
// written.
class PtyStdout {
public:
    explicit PtyStdout(unsigned short columns)
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(m_master, 0);
        grantpt(m_master);
        unlockpt(m_master);
        int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        struct termios tio {};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        struct winsize size {};
        size.ws_col = columns;
        size.ws_row = 24;
        ioctl(slave, TIOCSWINSZ, &size);
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(slave, STDOUT_FILENO);
        close(slave);
    }
    ~PtyStdout()
    {
        restore();
        close(m_master);
    }
    // Puts standard output back and returns what was written to the terminal.
    std::string take()
    {
        restore();
        fcntl(m_master, F_SETFL, O_NONBLOCK);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(m_master, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    int m_master = -1;
    int m_saved = -1;
};

using ProcessTest = LoggedTest;

TEST_F(ProcessTest, ShellQuoteGivesOneLiteralWord)
{
    const std::string values[] = {
        "",
        "plain",
        "two words",
        "it's",
        "''",
        "'\\''",
        "$(touch " + dir.file("pwned") + ")",
        "`touch " + dir.file("pwned") + "`",
        "a;touch " + dir.file("pwned"),
        "${HOME} $HOME \"dq\" \\ * ? ~ #",
        "line1\nline2\t-x",
        "-n",
    };
    for (const std::string& value : values) {
        int rc = 0;
        // the value must reach printf as its one argument after the format
        std::string out = get_command_output("printf '%s|' " + shell_quote(value), &rc);
        EXPECT_EQ(rc, 0) << value;
        EXPECT_EQ(out, value + "|") << value;
    }
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_NE(testsupport::run_shell("test -e " + shell_quote(dir.file("pwned"))), 0);
}

TEST_F(ProcessTest, CommandOutputAndStatus)
{
    int rc = 99;
    EXPECT_EQ(get_command_output("printf 'a\\n'; exit 3", &rc), "a\n");
    EXPECT_EQ(rc, 3);

    EXPECT_EQ(get_command_output("echo err >&2; exit 4", &rc), "");
    EXPECT_EQ(rc, 4);

    EXPECT_EQ(get_command_output("no_such_command_xyz_42", &rc), "");
    EXPECT_EQ(rc, 127);

    // output far beyond one read buffer, with a NUL byte, comes back whole
    std::string big = get_command_output("head -c 10000 /dev/zero | tr '\\0' x; printf 'a\\0b'", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(big, std::string(10000, 'x') + std::string("a\0b", 3));

    // a null status pointer still runs the command
    get_command_output("touch " + shell_quote(dir.file("ran")));
    EXPECT_EQ(testsupport::run_shell("test -e " + shell_quote(dir.file("ran"))), 0);
}

// A program run without a shell, its errors along with its output: its exit status, a killed one's
// as 128 + the signal, and -1 for one that cannot be started.
TEST_F(ProcessTest, ProgramOutputWithItsErrorsAndStatus)
{
    int rc = 99;
    EXPECT_EQ(get_program_output_and_errors({"sh", "-c", "echo out; echo err >&2; exit 3"}, &rc), "out\nerr\n");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(get_program_output_and_errors({"sh", "-c", "kill -KILL $$"}, &rc), "");
    EXPECT_EQ(rc, 128 + 9);
    EXPECT_EQ(get_program_output_and_errors({"no_such_command_xyz_42"}, &rc), "");
    EXPECT_EQ(rc, -1);
}

// A command's standard error handed back (its start and its end, past 64 KB each), and copied to
// its output after what it wrote there or read apart from its answer; a process it left running that holds the error stream keeps nobody waiting.
TEST_F(ProcessTest, GroupErrorsAreHandedBackAndCopiedToTheOutput)
{
    const std::string out = dir.file("out");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string errors = "stale";
    EXPECT_EQ(execute_group_errors("echo err1 >&2; echo out; echo err2 >&2; exit 3", fd, errors), 3);
    EXPECT_EQ(errors, "err1\nerr2\n");
    EXPECT_EQ(read_file(out), "out\nerr1\nerr2\n");

    // Past 64 KB at each end, the middle goes: an error said first stays, and so does the end.
    EXPECT_EQ(execute_group_errors("echo error: first >&2; head -c 200000 /dev/zero | tr '\\0' x >&2; echo end >&2",
                                   -1, errors),
              0);
    EXPECT_EQ(errors, "error: first\n" + std::string(64 * 1024 - 13, 'x') + "\n...\n" +
                          std::string(64 * 1024 - 4, 'x') + "end\n");
    std::string captured;
    EXPECT_EQ(execute_group_read("echo answer; echo said >&2; exit 1", captured, errors), 1);
    EXPECT_EQ(captured, "answer\n");
    EXPECT_EQ(errors, "said\n");

    const time_t start = time(nullptr);
    EXPECT_EQ(execute_group_errors("(sleep 30 &) ; echo left >&2", -1, errors), 0);
    EXPECT_LT(time(nullptr) - start, 20) << "it waited for the process the command left";
    EXPECT_EQ(errors, "left\n");
    close(fd);
}

TEST_F(ProcessTest, KilledShellIsAFailureNotSuccess)
{
    int rc = 0;
    get_command_output("kill -KILL $$", &rc);
    EXPECT_EQ(rc, 128 + 9);
    EXPECT_EQ(execute_args("kill -TERM $$"), 128 + 15);
}

TEST_F(ProcessTest, StandardErrorIsDiscardedForTheCommandAndRestoredAfter)
{
    std::string err_file = dir.file("stderr.txt");
    {
        RedirectFd redirect(STDERR_FILENO, err_file);
        int rc = 0;
        get_command_output("echo from-command >&2", &rc);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(write(STDERR_FILENO, "after1\n", 7), 7);
        // refused command: the descriptor is untouched as well
        get_command_output(std::string("echo a\0b", 8), &rc);
        EXPECT_EQ(rc, -1);
        ASSERT_EQ(write(STDERR_FILENO, "after2\n", 7), 7);
    }
    EXPECT_EQ(read_file(err_file), "after1\nafter2\n");
    EXPECT_NE(log_text().find("ERROR : get_command_output: cannot execute command 'echo a': "), std::string::npos)
        << log_text();
}

TEST_F(ProcessTest, ExecuteArgs)
{
    EXPECT_EQ(execute_args("true", ""), 0);
    EXPECT_EQ(execute_args("exit 5"), 5);
    EXPECT_EQ(execute_args("exit", "7"), 7);
    std::string out = dir.file("out");
    // exactly one blank goes between command and arguments
    EXPECT_EQ(execute_args("printf '%s' 'a", "b' > " + shell_quote(out)), 0);
    EXPECT_EQ(read_file(out), "a b");
    EXPECT_EQ(execute_args(std::string("true\0; false", 12), ""), -1);

    std::string log = log_text();
    EXPECT_NE(log.find("execute_args: command exit, arguments 7\n"), std::string::npos) << log;
    EXPECT_NE(log.find("execute_args: return code is 1792\n"), std::string::npos) << log;
}

// A root run keeps of its caller's environment only the names it lists (a locale by its name, never
// a path), and its programs get a PATH of folders only root can change: what a shell started
// afterwards still sees of each. The libraries' own variables go with the tools': the TLS library's
// configuration and key log, the C library's locale path.
TEST(ChildEnvironment, RootRunsKeepOnlyWhatTheyName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the environment is reset in a root run only";
    TempDir tmp;
    const std::string open = tmp.file("open");
    const std::string own = tmp.file("own");
    ASSERT_EQ(testsupport::run_shell("mkdir -m 777 '" + open + "' && mkdir -m 755 '" + own + "'"), 0);
    const std::string path = own + "::relative:" + open + ":" + tmp.file("missing") + ":/usr/bin:/bin";
    struct Case {
        const char* name;
        std::string value;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"TAR_OPTIONS", "--checkpoint-action=exec=x", false},
        {"BASH_ENV", "/x", false},
        {"LD_PRELOAD", "/x.so", false},
        {"BASH_FUNC_ls%%", "() { x; }", false},
        {"OPENSSL_CONF", tmp.file("openssl.cnf"), false},
        {"SSLKEYLOGFILE", tmp.file("keys"), false},
        {"LOCPATH", tmp.file("locales"), false},
        {"GNUPGHOME", tmp.file("gnupg"), false},
        {"RES_OPTIONS", "debug", false},
        {"ANY_OTHER", "value", false},
        {"HOME", tmp.path(), true},
        {"TERM", "xterm", true},
        {"HOSTNAME", "a-host", true},
        {"https_proxy", "http://proxy:3128", true},
        {"MORVA_STATISTICS_DISABLE", "1", true},
        {"XAUTHORITY", "/home/u/.Xauthority", true},
        {"LANG", "C", true},
        {"LC_CTYPE", "C.UTF-8", true},
        {"LC_ALL", tmp.file("locale"), false},
        {"LC_MESSAGES", "de_DE.UTF-8", true},
        {"LC_TIME", "../../tmp/locale", false},
        {"LANGUAGE", "de", false},
    };
    const std::string out = tmp.file("out");
    const pid_t pid = fork();
    if (pid == 0) {
        for (const Case& c : cases)
            setenv(c.name, c.value.c_str(), 1);
        setenv("PATH", path.c_str(), 1);
        child_env_reset();
        child_env_clean_path(static_cast<uid_t>(-1));
        _exit(testsupport::run_shell("env > '" + out + "'") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string env = "\n" + read_file(out);
    for (const Case& c : cases)
        EXPECT_EQ(env.find("\n" + std::string(c.name) + "=" + c.value + "\n") != std::string::npos, c.kept)
            << c.name << "=" << c.value;
    EXPECT_NE(env.find("\nLDAPNOINIT=1\n"), std::string::npos);
    EXPECT_NE(env.find("\nPATH=" + own + ":/usr/bin:/bin\n"), std::string::npos) << env;
}

// The watch returns when the child ends, not when its time is up; it never collects the child.
TEST(ChildWatch, ReturnsWhenTheChildEnds)
{
    const pid_t quick = fork();
    ASSERT_GE(quick, 0);
    if (quick == 0)
        _exit(3);
    ChildWatch watch(quick);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch.wait(60000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(watch.probe(), 0);  // ended, not yet collected
    int status = 0;
    ASSERT_EQ(waitpid(quick, &status, 0), quick);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    errno = 0;
    EXPECT_EQ(watch.probe(), -1);
    EXPECT_EQ(errno, ESRCH);

    const pid_t slow = fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        pause();
        _exit(0);
    }
    ChildWatch slow_watch(slow);
    EXPECT_FALSE(slow_watch.wait(50));
    EXPECT_EQ(slow_watch.probe(), 0);
    kill(slow, SIGKILL);
    EXPECT_TRUE(slow_watch.wait(60000));
    EXPECT_EQ(waitpid(slow, nullptr, 0), slow);
}

TEST(ProcessList, HoldsThisProcessWithItsExecutable)
{
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::map<int, std::string> processes = get_process_list();
    auto it = processes.find(static_cast<int>(getpid()));
    ASSERT_NE(it, processes.end());
    EXPECT_EQ(it->second, self);
    for (const auto& entry : processes)
        EXPECT_GT(entry.first, 0);
}

TEST(SystemFacts, HostName)
{
    for (const char* name : {"from-env", "host-1.example_2.org"}) {
        EnvVar host("HOSTNAME", std::string(name));
        EXPECT_EQ(get_hostname(), name);
    }
    if (testsupport::run_shell("command -v hostname >/dev/null") != 0)
        GTEST_SKIP() << "no hostname command";
    EnvVar host("HOSTNAME", std::nullopt);
    std::string expected = get_command_output("hostname");
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
        expected.pop_back();
    EXPECT_EQ(get_hostname(), expected);
    EXPECT_EQ(get_hostname().find_first_of("\r\n"), std::string::npos);

    // A HOSTNAME that could lead the installer data folder elsewhere is not taken: the machine's
    // name is.
    for (const std::string& hostile : {std::string("../../../tmp/x"), std::string("a/b"), std::string("."),
                                       std::string(".."), std::string("host\nline"), std::string("h o s t"),
                                       std::string("$(id)"), std::string(HOST_NAME_MAX + 1, 'h')}) {
        SCOPED_TRACE(hostile);
        EnvVar hostile_host("HOSTNAME", hostile);
        EXPECT_EQ(get_hostname(), expected);
    }
}

TEST(SystemFacts, UserName)
{
    {
        EnvVar user("USER", std::string(40, 'u') + "tail");
        EXPECT_EQ(get_username(), std::string(32, 'u'));
    }
    {
        EnvVar user("USER", std::string("alice"));
        EXPECT_EQ(get_username(), "alice");
    }
    {
        EnvVar user("USER", std::string(""));
        EXPECT_EQ(get_username(), "");
    }
    EnvVar user("USER", std::nullopt);
    EXPECT_EQ(get_username(), "root");
}

TEST(SystemFacts, UserHome)
{
    struct passwd* pw = getpwuid(getuid());
    {
        EnvVar sudo("SUDO_USER", std::nullopt);
        EnvVar home("HOME", std::string("/home/from-env"));
        EXPECT_EQ(get_userhome(), "/home/from-env");
    }
    {
        EnvVar sudo("SUDO_USER", std::string("someone"));
        EnvVar home("HOME", std::string("/home/from-env"));
        EXPECT_EQ(get_userhome(), pw && pw->pw_dir ? std::string(pw->pw_dir) : "/home/from-env");
    }
    EnvVar sudo("SUDO_USER", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(get_userhome(), "");
}

TEST(SystemFacts, ArchitectureAndErrno)
{
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(get_arch(), names.machine);
    EXPECT_EQ(get_proc_arch(), "MORVA64");
    errno = ENOENT;
    EXPECT_EQ(get_last_error_code(), ENOENT);
}

TEST(TerminalPrinters, WidthIsClampedTo10To80)
{
    struct WidthCase {
        unsigned short columns;
        int width;
    };
    for (WidthCase c : {WidthCase{5, 80}, WidthCase{9, 80}, WidthCase{10, 10}, WidthCase{60, 60},
                        WidthCase{80, 80}, WidthCase{81, 80}, WidthCase{200, 80}}) {
        PtyStdout pty(c.columns);
        int width = get_window_width();
        pty.take();
        EXPECT_EQ(width, c.width) << c.columns;
    }
}

TEST(TerminalPrinters, PrintersFollowTheTerminalWidth)
{
    {
        PtyStdout pty(60);
        print_dashes();
        EXPECT_EQ(pty.take(), std::string(60, '-') + "\n");
    }
    {
        PtyStdout pty(10);
        EXPECT_EQ(print_string("hello world foo"), 0);
        EXPECT_EQ(pty.take(), "hello\nworld foo");
    }
}

TEST(WrapText, Table)
{
    const std::string e2 = "\xC3\xA9";          // two bytes, one column
    const std::string e3 = "\xE6\x97\xA5";      // three bytes, two columns
    const std::string e4 = "\xF0\x9F\x98\x80";  // four bytes, one column
    auto times = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i)
            r += s;
        return r;
    };
    struct WrapCase {
        std::string in;
        int width;
        std::string out;
    };
    const WrapCase cases[] = {
        {"", 10, ""},
        {"hello world foo", 10, "hello\nworld foo"},
        {"abcdefghijklmnopqrstuvwxyz", 10, "abcdefghij\nklmnopqrst\nuvwxyz"},
        {"abcde fgh", 5, "abcde\nfgh"},            // the blank after a full line is the break
        {"abcde\nfgh", 5, "abcde\nfgh"},           // so is a newline
        {"abcd efghij", 5, "abcd \nefghi\nj"},     // a full line ending in a blank keeps it
        {" abcdefg", 5, " abcd\nefg"},             // a leading blank is no break point
        {"ab\n\ncd\n", 10, "ab\n\ncd\n"},
        {"aa bb cc dd ee", 5, "aa bb\ncc dd\nee"},
        {times(e2, 12), 10, times(e2, 9) + "\n" + times(e2, 3)},
        {times(e3, 7), 10, times(e3, 5) + "\n" + times(e3, 2)},
        {times(e4, 10), 10, times(e4, 9) + "\n" + e4},
        {"abcdefghi" + e3 + "x", 10, "abcdefghi" + e3 + "\nx"},  // never cut inside a character
        {"ab " + times(e3, 5), 10, "ab\n" + times(e3, 5) + "\n"},  // a full last line ends in "\n"
        {"\x80\x80\x80", 2, "\x80\x80\n\x80"},  // stray continuation bytes count as plain bytes
    };
    for (const WrapCase& c : cases)
        EXPECT_EQ(wrap_text(c.in, c.width), c.out) << "[" << c.in << "] width " << c.width;
    // degenerate widths still end
    EXPECT_EQ(wrap_text("abc", 0), "a\nb\nc\n");
    EXPECT_EQ(wrap_text(e3 + e3, -5), e3 + "\n" + e3 + "\n");
}

TEST(AppendDays, FormatsTheDate)
{
    char buffer[64];
    int n = append_days(buffer, sizeof buffer, 0);
    time_t now = time(nullptr);
    char expected[64];
    strftime(expected, sizeof expected, "%B %d, %Y", localtime(&now));
    EXPECT_EQ(n, static_cast<int>(strlen(expected)));
    EXPECT_STREQ(buffer, expected);

    // 366 days on the day of the month overflows and is carried into a later year
    ASSERT_GT(append_days(buffer, sizeof buffer, 366), 0);
    std::string later = buffer;
    int year = localtime(&now)->tm_year + 1900;
    int later_year = std::stoi(later.substr(later.size() - 4));
    EXPECT_TRUE(later_year == year + 1 || later_year == year + 2) << later;

    char small[5];
    EXPECT_EQ(append_days(small, sizeof small, 0), 0);
    EXPECT_EQ(append_days(nullptr, 10, 0), 0);
}

} // namespace
