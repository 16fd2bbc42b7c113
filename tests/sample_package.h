// The sample package as the build assembles it (examples/sample -> <build>/examples/sample), copied
// into a temporary folder for one test and run there by the engine program as an ordinary user
// (the tests drop to "nobody" when they run as root, as testsupport::as_ordinary_user does), with
// HOME inside the copy: the installer's settings, markers and records, the package database and
// the installed suite all stay in the test's folder. The terminal helpers below answer the pages
// of a typical interactive installation.
//
// Tests run side by side as one user, so every engine would find the others as "another installer
// of the same user" (INSTALLER_PRESENT), which stops the sample at its start: the runs of the
// helpers below leave that detection out (--ignore_marker_file), except where a test asks for it.
// The package's engine is the program of whole runs (in a sanitized build the one without
// sanitizers); use_sanitized_engine() puts the sanitized one in its place.
//
// The copy's folder: setup/ and packages/ (the package), target/ (the installation folder),
// tmp/ (tmp_dir, beside which the log lies) with tmp/work (TEMP_FOLDER), home/, db/ (the records
// and the package database, as the sample's start step puts them in the package folder).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fsinfo.h"
#include "process.h"
#include "pty_harness.h"
#include "test_support.h"

namespace samplepkg {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

inline const std::string kBuilt = std::string(ENGINE_BINARY_DIR) + "/examples/sample";

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The ids the engine runs as: those of "nobody" when the tests run as root, else the test's own.
inline uid_t engine_uid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// For a child process: runs the program `args[0]` with `args` in `folder` as the engine's user, with
// statistics off and the variables of `env` set; with `output`, its standard output and error go
// to that file (made by the engine's user). Returns only when that fails: 99 before the start, 98
// when the program cannot be started.
inline int exec_as_engine_user(const std::string& folder, const std::vector<std::string>& args, const EnvVars& env,
                               const std::string& output = "")
{
    if (chdir(folder.c_str()) != 0 || !testsupport::drop_to_ordinary_user())
        return 99;
    if (!output.empty()) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            return 99;
    }
    setenv("MORVA_STATISTICS_DISABLE", "1", 1);
    for (const auto& var : env)
        setenv(var.first.c_str(), var.second.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 98;
}

// A file each component of the sample suite installs, relative to the installation folder, in the
// order of the media configuration.
struct ComponentFile {
    const char* abbr;
    const char* file;
};
inline const ComponentFile kComponentFiles[] = {
    {"studio_core", "studio/bin/sample-studio"},
    {"studio_samples", "studio/samples/hello.sample"},
    {"studio_docs", "studio/doc/index.txt"},
    {"studio_runtime", "studio/lib/sample-runtime/runtime.conf"},
    {"studio_profiler", "studio/bin/sample-profiler"},
    {"tools_cli", "tools/bin/sample-tool"},
    {"tools_accel", "tools/lib/sample-accel/accel.conf"},
};

struct SamplePackage {
    TempDir dir;
    bool ready = false;

    // `product_extra`: NAME=VALUE lines added to the copy's product information.
    explicit SamplePackage(const std::string& product_extra = "")
    {
        if (access((kBuilt + "/setup/install.cab").c_str(), R_OK) != 0)
            return;
        ready = run_shell("cp -R '" + kBuilt + "/setup' '" + kBuilt + "/packages' '" + dir.path() + "'") == 0 &&
                mkdir(dir.file("target").c_str(), 0755) == 0 && mkdir(dir.file("tmp").c_str(), 0700) == 0 &&
                mkdir(dir.file("tmp/work").c_str(), 0700) == 0 && mkdir(dir.file("home").c_str(), 0700) == 0 &&
                keep_records_here(product_extra) && give_to_engine_user();
    }

    // An install run ends by writing its component-upgrade record into the installer data
    // directory: the copy's store names a folder of its own instead.
    bool keep_records_here(const std::string& product_extra)
    {
        const std::string src = dir.file("src");
        if (run_shell("cp -R '" + std::string(ENGINE_SOURCE_DIR) + "/examples/sample' '" + src + "'") != 0)
            return false;
        write_file(src + "/store/product.ini",
                   read_file(src + "/store/product.ini") + "KEST_CUSTOM_DB_DIR=" + dir.file("db") + "\n" + product_extra);
        return testsupport::cabpack(src + "/manifest.txt", dir.file("setup/install.cab")) == 0;
    }

