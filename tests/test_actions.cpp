/*
 * Tests the table of built-in actions and the running of a document's actions: registration,
 * lookup, action types, dialogs, `set` children and shell plug-ins. The fixture gives each test a
 * new session, a log in a temporary folder and room for one parsed document. A test writes its
 * actions as XML, picks one with child, runs it and reads the outcome from the return value, the
 * session's properties and the log. Standard input, the SIGINT disposition and
 * actions_sigint_handler belong to the whole process, so tests that change them put them back.
 */
#include "actions.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dialog.h"
#include "env.h"
#include "log.h"
#include "plugin.h"
#include "session.h"
#include "string_table.h"
#include "test_support.h"
#include "wizard.h"
#include "xml.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Two handlers with different results let a test tell which of two registrations ran.
int returns_five(session_t*) { return 5; }
int returns_six(session_t*) { return 6; }

// Records the SIGINT disposition while a built-in action runs.
struct sigaction g_seen_during;
int record_sigint(session_t*)
{
    // With a null new action, sigaction changes nothing and only reports the current disposition.
    sigaction(SIGINT, nullptr, &g_seen_during);
    return 0;
}

// Only its address matters: the plug-in test checks that this handler was installed.
void test_sigint_handler(int) {}

// volatile sig_atomic_t is the type a signal handler may write portably. It is a flag: several
// interrupts still leave it at 1.
volatile sig_atomic_t g_interrupts_through = 0;
void count_interrupt(int) { g_interrupts_through = 1; }

class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_disable();
        // The log is opened first so that it can take messages from the steps after it. When an
        // ASSERT fails here, GoogleTest skips the test body but still runs TearDown.
        ASSERT_EQ(log_init(dir.file("install.log").c_str(), nullptr), 0);
        ASSERT_EQ(env_init(&session), 0);
        ASSERT_EQ(session_init_cdata(&session), 0);
        ASSERT_EQ(actions_init(&session), 0);
    }
    void TearDown() override
    {
        // Some tests point this at a layer on their own stack, which is gone by now; it is cleared
        // before the session is used again.
        session.layer = nullptr;
        plugin_close_all(&session);
        // A test that never parsed a document has no nodes to free.
        if (doc.nodes)
            xml_free_doc(&doc);
        log_disable();
    }

    // Parses the document and returns its root element.
    node_t* parse(const std::string& xml)
    {
        // There is one document at a time: parsing again frees the previous one, so nodes taken
        // from it must no longer be used.
        if (doc.nodes)
            xml_free_doc(&doc);
        // Kept in a member so that the source text lives as long as the nodes parsed from it. The
        // old document is freed before its text is replaced.
        text = xml;
        EXPECT_EQ(xml_parse(text.c_str(), &doc), 0);
        // The first node is the root. Without any nodes the result is null, which the tests check
        // before they go on.
        return doc.count > 0 ? &doc.nodes[0] : nullptr;
    }
    // The root's child element whose id attribute is `id`.
    node_t* child(node_t* root, const char* id)
    {
        // Only direct children are searched and the first match wins. A null root skips the loop
        // and ends in the failure report below.
        for (int i = 0; root && i < root->childs_count; ++i) {
            const char* value = xml_node_get_key(&root->childs[i], "id");
            if (value && std::strcmp(value, id) == 0)
                return &root->childs[i];
        }
        ADD_FAILURE() << "no element " << id;
        return nullptr;
    }

    // Standard input reads `text` for the life of the object.
    struct Answers {
        // The real standard input is duplicated before the body redirects descriptor 0, so that
        // the destructor can bring it back.
        Answers(const std::string& file, const std::string& text) : saved(dup(0))
        {
            write_file(file, text);
            const int fd = open(file.c_str(), O_RDONLY);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(dup2(fd, 0), 0);
            // Descriptor 0 now refers to the file by itself, so the extra descriptor can go.
            close(fd);
        }
        ~Answers()
        {
            dup2(saved, 0);
            close(saved);
        }
        int saved;
    };

    std::string get(const std::string& name) { return env_get_string(&session, name); }
    // The file is read anew on each call, from its start. A line logged earlier in the same test
    // therefore also satisfies logged().
    std::string log() { return read_file(dir.file("install.log")); }
    bool logged(const std::string& line) { return log().find(line) != std::string::npos; }

    TempDir dir;
    session_t session;
    document_t doc{nullptr, 0};
    std::string text;
};

