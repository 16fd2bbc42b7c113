// The walk-through package of docs/packages.md (examples/minimal, assembled by the build into
// <build>/examples/minimal), copied into a private folder and run there as the walk-through runs
// it: by an ordinary user, whose home is a folder beside the package. A test may edit the
// walk-through's sources first (a copy of them lies beside the package); the store is then packed
// again from them, and the media configuration copied, before each run, or the whole package is
// built again from them (`rebuild`).
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "rpm_build.h"
#include "test_support.h"

namespace walkthrough {

const std::string kBuilt = std::string(ENGINE_BINARY_DIR) + "/examples/minimal";
const std::string kSources = std::string(ENGINE_SOURCE_DIR) + "/examples/minimal";

inline bool built()
{
    return access((kBuilt + "/setup/install.cab").c_str(), F_OK) == 0;
}

inline std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

class Package {
public:
    // pkg/ (with answers.cfg: ACCEPT_EULA=accept, the folder home/hello, COMPONENTS=ALL), src/
    // and home/.
    Package()
    {
        EXPECT_EQ(testsupport::run_shell("cp -R " + quote(kBuilt) + " " + quote(pkg()) + " && cp -R " +
                                         quote(kSources) + " " + quote(src()) + " && mkdir " + quote(home())),
                  0);
        testsupport::write_file(pkg() + "/answers.cfg",
                                "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + suite() + "\nCOMPONENTS=ALL\n");
    }

    std::string pkg() const { return dir.file("pkg"); }
    std::string src() const { return dir.file("src"); }
    std::string home() const { return m_home.empty() ? dir.file("home") : m_home; }
    // Runs this package with the home of `other` (its installer data folder and package database),
    // as one user who installs two suites does.
    void share_home(const Package& other) { m_home = other.home(); }
    std::string suite() const { return home() + "/hello"; } // the folder answers.cfg installs into

    // Replaces the first `from` in the source file `name` with `to`.
    void edit(const std::string& name, const std::string& from, const std::string& to)
    {
        std::string text = testsupport::read_file(src() + "/" + name);
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << name << " has no " << from;
        testsupport::write_file(src() + "/" + name, text.replace(at, from.size(), to));
        m_edited = true;
    }

    // Replaces the text of the source file `name` with what `change` makes of it.
    void rewrite(const std::string& name, const std::function<std::string(const std::string&)>& change)
    {
        testsupport::write_file(src() + "/" + name, change(testsupport::read_file(src() + "/" + name)));
        m_edited = true;
    }

    // Builds the package again from the sources into the package folder with the walk-through's
    // build.sh, the engine it carries taken along (packages/ gains the files of a new version, the
    // earlier ones stay); build.sh's exit status, its output in build.log beside the package.
    int rebuild()
    {
        m_edited = false;
        const std::string engine = dir.file("engine");
        return testsupport::run_shell("cp " + quote(pkg() + "/setup/engine/install") + " " + quote(engine) + " && bash " +
                                      quote(src() + "/build.sh") + " " + quote(std::string(ENGINE_BINARY_DIR) + "/cabpack") +
                                      " " + quote(engine) + " " + quote(pkg()) + " >" + quote(dir.file("build.log")) +
                                      " 2>&1");
    }
    std::string build_log() const { return testsupport::read_file(dir.file("build.log")); }

    // Runs the engine in the package folder with `args` (standard input from `input`) as an
    // ordinary user, after packing the store again when the sources were edited; its exit code.
    // The time-out and the limit of 100 MB a file only keep a run that would never end from holding
    // up the tests and filling the disk with its log.
    int run(const std::string& args, const std::string& input = "", const std::string& env = "MORVA_STATISTICS_DISABLE=1")
    {
        if (m_edited)
            repack();
        testsupport::write_file(pkg() + "/input.txt", input);
        unlink((pkg() + "/install.log").c_str());
        if (geteuid() == 0) {
            EXPECT_EQ(testsupport::run_shell("chown -R 65534:65534 " + quote(dir.path())), 0);
        }
        return testsupport::as_ordinary_user([&] {
            return testsupport::run_shell(
                "cd " + quote(pkg()) + " && env HOME=" + quote(home()) + " " + m_env + env +
                " sh -c 'ulimit -f 102400 && exec timeout 60 ./setup/engine/install \"$@\"' install " + args +
                " --ignore_marker_file <input.txt >out.txt 2>err.txt");
        });
    }

    // Gives every later run of the engine the environment variable `assignment` ("NAME=value").
    void add_env(const std::string& assignment) { m_env += quote(assignment) + " "; }

    // A folder beside the package on a small file system of its own with `kb_free` KB left free,
    // which every user may write, as the system's temporary folder is: a tmpfs in a mount namespace
    // of the test process, which the runs it starts share, taken away with the package. "" where
    // the test cannot make one (it needs root).
    std::string full_folder(long kb_free)
    {
        static const bool own_namespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                          ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const std::string folder = dir.file("small-tmp");
        if (!own_namespace || ::mkdir(folder.c_str(), 0755) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m,mode=1777") != 0)
            return std::string();
        m_mounts.push_back(folder);
        struct statvfs fs {};
        const long long fill = ::statvfs(folder.c_str(), &fs) == 0
                                   ? static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) - kb_free * 1024
                                   : -1;
        if (fill < 0 ||
            testsupport::run_shell("head -c " + std::to_string(fill) + " /dev/zero > " + quote(folder + "/fill")) != 0)
            return std::string();
        return folder;
    }
    ~Package()
    {
        for (const std::string& folder : m_mounts)
            ::umount2(folder.c_str(), MNT_DETACH);
    }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // Whether the sources were edited since the package was built; the store packed again from
    // them, and the media configuration copied, as a run does then.
    bool edited() const { return m_edited; }
    void repack()
    {
        EXPECT_EQ(testsupport::cabpack(src() + "/manifest.txt", pkg() + "/setup/install.cab"), 0);
        EXPECT_EQ(testsupport::run_shell("cp " + quote(src() + "/mediaconfig.xml") + " " + quote(pkg() + "/setup/")), 0);
    }

    std::string out() const { return testsupport::read_file(pkg() + "/out.txt"); }
    std::string err() const { return testsupport::read_file(pkg() + "/err.txt"); }
    std::string log() const { return testsupport::read_file(pkg() + "/install.log"); }
    off_t log_size() const
    {
        struct stat st;
        return stat((pkg() + "/install.log").c_str(), &st) == 0 ? st.st_size : -1;
    }

private:
    testsupport::TempDir dir;
    bool m_edited = false;
    std::string m_home;
    std::string m_env;  // what add_env gave every run
    std::vector<std::string> m_mounts;  // the file systems full_folder mounted
};

// Makes the next version of the walk-through as docs/packages.md says: the version raised where
// the walk-through names it, with `replacing` the packages of the version before named in coex.xml
// (which names only those: a later version's rules replace the earlier ones), and the package built
// again.
inline void next_version(Package& pkg, const std::string& from, const std::string& to, bool replacing = true)
{
    auto dots = [](std::string text) {
        for (size_t at = text.find('.'); at != std::string::npos; at = text.find('.', at + 2))
            text.replace(at, 1, "\\.");
        return text;
    };
    pkg.edit("product.ini", "PRODUCT_VERSION=" + from, "PRODUCT_VERSION=" + to);
    pkg.edit("packages/hello-core.spec", "Version: " + from, "Version: " + to);
    for (int i = 0; i < 2; ++i)
        pkg.edit("mediaconfig.xml", "<Version>" + from + "</Version>", "<Version>" + to + "</Version>");
    pkg.edit("mediaconfig.xml", "hello-core-" + from + "-1.noarch.rpm", "hello-core-" + to + "-1.noarch.rpm");
    pkg.edit("mediaconfig.xml", "hello-tool-" + from + ".tgz", "hello-tool-" + to + ".tgz");
    if (replacing)
        pkg.rewrite("coex.xml", [&](const std::string& text) {
            return text.substr(0, text.find("<coex>")) + "<coex>\n  <filter rpm_name=\"^hello-core-" + dots(from) +
                   "-\"><action uninstall=\"required\"/></filter>\n  <filter rpm_name=\"^hello-tool-" + dots(from) +
                   "\\.tgz$\"><action uninstall=\"required\"/></filter>\n</coex>\n";
        });
    ASSERT_EQ(pkg.rebuild(), 0) << pkg.build_log();
}

// Gives the core package of the version `version` its own text in bin/hello (a last line "# version
// <version>", in place of an earlier one), so that two versions differ where the rpm tool and the
// engine compare files.
inline void own_text(Package& pkg, const std::string& version)
{
    pkg.rewrite("packages/hello-core/bin/hello", [&](const std::string& text) {
        return text.substr(0, text.find("# version ")) + "# version " + version + "\n";
    });
}

// Keeps the package's media of `version` (its setup folder) as setup-<version>, so that after the
// next version is built into the package folder (whose packages/ holds both versions' files) either
// version's media can run: use_media swaps them.
inline void keep_media(Package& pkg, const std::string& version)
{
    ASSERT_EQ(testsupport::run_shell("cp -R " + quote(pkg.pkg() + "/setup") + " " + quote(pkg.pkg() + "/setup-" + version)),
              0);
}
// Makes the kept media of `version` the package's (setup), keeping the one it replaces as
// setup-<other>; nothing to do when it is the package's already.
inline void use_media(Package& pkg, const std::string& version, const std::string& other)
{
    const std::string setup = pkg.pkg() + "/setup";
    if (access((setup + "-" + version).c_str(), F_OK) == 0) {
        ASSERT_EQ(testsupport::run_shell("mv " + quote(setup) + " " + quote(setup + "-" + other) + " && mv " +
                                         quote(setup + "-" + version) + " " + quote(setup)),
                  0);
    }
}

// The walk-through run by root with the machine's rpm tool (INSTALL_MODE "RPM"), apart from the
// machine: each run in a mount namespace of its own where a folder of the test stands at /opt, so
// that root's installer data folder (/opt/morva/.kest) is the test's, and with the test's home,
// whose .rpmmacros gives the rpm tool a private database. That database holds an empty package
// named "rpm": the engine takes the rpm tool's mode only where the tool answers for its own package.
class RootRpm {
public:
    // Why the walk-through cannot run so here ("" when it can): it needs root, a mount namespace
    // and rpmbuild.
    static std::string unavailable()
    {
        if (!built())
            return "the walk-through package is not built: " + kBuilt;
        if (::geteuid() != 0)
            return "root runs only";
        if (testsupport::run_shell("command -v rpmbuild >/dev/null && unshare -m true 2>/dev/null") != 0)
            return "no rpmbuild, or no mount namespace";
        return std::string();
    }

