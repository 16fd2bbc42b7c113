// Packages installed without the system tool, failing half-way: an install that fails after its
// files were unpacked (a refused entry after good ones, a database that may not be used, a list
// file that cannot be written) leaves the install folder and the database as they were, with the
// files it replaced back; a removal that cannot remove a file keeps the package recorded with the
// list of what is left, and a later removal finishes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "contents_rpm.h"
#include "contents_tgz.h"
#include "package_fixture.h"
#include "process.h"
#include "rpm_build.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::snapshot;
using testsupport::tree_diff;
using testsupport::write_file;

namespace {

const char* const kKinds[] = {"rpm", "tgz"};

} // namespace

class PackageFailures : public PackageFixture {
protected:
    // The package of `kind` with bin/tool ("new") and share/readme, and for the rpm kind a PREUN
    // scriptlet; with `bad`, an entry "../evil" follows them. Its file path.
    std::string package(const std::string& kind, bool bad)
    {
        const std::string built = dir.file(kind + (bad ? "-bad" : "-good"));
        if (kind == "tgz") {
            const std::string archive = built + "/demo-1.0.tgz";
            std::vector<testsupport::ArchiveEntry> entries = {
                {"./bin", 'd', 0755, ""}, {"./bin/tool", 'f', 0755, "new"}, {"./share/readme", 'f', 0644, "r"}};
            if (bad)
                entries.push_back({"../evil", 'f', 0644, "x"});
            run_shell("mkdir -p '" + built + "'");
            return testsupport::write_tgz(archive, entries) ? archive : std::string();
        }
        testsupport::RpmSpec spec;
        spec.files = {{"bin/tool", "new"}, {"share/readme", "r"}};
        spec.scriptlets = {{"preun", "true", ""}};
        const std::string rpm = testsupport::build_rpm(spec, built);
        if (!bad || rpm.empty())
            return rpm;
        const std::string cut = built + "/" + get_basename(rpm);
        return testsupport::rpm_with_extra_entry(rpm, cut + ".bad", "../evil", built + "/extra") ? cut + ".bad"
                                                                                                 : std::string();
    }
    static std::string db_file(const std::string& kind)
    {
        return kind == "tgz" ? "morva_zqn_products.tgz.db" : "morva_zqn_products.db";
    }
};

