// Terminal dialogs driven through a pseudo-terminal: the page, option lines hidden by conditions,
// defaults, validation, the stored answer, path input, the interrupt jump and end of input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <vector>

#include "../tools/cabwriter.h"
#include "dialog.h"
#include "env.h"
#include "log.h"
#include "pty_harness.h"
#include "session.h"
#include "store.h"
#include "strutil.h"
#include "test_support.h"
#include "xml.h"

using ptytest::PtyChild;
using testsupport::TempDir;

namespace {

// Steps run in order, and their searches start where the previous match ended, so the same prompt
// can be waited for several times. An empty `wait` types without looking at the screen.
struct Step {
    std::string wait;  // text to wait for (after the previous step's match) before typing
    std::string keys;
    bool await_read = false;  // then wait until the child blocks reading its input
};

// With exit the child is left to finish by itself after the last step; with hang_up the terminal
// is taken away first.
enum class Ending { exit, hang_up };

// The defaults show the root dialog on the terminal, with no properties and no store. If both
// stdin_null and stdin_text are set, /dev/null wins.
struct RunSetup {
    std::map<std::string, std::string> props;
    std::string cwd;
    std::string store;             // package store file to open as the session's store
    bool stdin_null = false;       // standard input from /dev/null instead of the terminal
    std::string stdin_text;        // standard input from a file holding this text
    std::string dialog_id;         // show this dialog of the document's interface (else the root)
    bool jump_on_interrupt = false;  // SIGINT returns into the open dialog, as the main program's handler does
    Ending ending = Ending::exit;
};

// The screen and status are collected by the parent; the log and properties come from files the
// child wrote. A child that stops during its set-up writes no report, so "rc" then compares as an
// empty string.
struct Outcome {
    std::string screen;
    std::string log;
    std::map<std::string, std::string> props;  // reported properties; "rc" holds the result or "cancelled"
    bool steps_seen = true;
    int status = -1;
    bool canonical_after = false;
};

// A test can check a property through Outcome::props only if it is named here. Properties that do
// not exist are left out of the report, which keeps "never set" apart from "set to an empty
// answer".
const char* const kReported[] = {"HANDLE", "ANSWER", "KEST_EXIT_CODE", "KEST_DIALOG_TITLE", "SAMPLE_INSTALL_TYPE",
                                 "KEST_INSTALL_DIR", "ACCEPT_EULA", "SAMPLE_FOLDER_ANSWER"};

// The flag is tested because siglongjmp may only go to a position saved by a function that is
// still running. Outside a dialog the signal is simply swallowed.
void jump_into_dialog(int)
{
    if (g_is_dialog)
        siglongjmp(position, 1);
}

// Runs in the child process and turns one show_dialog call into a report file. Codes 90 to 94 tell
// which set-up step failed: the working folder, the input, the store, the XML or the dialog id.
// The report is written last, so status 0 means the dialog returned or was cancelled and its
// result was handed over.
int dialog_child(const std::string& xml, const RunSetup& setup, const std::string& dir)
{
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0)
        return 90;
    if (setup.stdin_null || !setup.stdin_text.empty()) {
        const std::string input = setup.stdin_null ? "/dev/null" : dir + "/input";
        if (!setup.stdin_null)
            testsupport::write_file(input, setup.stdin_text);
        // Descriptor 0 itself is replaced, so that the dialog reads the file as its standard input
        // while its output still goes to the terminal.
        int fd = open(input.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            return 91;
    }
    // The default action of SIGHUP would end the process when the terminal goes, before the dialog
    // could notice the end of input and the report could be written.
    if (setup.ending == Ending::hang_up)
        signal(SIGHUP, SIG_IGN);
    if (setup.jump_on_interrupt) {
        struct sigaction sa {};
        sa.sa_handler = jump_into_dialog;
        sigaction(SIGINT, &sa, nullptr);
    }
    log_disable();
    log_init((dir + "/engine.log").c_str(), nullptr);
    session_t session;
    env_init(&session);
    session_init_cdata(&session);
    for (const auto& [name, value] : setup.props)
        env_set_string(&session, name, value);
    if (!setup.store.empty() && store_read_header(&session, &session.cab, setup.store.c_str()) != 0)
        return 92;

    document_t doc{nullptr, 0};
    if (xml_parse(xml.c_str(), &doc) != 0 || doc.count < 1)
        return 93;
    // Without an id the document's root is the dialog. With one, the children of the root's
    // interface nodes are searched instead; the loops do not stop at a match, so the last node
    // with that id would be shown.
    node_t* dialog = &doc.nodes[0];
    if (!setup.dialog_id.empty()) {
        dialog = nullptr;
        for (int i = 0; i < doc.nodes[0].childs_count; ++i) {
            node_t* iface = &doc.nodes[0].childs[i];
            for (int j = 0; strcmp(iface->name, "interface") == 0 && j < iface->childs_count; ++j) {
                // A child without an id gives a null key, which must not reach the string
                // comparison.
                const char* id = xml_node_get_key(&iface->childs[j], "id");
                if (id && setup.dialog_id == id)
                    dialog = &iface->childs[j];
            }
        }
        if (!dialog)
            return 94;
    }
    std::string report;
    // A returned code and a cancellation end up under the same key, so a test compares "rc" with a
    // number or with "cancelled".
    try {
        report += "rc=" + inttostr(show_dialog(&session, dialog)) + "\n";
    } catch (const dialog_cancelled&) {
        report += "rc=cancelled\n";
    }
    // `dialog` points into this document, so it can be freed only after show_dialog is done.
    xml_free_doc(&doc);
    // The parent splits the report at line breaks, so a break inside a value is written as a
    // backslash and an n. A two-line title thus stays one entry.
    for (const char* name : kReported)
        if (env_exists(&session, name))
            report += std::string(name) + "=" + replaceAllSubstrings(env_get_string(&session, name), "\n", "\\n") + "\n";
    termios t{};
    // Line mode (ICANON) must be back once the dialog is over. "other" is also reported when
    // standard input is no terminal, as with /dev/null, because tcgetattr fails there.
    report += std::string("terminal=") + (tcgetattr(0, &t) == 0 && (t.c_lflag & ICANON) ? "canonical" : "other") + "\n";
    testsupport::write_file(dir + "/report", report);
    return 0;
}

// Starts the child on a pseudo-terminal, plays the steps, waits for its end and gathers screen,
// log and report into one Outcome. The temporary folder is shared with the child through its path
// and lives until the function returns.
Outcome run_dialog(const std::string& xml, const std::vector<Step>& steps, const RunSetup& setup = RunSetup())
{
    TempDir dir;
    Outcome o;
    {
        PtyChild child([&] { return dialog_child(xml, setup, dir.path()); });
        size_t from = 0;
        for (const Step& step : steps) {
            if (!step.wait.empty()) {
                if (!child.wait_for(step.wait, from)) {
                    // The later steps depend on this one, so they are dropped, but the run still
                    // goes on to collect the status, log and report for the failure message.
                    o.steps_seen = false;
                    ADD_FAILURE() << "never shown: " << step.wait << "\n" << child.screen();
                    break;
                }
                // Moves past the matched text: "Choice: " found at 40 makes the next search start
                // at 48, so a second wait for the prompt needs a second prompt.
                from = child.screen().find(step.wait, from) + step.wait.size();
            }
            if (step.await_read && !child.wait_reading())
                ADD_FAILURE() << "the dialog never waited for input";
            child.send(step.keys);
        }
        if (setup.ending == Ending::hang_up) {
            // Gives the last keys time to bring up another line. The result is ignored on purpose,
            // since a half-typed answer shows no line break.
            child.wait_for("\n", from, 300);
            child.hang_up();
        }
        o.status = child.wait_exit();
        o.screen = child.screen();
    }
    // Both files are read after wait_exit, when the child has finished writing them.
    o.log = testsupport::read_file(dir.file("engine.log"));
    for (const std::string& line : splitString(testsupport::read_file(dir.file("report")), "\n")) {
        // The first equals sign separates name and value, so a value may contain more of them.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            o.props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    o.canonical_after = o.props["terminal"] == "canonical";
    return o;
}

bool shows(const Outcome& o, const std::string& text)
{
    return o.screen.find(text) != std::string::npos;
}

// Three numbered lines with ids 10, 20, 30; the second shown only when SHOW_B is yes.
const std::string kNumbered = R"(<dialog id="pick" clear_screen="false">
  <description text="Pick one"/>
  <question id="1" type="list">
    <list type="num">
      <line id="10" text="Alpha"/>
      <line id="20" text="Beta" condition="${SHOW_B} = yes"/>
      <line id="30" text="Gamma"/>
    </list>
  </question>
  <input text="Choice" keep="ANSWER">
    <validation type="list" list="1;2;3" err="Wrong answer"/>
  </input>
</dialog>)";

} // namespace

