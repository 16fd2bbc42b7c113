// A new version of a suite, shipped as docs/packages.md says: the walk-through package with its
// version raised to 1.1 and the packages of 1.0 named in coex.xml, run over an installed 1.0 whose
// %config(noreplace) file the user edited. One suite at 1.1 is left, with the user's edit in place
// and the package's text beside it; its uninstall leaves nothing of either version but the
// user's text, kept as .rpmsave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "process.h"
#include "tree_fixture.h"
#include "walkthrough_package.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;
using walkthrough::next_version;

// The names in `folder` (hidden ones too), one a line, sorted; "" for a missing folder.
std::string names_in(const std::string& folder)
{
    return get_command_output("ls -A '" + folder + "' 2>/dev/null");
}

const char kEdit[] = "greeting=Hi, edited by the user\n";

// The database folder of the walk-through's user.
std::string db_of(const walkthrough::Package& pkg)
{
    return pkg.home() + "/morva/.kest/" + get_hostname() + "/db";
}

// What a whole suite of `version` is: both packages recorded (and no other), their files and what
// their scriptlets wrote, the user's edit in place; "" when all of it holds, else what is not.
std::string whole_suite(const walkthrough::Package& pkg, const std::string& version)
{
    const std::string suite = pkg.suite();
    std::string missing;
    if (read_file(db_of(pkg) + "/morva_zqn_products.db") !=
        "<:hello-core:hello-core-" + version + "-1.noarch.rpm:" + suite + ":.hello-core-" + version + "-1.noarch.rpm.log:>\n")
        missing += "the core's record: " + read_file(db_of(pkg) + "/morva_zqn_products.db");
    if (read_file(db_of(pkg) + "/morva_zqn_products.tgz.db") !=
        "<:hello-tool:hello-tool-" + version + ".tgz:" + suite + ":.hello-tool-" + version + ".tgz.log:>\n")
        missing += "the tool's record: " + read_file(db_of(pkg) + "/morva_zqn_products.tgz.db");
    for (const char* file : {"/bin/hello", "/bin/hello-tool", "/bin/.hello-home", "/etc/hello-tool.conf"})
        if (read_file(suite + file).empty())
            missing += std::string(file) + "\n";
    if (read_file(suite + "/etc/hello.conf") != kEdit)
        missing += "the user's edit: " + read_file(suite + "/etc/hello.conf");
    return missing;
}

// 1.0 installed and the user's edit made, its media kept (walkthrough::keep_media), and 1.1 built
// after `change` made to the sources.
void installed_then_next(walkthrough::Package& pkg, const std::function<void()>& change = nullptr)
{
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
    write_file(pkg.suite() + "/etc/hello.conf", kEdit);
    ASSERT_NO_FATAL_FAILURE(walkthrough::keep_media(pkg, "1.0"));
    if (change)
        change();
    ASSERT_NO_FATAL_FAILURE(next_version(pkg, "1.0", "1.1"));
}


