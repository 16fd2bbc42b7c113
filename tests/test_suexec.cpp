#include "suexec.h"

#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "session.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A stand-in for su: "su - LOGIN -c COMMAND" on its terminal; prompts, checks the password and
// runs the command in a child shell, as su does. Every start is counted in "starts".
std::string fake_su(const std::string& dir, const std::string& prompt)
{
    return "#!/bin/bash\n"
           "echo \"$*\" >> '" + dir + "/starts'\n"
           "[ \"$1\" = - ] && [ \"$3\" = -c ] && [ $# = 4 ] || exit 9\n"
           "printf '" + prompt + "'\n"
           "IFS= read -s -t 2 -r pw\n"
           "if [ \"$pw\" != right ]; then echo 'su: Authentication failure'; exit 1; fi\n"
           "/bin/sh -c \"$4\"\n";
}

// A stand-in for sudo: "sudo -S -p PROMPT /bin/sh -c COMMAND", asking with PROMPT on standard
// error and reading the password from standard input.
std::string fake_sudo(const std::string& dir)
{
    return "#!/bin/bash\n"
           "[ \"$1\" = -S ] && [ \"$2\" = -p ] && [ \"$4\" = /bin/sh ] && [ \"$5\" = -c ] && [ $# = 6 ] || exit 9\n"
           "printf '%s' \"$3\" >&2\n"
           "IFS= read -r pw\n"
           "printf '[%s]' \"$pw\" > '" + dir + "/password'\n"
           "if [ \"$pw\" != right ] && [ -n \"$pw\" ]; then exit 1; fi\n"
           "exec \"$4\" \"$5\" \"$6\"\n";
}

class SuExecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session.layer = nullptr;
        ASSERT_EQ(env_init(&session), 0);
        ASSERT_EQ(run_shell("mkdir -p '" + dir.file("tmp") + "'"), 0);
        env_set_string(&session, "TEMP_FOLDER", dir.file("tmp"));
        env_set_string(&session, "tmp_dir", dir.path());
        env_set_string(&session, "__HIDE__SU_PASSWORD", "right");
        env_set_string(&session, "SU_LOGIN", "someone");
        write_file(dir.file("su"), fake_su(dir.path(), "Password: "), 0755);
        write_file(dir.file("sudo"), fake_sudo(dir.path()), 0755);
        su_path = dir.file("su");
        sudo_path = dir.file("sudo");
        SUEXEC_SU_PATH = su_path.c_str();
        SUEXEC_SUDO_PATH = sudo_path.c_str();
        SU_PROMPT_TIMEOUT = 5000;
        log_disable();
        ASSERT_EQ(log_init(dir.file("install.log").c_str(), nullptr), 0);
    }
    void TearDown() override
    {
        SUEXEC_SU_PATH = "/bin/su";
        SUEXEC_SUDO_PATH = "sudo";
        SU_PROMPT_TIMEOUT = -1;
        SUEXEC_WAIT_POLLS = 10000;
        SUEXEC_PROMPT_LIMIT = 60000;
        log_disable();
    }

    std::string get(const char* name) { return env_get_string(&session, name); }
    std::string log() { return read_file(dir.file("install.log")); }
    int starts()
    {
        std::string text = file_exists(dir.file("starts")) ? read_file(dir.file("starts")) : "";
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    TempDir dir;
    session_t session;
    std::string su_path, sudo_path;
};

