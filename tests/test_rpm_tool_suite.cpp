// The walk-through suite installed by root with the machine's rpm tool (INSTALL_MODE "RPM", a
// private rpm database: walkthrough::RootRpm), upgraded, repaired and removed. The rpm tool keeps
// the promises of the engine's own unpacking: the new version is in place before the earlier one
// is erased (a failed upgrade: tests/test_failed_upgrade.cpp), a cut repair is finished by the
// next run, and the engine's records (settings, marker, reinstall record) say what the rpm database
// says after every run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "rpm_build.h"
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
        // Nothing went wrong, and the log warns of nothing.
        EXPECT_EQ(pkg->log().find(" - WARN : "), std::string::npos) << pkg->log();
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
        // Every file of the core as the rpm tool installed it (its data; the %config file is the user's).
        const std::string changed = rpm->rpm("-V --nodeps --noscript --noconfig --nomtime --nomode --nouser --nogroup "
                                             "hello-core-" + version + "-1.noarch");
        if (!changed.empty())
            wrong += "the core's files: " + changed;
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

    // Every later run's rpm tool goes through a wrapper that runs `commands` (a shell's, with the
    // real tool as "$real") at the `nth` invocation whose arguments hold `args`, and counts those
    // invocations in the test's home ("matched", a line each).
    void wrap_rpm(const std::string& args, int nth, const std::string& commands)
    {
        const std::string count = pkg->home() + "/matched";
        bind_rpm("case \" $* \" in *\"" + args + "\"*)\n  echo >>'" + count + "'\n  if [ \"$(wc -l <'" + count +
                 "')\" -eq " + std::to_string(nth) + " ]; then " + commands + "; fi ;;\nesac\n");
    }
    // Every later run's rpm tool is a shell script: `body` (the real tool as "$real"), then the real
    // tool with its arguments.
    void bind_rpm(const std::string& body)
    {
        const std::string real = pkg->home() + "/rpm.real";
        const std::string wrapper = pkg->home() + "/rpm-wrapper";
        ASSERT_EQ(testsupport::run_shell("cp \"$(command -v rpm)\" '" + real + "' && command -v rpm >'" + pkg->home() +
                                         "/rpm.path'"),
                  0);
        write_file(wrapper, "#!/bin/sh\nreal='" + real + "'\n" + body + "exec \"$real\" \"$@\"\n");
        ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
        const std::string path = read_file(pkg->home() + "/rpm.path");
        rpm->bind(wrapper, path.substr(0, path.find('\n')));
    }
    std::string matched() const { return read_file(pkg->home() + "/matched"); }

    // A case of a table starts from a fresh package and rpm database (the first one has them).
    void start_case()
    {
        if (m_started) {
            rpm.reset();
            SetUp();
        }
        m_started = true;
    }

    std::unique_ptr<Package> pkg;
    std::unique_ptr<RootRpm> rpm;
    bool m_started = false;
};

// An upgrade by the rpm tool: 1.1 replaces 1.0 in one run, the user's edit in force, the new
// %post's work kept by the earlier version's %preun (it looks at its argument), and the records
// are what the rpm database says: the settings file and the marker, no reinstall record, no line
// of a run cut short. The uninstall then leaves only the user's text and no folder the packages
// made.
TEST_F(RpmToolSuite, AnUpgradeLeavesTheRecordsTheRpmDatabaseHas)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    // 1.1's archive depends on the core: its POSTIN, which notes the core's version, finds 1.1's.
    ASSERT_NO_FATAL_FAILURE(make_next_version([](Package& next) {
        next.edit("packages/hello-tool/.scripts/POSTIN", "/etc/hello-tool.conf\"",
                  "/etc/hello-tool.conf\" &&\n    grep '^# version' \"$LI_KEST_INSTALL_PREFIX/bin/hello\" >> "
                  "\"$LI_KEST_INSTALL_PREFIX/etc/hello-tool.conf\"");
    }));
    // What a rpm tool killed amid its transaction leaves at the staged names of the core's files.
    write_file(pkg->suite() + "/bin/hello;6b234920", "half");

    ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite 1.1 installed into " + pkg->suite() + "\n");
    EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
    EXPECT_NE(read_file(pkg->suite() + "/etc/hello-tool.conf").find("# version 1.1\n"), std::string::npos)
        << "the archive's POSTIN ran before the core's upgrade: " << read_file(pkg->suite() + "/etc/hello-tool.conf");
    EXPECT_NE(access((pkg->suite() + "/bin/hello;6b234920").c_str(), F_OK), 0) << "the staged name stays";
    EXPECT_EQ(pkg->log().find("cut short"), std::string::npos) << "nothing was cut short";
    EXPECT_NE(pkg->log().find("the records say the suite is installed"), std::string::npos);

    write_file(pkg->suite() + "/etc/hello.conf;0a1b2c3d", "half");
    ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite removed from " + pkg->suite() + "\n");
    EXPECT_EQ(rpm->installed(), "");
    EXPECT_EQ(tree(pkg->suite()), "./etc\n./etc/hello.conf.rpmsave\n") << "only the user's text is left";
    EXPECT_EQ(tree(rpm->opt("")), "") << "no record of the suite";
}

// An upgrade whose earlier version's %preun fails installs the new version, names the earlier
// package, which the rpm database still holds, and ends with the warning code, the records those
// of the installed 1.1 but for the reinstall record, which keeps the core for the next run. A run of
// 1.0's media then finishes the work in its version, as after a cut upgrade: 1.0 whole, 1.1 erased,
// the user's edit in force; the next run of 1.1's media upgrades the suite again.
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
    EXPECT_EQ(whole_suite("1.1"), "the rpm database holds: " + rpm->installed() + "a reinstall record: " +
                                      read_file(rpm->suite_file(".reinstall")))
        << pkg->log();
    EXPECT_NE(read_file(rpm->suite_file(".reinstall")).find("hello_core\t"), std::string::npos) << "the core is not recorded";

    ::unlink(fails.c_str());
    for (const std::string version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version + "'s media");
        use_media(version);
        ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite " + version + " installed into " + pkg->suite() + "\n");
        EXPECT_EQ(whole_suite(version), "") << pkg->log();
    }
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
// waits for the next run) ends with the warning code and names it, one whose component-upgrade
// record cannot be written with the error code, and so does one whose shell runner cannot write its
// file for 1.1's archive's POSTIN once the core's upgrade is in place (the run ends there, with no
// rollback: the reinstall record stays, and 1.0's archive is put back): none says the suite is
// installed. The next run of 1.1's media finishes the work: 1.1 whole, the user's edit in force.
TEST_F(RpmToolSuite, AFaultedUpgradeSaysWhatFailedAndTheNextRunFinishesIt)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    ASSERT_NO_FATAL_FAILURE(make_next_version());
    // 1.0 installed, as each case starts from: the test's home holds the rpm database, /opt and the
    // suite.
    const std::string home = pkg->home();
    ASSERT_EQ(testsupport::run_shell("cp -a '" + home + "' '" + home + ".1.0'"), 0);
    struct Case {
        walkthrough::Fault fault;
        bool recorded;  // the reinstall record stays for the next run
    };
    const Case cases[] = {
        {{"the shell runner's file cannot be made for 1.1's archive's POSTIN", "unlinkat:shellexec_init$:6:13", 2,
          "shellexec_init cannot be written"},
         true},
        {{"the earlier archive's list file cannot be removed", "unlink:/.hello-tool-1.0.tgz.log$:1:13", 3,
          "the removal of hello-tool-1.0.tgz is not finished: the next run finishes it"},
         false},
        {{"the component-upgrade record cannot be written", "renameat:/component_upgrade/:1:EIO", 2,
          "component_upgrade/hello_tool__1 cannot be written"},
         false},
    };
    for (const Case& row : cases) {
        const walkthrough::Fault& c = row.fault;
        SCOPED_TRACE(c.what);
        ASSERT_EQ(testsupport::run_shell("rm -rf '" + home + "' && cp -a '" + home + ".1.0' '" + home + "'"), 0);
        ASSERT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\n");
        EXPECT_EQ(rpm->run("--silent answers.cfg", "", walkthrough::faulted_at(c.point)), c.code)
            << pkg->err() << pkg->log();
        const std::string said = walkthrough::one_line(pkg->out() + pkg->err());
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("installed into"), std::string::npos) << said;
        EXPECT_EQ(access(rpm->suite_file(".reinstall").c_str(), F_OK) == 0, row.recorded) << pkg->log();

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
    EXPECT_NE(pkg->err().find("install: the installation ended with an error: another version of it is installed, "
                              "which this media does not replace: Hello core (hello-core-1.1-1.noarch.rpm is "
                              "installed) (see "),
              std::string::npos)
        << "the closing line names it: " << pkg->err();
    EXPECT_EQ(pkg->out().find("Installing Hello"), std::string::npos) << "nothing is installed: " << pkg->out();
    EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
}