TEST(NewVersion, ReplacesTheEarlierOneAndKeepsTheUsersEdit)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    const std::string suite = pkg.suite();
    const std::string conf = suite + "/etc/hello.conf";
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
    const std::string shipped = read_file(conf);
    ASSERT_NE(shipped.find("greeting="), std::string::npos);
    write_file(conf, "greeting=Hi, edited by the user\n");

    next_version(pkg, "1.0", "1.1");
    if (HasFatalFailure())
        return;

    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();
    EXPECT_EQ(pkg.out() + pkg.err(), "Hello Suite 1.1 installed into " + suite + "\n");
    const std::string db = db_of(pkg);
    EXPECT_EQ(read_file(db + "/morva_zqn_products.db"),
              "<:hello-core:hello-core-1.1-1.noarch.rpm:" + suite + ":.hello-core-1.1-1.noarch.rpm.log:>\n");
    EXPECT_EQ(read_file(db + "/morva_zqn_products.tgz.db"),
              "<:hello-tool:hello-tool-1.1.tgz:" + suite + ":.hello-tool-1.1.tgz.log:>\n");
    EXPECT_EQ(names_in(db), ".hello-core-1.1-1.noarch.rpm.config\n.hello-core-1.1-1.noarch.rpm.log\n"
                            ".hello-tool-1.1.tgz.log\nmorva_zqn_products.db\nmorva_zqn_products.lock\n"
                            "morva_zqn_products.tgz.db\n")
        << "nothing of 1.0 is recorded";
    EXPECT_EQ(names_in(suite + "/.scripts"), "POSTIN.hello-core-1.1-1.noarch.rpm\nPOSTIN.hello-tool-1.1.tgz\n"
                                             "PREUN.hello-core-1.1-1.noarch.rpm\nPREUN.hello-tool-1.1.tgz\n"
                                             "SUMMARY.hello-core-1.1-1.noarch.rpm\n");
    EXPECT_EQ(read_file(suite + "/bin/.hello-home"), suite + "\n") << "1.1's %post ran after 1.0's %preun";
    EXPECT_TRUE(read_file(suite + "/etc/hello-tool.conf").size() > 0) << "1.1's POSTIN ran after 1.0's PREUN";
    EXPECT_EQ(read_file(conf), "greeting=Hi, edited by the user\n") << "the user's edit stays";
    EXPECT_EQ(read_file(conf + ".rpmnew"), shipped) << "the package's text beside it";
    EXPECT_EQ(get_command_output("sh '" + suite + "/bin/hello'"), "Hi, edited by the user\n");
    EXPECT_EQ(pkg.log().find("cut short"), std::string::npos) << "nothing was cut short";
    EXPECT_EQ(names_in(pkg.home() + "/morva/.kest/" + get_hostname() + "/settings").find(".reinstall"),
              std::string::npos)
        << "no reinstall record once the upgrade is done";

    ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg.err() << pkg.log();
    EXPECT_EQ(pkg.out() + pkg.err(), "Hello Suite removed from " + suite + "\n");
    EXPECT_EQ(get_command_output("cd '" + suite + "' && find . | sort"), ".\n./etc\n./etc/hello.conf.rpmsave\n")
        << "only the user's text is left";
    EXPECT_EQ(read_file(conf + ".rpmsave"), "greeting=Hi, edited by the user\n");
    EXPECT_EQ(names_in(pkg.home() + "/morva"), "") << "no record, list or marker file of either version";
}

// An upgrade whose new version could not be installed removes nothing of the earlier one, and the
// line says why: no room for 1.1 by the install loop's measure, a damaged package file of 1.1 (an
// empty archive, an RPM package whose header no longer matches its digest).
TEST(NewVersion, AnUpgradeThatCouldNotInstallTheNewVersionRemovesNothing)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const walkthrough::Hindrance cases[] = {
        {"a full disk", walkthrough::needs_more_room, "there is not enough free space in "},
        {"a damaged package",
         [](walkthrough::Package& pkg) { write_file(pkg.pkg() + "/packages/hello-tool-1.1.tgz", ""); },
         "hello-tool-1.1.tgz is damaged: "},
        {"a damaged RPM header",
         [](walkthrough::Package& pkg) { walkthrough::damage_package(pkg, "hello-core-1.1-1.noarch.rpm"); },
         "hello-core-1.1-1.noarch.rpm is damaged: "},
        {"an RPM package whose NAME is not the product code the media gives", walkthrough::misname_core,
         walkthrough::kMisnamedCore},
    };
    for (const walkthrough::Hindrance& c : cases) {
        SCOPED_TRACE(c.what);
        walkthrough::Package pkg;
        ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
        write_file(pkg.suite() + "/etc/hello.conf", kEdit);
        ASSERT_NO_FATAL_FAILURE(next_version(pkg, "1.0", "1.1"));
        c.make(pkg);
        EXPECT_EQ(pkg.run("--silent answers.cfg"), 2) << pkg.err() << pkg.log();
        const std::string said = walkthrough::one_line(pkg.err());
        EXPECT_NE(said.find("An earlier version could not be removed: nothing is removed: "), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_EQ(whole_suite(pkg, "1.0"), "") << pkg.log();
    }
}

