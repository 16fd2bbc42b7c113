// The sequence engine: choosing and building sequence documents, layers and their folders, the
// driver's moves, step and layer documents with their transitions, and the demo package end to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "../tools/cabwriter.h"
#include "actions.h"
#include "dialog.h"
#include "env.h"
#include "fileops.h"
#include "log.h"
#include "plugin.h"
#include "sequence.h"
#include "session.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A record of a layer store: containers, name, content.
struct LayerRecord {
    // The default for attrs lets a record be written with three values. A fourth value is handed
    // to the store builder as the file's attributes; the one record that uses it passes "6755" and
    // expects the unpacked file to have mode 0755.
    std::string containers, name, content, attrs = "";
};

// A failing getcwd gives "" instead of an error. The chdir("") in TearDown would then fail, so the
// test that could not note its start folder is reported there.
std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not. The escape checks rely on this: a leftover link would be noticed as well as a leftover
// file.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives each test its own temporary folder, session, log and stores. The engine reports much of
// what it decides through its log, so the log goes to a file and the tests search that file.
// Variables set in the session last for the whole test; loops over several cases must reset
// whatever an earlier case may have left.
class SequenceTest : public ::testing::Test {
protected:
    // The environment is initialised before the first set() call, since set() writes into the
    // session. The default mode is silent because "silent" is given a value here; a test that
    // needs an interactive mode has to remove that variable first.
    void SetUp() override
    {
        start_dir = cwd();
        log_disable();
        // The log is a real file in the temporary folder because logged() and calls() read it
        // back. Without it the checks on messages and on the order of actions would have nothing
        // to look at.
        ASSERT_EQ(log_init(dir.file("install.log").c_str(), nullptr), 0);
        ASSERT_EQ(env_init(&session), 0);
        ASSERT_EQ(session_init_cdata(&session), 0);
        ASSERT_EQ(actions_init(&session), 0);
        ASSERT_EQ(mkdir(config().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp().c_str(), 0700), 0);
        set("CONFIG_DIR", config());
        set("TEMP_FOLDER", tmp());
        set("tmp_dir", dir.path());
        set("silent", "silent.cfg");
        set("KEST_SHELL", "bash");
        // The engine's path is split into folder and file name, which the session holds as two
        // separate variables.
        const std::string exe = testsupport::engine_exe();
        set("ENGINE_DIR", get_dirname(exe));
        set("ENGINE_BINARY", get_basename(exe));
    }

    // Documents and plugins are released while the session still exists. The change back to
    // start_dir comes last but still before the members are destroyed, so the process is no longer
    // inside the temporary folder when the dir member goes.
    void TearDown() override
    {
        sequence_free_documents(&session);
        plugin_close_all(&session);
        log_disable();
        ASSERT_EQ(chdir(start_dir.c_str()), 0);
    }

    std::string config() const { return dir.file("config"); }
    std::string tmp() const { return dir.file("tmp"); }
    // Reads the whole file again on each call, so it sees what was written since the last one. It
    // covers everything logged in the test so far, not just the latest case, unless run_wizard()
    // has emptied the file in between.
    std::string log() const { return read_file(dir.file("install.log")); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::string get(const std::string& name) { return env_get_string(&session, name); }
    void set(const std::string& name, const std::string& value) { env_set_string(&session, name, value); }

    // Writes the main store (every file in "_internal_") and opens it as the session's store.
    void main_store(const Files& files)
    {
        // The store is built in memory, written to the config folder and then opened from disk, so
        // the engine's own reader is exercised too. A fatal assertion in this helper leaves the
        // helper only; the calling test goes on.
        cabwriter::StoreBuilder store;
        for (const auto& file : files)
            store.add("_internal_", file.first, file.second);
        write_file(config() + "/install.cab", store.build());
        ASSERT_EQ(store_read_header(&session, &session.cab, (config() + "/install.cab").c_str()), 0);
    }

    // Writes the file without opening it. The engine finds it in the config folder through the
    // "file" attribute of a <layer> element, so it has to be in place before the sequence that
    // names it is built.
    void layer_store(const std::string& file, const std::vector<LayerRecord>& records)
    {
        cabwriter::StoreBuilder store;
        for (const LayerRecord& r : records)
            store.add(r.containers, r.name, r.content, r.attrs);
        write_file(config() + "/" + file, store.build());
    }

    // Loads `file` and builds it as the current sequence, as the driver does.
    void build(const std::string& file)
    {
        // Loading adds the document to the session's list, and the new entry is taken to be the
        // last one. The index is set before the build, so that the current sequence is already the
        // one being built. Callers that build the same file repeatedly call reset_sequences()
        // first.
        ASSERT_EQ(get_sequence_file(&session, file), 0);
        session.current_sequence = static_cast<int>(session.sequences.items.size()) - 1;
        ASSERT_EQ(sequence_execute_container(&session, &session.sequences.items.back()), 0);
    }

    // The documents are released through the items that hold them, so this must happen before the
    // list is cleared. The session's variables and the open store are left alone.
    void reset_sequences()
    {
        sequence_free_documents(&session);
        session.sequences.items.clear();
    }

    // The result is dereferenced unchecked, so a sequence must be current, normally through
    // build(). The reference points into the session's list and must not be kept across
    // reset_sequences().
    seq_item_t& current() { return *session_current_sequence(&session); }

    // Runs the wizard over a fresh main store of `files` from "seq.xml", with an empty log.
    void run_wizard(const Files& files)
    {
        // Items of an earlier run go first, then its store is closed before install.cab is written
        // anew. Emptying the log makes calls() and logged() speak of this run alone. Layer stores
        // and session variables survive, which lets a caller prepare them beforehand and obliges
        // it to remove old results such as KEST_EXIT_CODE.
        reset_sequences();
        store_close(&session.cab);
        testsupport::write_file(dir.file("install.log"), "");
        main_store(files);
        ASSERT_EQ(get_sequence_file(&session, "seq.xml"), 0);
        EXPECT_EQ(sequence_execute(&session), 0);
    }

    // The ids of the actions run, in order, from the log.
    std::vector<std::string> calls() const
    {
        // Each run action leaves a line with its id in quotes after the mark. The id is cut out
        // from the end of the mark to the next quote, so a line ending in call "greet" yields
        // greet. The search then goes on one character past the last hit, which keeps the ids in
        // the order they were run.
        std::vector<std::string> out;
        const std::string text = log();
        const std::string mark = "sequence_execute_document: call \"";
        for (size_t pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + 1)) {
            const size_t start = pos + mark.size();
            out.push_back(text.substr(start, text.find('"', start) - start));
        }
        return out;
    }

    // Members are destroyed in reverse order: the session goes first, while the temporary folder
    // that holds its store and log is still there.
    std::string start_dir;
    TempDir dir;
    session_t session;
};

using Calls = std::vector<std::string>;

// ---- sequence.ini and loading -----------------------------------------------------------------

