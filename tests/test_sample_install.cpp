// The sample suite installed and removed for real by the engine program, as an ordinary user: a
// silent install puts every selected component in place in dependency order and writes the
// settings, the marker and the package database, a silent uninstall takes everything away again;
// a component whose set-up script fails is retried, ignored or aborted (with the rollback) as the
// answer says; a package that fails to unpack leaves nothing behind; an install killed with SIGKILL
// at several points leaves a database that a re-run of the same install reads and completes; and
// SIGTERM or SIGHUP during a component's step end the run once the step is done.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_db.h"
#include "env.h"
#include "fsinfo.h"
#include "pty_harness.h"
#include "rpm_build.h"
#include "sample_package.h"
#include "session.h"
#include "strutil.h"
#include "test_support.h"
#include "tree_fixture.h"

namespace {

using samplepkg::contains;
using samplepkg::SamplePackage;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

const char kGuid[] = "5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001";

// The package files in the order of the log lines of `what` ("install_component: component" or
// "uninstall_component"), by the names the lines carry.
std::vector<std::string> packages_in_log(const std::string& log, const std::string& what)
{
    std::vector<std::string> order;
    const std::regex line(what + "[^\n]*?/(sample-[a-z-]+)-2024");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        order.push_back((*it)[1]);
    return order;
}

// The components the uninstall loop removed, in order, by their abbreviations.
std::vector<std::string> removed_in_log(const std::string& log)
{
    std::vector<std::string> order;
    const std::regex line("kest_uninstall_selected_products: uninstall component ([a-z_]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        order.push_back((*it)[1]);
    return order;
}

// Reads the copy's package database the way the engine does (as the engine's user: the engine
// refuses a database of another user when it runs as root) and checks it: no damaged record, and
// every path each recorded package lists is there below its location. A TGZ package's scriptlets
// are listed by their names in the archive (".scripts/POSTIN") and renamed after the unpacking
// ("POSTIN.<file>"); either name counts. The problems found, one a line ("" when none), and in
// `recorded` the package files recorded.
std::string check_database(const SamplePackage& pkg, std::vector<std::string>* recorded = nullptr)
{
    const std::string report = pkg.dir.file("db-report.txt");
    const std::string db = pkg.dir.file("db");
    const int rc = testsupport::as_ordinary_user([&] {
        std::string problems;
        std::string files;
        {
            session_t session;
            env_init(&session);
            session_init_cdata(&session);
            env_set_string(&session, "INSTALL_MODE", "NONRPM");
            env_set_string(&session, "NONRPM_DB_DIR", db);
            for (const char* kind : {"rpm", "tgz"}) {
                ContentsDatabase raw;
                raw.init(&session, std::string(kind) == "rpm" ? "" : kind);
                for (int i = 0; i < raw.size(); ++i)
                    if (ContentsDatabase::recordDamaged(raw.getItem(i)))
                        problems += std::string(kind) + ": damaged record " + raw.m_lines[static_cast<size_t>(i)] + "\n";
                ContentsProvider* provider = ContentsProvider::create(&session, kind);
                if (!provider) {
                    problems += std::string("no provider ") + kind + "\n";
                    continue;
                }
                provider->reinitContents();
                for (ContentsItem* item : provider->m_contents) {
                    files += item->m_file + "\n";
                    const std::vector<std::string> paths = provider->getItemContent(item);
                    if (paths.empty())
                        problems += item->m_file + ": no list of paths\n";
                    for (const std::string& listed : paths) {
                        const std::string where = item->m_location + listed;
                        struct stat st;
                        bool there = lstat(where.c_str(), &st) == 0;
                        if (!there && listed.rfind("/.scripts/", 0) == 0)
                            there = lstat((where + "." + item->m_file).c_str(), &st) == 0;
                        if (!there)
                            problems += item->m_file + ": " + listed + " is missing\n";
                    }
                }
            }
            if (env_get_string(&session, "KEST_NONRPM_DB_FILE_CORRUPTED") == "yes")
                problems += "the rpm database is marked corrupted\n";
            contents_release_providers(&session);
            env_free(&session.env);
        }
        write_file(report, problems + "--\n" + files);
        return 0;
    });
    if (rc != 0)
        return "the check did not run (" + std::to_string(rc) + ")\n";
    const std::string text = read_file(report);
    const size_t cut = text.find("--\n");
    if (recorded)
        *recorded = splitString(text.substr(cut + 3), "\n");
    return text.substr(0, cut);
}

// Silent answers into the copy's installation folder, with `extra` lines.
void write_answers(const SamplePackage& pkg, const std::string& extra)
{
    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("target") + "\n" + extra);
    ASSERT_TRUE(pkg.give_to_engine_user());
}

// A silent install as an ordinary user and the silent uninstall of the same package, by the
// sanitized engine.
TEST(SampleInstall, SilentInstallAndUninstallAsAnOrdinaryUser)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ASSERT_TRUE(pkg.use_sanitized_engine());
    write_answers(pkg, "COMPONENTS=studio_docs;tools_cli\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    const std::string log = pkg.log();

    // Every selected component, each after the components it needs.
    EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples;studio_docs;studio_runtime;tools_cli");
    const std::vector<std::string> order{"sample-studio-core", "sample-studio-runtime", "sample-studio-samples",
                                         "sample-tools-cli", "sample-studio-docs"};
    EXPECT_EQ(packages_in_log(log, "install_component: component"), order);
    EXPECT_TRUE(contains(pkg.out(), "Sample Suite 1.0.0 installed into " + pkg.dir.file("target"))) << pkg.out();

    // The scriptlets ran with the install folder: the RPM's %post, the archive's POSTIN.
    EXPECT_EQ(read_file(pkg.dir.file("target/studio/share/sample-studio/location")), pkg.dir.file("target/studio") + "\n");
    EXPECT_EQ(read_file(pkg.dir.file("target/tools/etc/sample-tool.conf")), "prefix=" + pkg.dir.file("target/tools") + "\n");

    // The package database, the settings (an ordinary user's) and the marker.
    std::vector<std::string> recorded;
    EXPECT_EQ(check_database(pkg, &recorded), "");
    EXPECT_EQ(recorded, (std::vector<std::string>{"sample-studio-core-2024.1.0-1.noarch.rpm",
                                                  "sample-studio-runtime-2024.1.0-1.noarch.rpm",
                                                  "sample-studio-samples-2024.1.0.tgz", "sample-tools-cli-2024.1.0.tgz",
                                                  "sample-studio-docs-2024.1.0.tgz"}));
    EXPECT_EQ(read_file(pkg.data_dir() + "/settings/" + kGuid),
              "INSTALL_MODE=NONRPM\nROOT_INSTALLATION=no\nNONRPM_DB_DIR=" + pkg.dir.file("db") + "\n");
    struct stat st;
    ASSERT_EQ(stat((pkg.data_dir() + "/markers/" + kGuid).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, samplepkg::engine_uid());

    // The silent uninstall: everything goes, last component first; no component file, settings or
    // marker file is left.
    pkg.forget_log();
    ASSERT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_TRUE(contains(pkg.out(), "Sample Suite removed from " + pkg.dir.file("target"))) << pkg.out();
    EXPECT_EQ(removed_in_log(pkg.log()),
              (std::vector<std::string>{"studio_docs", "tools_cli", "studio_samples", "studio_runtime", "studio_core"}));
    EXPECT_EQ(pkg.target_tree(), "");
    EXPECT_EQ(check_database(pkg, &recorded), "");
    EXPECT_EQ(recorded, std::vector<std::string>{});
    EXPECT_NE(run_shell("ls -A '" + pkg.dir.file("db") + "' 2>/dev/null | grep -q '\\.log$'"), 0) << "no list file";
    EXPECT_NE(access((pkg.data_dir() + "/settings/" + kGuid).c_str(), F_OK), 0);
    EXPECT_NE(access((pkg.data_dir() + "/markers/" + kGuid).c_str(), F_OK), 0);
}

// The studio's folder behind a link when the suite is removed. Another user's link (the
// installation folder is one everyone may write) is refused before anything goes: the run names
// the link and fails, and nothing is removed, neither where it leads nor the tools. A folder its own user moved to another
// disk behind a link of their own is removed where it went, and the run succeeds.
TEST(SampleInstall, UninstallThroughALinkOnlyWhereNobodyElseCanHavePutIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's link is made by root";
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "a link of the engine's user" : "another user's link");
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        // The tools, in a folder of their own, go first: a database rewritten then must still name
        // the studio's folder as the install recorded it.
        write_answers(pkg, "COMPONENTS=ALL\n");
        ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        const std::string studio = pkg.dir.file("target/studio");
        const std::string moved = pkg.dir.file("moved-studio");
        ASSERT_EQ(run_shell("mv '" + studio + "' '" + moved + "' && ln -s '" + moved + "' '" + studio + "'"), 0);
        if (!own) {
            // Another user's folder that holds the package's names (one the engine's user could
            // empty), behind their link.
            ASSERT_EQ(run_shell("chmod 0777 '" + pkg.dir.file("target") + "' && chown -R 4242:4242 '" + moved +
                                "' && chmod -R a+rwX '" + moved + "'"),
                      0);
            ASSERT_EQ(lchown(studio.c_str(), 4242, 4242), 0);
        }
        const testsupport::Tree before = testsupport::snapshot(moved, false);
        ASSERT_TRUE(before.count("samples/hello.sample"));
        pkg.forget_log();
        const testsupport::Tree tools = testsupport::snapshot(pkg.dir.file("target/tools"), false);
        EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), own ? 0 : 2)
            << pkg.out() << pkg.err();
        if (own) {
            EXPECT_NE(access(moved.c_str(), F_OK), 0) << "the moved folder is emptied and goes";
            std::vector<std::string> recorded;
            EXPECT_EQ(check_database(pkg, &recorded), "");
            EXPECT_EQ(recorded, std::vector<std::string>{});
        } else {
            EXPECT_EQ(testsupport::tree_diff(before, testsupport::snapshot(moved, false)), "");
            EXPECT_EQ(testsupport::tree_diff(tools, testsupport::snapshot(pkg.dir.file("target/tools"), false)), "");
            EXPECT_TRUE(contains(pkg.out() + pkg.err(), studio + " is a symbolic link of user 4242")) << pkg.out() << pkg.err();
        }
    }
}

