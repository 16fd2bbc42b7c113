// What a killed run, a power cut or another user can do to the packages the engine installs
// itself: the order in which an install flushes its files and its record (seen through the
// flush observer, not by cutting the power), the database lock that no other user can hold and
// whose wait is bounded, and the temporary files a killed run leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contents_db.h"
#include "contents_files.h"
#include "contents_tgz.h"
#include "fileops.h"
#include "flush_order.h"
#include "strutil.h"
#include "target_dir.h"
#include "package_fixture.h"
#include "rpm_build.h"
#include "termination.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

namespace {

bool exists(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

class PackageDurability : public PackageFixture {
protected:
    ContentsProviderTgz* tgz() { return static_cast<ContentsProviderTgz*>(provider("tgz")); }
    void TearDown() override
    {
        fileops_set_flush_observer(nullptr);
        target_dir_set_journal_answer(nullptr);
        fileops_set_journal_answer(nullptr);
        contents_db_set_lock_wait(60);
        termination_set_end(nullptr);
        PackageFixture::TearDown();
    }
    // A record through the database of the kind ("tgz", "" the rpm kind), as an install makes it;
    // addItem's result.
    int record(const std::string& file, const char* kind = "tgz")
    {
        ContentsDatabase db;
        db.init(session.get(), kind);
        ContentsItem* item = new ContentsItem();
        item->m_name = "p";
        item->m_file = file;
        item->m_location = "/opt/p";
        item->m_listFile = "." + file + ".log";
        std::vector<ContentsItem*> list;
        const int rc = db.addItem(&list, item);
        if (std::find(list.begin(), list.end(), item) == list.end())
            delete item;
        contents_delete_items(list);
        return rc;
    }
    // Runs `install` as the user, seeing what it flushes, renames and unlinks: the file `events` gets
    // a line for each ("file NAME", "dir NAME", "rename NAME", "unlink NAME"), and "rename
    // <installFile returned>" last. The install's result.
    int flush_events(const std::function<int()>& install, const std::string& events)
    {
        return as_user([&] {
            std::string text;
            int rc = 0;
            {
                testsupport::FlushRecorder seen;
                rc = install();
                for (const std::string& line : seen.lines())
                    text += line + "\n";
            }
            write_file(events, text + "rename <installFile returned>\n");
            return rc;
        });
    }
    // An RPM package with a file, a %config file and the scriptlets; its path ("" on failure).
    std::string config_rpm(const std::vector<testsupport::RpmScriptlet>& scriptlets)
    {
        testsupport::RpmSpec spec;
        spec.files = {{"bin/tool", "tool\n"}};
        spec.scriptlets = scriptlets;
        spec.extra_install = "mkdir -p %{buildroot}/opt/demo/etc && echo default > %{buildroot}/opt/demo/etc/app.conf\n";
        spec.extra_files = {"%config \"/opt/demo/etc/app.conf\""};
        std::string log;
        const std::string rpm = testsupport::build_rpm(spec, dir.file("build"), &log);
        EXPECT_FALSE(rpm.empty()) << log;
        return rpm;
    }
    // Rewrites the marker as a run finds it once the file system was mounted again under another
    // device number: each inode line ("i DEV:INO ...") names another device. False when it has none.
    static bool mounted_again(const std::string& marker)
    {
        std::string text;
        bool moved = false;
        for (const std::string& line : splitString(read_file(marker), "\n", true)) {
            const size_t colon = line.find(':');
            if (line.compare(0, 2, "i ") == 0 && colon != std::string::npos) {
                text += "i " + std::to_string(std::stoull(line.substr(2, colon - 2)) + 1) + line.substr(colon) + "\n";
                moved = true;
            } else if (!line.empty()) {
                text += line + "\n";
            }
        }
        return moved && file_replace(marker, text, 0600);
    }
    // The index of the first line that begins with `prefix` and ends with `end`; -1 when none does.
    static long first_event(const std::vector<std::string>& lines, const std::string& prefix, const std::string& end)
    {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].compare(0, prefix.size(), prefix) == 0 && ends_with(lines[i], end))
                return static_cast<long>(i);
        return -1L;
    }
};

// The files of a package are flushed before the name of any of them leads to it, and all of them
// before the record is; the record's file is flushed before its rename, and its folder after it,
// before the install reports the package installed. The list file is on disk before the record.
// (On a file system whose journal commit covers the files: each is written back and waited for.)
TEST_F(PackageDurability, FilesAreFlushedBeforeTheRecordAndTheRecordBeforeTheResult)
{
    target_dir_set_journal_answer([](int) { return true; });
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/share/doc && echo a > $d/bin/tool && "
                        "echo b > $d/share/doc/readme && echo c > $d/share/data && tar -C $d -czf " + archive + " ."),
              0);
    const std::string events = work + "/events";
    ASSERT_EQ(flush_events([&] { return tgz()->installFile(archive, work + "/suite", "PRODUCT-2.1"); }, events), 0)
        << log_text();
    std::vector<std::string> lines = splitString(read_file(events), "\n", true);
    auto first = [&](const std::string& prefix, const std::string& end) { return first_event(lines, prefix, end); };
    const long db_flush = first("file " + work + "/db/morva_zqn_products.tgz.db.", "");
    const long db_rename = first("rename ", "/db/morva_zqn_products.tgz.db");
    const long db_folder = db_rename < 0 ? -1 : [&] {
        for (size_t i = size_t(db_rename); i < lines.size(); ++i)
            if (lines[i] == "dir " + work + "/db")
                return static_cast<long>(i);
        return -1L;
    }();
    const long returned = first("rename <installFile returned>", "");
    const long list_rename = first("rename ", "/db/.suite-2.1.tgz.log");
    ASSERT_GE(db_flush, 0) << read_file(events);
    EXPECT_LT(db_flush, db_rename) << read_file(events);
    EXPECT_LT(db_rename, db_folder) << read_file(events);
    EXPECT_LT(db_folder, returned) << read_file(events);
    EXPECT_GE(list_rename, 0) << read_file(events);
    EXPECT_LT(list_rename, db_rename) << read_file(events);
    // Each file of the archive: flushed at its temporary name, before the record.
    for (const char* leaf : {"tool;", "readme;", "data;"}) {
        SCOPED_TRACE(leaf);
        const long flushed = first(std::string("file ") + leaf, "");
        EXPECT_GE(flushed, 0) << read_file(events);
        EXPECT_LT(flushed, db_flush) << read_file(events);
    }
    // The install folder, once its entries have their names (with every folder that got one, or
    // one journal commit for all where the file system commits in order): before the record too.
    long folder = -1;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "dir ")
            folder = static_cast<long>(i);
    EXPECT_GT(folder, first("file data;", "")) << read_file(events);
    EXPECT_LT(folder, db_flush) << read_file(events);
}

