// The walk-through package of docs/packages.md (examples/minimal, assembled by the build into
// <build>/examples/minimal): copied into a temporary folder, installed silently by an ordinary user
// into a folder of its home, as the walk-through does, and removed again, with every folder the
// installation made.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "fileops.h"
#include "process.h"
#include "rpm_build.h"
#include "test_support.h"
#include "walkthrough_package.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

const std::string kBuilt = std::string(ENGINE_BINARY_DIR) + "/examples/minimal";

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// What a program file holds, as far as its ELF headers tell: the names of its sections and of the
// symbols it exports (its dynamic symbol table). `ok` is false for anything but a 64-bit ELF file
// whose tables lie inside it.
struct ElfContents {
    bool ok = false;
    size_t size = 0;
    std::set<std::string> sections;
    std::set<std::string> exported;
};

ElfContents read_elf(const std::string& file)
{
    ElfContents elf;
    const std::string data = read_file(file);
    elf.size = data.size();
    auto fits = [&](uint64_t offset, uint64_t length) { return offset <= data.size() && length <= data.size() - offset; };
    Elf64_Ehdr header;
    if (!fits(0, sizeof header))
        return elf;
    std::memcpy(&header, data.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
        !fits(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)))
        return elf;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), data.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    auto name_in = [&](const Elf64_Shdr& table, uint64_t at) {
        if (!fits(table.sh_offset, table.sh_size) || at >= table.sh_size)
            return std::string();
        const char* start = data.data() + table.sh_offset + at;
        return std::string(start, strnlen(start, table.sh_size - at));
    };
    for (const Elf64_Shdr& section : sections) {
        elf.sections.insert(name_in(sections[header.e_shstrndx], section.sh_name));
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size() ||
            !fits(section.sh_offset, section.sh_size))
            continue;
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, data.data() + section.sh_offset + at, sizeof symbol);
            if (symbol.st_shndx != SHN_UNDEF)
                elf.exported.insert(name_in(sections[section.sh_link], symbol.st_name));
        }
    }
    elf.ok = true;
    return elf;
}

