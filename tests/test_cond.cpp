// The condition language: the evaluator's table of cases (file tests included), the helper
// functions it exports, and the location check that guards file tests.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cond.h"
#include "env.h"
#include "kest.h"
#include "log.h"
#include "log_fixture.h"
#include "session.h"
#include "strutil.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;

// A session ready for file tests: a private temporary folder and the engine's own executable for
// the shell runner's read-back.
struct CondSession {
    session_t session;
    TempDir temp;
    TempDir work;  // files that file tests look at

    CondSession()
    {
        std::string exe = testsupport::engine_exe();
        size_t slash = exe.rfind('/');
        set("TEMP_FOLDER", temp.path());
        set("ENGINE_DIR", exe.substr(0, slash));
        set("ENGINE_BINARY", exe.substr(slash + 1));
        set("KEST_SHELL", "bash");
    }
    void set(const std::string& name, const std::string& value) { env_set_string(&session, name, value); }
    std::string get(const std::string& name) { return env_get_string(&session, name); }
};

// `text` written `times` times.
std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Every "@W@" replaced by the work folder.
std::string place(const std::string& text, const std::string& work)
{
    return replaceAllSubstrings(text, "@W@", work);
}

struct CondCase {
    std::string condition;
    std::vector<std::pair<std::string, std::string>> properties;
    int expected;
    const char* shellexec_error;  // expected KEST_SHELLEXEC_ERROR afterwards ("" = absent or empty)
    const char* log;              // a text the log must hold, or null
};

} // namespace

