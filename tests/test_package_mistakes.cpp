// The mistakes a package maker makes, each made in a copy of the walk-through package of
// docs/packages.md (examples/minimal, assembled by the build into <build>/examples/minimal): the
// store is packed again from the walk-through's sources after one edit, and the engine runs the
// package as the walk-through does, as an ordinary user. Each mistake ends the run with an error
// whose one line on the screen, and in the log, names the file, line or name at fault.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

const std::string kBuilt = std::string(ENGINE_BINARY_DIR) + "/examples/minimal";
const std::string kSources = std::string(ENGINE_SOURCE_DIR) + "/examples/minimal";

std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

// A copy of the built walk-through package with its sources beside it: pkg/, src/ and the user's
// home/ in a private folder.
class Walkthrough {
public:
    Walkthrough()
    {
        EXPECT_EQ(run_shell("cp -R " + quote(kBuilt) + " " + quote(pkg()) + " && cp -R " + quote(kSources) + " " +
                            quote(src()) + " && mkdir " + quote(home())),
                  0);
        write_file(pkg() + "/answers.cfg",
                   "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + home() + "/hello\nCOMPONENTS=ALL\n");
    }

    std::string pkg() const { return dir.file("pkg"); }
    std::string src() const { return dir.file("src"); }
    std::string home() const { return dir.file("home"); }

    // Replaces the first `from` in the source file `name` with `to`.
    void edit(const std::string& name, const std::string& from, const std::string& to)
    {
        std::string text = read_file(src() + "/" + name);
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << name << " has no " << from;
        write_file(src() + "/" + name, text.replace(at, from.size(), to));
    }

    // Packs the store from the sources, copies the media configuration, and runs the engine in the
    // package folder with `args` (standard input from `input`), as an ordinary user. The time-out
    // and the limit of 100 MB a file only keep a run that would never end from holding up the
    // tests and filling the disk with its log.
    int run(const std::string& args, const std::string& input = "", const std::string& env = "MORVA_STATISTICS_DISABLE=1")
    {
        EXPECT_EQ(testsupport::cabpack(src() + "/manifest.txt", pkg() + "/setup/install.cab"), 0);
        EXPECT_EQ(run_shell("cp " + quote(src() + "/mediaconfig.xml") + " " + quote(pkg() + "/setup/")), 0);
        write_file(pkg() + "/input.txt", input);
        unlink((pkg() + "/install.log").c_str());
        if (geteuid() == 0) {
            EXPECT_EQ(run_shell("chown -R 65534:65534 " + quote(dir.path())), 0);
        }
        return testsupport::as_ordinary_user([&] {
            return run_shell("cd " + quote(pkg()) + " && env HOME=" + quote(home()) + " " + env +
                             " sh -c 'ulimit -f 102400 && exec timeout 60 ./setup/engine/install \"$@\"' install " + args +
                             " --ignore_marker_file <input.txt >out.txt 2>err.txt");
        });
    }

    std::string out() const { return read_file(pkg() + "/out.txt"); }
    std::string err() const { return read_file(pkg() + "/err.txt"); }
    std::string log() const { return read_file(pkg() + "/install.log"); }
    off_t log_size() const
    {
        struct stat st;
        return stat((pkg() + "/install.log").c_str(), &st) == 0 ? st.st_size : -1;
    }

private:
    TempDir dir;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The number (from 1) of the line of the walk-through's source file `name` that holds `part`.
std::string line_of(const std::string& name, const std::string& part)
{
    const std::string text = read_file(kSources + "/" + name);
    const size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << name << " has no " << part;
    return std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())), '\n'));
}

// The line on the screen: the run's error line on standard error, naming what is at fault.
std::string error_line(const std::string& what)
{
    return "install: the installation ended with an error: " + what;
}

TEST(PackageMistakes, EachEndsTheRunWithALineNamingWhatIsAtFault)
{
    if (access((kBuilt + "/setup/install.cab").c_str(), F_OK) != 0)
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    struct Edit {
        const char* file;
        std::string from, to;
    };
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string named; // what the error line names
    };
    const Case cases[] = {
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
        {"a typo in the package folder of the media configuration",
         {{"mediaconfig.xml", "<RPMFileDir>${PACKAGE_DIR}/packages</RPMFileDir>",
           "<RPMFileDir>${PACKAGE_DIR}/pakages</RPMFileDir>"}},
         "the component Hello core is mandatory, but its package file @PKG/pakages/hello-core-1.0-1.noarch.rpm is "
         "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walkthrough w;
        for (const Edit& e : c.edits)
            w.edit(e.file, e.from, e.to);
        std::string named = c.named;
        if (named.find("@PKG") != std::string::npos)
            named.replace(named.find("@PKG"), 4, w.pkg());
        EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.out() << w.err();
        EXPECT_EQ(w.err(), error_line(named) + " (see install.log), exit code 2\n") << w.out();
        EXPECT_TRUE(contains(w.log(), " - ERROR : wizard_package_error: " + named + "\n"));
        EXPECT_FALSE(contains(w.out(), "installed into")) << w.out();
        EXPECT_FALSE(contains(w.log(), "kest_install_selected_products: start")) << "nothing is installed";
    }
}