TEST(MinimalPackage, InstallsAndRemovesSilentlyAsAnOrdinaryUser)
{
    if (!exists(kBuilt + "/setup/install.cab"))
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    TempDir dir;
    const std::string home = dir.file("home");
    // The suite goes two levels below a folder of the user's, which stays after the uninstall.
    ASSERT_EQ(run_shell("cp -R '" + kBuilt + "' '" + dir.file("pkg") + "' && mkdir -p '" + home + "/opt'"), 0);
    const std::string suite = home + "/opt/tools/hello";
    write_file(dir.file("pkg/answers.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + suite + "\nCOMPONENTS=ALL\n");
    if (geteuid() == 0) {
        ASSERT_EQ(run_shell("chown -R 65534:65534 '" + dir.path() + "'"), 0);
    }

    // Tests run side by side as one user: the detection of other installers is left out here, or
    // the package would stop at its start for another test's engine.
    auto engine = [&](const std::string& args) {
        return testsupport::as_ordinary_user([&] {
            return run_shell("cd '" + dir.file("pkg") + "' && env HOME='" + home +
                             "' MORVA_STATISTICS_DISABLE=1 ./setup/engine/install " + args +
                             " --ignore_marker_file >out.txt 2>err.txt </dev/null");
        });
    };
    auto out = [&] { return read_file(dir.file("pkg/out.txt")) + read_file(dir.file("pkg/err.txt")); };

    ASSERT_EQ(engine("--silent answers.cfg"), 0) << out();
    EXPECT_EQ(out(), "Hello Suite 1.0 installed into " + suite + "\n");
    EXPECT_TRUE(exists(suite + "/bin/hello")) << "the RPM package's file";
    EXPECT_EQ(read_file(suite + "/bin/.hello-home"), suite + "\n") << "its %post ran with the folder";
    EXPECT_TRUE(exists(suite + "/bin/hello-tool")) << "the archive's file";
    EXPECT_EQ(read_file(suite + "/etc/hello-tool.conf"), "prefix=" + suite + "/\n") << "its POSTIN ran";
    const std::string data = home + "/morva/.kest/" + get_hostname();
    EXPECT_TRUE(exists(data + "/db/morva_zqn_products.db")) << "the package database of the user";

    ASSERT_EQ(engine("--silent answers.cfg --KEST_MODE uninstall"), 0) << out();
    EXPECT_EQ(out(), "Hello Suite removed from " + suite + "\n");
    EXPECT_FALSE(exists(suite)) << "the emptied folder goes too";
    EXPECT_FALSE(exists(data + "/settings"));
    EXPECT_FALSE(exists(data + "/markers"));
    EXPECT_FALSE(exists(home + "/opt/tools")) << "the installation made it";
    EXPECT_FALSE(exists(home + "/morva")) << "the installer data folder and those above it";
    EXPECT_TRUE(exists(home + "/opt")) << "it was there before";
    // The runs asked the machine's rpm tool (where there is one) whether it keeps a database: it
    // keeps none of this user's, and none was made ("~/.rpmdb" of Debian's rpm).
    EXPECT_FALSE(exists(home + "/.rpmdb"));
}

// An install folder that stood there before, empty, of any mode (a user's private 0700, a group's
// 2770, a shared 1777): the install keeps its mode, and the uninstall, or the rollback of an install
// whose archive cannot be unpacked, leaves it as it was; a folder the install made goes with the suite.
// The walk-through builds its package with `bash examples/minimal/build.sh build/cabpack
// build/install out`: an output folder named from the working folder does as well as a whole path.
TEST(MinimalPackage, TheBuildScriptTakesAnOutputFolderNamedFromTheWorkingFolder)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    TempDir dir;
    EXPECT_EQ(run_shell("cd " + walkthrough::quote(dir.path()) + " && bash " +
                        walkthrough::quote(walkthrough::kSources + "/build.sh") + " " +
                        walkthrough::quote(std::string(ENGINE_BINARY_DIR) + "/cabpack") + " " +
                        walkthrough::quote(walkthrough::kBuilt + "/setup/engine/install") + " out >build.log 2>&1"),
              0)
        << read_file(dir.file("build.log"));
    for (const char* file : {"packages/hello-core-1.0-1.noarch.rpm", "packages/hello-tool-1.0.tgz", "setup/install.cab",
                             "setup/engine/install"})
        EXPECT_TRUE(exists(dir.file(std::string("out/") + file))) << file;
}

TEST(MinimalPackage, AnInstallFolderThatStoodThereOutlivesTheUninstall)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    struct Case {
        mode_t mode;  // 0: the install makes the folder
        bool rolled_back;
    };
    const Case cases[] = {{0700, false}, {02770, false}, {01777, false}, {0, false}, {0700, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.rolled_back ? " rolled back" : ""));
        walkthrough::Package w;
        if (c.mode) {
            ASSERT_EQ(mkdir(w.suite().c_str(), 0700), 0);
            ASSERT_EQ(chmod(w.suite().c_str(), c.mode), 0);
            write_file(w.pkg() + "/answers.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + w.suite() +
                                                     "\nCOMPONENTS=ALL\nCONTINUE_WITH_INSTALLDIR_OVERWRITE=yes\n");
        }
        auto mode_of = [&] {
            struct stat st {};
            return lstat(w.suite().c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
        };
        if (c.rolled_back) {
            // The archive, installed after the RPM package, is cut short.
            write_file(w.pkg() + "/packages/hello-tool-1.0.tgz", "not an archive");
            EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.out() << w.err();
            EXPECT_NE(w.log().find("kest_uninstall_selected_products: uninstall component hello_core"),
                      std::string::npos);
            EXPECT_FALSE(exists(w.home() + "/morva")) << "no record of an installation taken back, no folder of it";
        } else {
            ASSERT_EQ(w.run("--silent answers.cfg"), 0) << w.out() << w.err();
            EXPECT_TRUE(exists(w.suite() + "/bin/hello"));
            if (c.mode) {
                EXPECT_EQ(mode_of(), c.mode) << "the install keeps the folder's mode";
            }
            ASSERT_EQ(w.run("--silent answers.cfg --KEST_MODE uninstall"), 0) << w.out() << w.err();
            EXPECT_EQ(w.out(), "Hello Suite removed from " + w.suite() + "\n");
        }
        EXPECT_EQ(mode_of(), c.mode) << (c.mode ? "the folder stays, as it was" : "the folder the install made goes");
        EXPECT_EQ(run_shell("test -z \"$(ls -A " + walkthrough::quote(w.suite()) + " 2>/dev/null)\""), 0)
            << "nothing of the suite is left in it";
    }
}

