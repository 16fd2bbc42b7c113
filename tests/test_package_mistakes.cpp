// The mistakes a package maker makes, each made in a copy of the walk-through package of
// docs/packages.md (examples/minimal, assembled by the build into <build>/examples/minimal): the
// store is packed again from the walk-through's sources after one edit, and the engine runs the
// package as the walk-through does, as an ordinary user. Each mistake ends the run with an error
// whose one line on the screen, and in the log, names the file, line or name at fault.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "walkthrough_package.h"

namespace {

using walkthrough::kBuilt;
using walkthrough::Package;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The number (from 1) of the line of the walk-through's source file `name` that holds `part`.
std::string line_of(const std::string& name, const std::string& part)
{
    const std::string text = testsupport::read_file(walkthrough::kSources + "/" + name);
    const auto at = std::search(text.begin(), text.end(), part.begin(), part.end());
    EXPECT_NE(at, text.end()) << name << " has no " << part;
    return std::to_string(1 + std::count(text.begin(), at, '\n'));
}

// The line on the screen: the run's error line on standard error, naming what is at fault.
std::string error_line(const std::string& what)
{
    return "install: the installation ended with an error: " + what + " (see install.log), exit code 2\n";
}

TEST(PackageMistakes, EachEndsTheRunWithALineNamingWhatIsAtFault)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    struct Edit {
        const char* file;
        std::string from, to;
    };
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string named;      // what the error line names
        std::string input = "";          // standard input of the run
        // A change to a whole source file, after the edits: the file and what becomes of its text.
        const char* rewritten = nullptr;
        std::function<std::string(const std::string&)> rewrite = nullptr;
        std::string components = "ALL"; // COMPONENTS of the answer file
    };
    // The walk-through's failure chain as it was: "abort" and install again, whatever the failure.
    // With a misspelt action name, or a step that fails without any change, it went round for ever.
    const Edit old_chain = {
        "steps.xml",
        "<next call=\"not_installed\" condition=\"NOT ${EXIT_CODE} = 0 AND ${KEST_INSTALL_FAILURE_ANSWER} = abort\"/>",
        ""};
    const Edit misspelt = {"steps.xml", "func=\"kest_install_selected_products\"",
                           "func=\"kest_install_selected_product\""};
    const std::string misspelt_named = "steps.xml: the action \"components\" calls the built-in action "
                                       "\"kest_install_selected_product\", which the engine does not have";
    // The walk-through's closing shell function, or a native plug-in, called before anything is
    // installed.
    const std::string dirs = "<action id=\"dirs\" type=\"built_in\" func=\"kest_set_components_dirs\">";
    auto early_call = [&](const std::string& call) { return Edit{"steps.xml", dirs, "<action id=\"dirs\" " + call + ">"}; };
    const Edit early_finish =
        early_call("type=\"plugin_bash\" file=\"bash_functions.sh\" component=\"_internal_\" func=\"HELLO_FINISH\"");
    const Edit acme_library = {"manifest.txt", "_internal_  bash_functions.sh",
                               "_internal_  libacme.so  " + std::string(TEST_PLUGIN_DIR) +
                                   "/plugin_probe.so  755\n_internal_  bash_functions.sh"};
    // The first action that calls a function of the plug-in is the one named.
    const std::string does_not_parse = "steps.xml: the action \"change\" calls the function HELLO_INSTALLED of the "
                                       "shell plug-in bash_functions.sh, which does not parse (line ";
    const Case cases[] = {
        {"a misspelt built-in action", {misspelt}, misspelt_named},
        {"a misspelt built-in action in the failure chain as it was", {old_chain, misspelt}, misspelt_named},
        {"a step that fails and is tried again unchanged",
         {old_chain,
          {"steps.xml", "type=\"built_in\" func=\"kest_install_selected_products\"",
           "type=\"plugin_bash\" file=\"bash_functions.sh\" component=\"_internal_\" func=\"false\""}},
         "steps.xml: the silent run came back to the action \"components\" with nothing changed since it last ran it, "
         "and would go round for ever"},
        {"a step that fails and is tried again after a page whose answer is the same each time",
         {old_chain,
          {"steps.xml", "type=\"built_in\" func=\"kest_install_selected_products\"",
           "type=\"plugin_bash\" file=\"bash_functions.sh\" component=\"_internal_\" func=\"false\""},
          {"steps.xml", "<action id=\"failed\">", "<action id=\"failed\" type=\"dialog\" call=\"folder_page\">"}},
         "steps.xml: the silent run came back to the action \"components\" with nothing changed since it last ran it, "
         "and would go round for ever",
         std::string(100, '\n')},
        {"a step document missing from the manifest",
         {{"manifest.txt", "_internal_  steps.xml          steps.xml          644\n", ""}},
         "sequence.xml: the step \"start\" names the document steps.xml (container \"_internal_\"), which is not in "
         "the package store"},
        {"an XML error in a step document",
         {{"steps.xml", "<action id=\"dirs\" type=\"built_in\"", "<action id=\"dirs\" type=\"built_in\"\""}},
         "steps.xml line " + line_of("steps.xml", "<action id=\"dirs\"") + ": Wrong character \" in state E_PROP_NAME"},
        {"an unknown next call", {{"steps.xml", "<next call=\"components\"/>", "<next call=\"instaled\"/>"}},
         "steps.xml: there is no action \"instaled\" (named by the action \"check\")"},
        {"a step that starts at an unknown action", {{"sequence.xml", "action=\"install\"", "action=\"instal\""}},
         "steps.xml: there is no action \"instal\" (named by the step \"install\" of sequence.xml)"},
        {"a licence file that is missing",
         {{"steps.xml", "<next call=\"init\"/>", "<next call=\"eula\"/>"},
          {"steps.xml", "<action id=\"init\"",
           "<action id=\"eula\" type=\"built_in\" func=\"load_license\"><next call=\"init\"/></action>\n"
           "    <action id=\"init\""},
          {"product.ini", "PRODUCT_VERSION=1.0\n", "PRODUCT_VERSION=1.0\nEULA_FILE=${CONFIG_DIR}/LICENSE.txt\n"}},
         "the licence file @PKG/setup/engine/../LICENSE.txt cannot be read: No such file or directory"},
        {"a licence step with no licence file named",
         {{"steps.xml", "<next call=\"init\"/>", "<next call=\"eula\"/>"},
          {"steps.xml", "<action id=\"init\"",
           "<action id=\"eula\" type=\"built_in\" func=\"load_license\"><next call=\"init\"/></action>\n"
           "    <action id=\"init\""}},
         "no licence file is named: EULA_FILE (or EULA_FILE_GUI) is not set"},
        {"a typo in the package folder of the media configuration",
         {{"mediaconfig.xml", "<RPMFileDir>${PACKAGE_DIR}/packages</RPMFileDir>",
           "<RPMFileDir>${PACKAGE_DIR}/pakages</RPMFileDir>"}},
         "the component Hello core is mandatory, but its package file @PKG/pakages/hello-core-1.0-1.noarch.rpm is "
         "missing"},
        {"a shell plug-in that does not parse",
         {early_finish, {"bash_functions.sh", "= 3 ]; then", "= 3 ]"}},
         does_not_parse + line_of("bash_functions.sh", "    fi\n") + ": syntax error near unexpected token `fi')"},
        {"a shell plug-in with CR LF line ends",
         {early_finish},
         does_not_parse + line_of("bash_functions.sh", "SHOW_DIALOG_TITLE() {") +
             ": syntax error near unexpected token `$'{\\r''; its lines end with CR LF)",
         "",
         "bash_functions.sh",
         [](const std::string& text) {
             std::string crlf;
             for (char c : text)
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }},
        {"a shell function that the plug-in does not define",
         {early_call("type=\"plugin_bash\" file=\"bash_functions.sh\" component=\"_internal_\" func=\"HELLO_FINSH\"")},
         "steps.xml: the action \"dirs\" calls the function HELLO_FINSH, which the shell plug-in bash_functions.sh does "
         "not define"},
        {"a closing shell function that the plug-in does not define, found before anything is installed",
         {{"steps.xml", "func=\"HELLO_FINISH\"", "func=\"HELLO_FINSH\""}},
         "steps.xml: the action \"finish\" calls the function HELLO_FINSH, which the shell plug-in bash_functions.sh "
         "does not define"},
        {"a native plug-in missing from the store",
         {early_call("type=\"plugin_c\" file=\"libacme.so\" component=\"_internal_\" func=\"acme_entry\"")},
         "steps.xml: the action \"dirs\" calls the function acme_entry of the native plug-in libacme.so (container "
         "\"_internal_\"), which the package store does not hold"},
        {"a function that the native plug-in does not export",
         {acme_library, early_call("type=\"plugin_c\" file=\"libacme.so\" component=\"_internal_\" func=\"acme_entri\"")},
         "steps.xml: the action \"dirs\" calls the function acme_entri, which the native plug-in libacme.so does not "
         "export"},
        {"a string table with an element that is not closed",
         {{"strings.xml", "<string name=\"hello_folder_title\">Installation folder</string>",
           "<string name=\"hello_folder_title\">Installation folder"}},
         "strings.xml line " + line_of("strings.xml", "<string name=\"hello_folder_title\">") +
             ": the element <string> is not closed"},
        {"a string table saved as UTF-16",
         {},
         "strings.xml line 1: a NUL byte; a string table is UTF-8 text (is it saved as UTF-16?)",
         "",
         "strings.xml",
         [](const std::string& text) {
             std::string utf16 = "\xFF\xFE";
             for (char c : text)
                 utf16 += std::string(1, c) + '\0';
             return utf16;
         }},
        {"an included prerequisite definition file the store lacks",
         {{"prerequisites_prod_def.xml", "  </product>", "    <include component=\"_internal_\" file=\"more.xml\"/>\n  </product>"}},
         "prerequisites_prod_def.xml: the included prerequisite definition file more.xml (container \"_internal_\") is "
         "not in the package store"},
        {"prerequisite definitions that do not parse",
         {{"prerequisites_prod_def.xml", "<supported_os arch=\"MORVA64;QX32\"", "<supported_os arch=\"MORVA64;QX32\"\""}},
         "prerequisites_prod_def.xml line " + line_of("prerequisites_prod_def.xml", "<supported_os") +
             ": Wrong character \" in state E_PROP_NAME"},
        {"two components with one id",
         {{"mediaconfig.xml", "<Component id=\"2\"", "<Component id=\"1\""}},
         "mediaconfig.xml: the product Hello has two components with the id 1 (Hello core and Hello tool)"},
        {"a dependency that names no component",
         {{"mediaconfig.xml", "depend=\"1.1\"", "depend=\"1.3\""}},
         "mediaconfig.xml: the component Hello tool has depend=\"1.3\": \"1.3\" names no component"},
        {"a component in COMPONENTS that no product has",
         {},
         "COMPONENTS=hello_core;acme_tol names components that no product has: acme_tol",
         "",
         nullptr,
         nullptr,
         "hello_core;acme_tol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package w;
        for (const Edit& e : c.edits)
            w.edit(e.file, e.from, e.to);
        if (c.rewrite)
            w.rewrite(c.rewritten, c.rewrite);
        testsupport::write_file(w.pkg() + "/answers.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + w.suite() +
                                                              "\nCOMPONENTS=" + c.components + "\n");
        std::string named = c.named;
        if (named.find("@PKG") != std::string::npos)
            named.replace(named.find("@PKG"), 4, w.pkg());
        EXPECT_EQ(w.run("--silent answers.cfg", c.input), 2) << w.out() << w.err();
        // A page clears the screen on standard error before it is shown.
        const std::string err = w.err();
        const size_t cleared = err.rfind("\x1B[1;1H");
        EXPECT_EQ(cleared == std::string::npos ? err : err.substr(cleared + 6), error_line(named)) << w.out();
        EXPECT_TRUE(contains(w.log(), " - ERROR : wizard_package_error: " + named + "\n"));
        EXPECT_LT(w.log_size(), 1 << 20) << "the log of a run that ended";
        EXPECT_FALSE(contains(w.out(), "installed into")) << w.out();
        EXPECT_FALSE(contains(w.log(), "kest_install_selected_products: start")) << "nothing is installed";
    }
}

