// An upgrade whose new version does not get in place, made as docs/packages.md says (the
// walk-through at 1.1, 1.0's packages named in coex.xml), over an installed 1.0 whose settings file
// the user edited, in both ways of installing its RPM package: unpacked by the engine (an ordinary
// user) and by the rpm tool (root, a private rpm database). Either way the run ends with the error
// code, 1.0 is whole again, and the screen says what was kept and what was put back; the next run
// of 1.1's media, once the fault is mended, upgrades as if nothing had happened.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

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

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// One way of installing, and what makes 1.1 fail in it after 1.0's removal began.
struct Mode {
    const char* what;
    const char* name;
    bool with_rpm_tool;
    bool archive_fails;  // 1.1's archive holds an entry outside its folder; else 1.1's %pre fails
    const char* said;    // the lines on standard error before the closing one
    const char* failed;  // what the closing line names
    // A third component, the RPM package hello-extra that depends on the core, whose 1.1 fails in
    // its %pre in place of the core's: its upgrade comes after the core's.
    bool extra_fails = false;
    // The core's upgrade got in place before the failure: the rollback leaves it gone.
    bool core_gone = false;
    // The engine's call that fails in the upgrade (walkthrough::faulted_at), before 1.1's %pre, or
    // nullptr.
    const char* point = nullptr;
};

const Mode kModes[] = {
    // The engine removes all of 1.0 first and installs 1.1's core; 1.1's archive then fails, and
    // the rollback takes 1.1's core away again.
    {"the engine's own unpacking, 1.1's archive failing", "UnpackedByTheEngine", false, true,
     "install: the earlier version is put back as it was: Hello core (hello-core-1.0-1.noarch.rpm)\n"
     "install: the earlier version is put back as it was: hello-tool (hello-tool-1.0.tgz)\n",
     "Hello tool is not installed: the package could not be unpacked, or its set-up script failed (see the log)."},
    // The engine removes 1.0's archive and installs 1.1's; the rpm tool's upgrade of the core,
    // which comes last, fails in 1.1's %pre and leaves 1.0's core installed.
    {"the rpm tool, 1.1's %pre failing", "WithTheRpmTool", true, false,
     "install: the earlier version stays installed, not replaced: hello-core-1.0-1.noarch\n"
     "install: the earlier version is put back as it was: hello-tool (hello-tool-1.0.tgz)\n",
     "Hello core is not installed: failed (see the log)."},
    // The archive depends on the core: the rpm tool upgrades the core before it, and 1.1's archive
    // then fails. The rollback erases the core's 1.1 and the rpm tool kept no copy of 1.0's, so the
    // core is gone until the next run of either media; the user's edit stays at its name for it.
    {"the rpm tool, 1.1's archive failing after the core's upgrade", "WithTheRpmToolALaterComponentFailing", true, true,
     "install: removed by this run and not installed again: hello-core-1.0-1.noarch\n"
     "install: the earlier version is put back as it was: hello-tool (hello-tool-1.0.tgz)\n",
     "Hello tool is not installed: the package could not be unpacked, or its set-up script failed (see the log).", false, true},
    // The core's upgrade gets in place, hello-extra's fails after it: the rollback erases the core's
    // 1.1 and the rpm tool kept no copy of 1.0's, so the core is gone until the next run; the user's
    // edit stays at its name for it.
    {"the rpm tool, a second upgrade failing after the core's", "WithTheRpmToolASecondUpgradeFailing", true, false,
     "install: removed by this run and not installed again: hello-core-1.0-1.noarch\n"
     "install: the earlier version stays installed, not replaced: hello-extra-1.0-1.noarch\n"
     "install: the earlier version is put back as it was: hello-tool (hello-tool-1.0.tgz)\n",
     "Hello extra is not installed: failed (see the log).", true, true},
    // The engine cannot read the user's settings file before the rpm tool's upgrade of the core,
    // which would take it as unchanged where the tool cannot read it either: the upgrade is refused
    // before the tool runs.
    {"the rpm tool, the user's settings file unreadable", "WithTheRpmToolTheSettingsUnreadable", true, false,
     "install: the earlier version stays installed, not replaced: hello-core-1.0-1.noarch\n"
     "install: the earlier version is put back as it was: hello-tool (hello-tool-1.0.tgz)\n",
     "Hello core is not installed: failed (see the log).", false, false, "openat_any:hello.conf$:1:EIO"},
};

