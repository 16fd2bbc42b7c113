// The "pkg" kind with a stand-in pkgutil that answers from files and records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "contents_pkg.h"
#include "env_fixture.h"
#include "fileops.h"

namespace {

// Drives the pkg provider without the real macOS tool: a shell script put in pkgutil's place
// prints canned files for its queries and appends every call to a log. Package files themselves
// are never created; the tests lay out what an installed package would leave on disk and let the
// provider move it to a target. Results are then read back from the disk, the session log, the
// record database and the call log. The static helpers depend on an earlier provider operation
// having selected the script, so the order of calls within a test matters.
class ContentsPkg : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the setup would go on with a session that may not exist.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(folder_create(dir.file("fake"), 0755), 0);
        // Each call is one line of bracketed arguments, so quoting mistakes show.
        testsupport::write_file(dir.file("fake/pkgutil"),
                                "#!/bin/sh\n"
                                "F='" + dir.file("fake") + "'\n"
                                "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$F/calls\"; echo >> \"$F/calls\"\n"
                                "case \"$1\" in\n"
                                "--packages) cat \"$F/packages\" ;;\n"
                                "--pkg-info) cat \"$F/info.$2\" ;;\n"
                                "--files) cat \"$F/files.$2\" ;;\n"
                                "esac 2>/dev/null\n",
                                0755);
        set("KEST_PKGUTIL_PATH", dir.file("fake/pkgutil"));
        set("NONRPM_DB_DIR", dir.file("db"));
        // The cast is unchecked and holds only because the kind asked for is "pkg". The fixture
        // never deletes the pointer; TearDown releases the providers through the session.
        provider = static_cast<ContentsProviderPkg*>(ContentsProvider::create(session.get(), "pkg"));
        ASSERT_NE(provider, nullptr);
    }
    void TearDown() override
    {
        // Must come before the base TearDown, since it still needs the session.
        contents_release_providers(session.get());
        SessionFixture::TearDown();
    }

    // The script looks up its answers by name: "packages", "info.<id>" and "files.<id>". A later
    // call with the same name replaces the answer, which the tests use to swap in a bad file list.
    void fake(const std::string& name, const std::string& text) { testsupport::write_file(dir.file("fake/" + name), text); }
    std::string calls() const { return testsupport::read_file(dir.file("fake/calls")); }
    // The added newline ties the match to the end of a logged call, so an id that is only the
    // beginning of a longer one does not count.
    bool called(const std::string& line) const { return calls().find(line + "\n") != std::string::npos; }
    bool exists(const std::string& name) const
    {
        struct stat st;
        // lstat does not follow links, so a dangling symlink also counts as existing.
        return lstat(name.c_str(), &st) == 0;
    }
    bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
    std::string db() const { return testsupport::read_file(dir.file("db/morva_zqn_products.pkg.db")); }

    // The system's copy of package `id`: its volume and location attributes, files and directories.
    void system_package(const std::string& id, const std::vector<std::string>& lines)
    {
        // Volume and location join to the folder filled below: for id "x" they give <dir>/sys/x.
        // The version appears twice so that a test can tell which line getAttr takes.
        fake("info." + id, "package-id: " + id + "\nversion: 1.0-b\nvolume: " + dir.path() + "/\nlocation: sys/" +
                               id + "\nversion: 2.0-b\n");
        std::string list;
        for (const std::string& line : lines) {
            list += line + "\n";
            const std::string name = dir.file("sys/" + id + "/" + line);
            // A trailing slash marks a directory, as in the list pkgutil prints. Lines must not be
            // empty, because back() on an empty string is undefined.
            if (line.back() == '/') {
                folder_create(name, 0750);
            } else {
                folder_create(get_dirname(name), 0755);
                // Each file holds its own list line as text, so a test can tell which source file
                // arrived at a target path.
                testsupport::write_file(name, line);
            }
        }
        fake("files." + id, list);
    }

    ContentsProviderPkg* provider = nullptr;
};

