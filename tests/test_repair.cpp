// A repair of the walk-through package (docs/packages.md, whose steps run the recipe of "Modify and
// repair"), run as an ordinary user over an installed suite whose %config(noreplace) file the user
// edited: the engine unpacks the packages itself, so the repair removes each component and installs
// it again, and what was deleted of the suite is back. It checks before it removes anything, and a
// repair cut short is finished by the next one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"
#include "walkthrough_package.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

const char kEdit[] = "greeting=Hi, edited by the user\n";

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The walk-through installed into its folder and the user's edit made. With `own_dirs` false the
// repair path goes straight to the install loop, without "kest_set_components_dirs".
void install_for_repair(walkthrough::Package& pkg, bool own_dirs)
{
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
    write_file(pkg.suite() + "/etc/hello.conf", kEdit);
    if (!own_dirs)
        pkg.edit("steps.xml", "<next call=\"dirs\"/>",
                 "<next call=\"components\" condition=\"${KEST_MODE} = repair\"/>\n      <next call=\"dirs\"/>");
}

// The suite's repair record.
std::string record(const walkthrough::Package& pkg)
{
    return pkg.home() + "/morva/.kest/" + get_hostname() + "/settings/6a1c0de5-2b7a-4d11-8c3e-00000000a001.reinstall";
}

// What a whole suite is: both packages recorded, their files and what their scriptlets wrote
// there, the user's edit in place; "" when all of it holds, else what is missing.
std::string whole_suite(const walkthrough::Package& pkg)
{
    const std::string suite = pkg.suite();
    const std::string db = pkg.home() + "/morva/.kest/" + get_hostname() + "/db";
    std::string missing;
    if (read_file(db + "/morva_zqn_products.db").find(":hello-core-1.0-1.noarch.rpm:" + suite + ":") ==
        std::string::npos)
        missing += "the core's record\n";
    if (read_file(db + "/morva_zqn_products.tgz.db").find(":hello-tool-1.0.tgz:" + suite + ":") == std::string::npos)
        missing += "the tool's record\n";
    for (const char* file : {"/bin/hello", "/bin/hello-tool", "/bin/.hello-home", "/etc/hello-tool.conf"})
        if (read_file(suite + file).empty())
            missing += std::string(file) + "\n";
    if (read_file(suite + "/etc/hello.conf") != kEdit)
        missing += "the user's edit\n";
    return missing;
}

// The recipe of the docs, as the walk-through runs it, with the tool in a folder of its own that its
// InstallDir names through a property: a repair puts back the files deleted from both components'
// folders, keeps the user's edit, and says so; one over a suite that is not installed says that on
// one line, with the error code, and leaves nothing.
TEST(Repair, TheDocumentedRecipeRestoresDeletedFiles)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    pkg.edit("mediaconfig.xml", "<Type>tgz</Type>", "<Type>tgz</Type>\n      <InstallDir>${KEST_INSTALL_DIR}/tool</InstallDir>");
    install_for_repair(pkg, true);
    const std::string tool = pkg.suite() + "/tool";
    ASSERT_EQ(read_file(tool + "/etc/hello-tool.conf"), "prefix=" + tool + "/\n") << pkg.log();
    ASSERT_EQ(testsupport::run_shell("rm '" + pkg.suite() + "/bin/hello' '" + tool + "/bin/hello-tool' '" + tool +
                                     "/etc/hello-tool.conf'"),
              0);

    ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair"), 0) << pkg.err() << pkg.log();
    EXPECT_EQ(pkg.out(), "Hello Suite 1.0 repaired in " + pkg.suite() + "\n");
    EXPECT_NE(read_file(pkg.suite() + "/bin/hello"), "");
    EXPECT_NE(read_file(tool + "/bin/hello-tool"), "");
    EXPECT_EQ(read_file(tool + "/etc/hello-tool.conf"), "prefix=" + tool + "/\n") << "its POSTIN ran again";
    EXPECT_EQ(read_file(pkg.suite() + "/etc/hello.conf"), kEdit);
    EXPECT_FALSE(exists(pkg.suite() + "/bin/hello-tool")) << "the tool stays in its own folder";

    walkthrough::Package fresh;
    EXPECT_EQ(fresh.run("--silent answers.cfg --KEST_MODE repair"), 2) << fresh.out() << fresh.log();
    EXPECT_EQ(fresh.out() + fresh.err(), "install: the installation ended with an error: The Hello Suite is not "
                                         "installed, so there is nothing to repair; install it first. (see "
                                         "install.log), exit code 2\n");
    EXPECT_FALSE(exists(fresh.home() + "/morva")) << "no record of anything";
}