// A core package whose NAME is not the product code the media gives for it (the maker's mistake)
// is refused before the rpm tool installs it, in a first install, an upgrade (the media's product
// code wrong) and a repair (the package file's NAME wrong): the run fails naming the file, its NAME
// and the product code, the rpm database holds what it held (the tool would install it, and the
// uninstall, looking for the product code, would leave it), and an installed suite stays whole.
TEST_F(RpmToolSuite, APackageTheMediaNamesWronglyIsRefused)
{
    const std::string misnamed = std::string(" ") + walkthrough::kMisnamedCore;
    struct Case {
        const char* what;
        const char* before;  // the version installed first ("" none)
        const char* args;
        const char* file;    // the package file refused
        std::string said;    // after its path
    };
    const Case cases[] = {
        {"a first install", "", "--silent answers.cfg", "hello-core-1.0-1.noarch.rpm", misnamed},
        {"an upgrade", "1.0", "--silent answers.cfg", "hello-core-1.1-1.noarch.rpm", misnamed},
        {"a repair", "1.0", "--silent answers.cfg --KEST_MODE repair", "hello-core-1.0-1.noarch.rpm",
         " is refused: its name \"hello-cora\" is not the product code \"hello-core\" the media gives for it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        if (*c.before) {
            ASSERT_NO_FATAL_FAILURE(install_first());
        }
        const std::string file = pkg->pkg() + "/packages/" + c.file;
        if (std::string(c.args).find("repair") != std::string::npos) {
            ASSERT_TRUE(testsupport::rpm_rename(file, "hello-core", "hello-cora"));
        } else {
            if (std::string(c.file).find("1.1") != std::string::npos) {
                ASSERT_NO_FATAL_FAILURE(make_next_version());
            }
            walkthrough::misname_core(*pkg);
        }
        EXPECT_EQ(rpm->run(c.args), 2) << pkg->out() << pkg->err() << pkg->log();
        const std::string said = walkthrough::one_line(pkg->out() + pkg->err());
        EXPECT_NE(said.find("the package file " + file + c.said), std::string::npos) << said;
        if (*c.before) {
            EXPECT_EQ(whole_suite(c.before), "") << pkg->log();
        } else {
            EXPECT_EQ(rpm->installed(), "") << pkg->log();
        }
    }
}

// The tool's messages are read for what they say (a package not installed, a failed %post): a run
// in another language has the tool speak the C locale all the same.
TEST_F(RpmToolSuite, TheRpmToolRunsInTheCLocaleWhateverTheRunsLanguage)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    ASSERT_NO_FATAL_FAILURE(wrap_rpm(" ", 1, "[ \"$LC_ALL\" = C ] || exit 9"));
    EXPECT_EQ(rpm->run("--silent answers.cfg --KEST_MODE repair", "",
                       "MORVA_STATISTICS_DISABLE=1 LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8"),
              0)
        << pkg->err() << pkg->log();
    EXPECT_FALSE(matched().empty()) << "the tool ran";
    EXPECT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\n");
}

// An uninstall whose rpm tool removed the core's files but could not take the package out of its
// database (a write of its database that fails: the tool says 0) has not finished the removal: the
// run says so, with the warning code, instead of a removal that failed, keeps the suite's records
// and marks the core in the reinstall record; the next uninstall finishes it, and so does a run of
// the media, which installs the core again whole. One whose tool removed nothing (the core's
// %preun fails) says that the removal failed and marks nothing, and the next uninstall removes the
// suite all the same.
TEST_F(RpmToolSuite, AnEraseThatLeftThePackageInTheDatabaseIsFinishedByTheNextRun)
{
    // The writes of the tool's database after the first 16 (those that size its shared memory)
    // fail, the first of them once it removed the files.
    const char db_write_fails[] =
        "exec strace -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=EACCES:when=17+ \"$real\" \"$@\"";
    const char not_finished[] = "the removal of hello-core-1.0-1.noarch.rpm is not finished: the next run finishes it";
    struct Case {
        const char* what;
        bool preun_fails;     // the core's %preun fails (while its flag file is there)
        const char* wrapped;  // what the wrapper runs for the tool's erase ("" the tool itself)
        bool install_next;    // the media runs next (else the uninstall)
        const char* said;
    };
    const Case cases[] = {
        {"the tool's write of its database fails", false, db_write_fails, false, not_finished},
        {"the tool's write of its database fails, the media next", false, db_write_fails, true, not_finished},
        // Killed between the move of the edited %config file to .rpmsave and the first removal:
        // the verify leaves %config files out, the move is what shows.
        {"the tool killed once it saved the user's %config file", false,
         "exec strace -o /dev/null -e trace=unlinkat "
         "-e inject=unlinkat:signal=SIGKILL:when=1 \"$real\" \"$@\"",
         false, not_finished},
        {"the tool killed once it saved the user's %config file, the media next", false,
         "exec strace -o /dev/null -e trace=unlinkat "
         "-e inject=unlinkat:signal=SIGKILL:when=1 \"$real\" \"$@\"",
         true, not_finished},
        {"the core's %preun fails", true, "", false, "Hello core is not removed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        const std::string flag = pkg->home() + "/preun-fails";
        ASSERT_NO_FATAL_FAILURE(install_first([&](Package& first) {
            first.edit("packages/hello-core.spec", "%preun\n", "%preun\ntest ! -e '" + flag + "' || exit 1\n");
        }));
        if (c.preun_fails)
            write_file(flag, "");
        if (*c.wrapped) {
            ASSERT_NO_FATAL_FAILURE(wrap_rpm(" -e ", 1, c.wrapped));
        }
        EXPECT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 3) << pkg->err() << pkg->log();
        const std::string said = walkthrough::one_line(pkg->out() + pkg->err());
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find(c.preun_fails ? "is not finished" : "its removal failed"), std::string::npos) << said;
        EXPECT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\n");
        EXPECT_EQ(access(rpm->marker().c_str(), F_OK), 0) << "the suite's records stay";
        EXPECT_EQ(read_file(rpm->suite_file(".reinstall")).find("hello_core\t") == 0, !c.preun_fails)
            << read_file(rpm->suite_file(".reinstall"));

        ::unlink(flag.c_str());
        if (c.install_next) {
            ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
            EXPECT_EQ(rpm->rpm("-V --nodeps --noscript hello-core-1.0-1.noarch"), "") << "the core is whole";
            EXPECT_EQ(access(rpm->suite_file(".reinstall").c_str(), F_OK), -1);
        }
        ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(rpm->installed(), "");
        EXPECT_EQ(access(rpm->marker().c_str(), F_OK), -1);
        EXPECT_EQ(access(rpm->suite_file(".reinstall").c_str(), F_OK), -1);
    }
}