// Another user who may write the installation folder puts a link where the tools' folder belongs,
// before the install. The install does not follow it: the component fails with a line naming the
// link, and nothing is unpacked, run or recorded where it leads; the later uninstall's
// self-detection keeps the installation folder, and nothing there is removed either.
TEST(SampleInstall, InstallNeverFollowsAnotherUsersLinkToAComponentFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's link is made by root";
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_answers(pkg, "COMPONENTS=studio_docs;tools_cli\nSAMPLE_INSTALL_FAILURE_ANSWER=ignore\n");
    const std::string tools = pkg.dir.file("target/tools");
    const std::string victim = pkg.dir.file("victim");
    ASSERT_EQ(run_shell("mkdir '" + victim + "' && chown 65534:65534 '" + victim + "' && chmod 0777 '" +
                        pkg.dir.file("target") + "' && ln -s '" + victim + "' '" + tools + "'"),
              0);
    ASSERT_EQ(lchown(tools.c_str(), 4242, 4242), 0);
    EXPECT_NE(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    const std::string log = pkg.log();
    EXPECT_TRUE(contains(log, tools + " is a symbolic link of user 4242: nothing is installed")) << log;
    // The screen names the link under the component's line (wrapped as the terminal's lines are).
    std::string screen = pkg.out();
    std::replace(screen.begin(), screen.end(), '\n', ' ');
    EXPECT_TRUE(contains(screen, " (see the log).   the install folder " + tools + " is refused: " + tools +
                                     " is a symbolic link of user 4242 "))
        << pkg.out();
    EXPECT_EQ(run_shell("[ -z \"$(ls -A '" + victim + "')\" ]"), 0) << "nothing unpacked or run there";
    std::vector<std::string> recorded;
    EXPECT_EQ(check_database(pkg, &recorded), "");
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "sample-tools-cli-2024.1.0.tgz"), 0);
    EXPECT_TRUE(contains(pkg.installed(), "studio_docs")) << "the other components are installed";

    // What the self-detection of the uninstall finds leaves the installation folder where it is.
    write_file(victim + "/mine", "x");
    const testsupport::Tree before = testsupport::snapshot(victim, false);
    pkg.forget_log();
    pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options());
    const std::string later = pkg.log();
    const std::regex moved("changing KEST_INSTALL_DIR to ([^\n]*)");
    for (std::sregex_iterator it(later.begin(), later.end(), moved), end; it != end; ++it)
        EXPECT_EQ((*it)[1].str().compare(0, pkg.dir.file("target").size(), pkg.dir.file("target")), 0) << (*it)[1];
    EXPECT_EQ(testsupport::tree_diff(before, testsupport::snapshot(victim, false)), "");
}

