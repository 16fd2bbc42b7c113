// The walk-through suite installed by root with the machine's rpm tool (INSTALL_MODE "RPM", a
// private rpm database: walkthrough::RootRpm), upgraded, repaired and removed. The rpm tool keeps
// the promises of the engine's own unpacking: the new version is in place before the earlier one
// is erased (a failed upgrade: tests/test_failed_upgrade.cpp), a cut repair is finished by the
// next run, and the engine's records (settings, marker, reinstall record) say what the rpm database
// says after every run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "process.h"
#include "tree_fixture.h"
#include "walkthrough_package.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;
using walkthrough::Package;
using walkthrough::RootRpm;

const char kEdit[] = "greeting=Hi, edited by the user\n";

// The names below `folder` (hidden ones too), one a line, sorted; "" for a missing folder.
std::string tree(const std::string& folder)
{
    return get_command_output("cd '" + folder + "' 2>/dev/null && find . -mindepth 1 | sort");
}

// A walk-through package run by root with the rpm tool; each test installs 1.0 first (its core
// with a text of its own, so that two versions differ), and the user edits its settings file.
class RpmToolSuite : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = RootRpm::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        pkg = std::make_unique<Package>();
        rpm = std::make_unique<RootRpm>(*pkg);
    }

    // 1.0 installed (its spec changed by `change` first), the user's edit made.
    void install_first(const std::function<void(Package&)>& change = nullptr)
    {
        walkthrough::own_text(*pkg, "1.0");
        if (change)
            change(*pkg);
        ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        ASSERT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\n") << pkg->log();
        write_file(pkg->suite() + "/etc/hello.conf", kEdit);
    }
    // 1.1 built beside 1.0 (made by `change` to its sources first), its media the package's; 1.0's
    // kept for use_media.
    void make_next_version(const std::function<void(Package&)>& change = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(walkthrough::keep_media(*pkg, "1.0"));
        walkthrough::own_text(*pkg, "1.1");
        if (change)
            change(*pkg);
        ASSERT_NO_FATAL_FAILURE(walkthrough::next_version(*pkg, "1.0", "1.1"));
    }
    void use_media(const std::string& version)
    {
        walkthrough::use_media(*pkg, version, version == "1.0" ? "1.1" : "1.0");
    }

    // What the suite at `version` is: the core in the rpm database (and no other version of it),
    // its files and what its %post wrote, the tool's files and its POSTIN's, the user's edit in
    // force, the settings file (INSTALL_MODE=RPM) and the marker, and no reinstall record; "" when
    // all of it holds, else what does not.
    std::string whole_suite(const std::string& version) const
    {
        const std::string suite = pkg->suite();
        std::string wrong;
        if (rpm->installed() != "hello-core-" + version + "-1.noarch\n")
            wrong += "the rpm database holds: " + rpm->installed();
        if (read_file(suite + "/bin/hello").find("# version " + version + "\n") == std::string::npos)
            wrong += "bin/hello is not " + version + "'s\n";
        for (const char* file : {"/bin/.hello-home", "/bin/hello-tool", "/etc/hello-tool.conf"})
            if (read_file(suite + file).empty())
                wrong += std::string(file) + " is missing\n";
        const std::string archives = read_file(rpm->data() + "/db/morva_zqn_products.tgz.db");
        if (archives.find(":hello-tool-" + version + ".tgz:") == std::string::npos)
            wrong += "the archive's record: " + archives;
        if (read_file(suite + "/etc/hello.conf") != kEdit)
            wrong += "the user's edit: " + read_file(suite + "/etc/hello.conf");
        if (read_file(rpm->suite_file("")).find("INSTALL_MODE=RPM\n") == std::string::npos ||
            access(rpm->marker().c_str(), F_OK) != 0)
            wrong += "the settings file or the marker\n";
        if (access(rpm->suite_file(".reinstall").c_str(), F_OK) == 0)
            wrong += "a reinstall record: " + read_file(rpm->suite_file(".reinstall"));
        return wrong;
    }

    std::unique_ptr<Package> pkg;
    std::unique_ptr<RootRpm> rpm;
};