TEST(Cond, TableOfConditions)
{
    const std::vector<CondCase> cases = {
        // Empty conditions hold.
        {"", {}, 1, "", nullptr},
        {" \t\r\n  ", {}, 1, "", nullptr},
        // Strict left-to-right combination, no precedence.
        {"${A} = 1 OR ${B} = 1 AND ${X} = 1", {{"A", "1"}, {"B", "0"}, {"X", "0"}}, 0, "", nullptr},
        {"1 = 1 XOR 2 = 2", {}, 0, "", nullptr},
        {"1 = 1 XOR 1 = 2", {}, 1, "", nullptr},
        {"${A} = 1 and ${B} = 1", {{"A", "0"}, {"B", "1"}}, 0, "", nullptr},
        // Bare names test existence; only a bare name names a property.
        {"X", {{"X", ""}}, 1, "", nullptr},
        {"X", {}, 0, "", nullptr},
        {"${X}", {{"X", "abc"}}, 0, "", nullptr},
        {"A = A", {}, 1, "", nullptr},
        // Numbers, versions and texts.
        {"${VERSION} >= 2.10", {{"VERSION", "2.9"}}, 0, "", nullptr},
        {"1.10 > 1.9", {}, 1, "", nullptr},
        {"1.2.3.4.5.6.7.8.9 = 1.2.3.4.5.6.7.8", {}, 1, "", nullptr},
        {"1.0 = 1", {}, 1, "", nullptr},
        {"1.0 != 1", {}, 0, "", nullptr},
        {"1.1 != 1", {}, 1, "", nullptr},
        {"${UNSET} = 0", {}, 1, "", nullptr},
        {"${UNSET} = abc", {}, 0, "", nullptr},
        {"010 = 10", {}, 1, "", nullptr},
        {"99999999999 > 4294967296", {}, 1, "", nullptr},
        {"abc < abd", {}, 1, "", nullptr},
        {"abc -EQ abc", {}, 1, "", nullptr},
        {"abc -Eq abc", {}, 1, "", nullptr},
        {"abc == abc", {}, -1, "", "cond_is_true: token == in state 3 is invalid"},
        // Substring operations.
        {"a <> b", {}, 1, "", nullptr},
        {"abc >< b", {}, 1, "", nullptr},
        {"abc -ninc ''", {}, 0, "", nullptr},
        {"abcdef -start abc", {}, 1, "", nullptr},
        {"abcdef >> def", {}, 1, "", nullptr},
        {"abc << ''", {}, 0, "", nullptr},
        {"abc >> ''", {}, 0, "", nullptr},
        // Regular expressions.
        {"${A} =~ ^ab", {{"A", "abc"}}, 1, "", nullptr},
        {"${A} =~ ^b", {{"A", "abc"}}, 0, "", nullptr},
        {"x =~ [", {}, -1, "", "execute: pattern [ is not valid regex"},
        // Patterns whose compiled form would explode are refused; lazy-looking forms still work.
        {"x =~ a+++", {}, -1, "", "execute: pattern of 4 bytes is refused"},
        {"x =~ x{1,2}{1,2}{1,2}", {}, -1, "", "execute: pattern of 16 bytes is refused"},
        {"x =~ " + std::string(8193, 'x'), {}, -1, "", "execute: pattern of 8193 bytes is refused"},
        // What the compiled form costs: nested repetitions multiply, a run of optional parts costs
        // its square, and anchors in a row or repeated are copied for every combination.
        {"x =~ (((a{1,100}){1,100}){1,100})", {}, -1, "", "execute: pattern of 28 bytes is refused"},
        {"x =~ " + std::string(500, '(') + "x" + repeated(")*", 500), {}, -1, "", "execute: pattern of 1501 bytes is refused"},
        {"x =~ " + repeated("(a?)", 2000), {}, -1, "", "execute: pattern of 8000 bytes is refused"},
        {"x =~ " + repeated("(\\b|\\B)", 16), {}, -1, "", "execute: pattern of 112 bytes is refused"},
        // A back-reference: matching it tries every split of the text ("(a*)\1x" takes minutes on
        // 2,000 "a").
        {"${A} =~ (a*)\\1x", {{"A", "aaaa"}}, -1, "", "execute: pattern of 7 bytes is refused"},
        {"${A} =~ ^[a-z]{1,255}@([a-z]{1,63}\\.){1,4}[a-z]{2,16}$", {{"A", "me@mail.example.org"}}, 1, "", nullptr},
        // A bounded repeat of one character or class costs in proportion to its bound: the checks
        // of a dialog answer (a line, a base64 value, printable text) pass, to the last character.
        {"${A} =~ ^.{1,1000}$", {{"A", std::string(1000, 'x')}}, 1, "", nullptr},
        {"${A} =~ ^.{1,1000}$", {{"A", std::string(1001, 'x')}}, 0, "", nullptr},
        {"${A} =~ ^[A-Za-z0-9+/]{1,4096}={0,2}$", {{"A", std::string(4096, 'Q') + "=="}}, 1, "", nullptr},
        {"${A} =~ ^[A-Za-z0-9+/]{1,4096}={0,2}$", {{"A", std::string(4097, 'Q')}}, 0, "", nullptr},
        {"${A} =~ ^[[:print:]]{1,512}$", {{"A", std::string(512, '~')}}, 1, "", nullptr},
        {"${A} =~ ^[[:print:]]{1,512}$", {{"A", "a\tb"}}, 0, "", nullptr},
        {"${A} =~ (^|/)x(/|$)", {{"A", "a/x"}}, 1, "", nullptr},
        {"${A} =~ ^a.*?c$", {{"A", "abc"}}, 1, "", nullptr},
        {"${A} =~ ^a+?$", {{"A", "aa"}}, 1, "", nullptr},
        {"${A} =~ ^[+*?]+?[a]{1,2}\\+*$", {{"A", "+?a+"}}, 1, "", nullptr},
        // Command output.
        {"$(echo\thi) = hi", {}, 1, "", nullptr},
        // An operation without a right operand is ignored.
        {"X =", {}, 0, "", nullptr},
        // A plain right operand resets the logic word, a quoted one keeps it.
        {"${A} = 1 ${B} = 2", {{"A", "1"}, {"B", "3"}}, 0, "", nullptr},
        {"${A} = 1 AND ${B} = 1 ${C} = 1", {{"A", "1"}, {"B", "0"}, {"C", "1"}}, 1, "", nullptr},
        {"${A} = 1 AND ${B} = \"1\" ${C} = 1", {{"A", "1"}, {"B", "0"}, {"C", "1"}}, 0, "", nullptr},
        // Quoted right operands: runs of blanks become one.
        {"${A} = \"a  b\"", {{"A", "a b"}}, 1, "", nullptr},
        {"${A} = \"a", {{"A", "a"}}, -1, "", "cond_is_true: Right \" is missed"},
        {"\"abc\" = abc", {}, -1, "", "cond_is_true: token \"abc\" in state 1 is invalid"},
        // Negation and groups.
        {"${A} = 1 NOT ${B} = 2", {}, -1, "", "cond_is_true: negative is not allowed here"},
        {"${A} = 1 AND NOT ${B} = 2", {{"A", "1"}, {"B", "3"}}, 1, "", nullptr},
        {"NOT ( ${A} = 1 OR ${B} = 2 )", {{"A", "1"}}, 0, "", nullptr},
        {"NOT ( ( 1 = 1 ) AND ( 2 = 3 ) )", {}, 1, "", nullptr},
        {"( ${A} = 1", {}, -1, "", "cond_is_true: Right parentheses is missed"},
        {")", {}, -1, "", "cond_is_true: token ) in state 1 is invalid"},
        {"AND ${A} = 1", {}, -1, "", "cond_is_true: Logic should not be a first entry"},
        // Errors inside terms: two failed terms under AND do not pass.
        {"x =~ [ AND y =~ [", {}, 0, "", nullptr},
        {"x =~ [ OR 1 = 1", {}, 1, "", nullptr},
        {"1 = 1 OR x =~ [", {}, 1, "", nullptr},
        {"NOT x =~ [", {}, 0, "", nullptr},
        {"( x =~ [ ) AND ( y =~ [ )", {}, 0, "", nullptr},
        // File tests.
        {"-d @W@", {}, 1, "", nullptr},
        {"-D @W@", {}, 1, "", nullptr},
        {"-f @W@", {}, 0, "", nullptr},
        {"-f @W@/plain", {}, 1, "", nullptr},
        {"-e @W@/missing", {}, 0, "", nullptr},
        {"NOT -e @W@/missing", {}, 1, "", nullptr},
        {"-e @W@/plain AND -d ${D}", {{"D", "@W@"}}, 1, "", nullptr},
        {"-d relative/path", {}, -1, "aborted", nullptr},
        // A script that can't be written is not run: the test fails instead of reading as false.
        {"-d @W@", {{"TEMP_FOLDER", "@W@/plain"}}, -1, "", "tempfolder_check: refusing"},
        // A shell that outlives the time-out is killed: the test does not hold.
        {"-d @W@", {{"KEST_SHELL", "@W@/slowsh"}, {"KEST_SHELLEXEC_TIMEOUT", "1"}}, 0, "killed", nullptr},
        {"-d ${P}", {{"P", "@W@/with blank"}, {"KEST_PLATFORM", "Linux"}}, -1, "aborted", nullptr},
        {"-d ( x )", {}, -1, "", "cond_is_true: expecting argument for operation -d"},
        {"-d @W@ = x", {}, -1, "", "cond_is_true: multiple operations: -d, ="},
        {"1 = 1 -d @W@", {}, -1, "", "cond_is_true: file system check is not allowed here"},
        // The shell takes the location literally: quotes, "$" and backquotes run nothing.
        {"-e ${Q}", {{"Q", "@W@/q'$HOME`touch $LI_RAN`\""}, {"RAN", "@W@/ran"}}, 1, "", nullptr},
        {"-e ${Q}", {{"Q", "@W@/x'; touch @W@/ran; '"}}, 0, "", nullptr},
    };

    for (const CondCase& c : cases) {
        CondSession s;
        const std::string work = s.work.path();
        testsupport::write_file(work + "/plain", "x");
        testsupport::write_file(work + "/slowsh", "#!/bin/sh\nexec sleep 30\n", 0755);
        testsupport::write_file(work + "/q'$HOME`touch $LI_RAN`\"", "x");
        for (const auto& p : c.properties)
            s.set(p.first, place(p.second, work));
        std::string condition = place(c.condition, work);
        SCOPED_TRACE(condition);

        LogCapture log;
        EXPECT_EQ(cond_is_true(condition, &s.session, true), c.expected);
        EXPECT_EQ(s.get("KEST_SHELLEXEC_ERROR"), c.shellexec_error);
        EXPECT_FALSE(env_exists(&s.session, "KEST_CONDITION_RESULT"));
        EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0) << "the location was run by the shell";
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        if (c.expected != -1 && !is_operand_empty(condition)) {
            EXPECT_NE(log.text().find("cond_is_true: condition is " + condition + ", result is " +
                                      std::to_string(c.expected)),
                      std::string::npos);
        }
    }
}