// Each failure against an install folder that already holds a bin/tool of its own and an
// unrelated file, and a database that records another package: afterwards both are as they were.
TEST_F(PackageFailures, FailedInstallLeavesTargetAndDatabaseAsTheyWere)
{
    enum Failure { BadEntry, RefusedDatabase, UnwritableList, EmptyFile, CutFile, DamagedFile, DamagedEnd };
    struct Case {
        const char* what;
        Failure failure;
        // How the failure's description (the line under the component's on the screen) begins, the
        // package file for "@F"; "" where the package is not at fault.
        const char* said;
    };
    const char* const damaged_said = "the package file @F is damaged: ";
    const Case cases[] = {
        // A packager's mistake: the entry is named.
        {"an entry \"..\" after good ones", BadEntry,
         "the package file @F cannot be unpacked: ../evil: a path with a \"..\" component is refused"},
        {"a database others can write", RefusedDatabase, ""},
        {"a list file that cannot be written", UnwritableList, ""},
        // A failed build: no archive at all, not an empty one.
        {"a package file of zero bytes", EmptyFile, damaged_said},
        // Its compressed stream ends after the archive's last entry, before its check values.
        {"a package file cut at its last bytes", CutFile, damaged_said},
        // The RPM's header (its digest no longer matches, its values are others), the archive's
        // compressed data.
        {"a package file with 21 bytes overwritten at three quarters of it", DamagedFile, damaged_said},
        // The payload's last bytes, the archive's check values.
        {"a package file with 21 bytes overwritten at its end", DamagedEnd, damaged_said},
    };
    for (const char* kind : kKinds) {
        const std::string good = package(kind, false);
        const std::string bad = package(kind, true);
        ASSERT_FALSE(good.empty() || bad.empty());
        const std::string empty = dir.file(std::string(kind) + "-empty/") + get_basename(good);
        const std::string cut = dir.file(std::string(kind) + "-cut/") + get_basename(good);
        ASSERT_EQ(run_shell("mkdir -p '" + get_dirname(empty) + "' '" + get_dirname(cut) + "' && : >'" + empty +
                            "' && head -c -4 '" + good + "' >'" + cut + "' && chmod 0644 '" + empty + "' '" + cut +
                            "'"),
                  0);
        const std::string overwritten = dir.file(std::string(kind) + "-overwritten/") + get_basename(good);
        const std::string overwritten_end = dir.file(std::string(kind) + "-overwritten-end/") + get_basename(good);
        ASSERT_EQ(run_shell("mkdir -p '" + get_dirname(overwritten) + "' '" + get_dirname(overwritten_end) + "'"), 0);
        const std::string bytes = read_file(good);
        ASSERT_GT(bytes.size(), 100u);
        write_file(overwritten, std::string(bytes).replace(bytes.size() * 3 / 4, 21, std::string(21, 'X')));
        write_file(overwritten_end, std::string(bytes).replace(bytes.size() - 21, 21, std::string(21, 'X')));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.what);
            const std::string target = work + "/target";
            const std::string db = work + "/db";
            ContentsProvider* p = provider(kind);
            const int rc = as_user([&] {
                run_shell("rm -rf '" + target + "' '" + db + "' && mkdir -p '" + target + "/bin' '" + db +
                          "' && echo old >'" + target + "/bin/tool' && echo mine >'" + target + "/keep' && echo " +
                          "'<:other:other.x:/opt/other:.other.x.log:>' >'" + db + "/" + db_file(kind) + "'");
                if (c.failure == RefusedDatabase)
                    chmod((db + "/" + db_file(kind)).c_str(), 0666);
                const testsupport::Tree target_before = snapshot(target, false);
                const testsupport::Tree db_before = snapshot(db, false);
                if (c.failure == UnwritableList)
                    chmod(db.c_str(), 0500);
                p->reinitContents();
                const std::string file = c.failure == BadEntry      ? bad
                                         : c.failure == EmptyFile   ? empty
                                         : c.failure == CutFile     ? cut
                                         : c.failure == DamagedFile ? overwritten
                                         : c.failure == DamagedEnd  ? overwritten_end
                                                                    : good;
                const int result = p->installFile(file, target, "demo");
                std::string said = c.said;
                if (said.find("@F") != std::string::npos)
                    said.replace(said.find("@F"), 2, file);
                write_file(work + "/said", p->getErrorDescription().rfind(said, 0) == 0
                                               ? std::string()
                                               : "said \"" + p->getErrorDescription() + "\", not \"" + said + "\"");
                chmod(db.c_str(), 0755);
                std::string diff = tree_diff(target_before, snapshot(target, false)) +
                                   tree_diff(db_before, snapshot(db, false));
                // The database's lock file stays beside it once a run has taken the lock.
                const std::string lock = "extra: /morva_zqn_products.lock\n";
                if (diff.find(lock) != std::string::npos)
                    diff.erase(diff.find(lock), lock.size());
                write_file(work + "/report", std::to_string(result) + "\n" + diff);
                return 0;
            });
            ASSERT_EQ(rc, 0);
            // A package file that cannot be read through is damaged, whatever its kind.
            const bool damaged =
                c.failure == EmptyFile || c.failure == CutFile || c.failure == DamagedFile || c.failure == DamagedEnd;
            const std::string expected_code =
                damaged || (std::string(kind) == "rpm" && c.failure == BadEntry) ? "152" : "-1";
            EXPECT_EQ(read_file(work + "/report"), expected_code + "\n") << log_text();
            EXPECT_EQ(read_file(work + "/said"), "");
            EXPECT_FALSE(access((work + "/evil").c_str(), F_OK) == 0);
        }
    }
    if (geteuid() == 0) {
        // Root does not use a database that belongs to another user either.
        const std::string db = work + "/db";
        write_file(db + "/" + db_file("tgz"), "<:other:other.x:/opt/other:.other.x.log:>\n");
        ASSERT_EQ(chown((db + "/" + db_file("tgz")).c_str(), 65534, 65534), 0);
        ContentsProvider* p = provider("tgz");
        p->reinitContents();
        EXPECT_EQ(p->installFile(package("tgz", false), work + "/root-target", "demo"), -1);
        EXPECT_FALSE(access((work + "/root-target").c_str(), F_OK) == 0);
        EXPECT_NE(log_text().find("ContentsDatabase::addItem: can not open " + db + "/" + db_file("tgz")),
                  std::string::npos);
    }
}