// An upgrade by the rpm tool: 1.1 replaces 1.0 in one run, the user's edit in force, the new
// %post's work kept by the earlier version's %preun (it looks at its argument), and the records
// are what the rpm database says: the settings file and the marker, no reinstall record, no line
// of a run cut short. The uninstall then leaves only the user's text and no folder the packages
// made.
TEST_F(RpmToolSuite, AnUpgradeLeavesTheRecordsTheRpmDatabaseHas)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    ASSERT_NO_FATAL_FAILURE(make_next_version());

    ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite 1.1 installed into " + pkg->suite() + "\n");
    EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
    EXPECT_EQ(pkg->log().find("cut short"), std::string::npos) << "nothing was cut short";
    EXPECT_NE(pkg->log().find("the records say the suite is installed"), std::string::npos);

    ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite removed from " + pkg->suite() + "\n");
    EXPECT_EQ(rpm->installed(), "");
    EXPECT_EQ(tree(pkg->suite()), "./etc\n./etc/hello.conf.rpmsave\n") << "only the user's text is left";
    EXPECT_EQ(tree(rpm->opt("")), "") << "no record of the suite";
}

// An upgrade whose earlier version's %preun fails installs the new version, names the earlier
// package, which the rpm database still holds, and ends with the warning code, the records those
// of the installed 1.1. A run of 1.0's media then cannot finish it (it replaces no later version):
// it names 1.1's package beside its own and ends with the warning code, not as if 1.0 were all
// that is installed; the next run of 1.1's media erases the earlier package.
TEST_F(RpmToolSuite, AnEarlierVersionThatCouldNotBeErasedIsNamed)
{
    const std::string fails = pkg->home() + "/preun-fails";
    ASSERT_NO_FATAL_FAILURE(install_first([&](Package& first) {
        first.edit("packages/hello-core.spec", "%preun\n", "%preun\ntest ! -e '" + fails + "' || exit 1\n");
    }));
    ASSERT_NO_FATAL_FAILURE(make_next_version());
    write_file(fails, "");
    EXPECT_EQ(rpm->run("--silent answers.cfg"), 3) << pkg->err() << pkg->log();
    EXPECT_NE(pkg->err().find("install: an earlier version could not be erased, the rpm tool keeps it installed: "
                              "hello-core-1.0-1.noarch (see the log)\n"),
              std::string::npos)
        << pkg->err();
    EXPECT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\nhello-core-1.1-1.noarch\n");
    EXPECT_EQ(whole_suite("1.1"), "the rpm database holds: " + rpm->installed()) << pkg->log();

    ::unlink(fails.c_str());
    use_media("1.0");
    EXPECT_EQ(rpm->run("--silent answers.cfg"), 3) << pkg->err() << pkg->log();
    EXPECT_NE(pkg->err().find("install: another version of it is installed too, which this media does not replace: "
                              "Hello core (hello-core-1.1-1.noarch.rpm is installed beside "
                              "hello-core-1.0-1.noarch.rpm); run that version's media again"),
              std::string::npos)
        << pkg->err();
    EXPECT_EQ(read_file(pkg->suite() + "/etc/hello.conf"), kEdit);

    use_media("1.1");
    ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
    ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(rpm->installed(), "");
}

// A repair with the rpm tool checks and records first, as the engine's own unpacking does; the
// archive, which the engine unpacks, is removed before it is installed again. A repair killed
// while the archive goes or comes back is finished by the next repair, and the uninstall after it
// leaves nothing of the suite.
TEST_F(RpmToolSuite, ACutRepairIsFinishedByTheNextRun)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    for (const char* point : {"unlinkat:hello-tool:1", "openat:hello-tool;:1"}) {
        SCOPED_TRACE(point);
        ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE repair", "", walkthrough::killed_at(point)), 128 + 9)
            << pkg->err() << pkg->log();
        ASSERT_NE(read_file(rpm->suite_file(".reinstall")), "") << "the kill came before the repair began";

        ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE repair"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(whole_suite("1.0"), "") << pkg->log();
        EXPECT_EQ(pkg->err(), "");
    }
    ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(rpm->installed(), "");
    EXPECT_EQ(tree(pkg->suite()), "./etc\n./etc/hello.conf.rpmsave\n");
    EXPECT_EQ(tree(rpm->opt("")), "");
}

