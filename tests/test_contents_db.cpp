// The database of packages installed without the system tool: records, removal, relative
// locations, safe rewrites, refused files and the move from the old directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "contents_db.h"
#include "env_fixture.h"
#include "fileops.h"
#include "flush_order.h"
#include "strutil.h"

namespace {

// Drives ContentsDatabase against real files below a temporary directory of the test and checks
// three results: the bytes on disk, the list in memory and the log. The settings are made before
// init(), and a second database object is opened where a test has to see what really reached the
// file. This fixture points NONRPM_DB_DIR at the folder "db"; ContentsDbMigration takes that
// setting away again and uses HOME, so that the move from the old directory can happen. The
// packages in the lists are plain pointers, owned by the fixture.
class ContentsDb : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // A fatal failure in the base SetUp() leaves only that function, so it has to be asked for
        // here before the session and the directory are used.
        if (HasFatalFailure())
            return;
        set("NONRPM_DB_DIR", dir.file("db"));
    }

    // Hands out a plain pointer as the database's lists hold it. The object lives on the heap, so
    // later calls that grow the vector do not move it and earlier pointers stay valid.
    ContentsItem* item(const std::string& name, const std::string& file, const std::string& location,
                       const std::string& list)
    {
        items.push_back(std::make_unique<ContentsItem>());
        ContentsItem* made = items.back().get();
        made->m_name = name;
        made->m_file = file;
        made->m_location = location;
        made->m_listFile = list;
        return made;
    }

    // The name is the second argument of init(): "tgz" gives "db/morva_zqn_products.tgz.db", and
    // the empty name gives "db/morva_zqn_products.db" without a doubled dot.
    std::string db_file(const std::string& name = "") const
    {
        return dir.file("db/morva_zqn_products." + (name.empty() ? std::string() : name + ".") + "db");
    }
    // Uses lstat, so a link that leads nowhere still counts as existing. The tests that expect a
    // link to be gone depend on this.
    bool exists(const std::string& name) const
    {
        struct stat st;
        return lstat(name.c_str(), &st) == 0;
    }
    bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

    // Owns what item() made until the fixture goes. A package taken out of a list by removeItem()
    // can therefore still be passed to later calls in the same test.
    std::vector<std::unique_ptr<ContentsItem>> items;
};

// A record is one line of fields between colons, closed by ">". Split again it has six pieces,
// because an empty field keeps its place: "<:tool:tool-2-1.x86_64.rpm::.tool-2-1.x86_64.rpm.log:>"
// has an empty piece 3 and the list file in piece 4.
TEST_F(ContentsDb, RecordsRoundTripWithEmptyFieldsInPlace)
{
    struct Case {
        const char* name;
        const char* file;
        const char* location;
        const char* list;
    };
    const Case cases[] = {
        {"demo", "demo-1.0-1.noarch.rpm", "/opt/demo", ".demo-1.0-1.noarch.rpm.log"},
        {"", "anon.tgz", "/opt/anon", ".anon.tgz.log"},
        {"tool", "tool-2-1.x86_64.rpm", "", ".tool-2-1.x86_64.rpm.log"},  // no location: the list file stays 4th
        {"com.morva.pkg", "Tool.pkg", "/Applications/Tool", ""},
        {"rel", "rel.rpm", "../../bin", ".rel.rpm.log"},
    };
    ContentsDatabase writer;
    writer.init(session.get(), "tgz");
    std::vector<ContentsItem*> list;
    std::string expected;
    for (const Case& c : cases) {
        ASSERT_EQ(writer.addItem(&list, item(c.name, c.file, c.location, c.list)), 0) << c.file;
        // The expected text is put together by hand, so a change of the format on disk fails here
        // even if writing and reading still agree with each other.
        expected += std::string("<:") + c.name + ":" + c.file + ":" + c.location + ":" + c.list + ":>\n";
    }
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(testsupport::read_file(db_file("tgz")), expected);
    EXPECT_EQ(writer.size(), 0) << "appending does not reload the lines";

    // The writer holds no lines after appending, so a second object has to load them from the
    // file.
    ContentsDatabase reader;
    reader.init(session.get(), "tgz");
    ASSERT_EQ(reader.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        const std::vector<std::string> pieces = reader.getItem(i);
        ASSERT_EQ(pieces.size(), 6u) << c.file;
        EXPECT_EQ(pieces[0], "<");
        EXPECT_EQ(pieces[1], c.name);
        EXPECT_EQ(pieces[2], c.file);
        EXPECT_EQ(pieces[3], c.location) << c.file;
        EXPECT_EQ(pieces[4], c.list) << c.file;
        EXPECT_EQ(pieces[5], ">");
        EXPECT_EQ(reader.getItem(c.name, c.file), pieces);
    }
    // Both values exist, but in different records: name and file must match in the same one.
    EXPECT_TRUE(reader.getItem("demo", "tool-2-1.x86_64.rpm").empty());
    // An index past the last record gives an empty vector.
    EXPECT_TRUE(reader.getItem(9).empty());
    // The text is compared as it is logged, spelling and closing space included.
    EXPECT_TRUE(logged("ContentsDatatabase::migrateDB: the custom database directory will be used, migration "
                       "isn't needed "));
}

