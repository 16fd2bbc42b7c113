// The engine's records and the run's folders beside folders other users can write: who else can
// write a folder on the way, records read back only when nobody else can have written them, a root
// run that keeps no database or component-upgrade record where another user (4242 here) could lead
// its writes, and refuses a folder it would use that they can steer, in one line naming it, making
// nothing below it; and a folder a run holds stays held, so that a folder of theirs swapped for a
// link during the run leads none of its end-of-run removals there.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cond.h"
#include "contents_db.h"
#include "env_fixture.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "kest.h"
#include "silent.h"
#include "tempfolder.h"
#include "test_support.h"
#include "tree_fixture.h"
#include "trust.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

constexpr uid_t kOther = 4242;
constexpr uid_t kNobody = 65534;

#define REQUIRE_ROOT()                                                           \
    if (geteuid() != 0)                                                          \
    GTEST_SKIP() << "another user's files are made with chown, which needs root"

class RootRecords : public SessionFixture {
protected:
    bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
    std::string link_as(const std::string& target, const std::string& name, uid_t owner)
    {
        const std::string made = dir.file(name);
        EXPECT_EQ(symlink(target.c_str(), made.c_str()), 0) << made;
        EXPECT_EQ(lchown(made.c_str(), owner, owner), 0) << made;
        return made;
    }
    std::string mkdir_as(const std::string& name, mode_t mode, uid_t owner)
    {
        const std::string made = dir.file(name);
        EXPECT_EQ(mkdir(made.c_str(), mode), 0) << made;
        EXPECT_EQ(chmod(made.c_str(), mode), 0) << made;
        EXPECT_EQ(lchown(made.c_str(), owner, owner), 0) << made;
        return made;
    }
};

// Runs `hold` in a child process (an ordinary user when `ordinary`), then `swap` here, then
// `finish` in the child: the child's exit code, 0 when both returned 0.
int across_a_swap(bool ordinary, const std::function<int()>& hold, const std::function<void()>& swap,
                  const std::function<int()>& finish)
{
    int to_parent[2];
    int to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0)
        return 97;
    const pid_t pid = fork();
    if (pid == 0) {
        if (ordinary && !testsupport::drop_to_ordinary_user())
            _exit(99);
        const int held = hold();
        char c = 0;
        if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1)
            _exit(98);
        _exit(held != 0 ? held : finish());
    }
    char c = 0;
    if (pid < 0 || read(to_parent[0], &c, 1) != 1)
        return 97;
    swap();
    int status = 0;
    if (write(to_child[1], &c, 1) != 1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 96;
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(fd);
    return WEXITSTATUS(status);
}