// An upgrade killed while it removes 1.0 (as the core's removal begins, while the core's files go,
// while the tool's files go) and once 1.0 is gone (as 1.1's core is recorded): the next run of
// 1.1's media finishes it as an upgrade that was not cut (the user's edit in place, 1.1's text
// beside it), and the next run of 1.0's media instead puts 1.0 back whole, the edit in place.
TEST(NewVersion, AnUpgradeCutWhileItRemovesTheEarlierVersionIsFinishedByEitherVersion)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package built;  // 1.1, built once
    ASSERT_NO_FATAL_FAILURE(next_version(built, "1.0", "1.1"));
    const char* const points[] = {"unlinkat:hello:1", "unlinkat:hello:3", "unlinkat:hello-tool:1",
                                  "renameat:morva_zqn_products.db:1"};
    for (const char* point : points) {
        for (const std::string next : {"1.1", "1.0"}) {
            SCOPED_TRACE(std::string(point) + ", then " + next);
            walkthrough::Package pkg;
            ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
            write_file(pkg.suite() + "/etc/hello.conf", kEdit);
            // Each version's media: its setup folder, the packages of both side by side.
            const std::string setup = pkg.pkg() + "/setup";
            ASSERT_EQ(testsupport::run_shell("mv '" + setup + "' '" + setup + "-1.0' && cp -R '" + built.pkg() +
                                             "/setup' '" + setup + "' && cp '" + built.pkg() + "'/packages/*1.1* '" +
                                             pkg.pkg() + "/packages/'"),
                      0);
            ASSERT_EQ(pkg.run("--silent answers.cfg", "", walkthrough::killed_at(point)), 128 + 9)
                << pkg.err() << pkg.log();
            if (next == "1.0") {
                ASSERT_EQ(testsupport::run_shell("rm -rf '" + setup + "' && mv '" + setup + "-1.0' '" + setup + "'"), 0);
            }

            ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();
            EXPECT_EQ(whole_suite(pkg, next), "") << pkg.log();
            if (next == "1.1") {
                EXPECT_NE(read_file(pkg.suite() + "/etc/hello.conf.rpmnew").find("greeting="), std::string::npos);
            }
            EXPECT_EQ(read_file(pkg.suite() + "/etc/hello.conf.rpmsave"), "") << "the edit stays where it was";
        }
    }
}

// An upgrade that meets an error while it removes 1.0 (the database folder cannot be flushed: 1.0
// stays; the earlier tool's list file cannot be removed: 1.1 is installed, 1.0's removal waits for
// the next run) or a %config file it cannot read (counted as changed, it stays at its name and
// needs no copy: 1.1 is installed, its text beside it): the user's edit
// stays, the run never says the suite is installed unless it ends with 0, a removal left to finish
// gives the warning code and is named, and the next run of 1.1's media leaves 1.1 whole with the
// edit in place and 1.1's text beside it, nothing of 1.0 recorded.
TEST(NewVersion, AnUpgradeThatMeetsAnErrorKeepsTheUsersEdit)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    // Each fault, whether the run it meets removes nothing, and whether it ends with 1.0 put back
    // whole (what its scriptlets wrote included).
    struct Row {
        walkthrough::Fault fault;
        bool removes_nothing;
        bool earlier_back = false;
    };
    const Row cases[] = {
        {{"the database folder cannot be flushed", "fsync:/db:2:EIO", 2, "An earlier version could not be removed"},
         false},
        {{"the earlier core's removal cannot be marked", "fsync:/db$:1:EIO", 2, "An earlier version could not be removed"},
         true},
        {{"the earlier tool's list file cannot be removed", "unlink:/.hello-tool-1.0.tgz.log$:1:13", 3,
          "the removal of hello-tool-1.0.tgz is not finished: the next run finishes it"},
         false},
        {{"the user's file cannot be read", "", 0, "Hello Suite 1.1 installed into"}, false},
        {{"1.1's archive cannot be committed after its POSTIN ran", "fdatasync:.hello-tool-1.1.tgz.pending$:2:EIO", 2,
          "the earlier version is put back as it was: hello-tool (hello-tool-1.0.tgz)"},
         false, true},
        {{"1.1's core cannot be committed after its %post ran", "fdatasync:.hello-core-1.1-1.noarch.rpm.pending$:2:EIO",
          2, "the earlier version is put back as it was: Hello core (hello-core-1.0-1.noarch.rpm)"},
         false, true},
    };
    walkthrough::Package built;  // 1.1, built once
    ASSERT_NO_FATAL_FAILURE(next_version(built, "1.0", "1.1"));
    for (const Row& row : cases) {
        const walkthrough::Fault& c = row.fault;
        SCOPED_TRACE(c.what);
        walkthrough::Package pkg;
        ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
        const std::string conf = pkg.suite() + "/etc/hello.conf";
        write_file(conf, kEdit);
        ASSERT_EQ(run_shell("rm -rf '" + pkg.pkg() + "/setup' && cp -R '" + built.pkg() + "/setup' '" + pkg.pkg() +
                            "/setup' && cp '" + built.pkg() + "'/packages/*1.1* '" + pkg.pkg() + "/packages/'"),
                  0);
        ASSERT_NO_FATAL_FAILURE(walkthrough::run_keeping_edit(pkg, "--silent answers.cfg", c, "installed into", conf, kEdit));
        // A run that removed nothing leaves the next run nothing to finish: no step marked, no
        // component to install again.
        if (row.earlier_back) {
            EXPECT_EQ(whole_suite(pkg, "1.0"), "") << pkg.log();
        }
        if (row.removes_nothing) {
            EXPECT_EQ(names_in(db_of(pkg)).find(".pending"), std::string::npos) << names_in(db_of(pkg));
            EXPECT_EQ(names_in(pkg.home() + "/morva/.kest/" + get_hostname() + "/settings").find(".reinstall"),
                      std::string::npos);
        }

        ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();
        EXPECT_EQ(whole_suite(pkg, "1.1"), "") << pkg.log();
        EXPECT_NE(read_file(conf + ".rpmnew").find("greeting="), std::string::npos);
        EXPECT_EQ(names_in(db_of(pkg)).find("1.0"), std::string::npos) << names_in(db_of(pkg));
    }
}

