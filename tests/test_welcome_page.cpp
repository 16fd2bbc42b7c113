// The finish page: which pages and folders are opened, by which opener, as whom.
//
// Stub openers (shell scripts in a test folder that is the whole PATH) write one record each:
// their name, user id, arguments, LD_LIBRARY_PATH, login names and working directory.
#include "welcome_page.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "env_fixture.h"
#include "fileops.h"
#include "fsinfo.h"
#include "test_support.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;
using Strings = std::vector<std::string>;

// Sets or unsets process environment variables; every one touched comes back on destruction.
class EnvOverride {
public:
    // Puts back the first saved state of each name. A variable that did not exist before is unset,
    // not set to an empty string, because code that tests for presence sees the two differently.
    ~EnvOverride()
    {
        for (const auto& [name, value] : m_saved)
            value.first ? setenv(name.c_str(), value.second.c_str(), 1) : unsetenv(name.c_str());
    }
    // A null value unsets the variable. The old state is recorded at the first touch only, so a
    // later call for the same name cannot overwrite it: BROWSER may be unset, set to "mybrowser
    // --new-tab" and unset again, and the destructor still restores what was there at the start.
    void set(const std::string& name, const char* value)
    {
        if (!m_saved.count(name)) {
            // The old text has to be copied before setenv or unsetenv runs, since the pointer from
            // getenv may no longer be valid after the variable changes.
            const char* old = getenv(name.c_str());
            m_saved[name] = {old != nullptr, old ? old : ""};
        }
        value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
    }

private:
    // Maps a name to whether it was set and to its old text; the text means nothing when the flag
    // is false.
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

// One run of a stub opener.
struct Record {
    std::string opener;
    std::string uid;
    // One element for each argument the opener received, in order, without the opener's own name.
    Strings args;
    // Holds "unset" when the variable was absent from the opener's environment, which keeps that
    // case apart from an empty value.
    std::string library_path;
    std::string home, user, logname, shell, cwd;
};

// Fixture that replaces PATH with a folder of stub scripts and reads back the records they leave.
// Tests create stubs, call the engine, then wait for records, because an opener may still be
// running when the engine returns.
class WelcomePageTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before the session and the folder are used.
        if (HasFatalFailure())
            return;
        // The working directory belongs to the whole process and some tests move it, so TearDown
        // needs the starting point.
        start_dir = cwd();
        // Reachable and writable for the unprivileged account the root tests switch to.
        chmod(dir.path().c_str(), 0755);
        mkdir(bin().c_str(), 0755);
        mkdir(records().c_str(), 0777);
        // The mode given to mkdir is reduced by the umask. This sets the full 0777, without which
        // a stub running as another account could not write its record.
        chmod(records().c_str(), 0777);
        // With only this folder in PATH no real browser can be found. It also means the stubs must
        // call id and mv by their full paths.
        env.set("PATH", bin().c_str());
        // Settings from the desktop of whoever runs the tests could otherwise add openers or
        // change the account.
        for (const char* name : {"DEFAULT_BROWSER", "BROWSER", "SUDO_USER"})
            env.set(name, nullptr);
        // A recognisable value, so that a record shows whether the opener kept it or ran without
        // it.
        env.set("LD_LIBRARY_PATH", "/opt/engine-libs");
        saved_pause = WELCOME_PAGE_PAUSE_MS;
        // Most tests do not measure the pause, so it is switched off; the one that does sets its
        // own value.
        WELCOME_PAGE_PAUSE_MS = 0;