TEST_F(SuExecTest, SuRunsEveryPartOfTheCommandAndMapsTheResult)
{
    const std::string out = dir.file("out");
    env_set_string(&session, "OUT", out);
    env_set_string(&session, "SU_COMMAND", "echo one >> ${OUT}; echo two >> ${OUT}; exit 3");
    EXPECT_EQ(shell_execute_command(&session), 3);
    EXPECT_EQ(read_file(out), "one\ntwo\n");
    EXPECT_EQ(get("KEST_EXIT_CODE"), "3");
    EXPECT_EQ(get("AUTH_STATUS"), "AUTH_SUCCESS");
    EXPECT_EQ(read_file(dir.file("starts")), "- someone -c echo one >> " + out + "; echo two >> " + out + "; exit 3\n");
    // The properties were saved for an engine started by the command; the password never logged.
    EXPECT_TRUE(file_exists(dir.file("morva.kest.root.env_file")));
    std::string text = log();
    EXPECT_NE(text.find("su_execute_command: wait_for_prompt returned 0"), std::string::npos);
    EXPECT_EQ(text.find("right"), std::string::npos);

    env_set_string(&session, "SU_COMMAND", "exit 127");
    EXPECT_EQ(shell_execute_command(&session), 127);
    EXPECT_EQ(get("KEST_EXIT_CODE"), "127");

    // A URL password in the command never reaches the log.
    env_set_string(&session, "SU_COMMAND", "exit 0 # http://u:sekret@host/p");
    EXPECT_EQ(shell_execute_command(&session), 0);
    EXPECT_EQ(log().find("sekret"), std::string::npos);
    EXPECT_NE(log().find("shell_execute_command: command: exit 0 # http://u:[HIDDEN]@host/p"), std::string::npos);
}

TEST_F(SuExecTest, FailuresAndTheRemovedTemporaryFolder)
{
    // Wrong password while the temporary folder exists.
    env_set_string(&session, "__HIDE__SU_PASSWORD", "wrong");
    env_set_string(&session, "SU_COMMAND", "true");
    env_set_string(&session, "KEST_EXIT_CODE", "0");
    EXPECT_EQ(shell_execute_command(&session), 1);
    EXPECT_EQ(get("WINDOW_VISIBILITY"), "VISIBLE");
    EXPECT_EQ(get("AUTH_STATUS"), "AUTH_FAILURE");
    // Without a temporary folder nothing can have been removed: still a failure.
    const std::string temp_folder = get("TEMP_FOLDER");
    env_set_string(&session, "TEMP_FOLDER", "");
    env_set_string(&session, "AUTH_STATUS", "");
    EXPECT_EQ(shell_execute_command(&session), 1);
    EXPECT_EQ(get("AUTH_STATUS"), "AUTH_FAILURE");
    env_set_string(&session, "TEMP_FOLDER", temp_folder);

    // A bad code after the command removed the temporary folder counts as success.
    env_set_string(&session, "__HIDE__SU_PASSWORD", "right");
    env_set_string(&session, "SU_COMMAND", "rm -rf " + dir.file("tmp") + "; exit 5");
    env_set_string(&session, "KEST_EXIT_CODE", "untouched");
    EXPECT_EQ(shell_execute_command(&session), 0);
    EXPECT_EQ(get("AUTH_STATUS"), "AUTH_SUCCESS");
    EXPECT_EQ(get("KEST_EXIT_CODE"), "untouched");
    EXPECT_NE(log().find("shell_execute_command: exit code is bad (5) but temporary folder is removed"),
              std::string::npos);

    // Missing or unusable arguments: nothing is started.
    const int before = starts();
    env_remove(&session, "SU_COMMAND", false);
    EXPECT_EQ(shell_execute_command(&session), 1);
    EXPECT_NE(log().find("shell_execute_command: command is not specified"), std::string::npos);
    env_set_string(&session, "SU_COMMAND", "true");
    env_set_string(&session, "SU_LOGIN", "-c");
    EXPECT_EQ(shell_execute_command(&session), 1);
    env_set_string(&session, "SU_LOGIN", "someone");
    env_remove(&session, "__HIDE__SU_PASSWORD", false);
    env_set_string(&session, "AUTH_STATUS", "");
    EXPECT_EQ(shell_execute_command(&session), 1);
    EXPECT_EQ(get("AUTH_STATUS"), "AUTH_FAILURE");
    EXPECT_NE(log().find("shell_execute_command: invalid arguments someone true"), std::string::npos);
    EXPECT_EQ(starts(), before);
    EXPECT_EQ(shell_execute_command(nullptr), 1);
}