void PrintTo(const Mode& mode, std::ostream* out)
{
    *out << mode.what;
}

class FailedUpgrade : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        const std::string why = GetParam().with_rpm_tool ? RootRpm::unavailable()
                                : walkthrough::built()   ? std::string()
                                                         : "the walk-through package is not built";
        if (!why.empty())
            GTEST_SKIP() << why;
        pkg = std::make_unique<Package>();
        fails = pkg->home() + "/fails";
        if (GetParam().with_rpm_tool)
            rpm = std::make_unique<RootRpm>(*pkg);
    }

    int run(const std::string& args) { return rpm ? rpm->run(args) : pkg->run(args); }
    std::string db() const
    {
        return rpm ? rpm->data() + "/db" : pkg->home() + "/morva/.kest/" + get_hostname() + "/db";
    }
    // The suite's file "settings/<GUID><suffix>" in the installer data folder.
    std::string suite_file(const std::string& suffix) const
    {
        const std::string data = rpm ? rpm->data() : pkg->home() + "/morva/.kest/" + get_hostname();
        return data + "/settings/6a1c0de5-2b7a-4d11-8c3e-00000000a001" + suffix;
    }

    // "" when the suite is whole at `version`: the core recorded (by the engine or the rpm tool)
    // with its files, scriptlet files and %config list (the engine's) and what its %post wrote, the archive recorded with its files, scriptlet files
    // and what its POSTIN wrote, the user's edit in force and no copy of it beside, no reinstall
    // record, and the use record naming both packages; else what is not.
    std::string whole(const std::string& version) const
    {
        const std::string suite = pkg->suite();
        std::string wrong;
        const std::string core = "hello-core-" + version + "-1.noarch";
        const std::string extra = GetParam().extra_fails ? "hello-extra-" + version + "-1.noarch\n" : std::string();
        if (rpm ? rpm->installed() != core + "\n" + extra
                : read_file(db() + "/morva_zqn_products.db") !=
                      "<:hello-core:" + core + ".rpm:" + suite + ":." + core + ".rpm.log:>\n")
            wrong += "the core's record\n";
        if (read_file(db() + "/morva_zqn_products.tgz.db") !=
            "<:hello-tool:hello-tool-" + version + ".tgz:" + suite + ":.hello-tool-" + version + ".tgz.log:>\n")
            wrong += "the archive's record: " + read_file(db() + "/morva_zqn_products.tgz.db");
        if (read_file(suite + "/bin/hello").find("# version " + version + "\n") == std::string::npos)
            wrong += "bin/hello is not " + version + "'s\n";
        for (const std::string& file : {std::string("/bin/.hello-home"), std::string("/bin/hello-tool"),
                                        std::string("/etc/hello-tool.conf"), "/.scripts/POSTIN.hello-tool-" + version + ".tgz"})
            if (read_file(suite + file).empty())
                wrong += file + " is missing\n";
        // Unpacked by the engine, the core keeps its scriptlet files and the digests of its %config files.
        if (!rpm && (read_file(suite + "/.scripts/PREUN." + core + ".rpm").empty() ||
                     read_file(db() + "/." + core + ".rpm.config").empty()))
            wrong += "the core's scriptlet files or %config list\n";
        if (read_file(suite + "/etc/hello.conf") != kEdit)
            wrong += "the user's edit: " + read_file(suite + "/etc/hello.conf");
        if (version == "1.0" && (exists(suite + "/etc/hello.conf.rpmsave") || exists(suite + "/etc/hello.conf.rpmnew")))
            wrong += "a copy beside the user's edit\n";
        if (exists(suite_file(".reinstall")))
            wrong += "a reinstall record: " + read_file(suite_file(".reinstall"));
        const std::string uses = read_file(suite_file(".uses"));
        for (const char* package : {"\thello-core\t", "\thello-tool\t"})
            if (uses.find(package) == std::string::npos)
                wrong += std::string("the use record does not name") + package + "\n";
        return wrong;
    }

    // hello-extra at `version` into the package's packages/, its %pre failing while `fails` is there.
    void build_extra(const std::string& version)
    {
        testsupport::RpmSpec spec;
        spec.name = "hello-extra";
        spec.version = version;
        spec.files = {{"share/hello-extra.txt", "extra " + version + "\n"}};
        spec.scriptlets = {{"pre", "test ! -e '" + fails + "' || exit 1\n", ""}};
        std::string output;
        const std::string built = testsupport::build_rpm(spec, pkg->home() + "/extra-" + version, &output);
        ASSERT_NE(built, "") << output;
        ASSERT_EQ(testsupport::run_shell("cp '" + built + "' '" + pkg->pkg() + "/packages/'"), 0);
    }

    // 1.0 installed and the user's edit in etc/hello.conf; then 1.1 built, failing as the mode
    // says: its archive, or a %pre (the core's, or hello-extra's) while the file `fails` is there.
    void installed_then_failing_next()
    {
        const Mode& mode = GetParam();
        walkthrough::own_text(*pkg, "1.0");
        if (mode.extra_fails)
            pkg->edit("mediaconfig.xml", "  </Product>",
                      "    <Component id=\"3\" platform=\"QX32;MORVA64\" depend=\"1.1\">\n"
                      "      <Name>Hello extra</Name>\n      <Abbr>hello_extra</Abbr>\n      <Type>rpm</Type>\n"
                      "      <RPMProductCode>hello-extra</RPMProductCode>\n      <Version>1.0</Version>\n"
                      "      <RPMFileDir>${PACKAGE_DIR}/packages</RPMFileDir>\n"
                      "      <NONRPMProductCode>hello-extra-1.0-1.noarch.rpm</NONRPMProductCode>\n"
                      "      <Data>1</Data>\n      <Selected>1</Selected>\n    </Component>\n  </Product>");
        ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        if (mode.extra_fails) {
            ASSERT_NO_FATAL_FAILURE(build_extra("1.0"));
        }
        ASSERT_EQ(run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        write_file(pkg->suite() + "/etc/hello.conf", kEdit);

        // 1.1, whose %pre (the core's, or hello-extra's) fails while the file `fails` is there.
        if (mode.core_gone) {
            ASSERT_NO_FATAL_FAILURE(walkthrough::keep_media(*pkg, "1.0"));
        }
        walkthrough::own_text(*pkg, "1.1");
        if (!mode.extra_fails)
            pkg->edit("packages/hello-core.spec", "%post\n", "%pre\ntest ! -e '" + fails + "' || exit 1\n\n%post\n");
        ASSERT_NO_FATAL_FAILURE(walkthrough::next_version(*pkg, "1.0", "1.1"));
        if (mode.extra_fails) {
            ASSERT_NO_FATAL_FAILURE(build_extra("1.1"));
            pkg->edit("mediaconfig.xml", "<Version>1.0</Version>", "<Version>1.1</Version>");
            pkg->edit("mediaconfig.xml", "hello-extra-1.0-1", "hello-extra-1.1-1");
            pkg->edit("coex.xml", "</coex>", "  <filter rpm_name=\"^hello-extra-1\\.0-\"><action uninstall=\"required\"/></filter>\n</coex>");
            ASSERT_EQ(pkg->rebuild(), 0) << pkg->build_log();
        }
        archive = pkg->pkg() + "/packages/hello-tool-1.1.tgz";
        if (mode.point) {
            // The engine's fault alone makes the upgrade fail.
        } else if (!mode.archive_fails) {
            write_file(fails, "");
        } else {
            ASSERT_EQ(testsupport::run_shell("mv '" + archive + "' '" + archive + ".good'"), 0);
            ASSERT_TRUE(testsupport::write_tgz(archive, {{"./bin/hello-tool", 'f', 0755, "tool"}, {"../evil", 'f', 0644, "x"}}));
        }
    }

    std::unique_ptr<Package> pkg;
    std::unique_ptr<RootRpm> rpm;
    std::string fails;    // while it is there, 1.1's failing %pre fails
    std::string archive;  // 1.1's archive
};