    explicit RootRpm(Package& pkg) : m_pkg(pkg)
    {
        testsupport::write_rpm_macros(pkg.home(), pkg.home() + "/rpmdb");
        EXPECT_EQ(testsupport::run_shell("mkdir -p " + quote(opt(""))), 0);
        testsupport::RpmSpec own;
        own.name = "rpm";
        own.prefix.clear();
        std::string output;
        const std::string rpm = testsupport::build_rpm(own, pkg.home() + "/rpm-build", &output);
        EXPECT_NE(rpm, "") << output;
        EXPECT_EQ(this->rpm("-i --nodeps " + quote(rpm)), "");
    }

    // Runs the engine as root in the package folder with `args` (answers on standard input:
    // `input`); its exit code. The time-out and the limit of 100 MB a file as Package::run's.
    int run(const std::string& args, const std::string& input = "", const std::string& env = "MORVA_STATISTICS_DISABLE=1")
    {
        Package& pkg = m_pkg;
        if (pkg.edited())
            pkg.repack();
        testsupport::write_file(pkg.pkg() + "/input.txt", input);
        unlink((pkg.pkg() + "/install.log").c_str());
        std::string binds;
        for (const auto& bind : m_binds)
            binds += "mount --bind " + quote(bind.first) + " " + quote(bind.second) + " && ";
        return testsupport::run_shell("cd " + quote(pkg.pkg()) + " && env HOME=" + quote(pkg.home()) + " " + env +
                                      " unshare -m sh -c '" + binds +
                                      "mount --bind \"$0\" /opt && ulimit -f 102400 && exec timeout 60 "
                                      "./setup/engine/install \"$@\"' " +
                                      quote(opt("")) + " " + args + " --ignore_marker_file <input.txt >out.txt 2>err.txt");
    }
    // Every later run sees the file `source` at `target` (a program of the machine: a wrapper over it).
    void bind(const std::string& source, const std::string& target) { m_binds.emplace_back(source, target); }

