// The end-of-run removals: the guarded recursive removal and the remaining folders of an uninstall.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cleanup.h"
#include "env_fixture.h"
#include "flush_order.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "tempfolder.h"

namespace {

class Cleanup : public SessionFixture {
protected:
    bool exists(const std::string& p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    void make(const std::string& relative) { folder_create(dir.file(relative), 0755); }
    // The installer data directory of the suite "guid1", home/morva/.kest/host (TEMP_FOLDER, as the
    // platform "Other" takes it).
    std::string suite_data_dir()
    {
        set("KEST_PLATFORM", "Other");
        const std::string base = dir.file("home/morva/.kest/host");
        set("TEMP_FOLDER", base);
        set("SUITE_GUID", "guid1");
        return base;
    }
};

} // namespace

TEST_F(Cleanup, RemoveTreeRefusesDangerousTargets)
{
    const uid_t none = static_cast<uid_t>(-1);
    make("home");
    set("HOME", dir.file("home"));
    make("tree/sub");
    testsupport::write_file(dir.file("tree/sub/f"), "x");
    make("outside");
    testsupport::write_file(dir.file("outside/keep"), "x");
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("tree/link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("toplink").c_str()), 0);

    EXPECT_EQ(cleanup_remove_tree(session.get(), "/", none), -1);
    EXPECT_EQ(cleanup_remove_tree(session.get(), "//./", none), -1);
    EXPECT_EQ(cleanup_remove_tree(session.get(), dir.file("home") + "/", none), -1);
    EXPECT_TRUE(exists(dir.file("home")));
    EXPECT_EQ(cleanup_remove_tree(session.get(), dir.file("toplink"), none), -1);
    EXPECT_TRUE(exists(dir.file("outside/keep")));

    // A link inside the tree goes with the tree; what it points to stays.
    EXPECT_EQ(cleanup_remove_tree(session.get(), dir.file("tree"), none), 0);
    EXPECT_FALSE(exists(dir.file("tree")));
    EXPECT_TRUE(exists(dir.file("outside/keep")));
    EXPECT_EQ(cleanup_remove_tree(session.get(), dir.file("tree"), none), 0) << "a missing folder is no error";
    EXPECT_EQ(cleanup_remove_tree(session.get(), "", none), 0);
}

TEST_F(Cleanup, RemoveTreeRefusesAFolderOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    make("foreign");
    ASSERT_EQ(chown(dir.file("foreign").c_str(), 4242, 4242), 0);
    EXPECT_EQ(cleanup_remove_tree(session.get(), dir.file("foreign"), static_cast<uid_t>(-1)), -1);
    EXPECT_TRUE(exists(dir.file("foreign")));
    EXPECT_NE(log_text().find("neither the running nor the calling user"), std::string::npos);
    // The calling user of an elevated re-run may own it.
    EXPECT_EQ(cleanup_remove_tree(session.get(), dir.file("foreign"), 4242), 0);
    EXPECT_FALSE(exists(dir.file("foreign")));
}

TEST_F(Cleanup, RemainingFoldersOnlyAfterAnUninstall)
{
    set("KEST_PLATFORM", "Other"); // the installer data directory is then TEMP_FOLDER
    set("TEMP_FOLDER", dir.file("data"));
    set("SUITE_GUID", "guid1");
    make("data/settings");
    make("data/markers");
    testsupport::write_file(dir.file("data/settings/guid1"), "s");
    testsupport::write_file(dir.file("data/markers/guid1"), "m");
    make("opt/x/a/b/kest");
    make("opt/x/c");
    testsupport::write_file(dir.file("opt/x/c/file"), "x");
    set("KEST_INSTALL_DIR", dir.file("opt/x"));
    set("KEST_INSTALL_SUBDIR", "a/b");
    set("KEST_INSTALL_EXISTING_DIR", "");

    set("KEST_MODE", "install");
    remove_remaining_folders(session.get());
    EXPECT_TRUE(exists(dir.file("opt/x/a/b/kest")));
    EXPECT_TRUE(exists(dir.file("data/settings/guid1")));

    // An uninstall that leaves a package of the suite installed removes nothing, whatever it
    // removed; nor does one that neither read what is installed nor removed anything.
    set("KEST_MODE", "uninstall");
    for (const char* recorded : {"", "yes"}) {
        SCOPED_TRACE(recorded);
        if (*recorded) {
            set("KEST_SUITE_RECORDED", recorded);
            set("KEST_RUN_CHANGED", "yes");
        }
        remove_remaining_folders(session.get());
        EXPECT_TRUE(exists(dir.file("opt/x/a/b/kest")));
        EXPECT_TRUE(exists(dir.file("data/settings/guid1")));
    }

    // One that leaves none installed removes them, whether or not it removed a component itself.
    set("KEST_SUITE_RECORDED", "no");
    set("KEST_RUN_CHANGED", "");
    remove_remaining_folders(session.get());
    EXPECT_FALSE(exists(dir.file("opt/x/a")));
    EXPECT_TRUE(exists(dir.file("opt/x/c/file"))) << "a folder that holds a file stays";
    EXPECT_FALSE(exists(dir.file("data"))) << "settings, markers and the emptied data folder go";

    // An install directory of "/" (or none) removes no folder of it; the suite's records go all the
    // same.
    make("opt/y/a");
    make("data/settings");
    testsupport::write_file(dir.file("data/settings/guid1"), "s");
    set("KEST_INSTALL_DIR", "/");
    remove_remaining_folders(session.get());
    EXPECT_NE(log_text().find("install dir is not set, nothing to delete"), std::string::npos);
    EXPECT_TRUE(exists(dir.file("opt/y/a")));
    EXPECT_FALSE(exists(dir.file("data")));
}

TEST_F(Cleanup, SettingsOfOtherSuitesKeepTheirFolders)
{
    set("KEST_PLATFORM", "Other");
    set("TEMP_FOLDER", dir.file("data"));
    make("data/settings");
    make("data/markers");
    testsupport::write_file(dir.file("data/settings/guid1"), "s");
    testsupport::write_file(dir.file("data/settings/other"), "s");
    testsupport::write_file(dir.file("data/markers/guid1"), "m");
    EXPECT_EQ(delete_kest_settings_and_markers_file(session.get()), -1) << "no SUITE_GUID";
    set("SUITE_GUID", "../settings");
    EXPECT_EQ(delete_kest_settings_and_markers_file(session.get()), -1) << "a GUID is a file name";
    set("SUITE_GUID", "guid1");
    EXPECT_EQ(delete_kest_settings_and_markers_file(session.get()), 0);
    EXPECT_FALSE(exists(dir.file("data/settings/guid1")));
    EXPECT_TRUE(exists(dir.file("data/settings/other")));
    EXPECT_FALSE(exists(dir.file("data/markers")));
    EXPECT_TRUE(exists(dir.file("data")));
}

// The folders an installation made above its install folder and its data directory are recorded
// at the end of the install and go with the uninstall when they are empty; a folder that was there
// before, one that holds a file, one the record names off the way and the home folder stay.
TEST_F(Cleanup, TheUninstallRemovesTheEmptyFoldersTheInstallationMade)
{
    make("home/keep");
    make("elsewhere");
    const std::string base = suite_data_dir();
    const std::string record = base + "/settings/guid1.folders";

    // The install: the data directory noted before the run makes it, the install folder's nearest
    // existing ancestor as the folder check leaves it.
    set("KEST_MODE", "install");
    cleanup_note_existing_data_dir(session.get());
    EXPECT_EQ(get("KEST_DATA_DIR_EXISTING"), dir.file("home"));
    set("KEST_INSTALL_DIR", dir.file("home/keep/tools/acme") + "/");
    set("KEST_INSTALL_EXISTING_DIR", dir.file("home/keep"));
    set("KEST_INSTALL_EXISTING_FOR", dir.file("home/keep/tools/acme"));
    make("home/keep/tools/acme/bin");
    remove_remaining_folders(session.get());
    EXPECT_FALSE(exists(record)) << "no record before the suite's settings file";
    make("home/morva/.kest/host/settings");
    make("home/morva/.kest/host/markers");
    testsupport::write_file(base + "/settings/guid1", "INSTALL_MODE=NONRPM\n");
    testsupport::write_file(base + "/markers/guid1", "");
    remove_remaining_folders(session.get());
    EXPECT_EQ(testsupport::read_file(record),
              dir.file("home/keep/tools/acme") + "\n" + dir.file("home/keep/tools") + "\n" + base + "\n" +
                  dir.file("home/morva/.kest") + "\n" + dir.file("home/morva") + "\n");
    // A later run (a modify) keeps what was recorded and notes no folder that existed before it,
    // also when the nearest existing ancestor it knows was found for another folder (the default).
    cleanup_note_existing_data_dir(session.get());
    set("KEST_INSTALL_EXISTING_DIR", dir.file("home"));
    set("KEST_INSTALL_EXISTING_FOR", dir.file("home/default_suite"));
    remove_remaining_folders(session.get());
    const std::string kept = testsupport::read_file(record);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 5) << kept;

    // The uninstall: a folder the user put a file into stays, and so does one the record names
    // off the way to the install folder and the data directory.
    testsupport::write_file(record, testsupport::read_file(record) + dir.file("elsewhere") + "\n");
    testsupport::write_file(dir.file("home/morva/notes.txt"), "mine");
    ASSERT_EQ(rmdir(dir.file("home/keep/tools/acme/bin").c_str()), 0);
    set("KEST_MODE", "uninstall");
    set("KEST_SUITE_RECORDED", "no");
    set("KEST_INSTALL_EXISTING_DIR", "");
    // Each removal of a record is on disk before the run ends: on a file system without a journal a
    // name whose removal is not written out comes back after a power cut (the folder record, which
    // would have the next uninstall finish a removal).
    fileops_set_journal_answer([](int) { return false; });
    std::string unflushed;
    {
        testsupport::FlushRecorder seen;
        remove_remaining_folders(session.get());
        unflushed = seen.unflushed_unlinks(dir.file("home"));
    }
    fileops_set_journal_answer(nullptr);
    EXPECT_EQ(unflushed, "");
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(exists(dir.file("home/keep/tools")));
    EXPECT_TRUE(exists(dir.file("home/keep"))) << "it was there before the installation";
    EXPECT_FALSE(exists(dir.file("home/morva/.kest")));
    EXPECT_TRUE(exists(dir.file("home/morva/notes.txt"))) << "a folder that holds a file stays";
    EXPECT_TRUE(exists(dir.file("elsewhere")));
    EXPECT_TRUE(exists(dir.file("home")));

    // Whatever a record says, the home folder stays, also when the suite's folder was its only entry.
    make("fresh/suite");
    set("HOME", dir.file("fresh"));
    set("KEST_INSTALL_DIR", dir.file("fresh/suite"));
    make("home/morva/.kest/host/settings");
    testsupport::write_file(record, dir.file("fresh/suite") + "\n" + dir.file("fresh") + "\n");
    remove_remaining_folders(session.get());
    EXPECT_FALSE(exists(dir.file("fresh/suite")));
    EXPECT_TRUE(exists(dir.file("fresh")));
}

// A folder record the end of an install cannot read (here: one another user could write, which is
// refused as an unreadable one is) is not taken for an empty one: it stays as it is, with the
// folders earlier runs made, and is not rewritten from what this run made.
TEST_F(Cleanup, AFolderRecordThatCannotBeReadStaysAsItIs)
{
    make("home/keep/tools/acme");
    make("elsewhere");
    const std::string base = suite_data_dir();
    set("KEST_MODE", "install");
    set("KEST_INSTALL_DIR", dir.file("home/keep/tools/acme"));
    set("KEST_INSTALL_EXISTING_DIR", dir.file("home/keep"));
    set("KEST_INSTALL_EXISTING_FOR", dir.file("home/keep/tools/acme"));
    make("home/morva/.kest/host/settings");
    testsupport::write_file(base + "/settings/guid1", "INSTALL_MODE=NONRPM\n");
    const std::string record = base + "/settings/guid1.folders";
    const std::string text = dir.file("elsewhere") + "\n";
    testsupport::write_file(record, text);
    ASSERT_EQ(chmod(record.c_str(), 0666), 0);

    remove_remaining_folders(session.get());
    EXPECT_EQ(testsupport::read_file(record), text);
}

// Before its first component a run records every folder it may make; a run that ends with the
// suite not installed removes the record and the empty folders it names. The temporary file of a
// record that a killed run left counts with its whole lines (one cut short could name a folder that
// was there before), then goes.
TEST_F(Cleanup, TheFoldersARunMayMakeAreRecordedBeforeItMakesThem)
{
    make("home/keep");
    const std::string base = suite_data_dir();
    const std::string record = base + "/settings/guid1.folders";
    const std::string acme = dir.file("home/keep/tools/acme");
    set("KEST_MODE", "install");
    cleanup_note_existing_data_dir(session.get());
    set("KEST_INSTALL_DIR", acme);
    set("KEST_INSTALL_EXISTING_DIR", dir.file("home/keep"));
    set("KEST_INSTALL_EXISTING_FOR", acme);

    cleanup_record_folders_to_make(session.get(), acme);
    EXPECT_EQ(testsupport::read_file(record), acme + "\n" + dir.file("home/keep/tools") + "\n" + base + "\n" +
                                                  dir.file("home/morva/.kest") + "\n" + dir.file("home/morva") + "\n");
    EXPECT_FALSE(exists(dir.file("home/keep/tools"))) << "recorded before it is made";

    // The run made the install folder and installed nothing.
    make("home/keep/tools/acme");
    remove_remaining_folders(session.get());
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(exists(dir.file("home/keep/tools")));
    EXPECT_FALSE(exists(dir.file("home/morva")));
    EXPECT_TRUE(exists(dir.file("home/keep"))) << "it was there before";

    // A run killed before renaming its record into place, then a run that ends with the suite
    // installed and found the folders there already.
    make("home/keep/tools/acme");
    make("home/morva/.kest/host/settings");
    testsupport::write_file(record + ".Ab12Cd", acme + "\n" + dir.file("home/keep/tools") + "\n" + dir.file("home/ke"));
    testsupport::write_file(base + "/settings/guid1", "INSTALL_MODE=NONRPM\n");
    cleanup_note_existing_data_dir(session.get());
    set("KEST_INSTALL_EXISTING_DIR", acme);
    remove_remaining_folders(session.get());
    EXPECT_EQ(testsupport::read_file(record), acme + "\n" + dir.file("home/keep/tools") + "\n");
    EXPECT_FALSE(exists(record + ".Ab12Cd"));
}

// A failed install (taken back by its rollback, or ended before it installed anything) whose
// folders still hold what a package's script wrote there keeps naming them in its record: the
// install that follows finds them there and its uninstall still removes them once emptied.
TEST_F(Cleanup, FoldersAFailedInstallCouldNotRemoveStayRecordedForTheNextInstall)
{
    for (const char* rollback : {"", "yes"}) {
        SCOPED_TRACE(std::string("FULL_UNINSTALL=") + rollback);
        make("home/keep");
        const std::string base = suite_data_dir();
        const std::string record = base + "/settings/guid1.folders";
        const std::string acme = dir.file("home/keep/tools/acme");
        set("KEST_MODE", "install");
        set("FULL_UNINSTALL", rollback);
        set("KEST_SUITE_RECORDED", "no");
        cleanup_note_existing_data_dir(session.get());
        set("KEST_INSTALL_DIR", acme);
        set("KEST_INSTALL_EXISTING_DIR", dir.file("home/keep"));
        set("KEST_INSTALL_EXISTING_FOR", acme);
        cleanup_record_folders_to_make(session.get(), acme);
        make("home/keep/tools/acme");
        testsupport::write_file(acme + "/.acme-home", "x\n");

        EXPECT_EQ(remove_remaining_folders(session.get()), "");
        const std::string kept = testsupport::read_file(record);
        for (const std::string& folder : {acme, dir.file("home/keep/tools"), base})
            EXPECT_NE(kept.find(folder + "\n"), std::string::npos) << folder << " in:\n" << kept;

        // The next install finds them there and ends with the suite installed.
        set("FULL_UNINSTALL", "");
        set("KEST_SUITE_RECORDED", "yes");
        testsupport::write_file(base + "/settings/guid1", "INSTALL_MODE=NONRPM\n");
        cleanup_note_existing_data_dir(session.get());
        set("KEST_INSTALL_EXISTING_DIR", acme);
        remove_remaining_folders(session.get());
        EXPECT_NE(testsupport::read_file(record).find(dir.file("home/keep/tools") + "\n"), std::string::npos);

        // Its uninstall, once the package's script took its file along.
        ASSERT_EQ(unlink((acme + "/.acme-home").c_str()), 0);
        set("KEST_MODE", "uninstall");
        set("KEST_SUITE_RECORDED", "no");
        remove_remaining_folders(session.get());
        EXPECT_FALSE(exists(dir.file("home/keep/tools")));
        EXPECT_FALSE(exists(dir.file("home/morva")));
        EXPECT_TRUE(exists(dir.file("home/keep")));
    }
}

// Only folders the installation made go, each reached under the link rule: another user's empty
// folder that was the install folder before the installation stays, and a folder on the recorded
// path that another user swapped for a link between install and uninstall leads nowhere. A folder
// another user made at the install folder's name, in a folder everyone may write, while a run that
// did not make it failed, is not recorded as the run's.
TEST_F(Cleanup, TheUninstallRemovesOnlyWhatTheInstallationMadeWhereItMadeIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "folders and links of another user are made by root";
    set("KEST_PLATFORM", "Other");  // the installer data directory is then TEMP_FOLDER
    set("TEMP_FOLDER", dir.file("data"));
    set("SUITE_GUID", "guid1");
    set("KEST_MODE", "uninstall");
    set("KEST_SUITE_RECORDED", "no");  // the uninstall leaves nothing of the suite installed
    const std::string record = dir.file("data/settings/guid1.folders");

    make("data/settings");
    make("bob");
    ASSERT_EQ(chown(dir.file("bob").c_str(), 4242, 4242), 0);
    ASSERT_EQ(chmod(dir.file("bob").c_str(), 0700), 0);
    set("KEST_INSTALL_DIR", dir.file("bob"));
    remove_remaining_folders(session.get());
    EXPECT_TRUE(exists(dir.file("bob"))) << "it was there before the installation";

    // The installation made made1/made2 in a folder everyone may write.
    make("data/settings");
    make("w/made1/made2");
    ASSERT_EQ(chmod(dir.file("w").c_str(), 0777), 0);
    testsupport::write_file(record, dir.file("w/made1/made2") + "\n" + dir.file("w/made1") + "\n");
    set("KEST_INSTALL_DIR", dir.file("w/made1/made2"));
    make("elsewhere/made2");
    ASSERT_EQ(rename(dir.file("w/made1").c_str(), dir.file("w/old").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("w/made1").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("w/made1").c_str(), 4242, 4242), 0);
    remove_remaining_folders(session.get());
    EXPECT_TRUE(exists(dir.file("elsewhere/made2"))) << "root's own folder elsewhere stays";
    EXPECT_TRUE(exists(dir.file("w/old/made2")));
    EXPECT_NE(log_text().find(dir.file("w/made1") + " is a symbolic link of user 4242"), std::string::npos) << log_text();

    // A modify that failed before it made its install folder (the suite stays installed), and
    // another user made it meanwhile.
    set("KEST_MODE", "modify");
    set("KEST_SUITE_RECORDED", "yes");
    make("data/settings");
    testsupport::write_file(dir.file("data/settings/guid1"), "INSTALL_MODE=NONRPM\n");
    testsupport::write_file(record, "");
    make("t/theirs");
    ASSERT_EQ(chmod(dir.file("t").c_str(), 01777), 0);
    ASSERT_EQ(chown(dir.file("t/theirs").c_str(), 4242, 4242), 0);
    set("KEST_INSTALL_DIR", dir.file("t/theirs"));
    set("KEST_INSTALL_EXISTING_DIR", dir.file("t"));
    set("KEST_INSTALL_EXISTING_FOR", dir.file("t/theirs"));
    remove_remaining_folders(session.get());
    EXPECT_EQ(testsupport::read_file(record), "") << "their folder is not the run's";
    EXPECT_TRUE(exists(dir.file("t/theirs")));
}

namespace {

// A process that makes one of each of the engine's private entries in `folder` as a run does, and
// lives until it is killed; its id. The names made go to `names`, one a line.
pid_t private_entries_of_a_run(const std::string& folder, std::string& names)
{
    int ready[2];
    int wait_here[2];
    if (pipe(ready) != 0 || pipe(wait_here) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(wait_here[1]);
        std::string made;
        for (const auto& entry : {std::pair<const char*, bool>{"kest_kept.", true}, {"kest_scripts.", true},
                                  {"install_progress_", false}, {"cond_fs_check.", false}})
            made += held_folder_make_private(folder, entry.first, entry.second) + "\n";
        // The shell runner's folder is made by its own call.
        const unique_fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string name;
        const unique_fd shellexec = create_locked_at(at.get(), "kest_shellexec.", true, name);
        made += folder + "/" + name + "\n";
        (void)!write(ready[1], made.data(), made.size());
        close(ready[1]);
        char byte;
        (void)!read(wait_here[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(wait_here[0]);
    char buffer[4096];
    ssize_t got;
    names.clear();
    while ((got = read(ready[0], buffer, sizeof buffer)) > 0)
        names.append(buffer, static_cast<size_t>(got));
    close(ready[0]);
    // The write end stays open for the life of the test process: the child waits until killed.
    return pid;
}

void kill_and_reap(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

// The engine's private entries a run of the user left in the temporary folder go with the next
// run's clean-up, whichever of them it is, once no living process holds them; those of a living run
// stay, and so do another user's, a link at such a name, one others may open and other names.
TEST_F(Cleanup, PrivateEntriesGoOnceNoLivingRunHoldsThem)
{
    const std::string tmp = dir.file("tmp");
    make("tmp");
    ASSERT_EQ(chmod(tmp.c_str(), 0700), 0);
    const char* saved = getenv("TMPDIR");
    const std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", tmp.c_str(), 1);

    std::string killed_names;
    const pid_t killed = private_entries_of_a_run(tmp, killed_names);
    ASSERT_GT(killed, 0);
    std::string living_names;
    const pid_t living = private_entries_of_a_run(tmp, living_names);
    ASSERT_GT(living, 0);
    kill_and_reap(killed);
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    };
    ASSERT_EQ(lines(killed_names).size(), 5U) << killed_names;
    for (const std::string& names : {killed_names, living_names})
        for (const std::string& path : lines(names))
            ASSERT_TRUE(exists(path)) << path;
    // A folder goes with what is in it.
    testsupport::write_file(lines(killed_names)[1] + "/PREUN.pkg", "x");

    // Names that are none of the run's private entries, or not this user's to remove.
    ASSERT_EQ(symlink(dir.file("outside").c_str(), (tmp + "/kest_kept.link00").c_str()), 0);
    testsupport::write_file(tmp + "/cond_fs_check.shared", "x");
    ASSERT_EQ(chmod((tmp + "/cond_fs_check.shared").c_str(), 0644), 0);
    testsupport::write_file(tmp + "/cond_fs_check.sh", "x");
    ASSERT_EQ(chmod((tmp + "/cond_fs_check.sh").c_str(), 0600), 0);
    testsupport::write_file(tmp + "/kest_kept.toolong1", "x");
    std::vector<std::string> staying = {tmp + "/kest_kept.link00", tmp + "/cond_fs_check.shared",
                                        tmp + "/cond_fs_check.sh", tmp + "/kest_kept.toolong1"};
    if (geteuid() == 0) {
        make("tmp/kest_scripts.other1");
        ASSERT_EQ(chmod((tmp + "/kest_scripts.other1").c_str(), 0700), 0);
        ASSERT_EQ(chown((tmp + "/kest_scripts.other1").c_str(), 4242, 4242), 0);
        staying.push_back(tmp + "/kest_scripts.other1");
    }

    EXPECT_EQ(tempfolder_remove_left(nullptr), 5);
    for (const std::string& path : lines(killed_names))
        EXPECT_FALSE(exists(path)) << path;
    for (const std::string& path : lines(living_names))
        EXPECT_TRUE(exists(path)) << "a living run's entry is never touched: " << path;
    for (const std::string& path : staying)
        EXPECT_TRUE(exists(path)) << path;
    EXPECT_NE(log_text().find("left by a run of this user that ended before it removed it, removed"), std::string::npos);

    kill_and_reap(living);
    EXPECT_EQ(tempfolder_remove_left(nullptr), 5);
    for (const std::string& path : lines(living_names))
        EXPECT_FALSE(exists(path)) << path;
    for (const std::string& path : staying)
        EXPECT_TRUE(exists(path)) << path;

    if (saved)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