// The flushes follow the file system: with a journal whose commit covers every change before it,
// the files are written back and one commit (a flushed unnamed file, "file ") stands for them and
// for the folders; without one (ext2, ext4 made without a journal) nothing but a sync of the whole
// file system, once the files are written and once they have their names, makes them last. The
// answer is given here; the loop mounts below ask the file system.
TEST_F(PackageDurability, TheFlushesFollowTheFileSystemsJournal)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/share/doc && echo a > $d/bin/tool && "
                        "echo b > $d/share/doc/readme && tar -C $d -czf " + archive + " ."),
              0);
    const std::string target = work + "/suite";
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "with a journal" : "without a journal");
        target_dir_set_journal_answer([journal](int) { return journal; });
        const std::string events = work + "/events";
        ASSERT_EQ(flush_events([&] { return tgz()->installFile(archive, target, "PRODUCT-2.1"); }, events), 0)
            << log_text();
        const std::vector<std::string> lines = splitString(read_file(events), "\n", true);
        const long first_name = first_event(lines, "rename ", "bin/tool");
        const long record = first_event(lines, "file " + work + "/db/morva_zqn_products.tgz.db.", "");
        ASSERT_GE(first_name, 0) << read_file(events);
        ASSERT_GE(record, 0) << read_file(events);
        long commits = 0;
        long syncs_before = 0;  // before the first name is given
        long syncs_after = 0;   // after it, before the record
        for (size_t i = 0; i < lines.size(); ++i) {
            commits += lines[i] == "file " ? 1 : 0;
            if (lines[i] == "fs " + target && long(i) < record)
                ++(long(i) < first_name ? syncs_before : syncs_after);
        }
        EXPECT_EQ(commits, journal ? 2 : 0) << read_file(events);
        EXPECT_EQ(syncs_before, journal ? 0 : 1) << read_file(events);
        EXPECT_EQ(syncs_after, journal ? 0 : 1) << read_file(events);
        EXPECT_EQ(first_event(lines, "file tool;", "") >= 0, journal) << read_file(events);
        ASSERT_EQ(as_user([&] {
            tgz()->reinitContents();
            return tgz()->uninstallFile("PRODUCT-2.1", "suite-2.1.tgz", "");
        }), 0) << log_text();
    }
}

// A removal's unlinks last before its record goes: one journal commit, or a sync of the file
// system without a journal, between the last unlink and the rewrite of the database.
TEST_F(PackageDurability, WhatARemovalUnlinkedLastsBeforeItsRecordGoes)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/share/doc $d/.scripts && echo a > $d/bin/tool && "
                        "echo b > $d/share/doc/readme && echo : > $d/.scripts/PREUN && tar -C $d -czf " + archive + " ."),
              0);
    const std::string target = work + "/suite";
    // Another package keeps the database: the removal rewrites it.
    ASSERT_EQ(as_user([&] { return record("other.tgz"); }), 0) << log_text();
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "with a journal" : "without a journal");
        target_dir_set_journal_answer([journal](int) { return journal; });
        ASSERT_EQ(as_user([&] { return tgz()->installFile(archive, target, "PRODUCT-2.1"); }), 0) << log_text();
        const std::string events = work + "/events";
        ASSERT_EQ(flush_events([&] {
            tgz()->reinitContents();
            return tgz()->uninstallFile("PRODUCT-2.1", "suite-2.1.tgz", "");
        }, events), 0) << log_text();
        ASSERT_FALSE(exists(target + "/bin/tool"));
        const std::vector<std::string> lines = splitString(read_file(events), "\n", true);
        const long record = first_event(lines, "rename ", "/db/morva_zqn_products.tgz.db");
        // The commit is a flushed unnamed file ("file "); the sync names the install folder.
        const auto at = std::find(lines.begin(), lines.end(), journal ? "file " : "fs " + target);
        const long flushed = at == lines.end() ? -1L : long(at - lines.begin());
        ASSERT_GE(record, 0) << read_file(events);
        EXPECT_GE(flushed, 0) << read_file(events);
        EXPECT_LT(flushed, record) << read_file(events);
    }
}

// ext2, and an ext4 made without a journal, share ext4's type number but have no journal commit
// that could stand for the flushes of the files: there the file system is synced. With a journal
// one commit covers them. Needs root and loop mounts (skipped without).
TEST_F(PackageDurability, WithoutAJournalTheFileSystemIsSynced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop mounts need root";
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/share/doc && echo a > $d/bin/tool && "
                        "echo b > $d/share/doc/readme && tar -C $d -czf " + archive + " ."),
              0);
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "with a journal" : "without a journal");
        const std::string image = dir.file(journal ? "journal.img" : "plain.img");
        const std::string mount = dir.file(journal ? "journal" : "plain");
        if (run_shell("truncate -s 16M " + image + " && mkfs.ext4 -q -F " + (journal ? "" : "-O ^has_journal ") +
                      image + " >/dev/null 2>&1 && mkdir -p " + mount + " && mount -o loop " + image + " " + mount +
                      " 2>/dev/null && chmod 1777 " + mount) != 0)
            GTEST_SKIP() << "no ext4 loop mount here";
        const std::string events = work + "/events";
        const int rc = flush_events([&] { return tgz()->installFile(archive, mount + "/suite", "PRODUCT-2.1"); }, events);
        const std::string seen = read_file(events);
        tgz()->reinitContents();
        as_user([&] { return tgz()->uninstallFile("PRODUCT-2.1", "suite-2.1.tgz", ""); });
        run_shell("umount " + mount);
        ASSERT_EQ(rc, 0) << log_text();
        const std::vector<std::string> lines = splitString(seen, "\n", true);
        EXPECT_EQ(first_event(lines, "fs " + mount + "/suite", "") >= 0, !journal) << seen;
        EXPECT_EQ(first_event(lines, "file tool;", "") >= 0, journal) << seen;
    }
}

