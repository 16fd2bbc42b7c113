// The sample package as the build assembles it (examples/sample -> <build>/examples/sample): its
// wizard run silently from a silent configuration file and interactively on a terminal. Each test
// works on its own copy of the package.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fsinfo.h"
#include "process.h"
#include "pty_harness.h"
#include "sample_package.h"
#include "test_support.h"

namespace {

using samplepkg::accept_components;
using samplepkg::answer_page;
using samplepkg::confirm_summary;
using samplepkg::contains;
using samplepkg::first_pages;
using samplepkg::next_choice_page;
using samplepkg::SamplePackage;
using samplepkg::typical_installation;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;


// The names in a folder, one a line ("" for an empty or missing folder).
std::string read_file_list(const std::string& dir)
{
    std::string names;
    for (const std::string& name : dir_contents(dir, ""))
        names += name + "\n";
    return names;
}

// The tools accelerator is built for 64-bit hosts only; elsewhere it is neither offered nor listed.
std::string for_host(std::string text)
{
    const std::string arch = get_arch();
    if (arch == "x86_64" || arch == "amd64")
        return text;
    for (const std::string& name : {std::string(";tools_accel"), std::string(";Tools accelerator"),
                                    std::string("tools_accel - Tools accelerator, version: 2024.1.0\n")})
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
            text.erase(at, name.size());
    return text;
}

TEST(SamplePackage, HelpAndVersion)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    EXPECT_EQ(pkg.run("--version"), 0);
    EXPECT_TRUE(contains(pkg.out(), "Package id: ")) << pkg.out();
    EXPECT_EQ(pkg.run("--help"), 0);
    EXPECT_TRUE(contains(pkg.out(), "Usage: install.sh [options]")) << "help text from the store: " << pkg.out();
    EXPECT_EQ(pkg.installed(), "");
}

// The silent path: the answers of the silent file go through the wizard's steps and the suite is
// installed; the finish step says where. check.awk checks only the file's form: the licence is the
// sequence's decision, so --accept_eula stands in for the answer. A file in the installation
// folder's place is refused by the location check, a temporary folder the engine's start-up check
// refused by the start step.
TEST(SamplePackage, SilentRunsThroughTheWizard)
{
    struct Case {
        const char* name;
        const char* answers; // "@T" stands for the installation folder
        const char* args;
        int code;
        const char* out;
        const char* err;
        bool wizard; // the run reached the wizard
    };
    const Case cases[] = {
        {"installs", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=@T\nSAMPLE_INSTALL_TYPE=2\n", "", 0,
         "Sample Suite 1.0.0 installed into @T (installation type 2)\n", "", true},
        {"licence not accepted", "ACCEPT_EULA=no\nKEST_INSTALL_DIR=@T\n", "", 4, "", "licence agreement was not accepted", true},
        {"licence not answered", "KEST_INSTALL_DIR=@T\n", "", 4, "", "licence agreement was not accepted", true},
        {"licence accepted on the command line", "KEST_INSTALL_DIR=@T\n", "--accept_eula", 0,
         "Sample Suite 1.0.0 installed into @T (installation type 1)\n", "", true},
        {"a file in the folder's place", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=@T/file\n", "", 2, "",
         "The installation folder cannot be used:", true},
        {"refused by check.awk", "ACCEPT_EULA=accept\n9LIVES=x\n", "", 2, "", "check.awk: line 2", false},
        {"temporary folder not writable", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=@T\n", "--tmp-dir /", 2, "",
         "error: the temporary folder (tmp_dir) cannot be written.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        auto fill = [&](const std::string& text) { return pkg.at_target(text); };
        write_file(pkg.dir.file("silent.cfg"), fill(c.answers));
        write_file(pkg.dir.file("target/file"), "a file\n");
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options() + " " + c.args), c.code) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.out(), fill(c.out))) << pkg.out();
        // Without COMPONENTS a silent run installs the mandatory core only.
        EXPECT_EQ(pkg.installed(), c.code == 0 ? ";studio_core" : "");
        EXPECT_TRUE(contains(pkg.err() + pkg.out(), c.err)) << pkg.err();
        const std::string log = pkg.log();
        EXPECT_FALSE(log.empty()) << "the log lies beside the temporary folder";
        if (c.wizard) {
            EXPECT_TRUE(contains(log, "Exit code is " + std::to_string(c.code))) << log;
        }
        if (c.code == 0) {
            EXPECT_TRUE(contains(log, "entry: defaults")) << log;
            EXPECT_TRUE(contains(log, "entry: answers")) << log;
            EXPECT_TRUE(contains(log, "entry: install")) << log;
            EXPECT_FALSE(contains(log, "entry: welcome")) << "no dialog in a silent run";
            struct stat st;
            EXPECT_EQ(stat(pkg.dir.file("db/component_upgrade").c_str(), &st), 0) << "the record folder of the copy";
        }
    }
}