TEST_F(SuExecTest, SudoGetsThePasswordOnItsStandardInput)
{
    env_set_string(&session, "SU_LOGIN", "");
    const std::string out = dir.file("out");
    env_set_string(&session, "SU_COMMAND", "echo a > " + out + "; echo b >> " + out + "; exit 4");
    EXPECT_EQ(shell_execute_command(&session), 4);
    EXPECT_EQ(read_file(out), "a\nb\n");
    EXPECT_EQ(read_file(dir.file("password")), "[right]");
    EXPECT_EQ(get("AUTH_STATUS"), "AUTH_SUCCESS");
    EXPECT_EQ(starts(), 0);

    // An empty password still counts as present: a line feed alone is sent.
    env_set_string(&session, "__HIDE__SU_PASSWORD", "");
    env_set_string(&session, "SU_COMMAND", "exit 0");
    EXPECT_EQ(shell_execute_command(&session), 0);
    EXPECT_EQ(read_file(dir.file("password")), "[]");

    // sudo that cannot be started, and a command killed by a signal.
    EXPECT_EQ(sudo_execute_command("right", "kill -9 $$"), 128 + 9);
    SUEXEC_SUDO_PATH = "/nonexistent/sudo";
    EXPECT_EQ(sudo_execute_command("x", "true"), 127);
}

TEST_F(SuExecTest, AnUnexpectedPromptGetsNoPassword)
{
    write_file(dir.file("su"), fake_su(dir.path(), "Passwort: "), 0755);
    SU_PROMPT_TIMEOUT = 300;
    SUEXEC_WAIT_POLLS = 5000;
    env_set_string(&session, "SU_COMMAND", "exit 2");
    EXPECT_EQ(shell_execute_command(&session), 1) << "su gave up waiting for the password";
    EXPECT_NE(log().find("su_execute_command: wait_for_prompt returned 1"), std::string::npos);
    EXPECT_NE(log().find("su_execute_command: no password prompt, the password is not sent"), std::string::npos);
}

TEST_F(SuExecTest, SuOrSudoThatAsksNothingNeverGetsThePassword)
{
    // As su run by root: no question, only what the command prints; whatever arrives on the
    // terminal within a second is what the command would read.
    const std::string got = dir.file("got");
    write_file(dir.file("su"),
               "#!/bin/bash\necho 'Last login: today'\nIFS= read -t 1 -r pw\nprintf '[%s]' \"$pw\" > '" + got +
                   "'\n/bin/sh -c \"$4\"\n",
               0755);
    SU_PROMPT_TIMEOUT = -1;
    SUEXEC_PROMPT_LIMIT = 500; // the prompt wait ends even without a time-out of its own
    env_set_string(&session, "SU_COMMAND", "exit 3");
    const time_t start = time(nullptr);
    EXPECT_EQ(shell_execute_command(&session), 3);
    EXPECT_LT(time(nullptr) - start, 4);
    EXPECT_EQ(read_file(got), "[]");
    EXPECT_NE(log().find("su_execute_command: no password prompt, the password is not sent"), std::string::npos);

    // The relayed su shows what it printed, never the password echoed by the terminal.
    unlink(got.c_str());
    write_file(dir.file("su"),
               "#!/bin/bash\necho hello\nIFS= read -t 1 -r pw\nprintf '[%s]' \"$pw\" > '" + got + "'\n", 0755);
    {
        testsupport::RedirectFd capture(STDOUT_FILENO, dir.file("shown"));
        EXPECT_EQ(su_execute_command_forkpty("someone", "right", "true"), 0);
    }
    EXPECT_EQ(read_file(got), "[]");
    EXPECT_NE(read_file(dir.file("shown")).find("hello"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("shown")).find("right"), std::string::npos);

    // sudo that needs no password: the command's standard input stays empty.
    write_file(dir.file("sudo"), "#!/bin/bash\nshift 3\nexec \"$@\"\n", 0755);
    SU_PROMPT_TIMEOUT = 300;
    EXPECT_EQ(sudo_execute_command("right", ("IFS= read -r x; printf '[%s]' \"$x\" > '" + got + "'").c_str()), 0);
    EXPECT_EQ(read_file(got), "[]");
}