// The scriptlet files (written by the rpm kind, renamed by the tgz kind) and the rpm kind's list of
// %config files are on disk under their names before the record is: each written file flushed,
// ".scripts" and the install folder flushed after the last name, ".FILE.config" renamed (flushed
// as the database is) before the record.
TEST_F(PackageDurability, ScriptletFilesAndTheConfigListAreFlushedBeforeTheRecord)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/.scripts && echo a > $d/bin/tool && "
                        "echo 'echo preun' > $d/.scripts/PREUN && tar -C $d -czf " + archive + " ."),
              0);
    const std::string rpm = config_rpm({{"preun", "echo preun", ""}, {"post", "echo post", ""}});
    ASSERT_FALSE(rpm.empty());
    const std::string base = get_basename(rpm);
    struct Case {
        const char* kind;
        std::function<int()> install;
        const char* database;
        std::vector<std::pair<std::string, std::string>> before_record;  // event prefix, end
    };
    const std::string tgz_target = work + "/suite";
    const std::string rpm_target = work + "/demo";
    const Case cases[] = {
        {"tgz",
         [&] { return tgz()->installFile(archive, tgz_target, "PRODUCT-2.1"); },
         "morva_zqn_products.tgz.db",
         {{"dir " + tgz_target + "/.scripts", ""}, {"dir " + tgz_target, tgz_target}}},
        {"rpm",
         [&] { return provider("rpm")->installFile(rpm, rpm_target, ""); },
         "morva_zqn_products.db",
         {{"file PREUN." + base, ""},
          {"file POSTIN." + base, ""},
          {"file SUMMARY." + base, ""},
          {"rename " + work + "/db/." + base + ".config", ""},
          {"dir " + rpm_target + "/.scripts", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string events = work + "/events";
        ASSERT_EQ(flush_events(c.install, events), 0) << log_text();
        const std::vector<std::string> lines = splitString(read_file(events), "\n", true);
        const long record = first_event(lines, "file " + work + "/db/" + c.database + ".", "");
        ASSERT_GE(record, 0) << read_file(events);
        for (const auto& event : c.before_record) {
            SCOPED_TRACE(event.first);
            const long seen = first_event(lines, event.first, event.second);
            EXPECT_GE(seen, 0) << read_file(events);
            EXPECT_LT(seen, record) << read_file(events);
        }
    }
    EXPECT_EQ(read_file(tgz_target + "/.scripts/PREUN.suite-2.1.tgz"), "echo preun\n");
    EXPECT_NE(read_file(work + "/db/." + base + ".config").find(" /etc/app.conf"), std::string::npos);
}

// What an install's scriptlets wrote, whatever files they were, lasts before its commit point: once
// POSTIN (and the rpm kind's POSTTRANS) has run, one sync of the install folder's file system, then
// the marker's "committed" line. What an install over the package replaced goes after that, its
// removal made to last (one journal commit, or a sync without a journal) before the marker goes; a
// first install replaced nothing and flushes nothing more.
TEST_F(PackageDurability, WhatScriptletsWroteLastsBeforeTheCommitPoint)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/.scripts && echo a > $d/bin/tool && "
                        "echo 'echo written > \"$LI_KEST_INSTALL_PREFIX/bin/from-postin\"' > $d/.scripts/POSTIN && "
                        "tar -C $d -czf " + archive + " ."),
              0);
    const std::string rpm = config_rpm({{"post", "true", ""}, {"posttrans", "true", ""}});
    ASSERT_FALSE(rpm.empty());
    struct Case {
        const char* kind;
        std::string target;
        std::function<int()> install;
        std::string file;
        const char* database;
        std::string name;
    };
    const Case cases[] = {
        {"tgz", work + "/suite", [&] { return tgz()->installFile(archive, work + "/suite", "PRODUCT-2.1"); },
         "suite-2.1.tgz", "morva_zqn_products.tgz.db", "PRODUCT-2.1"},
        {"rpm", work + "/demo", [&] { return provider("rpm")->installFile(rpm, work + "/demo", ""); },
         get_basename(rpm), "morva_zqn_products.db", ""},
    };
    for (const Case& c : cases) {
        for (const bool journal : {true, false}) {
            target_dir_set_journal_answer([journal](int) { return journal; });
            // Each way starts from the package not installed.
            as_user([&] {
                provider(c.kind)->reinitContents();
                return provider(c.kind)->uninstallFile(c.name, c.file, "");
            });
            for (const bool again : {false, true}) {
                SCOPED_TRACE(std::string(c.kind) + (journal ? ", with a journal" : ", without a journal") +
                             (again ? ", installed again" : ", first install"));
                const std::string events = work + "/events";
                ASSERT_EQ(flush_events(c.install, events), 0) << log_text();
                const std::vector<std::string> lines = splitString(read_file(events), "\n", true);
                const long record = first_event(lines, "rename ", std::string("/db/") + c.database);
                const auto at = [&lines](const std::string& line) {
                    const auto it = std::find(lines.begin(), lines.end(), line);
                    return it == lines.end() ? -1L : long(it - lines.begin());
                };
                const long committed = at("file " + work + "/db/." + c.file + ".pending");
                long marker_gone = -1;
                for (size_t i = 0; i < lines.size(); ++i)
                    if (lines[i] == "dir " + work + "/db")
                        marker_gone = long(i);
                ASSERT_GE(record, 0) << read_file(events);
                ASSERT_GT(committed, record) << read_file(events);
                ASSERT_GT(marker_gone, committed) << read_file(events);
                long syncs = 0;
                long settled = 0;  // flushes between the commit line and the marker's removal
                for (long i = record; i < long(lines.size()); ++i) {
                    syncs += i < committed && lines[size_t(i)] == "fs " + c.target ? 1 : 0;
                    settled += i > committed && i < marker_gone &&
                                       (lines[size_t(i)] == "fs " + c.target || lines[size_t(i)] == "file ")
                                   ? 1
                                   : 0;
                }
                EXPECT_EQ(syncs, 1) << read_file(events);
                if (again)
                    EXPECT_GE(settled, 1) << read_file(events);
                else
                    EXPECT_EQ(settled, 0) << read_file(events);
            }
        }
    }
    EXPECT_EQ(read_file(work + "/suite/bin/from-postin"), "written\n") << log_text();
}

