// Installing and removing one component: the result classes, the free-space probe, the error
// description, the usage-statistics member, the terminal lines, and the working directory after a
// removal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileops.h"
#include "fsinfo.h"
#include "install_fixture.h"
#include "kest.h"
#include "session.h"

namespace {

class InstallComponent : public InstallFixture {
protected:
    void SetUp() override
    {
        InstallFixture::SetUp();
        if (HasFatalFailure())
            return;
        set("install_component_installing", "Installing");
        set("install_component_uninstalling", "Removing");
        set("install_component_component", "component");
        set("install_component_done", "Done");
        set("install_component_failed", "Failed somehow");
        set("component_installation_status_message_2", "Postin warned");
        set("component_installation_status_message_51", "Could not remove");
        set("component_installation_status_message_153", "No room");
        set("component_installation_status_message_155", "Held by another package");
        // As a string table sets it: the property's name has "_" for the "-".
        set("component_installation_status_message_-7", "Minus seven");
    }

    // Runs `work` with standard output going to a file; returns what it printed.
    template <typename Work>
    std::string printed(Work work)
    {
        const std::string out = dir.file("stdout.txt");
        {
            testsupport::RedirectFd redirect(STDOUT_FILENO, out);
            work();
        }
        return testsupport::read_file(out);
    }

    // The entries of target/ other than the installed component folders.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> found;
        for (const std::string& name : dir_contents(dir.file("target"), "tmp."))
            found.push_back(name);
        return found;
    }
};

const std::string kDashes(80, '-');
const std::string kHeld = "  /s/bin/a (held by b-1.rpm)\n  /s/bin/c (held by b-1.rpm, c-1.tgz)\n  and 4 more files (see the log)\n";

TEST_F(InstallComponent, ResultCodesAreClassedAndReported)
{
    Component* a = leaf(product(), "a");
    struct Case {
        const char* code;
        const char* install_status;
        const char* exit_code;  // "0": untouched
        const char* status;
        const char* message;    // INSTALLATION_ERROR_MESSAGE after a failure
        int result = 0;
    };
    const Case cases[] = {
        {"0", "", "0", "success", ""},
        {"10", "", "0", "success", ""},
        {"-1", "", "2", "install_fail", ""},
        {"1", "", "2", "install_fail", ""},
        {"151", "", "2", "install_fail", ""},
        {"2", "", "3", "install_fail", "Postin warned"},
        {"150", "", "3", "install_fail", ""},
        {"-7", "", "3", "install_fail", "Minus seven"},
        {"2", "${accepted}", "0", "success", ""},   // InstallStatus expanding to "0" accepts any code
        {"2", "00", "3", "install_fail", "Postin warned"},
        {"153", "", "2", "install_fail", "No room", -1},  // a provider out of room fails like the probe
        {"154", "", "2", "install_fail", "", -1},
        {"153", "${accepted}", "0", "success", "", 0},
    };
    set("accepted", "0");
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.code) + " " + k.install_status);
        set("SCRIPTED_INSTALL_CODE_a", k.code);
        a->m_install_status = k.install_status;
        set("KEST_EXIT_CODE", "0");
        set("INSTALLATION_ERROR_MESSAGE", "");
        set("KEST_USER_STAT_UNITS_RETCODES", "");
        EXPECT_EQ(install_component(session.get(), a), k.result);
        EXPECT_EQ(get("KEST_EXIT_CODE"), k.exit_code);
        const std::vector<std::string> members = statistics();
        ASSERT_EQ(members.size(), 1u);
        EXPECT_NE(members[0].find(std::string("\"status\":\"") + k.status + "\",\"retcode\":\"" + k.code + "\""),
                  std::string::npos)
            << members[0];
        if (std::string(k.status) == "install_fail") {
            EXPECT_EQ(get("INSTALLATION_ERROR_MESSAGE"), k.message);
        }
    }
    EXPECT_TRUE(installed_on_disk("a"));
}