// An install folder named from the home, "~" or "~/..." at its start, is the user's home, whether
// the answer file or --install_dir names it: the suite lies there, the closing lines name it so,
// and nothing goes below a folder "~" in the working folder. The uninstall removes it all again.
TEST(MinimalPackage, AnInstallFolderNamedFromTheHomeLiesInTheHome)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    struct Case {
        const char* what;
        const char* answers;  // beside ACCEPT_EULA and COMPONENTS
        const char* options;
        const char* folder;   // below the home
    };
    const Case cases[] = {
        {"the answer file", "KEST_INSTALL_DIR=~/app\n", "", "app"},
        {"--install_dir", "", "--install_dir '~/app2'", "app2"},
        {"--install_dir, the home itself", "", "--install_dir '~' ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        walkthrough::Package w;
        const std::string suite = *c.folder ? w.home() + "/" + c.folder : w.home();
        write_file(w.pkg() + "/home.cfg", std::string("ACCEPT_EULA=accept\nCOMPONENTS=ALL\n") + c.answers +
                                              (*c.folder ? "" : "CONTINUE_WITH_INSTALLDIR_OVERWRITE=yes\n"));
        ASSERT_EQ(w.run("--silent home.cfg " + std::string(c.options)), 0) << w.out() << w.err();
        EXPECT_NE(w.out().find("Hello Suite 1.0 installed into " + suite + "\n"), std::string::npos) << w.out();
        EXPECT_TRUE(exists(suite + "/bin/hello"));
        EXPECT_EQ(read_file(suite + "/etc/hello-tool.conf"), "prefix=" + suite + "/\n") << "its POSTIN ran there";
        EXPECT_FALSE(exists(w.pkg() + "/~")) << "nothing in the working folder";
        ASSERT_EQ(w.run("--silent home.cfg --KEST_MODE uninstall " + std::string(c.options)), 0) << w.out() << w.err();
        EXPECT_EQ(w.out(), "Hello Suite removed from " + suite + "\n");
        EXPECT_FALSE(exists(suite + "/bin/hello"));
    }
}


namespace {

// The tar stream of the archive `file` made again by `change` (gzip-compressed as before).
void change_tar(const std::string& file, const std::function<void(std::string&)>& change)
{
    ASSERT_EQ(run_shell("gzip -dc " + walkthrough::quote(file) + " >" + walkthrough::quote(file + ".tar")), 0);
    std::string tar = read_file(file + ".tar");
    change(tar);
    write_file(file + ".tar", tar);
    ASSERT_EQ(run_shell("gzip -c " + walkthrough::quote(file + ".tar") + " >" + walkthrough::quote(file) + " && rm " +
                        walkthrough::quote(file + ".tar")),
              0);
}

// Gives the RPM package `file` the name `name`, as long as its own, in its header's name entry, its
// digests computed again: a name rpmbuild would never write.
void rename_rpm(const std::string& file, const std::string& name)
{
    ASSERT_TRUE(testsupport::rpm_rename(file, "hello-core", name)) << file;
}

} // namespace