TEST_F(SuExecTest, SlowSuIsKilledWithItsCommandBeforeTheFallback)
{
    SUEXEC_WAIT_POLLS = 1000;
    const std::string out = dir.file("out");
    env_set_string(&session, "SU_COMMAND", "echo start >> " + out + "; sleep 3; echo end >> " + out);
    EXPECT_EQ(shell_execute_command(&session), 0);
    EXPECT_EQ(starts(), 2);
    EXPECT_NE(log().find("su_execute_command_forkpty: child process exited with status 0"), std::string::npos);
    // Had the first command survived its su, a second "end" would follow.
    usleep(3500000);
    EXPECT_EQ(read_file(out), "start\nstart\nend\n");
}

TEST_F(SuExecTest, RootMarkerKeepsWaitingForTheFirstSu)
{
    SUEXEC_WAIT_POLLS = 100;
    write_file(dir.file("morva.kest.root.running.marker"), "");
    env_set_string(&session, "SU_COMMAND", "sleep 0.5; exit 3");
    EXPECT_EQ(shell_execute_command(&session), 3);
    EXPECT_EQ(starts(), 1);
}

TEST_F(SuExecTest, FallbackFailsWithoutOutputFromSu)
{
    write_file(dir.file("su"), "#!/bin/sh\nexec sleep 5\n", 0755);
    auto start = time(nullptr);
    EXPECT_EQ(su_execute_command_forkpty("someone", "right", "true"), 1);
    EXPECT_LT(time(nullptr) - start, 4);
    EXPECT_NE(log().find("su_execute_command_forkpty: can't read su command prompt."), std::string::npos);

    // su that cannot be started ends the wait for its prompt at once, even without a time limit.
    SUEXEC_SU_PATH = "/nonexistent/su";
    SU_PROMPT_TIMEOUT = -1;
    start = time(nullptr);
    EXPECT_EQ(su_execute_command(&session, "someone", "right", "true"), 1);
    EXPECT_LT(time(nullptr) - start, 4);
}

TEST_F(SuExecTest, WaitForPromptReadsUntilThePromptOrItsTimeOut)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SU_PROMPT_TIMEOUT = 50;
    EXPECT_EQ(wait_for_prompt(fds[0], "Password:"), 1); // nothing arrives
    ASSERT_EQ(write(fds[1], "Last login\nPassword:", 20), 20);
    EXPECT_EQ(wait_for_prompt(fds[0], "Password:"), 0);
    // A prompt in pieces, after other output.
    SU_PROMPT_TIMEOUT = 5000;
    ASSERT_EQ(write(fds[1], "motd\nPass", 9), 9);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        usleep(100000);
        _exit(write(fds[1], "word: ", 6) == 6 ? 0 : 1);
    }
    EXPECT_EQ(wait_for_prompt(fds[0], "Password:"), 0);
    waitpid(writer, nullptr, 0);
    // Without a time-out of its own the wait still ends.
    SU_PROMPT_TIMEOUT = -1;
    SUEXEC_PROMPT_LIMIT = 100;
    const time_t start = time(nullptr);
    EXPECT_EQ(wait_for_prompt(fds[0], "Password:"), 1);
    EXPECT_LT(time(nullptr) - start, 3);
    close(fds[1]);
    SUEXEC_PROMPT_LIMIT = 60000;
    EXPECT_EQ(wait_for_prompt(fds[0], "Password:"), 1) << "the other side closed";
    close(fds[0]);
    EXPECT_EQ(wait_for_prompt(-1, "Password:"), 1);
}

TEST_F(SuExecTest, RealSuWhereTheMachineAllows)
{
    if (geteuid() != 0 || access("/bin/su", X_OK) != 0)
        GTEST_SKIP() << "needs root and /bin/su";
    SUEXEC_SU_PATH = "/bin/su";
    SU_PROMPT_TIMEOUT = 1000;
    const std::string out = dir.file("out");
    env_set_string(&session, "SU_LOGIN", "root");
    env_set_string(&session, "SU_COMMAND", "id -u > " + out + "; echo second >> " + out);
    EXPECT_EQ(shell_execute_command(&session), 0);
    EXPECT_EQ(read_file(out), "0\nsecond\n");
    EXPECT_EQ(get("AUTH_STATUS"), "AUTH_SUCCESS");
}

} // namespace
