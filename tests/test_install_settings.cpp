// The installer data directory, and the settings and marker files written after an install.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "actions.h"
#include "cleanup.h"
#include "contents_db.h"
#include "fsinfo.h"
#include "inidb.h"
#include "install_fixture.h"
#include "kest.h"
#include "session.h"
#include "silent.h"
#include "trust_writers.h"
#include "wizard.h"

namespace {

// Presets INSTALL_MODE and IS_ROOT for each test here. Their values come back as the first two
// lines of the expected settings file, IS_ROOT under the name ROOT_INSTALLATION, so changing a
// preset means changing those strings too.
class InstallSettings : public InstallFixture {
protected:
    void SetUp() override
    {
        InstallFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the set calls would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        set("INSTALL_MODE", "NONRPM");
        set("IS_ROOT", "no");
    }

    // access follows symbolic links, so a dangling link counts as absent. Tests that care about
    // the link itself use lstat instead.
    bool exists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }
};

TEST_F(InstallSettings, DataDirectoryByPlatformAndUser)
{
    const char* saved = std::getenv("HOSTNAME");
    // Copied before setenv runs, because the pointer from getenv may no longer hold the old value
    // afterwards.
    const std::string saved_host = saved ? saved : "";
    setenv("HOSTNAME", "builder7", 1);
    set("HOME", "/home/u/");
    // HOME ends in a slash and the function adds its own, hence the double slash in
    // "/home/u//morva". The host name is a path part for an ordinary user only; root gets one
    // fixed folder.
    const std::string user_dir = getuid() == 0 ? "/opt/morva/.kest" : "/home/u//morva/.kest/builder7";
    struct Case {
        const char* platform;
        std::string expected;
    };
    // Platform names are matched with their case: "Linux" gives the user folder, while "linux"
    // falls back to the temporary folder just as an empty name does.
    const Case cases[] = {
        {"Linux", user_dir},
        {"FreeBSD", user_dir},
        {"Mac", user_dir},
        {"linux", dir.file("tmp")},
        {"", dir.file("tmp")},
        {"Windows", "C:\\Program Files (x86)\\Morva\\kest"},
    };
    for (const Case& k : cases) {
        set("KEST_PLATFORM", k.platform);
        EXPECT_EQ(base_user_dir(session.get()), k.expected) << k.platform;
    }
    // An unset HOSTNAME is restored as unset, since an empty value is a different state for later
    // tests in this process.
    if (saved)
        setenv("HOSTNAME", saved_host.c_str(), 1);
    else
        unsetenv("HOSTNAME");
}