TEST(Dialog, HiddenNumberedLineMapsTheAnswerToTheLineId)
{
    RunSetup setup;
    // Hiding Beta moves Gamma from number 3 to 2, while the validation list still names 1, 2 and
    // 3. The two-space indent is there to be seen in front of the numbered lines.
    setup.props = {{"SHOW_B", "no"}, {"cli_indent", "  "}};
    // The answer 3 is refused because no third line is on the page, x because the list does not
    // name it; 2 is accepted and stored as 30, the id of Gamma.
    Outcome o = run_dialog(kNumbered, {{"Choice: ", "3\n"}, {"Choice: ", "x\n"}, {"Choice: ", "2\n"}}, setup);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(shows(o, "\n  1. Alpha\n  2. Gamma\n")) << o.screen;
    EXPECT_FALSE(shows(o, "Beta")) << o.screen;
    // The number withdrawn by the hidden line is refused although the list names it.
    EXPECT_NE(o.log.find("show_dialog: not accepted hidden answer 3"), std::string::npos) << o.log;
    EXPECT_TRUE(shows(o, "3\nWrong answer\nChoice: ")) << o.screen;
    EXPECT_TRUE(shows(o, "x\nWrong answer\nChoice: ")) << o.screen;
    EXPECT_NE(o.log.find("show_dialog: ID 2 is mapped to 30"), std::string::npos) << o.log;
    EXPECT_EQ(o.props["rc"], "0");
    EXPECT_EQ(o.props["ANSWER"], "30");
    EXPECT_EQ(o.props["HANDLE"], "30");
}