// A package file that is damaged (an RPM package with 21 bytes overwritten at three quarters of it,
// in its header; an archive whose last bytes, its check values, are overwritten; an archive whose
// tar stream has a header with a wrong checksum), or that holds an entry the packager got wrong
// ("../evil", a name the database record cannot hold: in the RPM header, or the package list of an
// archive), is installed by no part: the run fails naming the file and what is wrong with it
// (the entry, the name), and nothing of the suite stays, no file and no record. The line that says the run
// removes what it installed shows only where it installed something (the core, before the tool).
TEST(MinimalPackage, ADamagedOrWrongPackageFileInstallsNothingAndIsNamed)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const char* const rpm = "hello-core-1.0-1.noarch.rpm";
    const char* const tgz = "hello-tool-1.0.tgz";
    struct Case {
        const char* what;
        const char* file;
        std::function<void(walkthrough::Package& w, const std::string& path)> make;
        std::string said;  // after "the package file PATH "
        bool taken_back;   // something the run installed is removed again
    };
    const Case cases[] = {
        {"an RPM header overwritten", rpm, nullptr, "is damaged: ", false},
        {"an archive's check values overwritten", tgz,
         [](walkthrough::Package&, const std::string& path) {
             const std::string bytes = read_file(path);
             write_file(path, std::string(bytes).replace(bytes.size() - 8, 8, std::string(8, 'X')));
         },
         "is damaged: ", true},
        {"a tar header with a wrong checksum", tgz,
         [](walkthrough::Package&, const std::string& path) {
             change_tar(path, [](std::string& tar) {
                 // The last entry's header: each header's size field says how far the next one is.
                 size_t last = 0;
                 for (size_t at = 0; at + 512 <= tar.size() && tar[at] != '\0';) {
                     last = at;
                     const size_t size = std::stoul(tar.substr(at + 124, 12), nullptr, 8);
                     at += 512 + (size + 511) / 512 * 512;
                 }
                 ASSERT_GT(last, 0u);
                 tar.replace(last + 148, 6, "777777");
             });
         },
         "is damaged: Damaged tar archive", true},
        {"an entry \"..\" after the others", tgz,
         [](walkthrough::Package&, const std::string& path) {
             // GNU tar keeps the name as it is given with -P.
             const std::string name = get_basename(path);
             ASSERT_EQ(run_shell("cd " + walkthrough::quote(get_dirname(path)) + " && gzip -dc " + name +
                                 " >t.tar && mkdir sub && echo x >evil && cd sub && tar -rPf ../t.tar ../evil && "
                                 "cd .. && gzip -c t.tar >" + name + " && rm -r t.tar sub evil"),
                       0);
         },
         "cannot be unpacked: ../evil: a path with a \"..\" component is refused", true},
        {"an RPM package named with a \":\"", rpm,
         [](walkthrough::Package&, const std::string& path) { rename_rpm(path, "hello:core"); },
         "is refused: its name \"hello:core\" holds \":\"", false},
        {"an RPM package whose NAME is not the product code the media gives", rpm,
         [](walkthrough::Package& w, const std::string&) { walkthrough::misname_core(w); }, walkthrough::kMisnamedCore,
         false},
        {"an archive named with a control character and a \"/\" in the package list", tgz,
         [](walkthrough::Package& w, const std::string&) {
             w.edit("mediaconfig.xml", "<RPMProductCode>hello-tool<", "<RPMProductCode>hello/\ttool<");
             ASSERT_EQ(w.rebuild(), 0) << w.build_log();
         },
         "is refused: its name \"hello/\\x09tool\" holds \"/\" and a control character", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        walkthrough::Package w;
        const std::string path = w.pkg() + "/packages/" + c.file;
        if (c.make) {
            ASSERT_NO_FATAL_FAILURE(c.make(w, path));
        } else {
            ASSERT_NO_FATAL_FAILURE(walkthrough::damage_package(w, c.file));
        }
        EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.out() << w.err();
        const std::string said = walkthrough::one_line(w.out() + w.err());
        EXPECT_NE(said.find("the package file " + path + " " + c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("installed into"), std::string::npos) << said;
        EXPECT_EQ(said.find("Removing the components installed so far") != std::string::npos, c.taken_back) << said;
        EXPECT_EQ(run_shell("test -z \"$(ls -A " + walkthrough::quote(w.suite()) + " 2>/dev/null)\""), 0)
            << "nothing of the suite is left";
        EXPECT_FALSE(exists(w.home() + "/morva")) << "no record of it";
    }
}

// Once the closing line is on the screen the run's result stands: a SIGTERM or SIGHUP that comes
// then (sent by the closing line's own plug-in once it printed, or at the run's clean-up) changes
// neither the exit code nor the log's exit-code line, and what the run does at its end is done; an
// uninstall's records, its folder record among them, are gone before its closing line, so that a
// run killed right after it leaves none. One that comes as the uninstall's loop removes its folder
// record waits for the result the same way: the end of the run still removes the folders the
// record named.
TEST(MinimalPackage, ASignalAfterTheClosingLineChangesNothing)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    struct Case {
        const char* what;
        bool uninstall;
        const char* from_plugin;  // the signal the closing line's plug-in sends once it printed ("" none)
        int at_cleanup;           // the signal sent at `point` (0 none)
        int code;
        const char* point = "unlinkat:shellexec_script:1";  // the clean-up of the run's files
    };
    const Case cases[] = {
        {"SIGTERM from the install's closing plug-in", false, "TERM", 0, 0},
        {"SIGHUP at the install's clean-up", false, "", SIGHUP, 0},
        {"SIGHUP from the uninstall's closing plug-in", true, "HUP", 0, 0},
        {"SIGTERM at the uninstall's clean-up", true, "", SIGTERM, 0},
        {"SIGKILL from the uninstall's closing plug-in", true, "KILL", 0, 128 + SIGKILL},
        {"SIGTERM as the uninstall's loop removes the folder record", true, "", SIGTERM, 0, "unlink:.folders$:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        walkthrough::Package w;
        if (c.uninstall) {
            ASSERT_EQ(w.run("--silent answers.cfg"), 0) << w.out() << w.err();
        }
        if (*c.from_plugin) {
            // The closing line's function, then the signal to the engine that runs it.
            w.rewrite("bash_functions.sh", [&](const std::string& text) {
                return text + "\neval \"hello_finish_shown() $(declare -f HELLO_FINISH | tail -n +2)\"\n"
                              "HELLO_FINISH() { hello_finish_shown \"$@\"; kill -s " +
                       c.from_plugin + " \"$PPID\"; sleep 1; }\n";
            });
        }
        const std::string env = c.at_cleanup ? walkthrough::killed_at(c.point) +
                                                   " KILL_SIGNAL=" + std::to_string(c.at_cleanup)
                                             : std::string("MORVA_STATISTICS_DISABLE=1");
        EXPECT_EQ(w.run(std::string("--silent answers.cfg") + (c.uninstall ? " --KEST_MODE uninstall" : ""), "", env),
                  c.code)
            << w.out() << w.err() << w.log();
        EXPECT_EQ(w.out(), c.uninstall ? "Hello Suite removed from " + w.suite() + "\n"
                                       : "Hello Suite 1.0 installed into " + w.suite() + "\n");
        const std::string log = w.log();
        const std::string data = w.home() + "/morva/.kest/" + get_hostname();
        if (c.code == 0) {
            EXPECT_NE(log.find("signal has been got"), std::string::npos) << log;
            EXPECT_NE(log.find("Exit code is 0\n"), std::string::npos) << log;
            EXPECT_EQ(log.find("Exit code is 1"), std::string::npos) << log;
            EXPECT_NE(log.find("Logging finished"), std::string::npos) << "the run's end is done";
            EXPECT_EQ(exists(data + "/markers/6a1c0de5-2b7a-4d11-8c3e-00000000a001"), !c.uninstall);
            if (c.uninstall) {
                EXPECT_FALSE(exists(w.home() + "/morva")) << "the folders the installation made stay";
            }
        }
        if (c.uninstall) {
            EXPECT_EQ(run_shell("test -z \"$(ls -A " + walkthrough::quote(data + "/settings") + " 2>/dev/null)\""), 0)
                << "the uninstall's records are gone";
            EXPECT_FALSE(exists(data + "/markers/6a1c0de5-2b7a-4d11-8c3e-00000000a001"));
        }
    }
}

// A signal that comes before the log is open (as the log file is made) ends the run once it is,
// as at any other moment: by the signal, or cancelled for an interrupt with no answer to read, and
// the log closes with the exit code.
TEST(MinimalPackage, ASignalBeforeTheLogIsOpenEndsTheRunWithItsLogLine)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    for (const auto& c : {std::pair<int, int>{SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}, {SIGINT, 4}}) {
        SCOPED_TRACE(c.first);
        walkthrough::Package w;
        EXPECT_EQ(w.run("--silent answers.cfg", "",
                        walkthrough::killed_at("openat:install.log:1") + " KILL_SIGNAL=" + std::to_string(c.first)),
                  c.second)
            << w.out() << w.err();
        EXPECT_NE(w.log().find("Exit code is " + std::to_string(c.second) + "\n"), std::string::npos) << w.log();
        EXPECT_FALSE(exists(w.suite())) << "nothing is installed";
    }
}

