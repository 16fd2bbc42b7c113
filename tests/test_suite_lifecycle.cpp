// A suite's whole life, run by the engine program on copies of the sample package: installed
// silently, then changed and removed on a terminal, with the back-end the installation used; an
// uninstall that could not remove everything says what it removed and what it did not.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fsinfo.h"
#include "process.h"
#include "pty_harness.h"
#include "sample_package.h"
#include "test_support.h"

namespace {

using samplepkg::answer_page;
using samplepkg::contains;
using samplepkg::next_choice_page;
using samplepkg::SamplePackage;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

// An rpm tool that keeps no database of its own, as on a machine whose packages are not rpm's: it
// answers "not installed" for every package, its own too, and takes every install and erase as
// done without doing anything. It notes its arguments, one call a line, in `calls`.
void write_stub_rpm(const std::string& folder, const std::string& calls)
{
    write_file(folder + "/rpm",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> '" + calls + "'\n"
               "[ \"$1\" = --dbpath ] && shift 2\n"
               "case \"$1\" in\n"
               "--eval) echo '" + folder + "'; exit 0 ;;\n"
               "-qa) exit 0 ;;\n"
               "-q*) for last; do :; done; echo \"package $last is not installed\"; exit 1 ;;\n"
               "esac\n"
               "exit 0\n",
               0755);
}

// The stub rpm tool in "bin" of the package's copy (its database folder), its calls noted in `calls`
// (empty now).
bool put_stub_rpm(const SamplePackage& pkg, const std::string& calls)
{
    if (mkdir(pkg.dir.file("bin").c_str(), 0755) != 0)
        return false;
    write_stub_rpm(pkg.dir.file("bin"), calls);
    write_file(calls, "");
    return pkg.give_to_engine_user();
}

// PATH with `folder` in front, for the engine runs of one test.
class PathInFront {
public:
    explicit PathInFront(const std::string& folder)
    {
        const char* old = std::getenv("PATH");
        m_saved = old ? old : "";
        setenv("PATH", (folder + ":" + m_saved).c_str(), 1);
    }
    ~PathInFront() { setenv("PATH", m_saved.c_str(), 1); }
    PathInFront(const PathInFront&) = delete;
    PathInFront& operator=(const PathInFront&) = delete;

private:
    std::string m_saved;
};

// The sample asks for its back-end the way most packages leave it to the engine: INSTALL_MODE
// "RPM", which the engine turns into "NONRPM" where the rpm tool does not answer for itself.
bool let_the_engine_choose_the_back_end(SamplePackage& pkg)
{
    const std::string start = pkg.dir.file("src/sequence/sample_start.xml");
    const std::string text = read_file(start);
    const std::string fixed = "<set property=\"INSTALL_MODE\" value=\"NONRPM\"/>";
    const size_t at = text.find(fixed);
    if (at == std::string::npos)
        return false;
    write_file(start, text.substr(0, at) + "<set property=\"INSTALL_MODE\" value=\"RPM\"/>" +
                          text.substr(at + fixed.size()));
    return testsupport::cabpack(pkg.dir.file("src/manifest.txt"), pkg.dir.file("setup/install.cab")) == 0 &&
           pkg.give_to_engine_user();
}

// Installed silently where the rpm tool keeps no database, the suite's RPM packages are unpacked by
// the engine; a terminal modify and a terminal uninstall then work with the engine's own package
// database as well: the modify adds what was asked and installs nothing again, the uninstall
// removes every component, RPM packages included, and neither hands a package to the rpm tool.
// From the product page on (after an architecture page where there is one): the studio's samples
// added to what the record of the installation selects, up to the summary page, which it returns.
void add_studio_samples(ptytest::PtyChild& child, std::string& page)
{
    if (contains(page, "Architectures ("))
        page = answer_page(child, "1");
    ASSERT_TRUE(contains(page, "Products (")) << page;
    page = answer_page(child, "2");
    ASSERT_TRUE(contains(page, "   3.    [ ] Studio samples\n")) << page;
    page = answer_page(child, "3");
    page = answer_page(child, "1");
    page = answer_page(child, "1");
    ASSERT_TRUE(contains(page, "Summary (")) << page;
}

TEST(SuiteLifecycle, TerminalModifyAndUninstallUseTheInstallationsBackEnd)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ASSERT_TRUE(let_the_engine_choose_the_back_end(pkg));
    const std::string calls = pkg.dir.file("rpm.calls");
    ASSERT_TRUE(put_stub_rpm(pkg, calls));
    const PathInFront path(pkg.dir.file("bin"));
    auto handed_to_rpm = [&] {
        std::string handed;
        for (const std::string& call : {std::string("\n-i"), std::string("\n-U"), std::string("\n-e")})
            if (contains("\n" + read_file(calls), call))
                handed += call.substr(1) + " ";
        return handed;
    };

    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=tools_cli\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options(), "PATH='" + std::string(std::getenv("PATH")) + "'"), 0)
        << pkg.out() << pkg.err();
    ASSERT_EQ(pkg.installed(), ";studio_core;studio_runtime;tools_cli");
    ASSERT_TRUE(contains(read_file(calls), "-q rpm\n")) << "the engine asked the stub: " << read_file(calls);
    ASSERT_EQ(handed_to_rpm(), "");
    // The install recorded its back-end: the runs that follow take it and ask the rpm tool nothing.
    write_file(calls, "");

    // The modify: the studio's samples added.
    {
        ptytest::PtyChild child(pkg.terminal_run({"--KEST_MODE", "modify"}, false), 80);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for("Press Enter to continue: ", 0, 20000)) << child.screen();
        child.send("\n");
        std::string page = next_choice_page(child, 0);
        add_studio_samples(child, page);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(contains(page, "Components to install:\n    Sample Studio")) << page;
        EXPECT_FALSE(contains(page, "Studio core")) << "installed already: " << page;
        child.send("1\n");
        EXPECT_EQ(child.wait_exit(30000), 0) << child.screen();
        EXPECT_FALSE(contains(child.screen(), "Studio core component")) << child.screen();
        EXPECT_TRUE(contains(child.screen(), "installed: studio_samples\n")) << child.screen();
    }
    EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples;studio_runtime;tools_cli");
    EXPECT_EQ(read_file(calls), "") << "the rpm tool started by the modify";

    // The uninstall.
    {
        ptytest::PtyChild child(pkg.terminal_run({"--KEST_MODE", "uninstall"}, false), 80);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for("or no to keep it: ", 0, 20000)) << child.screen();
        child.send("yes\n");
        EXPECT_EQ(child.wait_exit(30000), 0) << child.screen();
        EXPECT_TRUE(contains(child.screen(), "Sample Suite removed from " + pkg.dir.file("target"))) << child.screen();
    }
    EXPECT_EQ(pkg.target_tree(), "") << "RPM packages' files included";
    EXPECT_EQ(read_file(calls), "") << "the rpm tool started by the modify or the uninstall";
}