TEST(Dialog, WithoutHiddenLinesTheTypedNumberIsKept)
{
    RunSetup setup;
    setup.props = {{"SHOW_B", "yes"}};
    // With the three lines visible no mapping takes place: the stored answer is the typed 2, not
    // Beta's id 20.
    Outcome o = run_dialog(kNumbered, {{"Choice: ", "2\n"}}, setup);
    EXPECT_TRUE(shows(o, "\n1. Alpha\n2. Beta\n3. Gamma\n")) << o.screen;
    EXPECT_EQ(o.props["ANSWER"], "2");
    EXPECT_EQ(o.props["HANDLE"], "2");
}

// The `shown` texts are searched on the whole screen, echoed keys included, so "b\nNo\nPick: "
// proves that b was refused and the question asked again.
struct DialogCase {
    const char* what;
    std::string xml;
    std::vector<Step> steps;
    std::string handle;  // expected HANDLE ("<absent>" when it must not be set)
    std::string rc;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

TEST(Dialog, PagesDefaultsAndValidation)
{
    auto dialog = [](const std::string& body) { return "<dialog id=\"d\" clear_screen=\"no\">" + body + "</dialog>"; };
    // Some cases turn on small differences. In the default=false case the line's mere presence of
    // the attribute makes 2 the default, over the input's own 1. The over-long pattern is 1, 8192
    // dots and a question mark, 8194 characters. "1?+*" stacks three repetition signs and is
    // refused, while "*?" and "+?" stack two and match 1x22.
    const std::vector<DialogCase> cases = {
        {"no input: page drawn, nothing asked or stored",
         dialog(R"(<description text="Only text"/>)"), {}, "<absent>", "0", {"Only text\n"}, {}},
        {"questions ordered by id, custom lines by id and labelled by index or id",
         dialog(R"(<question id="2" type="simple" text="Second"/>
                   <question id="1" type="list"><list type="custom">
                     <line id="3" index="c" text="Three"/><line id="1" text="One"/><line id="2" index="b" text="Two"/>
                   </list></question>
                   <input text="Go"/>)"),
         {{"Go: ", "whatever\n"}}, "whatever", "0", {"\n1. One\nb. Two\nc. Three\nSecond\n"}, {}},
        {"a numbered line marked default=false is still the default, without marker",
         dialog(R"(<question type="list"><list type="num">
                     <line id="5" text="Five"/><line id="6" text="Six" default="false"/></list></question>
                   <input text="Pick" default="1"><validation type="list" list="1;2"/></input>)"),
         {{"Pick [ 2 ]: ", "\n"}}, "2", "0", {"2. Six\n"}, {"Six [", "[ 1 ]"}},
        {"a marked default shows its expanded value",
         dialog(R"(<question type="list"><list type="num">
                     <line id="5" text="Five" default="${WORD}"/></list></question><input text="Pick"/>)"),
         {{"Pick [ 1 ]: ", "\n"}}, "1", "0", {"1. Five [ recommended ]\n"}, {}},
        {"a hidden default line removes every default",
         dialog(R"(<question type="list"><list type="num">
                     <line id="5" text="Five"/><line id="6" text="Six" default="true" condition="1 = 2"/></list></question>
                   <input text="Pick" default="1"><validation type="list" list="1;ENTER"/></input>)"),
         {{"Pick: ", "\n"}}, "", "0", {}, {"[ 1 ]"}},
        {"the input's own default fills an empty answer, expanded",
         dialog(R"(<input text="Dir" default="${WORD}/x"/>)"), {{"Dir [ recommended/x ]: ", "\n"}}, "recommended/x", "0", {}, {}},
        {"a hidden custom index is withdrawn, a hidden numeric index is not",
         dialog(R"(<question type="list"><list type="custom">
                     <line id="1" index="a" text="A"/><line id="2" index="b" text="B" condition="1 = 2"/>
                     <line id="3" index="3" text="C" condition="1 = 2"/></list></question>
                   <input text="Pick"><validation type="list" list="a;b;3" err="No"/></input>)"),
         {{"Pick: ", "b\n"}, {"Pick: ", "3\n"}}, "3", "0", {"b\nNo\nPick: "}, {"B\n"}},
        {"patterns match anywhere unless anchored",
         dialog(R"(<input text="N"><validation type="pattern" pattern="^[0-9]+$" err="Digits only"/></input>)"),
         {{"N: ", "a5b\n"}, {"N: ", "42\n"}}, "42", "0", {"a5b\nDigits only\n"}, {}},
        {"an unanchored pattern accepts a digit between letters",
         dialog(R"(<input text="N"><validation type="pattern" pattern="[0-9]"/></input>)"),
         {{"N: ", "a5b\n"}}, "a5b", "0", {}, {}},
        {"a pattern that does not compile stores nothing",
         dialog(R"(<input text="N" keep="ANSWER"><validation type="pattern" pattern="(" /></input>)"),
         {{"N: ", "1\n"}}, "<absent>", "-1", {}, {}},
        {"a pattern with three repetitions in a row counts as one that does not compile",
         dialog(R"(<input text="N" keep="ANSWER"><validation type="pattern" pattern="1?+*" /></input>)"),
         {{"N: ", "1\n"}}, "<absent>", "-1", {}, {}},
        {"an over-long pattern counts as one that does not compile",
         dialog(R"(<input text="N" keep="ANSWER"><validation type="pattern" pattern="1)" + std::string(8192, '.') +
                R"(?" /></input>)"),
         {{"N: ", "1\n"}}, "<absent>", "-1", {}, {}},
        {"lazy-looking repetitions are two in a row and work",
         dialog(R"(<input text="N"><validation type="pattern" pattern="^1.*?2+?$" /></input>)"),
         {{"N: ", "1x22\n"}}, "1x22", "0", {}, {}},
        {"a path check without dir, file or empty accepts nothing",
         dialog(R"(<input text="P"><validation type="path" check="exists" err="Bad"/></input>)"),
         {{"P: ", "/\n"}, {"P: ", "/tmp\n"}}, "<absent>", "cancelled", {"Bad"}, {}},
        {"a path check with dir and file takes directories and files",
         dialog(R"(<input text="P"><validation type="path" check="dir,file" err="Bad"/></input>)"),
         {{"P: ", "/nonexistent\n"}, {"P: ", "/etc/passwd\n"}}, "/etc/passwd", "0", {"Bad"}, {}},
        {"a path check with empty takes anything",
         dialog(R"(<input text="P"><validation type="path" check="empty"/></input>)"),
         {{"P: ", "no such thing\n"}}, "no such thing", "0", {}, {}},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.what);
        RunSetup setup;
        setup.props = {{"WORD", "recommended"}};
        if (c.rc == "cancelled")
            setup.ending = Ending::hang_up;  // the only way out of a dialog that accepts nothing
        Outcome o = run_dialog(c.xml, c.steps, setup);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.props["rc"], c.rc);
        // The count is checked first because operator[] would create an empty entry and blur the
        // difference between an absent HANDLE and an empty answer, which the hidden default case
        // expects.
        EXPECT_EQ(o.props.count("HANDLE") ? o.props["HANDLE"] : "<absent>", c.handle);
        for (const std::string& s : c.shown)
            EXPECT_TRUE(shows(o, s)) << s << "\n" << o.screen;
        for (const std::string& s : c.hidden)
            EXPECT_FALSE(shows(o, s)) << s << "\n" << o.screen;
    }
}