// A removal that fails for some components (a folder of the suite nobody may write in) ends with
// the warning code 3, and the closing line says where the suite is and which components are left.
// The suite is still installed: its marker, which the removal took away first, is back.
TEST(MinimalPackage, APartialRemovalSaysWhatItLeft)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package w;
    ASSERT_EQ(w.run("--silent answers.cfg"), 0) << w.out() << w.err();
    ASSERT_EQ(chmod((w.suite() + "/bin").c_str(), 0555), 0);
    EXPECT_EQ(w.run("--silent answers.cfg --KEST_MODE uninstall"), 3) << w.out() << w.err();
    EXPECT_EQ(w.out(), "Hello Suite partly removed from " + w.suite() +
                           "; not removed: hello_tool, hello_core (see install.log)\n")
        << w.err();
    EXPECT_TRUE(exists(w.suite() + "/bin/hello"));
    EXPECT_TRUE(exists(w.home() + "/morva/.kest/" + get_hostname() + "/markers/6a1c0de5-2b7a-4d11-8c3e-00000000a001"));
    chmod((w.suite() + "/bin").c_str(), 0755);
}

// A HOME whose name holds a "$" that opens nothing is taken as it is: the installer data folder
// lies in it, and nowhere else.
TEST(MinimalPackage, AHomeWithADollarKeepsItsInstallerDataFolder)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package w;
    const std::string home = w.home() + "/h$me";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(w.run("--silent answers.cfg", "", "MORVA_STATISTICS_DISABLE=1 HOME=" + walkthrough::quote(home)), 0)
        << w.out() << w.err();
    EXPECT_EQ(w.out(), "Hello Suite 1.0 installed into " + w.suite() + "\n");
    EXPECT_TRUE(exists(home + "/morva/.kest/" + get_hostname() + "/db/morva_zqn_products.db"));
    EXPECT_FALSE(exists(w.home() + "/h\xEF\xBC\x84me")) << "the folder of a HOME made inert";
}

// An uninstall, a modify or a repair when nothing is installed changes nothing and says that the
// suite is not installed, on one line, with the error code.
TEST(MinimalPackage, AnUninstallModifyOrRepairOfNothingSaysItIsNotInstalled)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const std::pair<const char*, const char*> cases[] = {
        {"uninstall", "nothing to remove."},
        {"modify", "nothing to modify; install it first."},
        {"repair", "nothing to repair; install it first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        walkthrough::Package w;
        EXPECT_EQ(w.run("--silent answers.cfg --KEST_MODE " + std::string(c.first)), 2) << w.out() << w.err();
        EXPECT_EQ(w.out() + w.err(), "install: the installation ended with an error: The Hello Suite is not installed, "
                                     "so there is " + std::string(c.second) + " (see install.log), exit code 2\n");
        EXPECT_FALSE(exists(w.home() + "/morva")) << "no record of anything";
        EXPECT_FALSE(exists(w.suite()));
    }
}