// The interactive path on a terminal: welcome page, the licence agreement, the installation type (a
// hidden line refused, a way back) and the installation folder with TAB completion; the step
// numbers count the steps that show pages. The answers recorded with -d replay into the same
// folder: there the suite is installed already, which the run says (with what can be done
// instead) and ends with 0; after an uninstall they install the same components again.
TEST(SamplePackage, InteractiveRunOnATerminal)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    const std::string folder = pkg.dir.path();
    const std::string answers = pkg.dir.file("answers.cfg");
    ptytest::PtyChild child(pkg.terminal_run({"-d", answers}, true));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Welcome to the Sample Suite installation (step 1 of 5)", 0, 20000)) << child.screen();
    ASSERT_TRUE(child.wait_for("Press Enter to continue: ")) << child.screen();
    child.send("\n");

    size_t mark = child.screen().size();
    ASSERT_TRUE(child.wait_for("Type accept to accept the licence agreement, or decline to stop: ", mark))
        << child.screen();
    child.send("maybe\n");
    ASSERT_TRUE(child.wait_for("Please type accept or decline.", mark)) << child.screen();
    child.send("accept\n");

    mark = child.screen().size();
    ASSERT_TRUE(child.wait_for("Your choice [ 1 ]: ", mark)) << child.screen();
    EXPECT_FALSE(contains(child.screen().substr(mark), "Developer tools")) << "the hidden line";
    child.send("3\n");
    ASSERT_TRUE(child.wait_for("Please type one of the numbers shown", mark)) << child.screen();
    mark = child.screen().size();
    child.send("b\n");
    ASSERT_TRUE(child.wait_for("or decline to stop: ", mark)) << "back to the licence page: " << child.screen();
    child.send("accept\n");
    mark = child.screen().size();
    ASSERT_TRUE(child.wait_for("Your choice [ 1 ]: ", mark)) << child.screen();
    child.send("2\n");

    mark = child.screen().size();
    // The suite's own folder in the home folder is offered.
    ASSERT_TRUE(child.wait_for("Installation folder [ " + folder + "/sample_suite ]: ", mark)) << child.screen();
    ASSERT_TRUE(child.wait_reading());
    child.send(folder + "/tar\t");
    ASSERT_TRUE(child.wait_for(folder + "/target/", mark + 1)) << child.screen();
    child.send("\n");
    accept_components(child);
    confirm_summary(child);
    EXPECT_EQ(child.wait_exit(20000), 0) << child.screen();
    EXPECT_TRUE(contains(child.screen(), "installed into " + folder + "/target")) << child.screen();
    EXPECT_TRUE(contains(child.screen(), "(installation type 2)")) << child.screen();
    // An interactive run without a record of an earlier installation offers every component.
    const std::string installed = pkg.installed();
    EXPECT_EQ(installed, for_host(";studio_core;studio_samples;studio_docs;studio_runtime;tools_cli;tools_accel"));

    const std::string recorded = read_file(answers);
    for (const std::string& line : {std::string("ACCEPT_EULA=accept\n"), "KEST_INSTALL_DIR=" + folder + "/target\n",
                                    std::string("SAMPLE_INSTALL_TYPE=2\n")})
        EXPECT_TRUE(contains(recorded, line)) << recorded;
    // Replayed at once: nothing is left to install.
    pkg.forget_log();
    EXPECT_EQ(pkg.run("--silent answers.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    for (const std::string& text : {"Sample Suite 1.0.0 is installed in " + folder + "/target;",
                                    std::string("--KEST_MODE modify"), std::string("--KEST_MODE uninstall")})
        EXPECT_TRUE(contains(pkg.out(), text)) << text << "\n" << pkg.out();
    EXPECT_EQ(pkg.err(), "");
    EXPECT_FALSE(contains(pkg.log(), "kest_install_selected_products: start"));
    EXPECT_EQ(pkg.installed(), installed);
    // Removed again, then installed by the recorded answers.
    EXPECT_EQ(pkg.run("--silent answers.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.target_tree(), "");
    EXPECT_EQ(pkg.run("--silent answers.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.installed(), installed);
}

// The folder page offers a folder of the suite's own, never the home folder itself, where the
// suite's folders would lie loose among the user's: sample_suite in the home folder for a user (root
// is offered /opt/sample_suite, whatever home folder it runs with). The offered folder need not
// exist: the installation makes it.
TEST(SamplePackage, TheFolderPageOffersTheSuitesOwnFolder)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    const std::string home = pkg.dir.file("home");
    {
        ptytest::PtyChild child(pkg.terminal_run({}, false), 80);
        samplepkg::pages_before_folder(child, "Installation folder [ " + home + "/sample_suite ]: ");
        ASSERT_FALSE(HasFatalFailure());
        child.send("\n");
        accept_components(child);
        confirm_summary(child);
        EXPECT_EQ(child.wait_exit(30000), 0) << child.screen();
        EXPECT_TRUE(contains(child.screen(), "installed into " + home + "/sample_suite")) << child.screen();
    }
    EXPECT_EQ(access((home + "/sample_suite/studio/bin/sample-studio").c_str(), F_OK), 0);
    for (const char* loose : {"studio", "tools"})
        EXPECT_NE(access((home + "/" + loose).c_str(), F_OK), 0) << loose;
}

// Every way out of the folder dialog while it reads a path, in a run without TEMP_FOLDER (so the
// progress file and the shell runner's folder lie in the system's temporary directory): the
// terminal is in canonical mode again, those private files are gone and nothing was installed.
// Interrupt "Yes" and Ctrl+D on the empty line end with 4; SIGTERM and SIGHUP end by the signal.
TEST(SamplePackage, WaysOutOfThePathInput)
{
    struct Way {
        const char* name;
        std::function<void(ptytest::PtyChild&)> act;
        int code;
        int signal;
        const char* logged;
    };
    const Way ways[] = {
        {"interrupt answered Yes",
         [](ptytest::PtyChild& child) {
             const size_t mark = child.screen().size();
             kill(child.pid(), SIGINT);
             ASSERT_TRUE(child.wait_for("Interrupt install process?", mark)) << child.screen();
             child.send("Yes\n");
         },
         4, 0, "sigint_handler: 2 signot has been got"},
        {"Ctrl+D, dropped inside the line, ends the empty line",
         [](ptytest::PtyChild& child) { child.send("ab\x04\x04\x7f\x7f\x04"); }, 4, 0,
         "read_path: end of input after \"\""},
        {"SIGTERM", [](ptytest::PtyChild& child) { kill(child.pid(), SIGTERM); }, 128 + SIGTERM, SIGTERM,
         "termination_handler: 15 signal has been got"},
        {"SIGHUP", [](ptytest::PtyChild& child) { kill(child.pid(), SIGHUP); }, 128 + SIGHUP, SIGHUP,
         "termination_handler: 1 signal has been got"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        const std::string folder = pkg.dir.path();
        const std::string system_tmp = pkg.dir.file("systmp");
        ASSERT_EQ(mkdir(system_tmp.c_str(), 0700), 0);
        ASSERT_TRUE(pkg.give_to_engine_user());
        ptytest::PtyChild child(pkg.terminal_run({"--install_dir", folder}, false, system_tmp));
        // The given folder is offered.
        samplepkg::pages_before_folder(child, "Installation folder [ " + folder + " ]: ");
        if (HasFatalFailure())
            return;
        EXPECT_EQ(child.local_flags() & ICANON, 0u) << "path input reads key by key";
        EXPECT_NE(read_file_list(system_tmp).find("install_progress_"), std::string::npos)
            << "the progress file lies outside TEMP_FOLDER";

        way.act(child);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(child.wait_exit(20000), way.code) << child.screen();
        EXPECT_EQ(child.term_signal(), way.signal);
        EXPECT_NE(child.local_flags() & ICANON, 0u) << "the terminal is restored";
        EXPECT_EQ(read_file_list(system_tmp), "") << "no private file is left";
        EXPECT_EQ(pkg.installed(), "");
        const std::string log = pkg.log();
        EXPECT_TRUE(contains(log, way.logged)) << log;
        // Every end closes the log with the exit code the caller sees.
        EXPECT_TRUE(contains(log, "Exit code is " + std::to_string(way.code) + "\n")) << log;
        // The handlers' lines keep the log's ordinary line format.
        EXPECT_FALSE(std::regex_search(log, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} : "))) << log;
    }
}

// SIGTERM while a dialog waits, in a run with TEMP_FOLDER: the run ends by the signal at once and
// takes its own files out of the temporary folder (progress file, the shell runner's files).
TEST(SamplePackage, SignalAtADialogRemovesTheRunFiles)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ptytest::PtyChild child(pkg.terminal_run({}, false));
    samplepkg::pages_before_folder(child);
    if (HasFatalFailure())
        return;
    const std::string work = pkg.dir.file("tmp/work");
    EXPECT_NE(read_file_list(work).find("shellexec_init"), std::string::npos) << "the run has made its files";
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait_exit(20000), 128 + SIGTERM) << child.screen();
    EXPECT_EQ(child.term_signal(), SIGTERM);
    EXPECT_EQ(read_file_list(work), "");
}

// The prerequisite step of a silent install: no issue on a supported machine; the package's
// warnings (one of them named by two product groups) shown by the finish step; a critical issue
// ends the run with its summary.
TEST(SamplePackage, SilentRunChecksPrerequisites)
{
    struct Case {
        const char* demo;
        int code;
        const char* counts;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"", 0, "c_count=0, o_count=0", "Sample Suite 1.0.0 installed into", ""},
        {"warnings", 0, "c_count=0, o_count=2",
         "The installation can continue, but note:\n-- The Sample Helper is not installed\nSome tools of the suite call "
         "the Sample Helper; install it to use them.\n-- The Sample documentation is not installed\n",
         ""},
        {"critical+warnings", 2, "c_count=1, o_count=2", "",
         "The installation cannot continue:\n-- The Sample Runtime is not installed\nThe suite cannot run without the "
         "Sample Runtime; install it first.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") +
                                                   "\n" + (*c.demo ? "SAMPLE_PREREQ_DEMO=" + std::string(c.demo) + "\n" : ""));
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), c.code) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.out(), c.out)) << pkg.out();
        EXPECT_TRUE(contains(pkg.err(), c.err)) << pkg.err();
        EXPECT_EQ(pkg.installed().empty(), c.code != 0);
        const std::string log = pkg.log();
        EXPECT_TRUE(contains(log, "prerequisites_os_check: detected OS definitions")) << "a silent run checks up front";
        EXPECT_TRUE(contains(log, "check_access_rights: finished"));
        EXPECT_TRUE(contains(log, std::string("kest_fill_prerequisite_list: ") + c.counts)) << log;
    }
}