TEST_F(InstallComponent, StatisticsMemberAndDescription)
{
    Component* p = product("Suite \"X\"");
    Component* a = leaf(p, "a");
    set("SCRIPTED_POSTIN_a", "1");
    EXPECT_EQ(install_component(session.get(), a), 0);
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("INSTALLATION_ERROR_MESSAGE"), "");
    EXPECT_EQ(get("INSTALLATION_ERROR_DESCRIPTION"), "Installing Suite \"X\" - <b>leaf a</b>:Failed somehow");
    EXPECT_EQ(get("KEST_USER_STAT_UNITS_RETCODES"),
              "\"a\":{\"action\":\"install\",\"status\":\"install_fail\",\"retcode\":\"-1\","
              "\"error_msg\":\"Installing Suite \\\"X\\\" - <b>leaf a<\\/b>:Failed somehow\","
              "\"filename\":\"a.tgz\",\"group\":\"Suite \\\"X\\\"\"}");

    // A component without a parent: no product in the description, an empty group.
    Component orphan(session.get());
    orphan.m_abbr = "o";
    orphan.m_name = "orphan";
    orphan.m_rpm_file_dir = dir.file("packages");
    orphan.m_nonrpm_product_code = "a.tgz";
    orphan.m_install_dir = dir.file("target");
    orphan.m_install_subdir = "orphan";
    orphan.setType("scripted");
    orphan.m_rpm_product_code = "o";
    set("SCRIPTED_INSTALL_CODE_o", "2");
    set("KEST_USER_STAT_UNITS_RETCODES", "");
    EXPECT_EQ(install_component(session.get(), &orphan), 0);
    EXPECT_EQ(get("INSTALLATION_ERROR_DESCRIPTION"), "Installing <b>orphan</b>:Postin warned");
    EXPECT_NE(get("KEST_USER_STAT_UNITS_RETCODES").find("\"group\":\"\"}"), std::string::npos);
}

TEST_F(InstallComponent, OwnDescriptionDoesNotCarryOverAProvidersDoes)
{
    Component* p = product();
    Component* a = leaf(p, "a");
    Component* b = leaf(p, "b");
    Component* c = leaf(p, "c");
    Component* d = leaf(p, "d");
    set("SCRIPTED_INSTALL_CODE_a", "2");
    set("SCRIPTED_INSTALL_CODE_c", "2");
    set("SCRIPTED_DESCRIPTION_c", "c: disk on fire");
    set("SCRIPTED_INSTALL_CODE_d", "2");

    install_component(session.get(), a);
    EXPECT_EQ(get("INSTALLATION_ERROR_DESCRIPTION"), "Installing Suite - <b>leaf a</b>:Postin warned");
    install_component(session.get(), b);  // a's description is gone before b is installed
    EXPECT_EQ(get("INSTALLATION_ERROR_DESCRIPTION"), "");
    install_component(session.get(), c);  // the provider's own description wins
    EXPECT_EQ(get("INSTALLATION_ERROR_DESCRIPTION"), "c: disk on fire");
    install_component(session.get(), d);  // and it stays
    EXPECT_EQ(get("INSTALLATION_ERROR_DESCRIPTION"), "c: disk on fire");

    const std::vector<std::string> members = statistics();
    ASSERT_EQ(members.size(), 4u);
    EXPECT_NE(members[1].find("\"status\":\"success\",\"retcode\":\"0\",\"error_msg\":\"\""), std::string::npos);
    EXPECT_NE(members[3].find("\"error_msg\":\"c: disk on fire\""), std::string::npos);
}

TEST_F(InstallComponent, MissingPackageFileStopsBeforeAnythingElse)
{
    Component* a = leaf(product(), "a");
    a->m_nonrpm_product_code = "gone.tgz";
    set("KEST_EXIT_CODE", "0");
    EXPECT_EQ(install_component(session.get(), a), -1);
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("KEST_USER_STAT_UNITS_RETCODES"), "");
    EXPECT_TRUE(journal().empty());
    EXPECT_NE(log_text().find("install_component: rpm file not found, exiting..."), std::string::npos);
}

