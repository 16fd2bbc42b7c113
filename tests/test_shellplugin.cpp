#include "shellplugin.h"

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "plugin_fixture.h"
#include "session.h"
#include "store.h"
#include "test_support.h"
#include "tsd.h"
#include "wizard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

using testsupport::engine_exe;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The plug-in script of most tests; packed into a store by the tree's own packer.
const char* const kScript = R"(
change() {
    export LI_GREETING="$LI_GREETING world"
    export LI_SAME="$LI_SAME"
    LI_UNEXPORTED=changed
    export LI_NEWPROP=created
    export LI_KEST_MEDIA=bogus
    return 0
}
fail_with_three() {
    export LI_BEFORE_FAIL=yes
    return 3
}
echo_values() {
    for n in QUOTE BACKSLASH DOLLAR BACKQUOTE COMMAND NEWLINE HIDDEN__HIDE__X; do
        eval "export LI_OUT_$n=\"\$LI_$n\""
    done
}
hang() {
    echo $$ > "$LI_PIDS"
    sleep 30 &
    echo $! >> "$LI_PIDS"
    wait
}
late() {
    echo $$ > "$LI_PIDS"
    sleep 2
    export LI_LATE=yes
}
say() {
    echo "said by plug-in"
}
after_first_tick() {
    local lines
    until mapfile -t lines < "$LI_LOG" && [[ "${lines[*]}" == *"querying process"* ]]; do :; done
}
unselect_c() {
    export LI_KEST_MEDIA_c_selected=0
}
export LI_SOURCED="$LI_SOURCED+"
)";

bool process_gone(pid_t pid)
{
    for (int i = 0; i < 100; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        usleep(20000);
    }
    return false;
}

class ShellPluginTest : public PluginSessionTest {
protected:
    void SetUp() override
    {
        PluginSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        const std::string exe = engine_exe();
        env_set_string(&session, "ENGINE_DIR", get_dirname(exe));
        env_set_string(&session, "ENGINE_BINARY", get_basename(exe));
        env_set_string(&session, "KEST_SHELL", "bash");
        write_file(dir.file("plug.sh"), kScript);
        pack_store("_internal_ plug.sh plug.sh\n", store);
    }

    int call(const char* func, const char* component = "_internal_", const char* file = "plug.sh",
             cab_t* from = nullptr)
    {
        plugin_t plugin;
        plugin.file = plugin_text(file);
        plugin.component = plugin_text(component);
        plugin.func = plugin_text(func);
        return shellexec_execute(&session, component ? (from ? from : &store) : nullptr, &plugin);
    }
    std::string get(const std::string& name) { return env_get_string(&session, name); }

    cab_t store;
};