// The walk-through's own chain ends a failure that leaves nothing to remove with the error code, and
// is no mistake of the package.
TEST(PackageMistakes, TheWalkthroughsFailureChainEndsTheRun)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    w.edit("steps.xml", "type=\"built_in\" func=\"kest_install_selected_products\"",
           "type=\"plugin_bash\" file=\"bash_functions.sh\" component=\"_internal_\" func=\"false\"");
    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.err();
    EXPECT_EQ(w.err(), "install: the installation ended with an error (see install.log), exit code 2\n");
    EXPECT_FALSE(contains(w.log(), "wizard_package_error")) << "no mistake of the package";
}

// A component whose package kind no contents provider handles installs nothing: the run fails,
// names the component and the kind, and is taken back; other media of the package still run.
TEST(PackageMistakes, AComponentWhosePackageKindNoProviderHandlesFailsTheRun)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    w.edit("mediaconfig.xml", "<Type>tgz</Type>", "<Type>tgzz</Type>");
    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.out() << w.err();
    const std::string said = w.out() + w.err();
    EXPECT_TRUE(contains(said, "its package kind \"tgzz\" is one that no contents provider handles")) << said;
    EXPECT_FALSE(contains(said, "installed into")) << said;
    EXPECT_TRUE(contains(w.log(), "Exit code is 2")) << w.log();
    EXPECT_FALSE(testsupport::entry_exists(w.suite() + "/bin/hello")) << "the run is taken back";
}