TEST_F(RootRecords, WhoElseCanWriteAFolderOnTheWay)
{
    REQUIRE_ROOT();
    mkdir_as("mine", 0755, 0);
    mkdir_as("mine/deep", 0755, 0);
    mkdir_as("open", 0777, 0);
    mkdir_as("theirs", 0755, kOther);
    mkdir_as("group", 0775, 0);
    ASSERT_EQ(chown(dir.file("group").c_str(), 0, kOther), 0);
    mkdir_as("sticky", 01777, 0);
    mkdir_as("sticky/ours", 0755, 0);
    mkdir_as("sticky/their", 0755, kOther);
    mkdir_as("sticky/open", 01777, 0);
    ASSERT_EQ(symlink(dir.file("open").c_str(), dir.file("mine/to_open").c_str()), 0);
    ASSERT_EQ(symlink("deep", dir.file("mine/to_deep").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("mine").c_str(), dir.file("sticky/planted").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("sticky/planted").c_str(), kOther, kOther), 0);
    struct Case {
        const char* folder;
        std::string who;  // "" for nobody
    };
    // Write access an ACL gives another user or group counts; one its mask holds back does not.
    mkdir_as("acl_user", 0755, 0);
    mkdir_as("acl_group", 0755, 0);
    mkdir_as("acl_masked", 0755, 0);
    mkdir_as("acl_read", 0755, 0);
    mkdir_as("sticky/acl", 0755, 0);
    const bool acls = testsupport::set_acl(dir.file("acl_user"), "u:4242:rwx") &&
                      testsupport::set_acl(dir.file("acl_group"), "g:4343:rwx") &&
                      testsupport::set_acl(dir.file("acl_masked"), "u:4242:rwx,m::r-x") &&
                      testsupport::set_acl(dir.file("acl_read"), "u:4242:r-x") &&
                      testsupport::set_acl(dir.file("sticky/acl"), "u:4242:rwx");
    std::vector<std::pair<std::string, std::string>> acl_cases;
    if (acls)
        acl_cases = {
            {"acl_user", "user 4242 can write " + dir.file("acl_user")},
            {"acl_user/db", "user 4242 can write " + dir.file("acl_user")},
            {"acl_group/db", "group 4343 can write " + dir.file("acl_group")},
            {"acl_masked/db", ""},
            {"acl_read", ""},
            {"sticky/acl/db", "user 4242 can write " + dir.file("sticky/acl")},
        };
    const Case cases[] = {
        {"mine", ""},
        {"mine/deep", ""},
        {"mine/missing/levels", ""},
        {"mine/to_deep", ""},  // a link of root's in root's folder
        {"open", "every user can write " + dir.file("open")},
        {"open/db", "every user can write " + dir.file("open")},
        {"theirs/db", "user 4242 owns " + dir.file("theirs")},
        {"group", "group 4242 can write " + dir.file("group")},
        {"mine/to_open/db", "every user can write " + dir.file("open")},
        {"sticky/ours", ""},  // nobody else can rename or replace root's entry of a sticky folder
        {"sticky/ours/db", ""},
        {"sticky/their", "user 4242 owns " + dir.file("sticky/their")},
        {"sticky/planted/deep", dir.file("sticky/planted") + " is a symbolic link of user 4242"},
        {"sticky", "every user can write " + dir.file("sticky")},  // the folder itself
        {"sticky/open", "every user can write " + dir.file("sticky/open")},
    };
    for (const Case& k : cases)
        EXPECT_EQ(trust_other_writers(dir.file(k.folder)), k.who) << k.folder;
    for (const auto& k : acl_cases)
        EXPECT_EQ(trust_other_writers(dir.file(k.first)), k.second) << k.first;

    // A root run says so in one line naming the folder.
    EXPECT_EQ(trust_root_folder("test", "database folder", dir.file("theirs/db")),
              "the database folder " + dir.file("theirs/db") + " is refused: user 4242 owns " + dir.file("theirs"));
    EXPECT_TRUE(logged("test: the database folder " + dir.file("theirs/db") + " is refused"));
    EXPECT_EQ(trust_root_folder("test", "database folder", dir.file("mine")), "");
    if (!acls)
        GTEST_SKIP() << "the file system keeps no ACLs: the ACL cases were left out";
}

TEST_F(RootRecords, RecordsAreReadBackOnlyWhenNobodyElseCanHaveWrittenThem)
{
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool read;
    };
    const Case cases[] = {
        {"own", 0644, 0, 0, true},
        {"private", 0600, 0, 0, true},
        {"open", 0666, 0, 0, false},
        {"group", 0664, 0, kOther, false},
        {"theirs", 0644, kOther, kOther, false},
    };
    for (const Case& k : cases) {
        const std::string file = dir.file(k.name);
        write_file(file, "INSTALL_MODE=RPM\n", static_cast<int>(k.mode));
        ASSERT_EQ(chmod(file.c_str(), k.mode), 0);
        ASSERT_EQ(chown(file.c_str(), k.owner, k.group), 0);
        std::string text;
        EXPECT_EQ(trust_read_record(file, text, "test"), k.read ? trust_read::read : trust_read::refused) << k.name;
        EXPECT_EQ(text, k.read ? "INSTALL_MODE=RPM\n" : "") << k.name;
    }
    // Root's file, its group root's, that an ACL lets another user write: refused as well.
    write_file(dir.file("acl"), "INSTALL_MODE=RPM\n", 0644);
    const bool acls = testsupport::set_acl(dir.file("acl"), "u:4242:rw");
    if (acls) {
        std::string text;
        EXPECT_EQ(trust_read_record(dir.file("acl"), text, "test"), trust_read::refused);
        EXPECT_TRUE(logged("test: " + dir.file("acl") + " is not used: user 4242 can write " + dir.file("acl")));
    }
    ASSERT_EQ(symlink(dir.file("own").c_str(), dir.file("link").c_str()), 0);
    std::string text;
    EXPECT_EQ(trust_read_record(dir.file("link"), text, "test"), trust_read::refused);
    EXPECT_TRUE(logged("test: " + dir.file("link") + " is a symbolic link, not used"));
    EXPECT_EQ(trust_read_record(dir.file("missing"), text, "test"), trust_read::missing);
    EXPECT_TRUE(logged("test: " + dir.file("theirs") + " is not used: user 4242 owns " + dir.file("theirs")));
    if (!acls)
        GTEST_SKIP() << "the file system keeps no ACLs: the ACL case was left out";
}

