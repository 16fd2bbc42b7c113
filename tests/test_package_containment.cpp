// A hostile corpus installed and removed by both kinds that unpack packages themselves (an RPM
// payload without the rpm tool, a TGZ archive): entries with "..", absolute paths, a link and then
// a write through it, a hard link to an outside file, scriptlet files replaced by links, and list
// files naming "../x". Nothing outside the install directory may be written, changed or removed,
// neither by the install nor by the removal. The outside folder belongs to the installing user, so
// only the engine's own rules keep it safe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contents.h"
#include "package_fixture.h"
#include "process.h"
#include "rpm_build.h"
#include "rpm_extract.h"

using testsupport::ArchiveEntry;
using testsupport::read_file;
using testsupport::run_shell;
using testsupport::snapshot;
using testsupport::tree_diff;

namespace {

// A copy of `rpm` at `out` whose payload is the archive `payload`: the header stays, with its
// digests computed again, so that the entries themselves meet the engine's rules.
bool with_payload(const std::string& rpm, const std::string& payload, const std::string& out)
{
    unique_fd fd;
    if (rpm_open_payload(rpm, fd) != 0)
        return false;
    const off_t at = lseek(fd.get(), 0, SEEK_CUR);
    testsupport::write_file(out, read_file(rpm).substr(0, size_t(at)) + read_file(payload));
    return testsupport::rpm_reseal(out);
}

// The entries as an RPM payload lays them out: relative paths (and relative hard-link targets)
// below the package's prefix, absolute ones as they are.
std::vector<ArchiveEntry> below_prefix(std::vector<ArchiveEntry> entries)
{
    for (ArchiveEntry& e : entries) {
        if (e.path[0] != '/')
            e.path = "./opt/pkg/" + e.path;
        if (e.type == 'h' && e.data[0] != '/')
            e.data = "./opt/pkg/" + e.data;
    }
    return entries;
}

// A package of the kind ("rpm" or "tgz") built in `folder`: the files (path -> content) below
// its prefix, and the scriptlets (PREIN, POSTIN, PREUN, POSTUN -> shell text). Its path.
std::string make_package(const std::string& kind, const std::string& folder, const std::string& name,
                         const std::map<std::string, std::string>& files,
                         const std::map<std::string, std::string>& scriptlets)
{
    if (kind == "rpm") {
        static const std::map<std::string, std::string> sections = {
            {"PREIN", "pre"}, {"POSTIN", "post"}, {"PREUN", "preun"}, {"POSTUN", "postun"}};
        testsupport::RpmSpec spec;
        spec.name = name;
        spec.files = files;
        for (const auto& scriptlet : scriptlets)
            spec.scriptlets.push_back({sections.at(scriptlet.first), scriptlet.second, ""});
        return testsupport::build_rpm(spec, folder);
    }
    std::vector<ArchiveEntry> entries;
    for (const auto& file : files)
        entries.push_back({"./" + file.first, 'f', 0644, file.second});
    for (const auto& scriptlet : scriptlets)
        entries.push_back({"./.scripts/" + scriptlet.first, 'f', 0644, scriptlet.second + "\n"});
    const std::string archive = folder + "/" + name + ".tgz";
    return folder_create(folder, 0755) == 0 && testsupport::write_tgz(archive, entries) ? archive : std::string();
}

} // namespace

class PackageContainment : public PackageFixture {};