TEST_F(InstallComponent, SpaceProbeFailures)
{
    Component* p = product();
    Component* a = leaf(p, "a");
    Component* b = leaf(p, "b");
    Component* c = leaf(p, "c");

    // Writable directory, more megabytes than the file system has free: code 153, told apart
    // without filling the file system.
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.file("target").c_str(), &fs), 0);
    a->m_size = static_cast<int>((static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize >> 20) + 1024);
    a->m_install_subdir = "fresh/dir";
    EXPECT_EQ(install_component(session.get(), a), -1);
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    EXPECT_EQ(get("INSTALLATION_ERROR_MESSAGE"), "No room");
    EXPECT_NE(statistics().back().find("\"retcode\":\"153\""), std::string::npos);
    EXPECT_NE(log_text().find("not enough space to install component \"leaf a\""), std::string::npos);
    // The folders made for the probe go again with it; the one that was there stays.
    struct stat st;
    EXPECT_NE(stat(dir.file("target/fresh").c_str(), &st), 0);
    EXPECT_EQ(stat(dir.file("target").c_str(), &st), 0);

    // A reservation refused by the system (here the file-size limit, as a quota would) fails the
    // same way, and the probe file goes too.
    c->m_size = 2;
    c->m_install_subdir = "limited";
    {
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*xfsz)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 1048576;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const int result = install_component(session.get(), c);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, xfsz);
        EXPECT_EQ(result, -1);
    }
    EXPECT_NE(log_text().find("probe of 2 MB in '" + dir.file("target/limited") + "' failed"), std::string::npos);
    EXPECT_NE(statistics().back().find("\"retcode\":\"153\""), std::string::npos);
    EXPECT_NE(stat(dir.file("target/limited").c_str(), &st), 0) << "made for the probe, gone with it";

    // A directory that can't be made (below a file) is not writable: code 154.
    testsupport::write_file(dir.file("target/plain"), "");
    b->m_install_subdir = "plain/sub";
    EXPECT_EQ(install_component(session.get(), b), -1);
    EXPECT_NE(statistics().back().find("\"retcode\":\"154\""), std::string::npos);
    EXPECT_EQ(journal().size(), 0u);  // the provider never ran
}

TEST_F(InstallComponent, SpaceProbeUsesAFreshFileAndLeavesNothing)
{
    Component* a = leaf(product(), "a");
    a->m_size = 2;
    // Something planted at the literal probe name is neither followed nor removed.
    testsupport::write_file(dir.file("outside"), "keep");
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("target/tmp.XXXXXX").c_str()), 0);
    EXPECT_EQ(install_component(session.get(), a), 0);
    EXPECT_EQ(testsupport::read_file(dir.file("outside")), "keep");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"tmp.XXXXXX"});

    // An install directory of "/" is probed in tmp_dir. No provider: success with code 0.
    Component root(session.get());
    root.m_abbr = "r";
    root.m_name = "root";
    root.m_rpm_file_dir = dir.file("packages");
    root.m_nonrpm_product_code = "a.tgz";
    root.m_install_dir = "/";
    EXPECT_EQ(install_component(session.get(), &root), 0);
    EXPECT_NE(log_text().find("testing free space with 0 MB in '" + dir.file("tmp") + "'"), std::string::npos);
    EXPECT_NE(statistics().back().find("\"status\":\"success\",\"retcode\":\"0\""), std::string::npos);
}

// The location check passes a folder still missing below a sticky one; another user (4242) may
// make it there before root does, with links waiting for the scriptlets' writes. Root installs
// only into a folder it made itself, or that nobody else could have made.
TEST_F(InstallComponent, RootInstallsNothingIntoAFolderAnotherUserMadeAfterTheCheck)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folders are made with chown, which needs root";
    ASSERT_EQ(testsupport::run_shell("cd '" + dir.path() + "' && mkdir -m 1777 shared && mkdir shared/theirs && "
                                     "chown 4242:4242 shared/theirs"),
              0);
    const std::string refusal = "/ is refused: user 4242 owns " + dir.file("shared/theirs");
    for (const char* folder : {"shared/theirs", "shared/ours"}) {
        SCOPED_TRACE(folder);
        const bool theirs = std::string(folder) == "shared/theirs";
        Component* a = leaf(product(), "a");
        a->m_install_dir = dir.file(folder);
        set("KEST_EXIT_CODE", "0");
        install_component(session.get(), a);
        EXPECT_EQ(get("KEST_EXIT_CODE"), theirs ? "2" : "0");
        EXPECT_EQ(access((a->m_install_dir + "/a/file").c_str(), F_OK) == 0, !theirs);
        EXPECT_EQ(log_text().find("the install folder " + a->m_install_dir + refusal) != std::string::npos, theirs);
    }
}