// The warnings on a terminal: their summary, then one page per warning with a way forward, back
// to the previous one and back to the summary, and on after the last.
TEST(SamplePackage, InteractiveIssuePages)
{
    SamplePackage pkg("SAMPLE_PREREQ_DEMO=warnings\n");
    REQUIRE_SAMPLE(pkg);
    ptytest::PtyChild child(pkg.terminal_run({}, true));
    first_pages(child, pkg);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    accept_components(child);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    size_t mark = child.screen().size();
    auto expect_page = [&](const char* text, const char* next) {
        ASSERT_TRUE(child.wait_for("Your choice [ 1 ]: ", mark)) << child.screen();
        const std::string page = child.screen().substr(mark);
        EXPECT_TRUE(contains(page, "Prerequisite warning (step 3 of 5)")) << page;
        EXPECT_TRUE(contains(page, text)) << page;
        EXPECT_TRUE(contains(page, std::string("1. ") + next)) << page;
        EXPECT_TRUE(contains(page, "b. Previous issue")) << page;
        mark = child.screen().size();
    };
    auto answer = [&](const char* keys) {
        child.send(keys);
        mark = child.screen().size();
    };

    ASSERT_TRUE(child.wait_for("Your choice [ 2 ]: ", mark, 30000)) << child.screen();
    const std::string summary = child.screen().substr(mark);
    EXPECT_TRUE(contains(summary, "-- The Sample Helper is not installed")) << summary;
    EXPECT_TRUE(contains(summary, "-- The Sample documentation is not installed")) << summary;
    answer("1\n");
    expect_page("Some tools of the suite call the Sample Helper", "Next issue");
    answer("1\n");
    expect_page("help pages come from the Sample documentation", "Continue the installation");
    answer("b\n");
    expect_page("Some tools of the suite call the Sample Helper", "Next issue");
    answer("2\n");
    ASSERT_TRUE(child.wait_for("Your choice [ 2 ]: ", mark)) << "back to the summary: " << child.screen();
    answer("1\n");
    expect_page("Some tools of the suite call the Sample Helper", "Next issue");
    answer("1\n");
    expect_page("help pages come from the Sample documentation", "Continue the installation");
    answer("1\n");
    confirm_summary(child);
    EXPECT_EQ(child.wait_exit(20000), 0) << child.screen();
    EXPECT_TRUE(contains(child.screen(), "(installation type 1)")) << child.screen();
    EXPECT_NE(pkg.installed(), "");
    EXPECT_TRUE(contains(pkg.log(), "kest_fill_prerequisite_list: c_count=0, o_count=2"));
}