// A package of the recipe the docs gave before the listing was part of it: its steps run no
// "coex_diag_init". The engine finds what is installed all the same: a repair puts back the deleted
// file, and an uninstall removes the suite, each as the walk-through's own recipe does.
TEST(Repair, APackageThatRunsNoListingFindsTheSuiteInstalled)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    struct Case {
        const char* mode;
        const char* said;  // the closing line, after the suite's folder
    };
    const Case cases[] = {{"repair", "Hello Suite 1.0 repaired in "}, {"uninstall", "Hello Suite removed from "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        walkthrough::Package pkg;
        install_for_repair(pkg, true);
        pkg.edit("steps.xml", "<next call=\"listed\"/>", "<next call=\"configure\"/>");
        ASSERT_EQ(::unlink((pkg.suite() + "/bin/hello").c_str()), 0);
        ASSERT_EQ(pkg.run(std::string("--silent answers.cfg --KEST_MODE ") + c.mode), 0) << pkg.err() << pkg.log();
        EXPECT_EQ(pkg.out() + pkg.err(), c.said + pkg.suite() + "\n");
        if (std::string(c.mode) == "repair") {
            EXPECT_EQ(whole_suite(pkg), "") << pkg.log();
        } else {
            EXPECT_FALSE(exists(pkg.suite() + "/bin/hello-tool"));
            EXPECT_FALSE(exists(pkg.home() + "/morva")) << "no record is left";
        }
    }
}

// A repair killed as it begins to remove the core, while the core's files go, once the core is
// removed (its record gone), and while it unpacks the core again: the next repair installs the core
// again, though no record names it any more, and leaves the whole suite with the user's edit.
// The package's repair path runs no "kest_set_components_dirs": each component goes back where it
// was recorded, the removed core where the repair recorded it.
TEST(Repair, AKilledRepairIsFinishedByTheNextOne)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    for (const char* point : {"unlinkat:hello:1", "unlinkat:hello:3", "renameat:morva_zqn_products.db:1", "openat:hello;:1"}) {
        SCOPED_TRACE(point);
        walkthrough::Package pkg;
        install_for_repair(pkg, false);
        ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair", "", walkthrough::killed_at(point)), 128 + 9)
            << pkg.err() << pkg.log();
        ASSERT_NE(read_file(record(pkg)), "") << "the kill came before the repair began";

        ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair"), 0) << pkg.err() << pkg.log();
        EXPECT_EQ(whole_suite(pkg), "") << pkg.log();
        EXPECT_EQ(pkg.err(), "") << "nothing is named as removed";
        EXPECT_NE(pkg.log().find("kest_resume_reinstall: hello_core was removed by a repair or an upgrade that was cut short"),
                  std::string::npos)
            << pkg.log();
        EXPECT_EQ(read_file(record(pkg)), "") << "the repair is done";
    }
    // With only the core installed, a repair killed once the core is removed leaves no component
    // installed: the next repair still counts the core as installed and installs it again, instead of
    // finding nothing to repair.
    for (const char* point : {"renameat:morva_zqn_products.db:1", "openat:hello;:1"}) {
        SCOPED_TRACE(point);
        walkthrough::Package pkg;
        install_for_repair(pkg, false);
        write_file(pkg.pkg() + "/core.cfg", "COMPONENTS=hello_core\n");
        ASSERT_EQ(pkg.run("--silent core.cfg --KEST_MODE modify"), 0) << pkg.err() << pkg.log();
        ASSERT_FALSE(exists(pkg.suite() + "/bin/hello-tool"));
        ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair", "", walkthrough::killed_at(point)), 128 + 9)
            << pkg.err() << pkg.log();
        ASSERT_NE(read_file(record(pkg)), "") << "the kill came before the repair began";

        ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair"), 0) << pkg.out() << pkg.err() << pkg.log();
        EXPECT_EQ(pkg.out(), "Hello Suite 1.0 repaired in " + pkg.suite() + "\n");
        EXPECT_NE(read_file(pkg.suite() + "/bin/hello"), "");
        EXPECT_EQ(read_file(pkg.suite() + "/etc/hello.conf"), kEdit);
        EXPECT_EQ(read_file(record(pkg)), "") << "the repair is done";
    }
}