// The table as actions_init leaves it: every entry named and with a handler, and no name twice
// (lookups stop at the first entry, so a second registration of a built-in could never be
// reached). Every built-in action the example sequence documents call is in it.
TEST_F(ActionsTest, BuiltinTableIsWholeAndCoversTheExampleDocuments)
{
    // actions_last is the index of the last entry and not a count, hence the <= in the loop.
    ASSERT_GE(session.actions_last, 0);
    std::set<std::string> names;
    for (int i = 0; i <= session.actions_last; ++i) {
        const action_t& entry = session.actions[i];
        ASSERT_NE(entry.name, nullptr) << "entry " << i;
        EXPECT_NE(entry.handler, nullptr) << entry.name;
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " is registered twice";
    }

    // The word boundary keeps longer names such as "<actions" out. A tag ends at its first ">", so
    // an attribute value must not contain one.
    const std::regex element(R"(<action\b[^>]*>)");
    const std::regex built_in(R"(\btype="built_in")");
    // The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    const std::regex func(R"re(\bfunc="([^"]*)")re");
    int called = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(ENGINE_SOURCE_DIR "/examples")) {
        if (file.path().extension() != ".xml")
            continue;
        const std::string text = read_file(file.path().string());
        for (std::sregex_iterator it(text.begin(), text.end(), element), end; it != end; ++it) {
            // A named copy, because the match below keeps iterators into the string it searched.
            const std::string tag = it->str();
            std::smatch name;
            // Tags of other types, and built-in ones without a func, are passed over; `name` is
            // filled only when both searches succeed.
            if (!std::regex_search(tag, built_in) || !std::regex_search(tag, name, func))
                continue;
            ++called;
            EXPECT_TRUE(names.count(name[1].str())) << file.path() << ": " << name[1].str();
        }
    }
    // Without this the test would also pass if the patterns matched nothing at all.
    EXPECT_GT(called, 0);
}

TEST_F(ActionsTest, LookupIsExactAndReachesTheFirstRegistration)
{
    ASSERT_EQ(actions_register(&session, "probe", returns_five), 0);
    // The second registration of a name is accepted, but the lookup still returns 5, the result of
    // the first.
    ASSERT_EQ(actions_register(&session, "probe", returns_six), 0);
    EXPECT_EQ(actions_execute(&session, "probe"), 5);
    EXPECT_TRUE(logged("actions_execute: search for the probe action"));
    EXPECT_TRUE(logged("actions_execute: action is found"));

    // Another case, a shortened name, a trailing blank and an empty name must all fail, so the
    // whole name has to match.
    for (const char* name : {"PROBE", "prob", "probe ", ""}) {
        EXPECT_EQ(actions_execute(&session, name), -1) << "[" << name << "]";
    }
    EXPECT_TRUE(logged("actions_execute: action is not found"));

    // The real property dump handlers are reached by name.
    env_set_string(&session, "tmp_dir", dir.path());
    env_set_string(&session, "SAVED", "before");
    // The value is saved as "before", changed to "after" and restored, so reading "before" shows
    // that both handlers really ran.
    EXPECT_EQ(actions_execute(&session, "env_save"), 0);
    env_set_string(&session, "SAVED", "after");
    EXPECT_EQ(actions_execute(&session, "env_restore"), 0);
    EXPECT_EQ(get("SAVED"), "before");
    // The silent-file loader is reached through the table with its override switch off.
    write_file(dir.file("answers.cfg"), "FROM_FILE=x=y\n");
    env_set_string(&session, "silent", dir.file("answers.cfg"));
    EXPECT_EQ(actions_execute(&session, "load_silent_config"), 0);
    // Only the first equals sign separates name and value; the second stays in the value.
    EXPECT_EQ(get("FROM_FILE"), "x=y");

    EXPECT_EQ(actions_execute(&session, static_cast<char*>(nullptr)), -1);
    EXPECT_TRUE(logged("actions_execute: name is null"));
    // A null session can still be reported, because the log belongs to the process and not to the
    // session.
    EXPECT_EQ(actions_execute(nullptr, "probe"), -1);
    EXPECT_TRUE(logged("actions_execute: session is null"));

    // A session whose table was never filled finds nothing.
    session_t empty;
    EXPECT_EQ(actions_execute(&empty, "probe"), -1);
}