// A custom database folder below folders that were there before the installation: the uninstall
// takes the database folder the installation made, and none of the folders above it.
TEST(SampleInstall, FoldersAboveACustomDatabaseFolderStay)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    const std::string db = pkg.dir.file("pre/keep/x/db");
    ASSERT_TRUE(pkg.keep_records_here("KEST_CUSTOM_DB_DIR=" + db + "\n"));
    ASSERT_EQ(run_shell("mkdir -p '" + pkg.dir.file("pre/keep/x") + "'"), 0);
    write_answers(pkg, "COMPONENTS=studio_docs\n");
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    ASSERT_EQ(access((db + "/component_upgrade").c_str(), F_OK), 0);
    ASSERT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_NE(access(db.c_str(), F_OK), 0) << "the installation made it";
    for (const char* kept : {"pre/keep/x", "pre/keep", "pre"})
        EXPECT_EQ(access(pkg.dir.file(kept).c_str(), F_OK), 0) << kept << " was there before";
}

// The copy's "Command-line tools" archive rebuilt with `before` and `after` put around the
// scriptlet `name` (POSTIN, PREUN).
void tools_archive_with(const SamplePackage& pkg, const std::string& name, const std::string& before,
                        const std::string& after = "")
{
    const std::string src = pkg.dir.file("tools-src");
    ASSERT_EQ(run_shell("rm -rf '" + src + "' && cp -R '" + std::string(ENGINE_SOURCE_DIR) +
                        "/examples/sample/packages/tools-cli' '" + src + "'"),
              0);
    const std::string scriptlet = src + "/.scripts/" + name;
    write_file(scriptlet, before + read_file(scriptlet) + after);
    ASSERT_EQ(run_shell("bash '" + std::string(ENGINE_SOURCE_DIR) + "/examples/sample/packages/build.sh' tgz '" + src +
                        "' '" + pkg.dir.file("packages/sample-tools-cli-2024.1.0.tgz") + "'"),
              0);
}

// The copy's "Command-line tools" archive replaced by one whose POSTIN fails (exit 1, error
// class "2") while the file `gate` is missing; with `once` it creates the gate as it fails, so
// that only the first attempt fails.
void failing_tools_archive(const SamplePackage& pkg, const std::string& gate, bool once)
{
    tools_archive_with(pkg, "POSTIN",
                       std::string("if [ ! -e '") + gate + "' ]; then\n" + (once ? "    : > '" + gate + "'\n" : "") +
                           "    exit 1\nfi\n");
}

// A component whose POSTIN fails, answered by the silent file: retry installs it again (once it
// can), ignore goes on without it and ends with the warning code, abort removes what the run
// installed; retries that keep failing end in the abort. Every component is asked for: the
// accelerator, which needs the failing tools, comes after them.
TEST(SampleInstall, FailedComponentFollowsTheAnswer)
{
    struct Case {
        const char* name;
        const char* answer;  // SAMPLE_INSTALL_FAILURE_ANSWER ("" none: abort)
        bool fails_once;
        int code;
        int tools_attempts;  // installs of the failing archive
        const char* installed;
        bool rolled_back;
        const char* out;
    };
    const char* const all = ";studio_core;studio_samples;studio_docs;studio_runtime;tools_cli";
    // The closing lines name what the run installed, in the order of the installation.
    const Case cases[] = {
        {"retry", "retry", true, 0, 2, all, false,
         "installed into @T (installation type 1)\n"
         "components: studio_core, studio_runtime, studio_samples, tools_cli, studio_docs\n"},
        {"ignore", "ignore", false, 3, 1, all, false,
         "installed into @T (installation type 1)\ncomponents: studio_core, studio_runtime, studio_samples, "
         "studio_docs\nSome components could not be installed"},
        {"abort", "abort", false, 2, 1, "", true, "The installation was stopped"},
        {"no answer", "", false, 2, 1, "", true, "The installation was stopped"},
        {"retries run out", "retry", false, 2, 4, "", true, "The installation was stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        failing_tools_archive(pkg, pkg.dir.file("gate"), c.fails_once);
        write_answers(pkg, std::string("COMPONENTS=studio_docs;tools_cli\n") +
                               (*c.answer ? std::string("SAMPLE_INSTALL_FAILURE_ANSWER=") + c.answer + "\n" : ""));
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), c.code) << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.out(), pkg.at_target(c.out))) << pkg.out();
        // The failed component's line gives the cause (wrapped at 80 columns, at a blank).
        std::string unwrapped = pkg.out();
        std::replace(unwrapped.begin(), unwrapped.end(), '\n', ' ');
        EXPECT_TRUE(contains(unwrapped, "Installing Sample Tools - Command-line tools component: the package could "
                                        "not be unpacked, or its set-up script failed (see the log)."))
            << pkg.out();
        const std::string log = pkg.log();
        const std::vector<std::string> attempts = packages_in_log(log, "install_component: component");
        EXPECT_EQ(std::count(attempts.begin(), attempts.end(), "sample-tools-cli"), c.tools_attempts);
        // The POSTIN failure is of class error: it fails the loop, which the sequence answers.
        EXPECT_TRUE(contains(log, "key \"KEST_INSTALL_FAILURE_ANSWER\" with value \"" +
                                      std::string(*c.answer ? c.answer : "abort") + "\""))
            << log;

        // What stays: the components installed, with the database naming exactly those of them
        // that the loop left installed (an ignored package stays recorded, as it was unpacked).
        EXPECT_EQ(pkg.installed(), c.installed);
        std::vector<std::string> recorded;
        EXPECT_EQ(check_database(pkg, &recorded), "");
        EXPECT_EQ(recorded.size(), c.rolled_back ? 0u : 5u);
        EXPECT_EQ(contains(log, "kest_uninstall_selected_products: start"), c.rolled_back);
        const bool settings = access((pkg.data_dir() + "/settings/" + kGuid).c_str(), F_OK) == 0;
        EXPECT_EQ(settings, !c.rolled_back) << "no settings after a rollback";
        if (c.rolled_back) {
            // The rollback removes what the run installed, last first.
            // The rollback walks the components not installed before the run, last first (the
            // provider has nothing to remove for those never reached).
            std::vector<std::string> removed = removed_in_log(log);
            removed.erase(std::remove_if(removed.begin(), removed.end(),
                                         [](const std::string& abbr) {
                                             return abbr == "studio_docs" || abbr == "studio_profiler" ||
                                                    abbr == "tools_accel";
                                         }),
                          removed.end());
            EXPECT_EQ(removed, (std::vector<std::string>{"tools_cli", "studio_samples", "studio_runtime", "studio_core"}));
            EXPECT_EQ(pkg.target_tree(), "");
        }
    }
}

