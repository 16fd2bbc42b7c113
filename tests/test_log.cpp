/*
 * Tests the log through the file it writes, its return codes and what it prints on standard error.
 * The log is one state for the whole process, so the fixture switches it off around each test, and
 * a test opens it with log_init before it expects any lines. In these tests 0 means success, -1 a
 * bad argument or a refused adoption, -2 an adopted state that is not ready, and -3 that no log is
 * open.
 */
#include "log.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;

namespace {

// TearDown runs before the members are destroyed, so logging is already off when the temporary
// folder's object goes.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { log_disable(); }
    void TearDown() override { log_disable(); }
    TempDir dir;
};

TEST_F(LogTest, DropsLinesBeforeInitAndAfterDisable)
{
    EXPECT_EQ(print_log("x"), -3);
    EXPECT_EQ(warn("x"), -3);
    EXPECT_EQ(error("x"), -3);
    ASSERT_EQ(log_init(dir.file("a.log").c_str(), nullptr), 0);
    EXPECT_EQ(log_is_ready(), 0);
    log_disable();
    EXPECT_EQ(print_log("gone"), -3);
    // The empty file shows that lines sent before log_init are not kept for later, that opening
    // writes nothing by itself, and that a line after log_disable is lost.
    EXPECT_EQ(read_file(dir.file("a.log")), "");
}