    // The whole copy belongs to the user the engine runs as.
    bool give_to_engine_user() const
    {
        return ::geteuid() != 0 || run_shell("chown -R 65534:65534 '" + dir.path() + "'") == 0;
    }

    // Where the package lies: the copy's folder itself, or a folder in it (move_package).
    std::string package = ".";

    // Moves the package (setup/, packages/) into the folder `sub` of the copy, so that the
    // package's own folder holds nothing else.
    bool move_package(const std::string& sub)
    {
        package = sub;
        return run_shell("cd '" + dir.path() + "' && mkdir -p '" + sub + "' && mv setup packages '" + sub + "/'") == 0 &&
               give_to_engine_user();
    }

    std::string engine() const { return dir.file(package + "/setup/engine/install"); }

    // The sanitized engine program (testsupport::engine_exe) in place of the package's own, for a
    // test whose whole runs are checked for memory safety too.
    bool use_sanitized_engine() const
    {
        return run_shell("cp '" + testsupport::engine_exe() + "' '" + engine() + "'") == 0 && give_to_engine_user();
    }
    // The folder options of a run that looks for other installers, and those of an ordinary run.
    std::string detecting_options() const
    {
        return "--tmp-dir '" + dir.file("tmp") + "' --TEMP_FOLDER '" + dir.file("tmp/work") + "'";
    }
    std::string options() const { return detecting_options() + " --ignore_marker_file"; }

    // The components whose files are in the installation folder, as the install lists them
    // (";studio_core;tools_cli"); "" when none is.
    std::string installed() const
    {
        std::string list;
        for (const ComponentFile& c : kComponentFiles)
            if (access(dir.file(std::string("target/") + c.file).c_str(), F_OK) == 0)
                list += std::string(";") + c.abbr;
        return list;
    }
    // Every path below the installation folder, one a line ("" when it is empty or gone).
    std::string target_tree() const
    {
        run_shell("cd '" + dir.path() + "' && { find target -mindepth 1 2>/dev/null | LC_ALL=C sort; } > tree.txt");
        return read_file(dir.file("tree.txt"));
    }
    // `text` with every "@T" replaced by the installation folder.
    std::string at_target(std::string text) const
    {
        const std::string target = dir.file("target");
        for (size_t at = text.find("@T"); at != std::string::npos; at = text.find("@T", at + target.size()))
            text.replace(at, 2, target);
        return text;
    }
    // The installer data directory of the engine's user.
    std::string data_dir() const { return dir.file("home/morva/.kest/" + get_hostname()); }

    // The log of the run, which lies beside the temporary folder ("install.log" in the package
    // folder for a run without TEMP_FOLDER).
    std::string log() const
    {
        const std::regex log_name("morva\\.kest\\..*\\.log");
        std::string first;
        for (const std::string& name : dir_contents(dir.file("tmp"), "morva.kest."))
            if (std::regex_match(name, log_name) && (first.empty() || name < first))
                first = name;
        if (first.empty())
            return access(dir.file("install.log").c_str(), F_OK) == 0 ? read_file(dir.file("install.log")) : "";
        return read_file(dir.file("tmp/" + first));
    }
    // Removes the logs, so that log() gives the next run's.
    void forget_log() const { run_shell("rm -f '" + dir.file("tmp") + "'/morva.kest.*.log"); }

    // Runs the engine in the copy's folder as the engine's user, with HOME in the copy (or `home`)
    // and `env` (shell words NAME=VALUE, or "-u NAME") in its environment; its exit code. Output
    // goes to out.txt and err.txt.
    int run(const std::string& args, const std::string& env = "", const std::string& home = "") const
    {
        const std::string command = "cd '" + dir.path() + "' && env " + env + " HOME='" +
                                    (home.empty() ? dir.file("home") : home) +
                                    "' MORVA_STATISTICS_DISABLE=1 '" + engine() + "' " + args +
                                    " >out.txt 2>err.txt </dev/null";
        return testsupport::as_ordinary_user([&] { return run_shell(command); });
    }
    std::string out() const { return read_file(dir.file("out.txt")); }
    std::string err() const { return read_file(dir.file("err.txt")); }