// On a terminal the failure is a question: each component gets its progress line, the failed one
// its message, which the question repeats under the package's name; the answer "Try again" after
// the cause is gone finishes the installation.
TEST(SampleInstall, TerminalRunAsksAfterAFailure)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    const std::string gate = pkg.dir.file("gate");
    failing_tools_archive(pkg, gate, false);
    ASSERT_TRUE(pkg.give_to_engine_user());
    ptytest::PtyChild child(pkg.terminal_run({}, false));
    samplepkg::typical_installation(child, pkg);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    ASSERT_TRUE(child.wait_for("A component could not be installed", 0, 30000)) << child.screen();
    ASSERT_TRUE(child.wait_for("Your choice [ 1 ]: ", child.screen().rfind("A component could not be installed")))
        << child.screen();
    const std::string screen = child.screen();
    EXPECT_TRUE(contains(screen, "Installing Studio core component...done.")) << screen;
    const std::string cause = "the package could not be unpacked, or its set-up script failed (see the log).\n";
    EXPECT_TRUE(contains(screen, "Installing Command-line tools component..." + cause)) << screen;
    EXPECT_TRUE(contains(screen, "This package could not be installed: sample-tools-cli-2024.1.0.tgz\n" + cause))
        << screen;
    write_file(gate, "");
    const size_t mark = child.screen().size();
    child.send("1\n");
    EXPECT_EQ(child.wait_exit(30000), 0) << child.screen();
    EXPECT_TRUE(contains(child.screen().substr(mark), "Installing Command-line tools component...done.")) << child.screen();
    EXPECT_TRUE(contains(pkg.installed(), ";tools_cli")) << pkg.installed();
    EXPECT_EQ(check_database(pkg), "");
}

// A run in which every component to install failed and was ignored does not call the suite
// installed: the closing line says that nothing could be installed.
TEST(SampleInstall, NothingInstalledIsNotCalledInstalled)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    for (const char* file : {"sample-studio-core-2024.1.0-1.noarch.rpm", "sample-studio-samples-2024.1.0.tgz"})
        write_file(pkg.dir.file(std::string("packages/") + file), "not a package\n");
    write_answers(pkg, "COMPONENTS=studio_samples\nSAMPLE_INSTALL_FAILURE_ANSWER=ignore\n");
    EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 3) << pkg.out() << pkg.err();
    EXPECT_TRUE(contains(pkg.out(), "No component of the Sample Suite could be installed (see ")) << pkg.out();
    EXPECT_FALSE(contains(pkg.out(), "installed into")) << pkg.out();
    EXPECT_EQ(pkg.installed(), "");
}

// Starts a silent run of the copy's silent.cfg with `extra` arguments and `extra_env`, as the
// engine's user like SamplePackage::run, without waiting for it; its process id.
pid_t start_silent_run(const SamplePackage& pkg, const std::vector<std::string>& extra,
                       const samplepkg::EnvVars& extra_env = {})
{
    std::vector<std::string> args{pkg.engine(), "--silent", "silent.cfg", "--tmp-dir", pkg.dir.file("tmp"),
                                  "--TEMP_FOLDER", pkg.dir.file("tmp/work"), "--ignore_marker_file"};
    args.insert(args.end(), extra.begin(), extra.end());
    samplepkg::EnvVars env{{"HOME", pkg.dir.file("home")}, {"PWD", pkg.dir.path()}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(samplepkg::exec_as_engine_user(pkg.dir.path(), args, env, pkg.dir.file("out.txt")));
    return pid;
}

const char kRuntimeRpm[] = "sample-studio-runtime-2024.1.0-1.noarch.rpm";
const char kToolsTgz[] = "sample-tools-cli-2024.1.0.tgz";

// Breaks two package files of the copy the way a failed unpacking meets them: the runtime RPM
// gets an entry "../evil" after its own files; the tools archive gains a 4 MiB file after its
// program and ends in the middle of it.
void break_packages(const SamplePackage& pkg)
{
    const std::string runtime = pkg.dir.file(std::string("packages/") + kRuntimeRpm);
    ASSERT_TRUE(testsupport::rpm_with_extra_entry(runtime, runtime + ".bad", "../evil", pkg.dir.file("bad-rpm")));
    const std::string tools = pkg.dir.file(std::string("packages/") + kToolsTgz);
    const std::string src = pkg.dir.file("tools-src");
    ASSERT_EQ(run_shell("mv '" + runtime + ".bad' '" + runtime + "' && cp -R '" + std::string(ENGINE_SOURCE_DIR) +
                        "/examples/sample/packages/tools-cli' '" + src + "' && head -c 4194304 /dev/urandom >'" + src +
                        "/bin/zz-big' && bash '" + std::string(ENGINE_SOURCE_DIR) +
                        "/examples/sample/packages/build.sh' tgz '" + src + "' '" + tools + "' && size=$(stat -c %s '" +
                        tools + "') && head -c $((size / 2)) '" + tools + "' >'" + tools + ".cut' && mv '" + tools +
                        ".cut' '" + tools + "'"),
              0);
    ASSERT_TRUE(pkg.give_to_engine_user());
}

// Puts the package file the build made back into the copy.
void mend_package(const SamplePackage& pkg, const char* file)
{
    ASSERT_EQ(run_shell("cp '" + samplepkg::kBuilt + "/packages/" + file + "' '" + pkg.dir.file("packages/") + "'"), 0);
    ASSERT_TRUE(pkg.give_to_engine_user());
}

// What is left of packages whose names or paths hold one of `marks`: paths in the installation
// folder, records and list files, one a line; also any temporary name of an unpacking. "" when
// nothing is.
std::string leftovers(const SamplePackage& pkg, const std::vector<std::string>& marks)
{
    std::string found;
    auto marked = [&](const std::string& text) {
        return std::any_of(marks.begin(), marks.end(), [&](const std::string& mark) { return contains(text, mark); });
    };
    for (const std::string& line : splitString(pkg.target_tree(), "\n"))
        if (marked(line) || contains(line, ";"))
            found += "in the target: " + line + "\n";
    std::vector<std::string> recorded;
    found += check_database(pkg);
    check_database(pkg, &recorded);
    for (const std::string& file : recorded)
        if (marked(file))
            found += "recorded: " + file + "\n";
    for (const std::string& name : dir_contents(pkg.dir.file("db"), ".log"))
        if (marked(name))
            found += "list file: " + name + "\n";
    return found;
}

// Packages whose unpacking fails part-way, installed silently as an ordinary user: the run fails,
// and nothing of either package stays, whether the run goes on without them or stops and removes
// what it installed.
TEST(SampleInstall, PackagesThatFailToUnpackLeaveNothing)
{
    struct Case {
        const char* answer;
        int code;
    };
    for (const Case& c : {Case{"ignore", 3}, Case{"abort", 2}}) {
        SCOPED_TRACE(c.answer);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        break_packages(pkg);
        write_answers(pkg, std::string("COMPONENTS=DEFAULTS\nSAMPLE_INSTALL_FAILURE_ANSWER=") + c.answer + "\n");
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), c.code) << pkg.out() << pkg.err();
        EXPECT_EQ(leftovers(pkg, {"runtime", "tools"}), "");
        EXPECT_NE(access(pkg.dir.file("evil").c_str(), F_OK), 0);
        if (c.code == 3) {
            EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples");
        }
    }
}