TEST_F(ActionsTest, RegistrationChecksAndCapacity)
{
    EXPECT_EQ(actions_register(nullptr, "x", returns_five), -1);
    EXPECT_TRUE(logged("actions_register: session is null"));
    EXPECT_EQ(actions_register(&session, static_cast<char*>(nullptr), returns_five), -1);
    EXPECT_TRUE(logged("actions_register: name of the action is null"));
    EXPECT_EQ(actions_register(&session, "nohandler", nullptr), -1);
    EXPECT_TRUE(logged("actions_register: function pointer is null for nohandler"));
    // The 66 built-ins take the indexes 0 to 65, and the three refused calls added nothing. A new
    // built-in changes this number and the 959 below.
    EXPECT_EQ(session.actions_last, 65);

    // A table that actions_init never allocated refuses instead of writing through null.
    session_t empty;
    EXPECT_EQ(actions_register(&empty, "x", returns_five), -1);

    // 66 built-ins plus 959 fill the 1,025 entries; the next one is refused and nothing moves.
    for (int i = 0; i < 959; ++i)
        ASSERT_EQ(actions_register(&session, "filler", returns_five), 0) << i;
    // 65 + 959 = 1024, the last index of a table of 1,025 entries.
    EXPECT_EQ(session.actions_last, ACTIONS_MAX - 1);
    EXPECT_EQ(actions_register(&session, "one_too_many", returns_six), -1);
    EXPECT_TRUE(logged("actions_register: maximum number of actions has been reached"));
    EXPECT_EQ(session.actions_last, ACTIONS_MAX - 1);
    // The refused name must not be found, while the entries registered before it still work.
    EXPECT_EQ(actions_execute(&session, "one_too_many"), -1);
    EXPECT_EQ(actions_execute(&session, "filler"), 5);

    EXPECT_EQ(actions_init(nullptr), -1);
    EXPECT_TRUE(logged("actions_init: session is null"));
}

// What each action type returns, whether it writes EXIT_CODE, and whether its `set` children run.
TEST_F(ActionsTest, ExitCodeByActionType)
{
    ASSERT_EQ(actions_register(&session, "probe", returns_five), 0);
    env_set_string(&session, "ENGINE_DIR", TEST_PLUGIN_DIR);
    env_set_string(&session, "PLUG", "plugin_probe");
    env_set_string(&session, "PROBE_IN", "in");
    // Each `set` child copies EXIT_CODE into AFTER. That shows in one value whether the children
    // ran and that EXIT_CODE was written before them: for "builtin" AFTER becomes "[5]".
    node_t* root = parse(R"X(<doc>
        <action id="assign"><set property="AFTER" value="[${EXIT_CODE}]"/></action>
        <action id="builtin" func="probe"><set property="AFTER" value="[${EXIT_CODE}]"/></action>
        <action id="unknown" func="no_such_action"><set property="AFTER" value="[${EXIT_CODE}]"/></action>
        <action id="unnamed"><set property="AFTER" value="[${EXIT_CODE}]"/></action>
        <action id="native" file="${PLUG}" func="probe_set"><set property="AFTER" value="[${EXIT_CODE}]"/></action>
        <action id="badtype"><set property="AFTER" value="[${EXIT_CODE}]"/></action>
        <action id="nodialog" call="missing"><set property="AFTER" value="[${EXIT_CODE}]"/></action>
    </doc>)X");
    ASSERT_NE(root, nullptr);

    struct {
        const char* id;
        // The type is passed to action_execute by the test and is not an attribute of the elements
        // above, so one element can be tried with several types.
        const char* type;
        // This is what action_execute returns, not what the handler returned: "builtin" gives 0
        // here while its 5 goes to EXIT_CODE.
        int result;
        const char* exit_code; // EXIT_CODE afterwards; "keep" when it must stay untouched
        const char* after;     // AFTER afterwards; "unset" when the set children must not run
    } cases[] = {
        {"assign", "action", 0, "keep", "[keep]"},
        {"builtin", "built_in", 0, "5", "[5]"},
        {"unknown", "built_in", 0, "-1", "[-1]"},
        {"unnamed", "built_in", 0, "-1", "[-1]"},
        {"native", "plugin_c", 0, "7", "[7]"},
        {"badtype", "Action", -1, "keep", "unset"},
        {"badtype", "", -1, "keep", "unset"},
        {"nodialog", "dialog", -1, "keep", "unset"},
    };
    for (const auto& c : cases) {
        // Both properties are set again for each case, so a value left by the previous case cannot
        // make this one pass.
        env_set_string(&session, "EXIT_CODE", "keep");
        env_set_string(&session, "AFTER", "unset");
        EXPECT_EQ(action_execute(&session, child(root, c.id), c.type, root, nullptr), c.result) << c.id << "/" << c.type;
        EXPECT_EQ(get("EXIT_CODE"), c.exit_code) << c.id << "/" << c.type;
        EXPECT_EQ(get("AFTER"), c.after) << c.id << "/" << c.type;
    }
    // The native plug-in got the expanded library name and ran.
    EXPECT_EQ(get("PROBE_RAN"), "in!");
    EXPECT_TRUE(logged("exec_dialog: Unknown dialog \"missing\""));

    // Inside a layer EXIT_CODE lands in the layer's own map.
    char layer_id[] = "lay";
    layer_t layer;
    layer.id = layer_id;
    // The layer lives on the stack, so the session points to it only for the length of the call.
    session.layer = &layer;
    // Written straight into the session's own map; an ordinary set could land in the active layer
    // instead.
    env_set_string_internal(&session.env, "EXIT_CODE", "outer", true);
    action_execute(&session, child(root, "builtin"), "built_in", root, nullptr);
    session.layer = nullptr;
    EXPECT_EQ(env_get_string_internal(&layer.properties, "EXIT_CODE"), "5");
    EXPECT_EQ(env_get_string_internal(&session.env, "EXIT_CODE"), "outer");

    // A missing session or a missing action is refused with -1.
    EXPECT_EQ(action_execute(nullptr, child(root, "assign"), "action", root, nullptr), -1);
    EXPECT_EQ(action_execute(&session, nullptr, "action", root, nullptr), -1);
}