TEST(Cond, NullSessionAndNesting)
{
    EXPECT_EQ(cond_is_true("", nullptr, false), -1);
    EXPECT_EQ(execute("a", "=", "a", nullptr), -1);

    // Groups nested deeper than the limit fail cleanly instead of exhausting the stack.
    session_t session;
    std::string deep;
    for (int i = 0; i < 10 * COND_MAX_DEPTH; ++i)
        deep += "( ";
    deep += "1 = 1";
    for (int i = 0; i < 10 * COND_MAX_DEPTH; ++i)
        deep += " )";
    EXPECT_EQ(cond_is_true(deep, &session, false), -1);
    EXPECT_EQ(cond_is_true("( ( ( 1 = 1 ) ) )", &session, false), 1);
}

TEST(Cond, Helpers)
{
    EXPECT_EQ(get_operation(""), -1);
    EXPECT_EQ(get_operation("-RE"), COND_OP_REGEX);
    EXPECT_EQ(get_operation("-X"), COND_OP_FILE);
    EXPECT_EQ(get_operation("=="), -1);
    EXPECT_EQ(get_merge_mode("xor"), -2);
    EXPECT_EQ(get_merge_mode("nand"), 0);

    EXPECT_EQ(merge_result(-1, -1, -1), 0);
    EXPECT_EQ(merge_result(1, -1, -1), -1);
    EXPECT_EQ(merge_result(0, -1, 1), -1);
    EXPECT_EQ(merge_result(1, 1, 7), -1);

    EXPECT_EQ(compare_versions("1..2", "1.2", COND_OP_EQ), 1);
    EXPECT_EQ(compare_versions("2", "10", COND_OP_LT), 1);
    EXPECT_EQ(compare_versions("1", "2", 9), 1);

    EXPECT_EQ(is_operand_number(""), 1);
    EXPECT_EQ(is_operand_number("1.2"), 0);
    EXPECT_EQ(is_operand_version("1.2."), 1);
    EXPECT_EQ(is_operand_empty(" \t\r\n"), 1);
    EXPECT_EQ(is_operand_empty("\v"), 0);
}