        // As root the engine opens nothing for itself: the openers run as the unprivileged
        // account named as the user who called sudo.
        if (geteuid() == 0) {
            const passwd* entry = getpwnam("nobody");
            if (!entry)
                GTEST_SKIP() << "running as root and no unprivileged account \"nobody\" to open things as";
            // The entry from getpwnam lies in storage that later lookups may overwrite. The texts
            // are therefore copied into strings, and only the numeric ids of this struct copy are
            // used later.
            nobody = *entry;
            nobody_name = entry->pw_name;
            nobody_home = entry->pw_dir;
            nobody_shell = entry->pw_shell;
            // Checks the test folder and each parent below "/" for the search permission of
            // others. One closed folder on the way would stop the unprivileged opener from
            // reaching the stubs.
            for (std::string d = real(dir.path()); d != "/"; d = get_dirname(d)) {
                struct stat st;
                if (stat(d.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
                    GTEST_SKIP() << d << " cannot be entered by the unprivileged account";
            }
            env.set("SUDO_USER", nobody_name.c_str());
        }
    }
    // Runs even when SetUp stopped early, hence the test for an empty start_dir. The environment
    // comes back later still, when the env member is destroyed with the fixture.
    void TearDown() override
    {
        WELCOME_PAGE_PAUSE_MS = saved_pause;
        if (!start_dir.empty() && chdir(start_dir.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << start_dir;
        SessionFixture::TearDown();
    }

    static std::string cwd()
    {
        // Passing a null buffer makes getcwd allocate the result, which the unique_ptr releases
        // with free. When the current folder has been removed the call fails and the result is an
        // empty string.
        std::unique_ptr<char, decltype(&free)> path(getcwd(nullptr, 0), &free);
        return path ? path.get() : "";
    }
    std::string bin() const { return dir.file("bin"); }
    std::string records() const { return dir.file("records"); }

    // A stub opener named `name` in the PATH folder; mode 0644 makes one that cannot be executed.
    void stub(const std::string& name, int mode = 0755)
    {
        // The shell replaces $$ with its process id, so each run has its own file. A run with id
        // 4711 writes 4711.tmp and renames it to 4711.rec when complete, so a reader of .rec files
        // does not meet a half-written record.
        const std::string out = records() + "/$$";
        write_file(bin() + "/" + name,
                   "#!/bin/sh\n"
                   "{\n"
                   "  echo \"opener=" + name + "\"\n"
                   "  echo \"uid=$(/usr/bin/id -u)\"\n"
                   "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                   "  echo \"ld=${LD_LIBRARY_PATH-unset}\"\n"
                   "  echo \"home=$HOME\"; echo \"user=$USER\"; echo \"logname=$LOGNAME\"; echo \"shell=$SHELL\"\n"
                   "  echo \"cwd=$(pwd)\"\n"
                   "} > \"" + out + ".tmp\" && /bin/mv \"" + out + ".tmp\" \"" + out + ".rec\"\n",
                   mode);
    }

    // Waits (up to ten seconds) for `count` records, then a moment for any unexpected extra one.
    std::vector<Record> wait_records(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // For a count of 0 the loop ends at once and only the short wait below remains, which is
        // how tests check that nothing was opened. On a timeout the records found so far are
        // returned and the caller's size check fails.
        while (record_files().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::vector<Record> result;
        for (const std::string& file : record_files()) {
            Record r;
            std::ifstream in(records() + "/" + file);
            for (std::string line; std::getline(in, line);) {
                const std::string key = line.substr(0, line.find('=')), value = line.substr(line.find('=') + 1);
                if (key == "opener") r.opener = value;
                else if (key == "uid") r.uid = value;
                else if (key == "arg") r.args.push_back(value);
                else if (key == "ld") r.library_path = value;
                else if (key == "home") r.home = value;
                else if (key == "user") r.user = value;
                else if (key == "logname") r.logname = value;
                else if (key == "shell") r.shell = value;
                else if (key == "cwd") r.cwd = value;
            }
            result.push_back(r);
        }
        return result;
    }
    Strings record_files()
    {
        Strings files = dir_contents(records(), ".rec");
        // The names are process ids sorted as text, so "10.rec" comes before "9.rec". The order is
        // repeatable but does not tell which opener started first.
        std::sort(files.begin(), files.end());
        return files;
    }
    void clear_records()
    {
        for (const std::string& file : dir_contents(records(), ""))
            unlink((records() + "/" + file).c_str());
    }
    // The last argument of every record (the item opened), sorted.
    static Strings items(const std::vector<Record>& recs)
    {
        // A record without arguments adds an empty string, so the list keeps one element per run.
        // Expected lists have to be written in sorted order too.
        Strings result;
        for (const Record& r : recs)
            result.push_back(r.args.empty() ? "" : r.args.back());
        std::sort(result.begin(), result.end());
        return result;
    }
    // Openers the engine reports as started since the log was last cleared.
    size_t started() const
    {
        std::istringstream log(log_text());
        size_t n = 0;
        // Each matching line adds one. The last condition is needed because "could not be started"
        // also contains " started" and would otherwise count as a success.
        for (std::string line; std::getline(log, line);)
            n += line.find("openItem: ") != std::string::npos && line.find(" started") != std::string::npos &&
                 line.find("could not be started") == std::string::npos;
        return n;
    }
    static std::string real(const std::string& path)
    {
        // getcwd reports a path without symbolic links, so a test folder reached through a link
        // must be resolved before the two are compared. A path that cannot be resolved comes back
        // unchanged.
        std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
        return resolved ? resolved.get() : path;
    }

    EnvOverride env;
    std::string start_dir;
    // TearDown writes this value back even if SetUp stopped before saving the real one, so it
    // needs a usable default.
    int saved_pause = 1000;
    passwd nobody{};
    std::string nobody_name, nobody_home, nobody_shell;
};

TEST_F(WelcomePageTest, WhatIsOpenedFollowsTheRun)
{
    stub("xdg-open");
    // The properties are set on a new session, opened lists the expected items in sorted order,
    // and logged is a text the log must contain, or null when none is checked.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> props;
        Strings opened;
        const char* logged;
    };
    // The last check of the loop compares this pointer, not the text, so a skipped case must use
    // this variable and not a literal with the same wording.
    const char* skip = "processWelcomePage: do not show welcome page in non-install";
    const Case cases[] = {
        {"install", {{"gui", "1"}, {"WELCOME_PAGE_URL", "http://a/;;http://b/${PAGE}"}, {"PAGE", "x"}},
         {"http://a/", "http://b/x"}, nullptr},
        {"modify", {{"gui", "1"}, {"KEST_MODE", "modify"}, {"WELCOME_PAGE_URL", "http://a/"}}, {}, skip},
        {"repair", {{"gui", "1"}, {"KEST_MODE", "repair"}, {"WELCOME_PAGE_URL", "http://a/"}}, {}, skip},
        {"uninstall", {{"gui", "1"}, {"KEST_MODE", "uninstall"}, {"WELCOME_PAGE_URL", "http://a/"}}, {}, skip},
        {"elevated", {{"gui", "1"}, {"RUN_MODE", "elevated"}, {"WELCOME_PAGE_URL", "http://a/"}}, {}, skip},
        {"rollback", {{"gui", "1"}, {"KEST_ROLLBACK", "2"}, {"WELCOME_PAGE_URL", "http://a/"}}, {}, skip},
        {"download only, folder not wanted",
         {{"gui", "1"}, {"download_only", ""}, {"KEST_EXIT_CODE", "0"}, {"WELCOME_PAGE_URL", "http://a/"}}, {}, skip},
        {"download only, exit 0",
         {{"gui", "1"}, {"download_only", ""}, {"OPEN_DOWNLOAD_DIR", "yes"}, {"KEST_EXIT_CODE", "0"},
          {"download_target", "/srv/down load"}, {"WELCOME_PAGE_URL", "http://a/"}},
         {"/srv/down load", "http://a/"}, nullptr},
        {"download only, exit 3",
         {{"gui", "1"}, {"download_only", ""}, {"OPEN_DOWNLOAD_DIR", "yes"}, {"KEST_EXIT_CODE", "3"},
          {"download_target", "/srv/d"}, {"WELCOME_PAGE_URL", "http://a/"}},
         {"http://a/"}, nullptr},
        {"download only, no exit code",
         {{"gui", "1"}, {"download_only", ""}, {"OPEN_DOWNLOAD_DIR", "yes"}, {"download_target", "/srv/d"},
          {"WELCOME_PAGE_URL", "http://a/"}},
         {"http://a/"}, nullptr},
        {"exit 2", {{"gui", "1"}, {"KEST_EXIT_CODE", "2"}, {"WELCOME_PAGE_URL", "http://a/"}}, {},
         "processWelcomePage: wrong exit code"},
        {"exit 4", {{"gui", "1"}, {"KEST_EXIT_CODE", "4"}, {"WELCOME_PAGE_URL", "http://a/"}}, {},
         "processWelcomePage: wrong exit code"},
        {"terminal without its own list", {{"WELCOME_PAGE_URL", "http://a/"}}, {}, nullptr},
        {"terminal", {{"WELCOME_PAGE_URL", "http://a/"}, {"WELCOME_PAGE_URL_CLI", "http://cli/"}}, {"http://cli/"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_records();
        clear_log();
        // A new session for each case keeps properties of the previous one, such as
        // KEST_EXIT_CODE, from deciding the result.
        session = std::make_unique<session_t>();
        ASSERT_EQ(env_init(session.get()), 0);
        ASSERT_EQ(session_init_cdata(session.get()), 0);
        for (const auto& [name, value] : c.props)
            set(name, value);

        EXPECT_EQ(processWelcomePage(session.get()), 0);
        // The log already holds the starts when the call returns, whereas the records need a wait.
        // Checking both catches an opener that was reported but never ran, and the reverse.
        EXPECT_EQ(started(), c.opened.size());
        EXPECT_EQ(items(wait_records(c.opened.size())), c.opened);
        if (c.logged) {
            EXPECT_NE(log_text().find(c.logged), std::string::npos);
        }
        // The finishing line is expected in every case but the skipped ones, so also after a wrong
        // exit code or when a terminal run has no list of its own.
        EXPECT_EQ(log_text().find("processWelcomePage: finished") != std::string::npos, c.logged != skip);
    }
}

TEST_F(WelcomePageTest, PagesOpenInListOrderAndTheLastStaysPublished)
{
    stub("xdg-open");
    set("gui", "1");
    set("WELCOME_PAGE_URL", ";http://first/;;http://second/;");
    // The empty items at the start, in the middle and at the end of the list must not open
    // anything, which leaves two pages.
    EXPECT_EQ(processWelcomePage(session.get()), 0);
    EXPECT_EQ(wait_records(2).size(), 2u);
    const std::string log = log_text();
    const size_t first = log.find("processUrl: URL to open is 'http://first/'");
    ASSERT_NE(first, std::string::npos);
    // The search starts at the position of the first page, so it succeeds only if the second was
    // logged later. The records could not show this order, being sorted by process id.
    EXPECT_NE(log.find("processUrl: URL to open is 'http://second/'", first), std::string::npos);
    EXPECT_EQ(get("KEST_GUI_EXTERNAL_URL"), "http://second/");
}

TEST_F(WelcomePageTest, OpenersThatCannotStartGiveWayAndTheFirstStartedEndsTheTries)
{
    // A real pause is needed here, because the elapsed time is what shows that the engine waits
    // after a successful start.
    WELCOME_PAGE_PAUSE_MS = 1000;
    stub("gnome-open", 0644); // present but not executable
    stub("mybrowser");
    stub("firefox");
    // An empty DEFAULT_BROWSER must be passed over, not tried as a command without a name.
    env.set("DEFAULT_BROWSER", "");
    env.set("BROWSER", "mybrowser --new-tab");
    set("KEST_GUI_EXTERNAL_URL", "http://page/");

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(processUrl(session.get()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));

    const std::vector<Record> recs = wait_records(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].opener, "mybrowser");
    // The value of BROWSER is split into a command and its own arguments, and the page is added as
    // the last argument.
    EXPECT_EQ(recs[0].args, (Strings{"--new-tab", "http://page/"}));
    const std::string log = log_text();
    EXPECT_NE(log.find("openItem: xdg-open could not be started: No such file or directory"), std::string::npos);
    EXPECT_NE(log.find("openItem: trying mybrowser --new-tab"), std::string::npos);
    // The command from BROWSER comes before gnome-open in the order of tries and its start ends
    // them, so neither gnome-open nor firefox gets a turn.
    EXPECT_EQ(log.find("openItem: trying gnome-open"), std::string::npos);

    // Nothing starts at all: every opener is tried, and no pause follows (a long pause, so that a
    // slow machine cannot be taken for one).
    WELCOME_PAGE_PAUSE_MS = 60000;
    unlink((bin() + "/mybrowser").c_str());
    unlink((bin() + "/firefox").c_str());
    env.set("BROWSER", nullptr);
    clear_log();
    clear_records();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(processUrl(session.get()), 0);
    // The limit is half of the configured pause, so a run that did pause would take at least 60
    // seconds and fail clearly.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(30000));
    EXPECT_NE(log_text().find("openItem: gnome-open could not be started: Permission denied"), std::string::npos);
    // Finding opera in the log shows that the tries went on after gnome-open was refused. The call
    // still returned 0, since a page that cannot be opened is not an error of the run.
    EXPECT_NE(log_text().find("openItem: trying opera"), std::string::npos);
    EXPECT_TRUE(wait_records(0).empty());
}

TEST_F(WelcomePageTest, AHostileItemArrivesAsOneArgumentAndRunsNothing)
{
    stub("xdg-open");
    const std::string item = "it's \"quoted\" $(touch pwned) ; touch pwned2 `touch pwned3` & x";
    // The engine sits in a folder that has gone: the openers start from the nearest one left.
    const std::string gone = dir.file("gone");
    // The order matters: the process must enter the folder before it is removed. After that getcwd
    // fails, and the PWD property is the remaining hint from which a parent can be found.
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    set("PWD", gone);

    EXPECT_EQ(processDir(session.get(), item), 0);
    const std::vector<Record> recs = wait_records(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].args, Strings{item});
    // The engine moves its own process, not just the opener, to the nearest existing parent, which
    // for "gone" is the test folder.
    EXPECT_EQ(cwd(), real(dir.path()));
    for (const char* name : {"pwned", "pwned2", "pwned3"})
        EXPECT_FALSE(file_exists(dir.file(name)) || file_exists(records() + "/" + name)) << name;
    // In the log the item is shown in shell quoting: the quote is closed, an escaped quote is
    // written and the quote is opened again, so it's becomes 'it'\''s.
    EXPECT_NE(log_text().find("openItem: opening 'it'\\''s"), std::string::npos);
}

TEST_F(WelcomePageTest, SomeOpenersRunWithoutTheLibraryPath)
{
    for (const char* name : {"xdg-open", "kde-open", "kfmclient", "firefox"})
        stub(name);
    struct Case {
        const char* opener;
        Strings args;
        const char* library_path;
    };
    // An opener text may carry its own argument, which arrives before the item: "kfmclient
    // openURL" yields openURL and then the page. Firefox is the contrast case that keeps the
    // library path.
    const Case cases[] = {
        {"xdg-open", {"http://p/"}, "unset"},
        {"kde-open", {"http://p/"}, "unset"},
        {"kfmclient openURL", {"openURL", "http://p/"}, "unset"},
        {"firefox", {"http://p/"}, "/opt/engine-libs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener);
        clear_records();
        // The list holds a single opener, so no other stub can take over and hide a failure.
        EXPECT_EQ(openItem(session.get(), "http://p/", {c.opener}), 0);
        const std::vector<Record> recs = wait_records(1);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].args, c.args);
        EXPECT_EQ(recs[0].library_path, c.library_path);
        ASSERT_NE(getenv("LD_LIBRARY_PATH"), nullptr);
        // The variable may be dropped for the opener only; the engine's own process must still
        // have it after each call.
        EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), "/opt/engine-libs");
    }
}