// A temporary folder without room for the files the shell runner and the file tests write there is
// named as what it is: an install does not blame its own folder ("you may not write into that
// folder"), an uninstall does not blame a scriptlet ("its PREUN failed"). Root only: a small file
// system of the test's.
TEST(MinimalPackage, AFullTemporaryFolderIsNamedAsSuch)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const struct {
        const char* mode;
        const char* blamed;
    } cases[] = {
        {"install", "you may not write into that folder"},
        {"uninstall", "its PREUN failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        walkthrough::Package w;
        if (std::string(c.mode) != "install") {
            ASSERT_EQ(w.run("--silent answers.cfg"), 0) << w.out() << w.err();
        }
        const std::string folder = w.full_folder(12);
        if (folder.empty())
            GTEST_SKIP() << "no file system of the test's own (root only)";
        w.add_env("TMPDIR=" + folder);
        // An error or a warning, as far as the folder's room took the run.
        EXPECT_NE(w.run("--silent answers.cfg --KEST_MODE " + std::string(c.mode)), 0) << w.out() << w.err();
        const std::string said = walkthrough::one_line(w.out() + w.err());
        EXPECT_NE(said.find("the temporary folder " + folder + " is full"), std::string::npos) << said;
        EXPECT_EQ(said.find(c.blamed), std::string::npos) << said;
    }
}

// An uninstall killed once it removed the suite's last package (while it rewrote the use record,
// or removed the settings file, or the folders the installation made) left the suite's records,
// and so does a power cut that brings back the folder record an uninstall removed (where its
// removal was not on disk); the next uninstall finishes it, says the suite is removed and ends
// with 0, leaving no record and no folder the installation made.
TEST(MinimalPackage, AnUninstallKilledAfterItsLastPackageIsFinishedByTheNext)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    // "": a whole uninstall, and then its folder record back.
    for (const char* point : {"renameat:.uses:1", "unlink:/settings/:1", ""}) {
        SCOPED_TRACE(point);
        walkthrough::Package w;
        ASSERT_EQ(w.run("--silent answers.cfg"), 0) << w.out() << w.err();
        if (*point) {
            ASSERT_EQ(w.run("--silent answers.cfg --KEST_MODE uninstall", "", walkthrough::killed_at(point)), 128 + 9)
                << w.out() << w.err();
        } else {
            const std::string settings = w.home() + "/morva/.kest/" + get_hostname() + "/settings";
            const std::string record = settings + "/6a1c0de5-2b7a-4d11-8c3e-00000000a001.folders";
            const std::string folders = read_file(record);
            ASSERT_NE(folders, "");
            ASSERT_EQ(w.run("--silent answers.cfg --KEST_MODE uninstall"), 0) << w.out() << w.err();
            ASSERT_EQ(run_shell("mkdir -p " + walkthrough::quote(settings)), 0);
            write_file(record, folders);
        }
        ASSERT_TRUE(exists(w.home() + "/morva")) << "the kill left the suite's records";
        EXPECT_EQ(w.run("--silent answers.cfg --KEST_MODE uninstall"), 0) << w.out() << w.err();
        EXPECT_EQ(w.out() + w.err(), "Hello Suite removed from " + w.suite() + "\n");
        EXPECT_FALSE(exists(w.home() + "/morva")) << "no record is left";
    }
    // Killed as it removes the folders the installation made above its install folder, once the
    // suite's other records are gone: the folder record stays until they are removed, and the next
    // run removes them by it.
    walkthrough::Package w;
    const std::string apps = w.home() + "/apps";
    write_file(w.pkg() + "/apps.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + apps + "/hello\nCOMPONENTS=ALL\n");
    ASSERT_EQ(w.run("--silent apps.cfg"), 0) << w.out() << w.err();
    ASSERT_EQ(w.run("--silent apps.cfg --KEST_MODE uninstall", "", walkthrough::killed_at("unlinkat:apps$:1")), 128 + 9)
        << w.out() << w.err();
    ASSERT_TRUE(exists(apps)) << "killed before the folder went";
    ASSERT_FALSE(exists(w.home() + "/morva/.kest/" + get_hostname() + "/settings/6a1c0de5-2b7a-4d11-8c3e-00000000a001"))
        << "killed once the settings file was gone";
    EXPECT_EQ(w.run("--silent apps.cfg --KEST_MODE uninstall"), 0) << w.out() << w.err();
    EXPECT_EQ(w.out() + w.err(), "Hello Suite removed from " + apps + "/hello\n");
    EXPECT_FALSE(exists(apps)) << "the folder the installation made is removed";
    EXPECT_FALSE(exists(w.home() + "/morva")) << "no record is left";
}