TEST(Dialog, AnswerKeptInASecretPropertyStaysOutOfTheLog)
{
    const std::string xml = R"(<dialog id="pw" clear_screen="no">
  <input text="Password" keep="DB_PASSWORD"><validation type="pattern" pattern="." err="Empty"/></input>
</dialog>)";
    // The word is a plain marker that occurs nowhere else, so one search of the whole log shows
    // whether any message carried the answer. HANDLE still holds it, so the property itself is not
    // masked.
    Outcome o = run_dialog(xml, {{"Password: ", "s3cr3t-word\n"}});
    EXPECT_EQ(o.props["rc"], "0");
    EXPECT_EQ(o.props["HANDLE"], "s3cr3t-word");
    EXPECT_EQ(o.log.find("s3cr3t-word"), std::string::npos) << o.log;
}

TEST(Dialog, LinesLongerThan4096BytesAreSplit)
{
    // The first 4096 bytes are the answer; the rest is read as the next one.
    RunSetup setup;
    // 4100 letters are 4096 + 4. The first piece fails ^w{4}$ and brings up the error; the
    // remaining four letters are then read as an answer of their own and match.
    setup.stdin_text = std::string(4100, 'w') + "\n";
    Outcome o = run_dialog(R"(<dialog id="l"><input text="L"><validation type="pattern" pattern="^w{4}$" err="Too long"/></input></dialog>)",
                           {}, setup);
    EXPECT_TRUE(shows(o, "Too long")) << o.screen;
    EXPECT_EQ(o.props["HANDLE"], "wwww");
}