TEST_F(ShellPluginTest, ExportedChangesComeBackAsProperties)
{
    env_set_string(&session, "GREETING", "hello");
    env_set_string(&session, "SAME", "kept");
    env_set_string(&session, "UNEXPORTED", "orig");
    // Inside a layer the script comes from the layer's folder, and changed values go into the
    // layer's map: an unchanged one is not written.
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("tmp/lay") + "' && cp '" + dir.file("plug.sh") + "' '" +
                        dir.file("tmp/lay") + "/'"),
              0);
    char layer_id[] = "lay";
    layer_t layer;
    layer.id = layer_id;
    session.layer = &layer;
    EXPECT_EQ(call("change"), 0);
    session.layer = nullptr;

    EXPECT_EQ(env_get_string_internal(&layer.properties, "GREETING"), "hello world");
    EXPECT_FALSE(env_exists_internal(&layer.properties, "SAME"));
    EXPECT_EQ(get("UNEXPORTED"), "orig");
    EXPECT_EQ(env_get_string_internal(&layer.properties, "NEWPROP"), "created");
    EXPECT_FALSE(env_exists_internal(&layer.properties, "KEST_MEDIA"));
    EXPECT_FALSE(env_exists_internal(&session.env, "KEST_MEDIA"));
    EXPECT_EQ(env_get_string_internal(&layer.properties, "KEST_SHELLEXEC_RETURN_CODE"), "0");
    EXPECT_EQ(g_child, 0);
    // The hand-over file is private to its owner.
    struct stat st;
    ASSERT_EQ(stat(dir.file("tmp/shellexec_init").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(log().find("shellexec_execute: shell script:[" + dir.file("tmp/lay/plug.sh") + "], function:[change]"),
              std::string::npos);
}

TEST_F(ShellPluginTest, ValuesArriveLiterally)
{
    const std::pair<const char*, std::string> cases[] = {
        {"QUOTE", "say \"hi\""},       {"BACKSLASH", "a\\b\\\\c"}, {"DOLLAR", "$HOME and $1"},
        {"BACKQUOTE", "`touch " + dir.file("pwned") + "`"}, {"COMMAND", "$(touch " + dir.file("pwned") + ")"},
        {"NEWLINE", "one\ntwo"},       {"HIDDEN__HIDE__X", "secret"},
    };
    for (const auto& c : cases)
        env_set_string_internal(&session.env, c.first, c.second, true);
    EXPECT_EQ(call("echo_values"), 0);
    for (const auto& c : cases) {
        std::string expected = c.second;
        // Double quotes are handed over as single quotes; $(...) is removed by the expansion
        // without commands, everything else arrives as it stands.
        for (char& ch : expected)
            if (ch == '"')
                ch = '\'';
        if (std::string(c.first) == "COMMAND")
            expected = "";
        EXPECT_EQ(get(std::string("OUT_") + c.first), expected) << c.first;
    }
    EXPECT_FALSE(file_exists(dir.file("pwned")));
}

TEST_F(ShellPluginTest, WhatTheScriptExportsComesBackAsTheEnvironmentHasIt)
{
    // What comes back is what the shell's environment holds: exported variables with a value, in
    // bash (which writes the dump itself) as in another shell; bash's own kinds of variables follow
    // the environment too, and a script's own printf or "[" does not change the dump.
    const char* const portable = R"(
portable() {
    export LI_PLAIN=1
    LI_KEPT_HERE=2
    readonly LI_READONLY=3; export LI_READONLY
    export LI_NO_VALUE
    export LI_LINES="one
two	three"
    export LI_EMPTY=
    export LI_EQUALS=a=b=c
}
)";
    const char* const bash_only = R"(
bash_kinds() {
    declare -gx LI_ARRAY=(x y)
    declare -gAx LI_MAP=([k]=v)
    declare -gix LI_NUMBER=5+5
    printf() { return 1; }
    [() { return 1; }
}
bash_reference() {
    LI_TARGET=target
    declare -gnx LI_REF=LI_TARGET
}
)";
    write_file(dir.file("portable.sh"), portable);
    write_file(dir.file("bash_only.sh"), std::string(portable) + bash_only);
    // A bash without the ${name@a} operator, as bash before 4.4 is: the dump falls back to env.
    const std::string old_bash = dir.file("old/bash");
    ASSERT_EQ(run_shell("mkdir '" + dir.file("old") + "'"), 0);
    write_file(old_bash, "#!/usr/bin/env bash\n[ \"$1\" = -c ] || exit 2\nexec bash -c \"${2//@a\\}/@Z\\}}\"\n",
               0755);
    ASSERT_NE(run_shell("'" + old_bash + "' -c ': ${PATH@a}' 2>/dev/null"), 0) << "the stub must refuse @a";
    struct Case {
        std::string shell;
        const char* script;
        const char* func;
        bool by_env; // the dump is env's, the whole environment; else bash's, its LI_ variables
    };
    const Case cases[] = {
        {"sh", "portable.sh", "portable", true},
        {"bash", "bash_only.sh", "portable", false},
        {"bash", "bash_only.sh", "portable; bash_kinds", false},
        {"bash", "bash_only.sh", "portable; bash_kinds; bash_reference", true},
        {old_bash, "bash_only.sh", "portable", true},
        {old_bash, "bash_only.sh", "portable; bash_kinds; bash_reference", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell + ": " + c.func);
        for (const char* name : {"PLAIN", "KEPT_HERE", "READONLY", "NO_VALUE", "LINES", "EMPTY", "EQUALS", "ARRAY",
                                 "MAP", "NUMBER", "TARGET", "REF"})
            env_remove(&session, name, false);
        env_set_string(&session, "KEST_SHELL", c.shell);
        EXPECT_EQ(call(c.func, nullptr, dir.file(c.script).c_str()), 0);
        EXPECT_EQ(g_child, 0);
        const std::string dump = read_file(dir.file("tmp/shellexec_output"));
        EXPECT_EQ(dump.find(std::string("\0PATH=", 6)) != std::string::npos || dump.rfind("PATH=", 0) == 0, c.by_env);
        EXPECT_EQ(get("PLAIN"), "1");
        EXPECT_EQ(get("READONLY"), "3");
        EXPECT_EQ(get("LINES"), "one\ntwo\tthree");
        EXPECT_TRUE(env_exists(&session, "EMPTY"));
        EXPECT_EQ(get("EQUALS"), "a=b=c");
        for (const char* absent : {"KEPT_HERE", "NO_VALUE", "ARRAY", "MAP", "TARGET"})
            EXPECT_FALSE(env_exists(&session, absent)) << absent;
        const bool kinds = std::string(c.func).find("bash_kinds") != std::string::npos;
        EXPECT_EQ(get("NUMBER"), kinds ? "10" : "");
        // The environment holds a name reference's own text, the name it refers to.
        const bool reference = std::string(c.func).find("bash_reference") != std::string::npos;
        EXPECT_EQ(get("REF"), reference ? "LI_TARGET" : "");
        EXPECT_EQ(get("KEST_SHELLEXEC_RETURN_CODE"), "0");
    }
}

