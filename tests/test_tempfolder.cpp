// Trust in the run's temporary folder, and what the clean-up removes of it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "env_fixture.h"
#include "fileops.h"
#include "fsinfo.h"
#include "tempfolder.h"
#include "test_support.h"

using testsupport::run_shell;
using testsupport::write_file;

namespace {

// Session, scratch folder, settings and log come from SessionFixture; the class adds a second user
// id, which the elevated rerun test hands in as the calling user.
class TempFolder : public SessionFixture {
protected:
    static uid_t nobody()
    {
        // getpwnam gives null where the account does not exist; the result is then (uid_t)-1
        // instead of a crash.
        struct passwd* pw = getpwnam("nobody");
        return pw ? pw->pw_uid : static_cast<uid_t>(-1);
    }
};

} // namespace

TEST_F(TempFolder, OnlyARealPrivateFolderOfTheUserIsUsed)
{
    // expected is the return code of tempfolder_check: 0 accepts the folder, -1 refuses it.
    struct Case {
        const char* name;
        const char* setup; // shell command run in the test's folder; @ is the folder under test
        int expected;
        bool needs_root;
        bool acl = false;  // left out where the file system keeps no ACLs
    };
    // mkdir -m sets the mode whatever the umask is, so group and world write bits really reach the
    // check. The command ":" makes nothing, which leaves creating the folder to the check itself.
    const Case cases[] = {
        {"own", "mkdir -m 755 @", 0, false},
        {"own, private group writable", "mkdir -m 770 @", 0, false},
        {"missing levels", ":", 0, false},
        {"writable by everyone", "mkdir -m 777 @", -1, false},
        {"sticky and writable by everyone", "mkdir -m 1777 @", -1, false},
        {"link to an own folder", "mkdir -m 700 real && ln -s \"$PWD/real\" @", -1, false},
        {"a file", "touch @", -1, false},
        {"another user's", "mkdir -m 700 @ && chown nobody @", -1, true},
        {"writable by a shared group", "mkdir -m 770 @ && chgrp nogroup @", -1, true},
        {"writable by another user through its ACL", "mkdir -m 700 @ && setfacl -m u:4242:rwx @", -1, false, true},
        {"readable by another user through its ACL", "mkdir -m 700 @ && setfacl -m u:4242:r-x @", 0, false, true},
    };
    // Setting an entry on the test's own folder doubles as the probe for ACL support; its result
    // decides whether the two ACL cases run.
    const bool acls = testsupport::set_acl(dir.path(), "u:4242:--x");
    for (const Case& c : cases) {
        // Giving a folder to another user or group is left to root here; the remaining cases still
        // run for an ordinary user.
        if ((c.needs_root && geteuid() != 0) || (c.acl && !acls))
            continue;
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) == "missing levels" ? "a/b/c" : "t";
        // Leftovers of the previous case go first: mkdir would fail on an existing t or real, and
        // the ASSERT would end the test there.
        ASSERT_EQ(run_shell("cd '" + dir.path() + "' && rm -rf t real a && " +
                            [&] {
                                std::string s = c.setup;
                                // The search restarts at the front after each replacement, which
                                // ends because neither "t" nor "a/b/c" holds an @. "touch @"
                                // becomes "touch t".
                                for (size_t p = s.find('@'); p != std::string::npos; p = s.find('@'))
                                    s.replace(p, 1, name);
                                return s;
                            }()),
                  0);
        // The path t comes back with a different owner, mode or type from case to case, so each
        // one starts from a reset.
        tempfolder_reset();
        set("TEMP_FOLDER", dir.file(name));
        EXPECT_EQ(tempfolder_check(session.get()), c.expected);
        // The refusal text and the return code must agree: empty on 0, filled on -1.
        EXPECT_EQ(tempfolder_refusal().empty(), c.expected == 0) << tempfolder_refusal();
        if (c.expected == 0) {
            struct stat st;
            ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The path is a/b/c here, and lstat looks at its deepest level c.
            if (name != "t") {
                EXPECT_EQ(st.st_mode & 0777, 0700u) << "a missing folder is made private";
            }
        }
    }
    set("TEMP_FOLDER", "");
    EXPECT_EQ(tempfolder_check(session.get()), 0) << "no folder, nothing to check";
}