// On a terminal: the runtime that fails to unpack is left out ("Go on without it") and leaves
// nothing; the tools archive, mended while its question waits, is tried again and recorded once;
// the next run installs the runtime that was left out.
TEST(SampleInstall, TerminalRunLeavesOutOrRetriesAFailedUnpacking)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    break_packages(pkg);
    ptytest::PtyChild child(pkg.terminal_run({}, false));
    samplepkg::typical_installation(child, pkg);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // Waits for the failure question about `file`.
    auto question = [&](size_t from, const char* file) {
        ASSERT_TRUE(child.wait_for("A component could not be installed", from, 30000)) << child.screen();
        const size_t at = child.screen().rfind("A component could not be installed");
        ASSERT_TRUE(child.wait_for("Your choice [ 1 ]: ", at)) << child.screen();
        EXPECT_TRUE(contains(child.screen().substr(at), file)) << child.screen().substr(at);
    };
    question(0, kRuntimeRpm);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    size_t mark = child.screen().size();
    child.send("2\n");
    question(mark, kToolsTgz);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    mend_package(pkg, kToolsTgz);
    child.send("1\n");
    EXPECT_EQ(child.wait_exit(30000), 3) << child.screen();

    EXPECT_EQ(leftovers(pkg, {"runtime"}), "");
    EXPECT_TRUE(contains(pkg.installed(), ";tools_cli")) << pkg.installed();
    const std::vector<std::string> records = splitString(read_file(pkg.dir.file("db/morva_zqn_products.tgz.db")), "\n");
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& record) { return contains(record, kToolsTgz); }),
              1);

    // The runtime counts as not installed: a modify that adds it to what is installed installs it
    // (the suite itself is installed, so a plain second run only says so).
    mend_package(pkg, kRuntimeRpm);
    pkg.forget_log();
    write_file(pkg.dir.file("modify.cfg"), "COMPONENTS=" + pkg.installed() + ";studio_runtime\n");
    EXPECT_EQ(pkg.run("--silent modify.cfg --KEST_MODE modify " + pkg.options()), 0) << pkg.out() << pkg.err();
    const std::vector<std::string> again = packages_in_log(pkg.log(), "install_component: component");
    EXPECT_EQ(again, std::vector<std::string>{"sample-studio-runtime"});
    EXPECT_TRUE(contains(pkg.installed(), ";studio_runtime")) << pkg.installed();
    EXPECT_EQ(check_database(pkg), "");
}