// ---- whose desktop --------------------------------------------------------------------------------

class WelcomePageUserTest : public WelcomePageTest {
protected:
    void SetUp() override
    {
        WelcomePageTest::SetUp();
        if (HasFatalFailure())
            return;
        // GTEST_SKIP in the base SetUp leaves only that function, so without this check the setup
        // would carry on for a skipped test.
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "opening as the user who called sudo needs root; these tests do not run as root";
        stub("xdg-open");
        set("KEST_GUI_EXTERNAL_URL", "http://page/");
    }
};

TEST_F(WelcomePageUserTest, AsRootTheOpenerRunsAsTheUserWhoCalledSudo)
{
    env.set("SUDO_USER", nobody_name.c_str());
    // HOME and USER name root on purpose: an opener that merely inherited the environment would
    // record these values instead of those of the account.
    env.set("HOME", "/root");
    env.set("USER", "root");
    EXPECT_EQ(processUrl(session.get()), 0);
    const std::vector<Record> recs = wait_records(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].uid, std::to_string(nobody.pw_uid));
    EXPECT_EQ(recs[0].home, nobody_home);
    EXPECT_EQ(recs[0].user, nobody_name);
    EXPECT_EQ(recs[0].logname, nobody_name);
    EXPECT_EQ(recs[0].shell, nobody_shell);
    // The opener starts in the account's home folder, or in "/" when that folder does not exist,
    // as is common for such accounts.
    EXPECT_EQ(recs[0].cwd, is_dir(nobody_home) ? nobody_home : "/");
    EXPECT_EQ(recs[0].args, Strings{"http://page/"});
    EXPECT_NE(log_text().find("openItem: xdg-open started as " + nobody_name), std::string::npos);
}