// A package without prerequisite definitions has none to check: it installs.
TEST(PackageMistakes, APackageWithoutPrerequisiteDefinitionsInstalls)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    w.edit("manifest.txt", "_internal_  prerequisites_prod_def.xml  prerequisites_prod_def.xml  644\n", "");
    EXPECT_EQ(w.run("--silent answers.cfg"), 0) << w.err();
    EXPECT_EQ(w.out() + w.err(), "Hello Suite 1.0 installed into " + w.suite() + "\n");
    EXPECT_FALSE(contains(w.log(), "wizard_package_error")) << "no mistake of the package";
}

// A failure chain that tries a failing component again, with nothing that could mend it, as long as
// it fails: the install loop notes each attempt in the usage statistics, which is no change of the
// run. The run ends once it has come back at once, failed and unchanged, 20 times in a row, with
// one warning line about it before the error.
TEST(PackageMistakes, AComponentInstallTriedAgainUnchangedEndsTheRun)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    w.edit("steps.xml", "<set property=\"KEST_INSTALL_FAILURE_ANSWER\" value=\"abort\"/>",
           "<set property=\"KEST_INSTALL_FAILURE_ANSWER\" value=\"retry\"/>\n"
           "      <set property=\"KEST_EXIT_CODE\" value=\"0\"/>");
    testsupport::write_file(w.pkg() + "/packages/hello-tool-1.0.tgz", "not an archive\n");

    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.err();
    EXPECT_EQ(w.err(), error_line("steps.xml: the silent run came back to the action \"components\" with nothing "
                                  "changed since it last ran it, and would go round for ever"));
    EXPECT_LT(w.log_size(), 1 << 20) << "the log of a run that ended";
    const std::string log = w.log();
    size_t attempts = 0;
    for (size_t at = log.find("ContentsProviderTgz::installFile: started"); at != std::string::npos;
         at = log.find("ContentsProviderTgz::installFile: started", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 21u) << "the first attempt, a retry that finds the state, and 20 that find it unchanged";
    EXPECT_EQ(count(log, "the silent run came back to the action \"components\" with nothing changed since it last "
                         "ran it\n"),
              1u)
        << "one warning, not one a pass";
}

