// Whole runs of the sample package with one error injected into a call on the engine's own files
// (tests/plugins/kill_point.cpp, FAULT_POINT): each run either succeeds with everything recorded
// and in place, or ends with a non-zero code and a line naming what failed, with its records
// matching the disk; the runs after it work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <string>

#include "sample_package.h"
#include "test_support.h"
#include "walkthrough_package.h"

namespace {

using samplepkg::contains;
using samplepkg::SamplePackage;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

// The environment of a run whose engine fails the call `point` ("<function>:<text>:<N>:<errno>").
std::string faulted(const std::string& point, const char* kind = "FAULT_POINT")
{
    return "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + std::string(TEST_PLUGIN_DIR) +
           "/kill_point.so KILL_POINT_PROGRAM=install " + kind + "='" + point + "'";
}

// What the package database and the installation folder disagree on, one line each: a record
// whose list file is missing or names a path that is not there (an archive's scriptlets, which
// take other names, aside), and the marker of each step left for the next run (its package's
// record is then what that run finishes, not checked).
std::string records_against_disk(const SamplePackage& pkg)
{
    const std::string db = pkg.dir.file("db");
    const std::string script =
        "cd '" + db + "' 2>/dev/null || exit 0; for f in .*.pending; do [ -e \"$f\" ] && echo \"marker $f\"; done; "
        "cat morva_zqn_products*.db 2>/dev/null | while IFS=: read -r _ name file location list _; do "
        "  [ -e \".$file.pending\" ] && continue; "
        "  [ -f \"$list\" ] || { echo \"no list $list\"; continue; }; "
        "  while read -r line; do case \"$line\" in ''|.scripts/*|/.scripts/*) continue ;; esac; "
        "    [ ! -e \"$location/${line#/}\" ] && [ ! -L \"$location/${line#/}\" ] && echo \"missing $location/${line#/}\"; "
        "  done < \"$list\"; "
        "done";
    write_file(pkg.dir.file("check.sh"), script);
    run_shell("sh '" + pkg.dir.file("check.sh") + "' > '" + pkg.dir.file("check.txt") + "' 2>&1");
    return read_file(pkg.dir.file("check.txt"));
}

// The answer file silent.cfg of an install of the default components into target/.
void write_answers(const SamplePackage& pkg)
{
    write_file(pkg.dir.file("silent.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") +
                                               "\nCOMPONENTS=DEFAULTS\n");
}

struct FaultCase {
    const char* what;
    bool uninstall;     // the suite is installed first and the uninstall meets the fault
    const char* point;  // FAULT_POINT
    int code;           // the faulted run's exit code
    const char* said;   // a text of its standard output or error
    const char* left;   // records_against_disk after it: the marker the next run finishes by
    bool install_next = false;  // an install follows the faulted uninstall, and puts the suite back whole
    bool nothing_left = false;  // the faulted install leaves nothing in the install folder, what a POSTIN wrote included,
                                // nor the folders it made on the way to the installer data folder
};

// The one closing word of a run: the package's success line only with 0, the engine's error line
// with 2 and its warning line with 3, each naming what failed.
void expect_closing_word(const SamplePackage& pkg, int code)
{
    const std::string out = pkg.out();
    const bool success = contains(out, " installed into ") || contains(out, "Sample Suite removed from");
    EXPECT_EQ(success, code == 0) << out << pkg.err();
    if (code == 2) {
        // It names what failed, a component that was taken back too.
        EXPECT_TRUE(contains(pkg.err(), "install: the installation ended with an error: ")) << pkg.err();
    }
    if (code == 3) {
        EXPECT_TRUE(contains(pkg.err(), "install: the installation ended with a warning: ")) << pkg.err();
    }
}

} // namespace