// Adding a package whose file name is already in the list brings the earlier item up to date in
// memory, yet the record on disk is appended. The file therefore keeps both "/opt/one" and
// "/opt/two", while both items in memory say "/opt/two".
TEST_F(ContentsDb, AddItemRefreshesItemsOfTheSameFile)
{
    ContentsDatabase db;
    db.init(session.get(), "");
    std::vector<ContentsItem*> list;
    ContentsItem* first = item("demo", "demo.rpm", "/opt/one", ".demo.rpm.log");
    ASSERT_EQ(db.addItem(&list, first), 0);
    // Nothing in the test made this folder; the first addItem() did.
    EXPECT_TRUE(is_dir(dir.file("db")));
    ContentsItem* again = item("demo2", "demo.rpm", "/opt/two", ".demo.rpm.log");
    ASSERT_EQ(db.addItem(&list, again), 0);
    EXPECT_EQ(first->m_state, 2);
    EXPECT_EQ(first->m_name, "demo2");
    EXPECT_EQ(first->m_location, "/opt/two");
    // The earlier item is refreshed but not replaced, so the list holds both pointers in the order
    // of adding.
    EXPECT_EQ(list, (std::vector<ContentsItem*>{first, again}));
    EXPECT_TRUE(logged("ContentsDatabase::addItem: existing item, status 0"));
    EXPECT_EQ(testsupport::read_file(db_file()),
              "<:demo:demo.rpm:/opt/one:.demo.rpm.log:>\n<:demo2:demo.rpm:/opt/two:.demo.rpm.log:>\n");

    // A record cut short by an earlier failure keeps its own line.
    testsupport::write_file(db_file(), "<:cut:cut.rp");
    // The file now ends without a line break. Were the new record simply appended, the line would
    // read "<:cut:cut.rp<:x:x.rpm:..." and the record of x would be lost in the damaged one.
    ASSERT_EQ(db.addItem(&list, item("x", "x.rpm", "/x", ".x.rpm.log")), 0);
    EXPECT_EQ(testsupport::read_file(db_file()), "<:cut:cut.rp\n<:x:x.rpm:/x:.x.rpm.log:>\n");

    // A null list, a null item and a database without init() are each answered with -1.
    EXPECT_EQ(db.addItem(nullptr, first), -1);
    EXPECT_EQ(db.addItem(&list, nullptr), -1);
    ContentsDatabase unbound;
    EXPECT_EQ(unbound.addItem(&list, first), -1);
    EXPECT_TRUE(logged("ContentsDatabase::addItem: parameter is null"));
    EXPECT_EQ(unbound.getDir(), "");
    EXPECT_EQ(unbound.getDbFilename(), "");
}