// A file that cannot be removed (immutable), or an emptied folder that cannot be (its parent
// cannot be written), keeps the package recorded, its list file naming what is left, and keeps its
// removal's marker: the package is being removed, never listed as installed; once what is left can
// go, the next run's listing finishes the removal, the record too.
TEST_F(PackageFailures, RemovalThatCannotRemoveAFileKeepsTheRecord)
{
    struct Case {
        const char* what;
        const char* hinder;  // shell commands as root ("@T" the install folder)
        const char* mend;
        const char* rpm_left;  // the list file after the failed removal, for each kind
        const char* tgz_left;
        bool needs_root;
    };
    const Case cases[] = {
        // The archive lists its folder bin/ too (which stays, as it holds the file); the RPM does not.
        // The install folder the install made stays named, to go with the rest.
        {"a file that cannot be removed", "chattr +i @T/bin/tool", "chattr -i @T/bin/tool", "/\n/bin/tool\n",
         "/\n/bin/\n/bin/tool\n", true},
        {"emptied folders that cannot be removed", "chmod 0555 @T", "chmod 0755 @T", "/\n/share/\n/bin/\n",
         "/\n/bin/\n/share/\n", false},
    };
    for (const Case& c : cases) {
        if (c.needs_root && geteuid() != 0)
            continue;  // making a file immutable needs root
        for (const char* kind : kKinds) {
            SCOPED_TRACE(std::string(c.what) + ", " + kind);
            const std::string pkg = package(kind, false);
            ASSERT_FALSE(pkg.empty());
            const std::string file = get_basename(pkg);
            const std::string target = work + "/target-" + kind;
            const auto at_target = [&target](std::string command) {
                for (size_t at = command.find("@T"); at != std::string::npos; at = command.find("@T"))
                    command.replace(at, 2, target);
                return command;
            };
            ASSERT_EQ(as_user([&] { return provider(kind)->installFile(pkg, target, "demo"); }), 0) << log_text();
            if (run_shell(at_target(c.hinder) + " 2>/dev/null") != 0)
                GTEST_SKIP() << "the file system of " << target << " has no immutable files";

            const int removed = uninstall_later(kind, "demo", file);
            run_shell(at_target(c.mend));
            EXPECT_EQ(removed, 255) << "-1";
            EXPECT_NE(read_file(work + "/db/" + db_file(kind)).find(":" + file + ":"), std::string::npos);
            EXPECT_EQ(read_file(work + "/db/." + file + ".log"), std::string(kind) == "tgz" ? c.tgz_left : c.rpm_left);
            EXPECT_FALSE(access((target + "/share/readme").c_str(), F_OK) == 0) << "the rest is gone";
            EXPECT_TRUE(access((work + "/db/." + file + ".pending").c_str(), F_OK) == 0)
                << "its removal is not finished";

            EXPECT_EQ(as_user([&] {
                provider(kind)->reinitContents();
                return provider(kind)->findItem("", file, "") ? 1 : 0;
            }), 0) << log_text();
            EXPECT_FALSE(access(target.c_str(), F_OK) == 0);
            EXPECT_FALSE(access((work + "/db/." + file + ".log").c_str(), F_OK) == 0);
            EXPECT_FALSE(access((work + "/db/." + file + ".pending").c_str(), F_OK) == 0);
            EXPECT_EQ(read_file(work + "/db/" + db_file(kind)).find(":" + file + ":"), std::string::npos);
        }
    }
}