// An install that adds the tool, killed just before the rewritten component-upgrade record, or use
// record, took its name, left the record's temporary file beside the record; the next run removes
// it, even one that installs nothing (its licence declined) and so rewrites no record.
TEST(MinimalPackage, ATemporaryRecordAKilledInstallLeftGoesWithTheNextRun)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const struct {
        const char* folder;  // below the installer data folder
        const char* record;
    } records[] = {{"component_upgrade", "hello_tool__1"},
                   {"settings", "6a1c0de5-2b7a-4d11-8c3e-00000000a001.uses"},
                   {"settings", "6a1c0de5-2b7a-4d11-8c3e-00000000a001"}};
    for (const auto& record : records) {
        SCOPED_TRACE(record.record);
        walkthrough::Package w;
        const std::string folder = w.home() + "/morva/.kest/" + get_hostname() + "/" + record.folder;
        const std::string name = record.record;
        testsupport::write_file(w.pkg() + "/core.cfg",
                                "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + w.suite() + "\nCOMPONENTS=hello_core\n");
        ASSERT_EQ(w.run("--silent core.cfg"), 0) << w.out() << w.err();
        ASSERT_EQ(w.run("--silent answers.cfg", "", walkthrough::killed_at("renameat:/" + name + "$:1")), 128 + 9)
            << w.out() << w.err();
        std::string pattern = name;
        for (size_t dot = pattern.find('.'); dot != std::string::npos; dot = pattern.find('.', dot + 2))
            pattern.insert(dot, "\\");
        const std::string temps = "ls -A '" + folder + "' | grep -E '^" + pattern + "([.][A-Za-z0-9]{6})?$' | sed 's/" +
                                  pattern + "[.].*$/" + name + ".XXXXXX/'";
        ASSERT_EQ(get_command_output(temps), name + "\n" + name + ".XXXXXX\n");
        testsupport::write_file(w.pkg() + "/declined.cfg",
                                "ACCEPT_EULA=decline\nKEST_INSTALL_DIR=" + w.suite() + "\nCOMPONENTS=ALL\n");
        EXPECT_EQ(w.run("--silent declined.cfg"), 4) << w.out() << w.err();
        EXPECT_EQ(get_command_output(temps), name + "\n") << "no temporary file";
    }
}

// A modify gives the suite the components COMPONENTS names, silently or as the terminal's page is
// answered: the tool goes, and comes back; a modify that names what is installed changes nothing,
// says so and ends with 0.
TEST(MinimalPackage, AModifyChangesTheComponentsOrSaysThatNothingChanges)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package w;
    ASSERT_EQ(w.run("--silent answers.cfg"), 0) << w.out() << w.err();
    const std::string tool = w.suite() + "/bin/hello-tool";
    ASSERT_TRUE(exists(tool));
    const std::string changed = "Hello Suite 1.0 in " + w.suite() + " changed\n";
    const std::string unchanged = "Hello Suite 1.0 in " + w.suite() + " has the components asked for: nothing to change\n";

    write_file(w.pkg() + "/core.cfg", "KEST_INSTALL_DIR=" + w.suite() + "\nCOMPONENTS=hello_core\n");
    EXPECT_EQ(w.run("--silent core.cfg --KEST_MODE modify"), 0) << w.out() << w.err() << w.log();
    EXPECT_EQ(w.out() + w.err(), changed);
    EXPECT_FALSE(exists(tool)) << "the tool is removed";
    EXPECT_TRUE(exists(w.suite() + "/bin/hello"));

    EXPECT_EQ(w.run("--silent core.cfg --KEST_MODE modify"), 0) << w.out() << w.err() << w.log();
    EXPECT_EQ(w.out() + w.err(), unchanged);
    EXPECT_FALSE(exists(tool));

    // On a terminal the page offers what is installed; the answer is the new choice.
    EXPECT_EQ(w.run("--KEST_MODE modify", "hello_core;hello_tool\n"), 0) << w.out() << w.err() << w.log();
    EXPECT_NE(w.out().find(changed), std::string::npos) << w.out();
    EXPECT_NE(w.out().find("Components [ hello_core ]: "), std::string::npos) << "what is installed is offered: " << w.out();
    EXPECT_TRUE(exists(tool)) << "the tool is back";
    EXPECT_EQ(read_file(w.suite() + "/etc/hello-tool.conf"), "prefix=" + w.suite() + "/\n");

    EXPECT_EQ(w.run("--KEST_MODE modify", "\n"), 0) << w.out() << w.err() << w.log();
    EXPECT_NE(w.out().find(unchanged), std::string::npos) << w.out();
}

// A run that installs nothing, its folder refused (one whose ".." follows a missing level, one
// nobody may write in), writes
// no record of a last installation: the component-upgrade folder of the installer data folder
// stays as it was, empty.
TEST(MinimalPackage, ARunThatInstallsNothingWritesNoRecord)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package w;
    const std::string records = w.home() + "/morva/.kest/" + get_hostname() + "/component_upgrade";
    // Nobody may make a folder in /proc.
    for (const std::string& folder : {std::string("missing/../hello"), std::string("/proc/kest-test/hello")}) {
        SCOPED_TRACE(folder);
        write_file(w.pkg() + "/answers.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + folder + "\nCOMPONENTS=ALL\n");
        EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.out() << w.err();
        EXPECT_EQ(run_shell("test -z \"$(ls -A " + walkthrough::quote(records) + " 2>/dev/null)\""), 0)
            << "a record of an installation that did not happen";
    }
}