// The engine run with the kill point preloaded (tests/plugins/kill_point.cpp): SIGKILL just before
// the Nth call named. The wait status.
int run_until_killed(const SamplePackage& pkg, const std::string& kill_point,
                     const std::vector<std::string>& extra = {})
{
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    const pid_t pid = start_silent_run(pkg, extra,
                                       {{"ASAN_OPTIONS", asan},
                                        {"LD_PRELOAD", std::string(TEST_PLUGIN_DIR) + "/kill_point.so"},
                                        {"KILL_POINT", kill_point}});
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// For an uninstall, the suite installed first; then the run (an install, or the uninstall) killed
// at the point, and the log forgotten for the run that follows.
void kill_a_run(SamplePackage& pkg, const std::string& point, bool uninstall)
{
    if (uninstall) {
        ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    }
    const std::vector<std::string> mode =
        uninstall ? std::vector<std::string>{"--KEST_MODE", "uninstall"} : std::vector<std::string>{};
    const int status = run_until_killed(pkg, point, mode);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << pkg.out();
    pkg.forget_log();
}

// An install killed at a point of each kind: in the free-space probe, with a package's files and
// list written but not its record, in the middle of an archive's unpacking, before an archive's
// list file. Each time the database is readable and whatever it records is whole, no probe file
// is left, and a re-run of the same install completes the suite.
TEST(SampleInstall, KilledInstallLeavesAWholeDatabaseAndReRunCompletes)
{
    const char* const points[] = {
        "posix_fallocate::2",                                  // the runtime's probe; the core is in
        "renameat:morva_zqn_products.db:2",                    // the runtime's record
        "openat:hello.sample:1",                               // inside the samples archive
        "renameat:.sample-tools-cli-2024.1.0.tgz.log:1",       // the tools unpacked, not listed
    };
    for (const char* point : points) {
        SCOPED_TRACE(point);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_answers(pkg, "COMPONENTS=DEFAULTS\n");
        const int status = run_until_killed(pkg, point);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << pkg.out();
        std::vector<std::string> recorded;
        EXPECT_EQ(check_database(pkg, &recorded), "");
        EXPECT_FALSE(recorded.empty()) << "killed after the first component";
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "sample-tools-cli-2024.1.0.tgz"), 0);
        EXPECT_NE(run_shell("find '" + pkg.dir.file("target") + "' -name 'tmp.*' | grep -q ."), 0) << "a probe file is left";

        pkg.forget_log();
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.installed(), ";studio_core;studio_samples;studio_runtime;tools_cli");
        EXPECT_EQ(check_database(pkg, &recorded), "");
        EXPECT_EQ(recorded.size(), 4u);
        // What the killed run recorded is not installed again.
        const std::vector<std::string> again = packages_in_log(pkg.log(), "install_component: component");
        EXPECT_EQ(std::count(again.begin(), again.end(), "sample-studio-core"), 0);
        EXPECT_EQ(access((pkg.data_dir() + "/markers/" + kGuid).c_str(), F_OK), 0);
        // A temporary file of a rewrite the kill cut short is gone with the next run.
        EXPECT_NE(run_shell("ls -A '" + pkg.dir.file("db") + "' | grep -E '\\.(db|log)\\.[A-Za-z0-9]{6}$'"), 0)
            << "a temporary file is left in the database folder";
    }
}

// A run killed while the free-space probe file exists (as it would lose a name, or while it
// reserves the room) leaves no probe file in the installation folder.
TEST(SampleInstall, AKilledProbeLeavesNoProbeFile)
{
    int killed = 0;
    for (const char* point : {"unlink:/tmp.:1", "unlink:/.kest_probe.:1", "posix_fallocate::1"}) {
        SCOPED_TRACE(point);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_answers(pkg, "COMPONENTS=DEFAULTS\n");
        const int status = run_until_killed(pkg, point);
        if (!WIFSIGNALED(status))
            continue;  // no such call: the probe file never had a name
        ++killed;
        EXPECT_NE(run_shell("find '" + pkg.dir.file("target") + "' -name 'tmp.*' -o -name '.kest_probe.*' | grep -q ."), 0)
            << "a probe file is left";
    }
    EXPECT_GT(killed, 0);
}

// An install killed after a package's record was written and before its POSTIN ran: the next
// install takes the package as not installed and installs it whole, POSTIN included.
TEST(SampleInstall, KillBetweenRecordAndPostinIsFinishedByTheNextRun)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    write_answers(pkg, "COMPONENTS=DEFAULTS\n");
    // The archive's POSTIN gets its installed name right after the record, before it runs.
    const int status = run_until_killed(pkg, "renameat:POSTIN.sample-tools-cli-2024.1.0.tgz:1");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << pkg.out();
    const std::string conf = pkg.dir.file("target/tools/etc/sample-tool.conf");
    ASSERT_NE(access(conf.c_str(), F_OK), 0) << "POSTIN ran before the kill";

    pkg.forget_log();
    EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(read_file(conf), "prefix=" + pkg.dir.file("target/tools") + "\n");
    EXPECT_TRUE(contains(pkg.log(), "the install of sample-tools-cli-2024.1.0.tgz was cut short")) << pkg.log();
    std::vector<std::string> recorded;
    EXPECT_EQ(check_database(pkg, &recorded), "");
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "sample-tools-cli-2024.1.0.tgz"), 1);
}

// An install over files that no record names (the database was lost), killed once it has started
// to remove what it replaced (or as its marker goes): the install is committed, so the next run
// that lists the packages finishes it: the package is recorded, its new files are all there, and
// nothing it replaced waits at a temporary name.
TEST(SampleInstall, AnInstallKilledAfterItsCommitIsFinished)
{
    for (const char* point : {"unlinkat:;:1", "unlink:.pending:1"}) {
        SCOPED_TRACE(point);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_answers(pkg, "COMPONENTS=DEFAULTS\n");
        ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        const std::string clean_tree = pkg.target_tree();
        ASSERT_EQ(run_shell("rm -rf '" + pkg.dir.file("db") + "'"), 0);
        const int status = run_until_killed(pkg, point);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << pkg.out();

        std::vector<std::string> recorded;
        EXPECT_EQ(check_database(pkg, &recorded), "");
        EXPECT_EQ(recorded.size(), 1u);
        EXPECT_EQ(pkg.target_tree(), clean_tree);
        run_shell("ls -A '" + pkg.dir.file("db") + "' | grep pending > '" + pkg.dir.file("pending.txt") + "'");
        EXPECT_EQ(read_file(pkg.dir.file("pending.txt")), "");

        pkg.forget_log();
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.target_tree(), clean_tree);
        EXPECT_EQ(check_database(pkg, &recorded), "");
        EXPECT_EQ(recorded.size(), 4u);
    }
}