// In an ordinary user's run, a record that only the user and a group the user belongs to can
// write is the user's own: it is read. A group the user is not in, or everyone, refuses it.
TEST_F(RootRecords, AnOrdinaryUsersOwnGroupsMayWriteTheirRecords)
{
    REQUIRE_ROOT();
    constexpr uid_t kUser = 65534;
    constexpr gid_t kTheirGroup = 4343;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        const char* name;
        mode_t mode;
        gid_t group;
        bool read;
    };
    const Case cases[] = {
        {"own-group", 0664, kTheirGroup, true},
        {"other-group", 0664, kOther, false},
        {"everyone", 0666, kTheirGroup, false},
    };
    for (const Case& k : cases) {
        const std::string file = dir.file(k.name);
        write_file(file, "INSTALL_MODE=NONRPM\n", static_cast<int>(k.mode));
        ASSERT_EQ(chmod(file.c_str(), k.mode), 0);
        ASSERT_EQ(chown(file.c_str(), kUser, k.group), 0);
    }
    const pid_t child = fork();
    if (child == 0) {
        // The ordinary user, in the group kTheirGroup besides its own.
        const gid_t groups[] = {kTheirGroup};
        if (setgroups(1, groups) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
            _exit(99);
        int wrong = 0;
        for (const Case& k : cases) {
            std::string text;
            if ((trust_read_record(dir.file(k.name), text, "test") == trust_read::read) != k.read)
                wrong |= 1 << (&k - cases);
        }
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit n: case n read or refused wrongly";
}

// Links another user put at the database's names in a folder they can write would make root
// append its records to any file of root's (a copy of the password file here): root refuses the
// folder, and a link of theirs at a database name in root's own folder is never followed.
TEST_F(RootRecords, NoDatabaseRecordGoesThroughAnotherUsersFolderOrLink)
{
    REQUIRE_ROOT();
    const std::string victim = dir.file("passwd");
    write_file(victim, "root:x:0:0::/root:/bin/sh\n");
    const std::string theirs = mkdir_as("theirs", 0755, kOther);
    ASSERT_EQ(symlink(victim.c_str(), (theirs + "/morva_zqn_products.db").c_str()), 0);
    ASSERT_EQ(lchown((theirs + "/morva_zqn_products.db").c_str(), kOther, kOther), 0);
    const std::string mine = mkdir_as("mine", 0755, 0);
    ASSERT_EQ(symlink(victim.c_str(), (mine + "/morva_zqn_products.db").c_str()), 0);
    ASSERT_EQ(lchown((mine + "/morva_zqn_products.db").c_str(), kOther, kOther), 0);

    for (const std::string& folder : {theirs, mine}) {
        SCOPED_TRACE(folder);
        set("NONRPM_DB_DIR", folder);
        ContentsDatabase db;
        db.init(session.get(), "");
        ContentsItem item;
        item.m_name = "a";
        item.m_file = "a.rpm";
        item.m_location = "/opt/a";
        std::vector<ContentsItem*> list;
        db.addItem(&list, &item);
        EXPECT_EQ(read_file(victim), "root:x:0:0::/root:/bin/sh\n");
    }
    EXPECT_TRUE(logged("the database folder " + theirs + " is refused: user 4242 owns " + theirs));
    EXPECT_TRUE(logged(mine + "/morva_zqn_products.db is a symbolic link that another user could have made"));
}

// A link another user put at "component_upgrade" in a custom database folder they can write would
// make root create its record wherever it leads.
TEST_F(RootRecords, NoComponentUpgradeRecordGoesThroughAnotherUsersLink)
{
    REQUIRE_ROOT();
    const std::string elsewhere = mkdir_as("elsewhere", 0755, 0);
    const std::string theirs = mkdir_as("custom", 0777, kOther);
    ASSERT_EQ(symlink(elsewhere.c_str(), (theirs + "/component_upgrade").c_str()), 0);
    ASSERT_EQ(lchown((theirs + "/component_upgrade").c_str(), kOther, kOther), 0);
    const std::string mine = mkdir_as("mine", 0755, 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (mine + "/component_upgrade").c_str()), 0);
    session->tsd.m_session = session.get();
    set("KEST_MODE", "install");
    set("SUITE_FAMILY", "fam");
    set("__SILENT_INSTALL_PARAMS", "A");
    set("A", "a");
    set("KEST_PLATFORM", "");
    set("TEMP_FOLDER", dir.file("tmp"));
    for (const std::string& folder : {theirs, mine}) {
        SCOPED_TRACE(folder);
        set("KEST_CUSTOM_DB_DIR", folder);
        EXPECT_EQ(save_silent_config(session.get()), -1);
        EXPECT_EQ(dir_contents(elsewhere, "").size(), 0u);
    }
    EXPECT_TRUE(logged("the component-upgrade folder " + theirs + "/component_upgrade is refused: user 4242 owns " +
                       theirs));
    EXPECT_TRUE(logged(mine + "/component_upgrade is a symbolic link, not used"));

    // The run refuses such a folder before it reads or installs anything, naming it.
    set("KEST_CUSTOM_DB_DIR", theirs);
    set("NONRPM_DB_DIR", mine);
    EXPECT_EQ(kest_init_products_list(session.get()), -1);
    EXPECT_EQ(get("KEST_STARTUP_ERROR"),
              "the custom database folder " + theirs + " is refused: user 4242 owns " + theirs);
    set("KEST_CUSTOM_DB_DIR", mine);
    set("NONRPM_DB_DIR", theirs + "/db");
    set("KEST_STARTUP_ERROR", "");
    EXPECT_EQ(kest_init_products_list(session.get()), -1);
    EXPECT_EQ(get("KEST_STARTUP_ERROR"), "the database folder " + theirs + "/db is refused: user 4242 owns " + theirs);
}

