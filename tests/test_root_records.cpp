// The engine's records beside folders other users can write: who else can write a folder on the
// way, records read back only when nobody else can have written them, and a root run that keeps
// no database or component-upgrade record where another user (4242 here) could lead its writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "contents_db.h"
#include "env_fixture.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "silent.h"
#include "trust.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

constexpr uid_t kOther = 4242;

#define REQUIRE_ROOT()                                                           \
    if (geteuid() != 0)                                                          \
    GTEST_SKIP() << "another user's files are made with chown, which needs root"

class RootRecords : public SessionFixture {
protected:
    bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
    std::string mkdir_as(const std::string& name, mode_t mode, uid_t owner)
    {
        const std::string made = dir.file(name);
        EXPECT_EQ(mkdir(made.c_str(), mode), 0) << made;
        EXPECT_EQ(chmod(made.c_str(), mode), 0) << made;
        EXPECT_EQ(lchown(made.c_str(), owner, owner), 0) << made;
        return made;
    }
};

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
        {"sticky/their", "every user can write " + dir.file("sticky")},
        {"sticky/planted/deep", "every user can write " + dir.file("sticky")},
        {"sticky", "every user can write " + dir.file("sticky")},  // the folder itself
        {"sticky/open", "every user can write " + dir.file("sticky/open")},
    };
    for (const Case& k : cases)
        EXPECT_EQ(trust_other_writers(dir.file(k.folder)), k.who) << k.folder;

    // A root run says so in one line naming the folder.
    EXPECT_EQ(trust_root_folder("test", "database folder", dir.file("theirs/db")),
              "the database folder " + dir.file("theirs/db") + " is refused: user 4242 owns " + dir.file("theirs"));
    EXPECT_TRUE(logged("test: the database folder " + dir.file("theirs/db") + " is refused"));
    EXPECT_EQ(trust_root_folder("test", "database folder", dir.file("mine")), "");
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
    ASSERT_EQ(symlink(dir.file("own").c_str(), dir.file("link").c_str()), 0);
    std::string text;
    EXPECT_EQ(trust_read_record(dir.file("link"), text, "test"), trust_read::refused);
    EXPECT_TRUE(logged("test: " + dir.file("link") + " is a symbolic link, not used"));
    EXPECT_EQ(trust_read_record(dir.file("missing"), text, "test"), trust_read::missing);
    EXPECT_TRUE(logged("test: " + dir.file("theirs") + " is not used: user 4242 owns " + dir.file("theirs")));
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

} // namespace