    // The rpm tool's output (both streams) for `args`, against the private database.
    std::string rpm(const std::string& args) const
    {
        return get_command_output("HOME=" + quote(m_pkg.home()) + " rpm " + args + " 2>&1 | grep -v -e Alien -e 'you know what'");
    }
    // The packages the private database holds, but the rpm tool's own, sorted, one a line.
    std::string installed() const { return rpm("-qa | grep -v '^rpm-[0-9]' | sort"); }
    // Where /opt/`path` lies outside the runs.
    std::string opt(const std::string& path) const { return m_pkg.home() + "/opt/" + path; }
    // Root's installer data folder, and the suite's files there.
    std::string data() const { return opt("morva/.kest"); }
    std::string suite_file(const std::string& suffix) const
    {
        return data() + "/settings/6a1c0de5-2b7a-4d11-8c3e-00000000a001" + suffix;
    }
    std::string marker() const { return data() + "/markers/6a1c0de5-2b7a-4d11-8c3e-00000000a001"; }

private:
    Package& m_pkg;
    std::vector<std::pair<std::string, std::string>> m_binds;
};

// The environment of a run (for Package::run) that the engine is killed in (SIGKILL) at `point`
// (tests/plugins/kill_point.cpp), the programs that start it left alone.
inline std::string killed_at(const std::string& point)
{
    return "MORVA_STATISTICS_DISABLE=1 ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
           std::string(TEST_PLUGIN_DIR) + "/kill_point.so KILL_POINT_PROGRAM=install KILL_POINT=" + quote(point);
}

// The environment of a run (for Package::run) whose engine fails the call `point`
// ("<function>:<text>:<N>:<errno>", tests/plugins/kill_point.cpp) with that error; "" a run without.
inline std::string faulted_at(const std::string& point)
{
    if (point.empty())
        return "MORVA_STATISTICS_DISABLE=1";
    return "MORVA_STATISTICS_DISABLE=1 ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
           std::string(TEST_PLUGIN_DIR) + "/kill_point.so KILL_POINT_PROGRAM=install FAULT_POINT=" + quote(point);
}

// A run that meets an error: what it is, the call that fails (faulted_at; "" for a run without),
// the run's exit code and a text of its screen.
struct Fault {
    const char* what;
    const char* point;
    int code;
    const char* said;
};

// The text as one line: the terminal's line breaks (made at 80 columns) read as blanks.
inline std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// Runs `args` meeting `fault` over the suite, whose %config file `conf` the user edited to `edit`
// (for a fault without a call the file cannot be read: mode 0200): the run ends with the fault's
// code and says its text, it says `success` (the package's closing line) only when it ends with 0,
// and the user's edit stays.
inline void run_keeping_edit(Package& pkg, const std::string& args, const Fault& fault, const char* success,
                             const std::string& conf, const std::string& edit)
{
    if (!*fault.point) {
        ASSERT_EQ(chmod(conf.c_str(), 0200), 0);
    }
    EXPECT_EQ(pkg.run(args, "", faulted_at(fault.point)), fault.code) << pkg.err() << pkg.log();
    const std::string said = one_line(pkg.out() + pkg.err());
    EXPECT_NE(said.find(fault.said), std::string::npos) << said;
    EXPECT_EQ(said.find(success) != std::string::npos, fault.code == 0) << said;
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    EXPECT_EQ(testsupport::read_file(conf), edit) << "the user's edit stays";
}

// What keeps the package's components from being installed (a change to the package folder or
// its sources), and the words of the engine's reason.
struct Hindrance {
    const char* what;
    std::function<void(Package&)> make;
    const char* why;
};

// The package file `name` of the package folder with 21 of its bytes overwritten at three quarters
// of it: an RPM package's header, its digest no longer matching.
inline void damage_package(Package& pkg, const std::string& name)
{
    const std::string file = pkg.pkg() + "/packages/" + name;
    const std::string bytes = testsupport::read_file(file);
    ASSERT_GT(bytes.size(), 100u) << file;
    testsupport::write_file(file, std::string(bytes).replace(bytes.size() * 3 / 4, 21, std::string(21, 'X')));
}

// The media configuration gives the core the product code "hello-kore", which its package's NAME
// ("hello-core") is not: a package the media describes wrongly.
inline void misname_core(Package& pkg)
{
    pkg.edit("mediaconfig.xml", "<RPMProductCode>hello-core<", "<RPMProductCode>hello-kore<");
}
// The words that refuse it (after the package file's path).
constexpr char kMisnamedCore[] = "is refused: its name \"hello-core\" is not the product code \"hello-kore\" the "
                                 "media gives for it";

// The first component needs more room than any disk has, by the install loop's measure.
inline void needs_more_room(Package& pkg)
{
    pkg.edit("mediaconfig.xml", "<Data>1</Data>", "<Data>100000000</Data>");
}

} // namespace walkthrough