TEST(Dialog, TitleGoesThroughThePackagesShellFunction)
{
    TempDir dir;
    cabwriter::StoreBuilder store;
    // The function prints the title between angle brackets, so the screen shows that the title
    // came through the shell and was not drawn by the engine directly.
    store.add("_internal_", "bash_functions.sh",
              "SHOW_DIALOG_TITLE() { echo \"TITLE<$LI_KEST_DIALOG_TITLE>\"; }\n");
    testsupport::write_file(dir.file("install.cab"), store.build());
    mkdir(dir.file("tmp").c_str(), 0700);
    RunSetup setup;
    setup.store = dir.file("install.cab");
    setup.props = {{"TEMP_FOLDER", dir.file("tmp")}, {"KEST_SHELL", "bash"}, {"NAME", "Suite"}};
    // The dialog has no input element, so it ends without any steps. The same line break reference
    // stands in the title and in the question to show that they are treated differently.
    Outcome o = run_dialog(R"(<dialog id="t"><title text="Welcome to ${NAME}&#xa;second line"/>
                              <question type="simple" text="Keep&#xa;marks"/></dialog>)",
                           {}, setup);
    // The backslash and n come from the child's report; the property holds a real line break, as
    // the shell function's output on the screen shows.
    EXPECT_EQ(o.props["KEST_DIALOG_TITLE"], "Welcome to Suite\\nsecond line");
    EXPECT_TRUE(shows(o, "TITLE<Welcome to Suite\nsecond line>\n---")) << o.screen;
    EXPECT_TRUE(shows(o, "Keep&#xa;marks")) << o.screen;
    EXPECT_TRUE(shows(o, "\033[2J\033[1;1H")) << "clear_screen defaults to true";
}