// An erase that takes the core out of the rpm database but leaves files of it (the tool could not
// remove one; or it left them all, as --justdb does) is finished by the engine as the erase would
// have done it: the files go, the user's edit of the %config file is saved as hello.conf.rpmsave,
// and the uninstall says the suite is removed with nothing of the core left.
TEST_F(RpmToolSuite, AnEraseThatLeftFilesOfThePackageIsFinished)
{
    struct Case {
        const char* what;
        const char* wrapped;  // what the wrapper runs for the tool's erase
        const char* bin;      // what stays in bin/: what %post made, where the tool runs no %preun
    };
    const Case cases[] = {
        {"one removal fails", "exec strace -o /dev/null -e trace=unlinkat -e inject=unlinkat:error=EACCES:when=1 \"$real\" \"$@\"", ""},
        {"the files are all left", "exec \"$real\" --justdb \"$@\"", "./.hello-home\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        ASSERT_NO_FATAL_FAILURE(install_first());
        ASSERT_NO_FATAL_FAILURE(wrap_rpm(" -e ", 1, c.wrapped));
        EXPECT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
        ASSERT_EQ(matched(), "\n") << "the wrapper did not run";
        EXPECT_EQ(rpm->installed(), "");
        EXPECT_EQ(read_file(pkg->suite() + "/etc/hello.conf.rpmsave"), kEdit) << tree(pkg->suite());
        EXPECT_EQ(tree(pkg->suite() + "/etc"), "./hello.conf.rpmsave\n");
        EXPECT_EQ(tree(pkg->suite() + "/bin"), c.bin) << pkg->log();
    }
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

// A command of the rpm tool that ends with 0 once it took the record of the core it installs over out
// of the rpm database and wrote none (its database write failed; the wrapper erases the new record
// with --justdb): the repair's install over itself, the install again of a core whose %post failed,
// the upgrade. The core is removed by the run, which names it and ends with the error code: its
// files go but for the user's edit, and the reinstall record keeps it, so that the next run of
// either media installs it again whole, the user's edit in force and the package's text beside it
// (.rpmnew), as an upgrade leaves them. The uninstall then leaves only those two texts.
TEST_F(RpmToolSuite, ACoreWhoseRecordTheToolLostIsInstalledAgainByTheNextRun)
{
    struct Case {
        const char* what;
        const char* args;   // the tool's command whose record is lost
        const char* mode;   // the faulted run's KEST_MODE, and the next runs', or ""
        std::vector<std::string> next;  // the media of the runs after it, in turn
    };
    const Case cases[] = {
        {"a repair, a repair next", " -ivh ", "repair", {"1.0"}},
        {"the install again of a core whose %post failed", " -ivh ", "", {"1.0"}},
        {"an upgrade, the earlier media next", " -Uvh ", "", {"1.0", "1.1"}},
        {"an upgrade, its media next", " -Uvh ", "", {"1.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        const bool upgrade = std::string(c.args) == " -Uvh ";
        const bool post = !upgrade && !*c.mode;
        const std::string flag = pkg->home() + "/post-fails";
        if (post) {
            walkthrough::own_text(*pkg, "1.0");
            pkg->edit("packages/hello-core.spec", "%post\n",
                      "%post\nif [ -e '" + flag + "' ]; then rm -f '" + flag + "'; exit 7; fi\n");
            ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
            write_file(flag, "");
            ASSERT_EQ(rpm->run("--silent answers.cfg"), 3) << pkg->err() << pkg->log();
            write_file(pkg->suite() + "/etc/hello.conf", kEdit);
        } else {
            ASSERT_NO_FATAL_FAILURE(install_first());
        }
        if (upgrade) {
            ASSERT_NO_FATAL_FAILURE(make_next_version());
        }
        if (*c.mode) {
            ASSERT_EQ(::unlink((pkg->suite() + "/bin/hello").c_str()), 0);
        }
        const std::string written = std::string("hello-core-") + (upgrade ? "1.1" : "1.0") + "-1.noarch";
        ASSERT_NO_FATAL_FAILURE(wrap_rpm(c.args, 1,
                                         "\"$real\" \"$@\"; \"$real\" -e --justdb --nodeps --noscripts " + written +
                                             " >/dev/null 2>&1; exit 0"));

        const std::string run = std::string("--silent answers.cfg") + (*c.mode ? " --KEST_MODE " : "") + c.mode;
        EXPECT_EQ(rpm->run(run), 2)
            << pkg->out() << pkg->err() << pkg->log();
        ASSERT_EQ(matched(), "\n") << "the wrapper did not run";
        EXPECT_NE(pkg->err().find("install: removed by this run and not installed again: hello-core-1.0-1.noarch\n"),
                  std::string::npos)
            << pkg->err();
        EXPECT_EQ(rpm->installed(), "");
        EXPECT_EQ(tree(pkg->suite() + "/bin").find("./hello\n"), std::string::npos) << tree(pkg->suite());
        EXPECT_EQ(read_file(pkg->suite() + "/etc/hello.conf"), kEdit);
        EXPECT_NE(read_file(rpm->suite_file(".reinstall")).find("hello_core\t"), std::string::npos)
            << "the core is not recorded: " << read_file(rpm->suite_file(".reinstall"));

        for (const std::string& version : c.next) {
            SCOPED_TRACE(version + "'s media");
            if (upgrade)
                use_media(version);
            ASSERT_EQ(rpm->run(run), 0) << pkg->err() << pkg->log();
            EXPECT_EQ(whole_suite(version), "") << pkg->log();
        }
        ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(rpm->installed(), "");
        EXPECT_EQ(tree(pkg->suite()), "./etc\n./etc/hello.conf.rpmnew\n./etc/hello.conf.rpmsave\n");
    }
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

// A run over an installed suite uses the back-end the suite was installed with, whoever runs it:
// root's suite unpacked by the engine (asked for at its install) is upgraded by the engine where the
// rpm tool is there, an ordinary user's suite put into their own rpm database by the rpm tool is
// upgraded by the tool. A run that asks for the other one is refused before anything changes, with
// a line naming the suite's; the uninstall removes the suite from its back-end.
TEST_F(RpmToolSuite, ARunOverTheSuiteKeepsItsBackEnd)
{
    struct Case {
        const char* what;
        bool root;
        const char* first;  // the back-end the install asks for
        const char* other;
    };
    const Case cases[] = {
        {"root, the engine's own unpacking", true, "NONRPM", "RPM"},
        {"an ordinary user with an rpm database of their own", false, "RPM", "NONRPM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        const auto run = [&](const std::string& args) { return c.root ? rpm->run(args) : pkg->run(args); };
        const std::string data = c.root ? rpm->data() : pkg->home() + "/morva/.kest/" + get_hostname();
        const std::string settings = data + "/settings/6a1c0de5-2b7a-4d11-8c3e-00000000a001";
        // What each back-end holds of the core.
        const auto held = [&]() {
            return "rpm: " + rpm->installed() + "engine: " + read_file(data + "/db/morva_zqn_products.db");
        };
        const auto core_in = [&](const std::string& version) {
            const std::string id = "hello-core-" + version + "-1.noarch";
            return std::string(c.first) == "RPM"
                       ? "rpm: " + id + "\nengine: "
                       : "rpm: engine: <:hello-core:" + id + ".rpm:" + pkg->suite() + ":." + id + ".rpm.log:>\n";
        };
        walkthrough::own_text(*pkg, "1.0");
        ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        ASSERT_EQ(run(std::string("--silent answers.cfg --INSTALL_MODE ") + c.first), 0) << pkg->err() << pkg->log();
        ASSERT_EQ(held(), core_in("1.0"));
        ASSERT_NO_FATAL_FAILURE(make_next_version());

        ASSERT_EQ(run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(held(), core_in("1.1")) << pkg->log();
        EXPECT_NE(read_file(settings).find(std::string("INSTALL_MODE=") + c.first + "\n"), std::string::npos);

        const std::string before = tree(pkg->home());
        EXPECT_EQ(run(std::string("--silent answers.cfg --INSTALL_MODE ") + c.other), 2) << pkg->err() << pkg->log();
        EXPECT_NE(walkthrough::one_line(pkg->out() + pkg->err())
                      .find(std::string("the suite is installed with ") +
                            (std::string(c.first) == "RPM" ? "the rpm tool" : "the engine's own unpacking") +
                            " (INSTALL_MODE " + c.first + ")"),
                  std::string::npos)
            << pkg->out() << pkg->err();
        EXPECT_EQ(tree(pkg->home()), before) << "the refused run changed something";
        EXPECT_EQ(held(), core_in("1.1"));
        // The answer file asks as the command line does.
        write_file(pkg->pkg() + "/other.cfg", read_file(pkg->pkg() + "/answers.cfg") + "INSTALL_MODE=" + c.other + "\n");
        EXPECT_EQ(run("--silent other.cfg"), 2) << pkg->err() << pkg->log();
        EXPECT_NE(walkthrough::one_line(pkg->out() + pkg->err()).find(std::string("INSTALL_MODE ") + c.other + " is refused"),
                  std::string::npos)
            << pkg->out() << pkg->err();
        EXPECT_EQ(held(), core_in("1.1"));
        // A step of the package that sets the other one after the records decided moves nothing: a
        // repair and a modify work in the suite's back-end, and the settings keep it.
        pkg->edit("steps.xml", "func=\"kest_configure_products_list\">",
                  std::string("func=\"kest_configure_products_list\">\n      <set property=\"INSTALL_MODE\" value=\"") +
                      c.other + "\"/>");
        EXPECT_EQ(run("--silent answers.cfg --KEST_MODE repair"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(held(), core_in("1.1")) << pkg->log();
        EXPECT_NE(read_file(settings).find(std::string("INSTALL_MODE=") + c.first + "\n"), std::string::npos);

        ASSERT_EQ(run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(held(), "rpm: engine: ") << pkg->log();
        EXPECT_EQ(tree(pkg->suite()), "");
    }
}

// What the engine's finishing of such an erase leaves: a file of the package that the tool never
// put in place (documentation it excludes) where the user keeps a file of their own, and the user's
// link at the %config file's name, which goes aside as hello.conf.rpmsave as the tool's erase
// saves it, its target untouched.
TEST_F(RpmToolSuite, AnEraseTheEngineFinishesTakesOnlyWhatTheToolPutInPlace)
{
    ASSERT_EQ(testsupport::run_shell("echo '%_excludedocs 1' >> '" + pkg->home() + "/.rpmmacros'"), 0);
    ASSERT_NO_FATAL_FAILURE(install_first([](Package& p) {
        p.edit("packages/hello-core.spec", "cp -R %{hello_source}/. %{buildroot}/opt/hello/\n",
               "cp -R %{hello_source}/. %{buildroot}/opt/hello/\nmkdir -p %{buildroot}/opt/hello/doc && echo doc > "
               "%{buildroot}/opt/hello/doc/NOTES\n");
        p.edit("packages/hello-core.spec", "%files\n", "%files\n%doc /opt/hello/doc/NOTES\n");
    }));
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + pkg->suite() + "/doc'"), 0);
    write_file(pkg->suite() + "/doc/NOTES", "the user's own notes\n");
    write_file(pkg->home() + "/my.conf", kEdit);
    ASSERT_EQ(::unlink((pkg->suite() + "/etc/hello.conf").c_str()), 0);
    ASSERT_EQ(::symlink((pkg->home() + "/my.conf").c_str(), (pkg->suite() + "/etc/hello.conf").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(wrap_rpm(" -e ", 1, "exec \"$real\" --justdb \"$@\""));

    EXPECT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(rpm->installed(), "");
    EXPECT_EQ(read_file(pkg->suite() + "/doc/NOTES"), "the user's own notes\n");
    struct stat st {};
    EXPECT_EQ(::lstat((pkg->suite() + "/etc/hello.conf.rpmsave").c_str(), &st), 0) << tree(pkg->suite());
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(pkg->home() + "/my.conf"), kEdit);
    EXPECT_EQ(tree(pkg->suite() + "/bin"), "./.hello-home\n");
}

// The install again of a core whose %post failed, refused by the rpm tool (its %pre fails): the
// database and the files stay as they were, so the run says nothing of removing what it installed;
// it fails naming the core, the mark stays, and the run after it installs the core again.
TEST_F(RpmToolSuite, AFailedPostsPackageTheToolRefusesToInstallAgainStaysAsItWas)
{
    const std::string post_fails = pkg->home() + "/post-fails";
    const std::string pre_fails = pkg->home() + "/pre-fails";
    walkthrough::own_text(*pkg, "1.0");
    pkg->edit("packages/hello-core.spec", "%post\n",
              "%pre\ntest ! -e '" + pre_fails + "' || exit 1\n\n%post\nif [ -e '" + post_fails + "' ]; then rm -f '" +
                  post_fails + "'; exit 7; fi\n");
    ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
    write_file(post_fails, "");
    ASSERT_EQ(rpm->run("--silent answers.cfg"), 3) << pkg->err() << pkg->log();
    write_file(pre_fails, "");
    EXPECT_EQ(rpm->run("--silent answers.cfg"), 2) << pkg->out() << pkg->err() << pkg->log();
    EXPECT_EQ((pkg->out() + pkg->err()).find("installed so far"), std::string::npos) << pkg->out() << pkg->err();
    EXPECT_NE((pkg->out() + pkg->err()).find("Hello core"), std::string::npos) << pkg->out() << pkg->err();
    EXPECT_EQ(rpm->installed(), "hello-core-1.0-1.noarch\n");
    EXPECT_NE(read_file(rpm->suite_file(".reinstall")).find("hello_core\t"), std::string::npos);
    ::unlink(pre_fails.c_str());
    EXPECT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->out() << pkg->err() << pkg->log();
    EXPECT_NE(access(rpm->suite_file(".reinstall").c_str(), F_OK), 0);
}

// A %post of the core that fails or is killed after a complete install (or the rpm tool killed
// during it, which then says nothing of it), with the rpm tool and with the engine's own
// unpacking, at a first install and at an upgrade: the core stays installed and
// recorded, the run ends with the warning code and names it, and the next run (of the same media,
// of the other version's, or a repair) installs the core again, so that its %post runs: it ends
// with 0, and no reinstall record is left.
TEST_F(RpmToolSuite, AFailedPostIsNamedAndTheNextRunInstallsThePackageAgain)
{
    struct Case {
        const char* what;
        const char* mode;     // INSTALL_MODE
        bool upgrade;         // 1.1's %post fails at the upgrade of 1.0, else 1.0's at the first install
        const char* fails;    // how the %post ends
        const char* said;     // the part of the warning
        const char* next;     // the next run: its media's version, and its mode
        const char* next_mode;
    };
    const Case cases[] = {
        {"the rpm tool, a first install, a repair next", "RPM", false, "exit 7",
         "Hello core is installed, but its POSTIN failed (exit code 7)", "1.0", "repair"},
        {"the rpm tool, an upgrade, killed", "RPM", true, "kill -9 $$",
         "Hello core is installed, but its POSTIN failed (signal 9)", "1.1", ""},
        {"the rpm tool itself killed during the %post, a first install", "RPM", false, "kill -9 $PPID; exit 1",
         "Hello core is installed, but its POSTIN failed (its exit status is unknown)", "1.0", ""},
        {"the rpm tool, an upgrade, the earlier media next", "RPM", true, "exit 7",
         "Hello core is installed, but its POSTIN failed (exit code 7)", "1.0", ""},
        {"the engine's own unpacking, a first install, killed", "NONRPM", false, "kill -9 $$",
         "Hello core is installed, but its POSTIN failed (exit code 137)", "1.0", ""},
        {"the engine's own unpacking, an upgrade, a repair next", "NONRPM", true, "exit 7",
         "Hello core is installed, but its POSTIN failed (exit code 7)", "1.1", "repair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        const std::string flag = pkg->home() + "/post-fails";
        const std::string home_file = pkg->suite() + "/bin/.hello-home";
        const auto change = [&](Package& p) {
            p.edit("packages/hello-core.spec", "%post\n",
                   "%post\nif [ -e '" + flag + "' ]; then rm -f '" + flag + "' \"$RPM_INSTALL_PREFIX/bin/.hello-home\"; " +
                       c.fails + "; fi\n");
        };
        const std::string install = std::string("--silent answers.cfg --INSTALL_MODE ") + c.mode;
        walkthrough::own_text(*pkg, "1.0");
        change(*pkg);
        ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        if (c.upgrade) {
            ASSERT_EQ(rpm->run(install), 0) << pkg->err() << pkg->log();
            ASSERT_NO_FATAL_FAILURE(make_next_version(change));
        }
        write_file(flag, "");
        const std::string version = c.upgrade ? "1.1" : "1.0";
        EXPECT_EQ(rpm->run(install), 3) << pkg->out() << pkg->err() << pkg->log();
        EXPECT_EQ(walkthrough::one_line(pkg->out() + pkg->err()),
                  std::string("install: the installation ended with a warning: ") + c.said +
                      " (see install.log), exit code 3 ");
        EXPECT_EQ(access(flag.c_str(), F_OK), -1) << "the %post did not run";
        EXPECT_EQ(read_file(home_file), "");
        const std::string id = "hello-core-" + version + "-1.noarch";
        EXPECT_EQ(std::string(c.mode) == "RPM" ? rpm->installed()
                                                : read_file(rpm->data() + "/db/morva_zqn_products.db"),
                  std::string(c.mode) == "RPM"
                      ? id + "\n"
                      : "<:hello-core:" + id + ".rpm:" + pkg->suite() + ":." + id + ".rpm.log:>\n");
        EXPECT_NE(read_file(rpm->suite_file(".reinstall")), "");

        if (c.upgrade && std::string(c.next) == "1.0")
            use_media("1.0");
        EXPECT_EQ(rpm->run(std::string("--silent answers.cfg") + (*c.next_mode ? " --KEST_MODE " : "") + c.next_mode),
                  0)
            << pkg->out() << pkg->err() << pkg->log();
        EXPECT_EQ(read_file(home_file), pkg->suite() + "\n") << "the %post ran again";
        EXPECT_EQ(read_file(pkg->suite() + "/bin/hello").find(std::string("# version ") + c.next + "\n") !=
                      std::string::npos,
                  true);
        EXPECT_NE(access(rpm->suite_file(".reinstall").c_str(), F_OK), 0) << read_file(rpm->suite_file(".reinstall"));
        if (std::string(c.mode) == "RPM") {
            EXPECT_EQ(rpm->installed(), std::string("hello-core-") + c.next + "-1.noarch\n");
        }
        // Nothing is left to do: the run after it says so, and changes nothing.
        EXPECT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->out() << pkg->err() << pkg->log();
        EXPECT_EQ(pkg->log().find("installed again"), std::string::npos) << pkg->log();
    }
}

// The next run after a failed %post, with media whose core cannot be installed (its package file
// damaged, or named otherwise than the media's product code): the core is not installed again, and
// nothing of it is removed or erased first; the run fails naming the package file, and the core
// stays installed and marked, so that a run with good media installs it again.
TEST_F(RpmToolSuite, ARunThatInstallsAFailedPostsPackageAgainChecksItsFileFirst)
{
    struct Case {
        const char* what;
        const char* mode;  // INSTALL_MODE
        bool misnamed;     // the media's product code is not the package's NAME, else the file is damaged
    };
    const Case cases[] = {
        {"the rpm tool, a damaged package file", "RPM", false},
        {"the rpm tool, a misnamed package", "RPM", true},
        {"the engine's own unpacking, a damaged package file", "NONRPM", false},
        {"the engine's own unpacking, a misnamed package", "NONRPM", true},
    };
    const std::string file = "hello-core-1.0-1.noarch.rpm";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        const std::string flag = pkg->home() + "/post-fails";
        const std::string home_file = pkg->suite() + "/bin/.hello-home";
        const std::string package = pkg->pkg() + "/packages/" + file;
        walkthrough::own_text(*pkg, "1.0");
        pkg->edit("packages/hello-core.spec", "%post\n",
                  "%post\nif [ -e '" + flag + "' ]; then rm -f '" + flag + "' \"$RPM_INSTALL_PREFIX/bin/.hello-home\"; exit 7; fi\n");
        ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        write_file(flag, "");
        const std::string install = std::string("--silent answers.cfg --INSTALL_MODE ") + c.mode;
        ASSERT_EQ(rpm->run(install), 3) << pkg->out() << pkg->err() << pkg->log();
        const std::string held = std::string(c.mode) == "RPM" ? rpm->installed()
                                                              : read_file(rpm->data() + "/db/morva_zqn_products.db");
        const std::string record = read_file(rpm->suite_file(".reinstall"));
        ASSERT_NE(record.find("\tPOSTIN\t"), std::string::npos) << record;
        const std::string good = read_file(package);
        if (c.misnamed) {
            walkthrough::misname_core(*pkg);
        } else {
            ASSERT_NO_FATAL_FAILURE(walkthrough::damage_package(*pkg, file));
        }
        const std::string before = tree(pkg->suite());

        EXPECT_EQ(rpm->run(install), 2) << pkg->out() << pkg->err() << pkg->log();
        const std::string said = walkthrough::one_line(pkg->out() + pkg->err());
        EXPECT_NE(said.find("the package file " + package + " " +
                            (c.misnamed ? std::string(walkthrough::kMisnamedCore) : std::string("is damaged: "))),
                  std::string::npos)
            << said;
        EXPECT_EQ(tree(pkg->suite()), before) << pkg->log();
        EXPECT_EQ(std::string(c.mode) == "RPM" ? rpm->installed() : read_file(rpm->data() + "/db/morva_zqn_products.db"),
                  held)
            << pkg->log();
        EXPECT_EQ(read_file(rpm->suite_file(".reinstall")), record);

        // Good media again: the core is installed again, and its %post runs.
        if (c.misnamed) {
            pkg->edit("mediaconfig.xml", "<RPMProductCode>hello-kore<", "<RPMProductCode>hello-core<");
            ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        }
        write_file(package, good);
        EXPECT_EQ(rpm->run(install), 0) << pkg->out() << pkg->err() << pkg->log();
        EXPECT_EQ(read_file(home_file), pkg->suite() + "\n") << "the %post ran again";
        EXPECT_NE(access(rpm->suite_file(".reinstall").c_str(), F_OK), 0) << read_file(rpm->suite_file(".reinstall"));
    }
}

// A modify after a failed %post, in both back-ends: one that keeps the core installs it again, so
// that its %post runs; one that drops it (the core made optional) removes it. Either way no mark
// is left.
TEST_F(RpmToolSuite, AModifyInstallsAgainOrDropsAPackageWhosePostFailed)
{
    struct Case {
        const char* mode;  // INSTALL_MODE
        bool keep;         // the modify keeps the core, else drops it
    };
    for (const Case& c : {Case{"RPM", true}, Case{"RPM", false}, Case{"NONRPM", true}, Case{"NONRPM", false}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.keep ? ", kept" : ", dropped"));
        start_case();
        const std::string flag = pkg->home() + "/post-fails";
        const std::string home_file = pkg->suite() + "/bin/.hello-home";
        walkthrough::own_text(*pkg, "1.0");
        pkg->edit("packages/hello-core.spec", "%post\n",
                  "%post\nif [ -e '" + flag + "' ]; then rm -f '" + flag + "' \"$RPM_INSTALL_PREFIX/bin/.hello-home\"; exit 7; fi\n");
        if (!c.keep) {
            pkg->edit("mediaconfig.xml", "mandatory=\"1\"", "mandatory=\"0\"");
            pkg->edit("mediaconfig.xml", " depend=\"1.1\"", "");
        }
        ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        write_file(flag, "");
        ASSERT_EQ(rpm->run(std::string("--silent answers.cfg --INSTALL_MODE ") + c.mode), 3)
            << pkg->out() << pkg->err() << pkg->log();
        ASSERT_NE(read_file(rpm->suite_file(".reinstall")).find("\tPOSTIN\t"), std::string::npos);

        const std::string kept = c.keep ? "hello_core" : "hello_tool";
        write_file(pkg->pkg() + "/modify.cfg", "KEST_INSTALL_DIR=" + pkg->suite() + "\nCOMPONENTS=" + kept + "\n");
        EXPECT_EQ(rpm->run("--silent modify.cfg --KEST_MODE modify"), 0) << pkg->out() << pkg->err() << pkg->log();
        EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite 1.0 in " + pkg->suite() + " changed\n");
        const std::string held = std::string(c.mode) == "RPM" ? rpm->installed()
                                                              : read_file(rpm->data() + "/db/morva_zqn_products.db");
        EXPECT_EQ(held.find("hello-core-1.0-1.noarch") != std::string::npos, c.keep) << held << pkg->log();
        EXPECT_EQ(access((pkg->suite() + "/bin/hello").c_str(), F_OK) == 0, c.keep);
        EXPECT_EQ(access((pkg->suite() + "/bin/hello-tool").c_str(), F_OK) == 0, !c.keep);
        if (c.keep) {
            EXPECT_EQ(read_file(home_file), pkg->suite() + "\n") << "the %post ran again";
        }
        EXPECT_NE(access(rpm->suite_file(".reinstall").c_str(), F_OK), 0) << read_file(rpm->suite_file(".reinstall"));
        // Nothing is left to do.
        EXPECT_EQ(rpm->run("--silent modify.cfg --KEST_MODE modify"), 0) << pkg->out() << pkg->err() << pkg->log();
        EXPECT_EQ(pkg->out() + pkg->err(),
                  "Hello Suite 1.0 in " + pkg->suite() + " has the components asked for: nothing to change\n");
    }
}

// The rpm tool's processes killed by a wrapper bound over the rpm program, at the Nth invocation
// whose arguments match: the shell the engine starts for the upgrade killed while the tool goes on
// (the engine waits for every process of the tool's group before it reads the rpm database, and
// says what the database holds then), or the tool itself killed at the query of the package file
// the install makes (asked again, never taken for a package it cannot read, which the tool would
// install beside the earlier version). Either way the upgrade gets in place and the run ends as
// one that went well.
TEST_F(RpmToolSuite, TheToolsProcessesKilledAreWaitedForAndAskedAgain)
{
    struct Case {
        const char* what;
        const char* args;   // what the invocation's arguments hold
        int nth;            // the matching invocation killed
        const char* kill;   // the wrapper's commands
        const char* logged; // a line of the log that says what the engine did
    };
    const Case cases[] = {
        {"the upgrade's shell killed", " -Uvh ", 1, "kill -9 $PPID; sleep 2", "still runs"},
        {"the package file's query killed", " -qp ", 2, "kill -9 $$", "it is asked again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        ASSERT_NO_FATAL_FAILURE(install_first());
        ASSERT_NO_FATAL_FAILURE(make_next_version());
        ASSERT_NO_FATAL_FAILURE(wrap_rpm(c.args, c.nth, c.kill));

        ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->out() << pkg->err() << pkg->log();
        EXPECT_GE(matched().size(), static_cast<size_t>(c.nth)) << "the wrapper did not kill";
        EXPECT_NE(pkg->log().find(c.logged), std::string::npos) << pkg->log();
        EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
        EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite 1.1 installed into " + pkg->suite() + "\n");
    }
}

// A tool that cannot read the file naming the user's own database (~/.rpmmacros) reads another
// one and says nothing of it. Past the probe, which finds the database, every command names it:
// a repair, an upgrade and an uninstall whose every later tool meets another HOME, with a
// .rpmmacros naming an empty database, still read and change the suite's own. A tool that never
// leads to a database of its own, the probe's too, refuses the run before anything changes.
TEST_F(RpmToolSuite, EveryCommandNamesTheDatabaseTheProbeFound)
{
    const char* runs[] = {"a repair", "an upgrade", "an uninstall", "an uninstall whose probe meets it too"};
    for (const std::string run : runs) {
        SCOPED_TRACE(run);
        start_case();
        ASSERT_NO_FATAL_FAILURE(install_first());
        if (run == "an upgrade") {
            ASSERT_NO_FATAL_FAILURE(make_next_version());
        }
        const std::string other = pkg->home() + "/other";
        ASSERT_EQ(testsupport::run_shell("mkdir -p '" + other + "/db' && printf '%%_dbpath %s/db\\n' '" + other +
                                         "' > '" + other + "/.rpmmacros'"),
                  0);
        if (run == "an uninstall whose probe meets it too") {
            ASSERT_NO_FATAL_FAILURE(bind_rpm("export HOME='" + other + "'\n"));
            ASSERT_EQ(rmdir((other + "/db").c_str()), 0);
            const std::string before = tree(pkg->home());
            EXPECT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 2) << pkg->err() << pkg->log();
            EXPECT_NE(walkthrough::one_line(pkg->out() + pkg->err())
                          .find("the suite is installed with the rpm tool (INSTALL_MODE RPM), but the rpm tool "
                                "answers from no database of its own"),
                      std::string::npos)
                << pkg->out() << pkg->err();
            EXPECT_EQ(tree(pkg->home()), before) << "the refused run changed something";
            EXPECT_EQ(whole_suite("1.0"), "");
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(bind_rpm("case \" $* \" in *\" --eval \"*) ;; *) export HOME='" + other + "' ;; esac\n"));

        if (run == "an uninstall") {
            ASSERT_EQ(rpm->run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
            EXPECT_EQ(rpm->installed(), "") << pkg->log();
            EXPECT_EQ(access((pkg->suite() + "/bin/hello").c_str(), F_OK), -1) << pkg->log();
            continue;
        }
        ASSERT_EQ(rpm->run(run == "a repair" ? "--silent answers.cfg --KEST_MODE repair" : "--silent answers.cfg"), 0)
            << pkg->err() << pkg->log();
        EXPECT_EQ(whole_suite(run == "a repair" ? "1.0" : "1.1"), "") << pkg->log();
    }
}

// The installed versions asked for after the upgrade's command give no answer, twice (the tool
// says an error and ends with 0): which version is installed is not known, so the run says that
// instead of a line that the earlier version stays, and the next run finishes the upgrade.
TEST_F(RpmToolSuite, AnUpgradeTheDatabaseGivesNoAnswerAfterSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    ASSERT_NO_FATAL_FAILURE(make_next_version());
    const std::string upgraded = pkg->home() + "/upgraded";
    const std::string left = pkg->home() + "/left";
    write_file(left, "2\n");
    ASSERT_NO_FATAL_FAILURE(bind_rpm("case \" $* \" in *\" -Uvh \"*) : >'" + upgraded + "' ;;\n"
                                     "*'%{NAME}\\t%{NAME}-'*) n=$(cat '" + left + "')\n"
                                     "  if [ -e '" + upgraded + "' ] && [ \"$n\" -gt 0 ]; then echo $((n - 1)) >'" +
                                         left + "'; echo 'error: cannot open Packages index using sqlite - "
                                         "Input/output error' >&2; exit 0; fi ;;\nesac\n"));

    EXPECT_EQ(rpm->run("--silent answers.cfg"), 2) << pkg->out() << pkg->err() << pkg->log();
    EXPECT_EQ(read_file(left), "0\n") << "the wrapper did not answer";
    EXPECT_NE(pkg->err().find("the rpm database cannot be read (a query of hello-core failed)"), std::string::npos)
        << pkg->err();
    EXPECT_EQ(pkg->err().find("stays installed"), std::string::npos) << pkg->err();

    EXPECT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->out() << pkg->err() << pkg->log();
    EXPECT_EQ(whole_suite("1.1"), "") << pkg->log();
}

// A Ctrl+C while the rpm tool runs reaches the engine alone (the tool has a process group of its
// own): it is asked about once the component's step is done, or once the query is, as at any other
// moment, and with no answer to read the run ends as cancelled; the next run finishes the work.
TEST_F(RpmToolSuite, AnInterruptWhileTheToolRunsIsAskedAbout)
{
    struct Case {
        const char* what;
        const char* args;  // what the interrupted invocation's arguments hold
        int nth;           // that one among the matching invocations
        const char* run;   // the interrupted run's arguments; the next run's are the same
        const char* then;  // the version whole after the next run, "" for none
    };
    const Case cases[] = {
        {"the upgrade of the core", " -Uvh ", 1, "--silent answers.cfg", "1.1"},
        {"the erase of the core", " -e ", 1, "--silent answers.cfg --KEST_MODE uninstall", ""},
        {"a query before any step", " -q", 1, "--silent answers.cfg --KEST_MODE repair", "1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        ASSERT_NO_FATAL_FAILURE(install_first());
        if (std::string(c.then) == "1.1") {
            ASSERT_NO_FATAL_FAILURE(make_next_version());
        }
        // The wrapper runs in the engine's shell: the engine is that shell's parent.
        ASSERT_NO_FATAL_FAILURE(wrap_rpm(c.args, c.nth, "kill -INT \"$(awk '{print $4}' /proc/$PPID/stat)\"; sleep 1"));

        EXPECT_EQ(rpm->run(c.run), 4) << pkg->out() << pkg->err() << pkg->log();
        EXPECT_GE(matched().size(), static_cast<size_t>(c.nth)) << "the wrapper sent nothing";
        EXPECT_TRUE(pkg->out().find("Interrupt install process?") != std::string::npos) << pkg->out();
        EXPECT_TRUE(pkg->err().find("interrupted, and no answer can be read") != std::string::npos) << pkg->err();
        EXPECT_TRUE(pkg->log().find("Exit code is 4\n") != std::string::npos) << pkg->log();

        EXPECT_EQ(rpm->run(c.run), 0) << pkg->out() << pkg->err() << pkg->log();
        if (*c.then) {
            EXPECT_EQ(whole_suite(c.then), "") << pkg->log();
        } else {
            EXPECT_EQ(rpm->installed(), "") << pkg->log();
        }
    }
}

// An upgrade cut inside the rpm tool's transaction is finished by either version's media: the suite
// ends whole in that media's version (its files the core's own, by the rpm tool's verification), the
// other version erased, the user's edit in force, and each run ends as one that went well. Cut so:
// the whole run killed from a scriptlet of the core (as 1.1's %pre runs, so that nothing of the core
// changed yet while the archive, which here does not depend on the core, is at 1.1; as 1.0's %preun
// runs, so that the rpm database holds both versions); the tool alone killed as 1.0's %preun runs
// (the run goes on and names the earlier version it could not erase); the tool alone killed amid its
// renames of 1.1's files (bin/hello is 1.1's, the rpm database holds 1.0 alone: the run does not
// claim that the earlier version stays as it was); the tool's flush of its database failing (both
// versions in it, 1.0's %preun run as a removal's). 1.1's core put beside 1.0's by hand (the rpm
// tool's install with --force or --replacefiles), with no reinstall record, is finished the same
// way: 1.1's media upgrades over both, never erasing 1.0 apart. The run that finishes the work
// leaves what the finishing version's %post made, and no .rpmnew of the other version's settings.
TEST_F(RpmToolSuite, AnUpgradeCutInsideTheRpmToolIsFinishedByEitherMedia)
{
    struct Case {
        const char* what;
        const char* version;    // the core's version whose scriptlet kills, or nullptr
        const char* scriptlet;  // where it is added
        bool engine;            // the scriptlet kills the engine too, not only the tool
        const char* injected;   // the fault the tool's upgrade meets (strace's inject=), or nullptr
        bool renames;           // it comes amid the tool's renames of 1.1's files
        bool settings;          // 1.1's settings file has a text of its own (the tool adds .rpmnew)
        bool independent;       // the archive does not depend on the core: it goes first
        const char* first;      // the media that runs next
        const char* held;       // the rpm database after the kill
        int code;               // the cut run's exit code
        const char* said;       // what its screen holds ("" for a run killed)
        // In place of the cut run, the rpm tool's options that put 1.1's core beside 1.0's by hand
        // (no reinstall record), or nullptr.
        const char* by_hand = nullptr;
    };
    const char both[] = "hello-core-1.0-1.noarch\nhello-core-1.1-1.noarch\n";
    const char earlier[] = "hello-core-1.0-1.noarch\n";
    const char not_whole[] = "install: the earlier version is not whole, its upgrade failed once the rpm tool had "
                             "replaced files of it: hello-core-1.0-1.noarch; run either version's media again";
    const char not_erased[] =
        "install: an earlier version could not be erased, the rpm tool keeps it installed: hello-core-1.0-1.noarch";
    const char renames[] = "renameat:signal=SIGKILL:when=2";
    const char flush[] = "fdatasync:error=EIO:when=3";
    const Case cases[] = {
        {"1.1's %pre, components at two versions", "1.1", "%pre", true, nullptr, false, false, true, "1.0", earlier,
         128 + 9, ""},
        {"1.0's %preun, both versions in the rpm database", "1.0", "%preun", true, nullptr, false, false, false, "1.0",
         both, 128 + 9, ""},
        {"1.0's %preun, 1.1's media first", "1.0", "%preun", true, nullptr, false, false, false, "1.1", both, 128 + 9,
         ""},
        {"the tool killed in 1.0's %preun", "1.0", "%preun", false, nullptr, false, false, false, "1.0", both, 3,
         not_erased},
        {"the tool killed amid its renames", nullptr, "", false, renames, true, false, false, "1.0", earlier, 2,
         not_whole},
        {"the tool killed amid its renames, 1.1's media first", nullptr, "", false, renames, true, false, false, "1.1",
         earlier, 2, not_whole},
        {"the tool's flush of its database fails", nullptr, "", false, flush, false, true, false, "1.0", both, 3,
         not_erased},
        {"the tool's flush of its database fails, 1.1's media first", nullptr, "", false, flush, false, true, false,
         "1.1", both, 3, not_erased},
        {"1.1 installed beside 1.0 by hand with --force", nullptr, "", false, nullptr, false, false, false, "1.1", both,
         0, "", "-i --force"},
        {"1.1 installed beside 1.0 by hand with --replacefiles", nullptr, "", false, nullptr, false, true, false, "1.1",
         both, 0, "", "-i --replacefiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        const std::string flag = pkg->home() + "/kill-the-run";
        // Kills the engine (the parent of the tool's shell, the tool's parent), then the tool.
        const std::string kill = std::string(c.scriptlet) + "\nif [ -e '" + flag + "' ]; then rm -f '" + flag + "'; " +
                                 (c.engine ? "s=$(cut -d' ' -f4 /proc/$PPID/stat); e=$(cut -d' ' -f4 /proc/$s/stat); "
                                             "kill -9 $e $PPID; sleep 5; fi\n"
                                           : "kill -9 $PPID; sleep 5; fi\n");
        const auto change = [&](const std::string& version) {
            return [&c, kill, version](Package& p) {
                if (c.independent && testsupport::read_file(p.src() + "/mediaconfig.xml").find(" depend=") != std::string::npos)
                    p.edit("mediaconfig.xml", " depend=\"1.1\"", "");
                if (c.version && version == c.version)
                    p.edit("packages/hello-core.spec", std::string(c.scriptlet) == "%pre" ? "%post\n" : "%preun\n",
                           std::string(c.scriptlet) == "%pre" ? kill + "\n%post\n" : kill);
                // 1.1's core has a file the tool renames into place after bin/hello: the kill at
                // that rename leaves bin/hello 1.1's.
                if (c.renames && version == "1.1") {
                    testsupport::write_file(p.src() + "/packages/hello-core/bin/hello-notes", "notes\n");
                    p.edit("packages/hello-core.spec", "/opt/hello/bin/hello\n",
                           "/opt/hello/bin/hello\n/opt/hello/bin/hello-notes\n");
                }
                if (c.settings && version == "1.1")
                    p.rewrite("packages/hello-core/etc/hello.conf",
                              [](const std::string& text) { return text + "# settings of 1.1\n"; });
            };
        };
        ASSERT_NO_FATAL_FAILURE(install_first(change("1.0")));
        ASSERT_NO_FATAL_FAILURE(make_next_version(change("1.1")));
        write_file(flag, "");
        if (c.injected) {
            const std::string call = std::string(c.injected).substr(0, std::string(c.injected).find(':'));
            ASSERT_NO_FATAL_FAILURE(wrap_rpm(" -Uvh ", 1,
                                             "exec strace -o /dev/null -e trace=" + call + " -e inject=" + c.injected +
                                                 " \"$real\" \"$@\""));
        }
        if (c.by_hand) {
            const std::string said = rpm->rpm(std::string(c.by_hand) + " --nodeps --prefix=" +
                                              walkthrough::quote(pkg->suite()) + " " +
                                              walkthrough::quote(pkg->pkg() + "/packages/hello-core-1.1-1.noarch.rpm"));
            ASSERT_EQ(rpm->installed(), c.held) << said;
            ASSERT_NE(access(rpm->suite_file(".reinstall").c_str(), F_OK), 0);
            // No erase of 1.0 apart, whose %preun would run as a removal's.
            ASSERT_NO_FATAL_FAILURE(wrap_rpm(" -e ", 0, ":"));
        } else {
            EXPECT_EQ(rpm->run("--silent answers.cfg"), c.code) << pkg->err() << pkg->log();
            EXPECT_NE(walkthrough::one_line(pkg->out() + pkg->err()).find(c.said), std::string::npos) << pkg->err();
            EXPECT_EQ(pkg->err().find("stays installed"), std::string::npos) << pkg->err();
            ASSERT_EQ(rpm->installed(), c.held);
            if (c.renames) {
                ASSERT_NE(read_file(pkg->suite() + "/bin/hello").find("# version 1.1\n"), std::string::npos)
                    << "the tool was not killed amid its renames";
            }
            ASSERT_NE(read_file(rpm->suite_file(".reinstall")), "") << "the kill came before the upgrade began";
        }

        // 1.0's media finishes the work, and 1.1's upgrades then; 1.1's media finishes the upgrade.
        const std::vector<std::string> runs =
            std::string(c.first) == "1.0" ? std::vector<std::string>{"1.0", "1.1"} : std::vector<std::string>{"1.1"};
        for (const std::string& version : runs) {
            SCOPED_TRACE(version + "'s media");
            use_media(version);
            ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
            EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite " + version + " installed into " + pkg->suite() + "\n");
            EXPECT_EQ(whole_suite(version), "") << pkg->log();
            const std::string rpmnew = read_file(pkg->suite() + "/etc/hello.conf.rpmnew");
            EXPECT_EQ(rpmnew.find("# settings of 1.1") != std::string::npos, version == "1.1" && c.settings)
                << "etc/hello.conf.rpmnew: " << rpmnew;
        }
        if (c.by_hand) {
            EXPECT_EQ(matched(), "") << "1.0 was erased apart: " << pkg->log();
        }
    }
}

// A file at a %config file's .rpmnew name that holds no text of the version an upgrade erased (the
// user's own notes) stays through the upgrade, where one the erased version left goes (the test
// above).
TEST_F(RpmToolSuite, AnUpgradeKeepsTheUsersOwnFileAtTheRpmnewName)
{
    ASSERT_NO_FATAL_FAILURE(install_first());
    ASSERT_NO_FATAL_FAILURE(make_next_version());
    write_file(pkg->suite() + "/etc/hello.conf.rpmnew", "my own notes\n");
    ASSERT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(rpm->installed(), "hello-core-1.1-1.noarch\n") << pkg->log();
    EXPECT_EQ(read_file(pkg->suite() + "/etc/hello.conf.rpmnew"), "my own notes\n");
}

// The user's edit of a %config file that the rpm tool cannot read at the upgrade (it takes the file
// as unchanged and writes 1.1's text over it) is put back as the tool would have left it, with a
// warning line naming the file: a %config(noreplace) file's at its name, 1.1's text beside it as
// .rpmnew; a plain %config file's as .rpmsave. (One the engine cannot read refuses the upgrade:
// tests/test_failed_upgrade.cpp.)
TEST_F(RpmToolSuite, AnEditTheRpmToolCannotReadIsPutBack)
{
    struct Case {
        const char* what;
        bool plain;         // a plain %config file, not %config(noreplace)
        const char* files;  // what hello.conf, .rpmnew and .rpmsave hold: the user's "edit", "1.1", "-" none
        bool unread = true; // the tool cannot read hello.conf (else 1.1's %post adds a line to it)
    };
    const Case cases[] = {
        {"%config(noreplace)", false, "edit 1.1 -"},
        {"plain %config", true, "1.1 - edit"},
        // The tool read the edit and kept it, and %post changed the file since: nothing to put back.
        {"%config(noreplace) that 1.1's %post changes", false, "edit+post 1.1 -", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        const std::string conf = pkg->suite() + "/etc/hello.conf";
        ASSERT_NO_FATAL_FAILURE(install_first([&c](Package& p) {
            if (c.plain)
                p.edit("packages/hello-core.spec", "%config(noreplace) ", "%config ");
        }));
        ASSERT_NO_FATAL_FAILURE(make_next_version([&](Package& p) {
            p.rewrite("packages/hello-core/etc/hello.conf", [](const std::string& text) { return text + "# settings of 1.1\n"; });
            if (!c.unread)
                p.edit("packages/hello-core.spec", "%post\n",
                       "%post\necho '# by %post' >> \"$RPM_INSTALL_PREFIX/etc/hello.conf\"\n");
        }));
        const auto files = [&]() {
            std::string held;
            for (const char* suffix : {"", ".rpmnew", ".rpmsave"}) {
                const std::string text = read_file(conf + suffix);
                held += std::string(held.empty() ? "" : " ") +
                        (access((conf + suffix).c_str(), F_OK) != 0 ? "-"
                         : text == kEdit                             ? "edit"
                         : text == std::string(kEdit) + "# by %post\n" ? "edit+post"
                         : text.find("# settings of 1.1\n") != std::string::npos ? "1.1"
                                                                                 : "other");
            }
            return held;
        };
        if (c.unread) {
            ASSERT_NO_FATAL_FAILURE(wrap_rpm(" -Uvh ", 1,
                                             "exec strace -f -o /dev/null -P '" + conf +
                                                 "' -e trace=openat,open -e inject=openat,open:error=EIO \"$real\" \"$@\""));
        }

        EXPECT_EQ(rpm->run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(files(), c.files) << pkg->log();
        EXPECT_EQ(pkg->log().find(" - WARN : ContentsProviderRpm::installFile: the rpm tool wrote over the user's text of " +
                                  conf) != std::string::npos,
                  c.unread)
            << pkg->log();
        EXPECT_EQ(rpm->installed(), "hello-core-1.1-1.noarch\n");
    }
}

} // namespace
// The suite's install folder, a folder of root's, vanished (a cleaner, a reboot with /tmp in
// memory). In a folder everyone may write (sticky, as /tmp is), another user (4242) made it again,
// with `bin` a link to a folder only root may enter and summary files of theirs that name root's
// packages as they like, or nobody has made it again yet, and they could make it first: the repair
// and the uninstall, with the rpm tool or the engine's own unpacking, refuse the folder with a line
// naming it before anything is probed there, any scriptlet runs or any file goes, and read none of
// their files. Nothing of root's where the link leads goes, no folder is made again, and the suite
// stays installed. Gone from a folder only root may write, nobody can make it first: the repair
// makes it again and the uninstall removes the suite, and an upgrade, with nothing of the earlier
// version left to keep, puts the new version in its place, in the records and the rpm database.
TEST_F(RpmToolSuite, AnUninstallRefusesAnInstallFolderAnotherUserMadeAgain)
{
    walkthrough::own_text(*pkg, "1.0");
    ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
    ASSERT_NO_FATAL_FAILURE(make_next_version());
    use_media("1.0");
    const std::string shared = pkg->home() + "/shared";
    const std::string suite = shared + "/suite";
    const std::string victim = pkg->home() + "/victim";
    write_file(pkg->pkg() + "/shared.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + suite + "\nCOMPONENTS=ALL\n");
    struct Case {
        const char* what;
        const char* parent;  // the mode of the folder the install folder lies in
        bool theirs;         // another user made the install folder again
        std::string refused; // why the folder is refused; "" when it is not
    };
    const Case cases[] = {
        {"made again by another user", "1777", true, "user 4242 owns " + suite},
        {"gone from a folder everyone may write", "1777", false, suite + " is gone and every user can write " + shared},
        {"gone from a folder only root may write", "755", false, ""},
    };
    for (const bool rpm_tool : {true, false}) {
        SCOPED_TRACE(rpm_tool ? "the rpm tool" : "the engine's own unpacking");
        if (!rpm_tool) {
            EXPECT_EQ(rpm->rpm("-e rpm"), "");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(testsupport::run_shell("rm -rf '" + shared + "' '" + victim + "' && mkdir -m " + c.parent + " '" +
                                             shared + "' && mkdir -m 700 '" + victim + "' && echo root > '" + victim +
                                             "/.hello-home' && echo root > '" + victim + "/hello-tool'"),
                      0);
            ASSERT_EQ(rpm->run("--silent shared.cfg"), 0) << pkg->err() << pkg->log();
            const std::string unread = "stat -c %x '" + suite + "/.scripts/'SUMMARY.* | grep -vq ^2001-01-01";
            if (c.theirs) {
                ASSERT_EQ(testsupport::run_shell("mv '" + suite + "' '" + suite + ".gone' && mkdir -p '" + suite +
                                                 "/.scripts' && for f in '" + suite + ".gone'/.scripts/SUMMARY.*; do " +
                                                 "echo 'Planted by 4242' > '" + suite + "/.scripts/'\"${f##*/}\"; done && touch -a -d 2001-01-01 '" +
                                                 suite + "/.scripts/'SUMMARY.* && " +
                                                 "rm -rf '" + suite + ".gone' && ln -s '" + victim + "' '" + suite +
                                                 "/bin' && chown -hR 4242:4242 '" + suite + "'"),
                          0);
                ASSERT_NE(testsupport::run_shell(unread), 0) << "a summary planted, not read yet";
            } else {
                ASSERT_EQ(testsupport::run_shell("rm -rf '" + suite + "'"), 0);
            }
            const std::string before = tree(victim);
            if (c.refused.empty()) {
                // Only root could make it again: the repair does, and the uninstall of a suite whose
                // folder is gone removes it.
                ASSERT_EQ(rpm->run("--silent shared.cfg --KEST_MODE repair"), 0) << pkg->out() << pkg->err() << pkg->log();
                EXPECT_EQ(access((suite + "/bin/hello").c_str(), F_OK), 0);
                ASSERT_EQ(testsupport::run_shell("rm -rf '" + suite + "'"), 0);
                EXPECT_EQ(rpm->run("--silent shared.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
                EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite removed from " + suite + "\n");
                EXPECT_EQ(rpm->installed(), "");
                EXPECT_NE(access(rpm->marker().c_str(), F_OK), 0);
                EXPECT_EQ(tree(victim), before);

                ASSERT_EQ(rpm->run("--silent shared.cfg"), 0) << pkg->err() << pkg->log();
                ASSERT_EQ(testsupport::run_shell("rm -rf '" + suite + "'"), 0);
                use_media("1.1");
                EXPECT_EQ(rpm->run("--silent shared.cfg"), 0) << pkg->out() << pkg->err() << pkg->log();
                EXPECT_NE(read_file(suite + "/bin/hello").find("# version 1.1\n"), std::string::npos);
                EXPECT_EQ(rpm->installed(), rpm_tool ? "hello-core-1.1-1.noarch\n" : "");
                const std::string records = read_file(rpm->data() + "/db/morva_zqn_products.tgz.db") +
                                            read_file(rpm->data() + "/db/morva_zqn_products.db");
                EXPECT_EQ(records.find("1.0"), std::string::npos) << records;
                EXPECT_NE(records.find(":hello-tool-1.1.tgz:"), std::string::npos) << records;
                EXPECT_EQ(rpm_tool, records.find(":hello-core-1.1-1.noarch.rpm:") == std::string::npos) << records;
                EXPECT_EQ(rpm->run("--silent shared.cfg --KEST_MODE uninstall"), 0) << pkg->err() << pkg->log();
                EXPECT_EQ(rpm->installed(), "");
                use_media("1.0");
                EXPECT_EQ(tree(victim), before);
                continue;
            }
            // A repair, which removes what the engine unpacked before it installs it again, refuses
            // the folder before anything of the suite goes.
            EXPECT_EQ(rpm->run("--silent shared.cfg --KEST_MODE repair"), 2) << pkg->out() << pkg->log();
            EXPECT_NE(walkthrough::one_line(pkg->out() + pkg->err())
                          .find("The repair removes nothing: the install folder " + suite + " is refused: " + c.refused),
                      std::string::npos)
                << pkg->out() << pkg->err();
            EXPECT_EQ((pkg->out() + pkg->err()).find("removed by this run"), std::string::npos) << pkg->out() << pkg->err();
            EXPECT_EQ(tree(victim), before);
            EXPECT_EQ(rpm->run("--silent shared.cfg --KEST_MODE uninstall"), 2) << pkg->out() << pkg->log();
            EXPECT_NE(pkg->err().find("the install folder " + suite + " is refused: " + c.refused), std::string::npos)
                << pkg->err();
            if (c.theirs) {
                EXPECT_NE(testsupport::run_shell(unread), 0) << "their summary is not read (its time of access stays)";
            } else {
                EXPECT_NE(access(suite.c_str(), F_OK), 0) << "root makes no folder there";
            }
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
        if (!rpm_tool) {
            EXPECT_EQ(rpm->rpm("-e rpm"), "");
        }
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