// Another installer of the same user stops the sample at its start, before the product list is
// read or anything installed: a silent run with one line on standard error and exit code 2, a
// terminal run with a page that says so. (The first run leaves the detection out, as the tests'
// runs do.)
TEST(SamplePackage, AnotherInstallerStopsTheRun)
{
    SamplePackage first;
    REQUIRE_SAMPLE(first);
    ptytest::PtyChild child(first.terminal_run({}, true));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Press Enter to continue: ", 0, 20000)) << child.screen();

    SamplePackage second;
    ASSERT_TRUE(second.ready);
    write_file(second.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + second.dir.file("target") + "\n");
    EXPECT_EQ(second.run("--silent silent.cfg " + second.detecting_options()), 2) << second.out() << second.err();
    EXPECT_EQ(second.out(), "");
    const std::string err = second.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(contains(err, "Another installer of this user is running")) << err;
    EXPECT_EQ(second.installed(), "");
    EXPECT_NE(access(second.dir.file("db").c_str(), F_OK), 0) << "no record, no package database";
    const std::string log = second.log();
    const std::regex found("is_installer_running: user: [^,]*, CLI: \"[^\"]*\\b" + std::to_string(child.pid()) + "\\b");
    EXPECT_TRUE(std::regex_search(log, found)) << log;
    EXPECT_FALSE(contains(log, "search for the kest_init_products_list action")) << log;

    // On a terminal the stop is a page.
    ptytest::PtyChild third(second.terminal_run({}, true, "", true));
    ASSERT_TRUE(third.started());
    ASSERT_TRUE(third.wait_for("Press Enter to quit: ", 0, 20000)) << third.screen();
    EXPECT_TRUE(contains(third.screen(), "Another installation is running\n")) << third.screen();
    third.send("\n");
    EXPECT_EQ(third.wait_exit(20000), 2) << third.screen();
    EXPECT_EQ(second.installed(), "");
}

// A run of the same account while another one runs is stopped by the account's run lock, also when
// the account has no name to look for its processes by (no USER, no pgrep, as in a container):
// two runs of the same installer data folder never both go on.
TEST(SamplePackage, ARunOfTheSameAccountIsStoppedWithoutAName)
{
    SamplePackage first;
    REQUIRE_SAMPLE(first);
    // A pgrep that finds nothing: the runs of other tests are not seen either.
    const std::string bin = first.dir.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_file(bin + "/pgrep", "#!/bin/sh\nexit 1\n", 0755);
    ASSERT_TRUE(first.give_to_engine_user());
    const std::string search = bin + ":" + getenv("PATH");
    const auto run = first.terminal_run({}, true, "", true);
    ptytest::PtyChild child([run, search] {
        setenv("PATH", search.c_str(), 1);
        unsetenv("USER");
        return run();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Press Enter to ", 0, 20000)) << child.screen();
    if (contains(child.screen(), "Another installation is running"))
        GTEST_SKIP() << "another run of this account holds the run lock";

    SamplePackage second;
    ASSERT_TRUE(second.ready);
    write_file(second.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + second.dir.file("target") + "\n");
    ASSERT_TRUE(second.give_to_engine_user());
    EXPECT_EQ(second.run("--silent silent.cfg " + second.detecting_options(), "-u USER PATH='" + search + "'",
                         first.dir.path()),
              2)
        << second.out() << second.err();
    EXPECT_TRUE(contains(second.err(), "Another installer of this user is running")) << second.err();
    EXPECT_EQ(second.installed(), "");
    EXPECT_NE(access(second.dir.file("db").c_str(), F_OK), 0) << "no record, no package database";
    EXPECT_TRUE(contains(second.log(), "kest_detect_installer: another run of user ")) << second.log();
    child.send("\n");
}

const char kRecord[] = "db/component_upgrade/tools_accel__2024";

// A list run prints the components a user can choose with their names and versions, and installs
// and records nothing.
TEST(SamplePackage, ListsItsComponents)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    EXPECT_EQ(pkg.run(pkg.options() + " --list_components"), 0) << pkg.err();
    EXPECT_EQ(pkg.out(), for_host(testsupport::golden_text("sample_list_components.txt", pkg.out())));
    EXPECT_EQ(pkg.installed(), "");
    EXPECT_NE(access(pkg.dir.file("db").c_str(), F_OK), 0) << "no component-upgrade record";
}

// A silent install selects from COMPONENTS (abbreviations, string ids, ALL, DEFAULTS) with what the
// choice needs, records the answers with COMPONENTS as abbreviations and the component-upgrade
// record with string ids and the components left out; the answers replay the same selection.
TEST(SamplePackage, SilentSelectionIsRecordedAndReplayed)
{
    struct Case {
        const char* components;
        const char* abbrs;
        const char* strids;
        const char* not_selected;
    };
    const Case cases[] = {
        {"studio_docs", ";studio_core;studio_samples;studio_docs;studio_runtime;tools_cli",
         ";Studio core;Studio samples;Studio documentation;Studio runtime support;Command-line tools",
         ";Tools accelerator"},
        {"Studio samples;studio_core", ";studio_core;studio_samples", ";Studio core;Studio samples",
         ";Studio documentation;Studio runtime support;Command-line tools;Tools accelerator"},
        {"ALL", ";studio_core;studio_samples;studio_docs;studio_runtime;tools_cli;tools_accel",
         ";Studio core;Studio samples;Studio documentation;Studio runtime support;Command-line tools;Tools accelerator",
         ""},
        {"DEFAULTS", ";studio_core;studio_samples;studio_runtime;tools_cli",
         ";Studio core;Studio samples;Studio runtime support;Command-line tools", ";Studio documentation;Tools accelerator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.components);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") +
                                                   "\nCOMPONENTS=" + c.components + "\n");
        EXPECT_EQ(pkg.run("--silent silent.cfg -d answers.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        const std::string installed = pkg.installed();
        EXPECT_EQ(installed, for_host(c.abbrs));
        const std::string answers = read_file(pkg.dir.file("answers.cfg"));
        EXPECT_TRUE(contains(answers, "COMPONENTS=" + for_host(c.abbrs) + "\n")) << answers;
        EXPECT_FALSE(contains(answers, "NOT_SELECTED_COMPONENTS")) << answers;
        const std::string record = read_file(pkg.dir.file(kRecord));
        EXPECT_TRUE(contains(record, "COMPONENTS=" + for_host(c.strids) + "\n")) << record;
        const std::string not_selected = for_host(c.not_selected);
        EXPECT_EQ(contains(record, "NOT_SELECTED_COMPONENTS=" + not_selected + "\n"), !not_selected.empty()) << record;
        EXPECT_EQ(contains(record, "NOT_SELECTED_COMPONENTS="), !not_selected.empty()) << record;

        EXPECT_EQ(pkg.run("--silent answers.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
        ASSERT_EQ(pkg.target_tree(), "");
        EXPECT_EQ(pkg.run("--silent answers.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.installed(), installed);
    }
}

// An interactive install starts from the choice the last installation recorded: what it left out
// stays out.
TEST(SamplePackage, InteractiveInstallStartsFromTheRecord)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ASSERT_EQ(run_shell("mkdir -p '" + pkg.dir.file("db/component_upgrade") + "'"), 0);
    write_file(pkg.dir.file(kRecord), "COMPONENTS=;Studio core;Command-line tools\n"
                                      "NOT_SELECTED_COMPONENTS=;Studio samples;Studio documentation\n");
    ASSERT_TRUE(pkg.give_to_engine_user());
    ptytest::PtyChild child(pkg.terminal_run({"-d", pkg.dir.file("answers.cfg")}, true));
    typical_installation(child, pkg);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_EQ(child.wait_exit(20000), 0) << child.screen();
    // The runtime and the accelerator are named in neither list: new ones are offered.
    EXPECT_EQ(pkg.installed(), for_host(";studio_core;studio_runtime;tools_cli;tools_accel"));
    EXPECT_TRUE(contains(pkg.log(), "load_silent_config: parse line 'COMPONENTS=;Studio core;Command-line tools'"));
}

// Unknown names in COMPONENTS, from the silent file or the command line, end a silent install
// with the cancel code and name them; nothing is installed or recorded.
TEST(SamplePackage, UnknownComponentsCancelTheInstallation)
{
    struct Case {
        const char* file_components;
        const char* args;
        const char* message;
    };
    const Case table[] = {
        {"studio_docs;nope;;zz", "", "Unknown components: nope;zz"},
        {"ALL", "--components 'tools_cli;STUDIO_CORE;DEFAULTS'", "Unknown components: STUDIO_CORE"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.message);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") +
                                                   "\nCOMPONENTS=" + c.file_components + "\n");
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options() + " " + c.args), 4) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.err(), std::string("the installation was cancelled: ") + c.message)) << pkg.err();
        EXPECT_TRUE(contains(pkg.log(), std::string("key \"KEST_STARTUP_ERROR\" with value \"") + c.message + "\""));
        EXPECT_EQ(pkg.installed(), "");
        EXPECT_NE(access(pkg.dir.file(kRecord).c_str(), F_OK), 0);
    }
}