TEST_F(ShellPluginTest, ReturnCodesAndFunctionTexts)
{
    EXPECT_EQ(call("fail_with_three"), 1);
    EXPECT_EQ(get("KEST_SHELLEXEC_RETURN_CODE"), "3");
    EXPECT_EQ(get("BEFORE_FAIL"), "yes");
    EXPECT_NE(log().find("_shellexec_execute_script: script was executed with error"), std::string::npos);

    // Only sourced, with a time-out; an empty function text sources without one.
    env_set_string(&session, "SOURCED", "");
    EXPECT_EQ(call(":10"), 0);
    EXPECT_EQ(get("SOURCED"), "+");
    EXPECT_EQ(get("KEST_SHELLEXEC_RETURN_CODE"), "0");
    EXPECT_EQ(call(""), 0);
    EXPECT_EQ(get("SOURCED"), "++");
    // A time-out that is no number waits without limit.
    EXPECT_EQ(call("change:abc"), 0);
    EXPECT_NE(log().find("_shellexec_execute_command: applying timeout abc to function change"), std::string::npos);

    // Failures.
    EXPECT_EQ(call(nullptr), 1);
    EXPECT_NE(log().find("shellexec_execute: can't start"), std::string::npos);
    EXPECT_EQ(call("change", "_internal_", "not_in_store.sh"), 1);
    EXPECT_NE(log().find("_shellexec_execute_command: invalid arguments"), std::string::npos);
    EXPECT_EQ(shellexec_execute(nullptr, nullptr, nullptr), 1);
    env_set_string(&session, "ENGINE_BINARY", "no_such_engine");
    EXPECT_EQ(call("change"), 1);
    EXPECT_NE(log().find("_shellexec_execute_script: unable to read output file"), std::string::npos);
}

// A file of the runner's own that cannot be written (the hand-over file, here a folder in its
// place; the script of the package) makes no call: the function does not run without the
// properties it relies on, the caller learns that it did not run, and the run ends naming the file.
TEST_F(ShellPluginTest, AFileOfTheRunnersOwnThatCannotBeWrittenMakesNoCall)
{
    for (const char* own : {"shellexec_init", "shellexec_script"}) {
        SCOPED_TRACE(own);
        const std::string blocked = dir.file(std::string("tmp/") + own);
        ASSERT_EQ(testsupport::run_shell("rm -f '" + blocked + "'"), 0);
        ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((blocked + "/keep").c_str(), 0700), 0);  // a folder that holds something stays
        env_set_string(&session, "SOURCED", "");
        EXPECT_EQ(call("change"), 1);
        EXPECT_EQ(get("SOURCED"), "") << "the script ran";
        EXPECT_EQ(get("KEST_SHELLEXEC_ERROR"), "not run");
        EXPECT_EQ(wizard_package_error_text(&session), "the file " + blocked + " cannot be written");
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + blocked + "'"), 0);
        env_set_string_internal(&session.env, "KEST_PACKAGE_ERROR", "", false);
    }
}