// The walk-through's failure chain answers a failed install with "abort" and installs again: with a
// misspelt action name, or with a step that fails without any change, it went round for ever.
TEST(PackageMistakes, ALoopWithoutAnAnswerEndsWithinTheRun)
{
    if (access((kBuilt + "/setup/install.cab").c_str(), F_OK) != 0)
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    struct Edit {
        std::string from, to;
    };
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string named;
    };
    // The walk-through's chain as it was: "abort" and again, whatever the failure.
    const Edit old_chain = {
        "<next call=\"not_installed\" condition=\"NOT ${EXIT_CODE} = 0 AND ${KEST_INSTALL_FAILURE_ANSWER} = abort\"/>",
        ""};
    const std::string misspelt = "steps.xml: the action \"components\" calls the built-in action "
                                 "\"kest_install_selected_product\", which the engine does not have";
    const Case cases[] = {
        {"a misspelt built-in action",
         {{"func=\"kest_install_selected_products\"", "func=\"kest_install_selected_product\""}}, misspelt},
        {"a misspelt built-in action in the chain as it was",
         {old_chain, {"func=\"kest_install_selected_products\"", "func=\"kest_install_selected_product\""}}, misspelt},
        {"a step that fails and is tried again unchanged",
         {old_chain,
          {"type=\"built_in\" func=\"kest_install_selected_products\"",
           "type=\"plugin_bash\" file=\"bash_functions.sh\" component=\"_internal_\" func=\"false\""}},
         "steps.xml: the silent run came back to the action \"components\" with nothing changed since it last ran it, "
         "and would go round for ever"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walkthrough w;
        for (const Edit& e : c.edits)
            w.edit("steps.xml", e.from, e.to);
        EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.err();
        EXPECT_EQ(w.err(), error_line(c.named) + " (see install.log), exit code 2\n");
        EXPECT_LT(w.log_size(), 1 << 20) << "the log of a run that ended";
        EXPECT_FALSE(contains(w.out(), "installed into")) << w.out();
    }

    // The walk-through's own chain ends a failure that leaves nothing to remove with the error code.
    Walkthrough w;
    w.edit("steps.xml", "type=\"built_in\" func=\"kest_install_selected_products\"",
           "type=\"plugin_bash\" file=\"bash_functions.sh\" component=\"_internal_\" func=\"false\"");
    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.err();
    EXPECT_EQ(w.err(), "install: the installation ended with an error (see install.log), exit code 2\n");
    EXPECT_FALSE(contains(w.log(), "wizard_package_error")) << "no mistake of the package";
}

// A component whose package file is missing is left out, and named; a run that asked for it fails.
TEST(PackageMistakes, AComponentLackingItsPackageFileIsNamed)
{
    if (access((kBuilt + "/setup/install.cab").c_str(), F_OK) != 0)
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Walkthrough w;
    const std::string tool = w.pkg() + "/packages/hello-tool-1.0.tgz";
    ASSERT_EQ(unlink(tool.c_str()), 0);
    const std::string left_out = "Hello tool: " + tool;

    // Asked for by ALL: nothing is installed, the run fails.
    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.err();
    EXPECT_EQ(w.err(), error_line("COMPONENTS=ALL asks for components whose package file is missing: Hello tool (" +
                                  tool + ")") +
                           " (see install.log), exit code 2\n");
    EXPECT_TRUE(contains(w.log(), " - WARN : kest_configure_products_list: component Hello tool (hello_tool) is left "
                                  "out: its package file " + tool + " is missing\n"));
    EXPECT_FALSE(contains(w.log(), "kest_install_selected_products: start"));

    // Not asked for by name: the rest is installed, and the screen names what was left out.
    write_file(w.pkg() + "/core.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + w.home() + "/hello\nCOMPONENTS=hello_core\n");
    EXPECT_EQ(w.run("--silent core.cfg"), 0) << w.err();
    EXPECT_EQ(w.out(), "Hello Suite 1.0 installed into " + w.home() + "/hello\n");
    EXPECT_EQ(w.err(), "install: left out, its package file is missing: " + left_out + "\n");
}

TEST(PackageMistakes, AnInvalidLineOfTheSilentFileIsShown)
{
    if (access((kBuilt + "/setup/install.cab").c_str(), F_OK) != 0)
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Walkthrough w;
    write_file(w.pkg() + "/answers.cfg", "ACCEPT_EULA=accept\n# the components\nCOMPONENTS=\n");
    EXPECT_EQ(w.run("--silent answers.cfg"), 2);
    EXPECT_EQ(w.err(), "install: the silent configuration file " + w.pkg() +
                           "/answers.cfg is not valid: line 3 \"COMPONENTS=\" is not NAME=VALUE with a name and a "
                           "value\n");
}

// A prompt whose string key no table defines shows as a bare ": "; the log names the key.
TEST(PackageMistakes, AStringKeyNoTableDefinesIsNamedInTheLog)
{
    if (access((kBuilt + "/setup/install.cab").c_str(), F_OK) != 0)
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Walkthrough w;
    w.edit("steps.xml", "${hello_licence_question}", "${hello_licence_questoin}");
    EXPECT_EQ(w.run("", "decline\n"), 4);
    EXPECT_TRUE(contains(w.log(), " - WARN : string key \"hello_licence_questoin\" (used by the dialog \"licence_page\" "
                                  "of steps.xml) is defined by no string table\n"))
        << w.log();
}

// As docs/packages.md shows the runs: no --TEMP_FOLDER, no --tmp-dir, the usage statistics on. A
// cancel says it was cancelled, not what the start-up checks found; nothing logs an error.
TEST(PackageMistakes, RunsAsTheWalkthroughShowsLogNoErrorAndACancelSaysSo)
{
    if (access((kBuilt + "/setup/install.cab").c_str(), F_OK) != 0)
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    Walkthrough w;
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
}

} // namespace