TEST_F(SequenceTest, SequenceIniPicksTheFirstUsableLine)
{
    // One sequence.ini and the document it should lead to. A line has the form
    // name:file:condition, and a line is passed over when its document is absent, does not parse,
    // or has a condition that is false.
    struct Case {
        const char* ini;
        const char* loaded; // "" when nothing is loaded
    };
    // With V at 2, the fourth case fails "2 = 1" on its first line and takes b.xml from the
    // second. In the fifth, the comment, the line with just two parts and the blank lines are
    // skipped, and the carriage return at the end of the third entry does not spoil its empty
    // condition.
    const Case cases[] = {
        {"one:a.xml:\ntwo:b.xml:\n", "a.xml"},
        {"one:missing.xml:\ntwo:b.xml:\n", "b.xml"},
        {"one:broken.xml:\ntwo:b.xml:\n", "b.xml"},
        {"one:a.xml:${V} = 1\ntwo:b.xml:${V} = 2\n", "b.xml"},
        {"# one:a.xml:\ntwo:a.xml\n\n   \r\nthree:b.xml:\r\n", "b.xml"},
        // The condition ends at the next ":"; with it the comparison would fail.
        {"one:a.xml:${V} = 2:never\n", "a.xml"},
        {"one:a.xml:${V} = 7\n# two:b.xml:\n", ""},
    };
    set("V", "2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        reset_sequences();
        // Rewrite only sequence.ini: a fresh store per case.
        store_close(&session.cab);
        // The store always offers a.xml and b.xml, so the choice depends on the ini text alone.
        // broken.xml is there but cut off in the middle of a tag: it can be extracted but not
        // parsed, which is a different path from missing.xml, which is not in the store.
        cabwriter::StoreBuilder store;
        store.add("_internal_", "sequence.ini", c.ini);
        store.add("_internal_", "a.xml", "<sequence/>");
        store.add("_internal_", "b.xml", "<sequence/>");
        store.add("_internal_", "broken.xml", "<sequence><module");
        write_file(config() + "/install.cab", store.build());
        ASSERT_EQ(store_read_header(&session, &session.cab, (config() + "/install.cab").c_str()), 0);

        // The call succeeds even when no line was usable. An empty list of sequences is the sign
        // of that, not the return value; -1 is what a store without sequence.ini gives.
        EXPECT_EQ(init_sequence(&session), 0);
        if (*c.loaded) {
            ASSERT_EQ(session.sequences.items.size(), 1u);
            EXPECT_STREQ(session.sequences.items[0].file, c.loaded);
        } else {
            EXPECT_TRUE(session.sequences.items.empty());
        }
    }
    // These messages come from different cases. They can be checked together after the loop
    // because reset_sequences() leaves the log alone, so it still holds what every case wrote.
    EXPECT_TRUE(logged("get_sequence_file: can't extract missing.xml"));
    EXPECT_TRUE(logged("get_sequence_file: can't load the sequence data"));
    EXPECT_TRUE(logged("init_sequence: less than three components, skipping this line"));

    // Names are compared byte for byte.
    EXPECT_EQ(get_sequence_by_filename(&session, "./a.xml"), nullptr);
    EXPECT_TRUE(logged("get_sequence_by_filename: sequence ./a.xml NOT found in cache"));
}

// The steps build on one another: a null session first, then a store without sequence.ini, then an
// attempt to run. The failed load leaves the list empty, so sequence_execute() has no position to
// start from and returns -1.
TEST_F(SequenceTest, InitSequenceFailures)
{
    EXPECT_EQ(init_sequence(nullptr), -1);
    main_store({{"a.xml", "<sequence/>"}});
    EXPECT_EQ(init_sequence(&session), -1);
    EXPECT_TRUE(logged("init_sequence: can't read sequence.ini"));
    EXPECT_EQ(sequence_execute(&session), -1) << "nothing is loaded";
    EXPECT_EQ(sequence_execute(nullptr), -1);
}

// ---- building layers and steps ----------------------------------------------------------------