    // What a terminal child runs: the engine in the package folder with the folder options and
    // `extra`, statistics off, as the engine's user, and HOME set to the package folder when
    // `home_here` (else to home/ in it). With `system_tmp` the run gets no TEMP_FOLDER and TMPDIR
    // names that folder. With `detect_installers` the engine looks for other installers.
    std::function<int()> terminal_run(const std::vector<std::string>& extra, bool home_here,
                                      const std::string& system_tmp = "", bool detect_installers = false) const
    {
        std::vector<std::string> args{engine(), "--tmp-dir", dir.file("tmp")};
        if (!detect_installers)
            args.push_back("--ignore_marker_file");
        if (system_tmp.empty()) {
            args.push_back("--TEMP_FOLDER");
            args.push_back(dir.file("tmp/work"));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string folder = dir.path();
        EnvVars env{{"HOME", home_here ? folder : folder + "/home"}};
        if (!system_tmp.empty())
            env.emplace_back("TMPDIR", system_tmp);
        return [args, folder, env]() { return exec_as_engine_user(folder, args, env); };
    }
};

// Answers the welcome page, the licence and installation type 1, and waits until the folder
// dialog that shows `prompt` reads its path.
inline void pages_before_folder(ptytest::PtyChild& child, const std::string& prompt = "Installation folder [ ")
{
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Press Enter to continue: ", 0, 20000)) << child.screen();
    child.send("\n");
    ASSERT_TRUE(child.wait_for("or decline to stop: ")) << child.screen();
    child.send("accept\n");
    ASSERT_TRUE(child.wait_for("Your choice [ 1 ]: ")) << child.screen();
    child.send("1\n");
    ASSERT_TRUE(child.wait_for(prompt)) << child.screen();
    ASSERT_TRUE(child.wait_reading());
}

// Answers the first interactive pages for a typical installation into the package's "target"
// folder: the welcome page, the licence, installation type 1 and the folder.
inline void first_pages(ptytest::PtyChild& child, const SamplePackage& pkg)
{
    pages_before_folder(child);
    if (!testing::Test::HasFatalFailure())
        child.send(pkg.dir.file("target") + "\n");
}

// Waits for the next page with a "Your choice [ 1 ]: " prompt after `mark` and returns it.
inline std::string next_choice_page(ptytest::PtyChild& child, size_t mark)
{
    EXPECT_TRUE(child.wait_for("Your choice [ 1 ]: ", mark, 20000)) << child.screen();
    return child.screen().substr(mark);
}

// Sends `keys` and a newline and returns the next page with a "Your choice [ 1 ]: " prompt.
inline std::string answer_page(ptytest::PtyChild& child, const std::string& keys)
{
    const size_t mark = child.screen().size();
    child.send(keys + "\n");
    return next_choice_page(child, mark);
}

// The components step as it comes: the architectures page (where the machine offers the choice)
// and the product list, each left with 1.
inline void accept_components(ptytest::PtyChild& child)
{
    std::string page = next_choice_page(child, child.screen().size());
    if (page.find("Architectures (step 2 of 5)") != std::string::npos)
        page = answer_page(child, "1");
    ASSERT_NE(page.find("Products (step 2 of 5)"), std::string::npos) << page;
    child.send("1\n");
}

// Waits for the summary before the installation and starts it.
inline void confirm_summary(ptytest::PtyChild& child)
{
    const std::string page = next_choice_page(child, child.screen().size());
    ASSERT_NE(page.find("Summary (step 4 of 5)"), std::string::npos) << page;
    child.send("1\n");
}

// The whole interactive path of a typical installation, up to its start.
inline void typical_installation(ptytest::PtyChild& child, const SamplePackage& pkg)
{
    first_pages(child, pkg);
    if (!testing::Test::HasFatalFailure())
        accept_components(child);
    if (!testing::Test::HasFatalFailure())
        confirm_summary(child);
}

} // namespace samplepkg

#define REQUIRE_SAMPLE(pkg)                                                                                  \
    if (access((samplepkg::kBuilt + "/setup/install.cab").c_str(), R_OK) != 0)                             \
        GTEST_SKIP() << "sample package not built: " << samplepkg::kBuilt;                                  \
    ASSERT_TRUE((pkg).ready)