// The walk-through's release check: on a system the suite does not support an install stops before
// anything is read or installed, with the check's text on standard error (silently and on a
// terminal alike); on a supported one it goes on. The release files are fixtures below a folder the
// check is pointed at.
TEST(MinimalPackage, StopsAnInstallOnAnUnsupportedSystem)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package w;
    const std::string root = w.pkg() + "/system";
    ASSERT_EQ(run_shell("mkdir -p '" + root + "/etc'"), 0);
    w.edit("product.ini", "OS_PREREQUISITE_SEVERITY=1\n", "OS_PREREQUISITE_SEVERITY=1\nKEST_OS_ROOT_PREFIX=" + root + "\n");
    const std::string refused =
        "install: the installation ended with an error: The Hello Suite cannot be installed here:\n"
        "-- Hello Suite: This system is not supported\n"
        "The Hello Suite runs on: \n"
        "    - Debian any release;\n"
        "    - Fedora any release;\n"
        "    - Red Hat Enterprise Linux and its rebuilds any release;\n"
        "    - Ubuntu any release;\n";

    write_file(root + "/etc/os-release", "NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.20.0\n");
    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.out() << w.err();
    EXPECT_EQ(w.err().substr(0, refused.size()), refused) << w.err();
    const std::string end = " (see install.log), exit code 2\n";
    EXPECT_EQ(w.err().substr(std::max(w.err().size(), end.size()) - end.size()), end) << w.err();
    EXPECT_EQ(w.out(), "");
    EXPECT_EQ(w.log().find("kest_init_products_list"), std::string::npos) << "nothing read";
    EXPECT_FALSE(exists(w.suite()));

    EXPECT_EQ(w.run("", "accept\n\n"), 2) << "on a terminal: " << w.out() << w.err();
    EXPECT_NE(w.err().find("install: the installation ended with an error: The Hello Suite cannot be installed "
                           "here:\n-- Hello Suite: This system is not supported\n"),
              std::string::npos)
        << w.err();
    EXPECT_EQ(w.out().find("Licence agreement"), std::string::npos) << "no page shown: " << w.out();
    EXPECT_FALSE(exists(w.suite()));

    write_file(root + "/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    EXPECT_EQ(w.run("--silent answers.cfg"), 0) << w.err();
    EXPECT_EQ(w.out(), "Hello Suite 1.0 installed into " + w.suite() + "\n");
    EXPECT_TRUE(exists(w.suite() + "/bin/hello"));
}

// A silent run takes no default folder (docs/packages.md): without KEST_INSTALL_DIR the walk-through's
// folder check refuses the empty one, and nothing goes into the folder the folder page would offer.
TEST(MinimalPackage, ASilentRunWithoutAFolderTakesNoDefault)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package w;
    write_file(w.pkg() + "/answers.cfg", "ACCEPT_EULA=accept\nCOMPONENTS=ALL\n");
    EXPECT_EQ(w.run("--silent answers.cfg"), 2) << w.out();
    EXPECT_EQ(w.err(), "install: the installation ended with an error: The installation folder cannot be used: the "
                       "folder must be named by an absolute path. (see install.log), exit code 2\n");
    EXPECT_FALSE(exists(w.suite())) << "the default folder";
}

// The engine the build puts into its packages, the walk-through's and the sample's (in a sanitized
// test build too): optimised and stripped, about 2 MB (the build's own program with its debug
// information is some 40 MB, an unoptimised one stripped about 4 MB), without the sanitizers, and
// with the functions plug-ins call still exported.
TEST(MinimalPackage, PackagesCarryAnOptimisedStrippedEngine)
{
    for (const std::string& package : {kBuilt, std::string(ENGINE_BINARY_DIR) + "/examples/sample"}) {
        SCOPED_TRACE(package);
        const std::string engine = package + "/setup/engine/install";
        if (!exists(engine))
            GTEST_SKIP() << "the package is not built: " << package;
        const ElfContents elf = read_elf(engine);
        ASSERT_TRUE(elf.ok);
        EXPECT_EQ(elf.sections.count(".symtab"), 0u) << "stripped";
        for (const std::string& section : elf.sections)
            EXPECT_NE(section.rfind(".debug", 0), 0u) << section;
        EXPECT_EQ(elf.exported.count("__asan_init"), 0u) << "no sanitizer";
        EXPECT_EQ(elf.exported.count("ungzip"), 1u) << "the functions plug-ins call stay exported";
        EXPECT_LT(elf.size, 3500u * 1024) << "optimised";
    }
}

} // namespace