// Temporary files beside a file: those nobody holds were left by a run that ended before renaming
// them and go; one being written (held) stays, and so do names that are not such files.
TEST_F(PackageDurability, StaleTemporaryFilesGoThoseBeingWrittenStay)
{
    // Recorded by this process: a folder of its own user (root keeps no records in another's).
    const std::string db = dir.file("db");
    set("NONRPM_DB_DIR", db);
    ASSERT_EQ(folder_create(db, 0700), 0);
    for (const char* name : {"morva_zqn_products.db.5RS6WI", ".a.rpm.log.Q2w3E4", "morva_zqn_products.tgz.db.abcdef",
                             "morva_zqn_products.db.backup7", "other.db.ABCDEF", ".b.tgz.pending.zzzzzz"})
        write_file(db + "/" + name, "x");
    unique_fd held(::open((db + "/morva_zqn_products.tgz.db.abcdef").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    // The next change of the database clears what is stale, under its lock.
    ASSERT_EQ(record("c.tgz"), 0) << log_text();
    EXPECT_FALSE(exists(db + "/morva_zqn_products.db.5RS6WI"));
    EXPECT_FALSE(exists(db + "/.a.rpm.log.Q2w3E4"));
    EXPECT_FALSE(exists(db + "/.b.tgz.pending.zzzzzz"));
    EXPECT_TRUE(exists(db + "/morva_zqn_products.tgz.db.abcdef")) << "held: being written";
    EXPECT_TRUE(exists(db + "/morva_zqn_products.db.backup7"));
    EXPECT_TRUE(exists(db + "/other.db.ABCDEF"));
    EXPECT_NE(log_text().find("remove_stale_temps: " + db + "/morva_zqn_products.db.5RS6WI was left"), std::string::npos);
}

// A database another run holds: the wait says so and gives up after the bound, and a SIGTERM held
// back meanwhile ends it at once; nothing is recorded either way.
TEST_F(PackageDurability, WaitForTheDatabaseIsBoundedAndEndsWithASignal)
{
    set("NONRPM_DB_DIR", dir.file("db"));
    ASSERT_EQ(record("a.tgz"), 0) << log_text();
    const std::string lock = dir.file("db/morva_zqn_products.lock");
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unique_fd other(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(other.get(), LOCK_EX), 0);  // another open of it: another run

    contents_db_set_lock_wait(1);
    const std::string before = read_file(dir.file("db/morva_zqn_products.tgz.db"));
    EXPECT_EQ(record("b.tgz"), -1);
    EXPECT_NE(log_text().find("waiting for the package database " + dir.file("db") + ", in use by another run"),
              std::string::npos) << log_text();
    EXPECT_NE(log_text().find("still in use by another run after 1 seconds; giving up"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("db/morva_zqn_products.tgz.db")), before);

    contents_db_set_lock_wait(60);
    std::vector<int> ended;
    termination_set_end([&ended](int signum) { ended.push_back(signum); });
    {
        termination_hold hold;
        ASSERT_TRUE(termination_defer(SIGTERM));
        EXPECT_EQ(record("b.tgz"), -1);
    }
    EXPECT_EQ(ended, std::vector<int>{SIGTERM});
    EXPECT_NE(log_text().find("a signal ends the wait for the package database"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("db/morva_zqn_products.tgz.db")), before);

    other.reset();
    EXPECT_EQ(record("b.tgz"), 0);
}

// Another user holding every lock it can take in the database folder of root (the folder, the
// database, the list files): the lock file is root's alone, so root's records go on at once.
TEST_F(PackageDurability, AnotherUserCannotHoldRootsDatabase)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, and another user to hold the locks";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string db = dir.file("rootdb");
    set("NONRPM_DB_DIR", db);
    ASSERT_EQ(record("a.tgz"), 0) << log_text();
    write_file(db + "/.a.tgz.log", "/bin\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        std::vector<int> held;
        bool lock_opened = false;
        for (const std::string& name : {db, db + "/morva_zqn_products.tgz.db", db + "/.a.tgz.log",
                                        db + "/morva_zqn_products.lock"}) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held.push_back(fd);
                lock_opened = lock_opened || name == db + "/morva_zqn_products.lock";
            }
        }
        const char state = lock_opened ? 'L' : static_cast<char>('0' + held.size());
        (void)!write(ready[1], &state, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    EXPECT_EQ(state, '3') << "the other user holds what it can open, and not the lock";
    // Root records within the bound (a child, so that a lock it could not get fails here, not hangs).
    const pid_t recorder = fork();
    if (recorder == 0) {
        alarm(30);
        _exit(record("b.tgz") == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(recorder, &status, 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log_text();
    EXPECT_NE(read_file(db + "/morva_zqn_products.tgz.db").find(":b.tgz:"), std::string::npos);
}

// A staged name ends in a fresh random number each time: the next one cannot be told from the last.
TEST_F(PackageDurability, StagedNamesCannotBePredicted)
{
    TargetDir target;
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i)
        names.push_back(target.temp_name({"bin", "tool"}));
    // "tool;", the extraction's tag, then a number of the name's own.
    const auto own = [](const std::string& name) { return std::stoll(name.substr(13), nullptr, 16); };
    std::vector<long long> steps;
    for (size_t i = 1; i < names.size(); ++i)
        steps.push_back(own(names[i]) - own(names[i - 1]));
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(names[0].compare(0, 5, "tool;"), 0) << names[0];
    EXPECT_EQ(names[0].size(), 21u) << names[0];
    EXPECT_EQ(names[0].compare(5, 8, names[63], 5, 8), 0) << "one tag for the extraction";
    EXPECT_NE(steps.front(), steps.back()) << "a constant step between names";
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// A run that finds a marker while its owner is ending the step (the marker loses its name, then its
// lock) takes nothing back: the lock it then gets is that of a finished step.
TEST_F(PackageDurability, AMarkerWhoseStepEndsMeanwhileIsNoKilledStep)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin && echo a > $d/bin/tool && tar -C $d -czf " +
                        archive + " ."),
              0);
    const std::string target = work + "/suite";
    ASSERT_EQ(as_user([&] {
        if (tgz()->installFile(archive, target, "PRODUCT-2.1") != 0)
            return 1;
        // Another run's step on the package, ending just as this run looks at its marker.
        ContentsDatabase db;
        db.init(session.get(), "tgz");
        auto step = std::make_unique<PackageStep>();
        if (step->begin(db, "install", "PRODUCT-2.1", "suite-2.1.tgz", target, ".suite-2.1.tgz.log", "test") != 0)
            return 2;
        contents_set_marker_hook([&step](const std::string&) { step.reset(); });
        tgz()->reinitContents();
        const bool found = tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", "") != nullptr;
        contents_set_marker_hook(nullptr);
        return found ? 0 : 3;
    }), 0) << log_text();
    EXPECT_EQ(read_file(target + "/bin/tool"), "a\n");
    EXPECT_EQ(log_text().find("was cut short"), std::string::npos) << log_text();
}

// A removal killed just before its record goes (its files gone, PREUN and POSTUN run): the next
// listing finishes it without running either scriptlet again, and the package is never listed as
// installed in between.
TEST_F(PackageDurability, AKilledRemovalIsFinishedAndNeverListedAsInstalled)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    const std::string trace = work + "/trace";
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/.scripts && echo a > $d/bin/tool && "
                        "echo 'echo preun >> " + trace + "' > $d/.scripts/PREUN && "
                        "echo 'echo postun >> " + trace + "' > $d/.scripts/POSTUN && tar -C $d -czf " + archive + " ."),
              0);
    const std::string target = work + "/suite";
    ASSERT_EQ(as_user([&] { return tgz()->installFile(archive, target, "PRODUCT-2.1"); }), 0) << log_text();
    ASSERT_EQ(as_user([&] { return record("other.tgz"); }), 0) << log_text();
    // Killed (SIGKILL) as it is about to replace the database without the package's record.
    const int killed = as_user([&] {
        fileops_set_flush_observer([](flush_step step, const std::string& name) {
            if (step == flush_step::rename && ends_with(name, "/db/morva_zqn_products.tgz.db"))
                raise(SIGKILL);
        });
        tgz()->reinitContents();
        return tgz()->uninstallFile("PRODUCT-2.1", "suite-2.1.tgz", "");
    });
    ASSERT_EQ(killed, 98) << "the removal was not killed\n" << log_text();
    EXPECT_EQ(read_file(trace), "preun\npostun\n");
    EXPECT_NE(read_file(work + "/db/morva_zqn_products.tgz.db").find(":suite-2.1.tgz:"), std::string::npos);
    EXPECT_TRUE(exists(work + "/db/.suite-2.1.tgz.pending"));
    // The run that finishes it killed too, just after it wrote the marker again: the marker still
    // says that PREUN and POSTUN have run.
    const int killed_again = as_user([&] {
        bool armed = false;
        fileops_set_flush_observer([&armed](flush_step step, const std::string& name) {
            if (armed)
                raise(SIGKILL);
            armed = step == flush_step::rename && ends_with(name, "/.suite-2.1.tgz.pending");
        });
        tgz()->reinitContents();
        return 0;
    });
    ASSERT_EQ(killed_again, 98) << "the finishing run was not killed\n" << log_text();

    EXPECT_EQ(as_user([&] {
        tgz()->reinitContents();
        return tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", "") ? 1 : 0;
    }), 0) << log_text();
    EXPECT_EQ(read_file(trace), "preun\npostun\n") << "a scriptlet ran again";
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(read_file(work + "/db/morva_zqn_products.tgz.db"), "<:p:other.tgz:/opt/p:.other.tgz.log:>\n");
    EXPECT_FALSE(exists(work + "/db/.suite-2.1.tgz.pending"));
    EXPECT_FALSE(exists(work + "/db/.suite-2.1.tgz.log"));
    EXPECT_NE(log_text().find("the removal of suite-2.1.tgz was cut short by a run that ended; it is finished now "
                              "(its PREUN and POSTUN have run)"),
              std::string::npos) << log_text();
}