TEST_F(ContentsPkg, RelocatesIntoTheTargetAndRemovesByTheFileList)
{
    // The apostrophe would end a single-quoted shell word, so this id shows whether arguments are
    // quoted properly.
    const std::string id = "com.morva.tool's";
    system_package(id, {"bin/", "bin/tool", "share/", "share/doc/", "share/doc/readme"});
    const std::string target = dir.file("target");
    ASSERT_EQ(provider->installFile(dir.file("pkgs/Tool.pkg"), target, id), 0) << log_text();
    // The static helpers use the pkgutil of the provider's last operation.
    EXPECT_EQ(ContentsProviderPkg::getAttr(id, "version"), "2.0-b") << "the last line of the attribute";
    EXPECT_EQ(ContentsProviderPkg::getAttr(id, "size"), "");
    EXPECT_TRUE(called("[--pkg-info][com.morva.tool's]"));
    EXPECT_TRUE(logged("Installing PKG file " + dir.file("pkgs/Tool.pkg") + " to " + target));
    EXPECT_EQ(testsupport::read_file(target + "/bin/tool"), "bin/tool");
    EXPECT_EQ(testsupport::read_file(target + "/share/doc/readme"), "share/doc/readme");
    struct stat st;
    ASSERT_EQ(stat((target + "/share/doc").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "directories take the mode of the system's copy";
    EXPECT_FALSE(exists(dir.file("sys"))) << "the emptied source directories are removed";
    // The record keeps only the base name of the package file: pkgs/Tool.pkg becomes Tool.pkg.
    EXPECT_EQ(db(), "<:" + id + ":Tool.pkg:" + target + "::>\n");
    ASSERT_EQ(provider->m_relocations.size(), 1u);
    EXPECT_EQ(provider->getDBDir(), dir.file("db"));

    // Removal by the same file list; the package is forgotten and its record dropped.
    ASSERT_EQ(provider->uninstallFile(id, "", ""), 0);
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(called("[--forget][com.morva.tool's]"));
    EXPECT_TRUE(provider->m_relocations.empty());
    EXPECT_FALSE(exists(dir.file("db/morva_zqn_products.pkg.db")));

    // A package the engine never relocated: nothing deleted, not forgotten.
    EXPECT_EQ(provider->uninstallFile("com.other", "", ""), 0);
    EXPECT_FALSE(called("[--forget][com.other]"));
}

TEST_F(ContentsPkg, RelocatesTheFolderOfASubpath)
{
    const std::string id = "com.morva.suite";
    // "Apps/Toolbox" begins with the text "Apps/Tool", so a plain prefix comparison would wrongly
    // move its file too.
    system_package(id, {"Apps/Tool/", "Apps/Tool/bin/", "Apps/Tool/bin/tool", "Apps/Toolbox/x"});
    ASSERT_EQ(provider->registerFiles("^$"), 0);  // binds the stand-in pkgutil
    const std::string target = dir.file("target");
    ASSERT_EQ(ContentsProviderPkg::relocateFile(target, id, "", "Apps/Tool"), 0) << log_text();
    // The subpath is cut from the front: Apps/Tool/bin/tool lands at bin/tool under the target.
    EXPECT_EQ(testsupport::read_file(target + "/bin/tool"), "Apps/Tool/bin/tool");
    EXPECT_FALSE(exists(dir.file("sys/" + id + "/Apps/Tool"))) << "the emptied subpath folder goes";
    EXPECT_TRUE(exists(dir.file("sys/" + id + "/Apps/Toolbox/x"))) << "only the subpath's folder moves";
    EXPECT_FALSE(exists(target + "/x"));

    // Below the subpath, a line may still not climb out: nothing moves.
    const std::string bad = "com.morva.climb";
    system_package(bad, {"Apps/Tool/", "Apps/Tool/f"});
    // The last line goes down two folders and up four, ending two levels above the package's
    // folder. It follows valid lines, so finding f still in place shows that the list is checked
    // before the first move.
    fake("files." + bad, "Apps/Tool/\nApps/Tool/f\nApps/Tool/../../../../escape\n");
    EXPECT_EQ(ContentsProviderPkg::relocateFile(dir.file("t2"), bad, "", "Apps/Tool"), -1);
    EXPECT_TRUE(logged("Apps/Tool/../../../../escape leaves the package's directory, nothing moved"));
    EXPECT_TRUE(exists(dir.file("sys/" + bad + "/Apps/Tool/f")));
}

TEST_F(ContentsPkg, RegisterFilesListsPackagesWithTheirRelocations)
{
    // The blank line must not become a package: the empty pattern further down lists three, not
    // four.
    fake("packages", "com.morva.a\ncom.morva.b\n\norg.other.c\n");
    fake("info.com.morva.a", "version: 3.1-beta\n");
    fake("info.com.morva.b", "version: 1\n");
    ASSERT_EQ(folder_create(dir.file("db"), 0755), 0);
    // Only com.morva.a has a record, so it gets a location while com.morva.b's stays empty.
    testsupport::write_file(dir.file("db/morva_zqn_products.pkg.db"), "<:com.morva.a:A.pkg:/Apps/A::>\n");

    ASSERT_EQ(provider->registerFiles("^com\\.morva\\."), 0);
    ASSERT_EQ(provider->contents()->size(), 2u);
    const ContentsItem* a = provider->contents()->at(0);
    EXPECT_EQ(a->m_name, "com.morva.a");
    EXPECT_EQ(a->m_version, "3.1-beta") << "pkgutil's version text, unchanged";
    EXPECT_EQ(a->m_location, "/Apps/A");
    EXPECT_EQ(provider->contents()->at(1)->m_location, "");
    EXPECT_TRUE(logged("ContentsProviderPkg::registerFiles: initialized pkg entry com.morva.a; 3.1-beta; /Apps/A"));
    // Part of a version is not enough: "3.1" does not find "3.1-beta".
    EXPECT_EQ(provider->findItem("", "", "3.1"), nullptr);
    EXPECT_EQ(provider->findItem("com.morva.a", "A.pkg", ""), a);
    EXPECT_EQ(provider->coexId(0), "com.morva.a");

    // Listing again adds neither packages nor relocations twice.
    ASSERT_EQ(provider->registerFiles("morva"), 0);
    EXPECT_EQ(provider->contents()->size(), 2u);
    EXPECT_EQ(provider->m_relocations.size(), 1u);
    EXPECT_EQ(provider->registerFiles("("), -1);
    EXPECT_TRUE(logged("ContentsProviderPkg::registerFiles: unable to compile regular expression."));

    ASSERT_EQ(provider->reinitContents(), 0);
    EXPECT_EQ(provider->contents()->size(), 3u) << "an empty pattern lists every package";

    fake("files.com.morva.a", "bin/\nbin/a\n");
    EXPECT_EQ(provider->getItemContent(provider->contents()->at(0)), (std::vector<std::string>{"bin/", "bin/a"}));
}

TEST_F(ContentsPkg, AFailedRelocationFailsTheInstallAndKeepsItsRecord)
{
    // "bin/gone" is in the list but not on disk: the move of that file fails after "bin/late" went.
    const std::string id = "com.morva.half";
    system_package(id, {"bin/", "bin/gone", "bin/late"});
    remove_file(dir.file("sys/" + id + "/bin/gone"), 0);
    const std::string target = dir.file("target");
    EXPECT_EQ(provider->installFile(dir.file("Half.pkg"), target, id), -1);
    EXPECT_TRUE(logged("pkg_relocate_item: can't move "));
    EXPECT_TRUE(exists(target + "/bin/late"));
    EXPECT_EQ(db(), "<:" + id + ":Half.pkg:" + target + "::>\n") << "the record stays for the rollback";
    // The record kept above still tells where the files went, which lets the removal clear a
    // half-filled target.
    ASSERT_EQ(provider->uninstallFile(id, "", ""), 0);
    EXPECT_FALSE(exists(target));

    // A file list that leads out of the package's directory moves nothing.
    const std::string bad = "com.morva.bad";
    system_package(bad, {"bin/", "bin/x"});
    // From sys/<id>, "../../outside" leads to the test directory itself, outside the package's
    // folder.
    fake("files." + bad, "bin/\nbin/x\n../../outside\n");
    EXPECT_EQ(provider->installFile(dir.file("Bad.pkg"), target, bad), -1);
    EXPECT_TRUE(exists(dir.file("sys/" + bad + "/bin/x")));
    EXPECT_FALSE(exists(target + "/bin/x"));

    // Source and target the same: recorded, nothing moved.
    system_package("com.morva.here", {"f"});
    EXPECT_EQ(provider->installFile("Here.pkg", dir.file("sys/com.morva.here"), "com.morva.here"), 0);
    EXPECT_TRUE(exists(dir.file("sys/com.morva.here/f")));
    EXPECT_EQ(ContentsProviderPkg::relocateFile(target, "", "", ""), -1);
    EXPECT_TRUE(logged("pkg_relocate_item: undefined parameter"));

    // pkgutil is run by an absolute path only.
    set("KEST_PKGUTIL_PATH", "pkgutil");
    EXPECT_EQ(provider->registerFiles(""), 0);
    EXPECT_TRUE(logged("KEST_PKGUTIL_PATH 'pkgutil' is not an absolute path, /usr/sbin/pkgutil is used"));
}

} // namespace