// One error at each kind of call, during an install and an uninstall: the run ends with its code
// and says what failed (the package's success line only with 0), the records match the disk, the
// uninstall after a faulted one finishes it (or an install after it puts the suite back whole: a
// package whose removal has begun is never taken as installed), and an install and an uninstall
// after it leave the suite installed whole and then nothing.
TEST(FaultRuns, AnErrorOnTheEnginesOwnFilesFailsItsStep)
{
    const FaultCase cases[] = {
        {"an RPM package's list file cannot be renamed", false,
         "renameat:.sample-studio-runtime-2024.1.0-1.noarch.rpm.log:1:EIO", 2, "Studio runtime support component:", ""},
        {"the .scripts folder cannot be made", false, "mkdirat:.scripts:1:EIO", 2, "Studio core component:", ""},
        {"an RPM package's earlier list cannot be read", false,
         "open:.sample-studio-core-2024.1.0-1.noarch.rpm.log$:1:13", 2, "Studio core component:", ""},
        {"a %post cannot be staged", false, "unlinkat:POSTIN.sample-studio-core-2024.1.0-1.noarch.rpm$:1:EIO", 2,
         "Studio core component:", ""},
        {"the database folder cannot be flushed", false, "fsync:/db:1:EIO", 2, "The installation was stopped", ""},
        {"the settings file cannot be renamed", false,
         "renameat:/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001$:1:EIO", 2, "/settings/", ""},
        {"the marker cannot be made", false, "openat:/markers/:1:ENOSPC", 2, "/markers/", ""},
        {"the folder record cannot be renamed", false, "renameat:.folders$:1:EIO", 2, "The installation was stopped",
         ""},
        {"a removal scriptlet cannot be staged", true, "write:/tmp/work/PREUN.:1:ENOSPC", 3,
         "not removed: tools_cli", ""},
        {"a record cannot be dropped", true, "renameat:morva_zqn_products.db:1:EIO", 3, "not removed: studio_runtime",
         "marker .sample-studio-runtime-2024.1.0-1.noarch.rpm.pending\n"},
        {"the emptied database file cannot be removed", true, "unlink:/morva_zqn_products.db$:1:EIO", 3,
         "not removed: studio_core", "marker .sample-studio-core-2024.1.0-1.noarch.rpm.pending\n"},
        {"a removal's scriptlet file cannot be removed", true, "unlinkat:PREUN.sample-tools-cli-2024.1.0.tgz$:2:EIO", 3,
         "not removed: tools_cli", "marker .sample-tools-cli-2024.1.0.tgz.pending\n"},
        {"a finished install's marker cannot be removed", false, "unlink:.pending$:1:EIO", 2, ".pending cannot be removed",
         "marker .sample-studio-core-2024.1.0-1.noarch.rpm.pending\n"},
        {"a finished removal's marker cannot be removed", true, "unlink:.pending$:1:EIO", 2, ".pending cannot be removed",
         "marker .sample-tools-cli-2024.1.0.tgz.pending\n"},
        {"a removal's marker cannot be written", true, "renameat:.pending:1:EIO", 3,
         "Command-line tools is not removed: its removal cannot be marked", ""},
        {"a file of a package cannot be removed", true, "unlinkat:sample-tool$:1:EIO", 3,
         "/target/tools/bin/sample-tool; the removal of sample-tools-cli-2024.1.0.tgz is not finished",
         "marker .sample-tools-cli-2024.1.0.tgz.pending\n", true},
        {"the component-upgrade record cannot be renamed", false, "renameat:/component_upgrade/:1:EIO", 2,
         "component_upgrade/tools_accel__2024 cannot be written", ""},
        {"the use record cannot be rewritten after a removal", true, "fdatasync:.uses.:1:EIO", 2, ".uses cannot be written",
         ""},
        {"the component-upgrade record cannot be counted down", true, "fdatasync:/component_upgrade/:1:EIO", 2,
         "component_upgrade/tools_accel__2024 cannot be written", ""},
        {"the component-upgrade record cannot be removed", true, "unlink:/component_upgrade/tools_accel__2024$:1:EIO", 2,
         "component_upgrade/tools_accel__2024 cannot be written", ""},
        {"the suite's settings file cannot be removed", true, "unlink:/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001$:1:EIO",
         2, "/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001 cannot be removed", ""},
        {"the use record cannot be read once the removal has begun", true, "open:.uses$:2:EIO", 2, "can not read", ""},
        // The tools' folder's first open of it reads the package's summary, shown text that falls
        // back to the package's name; the second stages the removal's scriptlets.
        {"the scriptlet folder cannot be opened to stage a removal's scriptlets", true, "openat_in:/tools/.scripts$:2:EIO", 3,
         "not removed: tools_cli", ""},
        {"a %post's staged copy cannot be read", false, "open:/POSTIN.sample-studio-core-:1:EIO", 2,
         "Studio core component:", ""},
        {"a %preun's staged copy cannot be read", true, "open:/PREUN.sample-studio-core-:1:EIO", 3,
         "not removed: studio_core", ""},
        {"the folder record cannot be made to last", false, "fdatasync:.folders.:1:EIO", 2,
         "The installation was stopped", "", false, true},
        {"an archive's commit cannot be marked after its POSTIN ran", false,
         "fdatasync:.sample-tools-cli-2024.1.0.tgz.pending$:2:EIO", 2, "Command-line tools component:", "", false, true},
        {"an RPM package's commit cannot be marked after its %post ran", false,
         "fdatasync:.sample-studio-core-2024.1.0-1.noarch.rpm.pending$:2:EIO", 2, "Studio core component:", "", false,
         true},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_answers(pkg);
        ASSERT_TRUE(pkg.give_to_engine_user());
        const std::string install = "--silent silent.cfg " + pkg.options();
        const std::string uninstall = install + " --KEST_MODE uninstall";
        std::string whole;
        if (c.uninstall) {
            ASSERT_EQ(pkg.run(install), 0) << pkg.out() << pkg.err();
            whole = pkg.target_tree();
        }
        pkg.forget_log();

        EXPECT_EQ(pkg.run(c.uninstall ? uninstall : install, faulted(c.point)), c.code) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.out() + pkg.err(), c.said)) << pkg.out() << pkg.err();
        expect_closing_word(pkg, c.code);
        const std::string log = pkg.log();
        EXPECT_TRUE(contains(log, "Exit code is " + std::to_string(c.code))) << log;
        EXPECT_EQ(records_against_disk(pkg), c.left);
        if (c.nothing_left) {
            EXPECT_EQ(pkg.target_tree(), "");
            EXPECT_FALSE(testsupport::entry_exists(pkg.dir.file("home/morva"))) << "the data folder's way stays";
        }

        if (c.install_next) {
            // The half-removed package is not taken as installed: its removal is finished, and it
            // is installed again whole.
            pkg.forget_log();
            EXPECT_EQ(pkg.run(install), 0) << pkg.out() << pkg.err();
            EXPECT_EQ(pkg.target_tree(), whole);
            EXPECT_EQ(records_against_disk(pkg), "");
        } else if (c.uninstall) {
            // The next uninstall finishes what the faulted one left: nothing of the suite stays.
            pkg.run(uninstall);
            EXPECT_EQ(pkg.target_tree(), "") << pkg.out() << pkg.err();
            EXPECT_EQ(run_shell("ls -A '" + pkg.dir.file("db") + "' 2>/dev/null | grep -q ."), 1) << "records stay";
            EXPECT_EQ(run_shell("ls -A '" + pkg.data_dir() + "/settings' 2>/dev/null | grep -q ."), 1);
        }
        pkg.forget_log();
        EXPECT_EQ(pkg.run(install), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples;studio_runtime;tools_cli");
        EXPECT_EQ(records_against_disk(pkg), "");
        EXPECT_EQ(pkg.run(uninstall), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.target_tree(), "");
        EXPECT_EQ(run_shell("ls -A '" + pkg.data_dir() + "/settings' 2>/dev/null | grep -q ."), 1)
            << "the suite's settings stay";
    }
}