TEST_F(RootRecords, RootRefusesARunFolderAnotherUserCanSteer)
{
    REQUIRE_ROOT();
    const std::string shared = mkdir_as("shared", 01777, 0);  // as /tmp is
    const std::string victim = mkdir_as("victim", 0700, 0);
    write_file(victim + "/keep", "root's");
    const std::string link = link_as(victim, "shared/link", kOther);
    const std::string theirs = mkdir_as("shared/theirs", 0755, kOther);
    const std::string open = mkdir_as("open", 0777, 0);
    mkdir_as("shared/own", 0700, 0);
    const testsupport::Tree before = testsupport::snapshot(victim, false);
    struct Case {
        const char* what;
        std::string folder;
        bool sticky;     // the rules accept a sticky folder shared with others
        uid_t trusted;   // another owner the rules accept
        std::string who; // why it is refused; "" when it is held
    };
    std::vector<Case> cases = {
        {"root's own folder in a sticky one", shared + "/own", false, uid_t(-1), ""},
        {"missing levels below root's own folder", shared + "/own/a/b", false, uid_t(-1), ""},
        {"a sticky folder itself, where only the run's own entries are used", shared, true, uid_t(-1), ""},
        {"a sticky folder itself", shared, false, uid_t(-1), "every user can write " + shared},
        {"a link of theirs on the way", link + "/kroot", false, uid_t(-1), link + " is a symbolic link of user 4242"},
        {"a folder of theirs", theirs, true, uid_t(-1), "user 4242 owns " + theirs},
        {"below a folder of theirs", theirs + "/kroot", false, uid_t(-1), "user 4242 owns " + theirs},
        {"below a folder others can write", open + "/kroot", false, uid_t(-1), "every user can write " + open},
        {"below a folder of the caller of an elevated re-run", theirs + "/caller", false, kOther, ""},
    };
    const std::string acl = mkdir_as("acl", 0755, 0);
    const bool acls = testsupport::set_acl(acl, "u:4242:rwx");
    if (acls)
        cases.push_back({"below a folder whose ACL lets them write", acl + "/kroot", false, uid_t(-1),
                         "user 4242 can write " + acl});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        held_folder_reset();
        held_folder_rules rules;
        rules.make = true;
        rules.sticky = c.sticky;
        rules.trusted = c.trusted;
        std::string why;
        const held_folder_result held = held_folder_hold("test", "temporary folder", c.folder, rules, why);
        if (c.who.empty()) {
            EXPECT_EQ(held, HELD_FOLDER_OK) << why;
            ASSERT_NE(held_folder_find(c.folder), nullptr);
            struct stat st;
            EXPECT_EQ(lstat(c.folder.c_str(), &st), 0);
            EXPECT_TRUE(held_folder_leads_here("test", c.folder));
        } else {
            EXPECT_EQ(held, HELD_FOLDER_REFUSED);
            EXPECT_EQ(why, "the temporary folder " + c.folder + " is refused: " + c.who);
            EXPECT_NE(log_text().find("test: " + why), std::string::npos);
            EXPECT_EQ(held_folder_find(c.folder), nullptr);
        }
    }
    EXPECT_EQ(testsupport::tree_diff(before, testsupport::snapshot(victim, false)), "")
        << "nothing is made where their link leads";
    EXPECT_NE(access((open + "/kroot").c_str(), F_OK), 0) << "nor where others can write";
    EXPECT_NE(access((theirs + "/kroot").c_str(), F_OK), 0) << "nor in their folder";

    // The temporary folder's own check says the same in the run's reason.
    held_folder_reset();
    EXPECT_EQ(tempfolder_check_folder(theirs + "/work"), -1);
    EXPECT_EQ(tempfolder_refusal(), "the temporary folder " + theirs + "/work is refused: user 4242 owns " + theirs);
    if (!acls)
        GTEST_SKIP() << "the file system keeps no ACLs: the ACL case was left out";
}