// A marker names the run that made it. The run whose removal failed (its record could not be
// dropped) leaves that step alone: the package is not listed as installed and the removal is not
// finished by the run itself. A later uninstall's listing leaves a removal whose package is still
// recorded to the uninstall, which finishes it as its removal (no scriptlet runs again); any other
// listing finishes it at once. A marker of an earlier engine, without the line, is a dead run's.
TEST_F(PackageDurability, AMarkerNamesTheRunThatMadeIt)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    const std::string trace = work + "/trace";
    const std::string marker = work + "/db/.suite-2.1.tgz.pending";
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/.scripts && echo a > $d/bin/tool && "
                        "echo 'echo preun >> " + trace + "' > $d/.scripts/PREUN && tar -C $d -czf " + archive + " ."),
              0);
    const std::string target = work + "/suite";
    for (const bool uninstall : {true, false}) {
        SCOPED_TRACE(uninstall ? "then an uninstall" : "then an install");
        ASSERT_EQ(as_user([&] { return tgz()->installFile(archive, target, "PRODUCT-2.1"); }), 0) << log_text();
        ASSERT_EQ(as_user([&] { return record("other.tgz"); }), 0) << log_text();
        EXPECT_EQ(as_user([&] {
            fileops_set_fault_injector([](flush_step step, const std::string& name) {
                return step == flush_step::rename && ends_with(name, "/db/morva_zqn_products.tgz.db") ? EIO : 0;
            });
            tgz()->reinitContents();
            const int removed = tgz()->uninstallFile("PRODUCT-2.1", "suite-2.1.tgz", "");
            fileops_set_fault_injector(nullptr);
            // The same run lists the database again: its own failed step is left as it is.
            tgz()->reinitContents();
            return removed != 0 && !tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", "") && exists(marker) ? 0 : 1;
        }), 0) << log_text();
        EXPECT_NE(log_text().find("the removal of suite-2.1.tgz failed earlier in this run; it is not finished by this "
                                  "run"),
                  std::string::npos)
            << log_text();
        EXPECT_NE(read_file(marker).find("\nrun="), std::string::npos) << read_file(marker);
        if (!uninstall) {  // an earlier engine's marker
            ASSERT_EQ(as_user([&] { return run_shell("sed -i '/^run=/d' " + marker); }), 0);
        }

        set("KEST_MODE", uninstall ? "uninstall" : "install");
        EXPECT_EQ(as_user([&] {
            tgz()->reinitContents();
            const bool listed = tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", "") != nullptr;
            if (listed != uninstall)
                return 1;
            return uninstall ? tgz()->uninstallFile("PRODUCT-2.1", "suite-2.1.tgz", "") : 0;
        }), 0) << log_text();
        set("KEST_MODE", "install");
        EXPECT_FALSE(exists(marker));
        EXPECT_FALSE(exists(target));
        EXPECT_EQ(read_file(trace), "preun\n") << "PREUN ran once";
        EXPECT_EQ(read_file(work + "/db/morva_zqn_products.tgz.db"), "<:p:other.tgz:/opt/p:.other.tgz.log:>\n");
        run_shell("rm -f " + trace + " " + work + "/db/morva_zqn_products.tgz.db");
    }
}