TEST_P(FailedUpgrade, LeavesTheEarlierVersionWhole)
{
    const Mode& mode = GetParam();
    ASSERT_NO_FATAL_FAILURE(installed_then_failing_next());

    EXPECT_EQ(mode.point ? rpm->run("--silent answers.cfg", "", walkthrough::faulted_at(mode.point))
                         : run("--silent answers.cfg"),
              2)
        << pkg->err() << pkg->log();
    EXPECT_EQ(pkg->err(), std::string(mode.said) + "install: the installation ended with an error: " + mode.failed +
                              " (see install.log), exit code 2\n");
    if (mode.point) {
        EXPECT_NE(pkg->log().find("the file " + pkg->suite() + "/etc/hello.conf cannot be read"), std::string::npos)
            << pkg->log();
    }
    if (!mode.core_gone) {
        EXPECT_EQ(whole("1.0"), "") << pkg->log();
    } else {
        EXPECT_EQ(rpm->installed(), mode.extra_fails ? "hello-extra-1.0-1.noarch\n" : "") << pkg->log();
        EXPECT_EQ(read_file(pkg->suite() + "/etc/hello.conf"), kEdit) << "the user's edit stays at its name";
        EXPECT_TRUE(exists(suite_file(".reinstall"))) << "the next run finishes the work";
        // 1.0's media finishes it too, by installing 1.0's core again: the user's edit stays in
        // force, the package's text beside it, as an upgrade leaves them.
        ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(*pkg, "1.0", "1.1"));
        if (!mode.extra_fails) {
            ASSERT_EQ(testsupport::run_shell("test ! -e '" + archive + ".good' || mv '" + archive + ".good' '" + archive +
                                             "'"),
                      0);
        }
        ASSERT_EQ(run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
        EXPECT_EQ(whole("1.0"), "a copy beside the user's edit\n") << pkg->log();
        EXPECT_TRUE(exists(pkg->suite() + "/etc/hello.conf.rpmnew"));
        ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(*pkg, "1.1", "1.0"));
    }

    // Mended, 1.1's media upgrades: nothing of the failed run is left to finish.
    ::unlink(fails.c_str());
    ASSERT_EQ(testsupport::run_shell("test ! -e '" + archive + ".good' || mv '" + archive + ".good' '" + archive + "'"),
              0);
    ASSERT_EQ(run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(pkg->out() + pkg->err(), "Hello Suite 1.1 installed into " + pkg->suite() + "\n");
    EXPECT_EQ(whole("1.1"), "") << pkg->log();
    // Where the core was gone, the reinstall record of the failed run has this run install it again.
    if (!mode.core_gone) {
        EXPECT_EQ(pkg->log().find("cut short"), std::string::npos) << "nothing was cut short";
    }
}