TEST(Dialog, TabCompletesAPathAnswer)
{
    TempDir dir;
    mkdir(dir.file("target").c_str(), 0755);
    RunSetup setup;
    // Completion of a relative name looks in the working folder, where "target" is the sole entry
    // and "tar" therefore has one possible ending.
    setup.cwd = dir.path();
    const std::string xml = R"(<dialog id="dir"><input text="Directory" keep="ANSWER">
        <validation type="path" check="dir" err="Not a directory"/></input></dialog>)";
    // "nope" is refused as no directory, the tab turns "tar" into "./target/", and Enter accepts
    // that text as it stands. Waiting for the child to read makes sure the tab reaches the path
    // input.
    Outcome o = run_dialog(xml, {{"Directory: ", "nope\n", true}, {"Not a directory", "tar\t", true}, {"./target/", "\n"}}, setup);
    EXPECT_EQ(o.props["HANDLE"], "./target/");
    EXPECT_EQ(o.props["ANSWER"], "./target/");
    EXPECT_TRUE(o.canonical_after);
}

TEST(Dialog, InterruptDrawsThePageAgainAndAsksAgain)
{
    // The validation type selects how the answer is read, as a plain line or with path completion,
    // and the interrupt has to work in both.
    for (const char* type : {"list", "path"}) {
        SCOPED_TRACE(type);
        RunSetup setup;
        setup.jump_on_interrupt = true;
        const std::string xml = std::string(R"(<dialog id="i" clear_screen="false"><description text="Page body"/>
            <input text="Answer"><validation type=")") + type + R"(" list="yes" check="empty"/></input></dialog>)";
        // The interrupt is typed while the child is blocked reading after "ye". The search
        // position is already past the first prompt, so the next "Page body" can come only from a
        // page drawn again.
        Outcome o = run_dialog(xml, {{"Answer: ", "ye", true}, {"", "\x03", true}, {"Page body", ""}, {"Answer: ", "yes\n", true}}, setup);
        EXPECT_EQ(o.props["rc"], "0");
        // If the old keys survived, the answer would be "yeyes": the list would refuse it, and the
        // path check with "empty" would store it.
        EXPECT_EQ(o.props["HANDLE"], "yes") << "the partly typed answer is dropped";
        EXPECT_TRUE(o.canonical_after);
    }
}

