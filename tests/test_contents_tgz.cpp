// The "tgz" kind: an archive installed by an ordinary user must give the tree tar -x gives (with
// its scriptlets renamed), run POSTIN (never PREIN), record the package, and leave nothing of it
// once removed; failures of the extraction, the list file and the scriptlets; listing the
// database another run wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "contents_tgz.h"
#include "package_fixture.h"
#include "process.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::snapshot;
using testsupport::tree_diff;
using testsupport::write_file;

namespace {

bool exists(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// Shell lines that give the tree at `root` the scriptlets of a TGZ package; each writes one trace line.
std::string scriptlets(const std::string& root, const std::string& trace)
{
    const std::string probe = "$(test -e \"$LI_KEST_INSTALL_PREFIX/bin/tool\" && echo present || echo absent)";
    return "mkdir -p " + root + "/.scripts\n"
           "echo 'echo prein >> " + trace + "' > " + root + "/.scripts/PREIN\n"
           "echo 'echo \"postin $LI_KEST_INSTALL_PREFIX\" >> " + trace + "' > " + root + "/.scripts/POSTIN\n"
           "echo 'echo \"preun " + probe + "\" >> " + trace + "' > " + root + "/.scripts/PREUN\n"
           "echo 'echo \"postun " + probe + "\" >> " + trace + "' > " + root + "/.scripts/POSTUN\n"
           "printf 'Suite Tools\\n' > " + root + "/.scripts/SUMMARY\n";
}

} // namespace

class ContentsTgz : public PackageFixture {
protected:
    ContentsProviderTgz* tgz() { return static_cast<ContentsProviderTgz*>(provider("tgz")); }
};

TEST_F(ContentsTgz, ArchiveUnpacksLikeTarRunsPostinAndGoesWhole)
{
    const std::string tree = dir.file("tree");
    const std::string archive = dir.file("suite-2.1.tgz");
    const std::string trace = work + "/trace";
    ASSERT_EQ(run_shell(testsupport::package_tree(tree) + scriptlets("$d", trace) +
                        "echo hidden > $d/.hidden; chmod 0750 $d\n"
                        "tar -C $d -czf " + archive + " . && mkdir " + dir.file("ref") + " && tar -C " +
                        dir.file("ref") + " -xpf " + archive),
              0);
    const std::string target = work + "/suite";
    ASSERT_EQ(as_user([&] { return tgz()->installFile(archive, target, "PRODUCT-2.1"); }), 0) << log_text();

    // The tree of tar -x, the scriptlets under their installed names.
    testsupport::Tree expected = snapshot(dir.file("ref"), false);
    for (const char* name : {"PREIN", "POSTIN", "PREUN", "POSTUN", "SUMMARY"}) {
        const std::string from = std::string(".scripts/") + name;
        expected[from + ".suite-2.1.tgz"] = expected[from];
        expected.erase(from);
    }
    EXPECT_EQ(tree_diff(expected, snapshot(target, false)), "");
    EXPECT_EQ(read_file(trace), "postin " + target + "\n") << "POSTIN runs with the prefix, PREIN never";

    const std::string list = read_file(work + "/db/.suite-2.1.tgz.log");
    EXPECT_EQ(list.compare(0, 2, "/\n"), 0) << list;
    EXPECT_NE(list.find("\n/.scripts/PREIN\n"), std::string::npos) << "the archive's own names are listed";
    EXPECT_EQ(read_file(work + "/db/morva_zqn_products.tgz.db"),
              "<:PRODUCT-2.1:suite-2.1.tgz:" + target + ":.suite-2.1.tgz.log:>\n");

    // Another run removes it by its product code.
    ASSERT_EQ(uninstall_later("tgz", "PRODUCT-2.1", ""), 0) << log_text();
    EXPECT_EQ(read_file(trace), "postin " + target + "\npreun present\npostun absent\n");
    EXPECT_FALSE(exists(target)) << tree_diff({}, snapshot(target, false));
    EXPECT_FALSE(exists(work + "/db"));
    for (const char* name : {"PREUN", "POSTUN"})
        EXPECT_TRUE(exists(work + "/tmp/" + name + ".suite-2.1.tgz")) << name << " stays until the temporary folder goes";
    EXPECT_TRUE(exists(work)) << "nothing above the install directory is removed";
}

// An archive made as the docs say (tar -C dir -czf x.tgz .) carries a "./" entry of its folder's
// mode: a folder that stood there before the install keeps its own mode (a user's 0700, a group's
// 2770 with its set-group-id bit, a 1777 one with its sticky bit), while the folders the archive
// makes, and an install folder the run made, get its modes.
TEST_F(ContentsTgz, FoldersThatStoodThereKeepTheirModes)
{
    const std::string archive = dir.file("modes-1.0.tgz");
    ASSERT_EQ(run_shell("d=" + dir.file("modes") + " && mkdir -p $d/bin $d/share && echo x > $d/bin/tool && "
                        "chmod 0751 $d && chmod 0750 $d/bin && chmod 0700 $d/share && tar -C $d -czf " + archive + " ."),
              0);
    ContentsProviderTgz* p = tgz();
    auto mode_of = [](const std::string& name) {
        struct stat st {};
        return lstat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
    };
    // The run's folder check found the suite's folder (work/new) missing; the install loop makes
    // the component's folder below it before the package is unpacked (mode 0 below).
    const std::string made = work + "/new/suite";
    set("KEST_INSTALL_EXISTING_DIR", work);
    set("KEST_INSTALL_EXISTING_FOR", work + "/new");
    ASSERT_EQ(as_user([&] { return mkdir((work + "/new").c_str(), 0755); }), 0);
    for (const mode_t mode : {mode_t(0700), mode_t(02770), mode_t(01777), mode_t(0)}) {
        const std::string target = mode ? work + "/suite-" + std::to_string(mode) : made;
        SCOPED_TRACE(target);
        const std::string share = target + "/share";
        EXPECT_EQ(as_user([&] {
            if (mkdir(target.c_str(), 0700) != 0 || chmod(target.c_str(), mode ? mode : 0755) != 0 ||
                mkdir(share.c_str(), 0755) != 0)
                return 1;
            return p->installFile(archive, target, "MODES") == 0 ? 0 : 2;
        }),
                  0)
            << log_text();
        EXPECT_EQ(mode_of(target), mode ? mode : 0751) << "the \"./\" entry leaves a folder that stood there as it was";
        // (A folder made in a set-group-id folder inherits the bit; the archive's mode replaces it.)
        EXPECT_EQ(mode_of(share), 0755 | (mode & S_ISGID)) << "a folder of the package's that stood there before";
        EXPECT_EQ(mode_of(target + "/bin"), mode_t(0750)) << "a folder the package makes";
        EXPECT_EQ(as_user([&] { return p->uninstallFile("MODES", "", ""); }), 0) << log_text();
    }
}

// A copy kept before a removal puts the package back as it was: its tree (data a user changed since,
// modes, links, hard links, names in UTF-8 and in no charset at all, whatever the run's locale), its
// scriptlet files, list file and record; its POSTIN runs again.
TEST_F(ContentsTgz, AKeptCopyPutsThePackageBackAsItWas)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    const std::string trace = work + "/trace";
    ASSERT_EQ(run_shell(testsupport::package_tree(dir.file("tree")) + scriptlets("$d", trace) +
                        "printf 'utf8\\n' > \"$d/share/caf\303\251\"; printf 'latin1\\n' > \"$d/share/caf\351\"\n"
                        "tar -C $d -czf " + archive + " ."),
              0);
    const std::string target = work + "/suite";
    ContentsProviderTgz* p = tgz();
    ASSERT_EQ(as_user([&] {
        if (p->installFile(archive, target, "PRODUCT-2.1") != 0)
            return 1;
        write_file(target + "/share/doc/README", "changed by the user\n");
        return 0;
    }),
              0)
        << log_text();
    const testsupport::Tree before = snapshot(target, false);
    const std::string list = read_file(work + "/db/.suite-2.1.tgz.log");
    const std::string record = read_file(work + "/db/morva_zqn_products.tgz.db");