std::string mode_name(const testing::TestParamInfo<Mode>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedUpgrade, testing::ValuesIn(kModes), mode_name);

// With the rpm tool and the failure answer "ignore", the loop goes on after the failed component in
// the order it installs them: after 1.1's archive comes the core's upgrade, which gets in; after
// the core's upgrade, which comes last, nothing, and 1.0's core stays. The run ends with the
// warning code naming the component left out; 1.1's media, once the fault is mended, finishes it.
class IgnoredFailure : public FailedUpgrade {};

TEST_P(IgnoredFailure, TheLoopGoesOnInItsOrder)
{
    const Mode& mode = GetParam();
    ASSERT_NO_FATAL_FAILURE(installed_then_failing_next());
    pkg->edit("steps.xml", "<set property=\"KEST_INSTALL_FAILURE_ANSWER\" value=\"abort\"/>",
              "<set property=\"KEST_INSTALL_FAILURE_ANSWER\" value=\"ignore\"/>");

    EXPECT_EQ(run("--silent answers.cfg"), 3) << pkg->err() << pkg->log();
    const std::string left = mode.archive_fails ? "Hello tool" : "Hello core";
    EXPECT_NE(pkg->err().find("install: the installation ended with a warning: " + left + " is not installed: "),
              std::string::npos)
        << pkg->err();
    EXPECT_EQ(pkg->out().find("installed into"), std::string::npos) << pkg->out();
    EXPECT_EQ(rpm->installed(), std::string("hello-core-") + (mode.archive_fails ? "1.1" : "1.0") + "-1.noarch\n")
        << pkg->log();
    EXPECT_EQ(read_file(pkg->suite() + "/etc/hello.conf"), kEdit);

    ::unlink(fails.c_str());
    ASSERT_EQ(testsupport::run_shell("test ! -e '" + archive + ".good' || mv '" + archive + ".good' '" + archive + "'"),
              0);
    ASSERT_EQ(run("--silent answers.cfg"), 0) << pkg->err() << pkg->log();
    EXPECT_EQ(whole("1.1"), "") << pkg->log();
    EXPECT_FALSE(exists(suite_file(".reinstall")));
}

INSTANTIATE_TEST_SUITE_P(RpmTool, IgnoredFailure, testing::Values(kModes[1], kModes[2]), mode_name);

} // namespace