TEST_F(SequenceTest, LayerFilesAreUnpackedByArchitectureAndNeverOverwritten)
{
    struct Case {
        const char* arch; // null: ARCH not set
        const char* lib;  // content of lib.so, "" when it is not extracted
    };
    // An unset ARCH and an empty one are different: unset falls back to the 32-bit file, while ""
    // matches neither container, just like an unknown name. This is why the loop removes the
    // variable for the null case instead of setting it to "".
    const Case cases[] = {{nullptr, "32"}, {"QX32", "32"}, {"MORVA64", "64"}, {"other", ""}, {"", ""}};
    main_store({{"seq.xml", R"(<sequence><layer id="lay" file="lay.cab"/></sequence>)"}});
    // lib.so is stored twice under one name, so the content found afterwards tells which container
    // was used. both.txt sits in a list of two containers and is unpacked for every ARCH value,
    // the 64-bit and the unknown ones too. keep.txt collides on purpose with a file the test puts
    // there first.
    layer_store("lay.cab", {{"_internal_", "lay.xml", "<layer/>"},
                            {"_internal_32_", "lib.so", "32"},
                            {"_internal_32e_", "lib.so", "64"},
                            {"_internal_32_;other", "both.txt", "always"},
                            {"_internal_", "doc/sub/readme.txt", "nested", "6755"},
                            {"_internal_", "keep.txt", "from the store"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arch ? c.arch : "(unset)");
        // The folder is made anew for each case. Existing files are not overwritten, so a lib.so
        // left by the case before would stay and be read as this case's result.
        ASSERT_EQ(run_shell("rm -rf '" + tmp() + "/lay' && mkdir '" + tmp() + "/lay'"), 0);
        write_file(tmp() + "/lay/keep.txt", "already here");
        if (c.arch)
            set("ARCH", c.arch);
        else
            env_remove(&session, "ARCH", true);
        reset_sequences();
        build("seq.xml");
        ASSERT_EQ(current().layers.size(), 1u);
        // A file that was not extracted is turned into "", the value the table uses for it.
        // Without the check, a missing file and its expected result could not be compared in one
        // line.
        EXPECT_EQ(exists(tmp() + "/lay/lib.so") ? read_file(tmp() + "/lay/lib.so") : "", c.lib);
        EXPECT_EQ(read_file(tmp() + "/lay/both.txt"), "always");
        EXPECT_EQ(read_file(tmp() + "/lay/doc/sub/readme.txt"), "nested");
        struct stat st;
        ASSERT_EQ(stat((tmp() + "/lay/doc/sub/readme.txt").c_str(), &st), 0);
        // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits
        // along with the permissions. Stored mode 6755 must therefore come out as 0755; a mask of
        // 0777 would hide the bits this check is about.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user-ID and set-group-ID bits are not extracted";
        EXPECT_EQ(read_file(tmp() + "/lay/lay.xml"), "<layer/>") << "the layer document is a file of the layer too";
        EXPECT_EQ(read_file(tmp() + "/lay/keep.txt"), "already here");
    }
}

// Separates three outcomes. A layer id that is not a plain folder name drops that layer, a bad
// file name inside a layer drops that file alone, and a planted link or a file of another user
// drops the whole layer. In each case the sequence itself is still built.
TEST_F(SequenceTest, LayerFilesStayInsideTheLayerFolder)
{
    ASSERT_EQ(mkdir(dir.file("outside").c_str(), 0755), 0);
    // The ids become folder names below tmp. With id "../up" and the stored name "../up.xml" the
    // document would land in the test's own folder, next to tmp, where the check on up.xml looks.
    // The module at the end shows that building goes on after refused layers.
    main_store({{"seq.xml", R"(<sequence>
        <layer id="../up" file="up.cab"/>
        <layer id="a/b" file="up.cab"/>
        <layer id="lay" file="lay.cab"/>
        <layer id="lnk" file="lnk.cab"/>
        <module id="s" file="step.xml" component="_internal_"/></sequence>)"}});
    layer_store("up.cab", {{"_internal_", "../up.xml", "<layer/>"}});
    layer_store("lay.cab", {{"_internal_", "lay.xml", "<layer/>"},
                            {"_internal_", "../escape.txt", "x"},
                            {"_internal_", "/abs.txt", "x"},
                            {"_internal_", "a/../../escape2.txt", "x"},
                            {"_internal_", "ok/fine.txt", "fine"}});
    layer_store("lnk.cab", {{"_internal_", "lnk.xml", "<layer/>"}, {"_internal_", "linked/through.txt", "x"}});
    // A link planted where a folder of a layer belongs is not followed: that layer is not built.
    ASSERT_EQ(mkdir((tmp() + "/lnk").c_str(), 0755), 0);
    // If the link were followed, linked/through.txt would be written to outside/through.txt. The
    // target folder exists and is writable, so the later check that the file is absent cannot pass
    // merely because the write was impossible.
    ASSERT_EQ(symlink(dir.file("outside").c_str(), (tmp() + "/lnk/linked").c_str()), 0);

    build("seq.xml");
    ASSERT_EQ(current().layers.size(), 1u) << "hostile ids and the layer with a planted link are dropped";
    EXPECT_TRUE(logged("layer lnk is not built"));
    // "lay" is third in the document but has index 0, because dropped layers leave no gap in the
    // list. Positions in layers therefore need not match positions in the sequence document.
    EXPECT_STREQ(current().layers[0].id, "lay");
    EXPECT_EQ(current().steps.size(), 1u);
    EXPECT_TRUE(logged("refusing layer id \"../up\""));
    EXPECT_TRUE(logged("refusing layer id \"a/b\""));
    EXPECT_TRUE(logged("refusing layer file name \"../escape.txt\""));
    EXPECT_TRUE(logged("refusing layer file name \"/abs.txt\""));
    EXPECT_TRUE(logged("refusing layer file name \"a/../../escape2.txt\""));
    EXPECT_FALSE(exists(dir.file("up.xml")));
    EXPECT_FALSE(exists(tmp() + "/escape.txt"));
    EXPECT_FALSE(exists(dir.file("escape2.txt")));
    EXPECT_FALSE(exists(dir.file("outside/through.txt")));
    EXPECT_EQ(read_file(tmp() + "/lay/ok/fine.txt"), "fine");

    // Skipping returns from the test at once, so this stands after the checks that any user can
    // run. Giving a file to another user needs root, and without that the rest would have nothing
    // to test.
    if (geteuid() != 0)
        GTEST_SKIP() << "a layer file of another user needs root to make";
    // A file another user put where a layer file belongs is neither used nor overwritten.
    main_store({{"seq.xml", R"(<sequence><layer id="frn" file="frn.cab"/></sequence>)"}});
    layer_store("frn.cab", {{"_internal_", "frn.xml", "<layer/>"}, {"_internal_", "run.sh", "from the store"}});
    ASSERT_EQ(mkdir((tmp() + "/frn").c_str(), 0755), 0);
    write_file(tmp() + "/frn/run.sh", "planted");
    // The file now belongs to someone other than the user running the engine. In the architecture
    // test a file already in place was kept and the layer built; here the owner alone makes the
    // difference, and the layer is refused with the file untouched.
    ASSERT_EQ(run_shell("chown nobody '" + tmp() + "/frn/run.sh'"), 0);
    reset_sequences();
    build("seq.xml");
    EXPECT_EQ(current().layers.size(), 0u);
    EXPECT_TRUE(logged("layer frn is not built"));
    EXPECT_EQ(read_file(tmp() + "/frn/run.sh"), "planted");
}

// The layer's default strings are applied first, and the sets for the language and its mapped
// locale are laid over them. A later value replaces an earlier one of the same name, so "text"
// shows which set was applied last.
TEST_F(SequenceTest, LayerStringsByLocale)
{
    struct Case {
        const char* lang;
        const char* mapping;
        const char* additional;
        const char* text; // the layer's value of "text"
    };
    // A mapping is a ";" list whose entries start with a language and end with its target:
    // "x:y;de_AT:at:de" turns de_AT into de. The target must be among the additional locales too,
    // so "de_AT:de" with an empty list stays at the default. For the last row the loop replaces
    // the mapping by "fr:fr_CA".
    const Case cases[] = {
        {"", "", "", "default"},
        {"de", "", "de;fr", "de"},
        {"de", "", "fr", "default"},               // listed locales only
        {"de_AT", "x:y;de_AT:at:de", "de", "de"},  // mapped to its last part
        {"de_AT", "de_AT:de", "", "default"},
        {"fr", "", "fr_CA", "fr then mapped"},     // part of a longer entry counts; both sets apply in order
    };
    main_store({{"seq.xml", R"(<sequence><layer id="lay" file="lay.cab"/></sequence>)"}});
    // Defaults come from two places, a set without a locale and one named "default", and both must
    // be applied. The nameless string has to be passed over without harm to those after it.
    layer_store("lay.cab", {{"_internal_", "lay.xml", R"(<layer>
        <strings><s name="text">default</s><s name="lay_shared">shared</s><s>nameless</s></strings>
        <strings locale="default"><s name="other">from default</s></strings>
        <strings locale="de"><s name="text">de</s></strings>
        <strings locale="fr"><s name="text">fr</s></strings>
        <strings locale="fr_CA"><s name="text">fr then mapped</s></strings></layer>)"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " / " + c.mapping + " / " + c.additional);
        set("LANG", c.lang);
        set("LOCALES_MAPPING", c.lang == std::string("fr") ? "fr:fr_CA" : c.mapping);
        set("ADDITIONAL_LOCALES", c.additional);
        // Earlier cases may have put this string into the session. Removing it makes sure that the
        // value found later was set by the build of this very case.
        env_remove(&session, "lay_shared", false);
        reset_sequences();
        build("seq.xml");
        env_t& props = current().layers.at(0).properties;
        EXPECT_EQ(env_get_string_internal(&props, "text"), c.text);
        if (std::string(c.text) == "default") {
            EXPECT_EQ(env_get_string_internal(&props, "other"), "from default");
            EXPECT_EQ(get("lay_shared"), "shared") << "a name with the layer's id reaches the session";
        }
    }
    // Looks in the session's own environment and not in the layer's. "text" does not contain the
    // layer's id, unlike "lay_shared", so no case may have copied it out.
    EXPECT_FALSE(env_exists_internal(&session.env, "text")) << "other strings stay in the layer";
}

// A layer document with an XML error is a mistake of the package; the wizard does not start.
TEST_F(SequenceTest, ALayerDocumentThatDoesNotParseIsNamed)
{
    // lay.cab is written before the wizard runs and stays valid, since run_wizard() replaces
    // install.cab alone. The mistake is the blank between "/" and ">" on the third line.
    layer_store("lay.cab", {{"_internal_", "lay.xml", "<layer>\n  <behavior id=\"s\" sequence=\"silent_inst\">\n"
                                                      "    <action id=\"a\"/ >\n  </behavior>\n</layer>"}});
    run_wizard({{"seq.xml", R"(<sequence><layer id="lay" file="lay.cab"/>
                    <module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)"},
                {"s.xml", R"(<module><behavior><action id="a"/></behavior></module>)"}});
    // The message quotes the offending character, which here is a blank. That is why three blanks
    // stand in a row: one before the character, the character itself, and one after it.
    EXPECT_EQ(get("KEST_PACKAGE_ERROR"), "layer lay: lay.xml line 3: Wrong character   in state E_FINISH");
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    // The step document has no error and its action could have run. The empty list shows that the
    // layer's mistake stops the wizard before the first action.
    EXPECT_EQ(calls(), Calls{});
}

// A layer whose store is absent is logged and left out, but a module whose document is absent
// still becomes a step with a null document. Step positions thus stay in line with the modules.
// Code that walks the steps has to allow for that null.
TEST_F(SequenceTest, StepsFollowTheModulesAndMissingDocumentsAreStillSteps)
{
    main_store({{"seq.xml", R"(<sequence>
        <module id="one" file="one.xml" component="_internal_" action="a" name="One" condition="1 = 1"/>
        <layer id="nope" file="missing.cab"/>
        <module id="two" file="absent.xml"/></sequence>)"},
                {"one.xml", "<module/>"}});
    build("seq.xml");
    seq_item_t& item = current();
    ASSERT_EQ(item.steps.size(), 2u);
    EXPECT_NE(item.steps[0].document, nullptr);
    EXPECT_STREQ(item.steps[0].action, "a");
    EXPECT_STREQ(item.steps[0].condition, "1 = 1");
    EXPECT_EQ(item.steps[1].document, nullptr);
    EXPECT_TRUE(item.layers.empty());
    EXPECT_TRUE(logged("sequence_execute_container: can't extract nope"));
    EXPECT_TRUE(logged("sequence_execute_container: can't extract ::absent.xml HERE"));
    // Building returned success, yet the mistake is recorded for the wizard to report. The
    // container is shown as "" because the module names no component.
    EXPECT_EQ(get("KEST_PACKAGE_ERROR"),
              "seq.xml: the step \"two\" names the document absent.xml (container \"\"), which is not in the package "
              "store");

    set("CONFIG_DIR", "");
    // The folder of the stores is needed before anything can be built, so an empty CONFIG_DIR
    // counts as a failure, as opposed to a single document that cannot be found.
    EXPECT_EQ(sequence_execute_container(&session, &item), -1);
    EXPECT_TRUE(logged("sequence_execute_container: env is null"));
}

// ---- the driver's moves -------------------------------------------------------------------------

TEST_F(SequenceTest, StepPropertiesCountTitledStepsWhoseConditionHolds)
{
    // Two of the four modules count towards the total: one has no name and one has a false
    // condition. CURRENT_STEP is the number of counted steps up to and including the position, so
    // "Hidden" at index 2 still shows 1 and "Install" at index 3 shows 2.
    main_store({{"seq.xml", R"(<sequence>
        <module id="w" name="Welcome"/>
        <module id="untitled"/>
        <module id="hidden" name="Hidden" condition="1 = 2"/>
        <module id="i" name="Install"/></sequence>)"}});
    build("seq.xml");
    set("cli_indent", "  ");
    engine_state_t state;
    // Starts at a value other than -1, so that the first call shows the reset. Entering a step has
    // to forget the ordinal of the transition last taken, or the new step's action would be
    // treated as a resumed one.
    state.priority = 5;
    struct Case {
        int step;
        const char* current;
        const char* title;
    };
    // Index 4 lies one past the last step and must be accepted: the count stays at 2 and the title
    // becomes empty. The title is that of the step itself, so "Hidden" is shown although it is not
    // counted.
    const Case cases[] = {{0, "1", "Welcome"}, {1, "1", ""}, {2, "1", "Hidden"}, {3, "2", "Install"}, {4, "2", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        state.step = c.step;
        set_step_props(&session, &state);
        EXPECT_EQ(get("CURRENT_STEP"), c.current);
        EXPECT_EQ(get("CURRENT_STEP_TITLE"), c.title);
        EXPECT_EQ(get("TOTAL_STEPS"), "2");
        EXPECT_EQ(get("TOTAL_STEP_TITLES"), "  1.  Welcome\n  2.  Install\n");
        EXPECT_EQ(state.priority, -1);
    }
}

TEST_F(SequenceTest, ForwardSkipsFalseStepsButNotTheLastAndBackFindsVisitedEntries)
{
    main_store({{"seq.xml", R"(<sequence>
        <module id="a" condition="1 = 2"/><module id="b" condition="1 = 2"/>
        <module id="c"/><module id="d" condition="1 = 2"/></sequence>)"}});
    build("seq.xml");
    // A new state stands at step 0, and moving forward does not test the step it leaves. The first
    // move tries step 1, finds "1 = 2" false and lands on 2. Step 3 is false as well but is the
    // last, so it is entered, and the move after that ends at 4, past the list.
    engine_state_t state;
    sequence_fwd(&session, &state);
    EXPECT_EQ(state.step, 2) << "a false middle step is passed over";
    sequence_fwd(&session, &state);
    EXPECT_EQ(state.step, 3) << "the last step is entered untested";
    sequence_fwd(&session, &state);
    EXPECT_EQ(state.step, 4);

    // Stack, newest first: plain, visited (newer), plain, visited (older).
    auto entry = [](const char* name, bool visited) {
        engine_state_t e;
        e.entry = name;
        e.priority = 3;
        e.visited = visited;
        return e;
    };
    // The front of the vector is the newest entry. The first move back drops p1 and takes v2,
    // leaving two entries; the second drops p3 and takes v4, leaving none. The restored entry is
    // itself removed from the stack.
    current().stack = {entry("p1", false), entry("v2", true), entry("p3", false), entry("v4", true)};
    sequence_back(&session, &state);
    EXPECT_EQ(state.entry, "v2");
    EXPECT_EQ(state.priority, -1) << "the restored action runs again";
    ASSERT_EQ(current().stack.size(), 2u);
    sequence_back(&session, &state);
    EXPECT_EQ(state.entry, "v4");
    EXPECT_TRUE(current().stack.empty());
    // Without entries the position stays.
    sequence_back(&session, &state);
    EXPECT_EQ(state.entry, "v4");
    // Without a visited entry the newest is restored.
    current().stack = {entry("n1", false), entry("n2", false)};
    // With nothing visited, the search must not use up the stack: n1 is restored and n2 is left
    // for the next move back.
    sequence_back(&session, &state);
    EXPECT_EQ(state.entry, "n1");
    EXPECT_EQ(current().stack.size(), 1u);
}

// ---- step and layer documents -------------------------------------------------------------------

TEST_F(SequenceTest, ModeNames)
{
    // The presence of "silent" chooses the prefix, whatever its value, and KEST_MODE chooses the
    // rest. The names do not follow one pattern: a silent upgrade runs as silent_inst, while
    // repair and modify share the uninstall name. Behaviours are selected by these strings, so a
    // changed name would leave documents unanswered.
    struct Case {
        const char* mode; // KEST_MODE
        bool silent;
        const char* name;
    };
    const Case cases[] = {
        {"", false, "cli_inst"},          {"", true, "silent_inst"},         {"upgrade", false, "cli_upgrade"},
        {"upgrade", true, "silent_inst"}, {"repair", false, "cli_uninst"},   {"uninstall", true, "silent_uninst"},
        {"modify", false, "cli_uninst"},
    };
    for (const Case& c : cases) {
        set("KEST_MODE", c.mode);
        // SetUp gives "silent" a value, and a silent case leaves one too, so the interactive cases
        // must remove the variable rather than rely on it being absent.
        if (c.silent)
            set("silent", "x");
        else
            env_remove(&session, "silent", true);
        EXPECT_EQ(sequence_mode_name(&session), c.name) << c.mode << " " << c.silent;
    }
}

// A transition is taken when its handle fits HANDLE and its condition holds; one without a handle
// fits every value. A priority of -1 runs the action first, while 0 or more skips the action and
// tries just the transitions after that ordinal.
TEST_F(SequenceTest, TransitionsByHandleConditionAndResumption)
{
    main_store({{"seq.xml", R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)"},
                {"s.xml", R"(<module><behavior>
        <action id="a">
          <next call="${FIRST}" handle="yes"/>
          <next call="_prev_" handle="never"/>
          <next call="b" condition="1 = 2"/>
          <next call="c"/>
          <next call="d"/>
        </action>
        <action id="b"><set property="RAN" value="${RAN}b"/></action>
        <action id="c"><set property="RAN" value="${RAN}c"/></action>
        <action id="d"><set property="RAN" value="${RAN}d"/></action>
        </behavior></module>)"}});
    build("seq.xml");
    set("FIRST", "b");
    struct Case {
        const char* handle;
        int priority;
        const char* ran;
        int pushed_priority; // the ordinal recorded for the action left
    };
    // Ordinals: ${FIRST} 0, the unmatched "_prev_" uncounted, b 1, c 2, d 3.
    const Case cases[] = {{"yes", -1, "b", 0}, {"no", -1, "c", 2}, {"no", 2, "d", 3}, {"yes", 0, "c", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handle) + " " + std::to_string(c.priority));
        set("HANDLE", c.handle);
        set("RAN", "");
        // New entries go to the front, so back() is the action left first in this case. Entries of
        // the case before would otherwise stay at the back and be checked instead.
        current().stack.clear();
        engine_state_t state;
        state.priority = c.priority;
        EXPECT_EQ(sequence_execute_document(&session, &state), WIZARD_TRANSITION_OUT);
        EXPECT_EQ(get("RAN"), c.ran);
        // Two entries at least: one for leaving "a" by its transition and one for leaving the
        // action that followed. The ordinal in the older entry is what a later move uses to resume
        // "a" at the right place.
        ASSERT_GE(current().stack.size(), 2u);
        EXPECT_EQ(current().stack.back().entry, "a");
        EXPECT_EQ(current().stack.back().priority, c.pushed_priority);
        // The document ended by handing over to the step's layers.
        EXPECT_EQ(state.anchor, "s");
        EXPECT_EQ(state.entry, "");
    }
    // A resumed action is not run again.
    EXPECT_EQ(calls(), (Calls{"a", "b", "a", "c", "d", "c"}));
}

TEST_F(SequenceTest, BackBeforeNextWinsAndCutsTheStack)
{
    // The first back fails on its condition and the second fits HANDLE. The next transition has no
    // condition, so it would be taken if it were looked at first; it names "z", which the document
    // does not have.
    main_store({{"seq.xml", R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)"},
                {"s.xml", R"(<module><behavior>
        <action id="a"><back condition="1 = 2"/><back handle="back"/><next call="z"/></action>
        </behavior></module>)"}});
    build("seq.xml");
    engine_state_t mine;
    mine.entry = "a";
    engine_state_t older;
    older.entry = "x";
    // Newest first, the stack reads newer, a, x once the front entry is renamed. Going back from
    // "a" removes its own entry and the one above it, so x is left as the place to return to.
    current().stack = {older, mine, older};
    current().stack[0].entry = "newer";
    set("HANDLE", "back");
    engine_state_t state;
    state.priority = 7; // back transitions ignore it
    EXPECT_EQ(sequence_execute_document(&session, &state), WIZARD_TRANSITION_BACK);
    ASSERT_EQ(current().stack.size(), 1u) << "the entry of this action and everything newer go";
    EXPECT_EQ(current().stack[0].entry, "x");
    EXPECT_TRUE(logged("perform \"step_back\" action"));
}

// In a layer a missing id answers any anchor, but a missing sequence answers no mode; step
// documents elsewhere in these tests do run behaviours without one. The mode is searched for
// inside the attribute, so "my_silent_inst_x" answers silent_inst.
TEST_F(SequenceTest, LayerBehavioursAnswerAnchorAndMode)
{
    main_store({{"seq.xml", R"(<sequence><layer id="lay" file="lay.cab"/></sequence>)"}});
    layer_store("lay.cab", {{"_internal_", "lay.xml", R"(<layer>
        <behavior id="other" sequence="silent_inst" action="wrong_id"><action id="wrong_id"/></behavior>
        <behavior sequence="my_silent_inst_x" action="any_id"><action id="any_id"/></behavior>
        <behavior id="anc" action="no_sequence"><action id="no_sequence"/></behavior>
        <behavior id="anc" sequence="cli_inst" action="wrong_mode"><action id="wrong_mode"/></behavior>
        <behavior id="anc" sequence="silent_inst" condition="1 = 2" action="false_cond"><action id="false_cond"/></behavior>
        <behavior id="anc" sequence="silent_inst" action="first"><action id="first"><next call="second"/></action>
          <action id="second"/></behavior>
        <behavior id="anc" sequence="silent_inst" action="last"><action id="last"><next call="_in_" sub="deeper"/></action></behavior>
        </layer>)"}});
    build("seq.xml");
    engine_state_t state;
    state.anchor = "anc";
    // The document to run is chosen by this pointer: set, it means the layer's document, and null
    // means the document of the current step. It is set by hand because the test bypasses
    // sequence_execute_layer(), and cleared again for the same reason.
    session.layer = &current().layers[0];
    EXPECT_EQ(sequence_execute_document(&session, &state), WIZARD_TRANSITION_IN);
    session.layer = nullptr;
    // Three behaviours fit and all of them run in document order, each following its own chain:
    // any_id, then first with second, then last. The final one leaves by "_in_", which makes the
    // result a move into layers with the anchor "deeper".
    EXPECT_EQ(calls(), (Calls{"any_id", "first", "second", "last"}));
    EXPECT_EQ(state.anchor, "deeper");
}

TEST_F(SequenceTest, LayerPassStopsOnBackAndReturnsToTheStep)
{
    main_store({{"seq.xml", R"(<sequence>
        <layer id="l1" file="l1.cab"/><layer id="l2" file="l2.cab"/><layer id="l3" file="l3.cab"/>
        <module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)"},
                {"s.xml", R"(<module><behavior><action id="a"/></behavior></module>)"}});
    // Builds a layer whose behaviour answers the anchor "s" and whose single action carries the
    // layer's own name. The list from calls() then reads directly as the list of layers that ran.
    auto layer = [](const char* id, const char* body) {
        return std::string("<layer><behavior id=\"s\" sequence=\"silent_inst\" action=\"") + id + "\"><action id=\"" +
               id + "\">" + body + "</action></behavior></layer>";
    };
    layer_store("l1.cab", {{"_internal_", "l1.xml", layer("l1", R"(<next call="_in_" sub="s"/>)")}});
    layer_store("l2.cab", {{"_internal_", "l2.xml", layer("l2", R"(<back handle="${L2_BACK}"/>)")}});
    layer_store("l3.cab", {{"_internal_", "l3.xml", layer("l3", "")}});
    build("seq.xml");

    // The step's own document hands over to its layers.
    engine_state_t state;
    ASSERT_EQ(sequence_execute_document(&session, &state), WIZARD_TRANSITION_OUT);
    ASSERT_EQ(state.anchor, "s");
    // The pass changes the state it is given, clearing the anchor and setting the priority. A copy
    // is kept so that the second pass can start from the same position without running the step's
    // document again.
    const engine_state_t entered = state;

    set("L2_BACK", "no"); // l2's back does not match: every layer runs, "_in_" does not stop the pass
    set("HANDLE", "yes");
    // A full pass goes through all three layers, although l1 asks to enter layers again, and then
    // reports that the step was left. The anchor and layer index are reset so that the next step
    // does not start with old values.
    EXPECT_EQ(sequence_execute_layers(&session, &state), WIZARD_TRANSITION_OUT);
    EXPECT_EQ(calls(), (Calls{"a", "l1", "l2", "l3"}));
    EXPECT_EQ(state.step, entered.step);
    EXPECT_EQ(state.anchor, "");
    EXPECT_EQ(state.layer, 0);
    EXPECT_EQ(state.priority, -2) << "the step is over";

    set("L2_BACK", "yes");
    set("HANDLE", "yes");
    engine_state_t again = entered;
    // Now the handle of l2's back equals HANDLE, so the pass ends at the second layer. The log was
    // not emptied, so the expected list holds both passes: four calls from before and then l1 and
    // l2. The priority must not be -2, because the step has not been completed.
    EXPECT_EQ(sequence_execute_layers(&session, &again), WIZARD_TRANSITION_BACK);
    EXPECT_EQ(calls(), (Calls{"a", "l1", "l2", "l3", "l1", "l2"})) << "the third layer does not run";
    EXPECT_NE(again.priority, -2);
    EXPECT_EQ(session.layer, nullptr);
}

// A layer runs on its own set of properties. Declared inputs are filled before the run, outputs
// are copied to the session after it, and anything else stays in the layer. The pointer
// session.layer is valid during the run alone and is null again afterwards.
TEST_F(SequenceTest, LayerPropertiesFlowInAndOut)
{
    main_store({{"seq.xml", R"(<sequence>
        <layer id="lay" file="lay.cab" executedir="/A;;/B"/>
        <layer id="off" file="off.cab" condition="${RUN_OFF} = yes"/></sequence>)"}});
    // The declarations differ in what happens without a session value. MISSING_GL has a local
    // output and falls back to its default. MISSING_GG is global both ways: its default is not
    // used, and it is created neither in the layer nor in the session. GLOBAL_IN ignores its
    // default because the session has a value.
    layer_store("lay.cab", {{"_internal_", "lay.xml", R"(<layer>
        <properties><p name="IGNORED" input="global" output="global"/></properties>
        <properties>
          <p name="LOCAL" input="local" default="local default"/>
          <p name="GLOBAL_IN" input="global" default="unused"/>
          <p name="MISSING_GG" input="global" output="global" default="unused"/>
          <p name="MISSING_GL" input="global" output="local" default="gl default"/>
          <p name="OUT" output="global"/>
          <p input="global" output="global"/>
        </properties>
        <behavior id="anc" sequence="silent_inst" action="run"><action id="run">
          <set property="SEEN" value="${SEEN}[${KEST_INSTALL_DIR}|${LOCAL}|${GLOBAL_IN}|${MISSING_GL}]"/>
          <set property="OUT" value="${OUT}o"/>
          <set property="LOCAL" value="changed"/>
        </action></behavior></layer>)"}});
    layer_store("off.cab", {{"_internal_", "off.xml", R"(<layer><properties><p name="OFF_OUT" output="global"/></properties>
        <behavior id="anc" sequence="silent_inst" action="x"><action id="x"/></behavior></layer>)"}});
    build("seq.xml");
    set("KEST_INSTALL_DIR", "/D");
    set("GLOBAL_IN", "from session");
    set("IGNORED", "session value");
    set("OFF_OUT", "session value");

    engine_state_t state;
    state.anchor = "anc";
    EXPECT_EQ(sequence_execute_layer(&session, &state), WIZARD_TRANSITION_OUT);
    env_t& props = current().layers[0].properties;
    // The empty part in "/A;;/B" is dropped, which leaves two runs with the install folder
    // extended to /D/A and then /D/B. LOCAL shows its default in the first run and "changed" in
    // the second, so inputs are not filled again between parts.
    EXPECT_EQ(env_get_string_internal(&props, "SEEN"),
              "[/D/A|local default|from session|gl default][/D/B|changed|from session|gl default]")
        << "one run per executedir part, locals kept between runs";
    // The extended folder lasts for the runs only. Both environments must show /D again, or the
    // next layer would start from /D/B.
    EXPECT_EQ(env_get_string_internal(&props, "KEST_INSTALL_DIR"), "/D");
    EXPECT_EQ(env_get_string_internal(&session.env, "KEST_INSTALL_DIR"), "/D");
    EXPECT_FALSE(env_exists_internal(&props, "MISSING_GG"));
    EXPECT_FALSE(env_exists_internal(&session.env, "MISSING_GG"));
    // Each of the two runs appends one "o", so the copied value also confirms the number of runs.
    EXPECT_EQ(env_get_string_internal(&session.env, "OUT"), "oo");
    EXPECT_FALSE(env_exists_internal(&session.env, "SEEN")) << "only declared outputs reach the session";
    EXPECT_EQ(session.layer, nullptr);

    // A layer whose condition fails neither runs nor copies out.
    state.layer = 1;
    set("OFF_OUT", "session value");
    // RUN_OFF is not set, so "${RUN_OFF} = yes" is false. The result is 0 and not a transition,
    // and the empty property set shows that the condition is tested before any input is filled in.
    EXPECT_EQ(sequence_execute_layer(&session, &state), 0);
    EXPECT_TRUE(current().layers[1].properties.empty());

    // Parts made only of ";" run nothing; without KEST_INSTALL_DIR the document runs once.
    current().layers[0].executedir = ";;";
    state.layer = 0;
    EXPECT_EQ(sequence_execute_layer(&session, &state), 0);
    set("KEST_INSTALL_DIR", "");
    // The list is still ";;" here, yet the document runs once: without an install folder the parts
    // are not looked at. The third run adds its "o" to the two already there.
    EXPECT_EQ(sequence_execute_layer(&session, &state), WIZARD_TRANSITION_OUT);
    EXPECT_EQ(env_get_string_internal(&session.env, "OUT"), "ooo");
}

// "_in_" from a step's own document calls the layers for its anchor and then resumes the action's
// later transitions without running it again.
TEST_F(SequenceTest, LayersEnteredFromAStepReturnToTheCallingAction)
{
    // The action "a" enters the layers with the anchor "sub", which runs "la" and copies
    // FROM_LAYER to the session. Only then is "a" resumed after that transition, so "b" can read
    // the value. When "b" ends the document, the step's own id "s" is the next anchor and "ls"
    // answers it.
    main_store({{"seq.xml", R"(<sequence><layer id="lay" file="lay.cab"/>
                    <module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)"},
                {"s.xml", R"(<module><behavior>
                    <action id="a"><next call="_in_" sub="sub"/><next call="b"/></action>
                    <action id="b"><set property="B_SAW" value="${FROM_LAYER}"/></action></behavior></module>)"}});
    layer_store("lay.cab", {{"_internal_", "lay.xml", R"(<layer>
        <properties><p name="FROM_LAYER" output="global"/></properties>
        <behavior id="sub" sequence="silent_inst" action="la"><action id="la"><set property="FROM_LAYER" value="yes"/></action></behavior>
        <behavior id="s" sequence="silent_inst" action="ls"><action id="ls"/></behavior></layer>)"}});
    // There is no build() here, because sequence_execute() builds the loaded sequence itself.
    ASSERT_EQ(get_sequence_file(&session, "seq.xml"), 0);
    EXPECT_EQ(sequence_execute(&session), 0);
    EXPECT_EQ(calls(), (Calls{"a", "la", "b", "ls"}));
    EXPECT_EQ(get("B_SAW"), "yes");
    EXPECT_EQ(get("CURRENT_STEP_TITLE"), "");
}

// A fourth piece resumes after that ordinal; the last step of that id wins.
TEST_F(SequenceTest, JumpIntoAnotherDocumentResumesAtTheGivenTransition)
{
    // The call reads as document, step id, action and transition ordinal. Ordinals start at 0, so
    // with 2 the first transition tried is "three". All four are unconditional, so "one" would be
    // taken if the count were ignored. "show" itself is not run, as for any resumed action.
    main_store({{"seq.xml", R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)"},
                {"s.xml", R"(<module><behavior><action id="a"><next call="setup.xml:welcome:show:2"/></action></behavior></module>)"},
                {"setup.xml", R"(<sequence>
                    <module id="welcome" file="w.xml" component="_internal_" action="show"/>
                    <module id="welcome" file="w.xml" component="_internal_" action="show"/></sequence>)"},
                {"w.xml", R"(<module><behavior><action id="show">
                    <next call="one"/><next call="two"/><next call="three"/><next call="four"/></action>
                    <action id="one"/><action id="two"/><action id="three"><next call="_finish_"/></action>
                    <action id="four"/></behavior></module>)"}});
    ASSERT_EQ(get_sequence_file(&session, "seq.xml"), 0);
    EXPECT_EQ(sequence_execute(&session), 0);
    EXPECT_EQ(calls(), (Calls{"a", "three"}));
    // The jump loads setup.xml next to the first document and makes it current; seq.xml stays in
    // the list. Ending by "_finish_" leaves the exit code empty, which tells it apart from a
    // package error.
    EXPECT_EQ(session.sequences.items.size(), 2u);
    EXPECT_EQ(session.current_sequence, 1);
    EXPECT_TRUE(logged("sequence_execute_document: found step welcome"));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "");
}

// Packages that would make the driver repeat one position for ever end the wizard instead.
TEST_F(SequenceTest, BrokenPackagesEndTheWizardWithAnError)
{
    // One faulty package: its sequence, its step document, a part of the message that must come
    // out, and the actions run before the error was met. The message is searched for as a
    // substring, so the text around it may change.
    struct Case {
        const char* name;
        const char* sequence;
        const char* step;
        const char* message;
        Calls calls;
    };
    // Where the list of calls is empty, the fault is found before the first action runs; a
    // document absent for the second step is enough to keep the first from starting. Faults in a
    // transition, a jump or a built-in name show up once "a" has been reached, so "a" is in the
    // list. A step without an id is named by its index.
    const Case cases[] = {
        {"no entry action", R"(<sequence><module id="s" file="s.xml" component="_internal_"/></sequence>)",
         R"(<module><behavior><action id="a"/></behavior></module>)", "step s has no action to start at", {}},
        {"chain runs dry into a later behaviour",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"/></behavior><behavior action="x"><action id="b"/></behavior></module>)",
         "step s has no action to start at", {"a"}},
        {"step without id", R"(<sequence><module file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"/></behavior></module>)", "step 0 has no id", {"a"}},
        {"_out_ in a step without id", R"(<sequence><module file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"><next call="_out_"/></action></behavior></module>)", "step 0 has no id",
         {"a"}},
        {"jump to a missing document",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"><next call="nowhere.xml:s"/></action></behavior></module>)",
         "can't load the sequence nowhere.xml", {"a"}},
        // Mistakes a package maker makes: the error names the file, the line or the name.
        {"jump to a document with an XML error",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"><next call="bad.xml:s"/></action></behavior></module>)",
         "s.xml: can't load the sequence bad.xml of the jump bad.xml:s: bad.xml line 2: Wrong character \" in state "
         "E_PROP_NAME",
         {"a"}},
        {"next to an action no behaviour has",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"><next call="instaled"/></action><action id="installed"/></behavior>
            <behavior><action id="b"/></behavior></module>)",
         "s.xml: there is no action \"instaled\" (named by the action \"a\")", {"a"}},
        {"a step starting at an action the document lacks",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="x"/></sequence>)",
         R"(<module><behavior><action id="a"/></behavior></module>)",
         "s.xml: there is no action \"x\" (named by the step \"s\" of seq.xml)", {}},
        {"a step document missing from the store",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/>
            <module id="t" file="gone.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"/></behavior></module>)",
         "seq.xml: the step \"t\" names the document gone.xml (container \"_internal_\"), which is not in the "
         "package store",
         {}},
        {"an XML error in a step document",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         "<module>\n  <behavior>\n    <action id=\"a\" type=\"action\"\"/>\n  </behavior>\n</module>",
         "s.xml line 3: Wrong character \" in state E_PROP_NAME", {}},
        {"a step document whose first element is not closed",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"/></behavior>)",
         "s.xml line 1: the element <module> is not closed", {}},
        {"a misspelt built-in action",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a" type="built_in" func="env_sav"><next call="b"/></action>
            <action id="b"/></behavior></module>)",
         "s.xml: the action \"a\" calls the built-in action \"env_sav\", which the engine does not have", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // run_wizard() keeps the session's variables. Both results are removed so that a case
        // which reports nothing cannot pass on the code and text of the one before.
        env_remove(&session, "KEST_EXIT_CODE", true);
        env_remove(&session, "KEST_PACKAGE_ERROR", true);
        // bad.xml is in every store, though one case alone jumps to it. The doubled quote stands
        // on its second line, which is the line the expected message gives.
        run_wizard({{"seq.xml", c.sequence}, {"s.xml", c.step}, {"bad.xml", "<sequence>\n<module id=\"s\"\"/>"}});
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
        EXPECT_TRUE(logged(c.message)) << log();
        EXPECT_NE(get("KEST_PACKAGE_ERROR").find(c.message), std::string::npos) << get("KEST_PACKAGE_ERROR");
    }
}

// What looks like those mistakes but is none: a name a later behaviour has, a name only a behaviour
// whose condition fails has (the step ends), a step without a document, and a silent loop that
// changes something each time round.
TEST_F(SequenceTest, NamesAndLoopsThatAreNoMistakes)
{
    // The counterpart to the broken packages: each entry resembles one of those mistakes, and the
    // wizard has to end with neither an exit code nor a package error.
    struct Case {
        const char* name;
        const char* sequence;
        const char* step;
        Calls calls;
    };
    // In the counting loop N is x, xx and xxx after the three runs. "x${N}" gives xx and xxx,
    // which differ from xxxx and repeat the action, and then xxxx, which ends it. The leading x
    // keeps the left side from being empty.
    const Case cases[] = {
        {"a name a later behaviour has",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"><next call="c"/></action></behavior>
            <behavior><action id="c"/></behavior></module>)",
         {"a", "c"}},
        {"a name only a behaviour whose condition fails has",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"><next call="c"/></action></behavior>
            <behavior condition="1 = 2"><action id="c"/></behavior></module>)",
         {"a"}},
        {"a step without a document",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/><module id="t"/></sequence>)",
         R"(<module><behavior><action id="a"/></behavior></module>)", {"a"}},
        {"a loop that counts",
         R"(<sequence><module id="s" file="s.xml" component="_internal_" action="a"/></sequence>)",
         R"(<module><behavior><action id="a"><set property="N" value="${N}x"/>
            <next call="a" condition="NOT x${N} = xxxx"/></action></behavior></module>)",
         {"a", "a", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop's end depends on the length of N, so it has to start from nothing.
        env_remove(&session, "N", true);
        run_wizard({{"seq.xml", c.sequence}, {"s.xml", c.step}});
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(get("KEST_EXIT_CODE"), "");
        EXPECT_EQ(get("KEST_PACKAGE_ERROR"), "") << log();
    }
}

// End of input in a dialog leaves the wizard by an exception; the documents are released on the way.
TEST_F(SequenceTest, DialogCancelledAtEndOfInputReleasesTheDocuments)
{
    // The behaviour answers cli_inst, the mode once "silent" is removed. The small
    // bash_functions.sh in the store supplies the function that prints a dialog's title, so the
    // test needs no real script library. "after" would run if the dialog returned normally.
    main_store({{"seq.xml", R"(<sequence><module id="s" file="s.xml" component="_internal_" action="ask"/></sequence>)"},
                {"s.xml", R"(<module><behavior sequence="cli_inst" action="ask">
                    <action id="ask" type="dialog" call="d"><next call="after"/></action>
                    <action id="after"/></behavior>
                    <interface view="cli"><dialog id="d"><title text="Question"/><input text="Answer"/></dialog></interface></module>)"},
                {"bash_functions.sh", "SHOW_DIALOG_TITLE() { printf '%s\\n' \"${LI_KEST_DIALOG_TITLE}\"; }\n"}});
    env_remove(&session, "silent", true);
    ASSERT_EQ(get_sequence_file(&session, "seq.xml"), 0);

    // Standard input at its end; the screen goes to a file.
    const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    const int null_in = open("/dev/null", O_RDONLY);
    const int screen = open(dir.file("screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both files are checked before any descriptor is replaced, so a failure here returns with the
    // standard streams still in place.
    ASSERT_GE(null_in, 0);
    ASSERT_GE(screen, 0);
    // Text already buffered belongs to the test runner's output. Flushed after the redirection, it
    // would end up in the screen file.
    fflush(stdout);
    dup2(null_in, STDIN_FILENO);
    dup2(screen, STDOUT_FILENO);
    dup2(screen, STDERR_FILENO);
    // The end-of-file mark on stdin is sticky. It is cleared so that the dialog meets the end by
    // reading /dev/null and not through a mark left by something earlier.
    clearerr(stdin);
    bool cancelled = false;
    // The cancellation leaves sequence_execute() as an exception, not as a return value. It is
    // caught here so that the streams can be restored before anything is checked.
    try {
        sequence_execute(&session);
    } catch (const dialog_cancelled&) {
        cancelled = true;
    }
    // What the dialog printed is still partly in the buffer. It must be written while stdout is
    // the screen file, or it would appear in the runner's output after the restore.
    fflush(stdout);
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    // The dialog has just run into the end of input. Without this, stdin would keep reporting it
    // to later readers even though the descriptor is back in place.
    clearerr(stdin);
    for (int fd : {saved_in, saved_out, saved_err, null_in, screen})
        close(fd);

    // The checks stand after the restore, so that a failure is printed to the real output and not
    // into the screen file.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(get("KEST_EXIT_CODE"), "4");
    EXPECT_EQ(calls(), (Calls{"ask"}));
    EXPECT_TRUE(logged("sequence_execute: started")) << log();
    // The item and its step stay in the list while their documents are null. The exception thus
    // released the documents without dropping the entries, and TearDown can free the session again
    // without meeting old pointers.
    const seq_item_t& item = session.sequences.items[0];
    EXPECT_EQ(item.document, nullptr);
    ASSERT_EQ(item.steps.size(), 1u);
    EXPECT_EQ(item.steps[0].document, nullptr);
}

// ---- the demo package ---------------------------------------------------------------------------

TEST_F(SequenceTest, DemoPackageRunsSilentlyEndToEnd)
{
    // The package is built by its own script from the example's sources, using the packing tool
    // and the test plugin. The tool is checked first, so an unbuilt tool is reported as such and
    // not as a failing script.
    const std::string cabpack = std::string(ENGINE_BINARY_DIR) + "/cabpack";
    const std::string plugin = std::string(TEST_PLUGIN_DIR) + "/seqdemo_plugin.so";
    ASSERT_EQ(access(cabpack.c_str(), X_OK), 0) << "the cabpack tool must be built";
    ASSERT_EQ(run_shell("sh '" + std::string(ENGINE_SOURCE_DIR) + "/examples/seqdemo/build.sh' '" + cabpack + "' '" +
                        plugin + "' '" + config() + "' >/dev/null"),
              0);
    // The script has already written install.cab to the config folder, so it is opened directly;
    // main_store() would overwrite it.
    ASSERT_EQ(store_read_header(&session, &session.cab, (config() + "/install.cab").c_str()), 0);
    set("DEMO_EDITION", "full");
    set("DEMO_NAME", "Demo");

    ASSERT_EQ(init_sequence(&session), 0);
    // The list in sequence.ini first leads to a document the store does not have, and the engine
    // has to move on from it. No log line may mention legacy.xml, so not even an attempt to load
    // it is allowed.
    EXPECT_TRUE(logged("get_sequence_file: can't extract absent.xml"));
    EXPECT_FALSE(logged("legacy.xml"));
    ASSERT_EQ(sequence_execute(&session), 0);

    // The single back move makes "prepare" and "check" run twice, which the values "++" and "xx"
    // below confirm from the side of the actions. The last layer pass ends in a jump, so
    // "announce" already belongs to the second document.
    EXPECT_EQ(calls(), (Calls{"greet", "shell",                        // step 1: the behaviour for the full edition
                              "layer_welcome", "layer_native",          // its layer pass (silent behaviour)
                              "prepare", "check", "prepare", "check",   // step 2 with one back move
                              "save",                                   // a built-in action
                              "layer_install",                          // its layer pass jumps ...
                              "announce"}))                             // ... into the second document
        << log();

    EXPECT_EQ(get("GREETING"), "Welcome, Demo");
    EXPECT_EQ(get("SHELL_SAID"), "shell greets Demo");
    EXPECT_EQ(get("SHELL_EXIT"), "0");
    EXPECT_EQ(get("NATIVE_SAW"), "seen only inside the layer / Demo (seen by the layer)");
    EXPECT_EQ(get("NATIVE_EXIT"), "3");
    // The layer changed the name and the new value reached the session, while layer_only_text must
    // not. Together they show both sides of the boundary between layer and session.
    EXPECT_EQ(get("DEMO_NAME"), "Demo (seen by the layer)");
    EXPECT_EQ(get("LAYER_VISITS"), "wi");
    EXPECT_FALSE(env_exists(&session, "LAYER_ASKED")) << "the interactive behaviour does not answer";
    EXPECT_FALSE(env_exists(&session, "layer_only_text")) << "layer strings stay in the layer";
    EXPECT_EQ(get("PREPARED"), "++");
    EXPECT_EQ(get("CHECKS"), "xx");
    EXPECT_EQ(get("SAVE_EXIT"), "0");
    // SetUp points tmp_dir at the test's own folder, and the built-in action puts its file there.
    EXPECT_TRUE(exists(dir.file("morva.kest.root.env_file"))) << "the built-in action ran";
    EXPECT_FALSE(env_exists(&session, "FIRST_RAN")) << "the jump starts at its action";
    // Put together from what earlier actions left: the greeting, the layer's text and the two exit
    // values checked above, 0 from the shell action and 3 from the native one. A value lost
    // between the documents would show here.
    EXPECT_EQ(get("DEMO_RESULT"), "Welcome, Demo; Hello from the layer; shell 0; native 3");
    EXPECT_EQ(get("KEST_EXIT_CODE"), "");
    // The layer's files lie below tmp in a folder named after the layer's id, with the stored
    // subfolder kept.
    EXPECT_EQ(read_file(tmp() + "/demolayer/doc/readme.txt"),
              "The demo layer unpacks this file into its folder's doc/ subdirectory.\n");
    EXPECT_EQ(session.sequences.items.size(), 2u);
    EXPECT_STREQ(session.sequences.items[1].file, "extra.xml");
}

} // namespace