TEST_F(InstallComponent, TerminalLines)
{
    Component* p = product();
    Component* a = leaf(p, "a");
    struct Case {
        bool silent;
        bool verbose_install;
        bool gui;
        bool show_product;
        bool invisible;
        const char* code;
        std::string expected;
    };
    const Case cases[] = {
        {false, false, false, false, false, "0", "Installing leaf a component...Done\n" + kDashes + "\n"},
        {true, false, false, false, false, "0", ""},
        {true, true, false, false, false, "0", "Installing leaf a component...Done\n" + kDashes + "\n"},
        {false, false, false, true, false, "0", "Installing Suite: leaf a component...Done\n" + kDashes + "\n"},
        {false, false, true, false, false, "2", ""},
        {false, false, false, false, false, "2", "Installing leaf a component...Postin warned\n" + kDashes + "\n"},
        {false, false, false, false, false, "153", "Installing leaf a component...No room\n"},
        {true, false, false, false, false, "2", "Installing Suite - leaf a component: Postin warned\n" + kDashes + "\n"},
        {false, false, false, false, true, "0", ""},
        {false, false, false, false, true, "2", "Installing Suite - leaf a component: Postin warned\n" + kDashes + "\n"},
        // A file conflict names the files and the packages holding them under the line.
        {false, false, false, false, false, "155",
         "Installing leaf a component...Held by another package\n" + kHeld + kDashes + "\n"},
        {true, false, false, false, false, "155",
         "Installing Suite - leaf a component: Held by another package\n" + kHeld + kDashes + "\n"},
        {false, false, true, false, false, "155", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.silent << k.verbose_install << k.gui << k.show_product << k.invisible
                                        << " " << k.code);
        env_remove(session.get(), "silent", false);
        env_remove(session.get(), "VERBOSE_INSTALL", false);
        if (k.silent)
            set("silent", "");
        if (k.verbose_install)
            set("VERBOSE_INSTALL", "");
        set("gui", k.gui ? "1" : "0");
        set("SHOW_PRODUCT_NAME", k.show_product ? "yes" : "no");
        a->m_invisible = k.invisible ? 1 : 0;
        set("SCRIPTED_INSTALL_CODE_a", k.code);
        set("SCRIPTED_ERROR_a", "/s/bin/a (held by b-1.rpm)\n/s/bin/c (held by b-1.rpm, c-1.tgz)\nand 4 more files (see the log)");
        EXPECT_EQ(printed([&] { install_component(session.get(), a); }), k.expected);
    }
}

TEST_F(InstallComponent, RemovalReportsAndLeavesTheExitCodeAlone)
{
    Component* p = product();
    Component* a = leaf(p, "a");
    ASSERT_EQ(install_component(session.get(), a), 0);
    env_remove(session.get(), "silent", false);
    set("KEST_EXIT_CODE", "0");
    set("KEST_USER_STAT_UNITS_RETCODES", "");
    set("SCRIPTED_UNINSTALL_CODE_a", "7");  // no text of its own: the text of code 51
    const std::string out = printed([&] { EXPECT_EQ(uninstall_component(session.get(), a), 0); });
    EXPECT_EQ(out, "Removing leaf a component...Could not remove\n" + kDashes + "\n");
    EXPECT_FALSE(installed_on_disk("a"));
    EXPECT_EQ(get("KEST_EXIT_CODE"), "0");
    // The records no longer hold it: the failure is reported, and the component counts as removed.
    EXPECT_EQ(get("KEST_USER_STAT_UNITS_RETCODES"),
              "\"a\":{\"action\":\"uninstall\",\"status\":\"success\",\"retcode\":\"7\",\"error_msg\":\"Could not "
              "remove\",\"filename\":\"a.tgz\",\"group\":\"Suite\"}");

    // A component without provider counts as removed.
    Component bare(session.get());
    bare.m_abbr = "bare";
    set("KEST_USER_STAT_UNITS_RETCODES", "");
    set("silent", "");
    uninstall_component(session.get(), &bare);
    EXPECT_NE(get("KEST_USER_STAT_UNITS_RETCODES").find("\"status\":\"success\",\"retcode\":\"0\",\"error_msg\":\"\""),
              std::string::npos);
}

TEST_F(InstallComponent, RemovalReanchorsAVanishedWorkingDirectory)
{
    Component* a = leaf(product(), "a");
    ASSERT_EQ(install_component(session.get(), a), 0);
    ASSERT_EQ(chdir(dir.file("target/a").c_str()), 0);
    set("PWD", dir.file("target/a"));
    uninstall_component(session.get(), a);
    ASSERT_FALSE(is_dir(dir.file("target/a")));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir.file("target"));
    EXPECT_EQ(get("PWD"), dir.file("target"));
}

} // namespace