// A silent run that polls for something outside the session, a file another program makes, and
// waits a second between its looks: nothing of the run changes from one look to the next, and the
// check does not fail, so it goes round until the file is there and then installs.
TEST(PackageMistakes, APollForSomethingOutsideRunsUntilItComes)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    const std::string flag = w.pkg() + "/ready";
    w.edit("steps.xml", "<next call=\"replace\" condition=\"${COEX_DIAG} = yes\"/>\n      <next call=\"components\"/>",
           "<next call=\"replace\" condition=\"${COEX_DIAG} = yes\"/>\n      <next call=\"poll\"/>\n"
           "    </action>\n"
           "    <action id=\"poll\">\n"
           "      <set property=\"HELLO_MISSING\" value=\"$(test -f " + flag + " || echo yes)\"/>\n"
           "      <next call=\"components\" condition=\"x${HELLO_MISSING} = x\"/>\n"
           "      <next call=\"nap\"/>\n"
           "    </action>\n"
           "    <action id=\"nap\">\n"
           "      <set property=\"HELLO_NAP\" value=\"$(sleep 1)\"/>\n"
           "      <next call=\"poll\"/>");
    // The file appears once the run has waited three times (some 3 s), whenever the engine got there.
    const std::string log = walkthrough::quote(w.pkg() + "/install.log");
    ASSERT_EQ(testsupport::run_shell("(for i in $(seq 300); do [ \"$(grep -c 'call \"nap\"' " + log +
                                     " 2>/dev/null)\" -ge 3 ] && break; sleep 0.1; done; touch " +
                                     walkthrough::quote(flag) + ") >/dev/null 2>&1 &"),
              0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.run("--silent answers.cfg"), 0) << w.err();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it waited for the file";
    EXPECT_EQ(w.out(), "Hello Suite 1.0 installed into " + w.suite() + "\n");
    EXPECT_EQ(w.err(), "");
    EXPECT_EQ(count(w.log(), "the silent run came back to the action \"poll\" with nothing changed since it last ran "
                             "it\n"),
              1u)
        << "one warning, not one a pass";
}