// Without a temporary folder a run makes its private files (the condition tests' script, the shell
// plug-ins' folder, the removal scriptlets, plug-in copies) in $TMPDIR: a root run only where no
// other user can steer it. Their folder as root's TMPDIR (root started from their session) is
// refused with the line naming it, and nothing is made or run there; root's own, and a sticky one
// shared with others, as /tmp is, serve.
TEST_F(RootRecords, RootsPrivateFilesGoWhereNoOtherUserCanSteer)
{
    REQUIRE_ROOT();
    const std::string theirs = mkdir_as("theirs", 0755, kOther);
    const std::string shared = mkdir_as("shared", 01777, 0);
    mkdir_as("mine", 0700, 0);
    set("TEMP_FOLDER", "");
    const std::string exe = testsupport::engine_exe();
    set("ENGINE_DIR", exe.substr(0, exe.rfind('/')));
    set("ENGINE_BINARY", exe.substr(exe.rfind('/') + 1));
    set("KEST_SHELL", "bash");
    set("KEST_SHELLEXEC_TIMEOUT", "10");
    set("PROBE", dir.file("mine"));
    {
        testsupport::ScopedEnv tmpdir("TMPDIR", theirs);
        std::string why;
        EXPECT_EQ(tempfolder_system_dir("test", why), "");
        EXPECT_EQ(why, "the TMPDIR folder " + theirs + " is refused: user 4242 owns " + theirs);
        EXPECT_EQ(cond_is_true("-d ${PROBE}", session.get(), true), -1) << "no test script is run";
        EXPECT_TRUE(dir_contents(theirs, "").empty()) << "nothing is made in their folder";
    }
    for (const std::string& own : {dir.file("mine"), shared}) {
        SCOPED_TRACE(own);
        held_folder_reset();
        testsupport::ScopedEnv tmpdir("TMPDIR", own);
        std::string why;
        EXPECT_EQ(tempfolder_system_dir("test", why), own) << why;
        EXPECT_EQ(cond_is_true("-d ${PROBE}", session.get(), true), 1);
    }
}