// Installed under an open umask (000), the suite's records still get the engine's own modes, so
// no other user can rewrite them. A record the engine refuses all the same (one that others can
// write: a settings file forged to say the rpm tool installed the suite, the package database; a
// link at the folder record's name) is never taken for an empty one: the uninstall ends before it
// removes anything, with one line naming the file and why, and every record stays as it is.
TEST(SuiteLifecycle, ARefusedRecordEndsTheRunBeforeAnythingIsRemoved)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ASSERT_TRUE(let_the_engine_choose_the_back_end(pkg));
    const std::string calls = pkg.dir.file("rpm.calls");
    ASSERT_TRUE(put_stub_rpm(pkg, calls));
    const PathInFront path(pkg.dir.file("bin"));
    const std::string env = "PATH='" + std::string(std::getenv("PATH")) + "'";

    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=tools_cli\n");
    const mode_t saved = umask(0);
    const int installed = pkg.run("--silent silent.cfg " + pkg.options(), env);
    umask(saved);
    ASSERT_EQ(installed, 0) << pkg.out() << pkg.err();
    ASSERT_EQ(pkg.installed(), ";studio_core;studio_runtime;tools_cli");
    const std::string tree = pkg.target_tree();

    const std::string data = pkg.data_dir();
    std::string settings;
    for (const std::string& name : dir_contents(data + "/settings", ""))
        if (name.find('.') == std::string::npos)
            settings = data + "/settings/" + name;
    ASSERT_FALSE(settings.empty());
    const std::string marker = data + "/markers/" + settings.substr(settings.rfind('/') + 1);
    for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
             {data + "/settings", 0755}, {settings, 0644}, {settings + ".folders", 0644},
             {data + "/markers", 0755}, {marker, 0644}, {pkg.dir.file("db/component_upgrade"), 0755}}) {
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }

    const std::string database = pkg.dir.file("db/morva_zqn_products.db");
    const std::string folders = settings + ".folders";
    struct Case {
        const char* what;
        std::string file;
        std::string why;  // the end of the line that names it
        std::function<void()> spoil, mend;
    };
    const std::string folders_text = read_file(folders);
    const Case cases[] = {
        {"a settings file others can write", settings, " is not used: every user can write " + settings,
         [&] { write_file(settings, "INSTALL_MODE=RPM\nROOT_INSTALLATION=no\n", 0666); },
         [&] { write_file(settings, "INSTALL_MODE=NONRPM\nROOT_INSTALLATION=no\n", 0644); }},
        {"a package database others can write", database, " is not used: every user can write " + database,
         [&] { ASSERT_EQ(chmod(database.c_str(), 0666), 0); }, [&] { ASSERT_EQ(chmod(database.c_str(), 0644), 0); }},
        {"a link at the folder record", folders, " is a symbolic link, not used",
         [&] {
             ASSERT_EQ(rename(folders.c_str(), (folders + ".real").c_str()), 0);
             ASSERT_EQ(symlink((folders + ".real").c_str(), folders.c_str()), 0);
         },
         [&] { ASSERT_EQ(rename((folders + ".real").c_str(), folders.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const std::string records = get_command_output("cd '" + pkg.dir.path() + "' && ls -lR home/morva db | md5sum");
        write_file(calls, "");
        pkg.forget_log();
        EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options(), env), 2) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.err(), c.file + c.why)) << pkg.err();
        EXPECT_EQ(pkg.target_tree(), tree) << "nothing removed";
        EXPECT_EQ(get_command_output("cd '" + pkg.dir.path() + "' && ls -lR home/morva db | md5sum"), records)
            << "every record as it was";
        EXPECT_FALSE(contains("\n" + read_file(calls), "\n-e")) << read_file(calls);
        c.mend();
    }
    EXPECT_EQ(read_file(folders), folders_text);
    pkg.forget_log();
    EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options(), env), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.target_tree(), "") << "RPM packages' files included";
    EXPECT_FALSE(contains("\n" + read_file(calls), "\n-e")) << read_file(calls);
}