// The product-list actions run in the order of a real package, each leaving its properties: the
// answers file of the run records them.
TEST(SamplePackage, ProductListActionsRunInOrder)
{
    SamplePackage pkg("__SILENT_INSTALL_PARAMS=MY_ARCH:IS_RPM:INSTALL_MODE:KEST_INSTALL_EXISTING_DIR:"
                      "KEST_CLEAN_INSTALLDIR:KEST_SUITE_UNINSTALL_SUBDIR:P_INDEX:C_INDEX:TSD_INIT_DONE:"
                      "PRODUCTS_STRID_TO_INSTALL:TSD_INSTALL_TYPE:IS_COMPONENT_LIST_EMPTY_UNINSTALL\n");
    REQUIRE_SAMPLE(pkg);
    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=Studio samples\n");
    EXPECT_EQ(pkg.run("--silent silent.cfg -d answers.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();

    const std::string log = pkg.log();
    size_t at = 0;
    for (const char* action : {"kest_init", "kest_init_products_list", "kest_configure_products_list",
                               "kest_reindex_products_list", "component_verification", "kest_select_chosen_products",
                               "kest_is_component_list_empty", "kest_fill_abbr_var"}) {
        at = log.find(std::string("actions_execute: search for the ") + action + " action", at);
        ASSERT_NE(at, std::string::npos) << action << " after the one before";
    }

    // The engine runs as an ordinary user with HOME in the copy; the sample installs without the
    // rpm tool whoever runs it; the location check fixes the existing folder.
    const std::string arch = get_arch();
    const std::string answers = read_file(pkg.dir.file("answers.cfg"));
    for (const std::string& line : {
             std::string("MY_ARCH=") + (arch == "x86_64" || arch == "amd64" ? "32e" : "32"),
             std::string("IS_RPM=no"),
             std::string("INSTALL_MODE=NONRPM"),
             "KEST_INSTALL_EXISTING_DIR=" + pkg.dir.file("target"),
             "KEST_CLEAN_INSTALLDIR=" + pkg.dir.file("home") + "/sample_suite",
             std::string("KEST_SUITE_UNINSTALL_SUBDIR=/tools"),
             std::string("P_INDEX=-1"),
             std::string("C_INDEX=-1"),
             std::string("TSD_INIT_DONE=yes"),
             std::string("PRODUCTS_STRID_TO_INSTALL=;Studio core;Studio samples"),
             std::string("TSD_INSTALL_TYPE=Custom installation"),
             std::string("IS_COMPONENT_LIST_EMPTY_UNINSTALL=yes"),
         })
        EXPECT_TRUE(contains(answers, line + "\n")) << line << "\n" << answers;
    EXPECT_TRUE(contains(log, "kest_configure_products_list: install_status=none"));
}

// The selection on a terminal of 80 columns: the product list with its sizes, a product's
// components toggled (a dependent one dropped with a note), the sizes following, the way back to
// the products, the select-all answer (which the product level maps to nothing, so it is shown
// again) and finishing. The installation installs what was chosen, and the answers recorded with
// -d replay it.
TEST(SamplePackage, SelectionDialogsOnATerminal)
{
    if (for_host("64") != "64" || for_host(";tools_accel").empty())
        GTEST_SKIP() << "the sizes shown are those of a 64-bit host";
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ptytest::PtyChild child(pkg.terminal_run({"-d", pkg.dir.file("answers.cfg")}, true), 80);
    first_pages(child, pkg);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    std::string page = next_choice_page(child, child.screen().size());
    ASSERT_TRUE(contains(page, "Architectures (step 2 of 5)")) << page;
    auto answer = [&](const std::string& keys) { page = answer_page(child, keys); };
    auto shows = [&](const std::string& text) { return contains(page, text); };

    answer("1");
    EXPECT_TRUE(shows("Products (step 2 of 5)\n")) << page;
    EXPECT_TRUE(shows("Type the number of a product to choose its components.\n")) << page;
    EXPECT_TRUE(shows("   2. [Full installation] Sample Studio\n   3. [Full installation] Sample Tools\n\n"
                      "   Space required:  195MB\n   Space available: "))
        << page;
    EXPECT_TRUE(shows("1. Done: install what is selected\nb. Back\na. Select or unselect everything\n")) << page;

    // The tools: the command-line tools go, and the accelerator that needs them goes with them.
    answer("3");
    EXPECT_TRUE(shows("Components (step 2 of 5)\n")) << page;
    EXPECT_TRUE(shows("   2. [x] Sample Tools\n   3.    [x] Command-line tools\n   4.    [x] Tools accelerator\n\n"
                      "   Space required:   28MB\n"))
        << page;
    answer("3");
    EXPECT_TRUE(shows("   2. [ ] Sample Tools\n   3.    [ ] Command-line tools\n   4.    [ ] Tools accelerator\n\n"
                      "   Space required:    0MB\n"))
        << page;
    EXPECT_TRUE(shows("   Changed with it, for their dependencies: Tools accelerator\n")) << page;
    answer("4");
    EXPECT_TRUE(shows("   3.    [x] Command-line tools\n   4.    [x] Tools accelerator\n")) << "needs the tools: " << page;
    answer("4");
    EXPECT_TRUE(shows("   3.    [x] Command-line tools\n   4.    [ ] Tools accelerator\n")) << page;
    EXPECT_TRUE(shows("   Space required:   23MB\n")) << page;

    // A number the screen does not offer is refused by the dialog; back to the products.
    const size_t mark = child.screen().size();
    child.send("7\n");
    ASSERT_TRUE(child.wait_for("Please type 1, one of the numbers shown, a, h, q, or b to go back.\nYour choice [ 1 ]: ", mark))
        << child.screen();
    answer("b");
    EXPECT_TRUE(shows("   2. [Full installation] Sample Studio\n   3. [Custom installation] Sample Tools\n\n"
                      "   Space required:  190MB\n"))
        << page;

    // The studio: the core always comes with it and carries no number.
    answer("2");
    EXPECT_TRUE(shows("   2. [x] Sample Studio\n         [x] (always) Studio core\n   3.    [x] Studio samples\n"
                      "   4.    [x] Studio documentation\n"))
        << page;
    answer("4");
    EXPECT_TRUE(shows("   4.    [ ] Studio documentation\n")) << page;
    answer("1");
    EXPECT_TRUE(shows("   2. [Custom installation] Sample Studio\n")) << page;
    EXPECT_TRUE(shows("   Space required:  178MB\n")) << page;

    // Select or unselect everything: the product level is prepared again for the answer.
    answer("a");
    EXPECT_TRUE(shows("   2. [Full installation] Sample Studio\n   3. [Full installation] Sample Tools\n")) << page;
    answer("a");
    EXPECT_TRUE(shows("   2. [Do not install] Sample Studio\n   3. [Do not install] Sample Tools\n")) << page;
    answer("2");
    answer("3");  // the samples bring the core
    EXPECT_TRUE(shows("         [x] (always) Studio core\n   3.    [x] Studio samples\n")) << page;
    answer("1");
    EXPECT_TRUE(shows("   2. [Custom installation] Sample Studio\n   3. [Do not install] Sample Tools\n")) << page;

    for (size_t from = 0, end; from < child.screen().size(); from = end + 1) {
        end = child.screen().find('\n', from);
        if (end == std::string::npos)
            end = child.screen().size();
        EXPECT_LE(end - from, 80u) << child.screen().substr(from, end - from);
    }
    child.send("1\n");
    confirm_summary(child);
    EXPECT_EQ(child.wait_exit(20000), 0) << child.screen();
    const std::string installed = pkg.installed();
    // The runtime that only the command-line tools needed is gone with them.
    EXPECT_EQ(installed, ";studio_core;studio_samples");
    EXPECT_TRUE(contains(pkg.log(), "kest_tool_selection_dialog_act: something wrong with obtaining dyn_id"));

    EXPECT_EQ(pkg.run("--silent answers.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
    ASSERT_EQ(pkg.target_tree(), "");
    EXPECT_EQ(pkg.run("--silent answers.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.installed(), installed);
}

// The architectures page on a 64-bit host: both builds are chosen at first; one always stays
// chosen; with only the 32-bit builds the 64-bit-only accelerator is neither offered nor installed.
TEST(SamplePackage, ArchitectureDialogOnATerminal)
{
    if (for_host(";tools_accel").empty())
        GTEST_SKIP() << "the choice is offered on 64-bit hosts";
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ptytest::PtyChild child(pkg.terminal_run({}, true), 80);
    first_pages(child, pkg);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    std::string page = next_choice_page(child, child.screen().size());
    auto answer = [&](const std::string& keys) { page = answer_page(child, keys); };
    EXPECT_TRUE(contains(page, "Architectures (step 2 of 5)\n")) << page;
    EXPECT_TRUE(contains(page, "Choose the builds to install. This is a 64-bit computer.\n")) << page;
    EXPECT_TRUE(contains(page, "1. Continue with the builds marked [x]\n2. [x] 32-bit builds\n"
                               "3. [x] 64-bit builds (where the suite has them)\nb. Back\n"))
        << page;
    answer("3");
    EXPECT_TRUE(contains(page, "2. [x] 32-bit builds\n3. [ ] 64-bit builds")) << page;
    answer("2");
    EXPECT_TRUE(contains(page, "2. [x] 32-bit builds\n3. [ ] 64-bit builds")) << "one stays chosen: " << page;
    EXPECT_TRUE(contains(page, "The 32-bit builds stay chosen: at least one architecture must be.")) << page;
    answer("1");
    EXPECT_TRUE(contains(page, "Products (step 2 of 5)")) << page;
    EXPECT_TRUE(contains(page, "   Space required:  190MB\n")) << page;
    answer("3");
    EXPECT_TRUE(contains(page, "   2. [x] Sample Tools\n   3.    [x] Command-line tools\n\n")) << page;
    EXPECT_FALSE(contains(page, "Tools accelerator")) << page;
    answer("1");
    child.send("1\n");
    confirm_summary(child);
    EXPECT_EQ(child.wait_exit(20000), 0) << child.screen();
    EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples;studio_docs;studio_runtime;tools_cli");
    EXPECT_TRUE(contains(pkg.log(), "kest_architecture_configuration: invisibility for unpaired component 'tools_accel' is 1."));
}

// A refused installation folder ends the run with the reason, which the package's string table
// gives for each of the engine's checks; nothing is installed or recorded. A relative folder can
// only come from the folder page (a silent file's folder is made absolute when it is read).
TEST(SamplePackage, RefusedFolderSaysWhy)
{
    struct Case {
        const char* name;
        const char* folder;  // the silent file's folder line, or what the folder page gets ("@T": target)
        bool terminal;
        const char* reason;
    };
    const char* const absolute = "the folder must be named by an absolute path";
    const Case cases[] = {
        {"relative path on the folder page", "target", true, absolute},
        // Taken from the working folder as a relative name is, and refused for its quotes.
        {"quoted value", "KEST_INSTALL_DIR=\"@T\"", false, "the folder name may hold only letters, digits, /, -, _ and blanks."},
        {"misspelt key", "KEST_INSTAL_DIR=@T", false, absolute},
        {"a file in its place", "KEST_INSTALL_DIR=@T/file", false, "a file stands where the folder should be"},
        {"no write permission", "KEST_INSTALL_DIR=@T/locked/suite", false,
         "you may not write into that folder (or the nearest folder above it that exists).\n@T/locked/suite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        auto fill = [&](const std::string& text) { return pkg.at_target(text); };
        write_file(pkg.dir.file("target/file"), "a file\n");
        ASSERT_EQ(mkdir(pkg.dir.file("target/locked").c_str(), 0755), 0);
        ASSERT_TRUE(pkg.give_to_engine_user());
        ASSERT_EQ(chmod(pkg.dir.file("target/locked").c_str(), 0555), 0);
        std::string output;
        if (c.terminal) {
            ptytest::PtyChild child(pkg.terminal_run({}, true));
            samplepkg::pages_before_folder(child);
            ASSERT_FALSE(HasFatalFailure());
            child.send(std::string(c.folder) + "\n");
            accept_components(child);  // the folder is checked after the components
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(child.wait_exit(20000), 2) << child.screen();
            output = child.screen();
        } else {
            write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\n" + fill(c.folder) + "\n");
            EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 2) << pkg.out() << pkg.err();
            output = pkg.err();
        }
        EXPECT_TRUE(contains(output, "The installation folder cannot be used: " + fill(c.reason))) << output;
        EXPECT_EQ(pkg.installed(), "");
        EXPECT_NE(access(pkg.dir.file("db/component_upgrade").c_str(), F_OK), 0) << "no record";
    }
}

// A mode the package does not know is refused by its start step with a line that names it and the
// modes it knows, exit code 2, before anything is read, installed or removed (to the engine
// "uninstal" is an install).
TEST(SamplePackage, UnknownModeIsRefused)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    const std::string tree = pkg.target_tree();
    pkg.forget_log();
    EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstal " + pkg.options()), 2) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.out(), "");
    const std::string err = pkg.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(contains(err, "knows the modes install, modify and uninstall, not \"uninstal\"")) << err;
    EXPECT_EQ(pkg.target_tree(), tree);
    const std::string log = pkg.log();
    EXPECT_FALSE(contains(log, "search for the kest_init action")) << log;
    EXPECT_FALSE(contains(log, "component_upgrade")) << "the record is left as it was";
}

// Running the installer of an installed suite again: a silent run with the same answers finds
// nothing left to install, an interactive one finds every component installed; both say that the
// suite is installed, where, and what can be done (modify, uninstall), and end with 0.
TEST(SamplePackage, SecondRunSaysItIsInstalled)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=DEFAULTS\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    const std::string installed = pkg.installed();
    const std::string said = "Sample Suite 1.0.0 is installed in " + pkg.dir.file("target") +
                             "; there is nothing more to install. To add or remove components, run the installer "
                             "again with --KEST_MODE modify; to remove the suite, with --KEST_MODE uninstall.\n";
    pkg.forget_log();
    EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.out(), said);
    EXPECT_EQ(pkg.err(), "");
    EXPECT_FALSE(contains(pkg.log(), "kest_install_selected_products: start"));
    EXPECT_EQ(pkg.installed(), installed);

    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=ALL\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    ptytest::PtyChild child(pkg.terminal_run({}, false));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Press Enter to quit: ", 0, 20000)) << child.screen();
    EXPECT_TRUE(contains(child.screen(), "The Sample Suite is installed\n")) << child.screen();
    EXPECT_TRUE(contains(child.screen(), "--KEST_MODE modify")) << child.screen();
    EXPECT_FALSE(contains(child.screen(), "step 0")) << child.screen();
    child.send("\n");
    EXPECT_EQ(child.wait_exit(20000), 0) << child.screen();
}

// A modify changes an installed suite to the components COMPONENTS names (with what they need): it
// installs what is new and removes what is no longer chosen; naming what is installed changes
// nothing, which is no error, and so does taking the terminal pages' offer as it is. A suite that
// is not installed cannot be modified.
TEST(SamplePackage, ModifyAddsAndRemovesComponents)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=tools_cli\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    ASSERT_EQ(pkg.installed(), ";studio_core;studio_runtime;tools_cli");

    write_file(pkg.dir.file("modify.cfg"), "COMPONENTS=studio_samples\n");
    EXPECT_EQ(pkg.run("--silent modify.cfg --KEST_MODE modify " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples");
    EXPECT_TRUE(contains(pkg.out(), "installed: studio_samples\nremoved: tools_cli, studio_runtime\n")) << pkg.out();
    EXPECT_EQ(pkg.run("--silent modify.cfg --KEST_MODE modify " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_TRUE(contains(pkg.out(), "Sample Suite 1.0.0 in " + pkg.dir.file("target") +
                                        " has the components asked for: nothing to change\n"))
        << pkg.out();
    EXPECT_EQ(pkg.err(), "");
    EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples");
    {
        ptytest::PtyChild child(pkg.terminal_run({"--KEST_MODE", "modify"}, false));
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for("Press Enter to continue: ", 0, 20000)) << child.screen();
        child.send("\n");
        ASSERT_TRUE(child.wait_for("Continue with the builds marked [x]")) << child.screen();
        ASSERT_TRUE(child.wait_reading());
        const size_t builds = child.screen().size();
        child.send("\n");
        ASSERT_TRUE(child.wait_for("1. Done: install what is selected", builds)) << child.screen();
        ASSERT_TRUE(child.wait_reading());
        child.send("\n");
        EXPECT_EQ(child.wait_exit(20000), 0) << child.screen();
        EXPECT_TRUE(contains(child.screen(), "Sample Suite 1.0.0 in " + pkg.dir.file("target") +
                                                 " has the components asked for: nothing to change"))
            << child.screen();
        EXPECT_FALSE(contains(child.screen(), "Nothing is selected")) << child.screen();
    }
    EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples");

    SamplePackage fresh;
    REQUIRE_SAMPLE(fresh);
    write_file(fresh.dir.file("modify.cfg"), "COMPONENTS=studio_samples\n");
    EXPECT_EQ(fresh.run("--silent modify.cfg --KEST_MODE modify " + fresh.options()), 2) << fresh.out() << fresh.err();
    EXPECT_TRUE(contains(fresh.err(), "The Sample Suite is not installed, so there is nothing to modify")) << fresh.err();
    EXPECT_EQ(fresh.installed(), "");
}

// The ways back of an interactive install: b on the products goes to the page before them (the
// architectures page, and from there b to the folder, and from there b to the installation type;
// a folder in a folder that does not exist shows the folder page again, with the reason); unselecting
// everything leads to a page with a way back to the products; the summary shows where, what and
// how much space, says what the sizes count, and asks before anything is installed, with a way
// back to the components and a way out.
TEST(SamplePackage, WaysBackBeforeTheInstallation)
{
    if (for_host(";tools_accel").empty())
        GTEST_SKIP() << "the architectures page is shown on 64-bit hosts";
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ptytest::PtyChild child(pkg.terminal_run({}, true), 80);
    first_pages(child, pkg);
    ASSERT_FALSE(HasFatalFailure());
    std::string page = next_choice_page(child, child.screen().size());
    auto answer = [&](const std::string& keys) { page = answer_page(child, keys); };
    auto shows = [&](const std::string& text) { return contains(page, text); };

    ASSERT_TRUE(shows("Architectures (step 2 of 5)")) << page;
    answer("1");
    ASSERT_TRUE(shows("Products (step 2 of 5)")) << page;
    answer("b");
    EXPECT_TRUE(shows("Architectures (step 2 of 5)")) << "b on the products: " << page;
    size_t mark = child.screen().size();
    child.send("b\n");
    ASSERT_TRUE(child.wait_for("Installation folder [ ", mark)) << "b on the architectures: " << child.screen();
    ASSERT_TRUE(child.wait_reading());
    mark = child.screen().size();
    child.send(pkg.dir.file("no/where") + "\n");
    ASSERT_TRUE(child.wait_for("Installation folder [ ", mark)) << child.screen();
    EXPECT_TRUE(contains(child.screen().substr(mark), "Neither that folder nor the folder above it exists.\n"))
        << child.screen();
    ASSERT_TRUE(child.wait_reading());
    child.send("b\n");
    page = next_choice_page(child, mark);
    EXPECT_TRUE(shows("Installation type (step 1 of 5)")) << "b on the folder: " << page;
    mark = child.screen().size();
    child.send("1\n");
    ASSERT_TRUE(child.wait_for("Installation folder [ ", mark)) << child.screen();
    EXPECT_FALSE(contains(child.screen().substr(mark), "Neither that folder")) << child.screen();
    ASSERT_TRUE(child.wait_reading());
    child.send(pkg.dir.file("target") + "\n");
    page = next_choice_page(child, mark);
    answer("1");
    answer("a");
    answer("a");
    EXPECT_TRUE(shows("   2. [Do not install] Sample Studio\n   3. [Do not install] Sample Tools\n")) << page;
    mark = child.screen().size();
    child.send("1\n");
    ASSERT_TRUE(child.wait_for("Your choice [ b ]: ", mark)) << child.screen();
    EXPECT_TRUE(contains(child.screen().substr(mark), "Nothing is selected to install or to remove.\n")) << child.screen();
    answer("b");
    EXPECT_TRUE(shows("Products (step 2 of 5)")) << page;
    answer("2");
    answer("2");  // the whole studio
    answer("1");
    answer("1");
    EXPECT_TRUE(shows("Summary (step 4 of 5)\n")) << page;
    EXPECT_TRUE(shows("Installation folder:\n    " + pkg.dir.file("target") + "\n")) << page;
    EXPECT_TRUE(shows("Components to install:\n    Sample Studio ")) << page;
    EXPECT_TRUE(shows("        Studio documentation ")) << page;
    EXPECT_FALSE(shows("Sample Tools")) << page;
    EXPECT_TRUE(std::regex_search(page, std::regex("\nSpace required: +[0-9]+MB\nSpace available: +[0-9.]+[MG]B\n")))
        << page;
    EXPECT_TRUE(shows("The size of a product or component counts the components it needs too, so the\n"
                      "sizes overlap; the space required counts every component once.\n"))
        << page;
    EXPECT_TRUE(shows("1. Start the installation\nb. Back to the components\nq. Quit the installation\n")) << page;
    answer("b");
    EXPECT_TRUE(shows("Architectures (step 2 of 5)")) << "back to the components: " << page;
    answer("1");
    answer("1");
    EXPECT_TRUE(shows("Summary (step 4 of 5)\n")) << page;
    child.send("q\n");
    EXPECT_EQ(child.wait_exit(20000), 4) << child.screen();
    EXPECT_EQ(pkg.installed(), "");
}

} // namespace