TEST_F(InstallSettings, SettingsAndMarkerOfTheSuiteAndItsProducts)
{
    // The four products differ in one respect each: Kept has a settings file already, Fresh has
    // none, Unselected has one but its leaf is deselected, and Anonymous has no guid. The "old"
    // text written below shows which files get rewritten.
    Component* kept = product("Kept");
    kept->m_guid = "kept-guid";
    leaf(kept, "k");
    Component* fresh = product("Fresh");
    fresh->m_guid = "fresh-guid";
    leaf(fresh, "f");
    Component* unselected = product("Unselected");
    unselected->m_guid = "unselected-guid";
    leaf(unselected, "u")->setSelected(false, false);
    Component* anonymous = product("Anonymous");
    leaf(anonymous, "n");

    set("NONRPM_DB_DIR", dir.file("db"));
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp/settings") + "'"), 0);
    testsupport::write_file(dir.file("tmp/settings/kept-guid"), "old\n");
    testsupport::write_file(dir.file("tmp/settings/unselected-guid"), "old\n");

    ASSERT_EQ(actions_init(session.get()), 0);
    EXPECT_EQ(actions_execute(session.get(), "kest_save_install_settings"), 0);
    // The third line appears only while NONRPM_DB_DIR has a value; the second save below clears it
    // and expects two lines.
    const std::string three = "INSTALL_MODE=NONRPM\nROOT_INSTALLATION=no\nNONRPM_DB_DIR=" + dir.file("db") + "\n";
    EXPECT_EQ(testsupport::read_file(settings_file()), three);
    EXPECT_EQ(testsupport::read_file(dir.file("tmp/settings/kept-guid")), three);  // refreshed
    EXPECT_EQ(testsupport::read_file(dir.file("tmp/settings/unselected-guid")), "old\n");
    EXPECT_FALSE(exists(dir.file("tmp/settings/fresh-guid")));  // never created here
    // A product without a guid is logged and passed over; the action above still returned 0.
    EXPECT_NE(log_text().find("guid for product Anonymous is empty"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(marker_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // A second install rewrites the settings (two lines without a database directory) and leaves
    // the marker's time alone.
    struct timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
    // Moves the marker far into the past, so that rewriting or recreating it would show as a
    // current time in the st_mtime check below.
    ASSERT_EQ(utimes(marker_file().c_str(), past), 0);
    set("NONRPM_DB_DIR", "");
    set("KEST_MODE", "repair");
    EXPECT_EQ(kest_save_install_settings(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(settings_file()), "INSTALL_MODE=NONRPM\nROOT_INSTALLATION=no\n");
    ASSERT_EQ(stat(marker_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(InstallSettings, NothingIsWrittenInAnUninstallOrWithoutAUsableGuid)
{
    struct Case {
        const char* mode;
        const char* full_uninstall;
        const char* guid;
        int result;
    };
    // The first two rows carry a usable guid and still write nothing, which counts as success (0).
    // The last three are installs whose guid cannot serve as a file name, which is an error (-1).
    const Case cases[] = {
        {"uninstall", "", "suite-guid", 0},
        {"", "yes", "suite-guid", 0},
        {"", "", "", -1},
        {"", "", "../escape", -1},
        {"", "", "..", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + k.full_uninstall + " " + k.guid);
        set("KEST_MODE", k.mode);
        set("FULL_UNINSTALL", k.full_uninstall);
        set("SUITE_GUID", k.guid);
        EXPECT_EQ(kest_save_install_settings(session.get()), k.result);
        // Even the folders must be absent, so both the skip and the refusal have to come before
        // any directory is made. The rows share one temporary directory, so a leftover from one
        // row also fails those after it.
        EXPECT_FALSE(exists(dir.file("tmp/settings")) || exists(dir.file("tmp/markers")) ||
                     exists(dir.file("escape")));
    }
}

// A run that refused a record of the engine during its install (one read back only then) writes no
// settings file and ends with that refusal as its error, before anything would call the suite
// installed.
TEST_F(InstallSettings, ARefusedRecordEndsTheRunInsteadOfSavingNothing)
{
    trust_note_refused_record("the folder record cannot be read");
    EXPECT_EQ(kest_save_install_settings(session.get()), -1);
    EXPECT_FALSE(exists(dir.file("tmp/settings")) || exists(dir.file("tmp/markers")));
    EXPECT_EQ(wizard_package_error_text(session.get()), "the folder record cannot be read");
    // The process exit code is a property of its own, apart from the -1 the action returns.
    EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
}

TEST_F(InstallSettings, LinksAtTheNamesAreNeverWrittenThrough)
{
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp/settings") + "' '" + dir.file("tmp/markers") + "'"),
              0);
    testsupport::write_file(dir.file("victim"), "precious\n");
    // The two links catch different mistakes: writing through this one would overwrite the
    // existing victim, while creating a file through the dangling one would bring "planted" into
    // being.
    ASSERT_EQ(symlink(dir.file("victim").c_str(), settings_file().c_str()), 0);
    ASSERT_EQ(symlink(dir.file("planted").c_str(), marker_file().c_str()), 0);  // dangling

    EXPECT_EQ(kest_save_install_settings(session.get()), 0);
    EXPECT_EQ(testsupport::read_file(dir.file("victim")), "precious\n");
    struct stat st;
    // lstat looks at the name itself. With stat, a link still in place would pass as the regular
    // file it points to.
    ASSERT_EQ(lstat(settings_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::read_file(settings_file()), "INSTALL_MODE=NONRPM\nROOT_INSTALLATION=no\n");
    EXPECT_FALSE(exists(dir.file("planted")));
    // The settings file and the use record, no temporary file left.
    EXPECT_EQ(dir_contents(dir.file("tmp/settings"), "").size(), 2u);
}

// Under an open umask (000) every record the engine keeps between runs still gets its own mode:
// nobody else can rewrite the settings, the folder record, the markers, the database or the
// component-upgrade record, nor put anything into the folders that hold them.
TEST_F(InstallSettings, RecordsKeepTheirModesUnderAnOpenUmask)
{
    Component* suite = product("Suite");
    leaf(suite, "un")->m_version = "1";
    suite->m_subcomponents.back()->m_kind = 2;
    set("NONRPM_DB_DIR", dir.file("records/db"));
    set("KEST_CUSTOM_DB_DIR", dir.file("records/custom"));
    set("KEST_INSTALL_DIR", dir.file("target/made/here"));
    set("KEST_INSTALL_EXISTING_DIR", dir.file("target"));
    set("KEST_DATA_DIR_EXISTING", dir.path());
    set("SUITE_FAMILY", "fam");
    set("__SILENT_INSTALL_PARAMS", "A");
    set("A", "a");
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("target/made/here") + "'"), 0);

    // A umask of 0 lets the requested mode through unchanged: a file created with 0666 stays 0666,
    // where a umask of 022 would hide the mistake as 0644. Up to the restore only EXPECT checks
    // are used, because a failing ASSERT would return and leave the whole process with the open
    // umask.
    const mode_t saved = umask(0);
    EXPECT_EQ(kest_save_install_settings(session.get()), 0);
    remove_remaining_folders(session.get());
    ContentsDatabase db;
    db.init(session.get(), "tgz");
    ContentsItem item;
    item.m_name = "a";
    item.m_file = "a.tgz";
    std::vector<ContentsItem*> list;
    EXPECT_EQ(db.addItem(&list, &item), 0);
    EXPECT_EQ(save_silent_config(session.get()), 0);
    IniDb shared(dir.file("records/shared"), "shared.db", ":");
    shared.setValue("k", "v", true);
    EXPECT_TRUE(shared.save());
    umask(saved);

    struct Case {
        std::string name;
        mode_t mode;
    };
    // Folders are listed along with their files, since write permission on a folder is enough to
    // replace a file in it whatever the file's own mode.
    const Case cases[] = {
        {dir.file("tmp/settings"), 0755},
        {settings_file(), 0644},
        {settings_file() + ".folders", 0644},
        {dir.file("tmp/markers"), 0755},
        {marker_file(), 0644},
        {dir.file("records/db"), 0755},
        {dir.file("records/db/morva_zqn_products.tgz.db"), 0644},
        {dir.file("records/db/morva_zqn_products.lock"), 0600},
        {dir.file("records/custom/component_upgrade"), 0755},
        {dir.file("records/custom/component_upgrade/fam"), 0600},
        {dir.file("records/shared"), 0755},
        {dir.file("records/shared/shared.db"), 0644},
    };
    for (const Case& k : cases) {
        struct stat st;
        ASSERT_EQ(lstat(k.name.c_str(), &st), 0) << k.name;
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits: a
        // regular file's 0100644 becomes 0644, and a stray sticky bit would still fail the
        // comparison.
        EXPECT_EQ(st.st_mode & 07777, k.mode) << k.name;
    }
}

} // namespace