// A folder missing when a root run first looks at it may be made by another user a moment later,
// before the run opens it (here they make and remove it in a loop): what the run holds is looked at
// again once open, and never theirs.
TEST_F(RootRecords, NoFolderAnotherUserMakesWhileItIsReachedIsHeld)
{
    REQUIRE_ROOT();
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string shared = mkdir_as("shared", 01777, 0);
    const std::string theirs = shared + "/theirs";
    const pid_t racer = fork();
    if (racer == 0) {
        if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
            _exit(99);
        for (;;)
            if (mkdir(theirs.c_str(), 0777) == 0)
                rmdir(theirs.c_str());
    }
    ASSERT_GT(racer, 0);
    held_folder_rules rules;
    rules.sticky = true;
    int held_theirs = 0;
    for (int i = 0; i < 20000 && held_theirs == 0; ++i) {
        std::string why;
        if (held_folder_hold("test", "tmp_dir folder", theirs, rules, why) == HELD_FOLDER_OK &&
            held_folder_find(theirs)->st.st_uid != 0)
            ++held_theirs;
        held_folder_reset();
    }
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
    EXPECT_EQ(held_theirs, 0);

}

// A temporary folder below a folder of theirs: held by the check (an ordinary user's run keeps its
// rules, an elevated re-run trusts its caller), then their folder is moved aside and a link to a
// folder of the run's user put in its place. The path leads elsewhere now; the run's removal takes
// what it made where it made it, and nothing where the link leads.
TEST_F(RootRecords, ARunFolderSwappedForALinkLeadsNoRemovalThere)
{
    REQUIRE_ROOT();
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    struct Case {
        const char* run;
        bool ordinary;  // another user's run (65534), else root's run with 4242 as its caller
        bool found;     // the folder held the run's user's file before the run
    };
    const Case cases[] = {
        {"an ordinary user's run, a folder it made", true, false},
        {"an ordinary user's run, a folder with a file before", true, true},
        {"an elevated re-run of root, a folder it made", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        const std::string base = "c" + std::to_string(n++);
        const uid_t user = c.ordinary ? kNobody : 0;
        mkdir_as(base, 0755, 0);
        const std::string theirs = mkdir_as(base + "/theirs", c.ordinary ? 0777 : 0755, kOther);
        const std::string victim = mkdir_as(base + "/victim", 0700, user);
        mkdir_as(base + "/victim/tmp", 0700, user);
        write_file(victim + "/tmp/keep", "the user's");
        const std::string temp = theirs + "/tmp";
        if (c.found) {
            mkdir_as(base + "/theirs/tmp", 0700, user);
            write_file(temp + "/before", "x");
            ASSERT_EQ(chown((temp + "/before").c_str(), user, user), 0);
        }
        const testsupport::Tree before = testsupport::snapshot(victim, false);

        const int rc = across_a_swap(
            c.ordinary,
            [&] {
                if (!c.ordinary)
                    tempfolder_set_calling_user(kOther);
                if (tempfolder_check_folder(temp) != 0)
                    return 10;
                write_file(temp + "/progress", "the run's");
                return 0;
            },
            [&] {
                ASSERT_EQ(rename(theirs.c_str(), (theirs + ".aside").c_str()), 0);
                link_as(victim, base + "/theirs", kOther);
            },
            [&] {
                if (held_folder_leads_here("test", temp))
                    return 11;
                return tempfolder_remove(session.get(), temp, false, c.ordinary ? uid_t(-1) : kOther) == 0 ? 0 : 12;
            });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(testsupport::tree_diff(before, testsupport::snapshot(victim, false)), "");
        EXPECT_EQ(access((theirs + ".aside/tmp/progress").c_str(), F_OK), -1) << "the run's own file is removed";
        EXPECT_EQ(access((theirs + ".aside/tmp/before").c_str(), F_OK), c.found ? 0 : -1);
        EXPECT_EQ(access((theirs + ".aside/tmp").c_str(), F_OK), c.found ? 0 : -1) << "the folder the run made goes";
    }
}

} // namespace