TEST(Dialog, EndOfInputCancelsTheWizard)
{
    const std::string line_dialog = R"(<dialog id="e"><input text="Answer" keep="ANSWER"/></dialog>)";
    const std::string path_dialog =
        R"(<dialog id="e"><input text="Answer" keep="ANSWER"><validation type="path" check="dir"/></input></dialog>)";
    struct Case {
        const char* what;
        std::string xml;
        std::vector<Step> steps;
        bool stdin_null;
        Ending ending;
    };
    // In line mode Ctrl+D hands over what has been typed so far, and means end of file only on an
    // empty line. That is why the partial answer needs a second one. The other cases close the
    // input or take the terminal away, for both ways of reading.
    const std::vector<Case> cases = {
        {"end of file typed on the terminal", line_dialog, {{"Answer: ", "\x04", true}}, false, Ending::exit},
        {"end of file after a partial answer", line_dialog, {{"Answer: ", "partial\x04", true}, {"partial", "\x04", true}}, false, Ending::exit},
        {"standard input closed", line_dialog, {}, true, Ending::exit},
        {"terminal gone during a line", line_dialog, {{"Answer: ", "half", true}}, false, Ending::hang_up},
        {"terminal gone during path input", path_dialog, {{"Answer: ", "/tm", true}}, false, Ending::hang_up},
        {"standard input closed during path input", path_dialog, {}, true, Ending::exit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunSetup setup;
        setup.stdin_null = c.stdin_null;
        setup.ending = c.ending;
        Outcome o = run_dialog(c.xml, c.steps, setup);
        // Status 0 matters in the hang-up cases too: the child outlived its terminal and wrote its
        // report.
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.props["rc"], "cancelled");
        EXPECT_EQ(o.props["KEST_EXIT_CODE"], "4");
        EXPECT_EQ(o.props.count("ANSWER"), 0u) << "a partial answer is never stored";
        EXPECT_NE(o.log.find("show_dialog: end of input"), std::string::npos) << o.log;
    }
}