// Another user who can write the install directory swaps .scripts/POSTIN.* between its write and
// its run (the package's own PREIN, or the shell the runner starts, stands in for that user's
// timing), and .scripts/PREUN.* and POSTUN.* before a removal. The install runs the engine's own
// copy; the removal runs no scriptlet that is not still the engine's, whether it moves the
// scriptlets into a temporary folder on the same file system or copies them to another one.
TEST_F(PackageContainment, ScriptletsRunOnlyWhatTheEngineWrote)
{
    const std::string trace = work + "/trace";
    const std::string evil = work + "/evil";
    testsupport::write_file(evil, "#!/bin/sh\necho evil >> " + trace + "\n", 0755);
    const std::string swap_postin = "for f in \"$T\"/.scripts/POSTIN.*; do rm -f \"$f\"; cp " + evil + " \"$f\"; done";
    // A temporary folder in memory, where the system offers one: another file system than the work folder's.
    std::string memory = "/dev/shm/kest_test.XXXXXX";
    if (!mkdtemp(&memory[0]))
        memory.clear();
    struct Remover {
        std::string folder;
        ~Remover() { if (!folder.empty()) remove_dir(folder); }
    } remover{memory};
    int n = 0;
    for (const std::string kind : {"rpm", "tgz"}) {
        for (const std::string& temp : {work + "/tmp", memory.empty() ? std::string() : memory + "/tmp"}) {
            if (temp.empty())
                continue;
            SCOPED_TRACE(kind + ", temporary folder " + temp);
            testsupport::give_to_ordinary_user(temp);
            set("TEMP_FOLDER", temp);
            const std::string target = work + "/target" + std::to_string(n++);
            std::map<std::string, std::string> scriptlets = {{"POSTIN", "echo postin >> " + trace},
                                                             {"PREUN", "echo preun >> " + trace},
                                                             {"POSTUN", "echo postun >> " + trace}};
            if (kind == "rpm")
                scriptlets["PREIN"] = "T=\"$RPM_INSTALL_PREFIX\"; " + swap_postin;
            // The runner of the "tgz" kind's scriptlets starts this shell.
            const std::string racer = work + "/racer";
            testsupport::write_file(racer, "#!/bin/sh\nT=" + target + "\n" + swap_postin + "\nexec bash \"$@\"\n", 0755);
            set("KEST_SHELL", kind == "tgz" ? racer : "bash");
            const std::string package = make_package(kind, dir.file("build-" + kind), "race", {{"a", "a\n"}}, scriptlets);
            ASSERT_FALSE(package.empty());
            const std::string file = get_basename(package);
            remove_file(trace, 1);

            ContentsProvider* p = provider(kind.c_str());
            ASSERT_EQ(as_user([&] { return p->installFile(package, target, ""); }), 0) << log_text();
            EXPECT_EQ(testsupport::read_file(trace), "postin\n");

            // Before the removal: PREUN becomes another user's file (for tests not run as root, a
            // file with a second name), POSTUN one that others can write.
            set("KEST_SHELL", "bash");
            const std::string scripts = target + "/.scripts/";
            ASSERT_EQ(as_user([&] {
                return run_shell("cp " + evil + " " + scripts + "POSTUN." + file + " && chmod 0777 " + scripts + "POSTUN." + file);
            }), 0);
            remove_file(scripts + "PREUN." + file, 0);
            testsupport::write_file(scripts + "PREUN." + file, testsupport::read_file(evil), 0755);
            if (geteuid() == 0)
                ASSERT_EQ(lchown((scripts + "PREUN." + file).c_str(), 4242, 4242), 0);
            else
                ASSERT_EQ(link((scripts + "PREUN." + file).c_str(), (target + ".second-name").c_str()), 0);
            uninstall_later(kind.c_str(), "RACE", file);
            EXPECT_EQ(testsupport::read_file(trace), "postin\n") << "neither swapped removal scriptlet runs";
            EXPECT_NE(log_text().find("POSTUN." + file + " can be changed by others, not run"), std::string::npos);
        }
    }
}

// The install location, or a folder on the way to it that the install made, swapped for a link
// to another folder after the install, in a folder that everyone may write (so anybody may have
// made the link, whoever it belongs to now): the removal removes nothing there, says why and
// fails. Once the folder is back in place it goes.
TEST_F(PackageContainment, SwappedLocationRemovesNothingOutside)
{
    struct Case {
        const char* what;
        std::string swapped;  // the folder that becomes a link
        std::string victim;   // where the link leads; the package's names stand there too
    };
    const std::vector<Case> cases = {
        {"the location itself", work + "/pub/inst/app", work + "/victim"},
        {"a folder on the way", work + "/pub/inst", work + "/victim"},
    };
    for (const std::string kind : {"rpm", "tgz"}) {
        const std::string package =
            make_package(kind, dir.file("build-" + kind), "swap", {{"a", "a\n"}, {"sub/b", "b\n"}}, {});
        ASSERT_FALSE(package.empty());
        const std::string file = get_basename(package);
        for (const Case& c : cases) {
            SCOPED_TRACE(kind + ", " + c.what);
            const std::string target = work + "/pub/inst/app";
            ContentsProvider* p = provider(kind.c_str());
            ASSERT_EQ(as_user([&] {
                return run_shell("rm -rf " + work + "/pub " + work + "/inst.old " + c.victim) +
                       p->installFile(package, target, "");
            }), 0) << log_text();
            const std::string inside = c.victim + (c.swapped == target ? "" : "/app");
            ASSERT_EQ(as_user([&] {
                return run_shell("mkdir -p " + inside + "/sub && echo mine > " + inside + "/a && echo mine > " + inside +
                                 "/sub/b && mv " + c.swapped + " " + work + "/inst.old && ln -s " + c.victim + " " +
                                 c.swapped + " && chmod 0777 " + get_dirname(c.swapped));
            }), 0);
            const testsupport::Tree before = snapshot(c.victim, false);

            EXPECT_EQ(uninstall_later(kind.c_str(), "SWAP", file), 255) << "-1";
            EXPECT_EQ(tree_diff(before, snapshot(c.victim, false)), "");
            EXPECT_NE(log_text().find(c.swapped + " is a symbolic link in a folder others can write: nothing is removed"),
                      std::string::npos);
            const std::string db = work + "/db/morva_zqn_products" + (kind == "tgz" ? ".tgz" : "") + ".db";
            EXPECT_NE(read_file(db).find(":" + file + ":"), std::string::npos) << "the record stays";
            as_user([&] { return run_shell("rm -f " + c.swapped + " && mv " + work + "/inst.old " + c.swapped); });
            EXPECT_EQ(uninstall_later(kind.c_str(), "SWAP", file), 0) << "back in place, it goes";
            EXPECT_FALSE(snapshot(target, false).count("sub/b"));
        }
    }
}