// A component whose package file is missing is left out, and named; a run that asked for it fails.
TEST(PackageMistakes, AComponentLackingItsPackageFileIsNamed)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    const std::string tool = w.pkg() + "/packages/hello-tool-1.0.tgz";
    ASSERT_EQ(unlink(tool.c_str()), 0);
    const std::string left_out = "Hello tool: " + tool;

    // Asked for by ALL: nothing is installed, the run fails.
    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.err();
    EXPECT_EQ(w.err(),
              error_line("COMPONENTS=ALL asks for components whose package file is missing: Hello tool (" + tool + ")"));
    EXPECT_TRUE(contains(w.log(), " - WARN : kest_configure_products_list: component Hello tool (hello_tool) is left "
                                  "out: its package file " + tool + " is missing\n"));
    EXPECT_FALSE(contains(w.log(), "kest_install_selected_products: start"));

    // Not asked for by name: the rest is installed, and the screen names what was left out.
    testsupport::write_file(w.pkg() + "/core.cfg",
                            "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + w.suite() + "\nCOMPONENTS=hello_core\n");
    EXPECT_EQ(w.run("--silent core.cfg"), 0) << w.err();
    EXPECT_EQ(w.out(), "Hello Suite 1.0 installed into " + w.suite() + "\n");
    EXPECT_EQ(w.err(), "install: left out, its package file is missing: " + left_out + "\n");
}

TEST(PackageMistakes, AnInvalidLineOfTheSilentFileIsShownAndTheLogCloses)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    testsupport::write_file(w.pkg() + "/answers.cfg", "ACCEPT_EULA=accept\n# the components\nCOMPONENTS=\n");
    EXPECT_EQ(w.run("--silent answers.cfg"), 2);
    EXPECT_EQ(w.err(), "install: the silent configuration file " + w.pkg() +
                           "/answers.cfg is not valid: line 3 \"COMPONENTS=\" is not NAME=VALUE with a name and a "
                           "value\n");
    // The run ends before its steps, with the log open: the log closes as every end's does.
    EXPECT_TRUE(contains(w.log(), " : Exit code is 2\n")) << w.log();
}