// A built-in action the table lacks is a mistake of the package: it names the document, the action
// and the name it calls, and ends the run with the error code.
TEST_F(ActionsTest, AnUnknownBuiltInActionIsAMistakeThatNamesIt)
{
    node_t* root = parse(R"X(<doc>
        <action id="install" func="kest_install_selected_product"/>
        <action id="unnamed"/>
        <action id="known" func="env_save"/>
    </doc>)X");
    ASSERT_NE(root, nullptr);
    {
        // While this object lives, messages begin with the document's name. The block ends before
        // the second action runs, which is why that message has no "steps.xml: " in front.
        wizard_document_scope naming("steps.xml");
        // The call itself returns 0 even for an unknown action; the mistake shows in
        // KEST_PACKAGE_ERROR, KEST_EXIT_CODE and EXIT_CODE.
        EXPECT_EQ(exec_built_in_action(&session, child(root, "install")), 0);
    }
    EXPECT_EQ(get("KEST_PACKAGE_ERROR"), "steps.xml: the action \"install\" calls the built-in action "
                                         "\"kest_install_selected_product\", which the engine does not have");
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("EXIT_CODE"), "-1");
    EXPECT_TRUE(logged("ERROR : wizard_package_error: steps.xml: the action \"install\" calls"));

    // Removed so that the next check cannot be met by the message of the first action.
    env_remove(&session, "KEST_PACKAGE_ERROR", true);
    EXPECT_EQ(exec_built_in_action(&session, child(root, "unnamed")), 0);
    EXPECT_EQ(get("KEST_PACKAGE_ERROR"), "the action \"unnamed\" calls a built-in action without naming it (func)");

    env_remove(&session, "KEST_PACKAGE_ERROR", true);
    // The first action left 2 here. Starting from 0 shows that a known action leaves the exit code
    // alone.
    env_set_string(&session, "KEST_EXIT_CODE", "0");
    env_set_string(&session, "TEMP_FOLDER", dir.path());
    exec_built_in_action(&session, child(root, "known"));
    EXPECT_EQ(get("KEST_PACKAGE_ERROR"), "");
    EXPECT_EQ(get("KEST_EXIT_CODE"), "0");
}