    ASSERT_EQ(as_user([&] {
        p->reinitContents();
        ContentsItem* item = p->findItem("PRODUCT-2.1", "", "");
        std::string why;
        if (!item || p->keep_copy(*item, why) != 0 || p->uninstallFile("PRODUCT-2.1", "", "") != 0 ||
            p->findItem("PRODUCT-2.1", "", "") || p->kept().size() != 1)
            return 1;
        return p->put_back(p->kept()[0]) == 0 ? 0 : 2;
    }),
              0)
        << log_text();
    EXPECT_EQ(tree_diff(before, snapshot(target, false)), "");
    EXPECT_EQ(read_file(work + "/db/.suite-2.1.tgz.log"), list);
    EXPECT_EQ(read_file(work + "/db/morva_zqn_products.tgz.db"), record);
    EXPECT_EQ(read_file(trace), "postin " + target + "\npreun present\npostun absent\npostin " + target + "\n");
}

// A list file that is there and cannot be read keeps no copy: one made without it would put back
// a package that records none of its files. A %config list that is missing is none.
TEST_F(ContentsTgz, AListThatCannotBeReadKeepsNoCopy)
{
    const std::string archive = dir.file("suite-2.1.tgz");
    ASSERT_EQ(run_shell(testsupport::package_tree(dir.file("tree")) + "tar -C $d -czf " + archive + " ."), 0);
    ContentsProviderTgz* p = tgz();
    ASSERT_EQ(as_user([&] { return p->installFile(archive, work + "/suite", "PRODUCT-2.1"); }), 0) << log_text();
    // 0 when the copy fails and none is kept; 0 too with `made` when it is made.
    const auto keep = [&](bool made) {
        return as_user([&] {
            p->reinitContents();
            ContentsItem* item = p->findItem("PRODUCT-2.1", "", "");
            std::string why;
            if (!item)
                return 1;
            const int code = p->keep_copy(*item, why);
            return (made ? code == 0 && p->kept().size() == 1 : code == -1 && p->kept().empty()) ? 0 : 2;
        });
    };
    for (const char* list : {".suite-2.1.tgz.log", ".suite-2.1.tgz.config"}) {
        SCOPED_TRACE(list);
        const std::string path = work + "/db/" + list;
        if (!exists(path))
            write_file(path, "");
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        EXPECT_EQ(keep(false), 0) << log_text();
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    ASSERT_EQ(unlink((work + "/db/.suite-2.1.tgz.config").c_str()), 0);
    EXPECT_EQ(keep(true), 0) << log_text();
}

TEST_F(ContentsTgz, FailuresOfExtractionListFileAndScriptlets)
{
    const std::string trace = work + "/trace";
    ASSERT_EQ(run_shell("d=" + dir.file("plain") + " && mkdir -p $d/bin && echo x > $d/bin/x && tar -C $d -czf " +
                        dir.file("plain.tgz") + " . && "
                        "d=" + dir.file("failing") + " && mkdir -p $d/bin && echo y > $d/bin/tool && " + scriptlets("$d", trace) +
                        "echo 'exit 3' >> $d/.scripts/POSTIN && echo 'exit 4' >> $d/.scripts/PREUN && tar -C $d -czf " +
                        dir.file("failing.tgz") + " ."),
              0);
    write_file(dir.file("corrupt.tgz"), std::string("\x1f\x8b\x08\x00garbage", 12));
    ContentsProviderTgz* p = tgz();
    EXPECT_EQ(as_user([&] {
        // An archive without scriptlets: 0 both ways, no prefix property.
        if (p->installFile(dir.file("plain.tgz"), work + "/plain", "PLAIN") != 0 || env_exists(session.get(), "KEST_INSTALL_PREFIX"))
            return 1;
        if (p->uninstallFile("PLAIN", "", "") != 0 || exists(work + "/plain"))
            return 2;
        // Unknown packages: nothing to do.
        if (p->uninstallFile("NONE", "none.tgz", "") != 0)
            return 3;
        // A failing POSTIN fails the install, the package stays recorded and removable; a failing
        // PREUN fails the removal, which goes on.
        if (p->installFile(dir.file("failing.tgz"), work + "/failing", "FAILING") != -1 ||
            env_get_string(session.get(), "EXIT_CODE") != "1" || !exists(work + "/failing/bin/tool"))
            return 4;
        if (p->uninstallFile("", "failing.tgz", "") != -1 || exists(work + "/failing"))
            return 5;
        // A corrupt archive is a damaged package and leaves nothing: no record, not the directory
        // it would have made.
        if (p->installFile(dir.file("corrupt.tgz"), work + "/corrupt", "CORRUPT") != CONTENTS_ERROR_PAYLOAD ||
            p->findItem("CORRUPT", "", "") || exists(work + "/corrupt"))
            return 6;
        // No install directory, and a list file that cannot be written: nothing is recorded, nothing
        // extracted stays.
        if (p->installFile(dir.file("plain.tgz"), "", "PLAIN") != -1)
            return 8;
        if (mkdir((work + "/db").c_str(), 0500) != 0 && chmod((work + "/db").c_str(), 0500) != 0)
            return 9;
        const int refused = p->installFile(dir.file("plain.tgz"), work + "/plain", "PLAIN");
        chmod((work + "/db").c_str(), 0700);
        if (refused != -1 || p->findItem("PLAIN", "", "") || exists(work + "/plain"))
            return 10;
        return 0;
    }), 0) << log_text();
    EXPECT_EQ(read_file(trace), "postin " + work + "/failing\npreun present\npostun absent\n");
    // The warning names the scriptlet, its package and its code, not the temporary copy that ran.
    for (const char* line : {"POSTIN of failing.tgz failed with exit code 3", "PREUN of failing.tgz failed with exit code 4"})
        EXPECT_NE(log_text().find(" - WARN : ContentsProviderTgz::runTgzScript: " + std::string(line) + "\n"),
                  std::string::npos)
            << line << log_text();
    EXPECT_NE(log_text().find("ContentsProviderTgz::installFile: the package database " + work +
                              "/db is not available: plain.tgz is not installed"),
              std::string::npos);
}

// Records another run wrote (here by hand, as the engine's own user: this process's, since it
// lists them itself, and root reads no records in a folder of another user).
TEST_F(ContentsTgz, ListsTheDatabase)
{
    ASSERT_EQ(testsupport::run_shell("chown -R " + std::to_string(geteuid()) + " '" + work + "'"), 0);
    const std::string db = work + "/db";
    ASSERT_EQ(folder_create(db, 0755), 0);
    ASSERT_EQ(folder_create(work + "/opt/a/.scripts", 0755), 0);
    write_file(work + "/opt/a/.scripts/SUMMARY.suite-2.1.tgz", "Suite Tools\n");
    write_file(db + "/.suite-2.1.tgz.log", "/\n/bin\n/bin/a\n");
    write_file(db + "/morva_zqn_products.tgz.db",
               "<:suite-2.1.tgz:suite-2.1.tgz:" + work + "/opt/a:.suite-2.1.tgz.log:>\n"
               "<:tools:tools.tar.gz:../opt/b:.tools.tar.gz.log:>\n"
               "<:pkg-3.0.tar.gz:pkg.tar.gz:" + work + "/opt/c:.pkg.tar.gz.log:>\n"
               "<:tools:tools.tar.gz:" + work + "/elsewhere:.tools.tar.gz.log:>\n");
    ContentsProviderTgz* p = tgz();
    EXPECT_EQ(ContentsProvider::create(session.get(), "tgz"), p);
    EXPECT_EQ(p->registerFiles("suite"), 0);
    EXPECT_TRUE(p->contents()->empty()) << "a pattern lists nothing";
    ASSERT_EQ(p->registerAllFiles(), 0);
    ASSERT_EQ(p->contents()->size(), 3u);
    expect_listed(*p->contents(),
                  {
                      {"suite-2.1.tgz", "suite-2.1.tgz", work + "/opt/a", "2.1", "Suite Tools"},
                      {"tools", "tools.tar.gz", work + "/opt/b", "", "tools"},  // relative to the database
                      {"pkg-3.0.tar.gz", "pkg.tar.gz", work + "/opt/c", "3.0", "pkg-3.0.tar.gz"},
                  });
    EXPECT_EQ(p->getItemContent(p->contents()->at(0)), (std::vector<std::string>{"/", "/bin", "/bin/a"}));
    EXPECT_EQ(p->findItem("", "tools.tar.gz", "9"), p->contents()->at(1)) << "the version is not looked at";
    EXPECT_TRUE(p->coexMatch(0, "^suite-[0-9.]+\\.tgz$", 2));
    EXPECT_TRUE(p->coexMatch(0, "ProductName:^Suite", 2));
    EXPECT_EQ(p->getDBDir(), db);
    EXPECT_EQ(p->reinitContents(), 0);
    EXPECT_EQ(p->contents()->size(), 3u);
}