// An install into a folder it makes (opt/morva/suite), killed as it renames its folder record into
// place (before the first component), inside an archive's unpacking, or as it renames one of the
// files it writes at its end (settings file, component-upgrade record): the next install writes
// the settings, marker and component-upgrade files that are missing and clears the temporary file
// left; the uninstall after it leaves none of these files and none of the folders the killed run
// made (the installation folder's, the data directory's, the database folder's).
TEST(SampleInstall, EndOfRunFilesAKillCutShortAreCompleted)
{
    const std::string settings = std::string("/settings/") + kGuid;
    // The folder record is renamed into place first, the settings file second.
    for (const std::string& point : {"renameat:" + settings + ".folders:1", std::string("openat:hello.sample:1"),
                                     "renameat:" + settings + ":2", std::string("renameat:/component_upgrade/:1")}) {
        SCOPED_TRACE(point);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_file(pkg.dir.file("silent.cfg"),
                   "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("opt/morva/suite") + "\nCOMPONENTS=DEFAULTS\n");
        ASSERT_TRUE(pkg.give_to_engine_user());
        const int status = run_until_killed(pkg, point);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << pkg.out();

        pkg.forget_log();
        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(access((pkg.data_dir() + settings).c_str(), F_OK), 0);
        EXPECT_EQ(access((pkg.data_dir() + "/markers/" + kGuid).c_str(), F_OK), 0);
        run_shell("grep -l '^COMPONENTS=' '" + pkg.dir.file("db") + "'/component_upgrade/* > '" +
                  pkg.dir.file("upgrade.txt") + "' 2>/dev/null");
        EXPECT_NE(read_file(pkg.dir.file("upgrade.txt")), "") << "no component-upgrade record";
        run_shell("find '" + pkg.data_dir() + "' '" + pkg.dir.file("db") + "' -type f | grep -E '\\.[A-Za-z0-9]{6}$' > '" +
                  pkg.dir.file("temps.txt") + "'");
        EXPECT_EQ(read_file(pkg.dir.file("temps.txt")), "") << "a temporary file is left";

        pkg.forget_log();
        EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
        run_shell("find '" + pkg.dir.file("opt") + "' '" + pkg.dir.file("home/morva") + "' '" + pkg.dir.file("db") +
                  "' > '" + pkg.dir.file("left.txt") + "' 2>/dev/null");
        EXPECT_EQ(read_file(pkg.dir.file("left.txt")), "");
    }
}

// An uninstall killed after or inside its last removal, or in the files it removes at its end, and
// a first install killed before it was whole: the next uninstall finds the suite not installed (or
// removes what is left of it) and leaves nothing of it: no settings, marker, folder record or
// component-upgrade record, no database folder and no folder the installation made.
TEST(SampleInstall, AnUninstallAfterAKilledRunLeavesNothingOfTheSuite)
{
    const std::string guid = kGuid;
    struct Case {
        bool uninstall;  // the killed run is an uninstall of the installed suite, else a first install
        std::string point;
    };
    const Case cases[] = {
        {true, "unlink:.pending:4"},                     // the last removal's record gone, its step not ended
        {true, "renameat:/component_upgrade/:1"},        // everything removed, the record not yet counted down
        {true, "unlink:/settings/" + guid + ":1"},       // the settings file as the end removes it
        {true, "unlink:/markers/" + guid + ":1"},        // the marker, the settings file gone
        {false, "posix_fallocate::1"},                   // the first probe: nothing recorded yet
        {false, "openat:hello.sample:1"},                // inside the second package
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.uninstall ? "uninstall killed at " : "first install killed at ") + c.point);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        write_file(pkg.dir.file("silent.cfg"),
                   "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("opt/morva/suite") + "\nCOMPONENTS=DEFAULTS\n");
        ASSERT_TRUE(pkg.give_to_engine_user());
        kill_a_run(pkg, c.point, c.uninstall);
        if (HasFatalFailure())
            return;

        const int code = pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options());
        const std::string said = pkg.out() + pkg.err();
        if (code == 2)
            EXPECT_TRUE(contains(said, "The Sample Suite is not installed")) << said;
        else
            EXPECT_EQ(code, 0) << said;
        run_shell("find '" + pkg.dir.file("opt") + "' '" + pkg.dir.file("home/morva") + "' '" + pkg.dir.file("db") +
                  "' > '" + pkg.dir.file("left.txt") + "' 2>/dev/null");
        EXPECT_EQ(read_file(pkg.dir.file("left.txt")), "") << pkg.log();
    }
}