// With the rpm tool, an upgrade whose earlier archive's list file cannot be removed (its removal
// waits for the next run) ends with the warning code and names it, and one whose component-upgrade
// record cannot be written with the error code: neither says the suite is installed. The next run
// of 1.1's media finishes the work: 1.1 whole, the user's edit in force.
TEST_F(RpmToolSuite, AFaultedUpgradeSaysWhatFailedAndTheNextRunFinishesIt)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    ASSERT_NO_FATAL_FAILURE(make_next_version());
    // 1.0 installed, as each case starts from: the test's home holds the rpm database, /opt and the
    // suite.
    const std::string home = pkg->home();
    ASSERT_EQ(testsupport::run_shell("cp -a '" + home + "' '" + home + ".1.0'"), 0);
    const walkthrough::Fault cases[] = {
        {"the earlier archive's list file cannot be removed", "unlink:/.hello-tool-1.0.tgz.log$:1:13", 3,
         "the removal of hello-tool-1.0.tgz is not finished: the next run finishes it"},
        {"the component-upgrade record cannot be written", "renameat:/component_upgrade/:1:EIO", 2,
         "component_upgrade/hello_tool__1 cannot be written"},
    };
    for (const walkthrough::Fault& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + home + "' && cp -a '" + home + ".1.0' '" + home + "'"), 0);
        ASSERT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\n");
        EXPECT_EQ(rpm->run("--silent answers.cfg", "", walkthrough::faulted_at(c.point)), c.code)
            << pkg->err() << pkg->log();
        const std::string said = walkthrough::one_line(pkg->out() + pkg->err());
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("installed into"), std::string::npos) << said;

        ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
    }
}

// An upgrade cut once 1.1's core is in place (the rpm tool upgrades it after every other component,
// and the run is killed as it records the suite's settings) is finished by either version's media: 1.0's puts 1.0 back (the rpm tool's upgrade of 1.1's core to 1.0's, never both
// versions in the rpm database), and 1.1's media then upgrades again; 1.1's completes the upgrade.
TEST_F(RpmToolSuite, AnUpgradeCutOnceTheNewCoreIsInPlaceIsFinishedByEitherMedia)
{
    // Where the run is killed: writing the suite's settings file; renaming its use record into
    // place, at the loop's end.
    bool first = true;
    for (const char* point : {"renameat:/6a1c0de5-2b7a-4d11-8c3e-00000000a001$:1", "renameat:.uses:1"}) {
        SCOPED_TRACE(point);
        if (!first) {
            rpm.reset();
            SetUp();
        }
        first = false;
        ASSERT_NO_FATAL_FAILURE(install_first());
        ASSERT_NO_FATAL_FAILURE(make_next_version());
        ASSERT_EQ(rpm->run("--silent answers.cfg", "", walkthrough::killed_at(point)), 128 + 9)
            << pkg->err() << pkg->log();
        ASSERT_EQ(rpm->installed(), "hello-core-1.1-1.noarch\n");
        ASSERT_NE(read_file(rpm->suite_file(".reinstall")), "") << "the kill came after the run's end";

        use_media("1.0");
        ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(whole_suite("1.0"), "") << pkg->log();

        use_media("1.1");
        ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
    }
}