// The dump is known complete by its closing record, not by how the shell ended: an EXIT trap that
// changes the shell's status after the dump keeps what the function exported, with or without a
// time-out, in bash and in sh. A shell that ends before its dump gives no values back, only its
// exit status.
TEST_F(ShellPluginTest, ReadBackWhateverTheShellsExitStatus)
{
    write_file(dir.file("traps.sh"), "trapped() { trap 'exit 7' EXIT; export LI_FOO=x; }\n"
                                     "ends_early() { export LI_FOO=early; exit 0; }\n"
                                     "ends_failing() { export LI_FOO=early; exit 5; }\n");
    struct Case {
        const char* shell;
        const char* func;
        int result;
        const char* foo;
        const char* code; // KEST_SHELLEXEC_RETURN_CODE afterwards
    };
    const Case cases[] = {
        {"bash", "trapped", 0, "x", "0"},       {"bash", "trapped:10", 0, "x", "0"},
        {"sh", "trapped", 0, "x", "0"},         {"sh", "trapped:10", 0, "x", "0"},
        {"bash", "ends_early", 1, "", ""},      {"sh", "ends_early:10", 1, "", ""},
        {"bash", "ends_failing", 1, "", "5"},   {"sh", "ends_failing:10", 1, "", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + ": " + c.func);
        env_remove(&session, "FOO", false);
        env_remove(&session, "KEST_SHELLEXEC_RETURN_CODE", false);
        env_set_string(&session, "KEST_SHELL", c.shell);
        EXPECT_EQ(call(c.func, nullptr, dir.file("traps.sh").c_str()), c.result);
        EXPECT_EQ(get("FOO"), c.foo);
        EXPECT_EQ(get("KEST_SHELLEXEC_RETURN_CODE"), c.code);
        // What is read back is the environment alone, as the engine's own dump writes it.
        EXPECT_EQ(read_file(dir.file("tmp/shellexec_output")).find("KEST_SHELLEXEC_DUMP"), std::string::npos);
    }
}

// A caller that ignores SIGCHLD (its children are reaped by the system, and waiting for one fails
// with ECHILD) still gets the read-back, with and without a time-out.
TEST_F(ShellPluginTest, ReadBackWhenTheCallerIgnoresSIGCHLD)
{
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    env_set_string(&session, "GREETING", "hello");
    const int waited = call("change");
    const std::string first = get("GREETING");
    const int timed = call("change:10");
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(first, "hello world");
    EXPECT_EQ(timed, 0);
    EXPECT_EQ(get("GREETING"), "hello world world");
    EXPECT_EQ(g_child, 0);
}

// A step's plug-in file that the shell cannot parse (a syntax error, CR LF line ends), that leaves
// the function the step calls undefined, or that the store lacks is a mistake of the package,
// named with the file's name in the store and the function; the function text is not run. A
// function that runs and fails, or a builtin, is no mistake.
TEST_F(ShellPluginTest, WhatThePackageGetsWrongIsNamedAsItsMistake)
{
    write_file(dir.file("broken.sh"), "ok() { :; }\nbad() {\n    if true\n}\n");
    write_file(dir.file("crlf.sh"), "ok() {\r\n    :\r\n}\r\n");
    pack_store("_internal_ plug.sh plug.sh\n_internal_ broken.sh broken.sh\n_internal_ crlf.sh crlf.sh\n", store);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* file;
        const char* func;
        const char* shell;
        const char* code; // KEST_SHELLEXEC_RETURN_CODE; null: not run
        const char* mistake;
    };
    const Case cases[] = {
        {"plug.sh", "fail_with_three", "bash", "3", ""},
        {"plug.sh", "false", "bash", "1", ""},
        {"plug.sh", "ACME_FINSH", "bash", "127", "the function ACME_FINSH, which the shell plug-in plug.sh does not define"},
        {"plug.sh", "ACME_FINSH arg; change:10", "sh", "127",
         "the function ACME_FINSH, which the shell plug-in plug.sh does not define"},
        {"broken.sh", "ok", "bash", nullptr,
         "the function ok of the shell plug-in broken.sh, which does not parse (line 4: syntax error near unexpected "
         "token `}')"},
        {"crlf.sh", "ok", "bash", nullptr,
         "the function ok of the shell plug-in crlf.sh, which does not parse (line 1: syntax error near unexpected "
         "token `$'{\\r''; its lines end with CR LF)"},
        {"gone.sh", "ok", "bash", nullptr,
         "the function ok of the shell plug-in gone.sh (container \"_internal_\"), which the package store does not "
         "hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.func);
        env_set_string(&session, "KEST_SHELL", c.shell);
        env_remove(&session, "KEST_SHELLEXEC_RETURN_CODE", false);
        env_remove(&session, "NEWPROP", false);
        plugin_t plugin;
        plugin.file = plugin_text(c.file);
        plugin.component = plugin_text("_internal_");
        plugin.func = plugin_text(c.func);
        std::string mistake;
        EXPECT_EQ(shellexec_execute_step(&session, &store, &plugin, &mistake), 1);
        EXPECT_EQ(mistake, c.mistake);
        EXPECT_EQ(get("KEST_SHELLEXEC_RETURN_CODE"), c.code ? c.code : "");
        EXPECT_EQ(get("NEWPROP"), "") << "the rest of the function text ran";
    }
    EXPECT_TRUE(dir_contents(dir.file("tmp"), "shellexec_undefined").empty());
}