// A string key that no table defines shows as its name (never as nothing, which would leave a
// message without its words): the log names the key, once.
TEST_F(ActionsTest, StringKeysThatNoTableDefinesAreNamed)
{
    env_set_string(&session, "defined_text", "Hello");
    // A table may define a key as empty, on purpose: it sets no property but counts.
    ASSERT_EQ(string_xml2prop(&session, parse(R"X(<strings><string name="defined_empty"></string></strings>)X")), 0);
    // Each undefined key stands in a different place (title, description attribute and body,
    // condition, input, `set` value), so its name in the log tells which place was examined.
    node_t* root = parse(R"X(<doc>
        <interface><dialog id="page" clear_screen="no">
            <title text="${defined_text}${defined_empty} ${PROPERTY_NOT_SET}"/>
            <description text="${unset_in_description}">${unset_in_text}</description>
            <list><line id="1" text="one" condition="x${unset_in_condition} = x"/></list>
            <input text="${hello_licence_questoin}" keep="ANSWER"/>
        </dialog></interface>
        <action id="show" call="page"/>
        <action id="assign"><set property="P" value="[${unset_in_set}]"/><set property="Q" value="${unset_in_set}"/></action>
    </doc>)X");
    ASSERT_NE(root, nullptr);
    {
        // The page has an input and needs an answer, so standard input has to be redirected before
        // it is shown.
        Answers answers(dir.file("answer"), "yes\n");
        wizard_document_scope naming("steps.xml");
        exec_dialog(&session, child(root, "show"), root);
        exec_action_generic(&session, child(root, "assign"));
    }

    for (const char* key : {"hello_licence_questoin", "unset_in_description", "unset_in_text"})
        EXPECT_TRUE(logged(std::string("WARN : string key \"") + key +
                           "\" (used by the dialog \"page\" of steps.xml) is defined by no string table\n"))
            << key;
    const std::string in_set = "WARN : string key \"unset_in_set\" (used by the property P of steps.xml)";
    EXPECT_TRUE(logged(in_set));
    // The first 36 characters reach just past the key's closing quote and stop before the property
    // name. Equal first and last positions therefore mean one warning, although both P and Q use
    // the key.
    EXPECT_EQ(log().find(in_set.substr(0, 36)), log().rfind(in_set.substr(0, 36))) << "named once";
    // These must stay silent: a defined key, a key defined as empty, an upper-case name, and a
    // name used only in a condition.
    for (const char* name : {"defined_text", "defined_empty", "PROPERTY_NOT_SET", "unset_in_condition"})
        EXPECT_FALSE(logged(std::string("\"") + name + "\" (used by")) << name;
    // The key is replaced by its own name and the text around it is kept.
    EXPECT_EQ(get("P"), "[unset_in_set]");
    EXPECT_EQ(get("Q"), "unset_in_set");
    EXPECT_FALSE(env_exists(&session, "hello_licence_questoin")) << "the page's stand-in goes with the page";
}

TEST_F(ActionsTest, SetChildren)
{
    env_set_string(&session, "A", "x");
    env_set_string(&session, "FLAG", "yes");
    // The delimiter X is needed because the command value contains a parenthesis followed by a
    // quote.
    node_t* root = parse(R"X(<doc><action id="a">
        <set property="COPY" value="${A}"/>
        <set property="CMD" value="$(echo hi)"/>
        <set value="${A}"/>
        <set property="NOVALUE"/>
        <set property="GUARDED" value="no" condition="${FLAG} = no"/>
        <set property="GUARDED" value="yes" condition="${FLAG} = yes"/>
        <set property="ORDER" value="1"/>
        <set property="ORDER" value="${ORDER}2"/>
        <other property="IGNORED" value="x"/>
        <set property="Mixed_Case" value="kept"/>
    </action></doc>)X");
    ASSERT_NE(root, nullptr);
    // A `set` without a property and one without a value are passed over without making the action
    // fail.
    EXPECT_EQ(exec_action_generic(&session, child(root, "a")), 0);
    EXPECT_EQ(get("COPY"), "x");
    // The command's output is stored without its line end.
    EXPECT_EQ(get("CMD"), "hi");
    EXPECT_FALSE(env_exists(&session, "NOVALUE"));
    EXPECT_EQ(get("GUARDED"), "yes");
    // Each value is expanded when its turn comes: ORDER is already "1" when "${ORDER}2" is read,
    // which gives "12".
    EXPECT_EQ(get("ORDER"), "12");
    EXPECT_FALSE(env_exists(&session, "IGNORED"));
    EXPECT_EQ(get("Mixed_Case"), "kept");
}