TEST_F(LogTest, LineFormatsOfTheThreeKinds)
{
    ASSERT_EQ(log_init(dir.file("a.log").c_str(), nullptr), 0);
    EXPECT_EQ(print_log("x"), 0);
    EXPECT_EQ(warn("a %s", "b"), 0);
    EXPECT_EQ(error("c %d", 7), 0);
    // A null format is refused and leaves no line; the match below covers the whole file and would
    // fail on an extra one.
    EXPECT_EQ(print_log(nullptr), -1);
    // The log is still open here, so each line must have reached the file by the time its call
    // returned.
    std::string text = read_file(dir.file("a.log"));
    std::regex expected("\\d\\d:\\d\\d:\\d\\d:\\d{3} : x\n\\d+ - WARN : a b\n\\d+ - ERROR : c 7\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Lines about a place in the sources name the module, not the folder the engine was built in.
TEST_F(LogTest, SourcePlacesNameTheModule)
{
    ASSERT_EQ(log_init(dir.file("a.log").c_str(), nullptr), 0);
    LOG_NULL_PARAM();
    // The module is the last folder and the file name without its extension, so this path becomes
    // src/store. A bare run.cpp becomes run, and the dot in the folder y.z below must not be taken
    // for an extension.
    log_null_param("/home/builder/kest-3.5/src/store.cpp", 12);
    log_null_param("cliEngine/dialog.cpp", 3);
    log_null_param("run.cpp", 4);
    log_allocation_failed("/x/y.z/src/store.cpp", 5);
    const std::string text = read_file(dir.file("a.log"));
    for (const char* line : {" - ERROR : tests/test_log:", " - ERROR : src/store:12: parameter is null\n",
                             " - ERROR : cliEngine/dialog:3: parameter is null\n", " - ERROR : run:4: parameter is null\n",
                             " - ERROR : src/store:5: allocation of parameter failed\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("/home/builder"), std::string::npos);
}

// Every module reports a null argument and a failed call through the same two functions; each
// spelling that log readers match comes out exactly, with its own kind of line.
TEST_F(LogTest, NullArgumentsAndFailedCallsKeepTheirSpellings)
{
    ASSERT_EQ(log_init(dir.file("a.log").c_str(), nullptr), 0);
    // Holds the number of the line that follows. The three macros below must stay on consecutive
    // lines, directly after this one, because the expected texts use line, line + 1 and line + 2.
    const int line = __LINE__ + 1;
    LOG_NULL_PARAM("src/tsd");
    LOG_ALLOC_FAILED("src/prerequisites");
    LOG_EMPTY_PARAM();
    log_null_arg("session_add_cdata: cdata id is NULL");
    log_null_arg(LogLevel::ordinary, "env_exists: name is %s", "NULL");
    // The text for the error number fills the last %s, after the caller's own arguments. This
    // format ends in a newline of its own and the log adds another, so a blank line follows it in
    // the file.
    LOG_CALL_FAILED(LogLevel::error, ENOENT, "Can't write file \"%s\": %s\n", "/x");
    LOG_CALL_FAILED(LogLevel::warning, EACCES, "openItem: cannot change directory to %s: %s", "/y");
    // No argument besides the error number: the macro must also work with nothing after the
    // format.
    LOG_CALL_FAILED(LogLevel::ordinary, ENOSPC, "probe failed: %s");
    const std::string text = read_file(dir.file("a.log"));
    // These are regular expressions. The twelve characters of [0-9:]{12} are a time such as
    // 12:34:56:789.
    const std::string lines[] = {
        "\\d+ - ERROR : src/tsd:" + std::to_string(line) + ": parameter is null",
        "\\d+ - ERROR : src/prerequisites:" + std::to_string(line + 1) + ": allocation of parameter failed",
        "\\d+ - ERROR : tests/test_log:" + std::to_string(line + 2) + ": parameter is empty",
        "\\d+ - ERROR : session_add_cdata: cdata id is NULL",
        "[0-9:]{12} : env_exists: name is NULL",
        "\\d+ - ERROR : Can't write file \"/x\": No such file or directory\n",
        "\\d+ - WARN : openItem: cannot change directory to /y: Permission denied",
        "[0-9:]{12} : probe failed: No space left on device",
    };
    std::string expected;
    for (const std::string& l : lines)
        expected += l + "\n";
    // The whole file has to match, so the order of the lines counts and any additional line fails
    // the test.
    EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST_F(LogTest, AppendsAndSetsMode0644)
{
    std::string path = dir.file("a.log");
    // The file exists beforehand with mode 0600, so both the kept text and the change to 0644 are
    // the work of log_init.
    testsupport::write_file(path, "old\n", 0600);
    ASSERT_EQ(log_init(path.c_str(), nullptr), 0);
    print_log("new");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // file still begins with the old line.
    EXPECT_EQ(read_file(path).rfind("old\n", 0), 0u);
}

// The log lies under a predictable name: whatever another user plants there is refused.
TEST_F(LogTest, RefusesALinkAFifoAHardLinkOrAnotherUsersFileAtItsName)
{
    std::string target = dir.file("target");
    testsupport::write_file(target, "keep\n", 0600);
    std::string link = dir.file("a.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string fifo = dir.file("b.log");
    // Nobody reads from this FIFO, so a plain blocking open for writing would wait forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    std::string hard = dir.file("c.log");
    // The local variable link hides the function of that name, hence the leading colons.
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    std::vector<std::string> planted_names = {link, fifo, hard};
    // Only root can give a file to another user, so that case is added for root alone.
    if (geteuid() == 0) {
        std::string foreign = dir.file("d.log");
        testsupport::write_file(foreign, "theirs\n", 0600);
        ASSERT_EQ(testsupport::run_shell("chown nobody '" + foreign + "'"), 0);
        planted_names.push_back(foreign);
    }
    for (const std::string& planted : planted_names) {
        testing::internal::CaptureStderr();
        // A refused name still returns 0; the caller learns of it from the line on standard error
        // and from log_is_ready.
        EXPECT_EQ(log_init(planted.c_str(), nullptr), 0);  // must not block on the FIFO
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open " + planted + "\n");
        EXPECT_EQ(log_is_ready(), -3);
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // log_init gives a log it accepts mode 0644, so the unchanged 0600 shows that the target was
    // not touched through either link.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(target), "keep\n");
}

TEST_F(LogTest, BadNamesAndMissingDirectory)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_init("", nullptr), -1);
    EXPECT_EQ(log_init(nullptr, nullptr), -1);
    std::string missing = dir.file("no/such/a.log");
    EXPECT_EQ(log_init(missing.c_str(), nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // An empty name gets the same message as a null one, and both return -1. A name that is well
    // formed but cannot be opened returns 0 and is reported differently.
    EXPECT_EQ(err, "ERROR: log name is NULL\nERROR: log name is NULL\nCan't open " + missing + "\n");
    EXPECT_EQ(log_is_ready(), -3);
}

TEST_F(LogTest, AdoptionSharesTheStreamAndIsRefusedWhenOpen)
{
    ASSERT_EQ(log_init(dir.file("a.log").c_str(), nullptr), 0);
    // The copy keeps the stream usable after log_disable, which therefore must not close it;
    // adopting the copy writes to the same file again.
    logging_state_t copy = _g_logging_state;
    logging_state_t* shared = &copy;
    log_disable();
    EXPECT_EQ(log_init(nullptr, &shared), 0);
    print_log("adopted");
    EXPECT_NE(read_file(dir.file("a.log")).find("adopted"), std::string::npos);

    testing::internal::CaptureStderr();
    // Adopting while a log is open does more than fail: it also leaves logging switched off, as
    // the -3 below shows.
    EXPECT_EQ(log_init(nullptr, &shared), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: log name is NULL\n");
    EXPECT_EQ(log_is_ready(), -3);

    // The stream is there but the second field is 0. The adoption itself succeeds, and only later
    // calls answer -2.
    logging_state_t not_ready{copy.file, 0};
    logging_state_t* p = &not_ready;
    EXPECT_EQ(log_init(nullptr, &p), 0);
    EXPECT_EQ(log_is_ready(), -2);
    EXPECT_EQ(print_log("x"), -2);
}

TEST_F(LogTest, DieLogsPrintsAndExits)
{
    std::string path = dir.file("d.log");
    // The statement runs in a child process, so the exit does not end the test program and the log
    // opened there does not stay open here. The last argument is matched against the child's
    // standard error; the file is read afterwards.
    EXPECT_EXIT(
        {
            log_init(path.c_str(), nullptr);
            die(2, "failed %d", 7);
        },
        testing::ExitedWithCode(2), "failed 7");
    std::regex expected("\\d+ - ERROR : failed 7\n");
    EXPECT_TRUE(std::regex_match(read_file(path), expected));
}

} // namespace