// Without a temporary folder the file test makes its script privately in the system's temporary
// directory and removes it; nothing appears at the root of the file system.
TEST(Cond, FileTestWithoutTemporaryFolder)
{
    CondSession s;
    s.set("TEMP_FOLDER", "");
    TempDir tmp;
    const char* old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);

    EXPECT_EQ(cond_is_true("-d " + s.work.path(), &s.session, false), 1);
    EXPECT_EQ(cond_is_true("-f " + s.work.path(), &s.session, false), 0);
    EXPECT_NE(access("/cond_fs_check.sh", F_OK), 0);
    EXPECT_NE(testsupport::run_shell("ls -A '" + tmp.path() + "' | grep -q cond_fs_check"), 0);

    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// A script at the predictable name that is a link is replaced, never written through.
TEST(Cond, FileTestDoesNotFollowPlantedLink)
{
    CondSession s;
    std::string target = s.work.file("target");
    testsupport::write_file(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), s.temp.file("cond_fs_check.sh").c_str()), 0);
    EXPECT_EQ(cond_is_true("-d " + s.work.path(), &s.session, false), 1);
    EXPECT_EQ(testsupport::read_file(target), "keep");
}

TEST(Kest, LocationCheck)
{
    struct Case {
        const char* location;
        std::vector<std::pair<std::string, std::string>> properties;
        bool full;
        const char* result;   // "" for a rejection
        const char* message;  // INSTALL_DIR_ERROR_MESSAGE afterwards
    };
    const std::vector<Case> cases = {
        {"/opt//app/./x/", {}, false, "/opt/app/x/", ""},
        {"~/app", {{"HOME", "/home/u"}}, false, "/home/u/app", ""},
        {"~", {{"HOME", "/home/u"}}, false, "/home/u", ""},
        {"~backup", {{"HOME", "/root"}}, false, "", "ABS"},  // no other folder of the home's parent
        {"~u/x", {{"HOME", "/home/u"}}, false, "", "ABS"},
        {"rel", {}, false, "", "ABS"},
        {"", {}, false, "", "ABS"},
        {"/", {{"KEST_INSTALLATION_TO_ROOT_FORBIDDEN", "yes"}}, false, "", "ROOT"},
        {"/", {{"KEST_INSTALLATION_TO_ROOT_FORBIDDEN", "yes"}, {"download_only", "yes"}}, false, "/", ""},
        {"/a b", {{"KEST_PLATFORM", "Linux"}}, false, "", "SPACE"},
        {"/a b", {{"KEST_PLATFORM", "Mac"}}, false, "/a b", ""},
        {"/a b", {{"KEST_PLATFORM", "Mac"}, {"KEST_PATH_SPACE_FORBIDDEN", "1"}}, false, "", "SPACE"},
        {"/opt/app+1", {}, false, "/opt/app+1", ""},
        {"/opt/app+1", {}, true, "", "SYM"},
        {"/opt/app-1.2_x", {}, true, "/opt/app-1.2_x", ""},
        {"C:/x", {{"KEST_PLATFORM", "Windows"}}, false, "/pwd/C:/x", ""},  // made absolute under KEST_PWD
        {"/x", {{"KEST_PLATFORM", "Windows"}}, false, "", "ABS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        session_t session;
        env_set_string(&session, "err_msg_dir_abs", "ABS");
        env_set_string(&session, "err_msg_root_dir", "ROOT");
        env_set_string(&session, "err_msg_dir_space", "SPACE");
        env_set_string(&session, "err_msg_bad_sym", "SYM");
        env_set_string(&session, "KEST_PWD", "/pwd");
        for (const auto& p : c.properties)
            env_set_string(&session, p.first, p.second);
        std::string got = kest_is_fs_loc_valid(&session, c.location, c.full);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(env_get_string(&session, "INSTALL_DIR_ERROR_MESSAGE"), c.message);
    }

    session_t session;
    std::string long_component = "/" + std::string(300, 'a');
    env_set_string(&session, "err_msg_long_path", "LONG");
    EXPECT_EQ(kest_is_fs_loc_valid(&session, long_component, true), "");
    EXPECT_EQ(env_get_string(&session, "INSTALL_DIR_ERROR_MESSAGE"), "LONG");
    EXPECT_EQ(kest_is_fs_loc_valid(&session, long_component, false), long_component);

    env_set_string(&session, "KEST_MODE", "repair");
    EXPECT_EQ(get_kest_mode(&session), 3);
    env_set_string(&session, "KEST_MODE", "install");
    EXPECT_EQ(get_kest_mode(&session), 0);
}

// A bounded repeat of one character is compiled in a form of its own (cond_regex_compile): it
// matches what the pattern as written matches, for every length around its bounds, whatever the
// character (plain, escaped, ".", a bracket expression) and whatever follows it.
TEST(Cond, BoundedRepeatsOfOneCharacterMatchAsWritten)
{
    struct Case {
        const char* pattern;
        char letter;  // the texts are runs of it, with "!" after them for the patterns that want it
        bool bang;
    };
    const Case cases[] = {
        {"^a{0,33}$", 'a', false},       {"^a{1,40}$", 'a', false},      {"^a{5,100}$", 'a', false},
        {"^a{33,66}$", 'a', false},      {"^[ab]{0,200}$", 'b', false},  {"^.{7,1000}$", 'z', false},
        {"^\\.{2,50}!$", '.', true},     {"^[[:digit:]]{1,64}!?$", '7', true},
        {"^x?a{3,90}$", 'a', false},     {"^(a{0,40}|b)$", 'a', false},  {"^a{1,40}a{1,40}$", 'a', false},
        // Followed by another operator (left as written), inside a repeated group, after an escape.
        {"^a{1,40}?$", 'a', false},      {"^(a{1,40}!)*$", 'a', true},   {"^\\\\?a{1,40}$", 'a', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        regex_t plain;
        regex_t split;
        ASSERT_EQ(regcomp(&plain, c.pattern, REG_EXTENDED | REG_NOSUB), 0);
        ASSERT_TRUE(cond_regex_compile(&split, c.pattern));
        for (size_t length = 0; length <= 1002; ++length) {
            const std::string text = std::string(length, c.letter) + (c.bang ? "!" : "");
            ASSERT_EQ(regexec(&split, text.c_str(), 0, nullptr, 0), regexec(&plain, text.c_str(), 0, nullptr, 0))
                << length << " characters";
        }
        regfree(&plain);
        regfree(&split);
    }
    // What the guard refuses is not compiled, nor is what does not compile.
    regex_t never;
    EXPECT_FALSE(cond_regex_compile(&never, "(((a{1,100}){1,100}){1,100})"));
    EXPECT_FALSE(cond_regex_compile(&never, "a{1,40000}"));
    EXPECT_FALSE(cond_regex_compile(&never, "a{50,40}"));
    EXPECT_FALSE(cond_regex_compile(&never, "[a{1,100}"));
    // An interval the C library refuses is not rewritten into one it takes.
    for (const char* broken : {"a{1,40,}", "[0-9]{1,50,3}", "\\.{0,99,}x"}) {
        SCOPED_TRACE(broken);
        ASSERT_NE(regcomp(&never, broken, REG_EXTENDED | REG_NOSUB), 0);
        EXPECT_FALSE(cond_regex_compile(&never, broken));
    }
}

TEST(Cond, ExplodingPatternIsRefusedQuicklyWithFlatMemory)
{
    // Every further "+" doubles what the regular-expression compiler builds: thirty of them would
    // take some 20 GB. The evaluation runs in a child that may take five seconds at most.
    CondSession s;
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(5);
        const int result = cond_is_true("x =~ a" + std::string(30, '+'), &s.session, false);
        _exit(result == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct rusage children {};
    getrusage(RUSAGE_CHILDREN, &children);
    EXPECT_LT(children.ru_maxrss - before.ru_maxrss, 64L * 1024) << "kilobytes beyond the parent's";
}