// An upgrade cut once 1.1's core is in place (while 1.1's archive is unpacked) is finished by either
// version's media: 1.0's puts 1.0 back (its core in the place of 1.1's, whether their files differ
// or are alike: never two versions of one package recorded), 1.1's completes the upgrade. A
// reinstall record whose work is done (the suite whole again) goes with the next run that reads it,
// whether or not it reaches its install loop (here one that ends at the licence).
TEST(NewVersion, AnUpgradeCutOnceTheNewCoreIsInPlaceIsFinishedByEitherMedia)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    for (const bool differ : {true, false}) {
        for (const std::string next : {"1.0", "1.1"}) {
            SCOPED_TRACE(std::string(differ ? "the cores' files differ" : "the cores' files alike") + ", then " + next);
            walkthrough::Package pkg;
            if (differ) {
                walkthrough::own_text(pkg, "1.0");
                ASSERT_EQ(pkg.rebuild(), 0) << pkg.build_log();
            }
            ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
            write_file(pkg.suite() + "/etc/hello.conf", kEdit);
            ASSERT_NO_FATAL_FAILURE(walkthrough::keep_media(pkg, "1.0"));
            if (differ)
                walkthrough::own_text(pkg, "1.1");
            ASSERT_NO_FATAL_FAILURE(next_version(pkg, "1.0", "1.1"));
            ASSERT_EQ(pkg.run("--silent answers.cfg", "", walkthrough::killed_at("openat:hello-tool;:1")), 128 + 9)
                << pkg.err() << pkg.log();
            const std::string record = pkg.home() + "/morva/.kest/" + get_hostname() +
                                       "/settings/6a1c0de5-2b7a-4d11-8c3e-00000000a001.reinstall";
            ASSERT_NE(read_file(record), "");

            ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(pkg, next, next == "1.0" ? "1.1" : "1.0"));
            ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();
            EXPECT_EQ(whole_suite(pkg, next), "") << pkg.log();
            if (differ) {
                EXPECT_NE(read_file(pkg.suite() + "/bin/hello").find("# version " + next + "\n"), std::string::npos);
            }
            EXPECT_EQ(read_file(record), "");
            if (next == "1.0") {
                // 1.1's media upgrades the suite 1.0's put back.
                ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(pkg, "1.1", "1.0"));
                ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();
                EXPECT_EQ(whole_suite(pkg, "1.1"), "") << pkg.log();
            }
        }
    }
}