TEST_F(TempFolder, TheCallingUserOfAnElevatedRerunIsTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another user";
    const std::string folder = dir.file("caller");
    ASSERT_EQ(run_shell("mkdir -m 700 '" + folder + "' && mkdir '" + folder + "/lay' && chown -R nobody '" + folder + "'"),
              0);
    // Written after the chown -R, so lib.so belongs to root while both folders around it belong to
    // nobody. The checks below depend on that mix.
    write_file(folder + "/lay/lib.so", "x");
    EXPECT_EQ(tempfolder_check_folder(folder), -1);
    EXPECT_EQ(tempfolder_check_entry(folder, "lay/lib.so"), -1) << "lay belongs to another user";

    // The reset comes before the calling user is set, so that the setting is in force for the
    // checks that follow.
    tempfolder_reset();
    tempfolder_set_calling_user(nobody());
    EXPECT_EQ(tempfolder_check_folder(folder), 0);
    EXPECT_EQ(tempfolder_check_entry(folder, "lay/lib.so"), 1) << "root's own file in the caller's folder";
    // Three results are told apart: 1 for an entry that is there and accepted, 0 for one that is
    // not there, -1 for a refused one.
    EXPECT_EQ(tempfolder_check_entry(folder, "lay/missing.so"), 0);
    ASSERT_EQ(symlink("lib.so", (folder + "/lay/link.so").c_str()), 0);
    // The link points at lib.so, which was accepted just above, so the refusal is due to the link
    // itself.
    EXPECT_EQ(tempfolder_check_entry(folder, "lay/link.so"), -1);
}

TEST_F(TempFolder, RemovalKeepsWhatWasThereBefore)
{
    const std::string used = dir.file("used");
    ASSERT_EQ(run_shell("mkdir -m 700 '" + used + "' && mkdir '" + used + "/old'"), 0);
    write_file(used + "/f", "user's");
    write_file(used + "/old/g", "user's");
    // This check has to stand between the user's files and the run's: what exists at this moment
    // is what the removal later keeps.
    ASSERT_EQ(tempfolder_check_folder(used), 0);
    // Neither fresh nor fresh/work exists yet; the check makes them, and the files written below
    // rely on it.
    const std::string fresh = dir.file("fresh/work");
    ASSERT_EQ(tempfolder_check_folder(fresh), 0);
    // What the run makes: files, a folder with a link to the user's file inside.
    for (const std::string& folder : {used, fresh}) {
        write_file(folder + "/progress", "");
        ASSERT_EQ(run_shell("mkdir '" + folder + "/layer' && ln -s '" + used + "/f' '" + folder + "/layer/l'"), 0);
    }
    write_file(used + "/old/new", "run's"); // inside an entry that was there: kept with it

    EXPECT_EQ(tempfolder_remove(session.get(), used, false, static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(testsupport::read_file(used + "/f"), "user's");
    EXPECT_EQ(testsupport::read_file(used + "/old/g"), "user's");
    EXPECT_FALSE(file_exists(used + "/progress"));
    EXPECT_FALSE(is_dir(used + "/layer"));
    EXPECT_NE(log_text().find("kept the folder with the rest"), std::string::npos);

    // Same arguments as for the used folder; the different outcome comes from the folder not
    // having existed before its check.
    EXPECT_EQ(tempfolder_remove(session.get(), fresh, false, static_cast<uid_t>(-1)), 0);
    EXPECT_FALSE(is_dir(fresh)) << "a folder the run made goes whole";
    EXPECT_EQ(testsupport::read_file(used + "/f"), "user's") << "links are removed, never followed";

    // A folder never used by the run goes only when empty; `whole` removes a used one entirely.
    const std::string other = dir.file("other");
    // No check is made on this folder, so its file x was never recorded, and removal must leave it
    // alone.
    ASSERT_EQ(run_shell("mkdir -m 700 '" + other + "' && touch '" + other + "/x'"), 0);
    EXPECT_EQ(tempfolder_remove(session.get(), other, false, static_cast<uid_t>(-1)), 0);
    EXPECT_TRUE(file_exists(other + "/x"));
    EXPECT_EQ(tempfolder_remove(session.get(), used, true, static_cast<uid_t>(-1)), 0);
    EXPECT_FALSE(is_dir(used));
}