// 1.0's media over an installed 1.1 installs nothing: the run says on the screen that another
// version is installed, which this media does not replace, and which media changes it; 1.1 stays
// whole.
TEST_F(RpmToolSuite, AMediaThatDoesNotReplaceTheInstalledVersionSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    ASSERT_NO_FATAL_FAILURE(make_next_version());
    ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();

    use_media("1.0");
    EXPECT_EQ(rpm->run("--silent answers.cfg"), 2) << pkg->err() << pkg->log();
    EXPECT_NE(pkg->err().find("install: not installed, another version of it is installed, which this media does not "
                              "replace: Hello core (hello-core-1.1-1.noarch.rpm is installed); run that version's media "
                              "to change the installation, or uninstall the suite first\n"),
              std::string::npos)
        << pkg->err();
    EXPECT_EQ(pkg->out().find("Installing Hello"), std::string::npos) << "nothing is installed: " << pkg->out();
    EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
}

// A repair that the rpm tool refuses (the core's %pre fails) fails, though the rpm database still
// holds the package it was to install over: the file the user lost stays missing, and the next
// repair, which the tool makes, puts the suite back whole.
TEST_F(RpmToolSuite, ARepairTheRpmToolRefusesFails)
{
    const std::string fails = pkg->home() + "/pre-fails";
    ASSERT_NO_FATAL_FAILURE(install_first([&](Package& first) {
        first.edit("packages/hello-core.spec", "%post\n", "%pre\ntest ! -e '" + fails + "' || exit 1\n\n%post\n");
    }));
    ASSERT_EQ(::unlink((pkg->suite() + "/bin/hello").c_str()), 0);
    write_file(fails, "");
    EXPECT_EQ(rpm->run("--silent answers.cfg --KEST_MODE repair"), 2) << pkg->out() << pkg->err() << pkg->log();
    EXPECT_EQ(pkg->out().find("repaired"), std::string::npos) << pkg->out();
    EXPECT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\n");

    ::unlink(fails.c_str());
    ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE repair"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(whole_suite("1.0"), "") << pkg->log();
}

// A first install that fails once the core is in place, with an error in a later component's step
// (the suite's folder record cannot be read before the tool's folders are named; the shell runner's
// files cannot be made for the tool's POSTIN), names it; the next run installs the suite and the
// uninstall then leaves none of the folders the rpm tool made, nor the installer data folder.
TEST_F(RpmToolSuite, AFailedFirstInstallLeavesNoFolderToTheUninstall)
{
    walkthrough::own_text(*pkg, "1.0");
    ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
    const std::string home = pkg->home();
    ASSERT_EQ(testsupport::run_shell("cp -a '" + home + "' '" + home + ".fresh'"), 0);
    const walkthrough::Fault cases[] = {
        {"the folder record cannot be read", "open:.folders$:4:EIO", 2, "can not read"},
        {"the shell runner's file cannot be made", "openat:shellexec_init$:6:EIO", 2, "shellexec_init cannot be written"},
    };
    for (const walkthrough::Fault& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + home + "' && cp -a '" + home + ".fresh' '" + home + "'"), 0);
        EXPECT_EQ(rpm->run("--silent answers.cfg", "", walkthrough::faulted_at(c.point)), c.code)
            << pkg->err() << pkg->log();
        const std::string said = walkthrough::one_line(pkg->out() + pkg->err());
        EXPECT_NE(said.find(c.said), std::string::npos) << said;

        ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(rpm->installed(), "");
        EXPECT_EQ(tree(rpm->opt("")), "") << pkg->log();
        EXPECT_NE(access(pkg->suite().c_str(), F_OK), 0) << tree(pkg->suite());
    }
}