TEST(Dialog, SamplePackageInteractivePath)
{
    const std::string sample = std::string(ENGINE_SOURCE_DIR) + "/examples/sample/dialogs/";
    // The dialogs and shell functions are read from the example package itself, so changing a
    // text, id or condition there can require a change to the expectations below.
    const std::string xml = testsupport::read_file(sample + "interactive.xml");
    TempDir dir;
    cabwriter::StoreBuilder store;
    store.add("_internal_", "bash_functions.sh", testsupport::read_file(sample + "bash_functions.sh"));
    testsupport::write_file(dir.file("install.cab"), store.build());
    mkdir(dir.file("tmp").c_str(), 0700);
    mkdir(dir.file("suite").c_str(), 0755);
    RunSetup setup;
    setup.store = dir.file("install.cab");
    // The page texts are put together from these properties: name and version give "installs
    // Sample Suite 1.0.0", and CURRENT_STEP and TOTAL_STEPS give "(step 1 of 2)".
    setup.props = {{"TEMP_FOLDER", dir.file("tmp")}, {"KEST_SHELL", "bash"}, {"PRODUCT_NAME", "Sample Suite"},
                   {"PRODUCT_VERSION", "1.0.0"}, {"welcome_title", "Welcome to the Sample Suite installation"},
                   {"to_continue_question", "Press Enter to continue"}, {"back", "Back"},
                   {"licence_question", "Type accept or decline"},
                   {"SAMPLE_DEFAULT_DIR", dir.file("suite")}, {"CURRENT_STEP", "1"}, {"TOTAL_STEPS", "2"}};

    // One setup serves the following runs with only the dialog id changed. Each run is a new child
    // with a new session, so an answer given in one dialog is not there in the next.
    setup.dialog_id = "welcome_dialog";
    Outcome welcome = run_dialog(xml, {{"continue: ", "x\n"}, {"continue: ", "\n"}}, setup);
    EXPECT_TRUE(shows(welcome, "Welcome to the Sample Suite installation (step 1 of 2)\n")) << welcome.screen;
    EXPECT_TRUE(shows(welcome, "installs Sample Suite 1.0.0 on this computer.\nPress Ctrl+C")) << welcome.screen;
    EXPECT_TRUE(shows(welcome, "Press Enter without typing anything")) << welcome.screen;
    EXPECT_EQ(welcome.props["HANDLE"], "");

    setup.dialog_id = "licence_dialog";
    Outcome licence = run_dialog(xml, {{"decline: ", "yes\n"}, {"decline: ", "accept\n"}}, setup);
    EXPECT_TRUE(shows(licence, "Please type accept or decline.")) << licence.screen;
    EXPECT_EQ(licence.props["ACCEPT_EULA"], "accept");

    setup.dialog_id = "install_type_dialog";
    // The first choice, 3, belongs to the line that is not shown and is refused with the prompt
    // repeated; the second, 2, is stored.
    Outcome type = run_dialog(xml, {{"Your choice [ 1 ]: ", "3\n"}, {"Your choice [ 1 ]: ", "2\n"}}, setup);
    EXPECT_TRUE(shows(type, "Choose what to install:\n1. Typical installation [ recommended ]\n2. Custom installation\nb. Back\n"))
        << type.screen;
    EXPECT_TRUE(shows(type, "Please type one of the numbers shown")) << "developer tools are hidden";
    EXPECT_EQ(type.props["SAMPLE_INSTALL_TYPE"], "2");

    // The folder page keeps its answer apart: its step checks it, and b goes back.
    setup.dialog_id = "install_dir_dialog";
    // The wait text stops before the default because the temporary path differs from run to run.
    // Enter takes that default, the "suite" folder made above.
    Outcome folder = run_dialog(xml, {{"Installation folder [ ", "\n", true}}, setup);
    EXPECT_EQ(folder.props["SAMPLE_FOLDER_ANSWER"], dir.file("suite"));
    EXPECT_TRUE(shows(folder, "Type b to go back to the installation type.\n")) << folder.screen;
    Outcome back = run_dialog(xml, {{"Installation folder [ ", "b\n", true}}, setup);
    EXPECT_EQ(back.props["HANDLE"], "b");
    EXPECT_EQ(back.props.count("KEST_INSTALL_DIR"), 0u);
}

TEST(Dialog, RecordBuilders)
{
    document_t doc{nullptr, 0};
    ASSERT_EQ(xml_parse(R"(<input text="Where" keep="DIR"><validation type="list" list="a"/>
                           <validation type="path" check="dir"/></input>)", &doc), 0);
    input_t in;
    // The default is passed in separately and appears in the prompt exactly as given; ${X} is not
    // expanded at this stage.
    make_input(&doc.nodes[0], &in, "${X}");
    EXPECT_EQ(in.prompt, "Where [ ${X} ]: ");
    EXPECT_EQ(in.keep, "DIR");
    EXPECT_EQ(in.type, "path") << "a later validation replaces an earlier one";
    // The second validation leaves nothing of the first: its list "a" is cleared, not kept beside
    // the path check.
    EXPECT_EQ(in.list, "");
    EXPECT_EQ(in.check, "dir");
    xml_free_doc(&doc);

    std::vector<line_t> lines = {{1, "a"}, {2, "b"}};
    // The list text starts and ends with a line break, with one line of text per entry; the ids do
    // not appear in it.
    EXPECT_EQ(make_list(&lines), "\na\nb\n");
    std::vector<question_t> questions = {{0, "Q", {}}, {1, make_list(&lines), lines}};
    // Just one break stands between Q and a, although the list text begins with its own, and the
    // finished block closes with one break more than the list has.
    EXPECT_EQ(make_question(&questions), "Q\na\nb\n\n");
}