TEST_F(ShellPluginTest, ScriptByPathAndFromTheLayerFolder)
{
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("tmp/lay") + "'"), 0);
    write_file(dir.file("tmp/lay/plug.sh"), "from_layer() { export LI_WHERE=layer; }\n");
    char layer_id[] = "lay";
    layer_t layer;
    layer.id = layer_id;
    session.layer = &layer;
    // The layer's file wins over the store's file of the same name.
    EXPECT_EQ(call("from_layer"), 0);
    session.layer = nullptr;
    EXPECT_EQ(env_get_string_internal(&layer.properties, "WHERE"), "layer");

    // Without a container the file is a path, expanded.
    env_set_string(&session, "SCRIPTS", dir.path());
    EXPECT_EQ(call("change", nullptr, "${SCRIPTS}/plug.sh"), 0);
    EXPECT_EQ(get("NEWPROP"), "created");
}

TEST_F(ShellPluginTest, HangingShellIsKilledAndReaped)
{
    env_set_string(&session, "PIDS", dir.file("pids"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("hang:0.25"), 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(get("KEST_SHELLEXEC_ERROR"), "killed");
    EXPECT_EQ(g_child, 0);
    std::string log_text = log();
    EXPECT_NE(log_text.find("_shellexec_execute_command: process hangs, killing..."), std::string::npos);
    EXPECT_NE(log_text.find("_shellexec_parse_envlist: unable to read"), std::string::npos);
    // Three ticks of 100 ms.
    EXPECT_NE(log_text.find("second 0, querying process"), std::string::npos);

    std::string pids = read_file(dir.file("pids"));
    pid_t shell = 0, sleeper = 0;
    ASSERT_EQ(sscanf(pids.c_str(), "%d %d", &shell, &sleeper), 2) << pids;
    // The shell is collected (a zombie would still answer) and what it started is gone too.
    EXPECT_TRUE(process_gone(shell));
    EXPECT_TRUE(process_gone(sleeper));
    // No half-written dump is left to be read back.
    EXPECT_TRUE(dir_contents(dir.file("tmp"), "shellexec_output").empty());

    // The next call starts clean.
    EXPECT_EQ(call("change"), 0);
    EXPECT_FALSE(env_exists(&session, "KEST_SHELLEXEC_ERROR"));
}

// A tick ends when the shell does. The shell ends as soon as the first tick's look is in the log:
// the second look follows at once, not a tick later, with the same lines as ever.
TEST_F(ShellPluginTest, TickEndsWhenTheShellEnds)
{
    env_set_string(&session, "LOG", dir.file("install.log"));
    env_set_string(&session, "ENGINE_BINARY", "no-such-engine");  // no dump: the function is the shell's last act
    EXPECT_EQ(call("after_first_tick:10"), 1);
    std::vector<long> at;  // milliseconds of the day of each look
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        int h = 0, m = 0, sec = 0, ms = 0;
        if (line.find("_shellexec_execute_command: second 0, querying process") != std::string::npos &&
            sscanf(line.c_str(), "%d:%d:%d:%d", &h, &m, &sec, &ms) == 4)
            at.push_back(((h * 60L + m) * 60 + sec) * 1000 + ms);
    }
    ASSERT_EQ(at.size(), 2u) << log();
    EXPECT_NE(log().find("kill returned 0. errno 0\n"), std::string::npos);
    EXPECT_NE(log().find("kill returned -1. errno 3\n"), std::string::npos);
    EXPECT_NE(log().find("_shellexec_execute_command: process exited"), std::string::npos);
    // Looking only tick by tick, the second look would come 100 ms after the first, at the earliest.
    EXPECT_LT((at[1] - at[0] + 86400000) % 86400000, 100);
}

TEST_F(ShellPluginTest, NegativeTimeOutGoesOnAndReapsLater)
{
    env_set_string(&session, "PIDS", dir.file("pids"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("late:-0.35"), 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1800));
    EXPECT_NE(log().find("_shellexec_execute_command: delayed kill activated: 300000"), std::string::npos);
    EXPECT_FALSE(env_exists(&session, "LATE"));

    pid_t shell = 0;
    ASSERT_EQ(sscanf(read_file(dir.file("pids")).c_str(), "%d", &shell), 1);
    // The shell is collected once it has ended (a zombie would still answer the probe).
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        usleep(50000);
        shellexec_reap_children();
        gone = kill(shell, 0) != 0 && errno == ESRCH;
    }
    EXPECT_TRUE(gone);
    // The late shell's dump is not taken back by the next call.
    EXPECT_EQ(call("change"), 0);
    EXPECT_FALSE(env_exists(&session, "LATE"));
}

