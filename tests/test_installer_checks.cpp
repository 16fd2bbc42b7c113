// The running-installer detection with its marker file, root's marker, the root conditions, the
// access rights of the locations to check and the wait screen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "datadir.h"
#include "kest.h"
#include "prereq_fixture.h"
#include "wizard.h"
#include "termination.h"
#include "trusted_path.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

class InstallerChecks : public PrereqFixture {
protected:
    void SetUp() override
    {
        PrereqFixture::SetUp();
        mkdir(dir.file("tmp").c_str(), 0755);
        set("tmp_dir", dir.file("tmp"));
        set("KEST_PID", std::to_string(getpid()));
        set("prerequisite_critical_significance", "2");
    }

    // A fake pgrep that records its arguments and prints `cli` for the terminal installer's
    // pattern and `gui` for the graphical one.
    void pgrep_finds(const std::string& cli, const std::string& gui)
    {
        fake_tool("pgrep", "printf '%s|' \"$@\" >> '" + dir.file("pgrep.calls") + "'; echo >> '" + dir.file("pgrep.calls") +
                               "'\n"
                               "case \"$3\" in\n"
                               "  '^install$') printf '" + cli + "' ;;\n"
                               "  *) printf '" + gui + "' ;;\n"
                               "esac\n");
    }