// An install killed (SIGKILL) at each point of its unpacking, commit and record, over a folder that
// already held a file and a link at two of the package's paths and the package's scriptlet files
// of an earlier install: the next run takes back what the install made and puts back what stood
// there, byte for byte, and nothing of the package is left; so it does when the file system comes
// back under another device number than the one the journal's inode lines were written under.
TEST_F(PackageDurability, AKilledInstallPutsBackWhatStoodThere)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    // Its POSTIN kills the engine: an install that got that far is cut while POSTIN runs.
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/lib $d/share $d/.scripts && echo new > $d/bin/tool && "
                        "ln -s new $d/lib/link && echo data > $d/share/data && echo 'kill -KILL $PPID' > $d/.scripts/POSTIN && "
                        "tar -C $d -czf " + archive + " bin lib share .scripts"),
              0);
    const std::string target = work + "/suite";
    const std::string db = work + "/db";
    struct Case {
        const char* what;
        const char* armed_by;  // a rename after which the kill waits for its event ("": at once)
        flush_step step;
        std::string name;
        bool mounted_again = false;  // the next run finds the file system under another device number
    };
    const Case cases[] = {
        {"unpacking, the link about to take its name", "", flush_step::rename, "lib/link"},
        {"the list written, the commit about to begin", "", flush_step::rename, "bin/tool"},
        {"mid-commit", "", flush_step::rename, "share/data"},
        {"committed, the record about to be written", "", flush_step::rename, db + "/morva_zqn_products.tgz.db"},
        {"recorded, POSTIN not run", "/morva_zqn_products.tgz.db", flush_step::dir, db},
        {"recorded, POSTIN running", "", flush_step::rename, "<none>"},
        {"mid-commit, then mounted again", "", flush_step::rename, "share/data", true},
        {"recorded, POSTIN running, then mounted again", "", flush_step::rename, "<none>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_shell("rm -rf " + target), 0);
        ASSERT_EQ(as_user([&] {
            return run_shell("mkdir -p " + target + "/bin " + target + "/lib " + target + "/.scripts && echo old tool > " +
                             target + "/bin/tool && ln -s old " + target + "/lib/link && echo mine > " + target +
                             "/keep && echo old postin > " + target + "/.scripts/POSTIN.suite-2.1.tgz && echo old preun > " +
                             target + "/.scripts/PREUN.suite-2.1.tgz");
        }), 0);
        const testsupport::Tree before = testsupport::snapshot(target, false);
        const int killed = as_user([&] {
            bool armed = *c.armed_by == '\0';
            fileops_set_flush_observer([&](flush_step step, const std::string& name) {
                if (armed && step == c.step && (name == c.name || ends_with(name, "/" + c.name)))
                    raise(SIGKILL);
                armed = armed || (step == flush_step::rename && ends_with(name, c.armed_by));
            });
            return tgz()->installFile(archive, target, "PRODUCT-2.1");
        });
        ASSERT_EQ(killed, 98) << "the install was not killed\n" << log_text();
        ASSERT_TRUE(exists(db + "/.suite-2.1.tgz.pending"));
        if (c.mounted_again) {
            ASSERT_EQ(as_user([&] { return mounted_again(db + "/.suite-2.1.tgz.pending") ? 0 : 1; }), 0);
        }

        EXPECT_EQ(as_user([&] {
            tgz()->reinitContents();
            return tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", "") ? 1 : 0;
        }), 0) << log_text();
        EXPECT_EQ(testsupport::tree_diff(before, testsupport::snapshot(target, false)), "");
        EXPECT_EQ(read_file(target + "/bin/tool"), "old tool\n");
        EXPECT_FALSE(exists(db + "/.suite-2.1.tgz.pending"));
        EXPECT_FALSE(exists(db + "/.suite-2.1.tgz.log"));
        EXPECT_EQ(read_file(db + "/morva_zqn_products.tgz.db").find("suite-2.1.tgz"), std::string::npos);
    }
}