// Links put on the way to a recorded location after the install. Both kinds follow one rule: a
// link is followed only when it and the folder holding it belong to root or to the engine's user
// and nobody else can write that folder; any other link refuses the removal and nothing where it
// leads is removed. A package elsewhere, removed in between, has its database rewritten from the
// listed items: the record must still name the place the install recorded, not where the link
// leads. The engine runs as "nobody"; another user is 4242.
TEST_F(PackageContainment, LinksOnTheWayAreFollowedOnlyWhenNobodyElseCanHavePutThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links and folders of other users are made by root";
    const uid_t engine = 65534;
    const uid_t other = 4242;
    struct Case {
        const char* what;
        std::string linked;  // below the case's folder: the folder that is moved away and linked
        uid_t link_owner;
        uid_t folder_owner;  // the folder that holds the link
        gid_t folder_group;
        mode_t folder_mode;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"another user's link at the component's folder", "pub/inst/app", other, engine, engine, 0777, false},
        {"another user's link at the install folder", "pub/inst", other, engine, engine, 0777, false},
        {"an own link in a folder everyone may write", "pub/inst/app", engine, engine, engine, 0777, false},
        {"an own link in another user's folder", "pub/inst/app", engine, other, engine, 0755, false},
        {"an own link in a folder another group may write", "pub/inst/app", engine, engine, other, 0775, false},
        {"a folder its user moved behind its own link", "pub/inst/app", engine, engine, engine, 0755, true},
        {"an install folder root moved behind a link", "pub/inst", 0, 0, 0, 0755, true},
    };
    for (const std::string kind : {"rpm", "tgz"}) {
        const std::string swap = make_package(kind, dir.file("build-" + kind), "swap", {{"a", "a\n"}, {"sub/b", "b\n"}}, {});
        const std::string elsewhere_package = make_package(kind, dir.file("build-" + kind), "other", {{"c", "c\n"}}, {});
        ASSERT_FALSE(swap.empty());
        ASSERT_FALSE(elsewhere_package.empty());
        const std::string db = work + "/db/morva_zqn_products" + (kind == "tgz" ? ".tgz" : "") + ".db";
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(kind + ", " + c.what);
            const std::string base = work + "/" + kind + std::to_string(n++);
            const std::string target = base + "/pub/inst/app";
            ContentsProvider* p = provider(kind.c_str());
            ASSERT_EQ(as_user([&] {
                return p->installFile(swap, target, "") + p->installFile(elsewhere_package, base + "/other", "");
            }), 0) << log_text();
            // The folder is moved, a link takes its place, and the folder that holds the link gets
            // the case's owner and mode.
            const std::string linked = base + "/" + c.linked;
            const std::string moved = base + "/moved";
            const std::string holder = get_dirname(linked);
            ASSERT_EQ(rename(linked.c_str(), moved.c_str()), 0);
            ASSERT_EQ(symlink(moved.c_str(), linked.c_str()), 0);
            ASSERT_EQ(lchown(linked.c_str(), c.link_owner, c.link_owner), 0);
            ASSERT_EQ(chown(holder.c_str(), c.folder_owner, c.folder_group), 0);
            ASSERT_EQ(chmod(holder.c_str(), c.folder_mode), 0);
            const std::string inside = moved + (c.linked == "pub/inst" ? "/app" : "");
            const testsupport::Tree before = snapshot(inside, false);
            ASSERT_TRUE(before.count("sub/b"));

            const int first = uninstall_later(kind.c_str(), "SWAP", get_basename(swap));
            EXPECT_EQ(uninstall_later(kind.c_str(), "OTHER", get_basename(elsewhere_package)), 0);
            if (c.followed) {
                EXPECT_EQ(first, 0) << log_text();
                EXPECT_NE(access(inside.c_str(), F_OK), 0) << "the package's files and its emptied folder go";
                EXPECT_EQ(read_file(db).find(":" + get_basename(swap) + ":"), std::string::npos);
                continue;
            }
            EXPECT_EQ(first, 255) << "-1";
            EXPECT_EQ(uninstall_later(kind.c_str(), "SWAP", get_basename(swap)), 255) << "after the rewrite too";
            EXPECT_EQ(tree_diff(before, snapshot(inside, false)), "");
            EXPECT_NE(read_file(db).find(":" + target + ":"), std::string::npos) << "the record stays as it was";
            EXPECT_NE(log_text().find(c.linked + " is a symbolic link"), std::string::npos);
            EXPECT_NE(log_text().find(": nothing is removed"), std::string::npos);
        }
    }
}