    std::string marker(const std::string& user) { return dir.file("tmp/morva.kest." + user + ".running.marker"); }
    bool exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

TEST_F(InstallerChecks, RunningInstallerAndMarker)
{
    const std::string me = std::to_string(getpid());
    struct Case {
        const char* name;
        std::string cli, gui;
        const char* before;      // INSTALLER_PRESENT before, "" for absent
        bool marker_before;      // a marker with content exists already
        const char* present;
        bool marker_after;       // the marker exists afterwards
        bool queried;
    };
    const Case cases[] = {
        {"only this engine", me + "\\n", "", "", false, "no", true, true},
        {"this engine and a graphical front end", me + "\\n", "4242\\n", "", false, "yes", false, true},
        {"another engine", me + "\\n4243\\n", "", "yes", false, "yes", false, true},
        {"a marker left behind", "", "", "", true, "no", true, true},
        {"answer cached as no", "4243\\n", "", "no", false, "no", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_session();
        set("tmp_dir", dir.file("tmp"));
        set("KEST_PID", me);
        testsupport::run_shell("rm -f '" + dir.file("tmp") + "'/* '" + dir.file("pgrep.calls") + "'");
        pgrep_finds(c.cli, c.gui);
        if (*c.before)
            set("INSTALLER_PRESENT", c.before);
        if (c.marker_before)
            write_file(marker("alice"), "left");
        is_installer_running(session.get(), "alice", true);
        EXPECT_EQ(get("INSTALLER_PRESENT"), c.present);
        EXPECT_EQ(exists(marker("alice")), c.marker_after);
        if (c.marker_after) {
            EXPECT_EQ(read_file(marker("alice")), c.marker_before ? "left" : "") << "a new marker is empty, an old one untouched";
        }
        EXPECT_EQ(exists(dir.file("pgrep.calls")), c.queried);
    }
    new_session();
    set("tmp_dir", dir.file("tmp"));
    set("KEST_PID", me);
    testsupport::run_shell("rm -f '" + dir.file("pgrep.calls") + "'");
    pgrep_finds(me, "");
    is_installer_running(session.get(), "o'neil", false);
    EXPECT_EQ(read_file(dir.file("pgrep.calls")), "-u|o'neil|^install$|\n-u|o'neil|^install_gui$|\n")
        << "the user and the patterns reach pgrep as single words";
}

TEST_F(InstallerChecks, MarkerIsNeverWrittenThroughALink)
{
    pgrep_finds("", "");
    ASSERT_EQ(symlink(dir.file("target").c_str(), marker("alice").c_str()), 0);
    is_installer_running(session.get(), "alice", true);
    EXPECT_EQ(get("INSTALLER_PRESENT"), "no");
    EXPECT_FALSE(exists(dir.file("target"))) << "the dangling link is not followed";

    set("tmp_dir", "");
    env_remove(session.get(), "INSTALLER_PRESENT", true);
    is_installer_running(session.get(), "alice", true);
    EXPECT_FALSE(exists("/morva.kest.alice.running.marker")) << "no marker at the root without tmp_dir";
}

TEST_F(InstallerChecks, TheSystemInstallToolIsNoInstaller)
{
    // install(1) copying from a pipe that stays open until the test is done.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t tool = fork();
    if (tool == 0) {
        dup2(pipefd[0], 0);
        close(pipefd[1]);
        execl("/usr/bin/install", "install", "/dev/stdin", dir.file("copy").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[0]);
    ASSERT_GT(tool, 0);
    usleep(100000);
    pgrep_finds(std::to_string(tool) + "\\n", "");
    is_installer_running(session.get(), "alice", false);
    EXPECT_EQ(get("INSTALLER_PRESENT"), "no");
    close(pipefd[1]);
    waitpid(tool, nullptr, 0);
}

// A process that has ended but that its parent never reaps (a zombie) keeps its name: it is no
// installer, and this engine is then the only one.
TEST_F(InstallerChecks, AProcessThatHasEndedIsNoInstaller)
{
    const pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0) << "ended, not yet reaped";
    pgrep_finds(std::to_string(getpid()) + "\\n" + std::to_string(zombie) + "\\n", "");
    is_installer_running(session.get(), "alice", false);
    EXPECT_EQ(get("INSTALLER_PRESENT"), "no");
    EXPECT_NE(log_text().find("is_installer_running: process " + std::to_string(zombie) +
                              " has ended (a zombie), not an installer"),
              std::string::npos);
    waitpid(zombie, nullptr, 0);
}

// Another process of this user holding the run lock is another run, whether or not pgrep finds it
// (a user without a name, a system without pgrep): the detection says so and makes no marker.
TEST_F(InstallerChecks, TheRunLockOfTheUserTellsAnotherRun)
{
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(done[1]);
        // A run of this user that holds the lock (or finds it held by one already: the same for the check).
        const int fd = open(kest_run_lock_path().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            (void)flock(fd, LOCK_EX | LOCK_NB);
        (void)!write(ready[1], "x", 1);
        char byte;
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    close(done[0]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    pgrep_finds("", "");
    set("USER", "");
    EXPECT_EQ(kest_detect_installer(session.get()), 0);
    EXPECT_EQ(get("INSTALLER_PRESENT"), "yes");
    EXPECT_FALSE(exists(marker(""))) << "no marker of this run";
    EXPECT_NE(log_text().find("kest_detect_installer: another run of user " + std::to_string(geteuid()) +
                              " holds the run lock " + kest_run_lock_path()),
              std::string::npos);
    close(done[1]);
    close(ready[0]);
    waitpid(holder, nullptr, 0);
}

// The run lock is taken only as a regular file of this user with one name: whatever else stands at
// its name (put there by another user in a shared folder) is never opened through, and the run
// ends with a line saying what is wrong instead of naming another installer that is not there. A
// file a killed run left is taken again. Each case runs in a child, as a lock taken stays held.
TEST_F(InstallerChecks, TheRunLockIsOnlyTheUsersOwnFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's entries can only be made by root";
    const std::string shared = dir.file("shared");
    const std::string target = dir.file("target");
    struct Case {
        const char* name;
        std::function<void(const std::string& lock)> plant;
        mode_t folder_mode;
        const char* why;  // in the run's end line; "" when the lock is taken
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}, 01777, ""},
        {"the file a killed run left", [](const std::string& lock) { write_file(lock, "", 0600); }, 01777, ""},
        {"a link to a file of this user", [&](const std::string& lock) { (void)!symlink(target.c_str(), lock.c_str()); },
         01777, " is a symbolic link"},
        {"a FIFO", [](const std::string& lock) { (void)!mkfifo(lock.c_str(), 0666); }, 01777, " is no regular file"},
        {"another user's file",
         [](const std::string& lock) {
             write_file(lock, "", 0666);
             (void)!chown(lock.c_str(), 4242, 4242);
         },
         01777, " belongs to user 4242"},
        {"a second name of a file of this user", [&](const std::string& lock) { (void)!link(target.c_str(), lock.c_str()); },
         01777, " has 2 names"},
        {"a folder every user can write, not sticky", [](const std::string&) {}, 0777, "every user can write "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::run_shell("rm -rf '" + shared + "'");
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
        write_file(target, "mine", 0644);
        const std::string lock = kest_run_lock_path(shared);
        c.plant(lock);
        new_session();
        pgrep_finds("", "");
        const pid_t child = fork();
        if (child == 0) {
            kest_detect_installer_in(session.get(), shared);
            const std::string end = wizard_package_error_text(session.get());
            const bool taken = *c.why == '\0';
            int fault = 0;
            if ((get("INSTALLER_PRESENT") == "no") != taken)
                fault |= 1;
            if (taken ? !end.empty() : end.find(c.why) == std::string::npos || end.find("another run of this user cannot be ruled out") == std::string::npos)
                fault |= 2;
            _exit(fault);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "INSTALLER_PRESENT";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the run's end line\n" << log_text();
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "nothing reached through the entry";
        EXPECT_EQ(read_file(target), "mine");
    }
    // Root's own lock lies where no other user can put anything at its name.
    std::string why;
    if (trusted_path_private("/run", why) == TRUSTED_PATH_OK) {
        EXPECT_EQ(kest_run_lock_path(), "/run/morva.kest.0.running.lock");
    }
}

// An ordinary user's run lock lies in their own installer data folder, where no other user can put
// anything at its name: another user's file at the name it once had in /tmp blocks none of their
// runs. The folder is made for it, and the end of the run takes the lock and that folder away: a
// normal end, an end by SIGTERM or SIGHUP (the run's registered files go), and a run killed while
// it held the lock, whose lock and folders the next run takes away with its own.
TEST_F(InstallerChecks, AnOrdinaryUsersRunLockIsWhereOnlyTheyCanWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file is made with chown, which needs root";
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    const std::string in_tmp = "/tmp/morva.kest." + std::to_string(kUser) + ".running.lock";
    struct stat st {};
    const bool planted = lstat(in_tmp.c_str(), &st) != 0;
    if (planted) {
        write_file(in_tmp, "", 0644);
        ASSERT_EQ(chown(in_tmp.c_str(), 4242, 4242), 0);
    }
    enum class End { released, terminated, killed };
    // A run of the user that takes the lock and ends as `end`: the faults it found.
    const auto run = [&](End end) {
        new_session();
        pgrep_finds("", "");
        set("HOME", home);
        set("KEST_PLATFORM", "Linux");
        set("tmp_dir", "");
        const pid_t child = fork();
        if (child == 0) {
            if (!testsupport::drop_to_ordinary_user())
                _exit(99);
            const std::string data = base_user_dir(session.get());
            const std::string lock = data + "/morva.kest." + std::to_string(kUser) + ".running.lock";
            int fault = 0;
            if (kest_run_lock_folder(session.get()) != data || kest_run_lock_path(data) != lock)
                fault |= 1;
            kest_detect_installer(session.get());
            if (get("INSTALLER_PRESENT") != "no" || !wizard_package_error_text(session.get()).empty())
                fault |= 2;
            struct stat taken {};
            if (lstat(lock.c_str(), &taken) != 0 || !S_ISREG(taken.st_mode) || taken.st_uid != kUser ||
                (taken.st_mode & 07777) != 0600)
                fault |= 4;
            if (end == End::killed)
                _exit(fault);  // without a word: its lock and the folders stay
            if (end == End::terminated)
                termination_remove_files();  // as the handler of SIGTERM does
            else
                kest_release_run_lock();
            if (lstat((home + "/morva").c_str(), &taken) == 0)
                fault |= 8;
            _exit(fault);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return 100;
        return WEXITSTATUS(status);
    };
    for (const End end : {End::released, End::terminated, End::killed}) {
        SCOPED_TRACE(end == End::released ? "released" : end == End::terminated ? "SIGTERM" : "killed, then a run");
        int faults = run(end);
        if (end == End::killed) {
            ASSERT_EQ(faults, 0) << log_text();
            ASSERT_EQ(lstat((home + "/morva").c_str(), &st), 0) << "the killed run left its folders";
            faults = run(End::released);
        }
        EXPECT_EQ(faults & 1, 0) << "the lock's place";
        EXPECT_EQ(faults & 2, 0) << "the run goes on\n" << log_text();
        EXPECT_EQ(faults & 4, 0) << "the lock is the user's own file";
        EXPECT_EQ(faults & 8, 0) << "the folders made for it go at the end\n" << log_text();
        EXPECT_LT(faults, 99);
    }
    if (planted)
        unlink(in_tmp.c_str());
}

TEST_F(InstallerChecks, RootMarkerCountsOnlyAsRootsRegularFile)
{
    EXPECT_FALSE(kest_root_marker_exists(session.get()));
    write_file(marker("root"), "");
    EXPECT_EQ(kest_root_marker_exists(session.get()), geteuid() == 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(marker("root").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(kest_root_marker_exists(session.get())) << "owned by another user";
    }
    unlink(marker("root").c_str());
    write_file(dir.file("real"), "");
    ASSERT_EQ(symlink(dir.file("real").c_str(), marker("root").c_str()), 0);
    EXPECT_FALSE(kest_root_marker_exists(session.get())) << "a link never counts";
}

// Sets or unsets environment variables for the life of the object.
struct EnvVars {
    std::map<std::string, std::pair<bool, std::string>> saved;
    void put(const std::string& name, const char* value)
    {
        if (!saved.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved[name] = {old != nullptr, old ? old : ""};
        }
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~EnvVars()
    {
        for (const auto& s : saved)
            s.second.first ? setenv(s.first.c_str(), s.second.second.c_str(), 1) : unsetenv(s.first.c_str());
    }
};

TEST_F(InstallerChecks, RootConditions)
{
    write_file(dir.file("auth"), "cookie");
    mkdir(dir.file("home").c_str(), 0755);
    write_file(dir.file("home/.Xauthority"), "cookie");
    const std::string sneaky = dir.file("x$(id>" + dir.file("ran") + ")");
    struct Case {
        const char* session_type;
        std::string xauthority; // "-" for unset
        std::string path;       // XAUTHORITY_PATH afterwards, "-" for unset, "" the variable's value
        const char* readable;
    };
    const std::string home_auth = dir.file("home/.Xauthority");
    // Outside text comes in inert, as every value taken from the environment into a property: a
    // message that names the file runs nothing of it.
    const std::string inert = dir.file("x\xEF\xBC\x84(id>" + dir.file("ran") + ")");
    const Case cases[] = {
        {"wayland", dir.file("none"), "-", "yes"},
        {"Wayland", dir.file("auth"), "", "yes"},
        {"x11", "-", "", "yes"},
        {"x11", dir.file("none"), "", "no"},
        {"x11", dir.file("with blank"), "", "no"},
        {"x11", sneaky, inert, "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.session_type) + " " + c.xauthority);
        new_session();
        pgrep_finds("77\\n", "");
        EnvVars env;
        env.put("XDG_SESSION_TYPE", c.session_type);
        env.put("XAUTHORITY", c.xauthority == "-" ? nullptr : c.xauthority.c_str());
        env.put("HOME", dir.file("home").c_str());
        EXPECT_EQ(check_root_conditions(session.get()), 0);
        EXPECT_EQ(get("INSTALLER_PRESENT"), "yes") << "an installer of root runs";
        const std::string expected_path = !c.path.empty() ? c.path : c.xauthority == "-" ? home_auth : c.xauthority;
        EXPECT_EQ(env_exists(session.get(), "XAUTHORITY_PATH") ? get("XAUTHORITY_PATH") : "-", expected_path);
        EXPECT_EQ(get("XAUTHORITY_READABLE"), c.readable);
        expand_operand(session.get(), "the display's file: ${XAUTHORITY_PATH}", true);
    }
    struct stat st;
    EXPECT_NE(stat(dir.file("ran").c_str(), &st), 0) << "the path is tested and shown as it stands, never run";
    EXPECT_FALSE(exists(marker("root"))) << "the root check never makes root's marker";
}

TEST_F(InstallerChecks, AccessRightsOfTheLocationsToCheck)
{
    // Not writable: a folder of root's read and searched by an unprivileged user. As root the
    // check runs in a child that has become that user.
    mkdir(dir.file("ro").c_str(), 0555);
    const std::string long_name(256, 'n');
    const std::string too_long = dir.file("w/" + long_name);
    set("BASE", dir.path());
    set("LOCATIONS_TO_CHECK", ";${BASE}/ro/a;;${BASE}/ro/a;$(echo);" + dir.file("ro/b") + ";" + too_long + ";" + too_long +
                                  ";" + dir.file("ro/" + long_name) + ";" + dir.file("w") + ";");
    mkdir(dir.file("w").c_str(), 0755);
    chmod(dir.file("w").c_str(), 0777);

    const std::string result_file = shared_dir() + "/result";
    as_ordinary_user([&](const std::string& own) {
        // The run's temporary folder belongs to the user running it.
        set("TEMP_FOLDER", own);
        check_access_rights(session.get());
        std::string out = get("NOT_WRITABLE_LOCATIONS") + "|" + get("TOO_LONG_LOCATIONS") + "|";
        for (const std::string& issue : issues())
            out += issue + " ";
        write_file(result_file, out);
    });
    const std::string ro_long = dir.file("ro/" + long_name);
    EXPECT_EQ(read_file(result_file),
              "\n" + dir.file("ro/a") + "\n" + dir.file("ro/b") + "\n" + ro_long + "|" + too_long + "\n" + ro_long + "\n|" +
                  "2|prereq_locations_not_writable_short_desc|prereq_locations_not_writable_full_desc "
                  "2|prereq_locations_too_long_short_desc|prereq_locations_too_long_full_desc ");
}

TEST_F(InstallerChecks, WaitScreen)
{
    set("init_pls_wait_desc", "Please wait ${WHO}");
    set("WHO", "a moment");
    for (bool defined : {true, false}) {
        if (!defined)
            env_remove(session.get(), "init_pls_wait_desc", true);
        fflush(nullptr);
        int out = dup(1), err = dup(2);
        int fo = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fo, 1);
        dup2(fe, 2);
        EXPECT_EQ(kest_print_wait_message(session.get()), 0);
        fflush(nullptr);
        dup2(out, 1);
        dup2(err, 2);
        close(fo);
        close(fe);
        close(out);
        close(err);
        EXPECT_EQ(read_file(dir.file("err")), "\x1b[2J\x1b[1;1H");
        EXPECT_EQ(read_file(dir.file("out")), std::string(defined ? "Please wait a moment" : "") + "\n" +
                                                  std::string(80, '-') + "\n");
    }
}

} // namespace