TEST_F(WelcomePageUserTest, AsRootWithoutACallingUserNothingIsOpened)
{
    struct Case {
        const char* sudo_user;
        const char* reason;
    };
    // Covers an absent and an empty SUDO_USER, which share one reason, then a name that belongs to
    // root and a name without an account. The stub is in place each time, so a record would appear
    // if anything were opened.
    const Case cases[] = {
        {nullptr, "openItem: running as root without SUDO_USER; nothing is opened as root"},
        {"", "openItem: running as root without SUDO_USER; nothing is opened as root"},
        {"root", "openItem: the calling user root is root; nothing is opened as root"},
        {"no-such-user-here", "openItem: the calling user no-such-user-here is not in the password database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        clear_log();
        env.set("SUDO_USER", c.sudo_user);
        // Refusing to open is reported in the log only; the return value stays 0.
        EXPECT_EQ(processUrl(session.get()), 0);
        EXPECT_NE(log_text().find(c.reason), std::string::npos);
        EXPECT_EQ(log_text().find("openItem: trying"), std::string::npos);
        EXPECT_TRUE(wait_records(0).empty());
    }
}

TEST_F(WelcomePageTest, AnOrdinaryUserRunsTheOpenerAsItself)
{
    stub("xdg-open");
    set("KEST_GUI_EXTERNAL_URL", "http://page/");
    env.set("SUDO_USER", "root"); // must not matter
    env.set("HOME", "/home/caller");
    std::string uid = std::to_string(geteuid());
    if (geteuid() != 0) {
        EXPECT_EQ(processUrl(session.get()), 0);
    } else {
        // The engine as an ordinary user: a child of the test switched to the unprivileged account.
        uid = std::to_string(nobody.pw_uid);
        // Giving up root cannot be undone in a process, so the switch happens in a child and the
        // test itself stays root for the clean-up.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The groups and the group id must change first, because after setuid the process no
            // longer has the right to change them.
            if (setgroups(0, nullptr) != 0 || setgid(nobody.pw_gid) != 0 || setuid(nobody.pw_uid) != 0)
                _exit(2);
            // Leaves with _exit so that the child runs no destructors or exit handlers of the test
            // program, which belong to the parent. Status 1 means processUrl failed, 2 that the
            // account could not be switched.
            _exit(processUrl(session.get()) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::vector<Record> recs = wait_records(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].uid, uid);
    EXPECT_EQ(recs[0].home, "/home/caller"); // its own environment, untouched
    EXPECT_EQ(recs[0].args, Strings{"http://page/"});
}

} // namespace