// An uninstall that cannot remove a component (a folder of its files made read-only) ends with the
// warning code, and its closing line says what it removed and what it did not, as an install's
// says what it installed; the suite is then not called removed.
TEST(SuiteLifecycle, UninstallSaysWhatItCouldNotRemove)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=tools_cli;studio_samples\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    ASSERT_EQ(pkg.installed(), ";studio_core;studio_samples;studio_runtime;tools_cli");
    // The tools' file stays where it is: the engine's user may not change its folder.
    const std::string locked = pkg.dir.file("target/tools/bin");
    if (::geteuid() == 0)
        ASSERT_EQ(chown(locked.c_str(), 0, 0), 0);
    else
        ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

    EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 3) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.installed(), ";tools_cli");
    const std::string out = pkg.out();
    EXPECT_FALSE(contains(out, "Sample Suite removed from")) << out;
    EXPECT_TRUE(contains(out, "Sample Suite partly removed from " + pkg.dir.file("target") + "\n")) << out;
    EXPECT_TRUE(contains(out, "removed: studio_samples, studio_runtime, studio_core\n")) << out;
    EXPECT_TRUE(contains(out, "not removed: tools_cli (see " + pkg.dir.file("tmp/morva.kest."))) << out;

    // Removed once the folder is the user's again: the closing line of a whole removal.
    ASSERT_TRUE(pkg.give_to_engine_user());
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.installed(), "");
    EXPECT_TRUE(contains(pkg.out(), "Sample Suite removed from " + pkg.dir.file("target") + "\n")) << pkg.out();
}

// An uninstall of a suite that is not installed says so, as a modify does, ends with the error
// code and removes nothing: the empty installation folder stays, silently and on a terminal.
TEST(SuiteLifecycle, AnUninstallOfNothingSaysItIsNotInstalled)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    const std::string said = "The Sample Suite is not installed, so there is nothing to remove.";
    write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\n");
    ASSERT_TRUE(pkg.give_to_engine_user());

    EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 2) << pkg.out() << pkg.err();
    EXPECT_TRUE(contains(pkg.err(), said)) << pkg.err();
    EXPECT_FALSE(contains(pkg.out() + pkg.err(), "removed from")) << pkg.out();
    struct stat st;
    EXPECT_EQ(stat(pkg.dir.file("target").c_str(), &st), 0) << "the empty installation folder stays";

    {
        ptytest::PtyChild child(pkg.terminal_run({"--KEST_MODE", "uninstall"}, false), 80);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait_exit(30000), 2) << child.screen();
        EXPECT_TRUE(contains(child.screen(), said)) << child.screen();
        EXPECT_FALSE(contains(child.screen(), "removed from")) << child.screen();
    }
    EXPECT_EQ(stat(pkg.dir.file("target").c_str(), &st), 0) << "the empty installation folder stays";
}

// A terminal install over a suite that is installed in part adds its components where the others
// are, and the closing line says so: it offers no folder page, where another folder would have
// split the suite (and the line named a folder the others are not in).
TEST(SuiteLifecycle, AnInstallOverTheSuiteKeepsItsFolder)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=tools_cli\n");
    ASSERT_TRUE(pkg.give_to_engine_user());
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    ASSERT_EQ(pkg.installed(), ";studio_core;studio_runtime;tools_cli");

    ptytest::PtyChild child(pkg.terminal_run({}, false), 80);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Press Enter to continue: ", 0, 20000)) << child.screen();
    child.send("\n");
    ASSERT_TRUE(child.wait_for("or decline to stop: ")) << child.screen();
    child.send("accept\n");
    std::string page = next_choice_page(child, child.screen().size());
    ASSERT_TRUE(contains(page, "Installation type (")) << page;
    page = answer_page(child, "1");
    EXPECT_FALSE(contains(page, "Installation folder")) << page;
    add_studio_samples(child, page);
    ASSERT_FALSE(HasFatalFailure());
    child.send("1\n");
    EXPECT_EQ(child.wait_exit(30000), 0) << child.screen();
    EXPECT_TRUE(contains(child.screen(), "installed into " + pkg.dir.file("target") + " (")) << child.screen();
    EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples;studio_runtime;tools_cli");
}

} // namespace