// A text whose string key no table defines shows the key on the screen, in a prompt and in the
// reason a run ends with; the log names the key.
TEST(PackageMistakes, AStringKeyNoTableDefinesIsShownAndNamedInTheLog)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    w.edit("steps.xml", "${hello_licence_question}", "${hello_licence_questoin}");
    w.edit("steps.xml", "${hello_licence_not_accepted}", "${hello_licence_not_acepted}");
    EXPECT_EQ(w.run("", "decline\n"), 4);
    EXPECT_TRUE(contains(w.out(), "\nhello_licence_questoin: ")) << w.out();
    EXPECT_TRUE(contains(w.log(), " - WARN : string key \"hello_licence_questoin\" (used by the dialog \"licence_page\" "
                                  "of steps.xml) is defined by no string table\n"))
        << w.log();

    testsupport::write_file(w.pkg() + "/answers.cfg", "ACCEPT_EULA=decline\nKEST_INSTALL_DIR=" + w.suite() + "\n");
    EXPECT_EQ(w.run("--silent answers.cfg"), 4);
    EXPECT_EQ(w.err(), "install: the installation was cancelled: hello_licence_not_acepted (see install.log), exit code 4\n");
}

// Run from a folder the user cannot write (a read-only medium) while /var/log is not writable either:
// the run goes on without a log, the screen says so once, and no line points at a log.
TEST(PackageMistakes, ARunWithoutALogSaysSoOnceAndPointsAtNone)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    if (geteuid() != 0 && access("/var/log", W_OK) == 0)
        GTEST_SKIP() << "this user may write /var/log";
    Package w;
    for (const char* file : {"/out.txt", "/err.txt", "/input.txt"})
        testsupport::write_file(w.pkg() + file, "");
    ASSERT_EQ(chmod(w.pkg().c_str(), 0555), 0);
    const std::string no_log = "install: no log is kept: neither " + w.pkg() +
                               "/install.log nor /var/log/install.log can be written\n";

    EXPECT_EQ(w.run("--silent answers.cfg"), 0);
    EXPECT_EQ(w.err(), no_log);
    EXPECT_EQ(w.out(), "Hello Suite 1.0 installed into " + w.suite() + "\n");
    EXPECT_EQ(w.log_size(), -1);

    EXPECT_EQ(w.run("--silent answers.cfg --KEST_MODE verify"), 2);
    EXPECT_EQ(w.err(), no_log + "install: the installation ended with an error: This package knows the modes install, "
                                "uninstall, modify and repair, not \"verify\"., exit code 2\n");
    chmod(w.pkg().c_str(), 0755);
}

// As docs/packages.md shows the runs: no --TEMP_FOLDER, no --tmp-dir, the usage statistics on. A
// cancel says it was cancelled, not what the start-up checks found; nothing logs an error.
TEST(PackageMistakes, RunsAsTheWalkthroughShowsLogNoErrorAndACancelSaysSo)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Package w;
    // The sample's table, which docs/strings.md suggests to start from, has the start-up checks'
    // texts.
    w.edit("strings.xml", "</strings>",
           "  <string name=\"err_msg_tmp_dir_missing\">the temporary folder (tmp_dir) does not exist.</string>\n"
           "</strings>");
    EXPECT_EQ(w.run("", "decline\n", "MORVA_STATISTICS_DISABLE="), 4);
    const std::string cancelled = "install: the installation was cancelled (see install.log), exit code 4\n";
    const std::string err = w.err(); // after the pages' clear-screen sequences
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), cancelled.size())), cancelled) << err;
    EXPECT_FALSE(contains(err, "tmp_dir")) << err;

    EXPECT_EQ(w.run("--silent answers.cfg", "", "MORVA_STATISTICS_DISABLE="), 0) << w.err();
    EXPECT_EQ(w.err(), "");
    EXPECT_FALSE(contains(w.log(), " - ERROR : ")) << w.log();
    EXPECT_TRUE(contains(w.log(), "main: the package brings no usage-statistics plug-in, nothing to send"));
    EXPECT_EQ(w.run("--silent answers.cfg --KEST_MODE uninstall", "", "MORVA_STATISTICS_DISABLE="), 0) << w.err();
    EXPECT_FALSE(contains(w.log(), "plugin_run")) << w.log();
    EXPECT_FALSE(contains(w.log(), "error during running of kest_user_stat layer")) << w.log();
    EXPECT_FALSE(contains(w.log(), " - ERROR : ")) << w.log();
}

} // namespace