// The rewritten file is made from two sources: first the packages left in the list, with the
// list's values, then the lines of the file that belong to no listed package. So b comes first
// with its new location, followed by "<", "<:broken::" and c in their old order.
TEST_F(ContentsDb, RemovalDropsOnlyTheRemovedPackagesRecords)
{
    ASSERT_EQ(folder_create(dir.file("db"), 0755), 0);
    testsupport::write_file(db_file(), "<:a:a.rpm:/opt/a:.a.rpm.log:>\n"
                                       "<\n"
                                       "<:b:b.rpm:/opt/b:.b.rpm.log:>\n"
                                       "<:a:a.rpm:/opt/a:.a.rpm.log:>\n"
                                       "<:broken::\n"
                                       "<:c:c.rpm:/opt/c:.c.rpm.log:>\n");
    ContentsDatabase db;
    db.init(session.get(), "");
    EXPECT_TRUE(ContentsDatabase::recordDamaged(db.getItem(1)));
    EXPECT_TRUE(ContentsDatabase::recordDamaged(db.getItem(4)));
    EXPECT_FALSE(ContentsDatabase::recordDamaged(db.getItem(2)));

    // This run knows a and b only; c's record belongs to a package it never listed.
    ContentsItem* a = item("a", "a.rpm", "/opt/a", ".a.rpm.log");
    ContentsItem* b = item("b", "b.rpm", "/opt/b-moved", ".b.rpm.log");
    // Equal to a in its fields but a separate object, which shows that removal compares the values
    // and not the pointers.
    ContentsItem* a2 = item("a", "a.rpm", "/opt/a", ".a.rpm.log");
    std::vector<ContentsItem*> list{a, b, a2};
    ASSERT_EQ(db.removeItem(&list, a), 0);
    // One call took out both a and a2, and below both of a's records are gone from the file.
    EXPECT_EQ(list, std::vector<ContentsItem*>{b});
    EXPECT_TRUE(logged("ContentsDatabase::removeItem: delete a.rpm "));
    EXPECT_EQ(testsupport::read_file(db_file()), "<:b:b.rpm:/opt/b-moved:.b.rpm.log:>\n"
                                                 "<\n"
                                                 "<:broken::\n"
                                                 "<:c:c.rpm:/opt/c:.c.rpm.log:>\n");

    // Removing every package leaves the damaged lines: they are never dropped.
    ContentsItem* c = item("c", "c.rpm", "/opt/c", ".c.rpm.log");
    // c is not in the list, only in the file. Naming it among the packages to remove is enough to
    // drop its record.
    ASSERT_EQ(db.removeItem(&list, std::vector<ContentsItem*>{b, c}), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(testsupport::read_file(db_file()), "<\n<:broken::\n");

    // True means the item stays. Nothing is excluded in the first call; in the second, a2 matches
    // a by value although it is another object.
    EXPECT_TRUE(exclude_specified_entries(a, {}));
    EXPECT_FALSE(exclude_specified_entries(a, {b, a2}));
    EXPECT_EQ(db.removeItem(nullptr, a), -1);
    EXPECT_TRUE(logged("ContentsDatabase::removeItem: session is null"));
}

// With no line left to keep, the file is deleted instead of being written empty, and the folder
// that addItem() made goes with it. The damaged lines in the test above are what kept the file
// there.
TEST_F(ContentsDb, RemovingTheLastPackageRemovesFileAndFolder)
{
    ContentsDatabase db;
    db.init(session.get(), "pkg");
    std::vector<ContentsItem*> list;
    ContentsItem* only = item("p", "p.pkg", "/opt/p", "");
    ASSERT_EQ(db.addItem(&list, only), 0);
    // Without this check the test would also pass if the file had never been written.
    ASSERT_TRUE(exists(db_file("pkg")));
    ASSERT_EQ(db.removeItem(&list, only), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(exists(db_file("pkg")));
    EXPECT_FALSE(exists(dir.file("db")));
    EXPECT_TRUE(logged("ContentsDatabase::removeItem: db file " + db_file("pkg") + " is empty, remove it"));
}

TEST_F(ContentsDb, RewritesReplaceTheFileBehindTheOldLink)
{
    // The database name is the link an earlier move left; the file it leads to is replaced whole.
    ASSERT_EQ(folder_create(dir.file("new"), 0755), 0);
    ASSERT_EQ(folder_create(dir.file("db"), 0755), 0);
    const std::string real = dir.file("new/morva_zqn_products.db");
    testsupport::write_file(real, "<:a:a.rpm:/opt/a:.a.rpm.log:>\n", 0640);
    ASSERT_EQ(symlink(real.c_str(), db_file().c_str()), 0);
    struct stat before;
    // Follows the link, so this is the inode of the real file before the change.
    ASSERT_EQ(stat(real.c_str(), &before), 0);

    ContentsDatabase db;
    db.init(session.get(), "");
    ASSERT_EQ(db.size(), 1);
    std::vector<ContentsItem*> list;
    // The new content has to be renamed over the file the link leads to. Renamed over the link's
    // own name, it would turn the link into a plain file and leave the old content at the real
    // place.
    ASSERT_EQ(db.addItem(&list, item("b", "b.rpm", "/opt/b", ".b.rpm.log")), 0);
    struct stat after;
    // lstat looks at the link itself; the stat below looks at the file behind it.
    ASSERT_EQ(lstat(db_file().c_str(), &after), 0);
    EXPECT_TRUE(S_ISLNK(after.st_mode));
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed into place, not the old one rewritten";
    // The mask drops the file type bits. The new file must take over the unusual mode 0640 from
    // the one it replaces.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(testsupport::read_file(real), "<:a:a.rpm:/opt/a:.a.rpm.log:>\n<:b:b.rpm:/opt/b:.b.rpm.log:>\n");

    // The list holds b alone, and a was never added to it. Its record survives because it is read
    // from the file.
    ASSERT_EQ(db.removeItem(&list, list[0]), 0);
    EXPECT_EQ(testsupport::read_file(real), "<:a:a.rpm:/opt/a:.a.rpm.log:>\n");
    // ls -A counts names with a leading dot too, so a hidden temporary file would make the count
    // 2.
    EXPECT_EQ(testsupport::run_shell("test $(ls -A '" + dir.file("new") + "' | wc -l) -eq 1"), 0)
        << "no temporary file left beside the database";
}

// Two engines (processes) changing one database at the same moment: 200 packages each recorded,
// then 100 of each removed again; nothing another engine did meanwhile gets lost.
TEST_F(ContentsDb, TwoEnginesChangingItAtOnceLoseNothing)
{
    constexpr int kEach = 200;
    // Engine 'a' with 3 gives "a-3.tgz". The two engines never share a file name, so each record
    // shows who wrote it.
    auto file_of = [](char engine, int i) { return std::string(1, engine) + "-" + std::to_string(i) + ".tgz"; };
    // Runs `work` for engines 'a' and 'b' in two processes released together; true when both did
    // all their work.
    auto at_once = [&](const std::function<bool(char, ContentsDatabase&, std::vector<ContentsItem*>&)>& work) {
        // The pipe is a starting gate: nobody writes to it, and a child's read returns at end of
        // file, once no process holds the writing end any more.
        int gate[2];
        if (pipe(gate) != 0)
            return false;
        std::vector<pid_t> children;
        for (char engine : {'a', 'b'}) {
            const pid_t pid = fork();
            if (pid == 0) {
                // A child that kept its own copy of the writing end would wait for itself forever.
                close(gate[1]);
                char byte;
                (void)!read(gate[0], &byte, 1);  // until the parent lets both go
                // Made after the fork, so the processes share nothing but the file on disk.
                ContentsDatabase db;
                db.init(session.get(), "tgz");
                std::vector<ContentsItem*> list;
                // _exit skips the destructors and exit handlers copied from the parent, which
                // would otherwise clean up things the parent still uses. The result travels back
                // as the exit status.
                _exit(work(engine, db, list) ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        // Closes the last writing end, which lets both children go together.
        close(gate[1]);
        bool all = true;
        for (pid_t pid : children) {
            int status = 0;
            // waitpid stands first in the chain, so every child is waited for even when an earlier
            // one failed.
            all = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
        }
        return all;
    };
    // Reads the database afresh and returns the file names, piece 2 of each record, since every
    // package here is named "p". A set swallows duplicates, so a size different from the number of
    // records shows a package recorded twice.
    auto recorded = [&]() {
        ContentsDatabase db;
        db.init(session.get(), "tgz");
        std::set<std::string> files;
        for (int i = 0; i < db.size(); ++i)
            files.insert(contents_record_piece(db.getItem(i), 2));
        EXPECT_EQ(files.size(), static_cast<size_t>(db.size())) << "one record a package";
        return files;
    };

    ASSERT_TRUE(at_once([&](char engine, ContentsDatabase& db, std::vector<ContentsItem*>& list) {
        bool ok = true;
        for (int i = 0; i < kEach; ++i) {
            const std::string file = file_of(engine, i);
            // The call stands before "&& ok", so the remaining packages are added even after a
            // failure.
            ok = db.addItem(&list, item("p", file, "/opt/p", "." + file + ".log")) == 0 && ok;
        }
        return ok;
    }));
    std::set<std::string> expected;
    for (char engine : {'a', 'b'})
        for (int i = 0; i < kEach; ++i)
            expected.insert(file_of(engine, i));
    EXPECT_EQ(recorded(), expected);

    ASSERT_TRUE(at_once([&](char engine, ContentsDatabase& db, std::vector<ContentsItem*>& list) {
        bool ok = true;
        // Removes the even numbers 0 to 198, which is 100 for each engine; 200 of the 400 records
        // must remain.
        for (int i = 0; i < kEach; i += 2) {
            ContentsItem* gone = item("p", file_of(engine, i), "/opt/p", "");
            // The list names just the package to remove. All other records, this engine's own
            // included, are known from the file alone and have to survive each rewrite. The item's
            // list file is empty, unlike in the record, and the record must go all the same.
            list.assign(1, gone);
            ok = db.removeItem(&list, gone) == 0 && ok;
        }
        return ok;
    }));
    for (char engine : {'a', 'b'})
        for (int i = 0; i < kEach; i += 2)
            expected.erase(file_of(engine, i));
    EXPECT_EQ(recorded(), expected);
}

// A refused file counts as having no records and is not written either: adding and rewriting give
// -1 and its bytes stay as they were. The same rule is checked for the list file of a package.
TEST_F(ContentsDb, FilesOthersCanChangeAreRefused)
{
    ASSERT_EQ(folder_create(dir.file("db"), 0755), 0);
    const std::string record = "<:a:a.rpm:/opt/a:.a.rpm.log:>\n";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;  // -1: unchanged
    };
    std::vector<Case> cases{{"writable by others", 0666, static_cast<uid_t>(-1)}};
    // Giving a file to another owner needs root, so this case is left out for an ordinary user.
    if (geteuid() == 0)
        cases.push_back({"not root's", 0644, 65534});
    for (const Case& c : cases) {
        // Otherwise the messages of the first case would satisfy the log checks of the second.
        clear_log();
        testsupport::write_file(db_file(), record, static_cast<int>(c.mode));
        // Sets the mode outright: the umask can take bits away when a file is created, and then
        // 0666 would not be what is tested.
        ASSERT_EQ(chmod(db_file().c_str(), c.mode), 0);
        if (c.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(chown(db_file().c_str(), c.owner, c.owner), 0);
        }
        ContentsDatabase db;
        db.init(session.get(), "");
        EXPECT_EQ(db.size(), 0) << c.what;
        std::vector<ContentsItem*> list;
        EXPECT_EQ(db.addItem(&list, item("b", "b.rpm", "/opt/b", ".b.rpm.log")), -1) << c.what;
        // A package that could not be recorded must not show up in the list in memory.
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(db.rewriteContent(&list), -1) << c.what;
        EXPECT_EQ(testsupport::read_file(db_file()), record) << c.what;
        EXPECT_TRUE(logged("not used")) << c.what;
        EXPECT_TRUE(logged("ContentsDatabase::addItem: can not open " + db_file())) << c.what;

        const std::string listFile = dir.file("db/.a.rpm.log");
        testsupport::write_file(listFile, "bin\nbin/tool\n", static_cast<int>(c.mode));
        ASSERT_EQ(chmod(listFile.c_str(), c.mode), 0);
        if (c.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(chown(listFile.c_str(), c.owner, c.owner), 0);
        }
        EXPECT_TRUE(contents_read_list_file(listFile).empty()) << c.what;
        // The same file with a plain mode and the caller as owner is read, so the empty answer
        // above came from its permissions and not from its text.
        ASSERT_EQ(chmod(listFile.c_str(), 0644), 0);
        ASSERT_EQ(chown(listFile.c_str(), geteuid(), getegid()), 0);
        EXPECT_EQ(contents_read_list_file(listFile), (std::vector<std::string>{"bin", "bin/tool"}));
    }
}

// The result leads from the database folder to the target. From "app/var/db" it is two steps up to
// "app" and then down to "bin", hence "../../bin". It is empty when the database or the target is
// not inside the install directory, or when no install directory is set.
TEST_F(ContentsDb, RelativePathOnlyBelowTheInstallDirectory)
{
    struct Case {
        const char* install;
        const char* db;
        const char* target;
        const char* expected;
    };
    const Case cases[] = {
        {"app", "app/var/db", "app/bin", "../../bin"},
        {"app", "app", "app/bin", "bin"},
        {"app", "app/db", "app", ".."},
        {"app", "db", "app/bin", ""},                  // the database is not inside the install folder
        {"app", "app/db", "other/bin", ""},
        {"app", "app-old/db", "app-old/bin", ""},      // "app" is only the start of a name there
        {"/", "app/db", "app/bin", ""},                // "/" + the test folder's name: found inside
                                                       // both paths, but not at their start
        {"", "app/db", "app/bin", ""},
    };
    for (const Case& c : cases) {
        for (const char* folder : {c.db, c.target})
            ASSERT_EQ(folder_create(dir.file(folder), 0755), 0);
        std::string install = *c.install ? dir.file(c.install) : "";
        // For a test folder "/tmp/x" this gives "/x", which occurs within "/tmp/x/app/db" but is
        // not its beginning. A plain text search would wrongly take it for a match.
        if (std::string(c.install) == "/")
            install = "/" + get_basename(dir.path());
        set("KEST_INSTALL_DIR", install);
        set("NONRPM_DB_DIR", dir.file(c.db));
        // A new database for each case, made after both settings are in place.
        ContentsDatabase db;
        db.init(session.get(), "");
        EXPECT_EQ(db.relativePath(dir.file(c.target)), c.expected) << c.install << " " << c.db << " " << c.target;
    }
    EXPECT_TRUE(logged("ContentsDatabase::relativePath: finished with result ../../bin"));
}

// The move from the old directory runs as an ordinary user: root's old directory is the machine's
// own "/opt/morva".
class ContentsDbMigration : public ContentsDb {
protected:
    void SetUp() override
    {
        ContentsDb::SetUp();
        if (HasFatalFailure())
            return;
        // HOSTNAME belongs to the whole process and is part of the new directory's path, so it
        // gets a fixed value here and TearDown() puts the old one back.
        const char* host = getenv("HOSTNAME");
        saved_host = host ? host : "";
        had_host = host != nullptr;
        setenv("HOSTNAME", "testhost", 1);
        home = dir.file("home");
        ASSERT_EQ(folder_create(home, 0755), 0);
        // When the tests run as root, the ordinary user must be able to pass through the test
        // folder, for which 0711 is enough, and to create files in the home folder, which it
        // therefore owns.
        if (geteuid() == 0) {
            ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
            ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
        }
        // The base fixture set this variable, and with a custom directory no move takes place.
        env_remove(session.get(), "NONRPM_DB_DIR", true);
        set("HOME", home);
        set("KEST_PLATFORM", "Linux");
    }
    void TearDown() override
    {
        // had_host tells a variable that was empty from one that was not set, so each is restored
        // as it was.
        if (had_host)
            setenv("HOSTNAME", saved_host.c_str(), 1);
        else
            unsetenv("HOSTNAME");
        ContentsDb::TearDown();
    }

    std::string old_file(const std::string& name = "") const
    {
        return home + "/morva/morva_zqn_products." + (name.empty() ? std::string() : name + ".") + "db";
    }
    // The folder carries the host name, here the "testhost" from SetUp().
    std::string new_dir() const { return home + "/morva/.kest/testhost/db"; }
    std::string new_file(const std::string& name = "") const
    {
        return new_dir() + "/morva_zqn_products." + (name.empty() ? std::string() : name + ".") + "db";
    }
    // readlink adds no closing zero byte, so the string is built from the returned length. A
    // missing name or a plain file gives "<no link>", which equals none of the paths compared with
    // it.
    std::string link_target(const std::string& link) const
    {
        char buffer[4096];
        ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
        return n < 0 ? std::string("<no link>") : std::string(buffer, static_cast<std::size_t>(n));
    }
    // Writes a file as the ordinary user would have.
    void write_as_user(const std::string& name, const std::string& text)
    {
        ASSERT_EQ(testsupport::as_ordinary_user([&] {
                      folder_create(get_dirname(name), 0755);
                      return file_replace(name, text, 0644) ? 0 : 1;
                  }),
                  0);
    }

    std::string home;
    std::string saved_host;
    bool had_host = false;
};

// Opening the database when there is neither an old nor a new file creates nothing. The first
// addItem() writes the new file and puts a link to it at the old name. The different return values
// show which step failed.
TEST_F(ContentsDbMigration, FreshUserGetsTheLinkWithTheFirstRecord)
{
    ASSERT_EQ(testsupport::as_ordinary_user([&] {
                  ContentsDatabase db;
                  db.init(session.get(), "");
                  if (db.size() != 0 || exists(old_file()) || exists(new_file()))
                      return 1;
                  std::vector<ContentsItem*> list;
                  ContentsItem* added = item("a", "a.rpm", "/opt/a", ".a.rpm.log");
                  return db.addItem(&list, added) == 0 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(testsupport::read_file(new_file()), "<:a:a.rpm:/opt/a:.a.rpm.log:>\n");
    EXPECT_EQ(link_target(old_file()), new_file());
    EXPECT_TRUE(logged("ContentsDatabase::migrateDB: db " + new_file() + " exists"));
}

// The first opening moves the file and leaves a link at the old name; the second finds the link
// and changes nothing. Removing the last record then takes away the file, its folder and the link.
TEST_F(ContentsDbMigration, OldDatabaseMovesOnceAndGoesWithTheLastRecord)
{
    write_as_user(old_file("tgz"), "<:a:a.tgz:/opt/a:.a.tgz.log:>\n");
    auto open_and_count = [&] {
        ContentsDatabase db;
        db.init(session.get(), "tgz");
        return db.size();
    };
    // The result here is the number of records, so 1 is the expected count and not an error code.
    ASSERT_EQ(testsupport::as_ordinary_user(open_and_count), 1);
    EXPECT_EQ(testsupport::read_file(new_file("tgz")), "<:a:a.tgz:/opt/a:.a.tgz.log:>\n");
    EXPECT_EQ(link_target(old_file("tgz")), new_file("tgz"));
    ASSERT_EQ(testsupport::as_ordinary_user(open_and_count), 1) << "a second run changes nothing";
    EXPECT_EQ(link_target(old_file("tgz")), new_file("tgz"));

    ASSERT_EQ(testsupport::as_ordinary_user([&] {
                  ContentsDatabase db;
                  db.init(session.get(), "tgz");
                  ContentsItem* only = item("a", "a.tgz", "/opt/a", ".a.tgz.log");
                  std::vector<ContentsItem*> list{only};
                  return db.removeItem(&list, only) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(exists(new_file("tgz")));
    EXPECT_FALSE(exists(new_dir()));
    EXPECT_FALSE(exists(old_file("tgz"))) << "the link goes with the file";
}

// A link at the old name that the run which emptied the database could not remove (a failing
// disk) leads nowhere: the next reading of the database removes it, and makes no new one.
TEST_F(ContentsDbMigration, AnOldLinkLeftLeadingNowhereGoesWithTheNextReading)
{
    ASSERT_EQ(testsupport::as_ordinary_user([&] {
                  folder_create(get_dirname(old_file("tgz")), 0755);
                  // The target was never made, so the link leads nowhere from the start.
                  if (symlink(new_file("tgz").c_str(), old_file("tgz").c_str()) != 0)
                      return 1;
                  ContentsDatabase db;
                  db.init(session.get(), "tgz");
                  return db.size() == 0 ? 0 : 2;
              }),
              0);
    EXPECT_FALSE(is_link(old_file("tgz")));
    EXPECT_FALSE(exists(new_file("tgz")));
}

// The link at the old name goes with the last record, and its removal is on disk before anything
// is written next: on a file system without a journal a name whose unlink was not written out
// comes back after a power cut as a second name of the file that got its inode (a step's marker
// the next install writes), which the next run then reads as the database.
TEST_F(ContentsDbMigration, TheOldLinksRemovalIsOnDiskBeforeTheNextWrite)
{
    // Answers that there is no journal whatever disk the test runs on, so the outcome does not
    // depend on the machine.
    fileops_set_journal_answer([](int) { return false; });
    const std::string seen = home + "/seen";
    ASSERT_EQ(testsupport::as_ordinary_user([&] {
                  // Made before the database, so that its steps are recorded from the start.
                  testsupport::FlushRecorder recorder;
                  ContentsDatabase db;
                  db.init(session.get(), "");
                  std::vector<ContentsItem*> list;
                  ContentsItem* only = item("a", "a.rpm", "/opt/a", ".a.rpm.log");
                  // Unless the link was really there, its removal would prove nothing.
                  if (db.addItem(&list, only) != 0 || !is_link(old_file()) || db.removeItem(&list, only) != 0)
                      return 1;
                  // The record is handed over in a file: the first line names the unlinks not yet
                  // flushed, the lines after it are the steps in their order.
                  testsupport::write_file(seen, recorder.unflushed_unlinks(home) + "\n" + join(recorder.lines(), "\n"));
                  return 0;
              }),
              0);
    // The answer is not tied to this test object and would otherwise stay in force for the tests
    // that follow.
    fileops_set_journal_answer(nullptr);
    EXPECT_FALSE(exists(old_file()));
    EXPECT_FALSE(exists(new_dir()));
    const std::string text = testsupport::read_file(seen);
    // An empty first line means that no unlink below the home folder was left unflushed.
    EXPECT_EQ(text.substr(0, text.find('\n')), "") << text;
    // The two lines must be neighbours: the flush of the folder follows the unlink directly, with
    // no other recorded step between them.
    EXPECT_NE(text.find("unlink " + old_file() + "\ndir " + home + "/morva"), std::string::npos) << text;
}

TEST_F(ContentsDbMigration, AnOldDatabaseThatWasNeverMovedIsKept)
{
    // Both files exist (an earlier move failed): nothing moves, and emptying the current file
    // leaves the old file's records alone.
    write_as_user(old_file(), "<:old:old.rpm:/opt/old:.old.rpm.log:>\n");
    write_as_user(new_file(), "<:a:a.rpm:/opt/a:.a.rpm.log:>\n");
    ASSERT_EQ(testsupport::as_ordinary_user([&] {
                  ContentsDatabase db;
                  db.init(session.get(), "");
                  ContentsItem* only = item("a", "a.rpm", "/opt/a", ".a.rpm.log");
                  std::vector<ContentsItem*> list{only};
                  // A size of 1 shows that only the current file is read and the old file's record
                  // is not mixed in.
                  return db.size() == 1 && db.removeItem(&list, only) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(exists(new_file()));
    // The old name is a plain file here and not a link, so it stays when the last current record
    // goes.
    EXPECT_EQ(testsupport::read_file(old_file()), "<:old:old.rpm:/opt/old:.old.rpm.log:>\n");
}

} // namespace