// A power cut while an install unpacks loses what its marker's journal got since it was last
// flushed, the lines of the staged names among them, or those of the scriptlet files that took their
// names: the next run still removes every entry the cut unpacking staged, and every scriptlet file
// of the package.
TEST_F(PackageDurability, EntriesStagedBeforeAPowerCutGoWithTheNextRun)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/share/doc $d/.scripts && echo a > $d/bin/tool && "
                        "echo b > $d/bin/other && echo c > $d/share/doc/readme && echo d > $d/share/data && "
                        "echo : > $d/.scripts/POSTIN && echo : > $d/.scripts/PREUN && tar -C $d -czf " + archive + " ."),
              0);
    const std::string target = work + "/suite";
    const std::string marker = work + "/db/.suite-2.1.tgz.pending";
    const std::string flushed = work + "/flushed";
    struct Case {
        const char* what;
        std::function<bool(flush_step, const std::string&)> cut;  // where the power goes
        const char* left;  // what the cut leaves for the next run to remove
        bool journal;      // whether the file system has a journal
    };
    const Case cases[] = {
        // The files are written back one by one (a journal commit stands for their flushes): the
        // cut comes as the first of them is, every entry staged.
        {"entries staged",
         [](flush_step step, const std::string& name) { return step == flush_step::file && name.find(';') != std::string::npos; },
         "*;*", true},
        // Without a journal: the scriptlet files have their names, and their folder is being flushed.
        {"scriptlet files named",
         [&target](flush_step step, const std::string& name) {
             return step == flush_step::dir && ends_with(name, "/.scripts") && exists(target + "/.scripts/PREUN.suite-2.1.tgz");
         },
         "*.suite-2.1.tgz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_shell("rm -rf " + target + " " + flushed), 0);
        const bool journal = c.journal;
        target_dir_set_journal_answer([journal](int) { return journal; });
        fileops_set_journal_answer([journal](int) { return journal; });
        const int killed = as_user([&] {
            fileops_set_flush_observer([&](flush_step step, const std::string& name) {
                struct stat st;
                // The journal flushed, or the whole file system synced.
                if (((step == flush_step::file && name == "journal") || step == flush_step::fs) &&
                    lstat(marker.c_str(), &st) == 0)
                    write_file(flushed, std::to_string(st.st_size));
                if (c.cut(step, name))
                    raise(SIGKILL);
            });
            return tgz()->installFile(archive, target, "PRODUCT-2.1");
        });
        target_dir_set_journal_answer(nullptr);
        fileops_set_journal_answer(nullptr);
        ASSERT_EQ(killed, 98) << "the install was not killed\n" << log_text();
        // The marker as a power cut leaves it: what was flushed last (its own lines, when nothing since).
        std::string kept = read_file(flushed);
        if (kept.empty()) {
            const std::string text = read_file(marker);
            size_t end = 0;
            for (int line = 0; line < 6 && end != std::string::npos; ++line)
                end = text.find('\n', end) + 1;
            kept = std::to_string(end);
        }
        ASSERT_EQ(truncate(marker.c_str(), std::stoll(kept)), 0);
        ASSERT_EQ(run_shell("find " + target + " -name '" + c.left + "' | grep -q ."), 0) << "nothing was left";

        EXPECT_EQ(as_user([&] {
            tgz()->reinitContents();
            return tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", "") ? 1 : 0;
        }), 0) << log_text();
        // Folders whose lines were lost may stay, empty.
        run_shell("find " + target + " ! -type d > " + work + "/left");
        EXPECT_EQ(read_file(work + "/left"), "");
        EXPECT_FALSE(exists(marker));
    }
}

// An install killed by its POSTIN (after the record): the next run takes it back whole, the list
// of its %config files included.
TEST_F(PackageDurability, AnInstallKilledBeforeItsPostinIsTakenBackWhole)
{
    const std::string rpm = config_rpm({{"post", "kill -KILL $PPID", ""}});
    ASSERT_FALSE(rpm.empty());
    const std::string base = get_basename(rpm);
    const std::string target = work + "/demo";
    ASSERT_EQ(as_user([&] { return provider("rpm")->installFile(rpm, target, ""); }), 98) << log_text();
    ASSERT_TRUE(exists(work + "/db/." + base + ".config"));
    ASSERT_TRUE(exists(work + "/db/." + base + ".pending"));

    EXPECT_EQ(as_user([&] {
        provider("rpm")->reinitContents();
        return provider("rpm")->findItem("", base, "") ? 1 : 0;
    }), 0) << log_text();
    EXPECT_FALSE(exists(target)) << testsupport::tree_diff({}, testsupport::snapshot(target, false));
    for (const auto& entry : testsupport::snapshot(work + "/db", false))
        EXPECT_EQ(entry.first.find(base), std::string::npos) << entry.first;
    EXPECT_EQ(read_file(work + "/db/morva_zqn_products.db").find(base), std::string::npos);
}

