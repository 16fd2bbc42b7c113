// The walk-through package of docs/packages.md (examples/minimal, assembled by the build into
// <build>/examples/minimal), copied into a private folder and run there as the walk-through runs
// it: by an ordinary user, whose home is a folder beside the package. A test may edit the
// walk-through's sources first (a copy of them lies beside the package); the store is then packed
// again from them, and the media configuration copied, before each run, or the whole package is
// built again from them (`rebuild`).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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
        if (m_edited) {
            EXPECT_EQ(testsupport::cabpack(src() + "/manifest.txt", pkg() + "/setup/install.cab"), 0);
            EXPECT_EQ(testsupport::run_shell("cp " + quote(src() + "/mediaconfig.xml") + " " + quote(pkg() + "/setup/")),
                      0);
        }
        testsupport::write_file(pkg() + "/input.txt", input);
        unlink((pkg() + "/install.log").c_str());
        if (geteuid() == 0) {
            EXPECT_EQ(testsupport::run_shell("chown -R 65534:65534 " + quote(dir.path())), 0);
        }
        return testsupport::as_ordinary_user([&] {
            return testsupport::run_shell(
                "cd " + quote(pkg()) + " && env HOME=" + quote(home()) + " " + env +
                " sh -c 'ulimit -f 102400 && exec timeout 60 ./setup/engine/install \"$@\"' install " + args +
                " --ignore_marker_file <input.txt >out.txt 2>err.txt");
        });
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
};

// The environment of a run (for Package::run) that the engine is killed in (SIGKILL) at `point`
// (tests/plugins/kill_point.cpp), the programs that start it left alone.
inline std::string killed_at(const std::string& point)
{
    return "MORVA_STATISTICS_DISABLE=1 ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
           std::string(TEST_PLUGIN_DIR) + "/kill_point.so KILL_POINT_PROGRAM=install KILL_POINT=" + quote(point);
}

// The text as one line: the terminal's line breaks (made at 80 columns) read as blanks.
inline std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// What keeps the package's components from being installed (a change to the package folder or
// its sources), and the words of the engine's reason.
struct Hindrance {
    const char* what;
    std::function<void(Package&)> make;
    const char* why;
};

// The first component needs more room than any disk has, by the install loop's measure.
inline void needs_more_room(Package& pkg)
{
    pkg.edit("mediaconfig.xml", "<Data>1</Data>", "<Data>100000000</Data>");
}

} // namespace walkthrough