// A repair for which the disk has no room (the core needs more than is free, by the install loop's
// measure) removes nothing and says why; so does one whose package file is damaged (an archive cut
// short, an RPM package whose header no longer matches its digest), and one whose temporary folder
// has no room for the copies of the scriptlets it runs (root only: a small file system of the
// test's). No line says that what the run installed is removed again: it installed nothing.
TEST(Repair, ARepairThatCouldNotInstallAgainRemovesNothing)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const walkthrough::Hindrance cases[] = {
        {"a full disk", walkthrough::needs_more_room, "there is not enough free space in "},
        {"a damaged package",
         [](walkthrough::Package& pkg) {
             ASSERT_EQ(testsupport::run_shell("cd '" + pkg.pkg() + "/packages' && head -c -4 hello-tool-1.0.tgz >cut && "
                                              "mv cut hello-tool-1.0.tgz"),
                       0);
         },
         "hello-tool-1.0.tgz is damaged: "},
        {"a damaged RPM header",
         [](walkthrough::Package& pkg) { walkthrough::damage_package(pkg, "hello-core-1.0-1.noarch.rpm"); },
         "hello-core-1.0-1.noarch.rpm is damaged: "},
        {"an RPM package whose NAME is not the product code the media gives", walkthrough::misname_core,
         walkthrough::kMisnamedCore},
        // Last: where it cannot be made, the rest of the test is skipped.
        {"a full temporary folder",
         [](walkthrough::Package& pkg) {
             const std::string folder = pkg.full_folder(12);
             if (folder.empty())
                 GTEST_SKIP() << "no file system of the test's own (root only)";
             pkg.add_env("TMPDIR=" + folder);
         },
         "/small-tmp is full: the repair needs "},
    };
    for (const walkthrough::Hindrance& c : cases) {
        SCOPED_TRACE(c.what);
        walkthrough::Package pkg;
        install_for_repair(pkg, true);
        c.make(pkg);
        if (IsSkipped())
            continue;
        EXPECT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair"), 2) << pkg.err() << pkg.log();
        const std::string said = walkthrough::one_line(pkg.out());
        EXPECT_NE(said.find("The repair removes nothing: "), std::string::npos) << pkg.out();
        EXPECT_NE(said.find(c.why), std::string::npos) << pkg.out();
        EXPECT_EQ(said.find("Removing the components"), std::string::npos) << "nothing to take back: " << pkg.out();
        EXPECT_EQ(whole_suite(pkg), "") << pkg.log();
    }
}

// A repair that meets an error on the engine's own files while it removes the core (its list file
// cannot be removed, the database folder cannot be flushed) or installs it again (the folder cannot
// be opened to look at its %config files), or over a %config file it cannot read, or that cannot
// remove its record at the end: the user's edit stays, a run that does not end with 0 never says the suite was repaired, and the
// next repair leaves the whole suite with the edit in place and the package's text beside it.
TEST(Repair, ARepairThatMeetsAnErrorKeepsTheUsersEdit)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const walkthrough::Fault cases[] = {
        {"the core's list file cannot be removed", "unlink:/.hello-core-1.0-1.noarch.rpm.log$:1:EIO", 2,
         "an earlier install or removal of it is not finished"},
        {"the core's %config list cannot be removed", "unlink:/.hello-core-1.0-1.noarch.rpm.config$:1:EIO", 2,
         "an earlier install or removal of it is not finished"},
        {"the database folder cannot be flushed", "fsync:/db:2:EIO", 2,
         "an earlier install or removal of it is not finished"},
        {"the install folder cannot be opened to look at the %config files", "openat_any:hello$:21:EIO", 2,
         "removed by this run and not installed again: Hello core"},
        {"the user's file cannot be read", "", 0, "Hello Suite 1.0 repaired in "},
        {"the repair record cannot be removed at the end", "unlink:.reinstall$:1:EIO", 3,
         ".reinstall cannot be removed: the next run finishes it"},
    };
    for (const walkthrough::Fault& c : cases) {
        SCOPED_TRACE(c.what);
        walkthrough::Package pkg;
        install_for_repair(pkg, true);
        const std::string conf = pkg.suite() + "/etc/hello.conf";
        ASSERT_NO_FATAL_FAILURE(
            walkthrough::run_keeping_edit(pkg, "--silent answers.cfg --KEST_MODE repair", c, "repaired in", conf, kEdit));

        ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE repair"), 0) << pkg.err() << pkg.log();
        EXPECT_EQ(whole_suite(pkg), "") << pkg.log();
        EXPECT_FALSE(exists(record(pkg))) << "the repair is done";
        EXPECT_NE(read_file(conf + ".rpmnew").find("greeting="), std::string::npos) << "the package's text beside it";
    }
}

} // namespace