// A folder the user made before installing into a folder inside it stays through a modify and the
// uninstall: the modify, which checks no folder, records none it did not make.
TEST(SampleInstall, AFolderThatWasThereBeforeOutlivesAModifyAndTheUninstall)
{
    SamplePackage pkg;
    REQUIRE_SAMPLE(pkg);
    ASSERT_EQ(mkdir(pkg.dir.file("home/mine").c_str(), 0755), 0);
    write_file(pkg.dir.file("silent.cfg"),
               "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pkg.dir.file("home/mine/suite") + "\nCOMPONENTS=DEFAULTS\n");
    ASSERT_TRUE(pkg.give_to_engine_user());
    ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
    write_file(pkg.dir.file("silent.cfg"), "COMPONENTS=studio_core;studio_docs\n");
    ASSERT_TRUE(pkg.give_to_engine_user());
    ASSERT_EQ(pkg.run("--silent silent.cfg --KEST_MODE modify " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(read_file(pkg.data_dir() + "/settings/" + kGuid + ".folders").find(pkg.dir.file("home/mine") + "\n"),
              std::string::npos);
    ASSERT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
    EXPECT_EQ(access(pkg.dir.file("home/mine/suite").c_str(), F_OK), -1);
    EXPECT_EQ(access(pkg.dir.file("home/mine").c_str(), F_OK), 0);
}

// The copy's archives of the samples and of the tools, each with `count` more files
// ("gen-<n>.dat" in a few folders), so that the suite holds a few thousand files.
void big_archives(const SamplePackage& pkg, int count)
{
    for (const char* source : {"studio-samples", "tools-cli"}) {
        const std::string src = pkg.dir.file(std::string("big-") + source);
        const std::string file = std::string("sample-") + source + "-2024.1.0.tgz";
        ASSERT_EQ(run_shell("rm -rf '" + src + "' && cp -R '" + std::string(ENGINE_SOURCE_DIR) +
                            "/examples/sample/packages/" + source + "' '" + src + "' && cd '" + src +
                            "' && for d in 0 1 2 3 4 5 6 7; do mkdir -p gen/$d; done && i=0 && while [ $i -lt " +
                            std::to_string(count) + " ]; do echo \"file $i\" > gen/$((i % 8))/gen-$i.dat; " +
                            "i=$((i + 1)); done && bash '" + std::string(ENGINE_SOURCE_DIR) +
                            "/examples/sample/packages/build.sh' tgz '" + src + "' '" + pkg.dir.file("packages/" + file) +
                            "'"),
                  0);
    }
    ASSERT_TRUE(pkg.give_to_engine_user());
}

// Silent installs and uninstalls of a suite of a few thousand files, killed with SIGKILL at seeded
// moments inside the unpacking and the removal: each time the next install gives the tree of a
// clean install with one record per package, and the uninstall after it leaves nothing in the
// installation folder and the database folder.
TEST(SampleInstall, KilledInstallsAndUninstallsAreFinishedByTheNextRuns)
{
    constexpr int kFiles = 1000;  // per archive; two of them
    std::string clean_tree;
    {
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        big_archives(pkg, kFiles);
        write_answers(pkg, "COMPONENTS=DEFAULTS\n");
        ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        clean_tree = pkg.target_tree();
        ASSERT_GT(std::count(clean_tree.begin(), clean_tree.end(), '\n'), 2 * kFiles);
    }
    std::mt19937 seeded(20261215u);
    std::uniform_int_distribution<int> moment(1, 2 * kFiles);
    struct Trial {
        bool uninstall;
        std::string point;
    };
    std::vector<Trial> trials;
    for (int i = 0; i < 3; ++i)
        trials.push_back({false, "openat:gen-:" + std::to_string(moment(seeded))});
    for (int i = 0; i < 3; ++i)
        trials.push_back({true, "unlinkat:gen-:" + std::to_string(moment(seeded))});
    for (const Trial& trial : trials) {
        SCOPED_TRACE(std::string(trial.uninstall ? "uninstall " : "install ") + trial.point);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        big_archives(pkg, kFiles);
        write_answers(pkg, "COMPONENTS=DEFAULTS\n");
        kill_a_run(pkg, trial.point, trial.uninstall);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.target_tree(), clean_tree);
        std::vector<std::string> recorded;
        EXPECT_EQ(check_database(pkg, &recorded), "");
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(recorded, (std::vector<std::string>{"sample-studio-core-2024.1.0-1.noarch.rpm",
                                                      "sample-studio-runtime-2024.1.0-1.noarch.rpm",
                                                      "sample-studio-samples-2024.1.0.tgz",
                                                      "sample-tools-cli-2024.1.0.tgz"}));

        pkg.forget_log();
        EXPECT_EQ(pkg.run("--silent silent.cfg --KEST_MODE uninstall " + pkg.options()), 0) << pkg.out() << pkg.err();
        EXPECT_EQ(pkg.target_tree(), "");
        run_shell("ls -A '" + pkg.dir.file("db") + "' > '" + pkg.dir.file("db-left.txt") + "' 2>/dev/null");
        EXPECT_EQ(testsupport::read_file(pkg.dir.file("db-left.txt")), "");
    }
}

// Whether the process `pid` runs (a zombie does not count).
bool process_runs(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// SIGTERM or SIGHUP while a component's scriptlet runs (a POSTIN of an install, a PREUN of an
// uninstall): the scriptlet runs to its end and leaves nothing running, the component's step is
// done (installed and recorded, or removed with its record), and only then does the run end by
// the signal, with none of its files left in the temporary folder and the database whole.
TEST(SampleInstall, SignalDuringAScriptletEndsTheRunAfterTheComponent)
{
    struct Case {
        const char* name;
        const char* scriptlet;
        int signum;
        bool uninstall;
    };
    const Case cases[] = {
        {"SIGTERM during an install's POSTIN", "POSTIN", SIGTERM, false},
        {"SIGHUP during an uninstall's PREUN", "PREUN", SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplePackage pkg;
        REQUIRE_SAMPLE(pkg);
        const std::string mark = pkg.dir.file(c.scriptlet);
        // The scriptlet waits for a child of its own, whose id it notes.
        tools_archive_with(pkg, c.scriptlet,
                           ": > '" + mark + ".started'\nsleep 3 &\necho $! > '" + mark + ".child'\nwait $!\n",
                           "\n: > '" + mark + ".finished'\n");
        write_answers(pkg, "COMPONENTS=tools_cli\n");
        if (c.uninstall) {
            ASSERT_EQ(pkg.run("--silent silent.cfg " + pkg.options()), 0) << pkg.out() << pkg.err();
            pkg.forget_log();
        }

        const pid_t engine = start_silent_run(pkg, c.uninstall ? std::vector<std::string>{"--KEST_MODE", "uninstall"}
                                                               : std::vector<std::string>{});
        int status = 0;
        bool started = false;
        bool ended = false;
        for (int waited = 0; waited < 60000 && !started && !ended; waited += 10) {
            ended = waitpid(engine, &status, WNOHANG) == engine;
            started = access((mark + ".started").c_str(), F_OK) == 0 && !read_file(mark + ".child").empty();
            if (!started)
                usleep(10000);
        }
        if (!started && !ended) {
            kill(engine, SIGKILL);
            waitpid(engine, &status, 0);
        }
        ASSERT_TRUE(started && !ended) << "the scriptlet did not run: " << read_file(pkg.dir.file("out.txt"));
        ASSERT_EQ(kill(engine, c.signum), 0);
        ASSERT_EQ(waitpid(engine, &status, 0), engine);

        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signum) << "status " << status;
        EXPECT_EQ(access((mark + ".finished").c_str(), F_OK), 0) << "the scriptlet was cut short";
        const pid_t child = static_cast<pid_t>(std::atol(read_file(mark + ".child").c_str()));
        EXPECT_FALSE(child > 0 && process_runs(child)) << "the scriptlet's child " << child << " is left running";
        EXPECT_EQ(dir_contents(pkg.dir.file("tmp/work"), ""), std::vector<std::string>{}) << "the run's files stay";

        std::vector<std::string> recorded;
        EXPECT_EQ(check_database(pkg, &recorded), "");
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "sample-tools-cli-2024.1.0.tgz"), c.uninstall ? 0 : 1);
        EXPECT_EQ(contains(pkg.installed(), ";tools_cli"), !c.uninstall) << pkg.installed();
        const std::string log = pkg.log();
        EXPECT_TRUE(contains(log, "termination_handler: " + std::to_string(c.signum) + " signal has been got")) << log;
        // The run ends by the signal, and the log closes with the code a shell sees for that end.
        EXPECT_TRUE(contains(log, "Exit code is " + std::to_string(128 + c.signum) + "\n")) << log;
        EXPECT_FALSE(contains(log, "Logging finished")) << "the run ends by the signal, not by its clean-up";
    }
}

} // namespace