// An interrupt while a component is installed (its POSTIN sends it) or removed (its PREUN) waits
// for the component's step: the component is installed and recorded, or removed, and then the
// question is asked; with no answer to read the run ends as cancelled, and the log still ends with
// its exit code. A cancelled uninstall leaves the suite installed with what it did not remove, its
// marker made again and its use record rewritten before the question, and the next uninstall
// removes the rest.
TEST(FaultRuns, AnInterruptDuringAComponentIsAskedOnceTheStepIsDone)
{
    for (const bool uninstall : {false, true}) {
        SCOPED_TRACE(uninstall ? "uninstall" : "install");
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        const std::string tools = pkg.dir.file("tools-cli");
        ASSERT_EQ(run_shell("cp -R '" + std::string(ENGINE_SOURCE_DIR) + "/examples/sample/packages/tools-cli' '" +
                            tools + "' && echo 'kill -INT $PPID' >> '" + tools + "/.scripts/" +
                            (uninstall ? "PREUN" : "POSTIN") + "' && bash '" + std::string(ENGINE_SOURCE_DIR) +
                            "/examples/sample/packages/build.sh' tgz '" + tools + "' '" +
                            pkg.dir.file("packages/sample-tools-cli-2024.1.0.tgz") + "'"),
                  0);
        write_answers(pkg);
        ASSERT_TRUE(pkg.give_to_engine_user());
        const std::string install = "--silent silent.cfg " + pkg.options();
        if (uninstall) {
            ASSERT_EQ(pkg.run(install), 0) << pkg.out() << pkg.err();
            pkg.forget_log();
        }

        EXPECT_EQ(pkg.run(install + (uninstall ? " --KEST_MODE uninstall" : "")), 4) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.out(), "Interrupt install process?")) << pkg.out();
        EXPECT_TRUE(contains(pkg.err(), "interrupted, and no answer can be read")) << pkg.err();
        EXPECT_EQ(contains(pkg.installed(), ";tools_cli"), !uninstall) << "the component's step went on to its end";
        EXPECT_TRUE(contains(pkg.log(), "Exit code is 4\n")) << pkg.log();
        EXPECT_EQ(records_against_disk(pkg), "");
        if (uninstall) {
            // The use record names what the step left installed.
            const std::string uses = read_file(pkg.data_dir() + "/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001.uses");
            EXPECT_FALSE(contains(uses, "tools-cli")) << uses;
            EXPECT_TRUE(contains(pkg.installed(), ";studio_core")) << pkg.installed();
            EXPECT_TRUE(testsupport::entry_exists(pkg.data_dir() + "/markers/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001"))
                << "the suite stays installed";
            EXPECT_EQ(pkg.run(install + " --KEST_MODE uninstall"), 0) << pkg.out() << pkg.err();
            EXPECT_EQ(pkg.target_tree(), "");
        }
    }
}