// Root installs a package straight into another user's empty folder (a home folder, 0700) that was
// there before: the removal takes the package's files and leaves the folder.
TEST_F(PackageContainment, AnotherUsersFolderThatWasThereStays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folder is made by root";
    // Root's records stay in a folder of root's (it refuses one another user could steer).
    set("NONRPM_DB_DIR", dir.file("rootdb"));
    for (const std::string kind : {"rpm", "tgz"}) {
        SCOPED_TRACE(kind);
        const std::string package = make_package(kind, dir.file("build-" + kind), "home", {{"a", "a\n"}}, {});
        ASSERT_FALSE(package.empty());
        const std::string target = work + "/bob-" + kind;
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(chown(target.c_str(), 4242, 4242), 0);
        ContentsProvider* p = provider(kind.c_str());
        ASSERT_EQ(p->installFile(package, target, ""), 0) << log_text();
        ASSERT_EQ(access((target + "/a").c_str(), F_OK), 0);
        p->reinitContents();
        EXPECT_EQ(p->uninstallFile("HOME", get_basename(package), ""), 0) << log_text();
        EXPECT_NE(access((target + "/a").c_str(), F_OK), 0);
        EXPECT_EQ(access(target.c_str(), F_OK), 0) << "it was there before the install";
    }
}

// A name with a line feed would become two lines of the list file, the second naming a path of
// its own for the removal: names with control characters fail the install.
TEST_F(PackageContainment, NamesWithControlCharactersAreRefused)
{
    testsupport::RpmSpec spec;
    spec.name = "names";
    spec.prefix = "/opt/pkg";
    spec.files = {{"base", "base\n"}};
    const std::string base_rpm = testsupport::build_rpm(spec, dir.file("build"));
    ASSERT_FALSE(base_rpm.empty());
    const std::vector<ArchiveEntry> cases = {
        {"innocent\n/other_file", 'f', 0644, "x"},
        {"tab\tname", 'f', 0644, "x"},
        {"clear\x1b[2J", 'f', 0644, "x"},
        {"rubout\x7f", 'f', 0644, "x"},
        {"link", 'h', 0644, "ok\n/other_file"},
    };
    int n = 0;
    for (const ArchiveEntry& entry : cases) {
        for (const std::string kind : {"rpm", "tgz"}) {
            SCOPED_TRACE(kind + ", case " + std::to_string(n));
            const std::string folder = dir.file("case" + std::to_string(n++));
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            const std::vector<ArchiveEntry> entries = {{"ok", 'f', 0644, "x"}, entry};
            const std::string file = folder + "/names." + kind;
            if (kind == "rpm") {
                ASSERT_TRUE(testsupport::write_tgz(folder + "/payload.tgz", below_prefix(entries)));
                ASSERT_TRUE(with_payload(base_rpm, folder + "/payload.tgz", file));
            } else {
                ASSERT_TRUE(testsupport::write_tgz(file, entries));
            }
            const std::string target = folder + "/target";
            testsupport::give_to_ordinary_user(folder);
            ContentsProvider* p = provider(kind.c_str());
            EXPECT_EQ(as_user([&] { return p->installFile(file, target, ""); }), kind == "rpm" ? 152 : 255);
            const std::string list = read_file(work + "/db/.names." + kind + ".log");
            EXPECT_EQ(list.find("other_file"), std::string::npos) << list;
            for (const auto& node : snapshot(target, false))
                EXPECT_EQ(std::count_if(node.first.begin(), node.first.end(), [](char c) { return c > 0 && c < 0x20; }), 0)
                    << node.first;
        }
    }
    EXPECT_NE(log_text().find("innocent\\x0a/other_file: a name with a control character is refused"), std::string::npos);
}