TEST_F(ActionsTest, DialogLookupVisitsAndAnswer)
{
    // The dialogs stand in a gui interface, a cli interface and one without a view. This session
    // reaches the last two, so "gui_only" counts as unknown.
    node_t* root = parse(R"X(<doc>
        <interface view="gui"><dialog id="gui_only" clear_screen="no"/></interface>
        <interface view="cli"><dialog id="shown" clear_screen="no"/></interface>
        <interface><dialog id="a\b" clear_screen="no"/>
            <dialog id="quiet" save_in_visited="no" clear_screen="no"/>
            <dialog id="ask" clear_screen="no"><input text="Go" keep="ANSWER"/></dialog></interface>
        <action id="gui" call="gui_only"><set property="AFTER" value="ran"/></action>
        <action id="cli" call="shown"/>
        <action id="plain" call="a\b"/>
        <action id="quiet" call="quiet"/>
        <action id="ask" call="ask"><set property="COPY" value="${HANDLE}/${ANSWER}"/></action>
    </doc>)X");
    ASSERT_NE(root, nullptr);

    EXPECT_EQ(exec_dialog(&session, child(root, "gui"), root), -1);
    EXPECT_TRUE(logged("exec_dialog: Unknown dialog \"gui_only\""));
    // With an unknown dialog the `set` children do not run, and CURRENT_DIALOG is not set either.
    EXPECT_FALSE(env_exists(&session, "AFTER"));
    EXPECT_FALSE(env_exists(&session, "CURRENT_DIALOG"));

    EXPECT_EQ(exec_dialog(&session, child(root, "cli"), root), 0);
    EXPECT_EQ(get("CURRENT_DIALOG"), "shown");
    EXPECT_EQ(get("SAVE_IN_VISITED"), "yes");
    EXPECT_EQ(exec_dialog(&session, child(root, "plain"), root), 0);
    // Run a second time on purpose: the visit list keeps repeated visits.
    EXPECT_EQ(exec_dialog(&session, child(root, "plain"), root), 0);
    EXPECT_EQ(exec_dialog(&session, child(root, "quiet"), root), 0);
    EXPECT_EQ(get("SAVE_IN_VISITED"), "no");
    EXPECT_EQ(get("CURRENT_DIALOG"), "quiet");
    // The backslash of the id is doubled in the list. "quiet" is absent because its dialog has
    // save_in_visited="no".
    EXPECT_EQ(get("KEST_USER_STAT_VISITED_DIALOGS"), R"("shown","a\\b","a\\b")");
    EXPECT_FALSE(g_is_dialog);

    // The answer reaches HANDLE and the dialog's property before the set children run.
    {
        Answers answers(dir.file("answer"), "yes\n");
        EXPECT_EQ(exec_dialog(&session, child(root, "ask"), root), 0);
    }
    // The first "yes" comes from HANDLE, the second from the property that the input's keep
    // attribute names.
    EXPECT_EQ(get("COPY"), "yes/yes");
    EXPECT_FALSE(g_is_dialog);

    // Inside a layer CURRENT_DIALOG is set in both maps; the visit list stays in the session's.
    char layer_id[] = "lay";
    layer_t layer;
    layer.id = layer_id;
    session.layer = &layer;
    EXPECT_EQ(exec_dialog(&session, child(root, "cli"), root), 0);
    session.layer = nullptr;
    EXPECT_EQ(env_get_string_internal(&layer.properties, "CURRENT_DIALOG"), "shown");
    EXPECT_EQ(env_get_string_internal(&session.env, "CURRENT_DIALOG"), "shown");
    // Two visits have joined the earlier three: "ask" from the block above and "shown" from inside
    // the layer.
    EXPECT_EQ(env_get_string_internal(&session.env, "KEST_USER_STAT_VISITED_DIALOGS"),
              R"("shown","a\\b","a\\b","ask","shown")");
    EXPECT_FALSE(env_exists_internal(&layer.properties, "KEST_USER_STAT_VISITED_DIALOGS"));
}