// The suite's install folder, a folder of root's in a folder everyone may write (sticky, as /tmp
// is), vanished (a cleaner, a reboot with /tmp in memory) and another user (4242) made it again,
// with `bin` a link to a folder only root may enter: the uninstall, with the rpm tool or the
// engine's own unpacking, refuses the folder with a line naming it before any scriptlet runs or any
// file goes. Nothing of root's where the link leads goes, and the suite stays installed.
TEST_F(RpmToolSuite, AnUninstallRefusesAnInstallFolderAnotherUserMadeAgain)
{
    walkthrough::own_text(*pkg, "1.0");
    ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
    const std::string shared = pkg->home() + "/shared";
    const std::string suite = shared + "/suite";
    const std::string victim = pkg->home() + "/victim";
    write_file(pkg->pkg() + "/shared.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + suite + "\nCOMPONENTS=ALL\n");
    for (const bool rpm_tool : {true, false}) {
        SCOPED_TRACE(rpm_tool ? "the rpm tool" : "the engine's own unpacking");
        if (!rpm_tool)
            EXPECT_EQ(rpm->rpm("-e rpm"), "");
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + shared + "' '" + victim + "' && mkdir -m 1777 '" + shared +
                                         "' && mkdir -m 700 '" + victim + "' && echo root > '" + victim +
                                         "/.hello-home' && echo root > '" + victim + "/hello-tool'"),
                  0);
        ASSERT_EQ(rpm->run("--silent shared.cfg"), 0) << pkg->err() << pkg->log();
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + suite + "' && mkdir '" + suite + "' && ln -s '" + victim + "' '" +
                                         suite + "/bin' && chown -h 4242:4242 '" + suite + "' '" + suite + "/bin'"),
                  0);
        const std::string before = tree(victim);
        EXPECT_EQ(rpm->run("--silent shared.cfg --KEST_MODE uninstall"), 2) << pkg->out() << pkg->log();
        EXPECT_NE(pkg->err().find("the install folder " + suite + " is refused: user 4242 owns " + suite),
                  std::string::npos)
            << pkg->err();
        EXPECT_EQ(tree(victim), before);
        EXPECT_EQ(read_file(victim + "/.hello-home"), "root\n") << "no scriptlet ran";
        EXPECT_EQ(rpm->installed(), rpm_tool ? "hello-core-1.0-1.noarch\n" : "");
        EXPECT_EQ(access(rpm->marker().c_str(), F_OK), 0) << "the suite stays installed";
        // Its own folder again, the uninstall goes through.
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + suite + "' && mkdir '" + suite + "'"), 0);
        EXPECT_EQ(rpm->run("--silent shared.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(rpm->installed(), "");
    }
}

// A linked install folder (a link of root's to a folder of root's) has one name in every mode, the
// one the install records: the folder the link leads to. The install, the repair and the uninstall
// name it so, with the rpm tool and with the engine's own unpacking, and the uninstall leaves
// nothing of the suite in it, no empty folder the packages' files went into either.
TEST_F(RpmToolSuite, ALinkedInstallFolderHasOneNameInEveryMode)
{
    walkthrough::own_text(*pkg, "1.0");
    ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
    const std::string x = pkg->home() + "/x";
    const std::string real = x + "/real/app";
    write_file(pkg->pkg() + "/linked.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + x +
                                              "/link\nCOMPONENTS=ALL\nCONTINUE_WITH_INSTALLDIR_OVERWRITE=yes\n");
    for (const bool rpm_tool : {true, false}) {
        SCOPED_TRACE(rpm_tool ? "the rpm tool" : "the engine's own unpacking");
        if (!rpm_tool)
            EXPECT_EQ(rpm->rpm("-e rpm"), "");
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + x + "' && mkdir -p '" + real + "' && ln -s real/app '" + x + "/link'"),
                  0);
        ASSERT_EQ(rpm->run("--silent linked.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_NE(pkg->out().find("Hello Suite 1.0 installed into " + real + "\n"), std::string::npos) << pkg->out();
        ASSERT_EQ(unlink((real + "/bin/hello").c_str()), 0);
        ASSERT_EQ(rpm->run("--silent linked.cfg --KEST_MODE repair"), 0) << pkg->err() << pkg->log();
        EXPECT_NE(pkg->out().find("Hello Suite 1.0 repaired in " + real + "\n"), std::string::npos) << pkg->out();
        EXPECT_EQ(access((real + "/bin/hello").c_str(), F_OK), 0);
        ASSERT_EQ(rpm->run("--silent linked.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(pkg->out(), "Hello Suite removed from " + real + "\n");
        EXPECT_EQ(tree(x), "./link\n./real\n./real/app\n") << "the folders that were there before stay, empty";
        EXPECT_EQ(rpm->installed(), "");
    }
}

} // namespace