// On a file system without a journal, a name whose unlink was not written out comes back after a
// power cut, leading to whatever file got the freed inode meanwhile (a marker, a record), or as an
// empty install folder that nothing records any more. Every unlink in the database folder, and the
// removal of an install folder the install made, is therefore followed by a flush of the folder
// before the next file is flushed or named: through installs, an install done again, the take-back of a killed
// install and removals (each database kept by another record), then the databases emptied with
// their lock and folder.
TEST_F(PackageDurability, EveryUnlinkOfTheDatabaseFolderIsOnDiskBeforeTheNextChange)
{
    target_dir_set_journal_answer([](int) { return false; });
    fileops_set_journal_answer([](int) { return false; });
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/.scripts && echo a > $d/bin/tool && "
                        "echo : > $d/.scripts/PREUN && tar -C $d -czf " + archive + " ."),
              0);
    // An install killed by its POSTIN, after its list files and record.
    const std::string killed = config_rpm({{"post", "kill -KILL $PPID", ""}});
    ASSERT_FALSE(killed.empty());
    ASSERT_EQ(as_user([&] { return provider("rpm")->installFile(killed, work + "/demo", ""); }), 98) << log_text();
    const std::string rpm = config_rpm({{"preun", "true", ""}, {"post", "true", ""}});
    ASSERT_FALSE(rpm.empty());
    ASSERT_EQ(as_user([&] { return record("other.rpm", "") | record("other.tgz"); }), 0) << log_text();
    const std::string unflushed = work + "/unflushed";
    ASSERT_EQ(as_user([&] {
        testsupport::FlushRecorder seen;
        ContentsProvider* rpms = provider("rpm");
        rpms->reinitContents();  // the killed install is taken back
        int failed = rpms->installFile(rpm, work + "/demo", "") != 0;
        failed += tgz()->installFile(archive, work + "/suite", "PRODUCT-2.1") != 0;
        failed += rpms->installFile(rpm, work + "/demo", "") != 0;
        failed += rpms->uninstallFile("", get_basename(rpm), "") != 0;
        failed += tgz()->uninstallFile("PRODUCT-2.1", "suite-2.1.tgz", "") != 0;
        for (const char* kind : {"", "tgz"}) {
            ContentsDatabase db;
            db.init(session.get(), kind);
            ContentsItem other;
            other.m_file = *kind ? "other.tgz" : "other.rpm";
            std::vector<ContentsItem*> none;
            failed += db.removeItem(&none, &other) != 0;
        }
        const auto unlinks = std::count_if(seen.lines().begin(), seen.lines().end(), [this](const std::string& line) {
            return line.compare(0, 7 + work.size() + 4, "unlink " + work + "/db/") == 0;
        });
        write_file(unflushed, seen.unflushed_unlinks(work) + (unlinks < 5 ? "too few unlinks seen\n" : ""));
        return failed;
    }), 0) << log_text();
    EXPECT_NE(log_text().find("what it made is taken back"), std::string::npos) << log_text();
    EXPECT_EQ(read_file(unflushed), "");
    EXPECT_FALSE(exists(work + "/db")) << "the database emptied, its folder goes";
}

// An install killed as its %config list was about to take its name leaves the list's temporary
// file: the next listing removes it with the rest of the install, and the emptied database folder
// can go.
TEST_F(PackageDurability, AConfigListCutBeforeItsRenameGoesWithTheNextListing)
{
    const std::string rpm = config_rpm({});
    ASSERT_FALSE(rpm.empty());
    const std::string list = work + "/db/." + get_basename(rpm) + ".config";
    ASSERT_EQ(as_user([&] {
        fileops_set_flush_observer([&list](flush_step step, const std::string& name) {
            if (step == flush_step::rename && name == list)
                raise(SIGKILL);
        });
        return provider("rpm")->installFile(rpm, work + "/demo", "");
    }), 98) << log_text();
    ASSERT_EQ(run_shell("ls -a " + work + "/db | grep -q '^\\." + get_basename(rpm) + "\\.config\\.......$'"), 0)
        << "no temporary list left";

    EXPECT_EQ(as_user([&] {
        provider("rpm")->reinitContents();
        return contents_db_remove_if_unused(work + "/db") ? 0 : 1;
    }), 0) << log_text();
    EXPECT_FALSE(exists(work + "/db")) << testsupport::tree_diff({}, testsupport::snapshot(work + "/db", false));
    EXPECT_FALSE(exists(work + "/demo"));
}

// An install that fails and cannot take back all it made (a folder it changed turned read-only
// while its entries took their names) keeps its marker, and so does the next listing while the
// take-back still cannot finish: the package is not listed, and an install of it is refused
// rather than writing a new marker over the journal. Once the folder can be written again, the
// next listing takes the install back whole.
TEST_F(PackageDurability, ATakeBackThatCannotFinishKeepsItsMarker)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("tree") + "; mkdir -p $d/bin $d/share && echo new > $d/bin/tool && "
                        "echo data > $d/share/data && tar -C $d -czf " + archive + " bin share"),
              0);
    const std::string target = work + "/suite";
    const std::string marker = work + "/db/.suite-2.1.tgz.pending";
    ASSERT_EQ(as_user([&] {
        return run_shell("mkdir -p " + target + "/bin && chmod 0755 " + target + "/bin && echo old tool > " + target +
                         "/bin/tool");
    }), 0);
    const testsupport::Tree before = testsupport::snapshot(target, false);
    // Mid-commit: bin/tool has its name, share/data is to take its; neither folder can be written now.
    EXPECT_NE(as_user([&] {
        fileops_set_flush_observer([&](flush_step step, const std::string& name) {
            if (step == flush_step::rename && name == "share/data")
                run_shell("chmod 0555 " + target + "/bin " + target + "/share");
        });
        return tgz()->installFile(archive, target, "PRODUCT-2.1");
    }), 0) << log_text();
    EXPECT_NE(log_text().find("decompress: not undone: "), std::string::npos) << log_text();
    ASSERT_TRUE(exists(marker)) << "the take-back did not finish: its marker stays";

    const int listed = as_user([&] {
        tgz()->reinitContents();
        if (tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", ""))
            return 1;
        return tgz()->installFile(archive, target, "PRODUCT-2.1") != 0 ? 0 : 2;
    });
    EXPECT_EQ(listed, 0) << log_text();
    EXPECT_TRUE(exists(marker));
    EXPECT_NE(log_text().find("the install of suite-2.1.tgz cannot be taken back whole now (see above); " + marker +
                              " stays, and the next run tries again"),
              std::string::npos) << log_text();
    EXPECT_NE(log_text().find("an earlier step of suite-2.1.tgz that is not finished cannot be finished now (see "
                              "above), so it is not installed"),
              std::string::npos);

    ASSERT_EQ(as_user([&] { return run_shell("chmod 0755 " + target + "/bin " + target + "/share"); }), 0);
    EXPECT_EQ(as_user([&] {
        tgz()->reinitContents();
        return tgz()->findItem("PRODUCT-2.1", "suite-2.1.tgz", "") ? 1 : 0;
    }), 0) << log_text();
    EXPECT_FALSE(exists(marker));
    EXPECT_EQ(testsupport::tree_diff(before, testsupport::snapshot(target, false)), "");
    EXPECT_FALSE(exists(work + "/db/.suite-2.1.tgz.log"));
}