// An upgrade ended early while the copies of what it removed wait (a signal that comes during the
// archive's step, which the engine answers once the step is done: an interrupt answered "Yes",
// SIGTERM) takes them and their folder along: nothing of them stays in the temporary folder. One
// killed (SIGKILL) leaves them, and the next run of the user takes them away, one that installs
// nothing (its licence declined) too.
TEST(NewVersion, AnUpgradeEndedEarlyLeavesNoCopies)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    struct End {
        const char* signal;
        const char* input;
        int code;
    };
    for (const End& end : {End{"INT", "Yes\n", 4}, End{"TERM", "", 128 + 15}, End{"KILL", "", 128 + 9}}) {
        SCOPED_TRACE(end.signal);
        walkthrough::Package pkg;
        ASSERT_NO_FATAL_FAILURE(installed_then_next(pkg, [&] {
            pkg.rewrite("packages/hello-tool/.scripts/POSTIN",
                        [&](const std::string& text) { return text + "kill -" + end.signal + " $PPID\n"; });
        }));
        const std::string tmp = pkg.home() + "/tmp";
        ASSERT_EQ(run_shell("mkdir -m 0700 '" + tmp + "'"), 0);
        pkg.add_env("TMPDIR=" + tmp);
        EXPECT_EQ(pkg.run("--silent answers.cfg", end.input), end.code) << pkg.out() << pkg.err() << pkg.log();
        EXPECT_NE(pkg.log().find("kest_kept."), std::string::npos) << "copies were made";
        if (std::string(end.signal) == "KILL") {
            EXPECT_NE(names_in(tmp).find("kest_kept."), std::string::npos) << names_in(tmp);
            write_file(pkg.pkg() + "/declined.cfg", "ACCEPT_EULA=decline\nKEST_INSTALL_DIR=" + pkg.suite() + "\n");
            EXPECT_EQ(pkg.run("--silent declined.cfg"), 4) << pkg.out() << pkg.err() << pkg.log();
            EXPECT_EQ(names_in(tmp).find("kest_kept."), std::string::npos) << names_in(tmp);
            continue;
        }
        EXPECT_EQ(names_in(tmp), "");
    }
}

// An upgrade whose package goes on without a component that failed (its failure answer "ignore":
// 1.1's archive holds an entry outside its folder) leaves 1.1 in part: its core, no archive, the
// reinstall record naming the archive; the run ends with the warning code and names the archive,
// not with the package's success line. 1.0's media finishes that work too, by putting 1.0 back
// whole (its core in the place of 1.1's, which the record does not name).
TEST(NewVersion, AnUpgradeLeftInPartIsFinishedByTheEarlierMedia)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    ASSERT_NO_FATAL_FAILURE(installed_then_next(pkg, [&] {
        pkg.edit("steps.xml", "<set property=\"KEST_INSTALL_FAILURE_ANSWER\" value=\"abort\"/>",
                 "<set property=\"KEST_INSTALL_FAILURE_ANSWER\" value=\"ignore\"/>");
    }));
    ASSERT_TRUE(testsupport::write_tgz(pkg.pkg() + "/packages/hello-tool-1.1.tgz",
                                       {{"./bin/hello-tool", 'f', 0755, "tool"}, {"../evil", 'f', 0644, "x"}}));
    EXPECT_EQ(pkg.run("--silent answers.cfg"), 3) << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.out().find("installed into"), std::string::npos) << pkg.out();
    EXPECT_NE(pkg.err().find("install: the installation ended with a warning: Hello tool is not installed: "),
              std::string::npos)
        << pkg.err();
    ASSERT_NE(read_file(db_of(pkg) + "/morva_zqn_products.db").find(":hello-core-1.1-1.noarch.rpm:"), std::string::npos)
        << pkg.log();
    ASSERT_EQ(read_file(db_of(pkg) + "/morva_zqn_products.tgz.db"), "") << pkg.log();

    ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(pkg, "1.0", "1.1"));
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();
    EXPECT_EQ(whole_suite(pkg, "1.0"), "") << pkg.log();
    EXPECT_EQ(names_in(pkg.home() + "/morva/.kest/" + get_hostname() + "/settings").find(".reinstall"),
              std::string::npos)
        << "nothing is left to finish";
}