// An answer file that is there and cannot be read asks for nothing the run could go on with: a
// modify or an uninstall over the installed suite ends with 2 and a line naming the file, and
// nothing of the suite changes.
TEST(FaultRuns, AnAnswerFileThatCannotBeReadChangesNothing)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_answers(pkg);
    write_file(pkg.dir.file("core.cfg"), "KEST_INSTALL_DIR=" + pkg.dir.file("target") + "\nCOMPONENTS=studio_core\n");
    ASSERT_TRUE(pkg.give_to_engine_user());
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    const std::string whole = pkg.target_tree();
    const std::string installed = pkg.installed();
    ASSERT_EQ(chmod(pkg.dir.file("core.cfg").c_str(), 0), 0);

    for (const char* mode : {"modify", "uninstall"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(pkg.run("--silent core.cfg " + pkg.options() + " --KEST_MODE " + mode), 2) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.err(), "the silent configuration file " + pkg.dir.file("core.cfg") +
                                            " cannot be read: Permission denied"))
            << pkg.err();
        EXPECT_FALSE(contains(pkg.out(), "Sample Suite")) << pkg.out();
        EXPECT_EQ(pkg.target_tree(), whole);
        EXPECT_EQ(pkg.installed(), installed);
    }
}

// A modify that adds a component names its package in the use record before it installs it: one
// whose first write of the record fails installs nothing; one that fails or is killed as it
// rewrites the record at its end leaves the package installed and named. One that drops a
// component and is ended by SIGHUP during the removal (the step goes on to its end, then the run
// ends and writes no record) leaves the package gone and the record naming it; so does one whose
// removal took the package's records out but could not flush their folder (its marker stays: the
// package is the suite's until a run finishes the removal). The next run, though it may have
// nothing to change, makes the record name what is installed, so that no other suite's removal
// takes the one and the other stays nobody's.
TEST(FaultRuns, TheNextRunMakesTheUseRecordNameWhatACutModifyLeft)
{
    const struct {
        const char* first;   // COMPONENTS of the install
        const char* modify;  // COMPONENTS of the modify
        bool installed;      // tools_cli is installed once the modify is cut
        std::string env;     // the modify's fault
    } cases[] = {
        {"studio_core", "DEFAULTS", false, faulted("renameat:.uses$:1:EIO")},
        {"studio_core", "DEFAULTS", true, faulted("renameat:.uses$:2:EIO")},
        {"studio_core", "DEFAULTS", true, faulted("renameat:.uses$:2", "KILL_POINT")},
        {"DEFAULTS", "studio_core;studio_samples;studio_runtime", false,
         faulted("unlinkat:sample-tool$:1", "KILL_POINT") + " KILL_SIGNAL=" + std::to_string(SIGHUP)},
        {"DEFAULTS", "studio_core;studio_samples;studio_runtime", false, faulted("fsync:/db$:3:ENOSPC")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        const bool adds = std::string(c.modify) == "DEFAULTS";
        const std::string target = pkg.dir.file("target");
        write_file(pkg.dir.file("first.cfg"),
                   "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + target + "\nCOMPONENTS=" + c.first + "\n");
        write_file(pkg.dir.file("modify.cfg"), "KEST_INSTALL_DIR=" + target + "\nCOMPONENTS=" + c.modify + "\n");
        ASSERT_TRUE(pkg.give_to_engine_user());
        ASSERT_EQ(pkg.run("--silent first.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        ASSERT_EQ(contains(pkg.installed(), ";tools_cli"), !adds);
        const std::string uses = pkg.data_dir() + "/settings/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001.uses";
        const std::string modify = "--silent modify.cfg " + pkg.options() + " --KEST_MODE modify";

        EXPECT_NE(pkg.run(modify, c.env), 0) << pkg.out() << pkg.err();
        ASSERT_EQ(contains(pkg.installed(), ";tools_cli"), c.installed) << pkg.out() << pkg.err();
        // Named while installed, and while its removal is not done.
        ASSERT_EQ(contains(read_file(uses), "tools-cli"), c.installed || !adds) << read_file(uses);

        EXPECT_EQ(pkg.run(modify), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(contains(read_file(uses), "tools-cli"), adds) << read_file(uses);
        EXPECT_EQ(records_against_disk(pkg), "");
    }
}

// A log whose first open fails and whose second at the same name works is no log elsewhere:
// nothing on the screen beside the closing line.
TEST(FaultRuns, ALogOpenedAtItsNameOnTheSecondTrySaysNothing)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_answers(pkg);
    ASSERT_EQ(run_shell("mkdir -p '" + pkg.dir.file("tmp") + "'"), 0);
    ASSERT_TRUE(pkg.give_to_engine_user());
    // Without TEMP_FOLDER the log is ./install.log, and "./install.log" the name tried next.
    EXPECT_EQ(pkg.run("--silent silent.cfg --tmp-dir tmp --ignore_marker_file", faulted("openat:install.log:1:EIO")), 0)
        << pkg.out() << pkg.err();
    EXPECT_EQ(pkg.err(), "");
    EXPECT_TRUE(contains(pkg.out(), " installed into ")) << pkg.out();
    EXPECT_TRUE(contains(read_file(pkg.dir.file("install.log")), "Exit code is 0\n"));
}

// The %config file's folder cannot be opened once while a first install compares what stands
// there: with nothing at the name, the package's text takes it; it never goes beside a missing
// file, with the run saying the suite is installed.
TEST(FaultRuns, AConfigFileOfAFirstInstallTakesItsNameWhenItsFolderCannotBeOpenedOnce)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    EXPECT_EQ(pkg.run("--silent answers.cfg", "", walkthrough::faulted_at("openat_any:etc$:3:EIO")), 0)
        << pkg.err() << pkg.log();
    const std::string conf = pkg.suite() + "/etc/hello.conf";
    EXPECT_TRUE(contains(read_file(conf), "greeting=")) << pkg.log();
    EXPECT_EQ(access((conf + ".rpmnew").c_str(), F_OK), -1);
}

// A run cut short, or one whose end-of-run removal of a private entry fails, leaves nothing of its
// own for good: a run ended by a signal it catches takes the folders it made for its run lock along
// (also when the signal comes just as the lock is taken) and never leaves the suite's settings file
// without its marker (the signal waits while they are written), and the next run takes away what a
// killed run left (those folders, and the private entries in $TMPDIR of a run without a temporary folder)
// and what a failed removal left; after the next run and an uninstall nothing of the engine's stays
// in the home folder or in $TMPDIR.
TEST(FaultRuns, WhatACutRunLeftGoesWithItOrWithTheNextRun)
{
    const struct {
        const char* what;
        bool uninstall;   // the suite is installed first and the uninstall meets the point
        std::string env;  // the point
        int code;         // the cut run's exit code
        bool left;        // the cut run leaves something in the home folder or $TMPDIR for the next run
        const char* said = "";  // a text of the cut run's standard error
    } cases[] = {
        {"SIGTERM as the run lock is taken", false, faulted("flock:running.lock:1", "KILL_POINT") + " KILL_SIGNAL=15",
         128 + 15, false},
        {"SIGHUP as the run lock is taken", false, faulted("flock:running.lock:1", "KILL_POINT") + " KILL_SIGNAL=1",
         128 + 1, false},
        {"an interrupt as the run lock is taken", false,
         faulted("flock:running.lock:1", "KILL_POINT") + " KILL_SIGNAL=2", 4, false},
        {"SIGKILL as the run lock is taken", false, faulted("flock:running.lock:1", "KILL_POINT"), 128 + 9, true},
        {"SIGTERM as the install's marker is made", false,
         faulted("openat:/markers/:1", "KILL_POINT") + " KILL_SIGNAL=15", 128 + 15, true},
        {"SIGKILL while a removal's scriptlets wait in $TMPDIR", true, faulted("unlinkat:sample-tool$:1", "KILL_POINT"),
         128 + 9, true},
        {"the shell runner's folder cannot be removed at the end", false,
         faulted("unlinkat:kest_shellexec.:1:EIO"), 0, true},
        {"the run lock's new file cannot name the folders made for it", false, faulted("pwrite:running.lock:1:EIO"), 2,
         false, ".running.lock: Input/output error"},
        {"the run lock cannot name them once it is held", false, faulted("pwrite:running.lock:2:EIO"), 2, false,
         ".running.lock: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_answers(pkg);
        const std::string tmp = pkg.dir.file("systmp");
        ASSERT_EQ(run_shell("mkdir -m 0700 '" + tmp + "' && mkdir '" + pkg.dir.file("bin") + "'"), 0);
        // The runs take the run lock; other runs of the engine on the machine are none of theirs.
        write_file(pkg.dir.file("bin/pgrep"), "#!/bin/sh\nexit 1\n", 0755);
        ASSERT_TRUE(pkg.give_to_engine_user());
        // No temporary folder: the run's private entries lie in $TMPDIR.
        const std::string install = "--silent silent.cfg --tmp-dir '" + pkg.dir.file("tmp") + "'";
        const std::string uninstall = install + " --KEST_MODE uninstall";
        const std::string env = "TMPDIR='" + tmp + "' PATH='" + pkg.dir.file("bin") + ":" + getenv("PATH") + "'";
        const std::string home = pkg.dir.file("home/morva");
        const std::string none_in_tmp = "[ -z \"$(ls -A '" + tmp + "')\" ]";
        if (c.uninstall) {
            ASSERT_EQ(pkg.run(install, env), 0) << pkg.out() << pkg.err();
            ASSERT_EQ(run_shell(none_in_tmp), 0);
        }

        EXPECT_EQ(pkg.run(c.uninstall ? uninstall : install, env + " " + c.env), c.code) << pkg.out() << pkg.err();
        if (*c.said) {
            EXPECT_TRUE(contains(pkg.err(), "install: the installation ended with an error: the run lock cannot be "
                                            "written: the folders made for it cannot be named in " + home + "/"))
                << pkg.err();
            EXPECT_TRUE(contains(pkg.err(), c.said)) << pkg.err();
        }
        // (An uninstall's removal takes the marker away first: the suite is not taken as installed.)
        const std::string suite_file = "/5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001";
        if (!c.uninstall) {
            EXPECT_EQ(testsupport::entry_exists(pkg.data_dir() + "/settings" + suite_file),
                      testsupport::entry_exists(pkg.data_dir() + "/markers" + suite_file))
                << "the settings file stands without its marker, or the marker without it";
        }
        if (!c.left) {
            EXPECT_FALSE(testsupport::entry_exists(home)) << "the folders made for the run lock stay";
            EXPECT_EQ(run_shell(none_in_tmp), 0) << run_shell("ls -lA '" + tmp + "' >&2");
        }

        // The next run (and an uninstall after an install): nothing of the engine's stays.
        EXPECT_EQ(pkg.run(c.uninstall ? uninstall : install, env), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(run_shell(none_in_tmp), 0) << run_shell("ls -lA '" + tmp + "' >&2");
        if (!c.uninstall) {
            EXPECT_EQ(pkg.run(uninstall, env), 0) << pkg.out() << pkg.err();
        }
        EXPECT_EQ(pkg.target_tree(), "");
        EXPECT_FALSE(testsupport::entry_exists(home)) << run_shell("find '" + home + "' >&2");
        EXPECT_EQ(run_shell(none_in_tmp), 0) << run_shell("ls -lA '" + tmp + "' >&2");
    }
}

// A repair ended by SIGTERM or SIGHUP once it removed a component (the signal waits for the
// removal's step) says on the screen what it removed and that the next run installs it again; the
// next repair does.
TEST(FaultRuns, ARepairEndedBySignalNamesWhatItRemoved)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    for (const int signum : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signum);
        walkthrough::Package pkg;
        ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
        const std::string repair = "--silent answers.cfg --KEST_MODE repair";
        EXPECT_EQ(pkg.run(repair, "", walkthrough::killed_at("unlinkat:hello-tool$:1") + " KILL_SIGNAL=" +
                                          std::to_string(signum)),
                  128 + signum)
            << pkg.out() << pkg.err();
        EXPECT_FALSE(testsupport::entry_exists(pkg.suite() + "/bin/hello-tool"));
        EXPECT_TRUE(contains(pkg.err(), "install: removed by this run and not installed again: Hello tool (the run was "
                                        "ended by a signal; the next run installs it again)\n"))
            << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.run(repair), 0) << pkg.out() << pkg.err();
        EXPECT_TRUE(testsupport::entry_exists(pkg.suite() + "/bin/hello-tool"));
    }
}