TEST_F(ShellPluginTest, ComponentStatesAreHandedOverAndWrittenBack)
{
    auto* product = new Component(&session);
    product->m_abbr = "prod";
    auto* ab = new Component(&session);
    ab->m_abbr = "a.b";
    auto* c = new Component(&session);
    c->m_abbr = "c";
    product->addSubcomponent(ab);
    product->addSubcomponent(c);
    session.tsd.addProduct(product);
    c->setSelected(true, false);

    write_file(dir.file("media.sh"), "show() { export LI_SEEN=\"$LI_KEST_MEDIA/$LI_KEST_MEDIA_c_selected/"
                                     "$LI_KEST_MEDIA_a_b_selected\"; }\n"
                                     "unselect_c() { export LI_KEST_MEDIA_c_selected=0; }\n");
    EXPECT_EQ(call("show", nullptr, dir.file("media.sh").c_str()), 0);
    EXPECT_EQ(get("SEEN"), "a_b;c/1/0");
    EXPECT_EQ(call("unselect_c", nullptr, dir.file("media.sh").c_str()), 0);
    EXPECT_FALSE(c->getSelected());

    session.tsd.clearProducts();
    delete product;
}

TEST_F(ShellPluginTest, EnvironmentWorkingDirectoryAndOutput)
{
    // LI_ variables the engine inherited do not reach the script, so they cannot come back.
    setenv("LI_INHERITED", "from outside", 1);
    write_file(dir.file("env.sh"), "probe() { export LI_HAD=\"${LI_INHERITED-unset}\"; export LI_WHERE=\"$(pwd)\"; "
                                   "echo printed; }\n");
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("gone/sub") + "'"), 0);
    ASSERT_EQ(chdir(dir.file("gone/sub").c_str()), 0);
    ASSERT_EQ(run_shell("rm -rf '" + dir.file("gone") + "'"), 0);
    env_set_string(&session, "PWD", dir.file("gone/sub"));
    env_set_string(&session, "gui", "1");
    env_set_string(&session, "SCRIPT_OUTPUT_FILE", dir.file("script output.txt"));

    EXPECT_EQ(call("probe", nullptr, dir.file("env.sh").c_str()), 0);
    unsetenv("LI_INHERITED");
    EXPECT_FALSE(env_exists(&session, "INHERITED"));
    EXPECT_EQ(get("HAD"), "unset");
    // The shell started in the nearest existing parent, and the engine moved there too.
    EXPECT_EQ(get("WHERE"), dir.path());
    EXPECT_EQ(get("PWD"), dir.path());
    EXPECT_EQ(cwd(), dir.path());
    EXPECT_EQ(read_file(dir.file("script output.txt")), "printed\n");
}