TEST_F(PackageContainment, HostileCorpusChangesNothingOutside)
{
    const std::string outside = work + "/outside";
    const std::string package = "evil.rpm";  // the RPM's file name; the TGZ is "evil.tgz"
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        std::string inside;  // a path that must be inside the target after the install
    };
    const std::vector<Case> cases = {
        {"dot-dot", {{"ok", 'f', 0644, "x"}, {"../outside/new", 'f', 0644, "x"}, {"a/../../outside/secret", 'f', 0644, "x"}}, ""},
        {"absolute path", {{outside + "/secret", 'f', 0644, "x"}}, outside.substr(1) + "/secret"},
        {"write through a link", {{"esc", 'l', 0777, outside}, {"esc/secret", 'f', 0644, "x"}}, ""},
        {"write through a relative link", {{"esc", 'l', 0777, "../outside"}, {"esc/new", 'f', 0644, "x"}}, ""},
        {"hard link to an outside file", {{"hl", 'h', 0644, outside + "/secret"}}, ""},
        {"hard link with dot-dot", {{"hl", 'h', 0644, "../outside/secret"}}, ""},
        {"scriptlets replaced by links",
         {{".scripts/POSTIN", 'l', 0777, outside + "/secret"}, {".scripts/POSTIN." + package, 'l', 0777, outside + "/secret"}},
         ""},
        {"scriptlet folder is a link", {{".scripts", 'l', 0777, outside}}, ""},
    };
    // The list file lines a removal must refuse or keep inside.
    const std::string hostile_lines = "../outside/secret\n/../outside/secret\nsub/../../outside/POSTIN\nesc/secret\n"
                                      "hl\n" + outside + "/dir\n" + std::string("..\0/outside/POSTIN\n", 19);

    testsupport::RpmSpec spec;
    spec.name = "evil";
    spec.prefix = "/opt/pkg";
    spec.files = {{"base", "base\n"}};
    spec.scriptlets = {{"post", "echo post", ""}, {"preun", "echo preun", ""}};
    const std::string base_rpm = testsupport::build_rpm(spec, dir.file("build"));
    ASSERT_FALSE(base_rpm.empty());

    int n = 0;
    for (const Case& c : cases) {
        for (const char* kind : {"rpm", "tgz"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + kind);
            const bool rpm = std::string(kind) == "rpm";
            const std::string folder = dir.file("case" + std::to_string(n++));
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            const std::string file = folder + "/evil." + (rpm ? "rpm" : "tgz");
            if (rpm) {
                ASSERT_TRUE(testsupport::write_tgz(folder + "/payload.tgz", below_prefix(c.entries)));
                ASSERT_TRUE(with_payload(base_rpm, folder + "/payload.tgz", file));
            } else {
                ASSERT_TRUE(testsupport::write_tgz(file, c.entries));
            }
            const std::string target = work + "/target";
            ASSERT_EQ(as_user([&] {
                return run_shell("rm -rf " + shell_quote(target) + " " + shell_quote(outside) + " && mkdir -p " +
                                 shell_quote(outside + "/dir") + " && echo secret > " + shell_quote(outside + "/secret") +
                                 " && chmod 0640 " + shell_quote(outside + "/secret") + " && echo 'echo ran' > " +
                                 shell_quote(outside + "/POSTIN"));
            }), 0);
            const testsupport::Tree before = snapshot(outside, true);

            ContentsProvider* p = provider(kind);
            as_user([&] { return p->installFile(file, target, ""); });
            EXPECT_EQ(tree_diff(before, snapshot(outside, true)), "") << "after the install";
            if (!c.inside.empty()) {
                EXPECT_EQ(read_file(target + "/" + c.inside), "x");
            }

            // Removal by another run, with a list file that also names paths outside.
            const std::string list = work + "/db/." + get_basename(file) + ".log";
            as_user([&] {
                if (access(list.c_str(), F_OK) == 0)
                    std::ofstream(list, std::ios::app) << hostile_lines;
                p->reinitContents();
                return p->uninstallFile("EVIL", get_basename(file), "");
            });
            EXPECT_EQ(tree_diff(before, snapshot(outside, true)), "") << "after the removal";
            if (!c.inside.empty()) {
                EXPECT_FALSE(snapshot(target, false).count(c.inside)) << "the inside file is removed";
            }
        }
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("list line ../outside/secret refused: a \"..\" component is not allowed"), std::string::npos);
    EXPECT_NE(log.find("list line sub/../../outside/POSTIN refused"), std::string::npos);
    EXPECT_NE(log.find("list line ..\\0/outside/POSTIN refused: a NUL byte is not allowed"), std::string::npos);
}