// 1.0's media over an installed 1.1 (their cores' files alike, so no file conflict would stop it)
// installs nothing beside it: the screen says that another version is installed, which this media
// does not replace, and 1.1 stays whole, one version of each package recorded.
TEST(NewVersion, AMediaThatDoesNotReplaceTheInstalledVersionInstallsNothing)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    ASSERT_NO_FATAL_FAILURE(installed_then_next(pkg));
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();

    ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(pkg, "1.0", "1.1"));
    EXPECT_EQ(pkg.run("--silent answers.cfg"), 2) << pkg.err() << pkg.log();
    EXPECT_NE(pkg.err().find("install: not installed, another version of it is installed, which this media does not "
                             "replace: Hello core (hello-core-1.1-1.noarch.rpm is installed); run that version's media "
                             "to change the installation"),
              std::string::npos)
        << pkg.err();
    EXPECT_EQ(whole_suite(pkg, "1.1"), "") << pkg.log();
    // Nor does its repair, which would put 1.0's packages under 1.1's: it removes nothing either.
    EXPECT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair"), 2) << pkg.err() << pkg.log();
    EXPECT_NE(pkg.err().find("install: not installed, another version of it is installed, which this media does not "
                             "replace: Hello tool (hello-tool-1.1.tgz is installed)"),
              std::string::npos)
        << pkg.err();
    EXPECT_EQ(whole_suite(pkg, "1.1"), "") << pkg.log();
}

// A record a cut run left over a whole suite goes with the next run that reads it, whether or not
// the run reaches its install loop (here one that ends at the licence), and nothing is done by it.
TEST(NewVersion, AReinstallRecordOverAWholeSuiteGoes)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
    const std::string record = pkg.home() + "/morva/.kest/" + get_hostname() +
                               "/settings/6a1c0de5-2b7a-4d11-8c3e-00000000a001.reinstall";
    write_file(record, "hello_core\t" + pkg.suite() + "\nhello_tool\t" + pkg.suite() + "\n");
    write_file(pkg.pkg() + "/decline.cfg", "ACCEPT_EULA=decline\nKEST_INSTALL_DIR=" + pkg.suite() + "\nCOMPONENTS=ALL\n");
    EXPECT_EQ(pkg.run("--silent decline.cfg"), 4) << pkg.err() << pkg.log();
    EXPECT_TRUE(access(record.c_str(), F_OK) != 0);
    EXPECT_EQ(pkg.log().find("cut short"), std::string::npos) << "nothing of it was left to do";
}

// The walk-through's terminal upgrade of a suite installed in a folder of the user's choosing: the
// folder page offers that folder, so Enter keeps the suite there, with the user's edit in force,
// and the closing line, the records and the component-upgrade record name it. A folder typed on
// the page moves the next version there, and everything names that one.
TEST(NewVersion, ATerminalUpgradeStaysInTheChosenFolder)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    const std::string chosen = pkg.home() + "/tools/chosen";
    ASSERT_EQ(pkg.run("", "accept\n" + chosen + "\n"), 0) << pkg.out() << pkg.err();
    EXPECT_NE(pkg.out().find("Hello Suite 1.0 installed into " + chosen + "\n"), std::string::npos) << pkg.out();
    write_file(chosen + "/etc/hello.conf", "greeting=Hi, edited by the user\n");
    const std::string data = pkg.home() + "/morva/.kest/" + get_hostname();
    auto offered = [&](const std::string& folder) {
        EXPECT_NE(pkg.out().find("Installation folder [ " + folder + " ]: "), std::string::npos) << pkg.out();
    };
    auto suite_named = [&](const std::string& folder, const std::string& version) {
        const std::string end = "Hello Suite " + version + " installed into " + folder + "\n";
        EXPECT_EQ(pkg.out().substr(pkg.out().size() - std::min(pkg.out().size(), end.size())), end) << pkg.out();
        EXPECT_EQ(read_file(data + "/db/morva_zqn_products.tgz.db"),
                  "<:hello-tool:hello-tool-" + version + ".tgz:" + folder + ":.hello-tool-" + version + ".tgz.log:>\n");
        EXPECT_NE(get_command_output("cat '" + data + "'/component_upgrade/*").find("KEST_INSTALL_DIR=" + folder + "\n"),
                  std::string::npos);
        EXPECT_EQ(read_file(folder + "/bin/.hello-home"), folder + "\n") << "the RPM package's %post";
    };

    next_version(pkg, "1.0", "1.1");
    if (HasFatalFailure())
        return;
    ASSERT_EQ(pkg.run("", "accept\n\n"), 0) << pkg.out() << pkg.err() << pkg.log();
    offered(chosen);
    suite_named(chosen, "1.1");
    EXPECT_EQ(read_file(chosen + "/etc/hello.conf"), "greeting=Hi, edited by the user\n");
    EXPECT_NE(read_file(chosen + "/etc/hello.conf.rpmnew").find("greeting="), std::string::npos);
    EXPECT_FALSE(access(pkg.suite().c_str(), F_OK) == 0) << "nothing goes to the default folder";

    const std::string moved = pkg.home() + "/moved";
    next_version(pkg, "1.1", "1.2");
    if (HasFatalFailure())
        return;
    ASSERT_EQ(pkg.run("", "accept\n" + moved + "\n"), 0) << pkg.out() << pkg.err() << pkg.log();
    offered(chosen);
    suite_named(moved, "1.2");
    EXPECT_EQ(get_command_output("cd '" + chosen + "' && find . | sort"), ".\n./etc\n./etc/hello.conf\n")
        << "the earlier folder keeps only the user's edited file";
}