TEST_F(ShellPluginTest, EmptyTempFolderKeepsFilesOffTheRootInAPrivateFolder)
{
    // The private folder goes to the system's temporary directory, here one of the test's own.
    const std::string system_tmp = dir.file("systmp");
    ASSERT_EQ(mkdir(system_tmp.c_str(), 0700), 0);
    TmpdirOverride tmpdir(system_tmp);
    shellexec_remove_private_folder(); // one made earlier by this process, elsewhere

    env_set_string(&session, "TEMP_FOLDER", "");
    EXPECT_EQ(call("change"), 0);
    EXPECT_EQ(get("NEWPROP"), "created");
    for (const char* name : {"/shellexec_init", "/shellexec_output", "/shellexec_script"})
        EXPECT_FALSE(file_exists(name)) << name;
    const std::string listing = "ls -A '" + system_tmp + "'";
    EXPECT_EQ(run_shell(listing + " | grep -q '^kest_shellexec\\.'"), 0);

    // A forked child leaves the folder of its parent alone; the maker removes it with its files.
    pid_t pid = fork();
    if (pid == 0) {
        shellexec_remove_private_folder();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(run_shell(listing + " | grep -q '^kest_shellexec\\.'"), 0);
    shellexec_remove_private_folder();
    EXPECT_EQ(run_shell("[ -z \"$(" + listing + ")\" ]"), 0);

    // The next call makes a new one.
    EXPECT_EQ(call("change"), 0);
    EXPECT_EQ(run_shell(listing + " | grep -q '^kest_shellexec\\.'"), 0);
    shellexec_remove_private_folder();
}

TEST_F(ShellPluginTest, HandOverLinesAndReadBackEdges)
{
    EXPECT_EQ(_shellexec_env_item("A_1", "x\"$`\\y"), "LI_A_1=\"x\\\"\\$\\`\\\\y\"\n");
    EXPECT_EQ(_shellexec_env_item("A-B", "x"), "");
    EXPECT_EQ(_shellexec_env_item("", "x"), "");

    std::map<std::string, std::string> vars{{"KEEP", "same"}};
    const std::string dump = dir.file("dump");
    const std::string too_long_name = "LI_" + std::string(1100, 'N') + "=v";
    const std::string too_long_value = "LI_BIG=" + std::string(40000, 'v');
    std::string text = std::string("PATH=/bin\0LI_KEEP=same\0LI_NEW=a=b\0LI_=x\0", 40) + too_long_name + '\0' +
                       too_long_value + '\0' + "LI_LAST=no NUL";
    write_file(dump, text);
    env_set_string(&session, "KEEP", "changed meanwhile");
    EXPECT_EQ(_shellexec_parse_envlist(&session, &vars, dump), 0);
    EXPECT_EQ(get("NEW"), "a=b");
    EXPECT_EQ(get("KEEP"), "changed meanwhile");
    EXPECT_FALSE(env_exists(&session, "BIG"));
    EXPECT_FALSE(env_exists(&session, "LAST"));
    EXPECT_FALSE(env_exists(&session, ""));
    EXPECT_FALSE(env_exists(&session, "PATH"));

    write_file(dump, std::string("AB\0LI_X=1\0", 10));
    EXPECT_EQ(_shellexec_parse_envlist(&session, &vars, dump), -1);
    EXPECT_EQ(_shellexec_parse_envlist(&session, &vars, dir.file("missing")), -1);
    write_file(dump, std::string("LI_X=1\0", 7));
    EXPECT_EQ(_shellexec_parse_envlist(&session, nullptr, dump), -1);
    EXPECT_EQ(_shellexec_execute_command(&session, dir.file("missing.sh"), "f", &vars), -1);
    EXPECT_EQ(_shellexec_execute_command(&session, dir.file("plug.sh"), static_cast<char*>(nullptr), &vars), -1);
}

} // namespace