// A shell plug-in runs with SIGINT ignored (it interrupts the engine itself here); afterwards the
// interrupt handler is installed with every signal blocked; the result goes to EXIT_CODE.
TEST_F(ActionsTest, ShellPluginIgnoresInterruptsAndReinstallsTheHandler)
{
    ASSERT_EQ(run_shell("mkdir -p '" + dir.file("tmp") + "'"), 0);
    env_set_string(&session, "TEMP_FOLDER", dir.file("tmp"));
    const std::string exe = testsupport::engine_exe();
    // The path is split at its last slash, so "/b/engine" would give "/b" as ENGINE_DIR and
    // "engine" as ENGINE_BINARY.
    env_set_string(&session, "ENGINE_DIR", exe.substr(0, exe.rfind('/')));
    env_set_string(&session, "ENGINE_BINARY", exe.substr(exe.rfind('/') + 1));
    env_set_string(&session, "KEST_SHELL", "bash");
    // The script sees properties with the prefix LI_, so it reads this one as LI_ENGINE_PID. In
    // the same way the LI_SHELL_RAN it exports comes back as SHELL_RAN.
    env_set_string(&session, "ENGINE_PID", std::to_string(getpid()));
    env_set_string(&session, "PLUGDIR", dir.path());
    // The short sleep keeps the plug-in running while the signal is delivered, so the interrupt
    // falls into the time when SIGINT must be ignored.
    write_file(dir.file("plug.sh"), R"(
interrupt() {
    kill -INT "$LI_ENGINE_PID"
    sleep 0.2
    export LI_SHELL_RAN=yes
    return 3
}
)");
    node_t* root = parse(R"X(<doc>
        <action id="sh" file="${PLUGDIR}/plug.sh" func="interrupt">
            <set property="AFTER" value="${SHELL_RAN}:${EXIT_CODE}"/></action>
        <action id="probe" func="record"/>
    </doc>)X");
    ASSERT_NE(root, nullptr);

    void (*saved_hook)(int) = actions_sigint_handler;
    actions_sigint_handler = test_sigint_handler;
    struct sigaction before;
    // Saved before the loop changes it, and put back at the end of the test.
    sigaction(SIGINT, nullptr, &before);
    // An interrupt that got through is counted; the default action would end this test program
    // and leave its files behind.
    g_interrupts_through = 0;

    for (const char* type : {"plugin_bash", "plugin_sh"}) {
        // Set again in each pass, because the previous one leaves test_sigint_handler installed.
        signal(SIGINT, count_interrupt);
        env_set_string(&session, "AFTER", "");
        EXPECT_EQ(action_execute(&session, child(root, "sh"), type, root, nullptr), 0) << type;
        EXPECT_EQ(g_interrupts_through, 0) << type;
        // "yes" shows that the exported variable came back. The script's function returns 3, yet
        // EXIT_CODE is 1: the status number itself is not passed on.
        EXPECT_EQ(get("AFTER"), "yes:1") << type;

        struct sigaction after;
        sigaction(SIGINT, nullptr, &after);
        EXPECT_EQ(after.sa_handler, test_sigint_handler) << type;
        // Without SA_RESTART an interrupt can break off a blocking call instead of letting it
        // resume. Without SA_SIGINFO, sa_handler is the valid member to compare above.
        EXPECT_EQ(after.sa_flags & (SA_RESTART | SA_SIGINFO | SA_NODEFER | SA_RESETHAND | SA_ONSTACK), 0) << type;
        // Four signals stand as samples for a full mask; sigismember returns 1 for a member.
        for (int signum : {SIGTERM, SIGQUIT, SIGCHLD, SIGUSR1})
            EXPECT_EQ(sigismember(&after.sa_mask, signum), 1) << type << " " << signum;
    }

    // Without a handler to install, the disposition found before the plug-in comes back.
    actions_sigint_handler = nullptr;
    signal(SIGINT, count_interrupt);
    action_execute(&session, child(root, "sh"), "plugin_bash", root, nullptr);
    EXPECT_EQ(g_interrupts_through, 0);
    struct sigaction after;
    sigaction(SIGINT, nullptr, &after);
    // The handler set just before the call is back, so the plug-in's period of ignoring SIGINT
    // leaves no trace.
    EXPECT_EQ(after.sa_handler, count_interrupt);

    // Other action types leave SIGINT alone while they run.
    ASSERT_EQ(actions_register(&session, "record", record_sigint), 0);
    action_execute(&session, child(root, "probe"), "built_in", root, nullptr);
    // The built-in action read the disposition while it ran and found the test's own handler, not
    // an ignored signal.
    EXPECT_EQ(g_seen_during.sa_handler, count_interrupt);

    // The hook and the disposition outlive the fixture, so later tests in this program would
    // otherwise inherit them.
    actions_sigint_handler = saved_hook;
    sigaction(SIGINT, &before, nullptr);
}

} // namespace