// The uninstall of a suite run from the media of another version removes what the records say is
// installed of each component, matched by its package name: 1.0 installed and the media of 1.1,
// and both versions recorded side by side (as an upgrade killed before it removed 1.0 leaves
// them). Nothing of either is left, and the run says the suite is removed only then.
TEST(NewVersion, AnUninstallWithTheMediaOfAnotherVersionRemovesWhatIsInstalled)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "1.0 and 1.1 recorded" : "1.0 recorded");
        walkthrough::Package pkg;
        const std::string suite = pkg.suite();
        ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
        ASSERT_NO_FATAL_FAILURE(next_version(pkg, "1.0", "1.1", false));
        const std::string db = pkg.home() + "/morva/.kest/" + get_hostname() + "/db";
        if (both) {
            // 1.1 installed beside 1.0 into a folder of its own, its records joined to 1.0's.
            const std::string save = pkg.home() + "/db-1.0";
            ASSERT_EQ(run_shell("cp -a '" + db + "' '" + save + "'"), 0);
            write_file(pkg.pkg() + "/beside.cfg",
                       "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.home() + "/hello-1.1\nCOMPONENTS=ALL\n");
            ASSERT_EQ(run_shell("rm -rf '" + db + "'"), 0);
            ASSERT_EQ(pkg.run("--silent beside.cfg"), 0) << pkg.err() << pkg.log();
            ASSERT_EQ(run_shell("cd '" + save + "' && for f in morva_zqn_products.db morva_zqn_products.tgz.db; do "
                                "cat \"$f\" >> '" + db + "'/\"$f\"; done && cp .hello-* '" + db + "'/"),
                      0);
        }
        ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg.err() << pkg.log();
        EXPECT_EQ((pkg.out() + pkg.err()).rfind("Hello Suite removed from ", 0), 0u) << pkg.out() << pkg.err();
        EXPECT_EQ(names_in(suite + "/bin"), "") << "nothing of 1.0";
        EXPECT_EQ(names_in(pkg.home() + "/morva"), "")
            << "no record of either version: " << read_file(db + "/morva_zqn_products.db");
        EXPECT_TRUE(pkg.log().find("hello-core-1.0-1.noarch.rpm") != std::string::npos);
    }
}

} // namespace

namespace {

// A silent upgrade whose answer file does not ask for a component of the earlier version removes
// it with the earlier version and does not install it again: it says so on a line of its own, as a
// terminal upgrade names each removal. (1.1 makes the core optional and the tool need nothing, so
// that the answer file may leave the core out.)
TEST(NewVersion, ASilentUpgradeNamesWhatTheAnswerFileLeavesOut)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
    pkg.edit("mediaconfig.xml", " mandatory=\"1\"", "");
    pkg.edit("mediaconfig.xml", " depend=\"1.1\"", "");
    ASSERT_NO_FATAL_FAILURE(next_version(pkg, "1.0", "1.1"));
    write_file(pkg.pkg() + "/tool.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.suite() + "\nCOMPONENTS=hello_tool\n");

    ASSERT_EQ(pkg.run("--silent tool.cfg"), 0) << pkg.out() << pkg.err() << pkg.log();
    EXPECT_EQ(walkthrough::one_line(pkg.out() + pkg.err()),
              "Removing Hello core... done. The answer file does not ask for it: it is not installed again. "
              "Hello Suite 1.1 installed into " + pkg.suite() + " ");
    EXPECT_EQ(read_file(db_of(pkg) + "/morva_zqn_products.db"), "") << "the core is not installed";
}

} // namespace
