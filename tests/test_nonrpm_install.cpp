// RPM packages installed and removed without the rpm tool, by an ordinary user: packages built
// with rpmbuild (no prefix, one, two; gzip, xz and zstd payloads; every scriptlet, one of them over
// 20 KB, one with an interpreter that takes an argument) must unpack to the tree rpm2cpio | cpio
// gives after the prefix is stripped, leave scriptlet files that hold their whole bodies, run the
// scriptlets in order, and leave nothing of the package once removed. Then the scriptlet files and
// their runner on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "contents_files.h"
#include "contents_rpm.h"
#include "package_fixture.h"
#include "process.h"
#include "rpm_build.h"
#include "rpm_extract.h"

using testsupport::read_file;
using testsupport::snapshot;
using testsupport::tree_diff;
using testsupport::write_file;

namespace {

int mode_of(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool exists(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// What the rpm tool itself says a header value is.
std::string query(const std::string& rpm, const std::string& format)
{
    return get_command_output("rpm -qp --qf " + shell_quote(format) + " " + shell_quote(rpm) + " 2>/dev/null");
}

// A scriptlet that writes one trace line: its name, its arguments and whether the package's file
// `probe` (relative to the install prefix) is there yet.
std::string trace_line(const std::string& name, const std::string& trace, const std::string& probe)
{
    return "echo \"" + name + " [$*] $(test -e \"$RPM_INSTALL_PREFIX/" + probe +
           "\" && echo present || echo absent)\" >> " + trace;
}

} // namespace

class NonRpmInstall : public PackageFixture {};

TEST_F(NonRpmInstall, PackagesUnpackLikeCpioRunTheirScriptletsAndGoWhole)
{
    struct Case {
        const char* what;
        std::vector<std::string> prefixes;
        const char* payload;
    };
    const Case cases[] = {
        {"no prefix, gzip", {}, "gzip"},
        {"one prefix, xz", {"/opt/pkg"}, "xz"},
        {"one prefix, zstd", {"/opt/pkg"}, "zstd"},
        {"two prefixes strip nothing", {"/opt/pkg", "/opt/two"}, "gzip"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = std::to_string(n++);
        const std::string trace = work + "/trace" + id;
        const std::string target = work + "/target" + id;
        const std::string probe = c.prefixes.size() == 1 ? "bin/tool" : "opt/pkg/bin/tool";
        testsupport::RpmSpec spec = testsupport::tree_package("tpkg" + id, c.prefixes, c.payload);
        std::string filler;
        while (filler.size() < 21000)
            filler += "# a long scriptlet keeps going: every line of it must reach the file\n";
        spec.scriptlets = {
            {"pretrans", trace_line("pretrans", trace, probe), ""},
            {"pre", trace_line("pre", trace, probe), ""},
            {"post", trace_line("post", trace, probe), "\"/bin/sh -e\""},
            {"preun", trace_line("preun", trace, probe), ""},
            {"postun", trace_line("postun", trace, probe), ""},
            {"posttrans", trace_line("posttrans", trace, probe) + "\n" + filler + "echo posttrans-end >> " + trace, ""},
        };
        std::string log;
        const std::string rpm = testsupport::build_rpm(spec, dir.file("build" + id), &log);
        ASSERT_FALSE(rpm.empty()) << log;
        const std::string base = get_basename(rpm);
        const std::string ref = dir.file("ref" + id);
        const long entries = testsupport::unpack_with_cpio(rpm, ref);
        ASSERT_GT(entries, 0);

        // Installed twice, by two runs: the second changes nothing but the trace.
        auto* rpmProvider = static_cast<ContentsProviderRpm*>(provider("rpm"));
        for (int round = 0; round < 2; ++round)
            ASSERT_EQ(as_user([&] { return rpmProvider->installFile(rpm, target + "/", ""); }), 0) << log_text();

        testsupport::Tree expected = snapshot(c.prefixes.size() == 1 ? ref + c.prefixes[0] : ref, false);
        testsupport::Tree actual = snapshot(target, false);
        for (auto it = actual.begin(); it != actual.end();)
            it = it->first.compare(0, 8, ".scripts") == 0 ? actual.erase(it) : std::next(it);
        if (c.prefixes.size() != 1) {
            expected.erase("");  // neither root came from the package
            actual.erase("");
        }
        EXPECT_EQ(tree_diff(expected, actual), "");

        // The scriptlet files: interpreter line, prefix line, the whole body; never appended to.
        const std::string scripts = target + "/.scripts/";
        const std::string posttrans = read_file(scripts + "POSTTRANS." + base);
        EXPECT_EQ(posttrans, "#!/bin/sh\nRPM_INSTALL_PREFIX=" + target + "\n" + query(rpm, "%{POSTTRANS}"));
        EXPECT_GT(posttrans.size(), 20000u);
        EXPECT_EQ(read_file(scripts + "POSTIN." + base),
                  "#!/bin/sh -e\nRPM_INSTALL_PREFIX=" + target + "\n" + query(rpm, "%{POSTIN}"));
        EXPECT_EQ(read_file(scripts + "SUMMARY." + base), "Demo package");
        EXPECT_EQ(mode_of(scripts + "PREUN." + base), 0754);
        EXPECT_EQ(mode_of(scripts + "POSTIN." + base), 0700) << "set before it runs (from the engine's copy)";
        const std::string install_trace = "pretrans [] absent\npre [] absent\npost [] present\n"
                                          "posttrans [0] present\nposttrans-end\n"
                                          "pretrans [] present\npre [] present\npost [] present\n"
                                          "posttrans [0] present\nposttrans-end\n";
        EXPECT_EQ(read_file(trace), install_trace);

        // One record (the second run's replaced the first's) and the list file.
        const std::string record = "<:" + spec.name + ":" + base + ":" + target + ":." + base + ".log:>\n";
        EXPECT_EQ(read_file(work + "/db/morva_zqn_products.db"), record);
        // A line for each entry, and first the install folder's ("/"), which the install made (the
        // prefix folder's own entry gives that line where one prefix is stripped); a reinstall
        // keeps it, so that the removal takes the folder along.
        const std::string list = read_file(work + "/db/." + base + ".log");
        EXPECT_EQ(list.compare(0, 2, "/\n"), 0) << list;
        EXPECT_EQ(long(std::count(list.begin(), list.end(), '\n')), entries + (c.prefixes.size() == 1 ? 0 : 1));

        ASSERT_EQ(uninstall_later("rpm", "", base), 0) << log_text();
        EXPECT_EQ(read_file(trace), install_trace + "preun [] present\npostun [0] absent\n");
        EXPECT_FALSE(exists(target)) << tree_diff({}, snapshot(target, false));
        EXPECT_FALSE(exists(work + "/db")) << tree_diff({}, snapshot(work + "/db", false));
        EXPECT_EQ(tree_diff({}, snapshot(work + "/tmp", false)), "extra: /\n") << "the stash is emptied";
    }
    EXPECT_TRUE(exists(work)) << "nothing above an install directory is removed";
}

// Every scriptlet, an install's and a removal's alike, sees as $0 its file under <dir>/.scripts,
// which gets mode 0700 just before it runs (the engine runs its own copy of it). Its standard input
// is empty; what it writes goes to the log, with the exit code of one that fails; a failing one
// stops nothing.
TEST_F(NonRpmInstall, ScriptletsSeeTheirPathAndLogWhatTheyWrite)
{
    const std::string trace = work + "/trace";
    const std::string line = "echo \"$0 $(stat -c %a \"$0\") [$*] $(cat | wc -c)\" >> " + trace;
    testsupport::RpmSpec spec;
    spec.files = {{"a", "a\n"}};
    spec.scriptlets = {
        {"pretrans", line, ""},
        {"pre", line, "/bin/bash"},
        {"post", line + "\necho post says hello\necho post complains >&2\nprintf 'no newline'\nexit 3", ""},
        {"posttrans", line, "\"/bin/sh -e\""},
        {"preun", line + "\necho preun says hello", ""},
        {"postun", line + "\nexit 1", ""},
    };
    const std::string rpm = testsupport::build_rpm(spec, dir.file("build"));
    ASSERT_FALSE(rpm.empty());
    const std::string base = get_basename(rpm);
    const std::string target = work + "/target";
    const std::string scripts = target + "/.scripts/";
    auto* rpmProvider = static_cast<ContentsProviderRpm*>(provider("rpm"));
    ASSERT_EQ(as_user([&] { return rpmProvider->installFile(rpm, target, ""); }), 0) << log_text();
    EXPECT_EQ(read_file(trace), scripts + "PRETRANS." + base + " 700 [] 0\n" + scripts + "PREIN." + base +
                                    " 700 [] 0\n" + scripts + "POSTIN." + base + " 700 [] 0\n" + scripts +
                                    "POSTTRANS." + base + " 700 [0] 0\n");
    const std::string log = log_text();
    EXPECT_NE(log.find("nonrpm_run_rpm_script: POSTIN: post says hello\n"), std::string::npos) << log;
    EXPECT_NE(log.find("nonrpm_run_rpm_script: POSTIN: post complains\n"), std::string::npos);
    EXPECT_NE(log.find("nonrpm_run_rpm_script: POSTIN: no newline\n"), std::string::npos);
    EXPECT_NE(log.find("WARN : nonrpm_run_rpm_script: " + scripts + "POSTIN." + base + " failed with exit code 3"),
              std::string::npos);
    // Installed all the same, and the POSTIN's failure said for the install loop to name.
    EXPECT_NE(log.find("WARN : nonrpm_install_item: " + base + " is installed, but its POSTIN failed (exit code 3)"),
              std::string::npos);

    remove_file(trace, 1);
    ASSERT_EQ(uninstall_later("rpm", "", base), 0) << log_text();
    EXPECT_EQ(read_file(trace), scripts + "PREUN." + base + " 700 [] 0\n" + scripts + "POSTUN." + base + " 700 [0] 0\n");
    EXPECT_NE(log_text().find("nonrpm_run_rpm_script: PREUN: preun says hello\n"), std::string::npos);
    EXPECT_NE(log_text().find("WARN : nonrpm_run_rpm_script: " + scripts + "POSTUN." + base + " failed with exit code 1"),
              std::string::npos);
}

// %config files, as the rpm tool treats them at removal: one the user changed since the install
// is kept as NAME.rpmsave (with a warning line), one as the package left it goes with the rest.
// Both a plain %config and a %config(noreplace) file.
TEST_F(NonRpmInstall, ChangedConfigFilesAreKeptAsRpmsave)
{
    testsupport::RpmSpec spec;
    spec.name = "conf";
    spec.files = {{"bin/tool", "tool\n"}};
    spec.extra_install = "mkdir -p %{buildroot}/opt/demo/etc\n"
                         "echo default > %{buildroot}/opt/demo/etc/app.conf\n"
                         "echo default > %{buildroot}/opt/demo/etc/plain.conf\n"
                         "echo default > %{buildroot}/opt/demo/etc/untouched.conf\n";
    spec.extra_files = {"%dir \"/opt/demo/etc\"", "%config(noreplace) \"/opt/demo/etc/app.conf\"",
                        "%config \"/opt/demo/etc/plain.conf\"", "%config(noreplace) \"/opt/demo/etc/untouched.conf\""};
    std::string log;
    const std::string rpm = testsupport::build_rpm(spec, dir.file("build"), &log);
    ASSERT_FALSE(rpm.empty()) << log;
    const std::string base = get_basename(rpm);

    // The header's view: the files the rpm tool lists as config files, with what they held.
    std::vector<RpmConfigFile> configs;
    std::string algorithm;
    ASSERT_TRUE(rpm_config_files(rpm, configs, algorithm));
    std::string names;
    for (const RpmConfigFile& config : configs) {
        names += config.path + "\n";
        EXPECT_EQ(config.digest + "  -\n", get_command_output("echo default | " + algorithm + "sum")) << config.path;
    }
    EXPECT_EQ(names, get_command_output("rpm -qp --configfiles " + shell_quote(rpm) + " 2>/dev/null"));

    const std::string target = work + "/target";
    auto* rpmProvider = static_cast<ContentsProviderRpm*>(provider("rpm"));
    ASSERT_EQ(as_user([&] { return rpmProvider->installFile(rpm, target, ""); }), 0) << log_text();
    ASSERT_EQ(read_file(target + "/etc/app.conf"), "default\n");
    ASSERT_EQ(as_user([&] {
        write_file(target + "/etc/app.conf", "edited by the user\n");
        write_file(target + "/etc/plain.conf", "edited too\n");
        return 0;
    }), 0);

    ASSERT_EQ(uninstall_later("rpm", "", base), 0) << log_text();
    EXPECT_EQ(read_file(target + "/etc/app.conf.rpmsave"), "edited by the user\n");
    EXPECT_EQ(read_file(target + "/etc/plain.conf.rpmsave"), "edited too\n");
    const testsupport::Tree left = snapshot(target, false);
    EXPECT_EQ(tree_diff({}, left), "extra: /\nextra: /etc\nextra: /etc/app.conf.rpmsave\nextra: /etc/plain.conf.rpmsave\n")
        << "the unchanged config file and the rest of the package go";
    EXPECT_NE(log_text().find("WARN : nonrpm_uninstall_item: " + target + "/etc/app.conf was changed since the install: "
                              "saved as " + target + "/etc/app.conf.rpmsave"),
              std::string::npos);
    EXPECT_FALSE(exists(work + "/db")) << "nothing of the package is left in the database folder";
}

// %config files at install, as the rpm tool treats them at an upgrade: one the user changed is
// never overwritten without a copy, whether the same package is installed again or a removal
// that leaves changed files for the install that follows (an earlier version's that the
// coexistence rules replace, a repair's) came before. A %config(noreplace) file keeps the user's text and gets the package's
// beside it as NAME.rpmnew; a plain %config file is kept as NAME.rpmsave and gets the package's
// text; an unchanged one is replaced without a copy. The package's removal later takes its
// .rpmnew file and keeps the user's text of the other as .rpmsave.
TEST_F(NonRpmInstall, ChangedConfigFilesAreNeverOverwrittenWithoutACopy)
{
    auto build = [&](const std::string& version, const std::string& text) {
        testsupport::RpmSpec spec;
        spec.name = "conf";
        spec.version = version;
        spec.files = {{"bin/tool", "tool " + version + "\n"}};
        spec.extra_install = "mkdir -p %{buildroot}/opt/demo/etc\n"
                             "for f in app plain untouched; do echo " + text + " > %{buildroot}/opt/demo/etc/$f.conf; done\n";
        spec.extra_files = {"%dir \"/opt/demo/etc\"", "%config(noreplace) \"/opt/demo/etc/app.conf\"",
                            "%config \"/opt/demo/etc/plain.conf\"", "%config(noreplace) \"/opt/demo/etc/untouched.conf\""};
        std::string log;
        const std::string rpm = testsupport::build_rpm(spec, dir.file("build-" + version), &log);
        EXPECT_FALSE(rpm.empty()) << log;
        return rpm;
    };
    const std::string first = build("1.0", "default");
    const std::string later = build("1.1", "new-default");
    ASSERT_FALSE(first.empty() || later.empty());
    struct Case {
        const char* what;
        std::string second;    // the package installed over the first
        bool removed_between;  // the first removed in between, its changed files left where they are
        const char* text;      // the second package's text of the files
    };
    const Case cases[] = {
        {"an earlier version removed first, as the coexistence rules remove it", later, true, "new-default\n"},
        {"the same package again", first, false, "default\n"},
        {"after a repair's removal", first, true, "default\n"},
    };
    auto* rpmProvider = static_cast<ContentsProviderRpm*>(provider("rpm"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = work + "/target" + std::to_string(n++);
        const std::string etc = target + "/etc/";
        ASSERT_EQ(as_user([&] { return rpmProvider->installFile(first, target, ""); }), 0) << log_text();
        ASSERT_EQ(as_user([&] {
            write_file(etc + "app.conf", "edited by the user\n");
            write_file(etc + "plain.conf", "edited too\n");
            return 0;
        }), 0);
        if (c.removed_between) {
            const ConfigFilesStay stay;
            ASSERT_EQ(uninstall_later("rpm", "", get_basename(first)), 0) << log_text();
            ASSERT_EQ(read_file(etc + "app.conf"), "edited by the user\n");
            ASSERT_FALSE(exists(etc + "untouched.conf"));
        }
        ASSERT_EQ(as_user([&] { return rpmProvider->installFile(c.second, target, ""); }), 0) << log_text();
        EXPECT_EQ(read_file(etc + "app.conf"), "edited by the user\n") << "noreplace: the edit stays";
        EXPECT_EQ(read_file(etc + "app.conf.rpmnew"), c.text) << "and the package's text goes beside it";
        EXPECT_EQ(read_file(etc + "plain.conf"), c.text) << "plain: the package's text";
        EXPECT_EQ(read_file(etc + "plain.conf.rpmsave"), "edited too\n") << "and the edit is kept";
        EXPECT_EQ(read_file(etc + "untouched.conf"), c.text);
        EXPECT_FALSE(exists(etc + "untouched.conf.rpmnew") || exists(etc + "untouched.conf.rpmsave"))
            << "an unchanged file is replaced without a copy";
        const std::string log = log_text();
        EXPECT_NE(log.find("WARN : nonrpm_install_item: " + etc + "app.conf was changed: it stays, the package's text is " +
                           etc + "app.conf.rpmnew"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("WARN : nonrpm_install_item: " + etc + "plain.conf was changed: saved as " + etc +
                           "plain.conf.rpmsave, the package's text replaces it"),
                  std::string::npos);

        // Removed (the first package too, where it is still recorded): the user's texts stay as
        // .rpmsave files, the package's go.
        if (c.second != first && !c.removed_between) {
            ASSERT_EQ(uninstall_later("rpm", "", get_basename(first)), 0) << log_text();
        }
        ASSERT_EQ(uninstall_later("rpm", "", get_basename(c.second)), 0) << log_text();
        EXPECT_EQ(tree_diff({}, snapshot(target, false)),
                  "extra: /\nextra: /etc\nextra: /etc/app.conf.rpmsave\nextra: /etc/plain.conf.rpmsave\n");
        EXPECT_EQ(read_file(etc + "app.conf.rpmsave"), "edited by the user\n");
        EXPECT_FALSE(exists(work + "/db"));
    }
}

// The install's failures, and a removal that meets a changed tree.
TEST_F(NonRpmInstall, FailuresAndLeftovers)
{
    auto* rpmProvider = static_cast<ContentsProviderRpm*>(provider("rpm"));
    write_file(dir.file("garbage.rpm"), "not a package at all, but long enough to have a lead of 96 bytes......"
                                        "...............................................................\n");
    EXPECT_EQ(rpmProvider->nonrpm_install_item(nullptr, "x"), -1);
    EXPECT_EQ(rpmProvider->installFile(dir.file("garbage.rpm"), work + "/t", ""), 152);
    EXPECT_EQ(rpmProvider->installFile(dir.file("missing.rpm"), work + "/t", ""), 152);
    EXPECT_NE(log_text().find("nonrpm_install_item: unable to extract data from RPM package " + dir.file("missing.rpm")),
              std::string::npos);
    EXPECT_FALSE(exists(work + "/t/.scripts")) << "nothing is written for a file that is no package";
    EXPECT_EQ(rpmProvider->uninstallFile("", "unknown.rpm", ""), -1);

    // A package cut short: its payload digest no longer matches, and it is refused before anything
    // of it is written or run.
    testsupport::RpmSpec spec;
    spec.files = {{"a", "a\n"}};
    spec.scriptlets = {{"pre", "echo pre >> " + work + "/trace", ""}};
    const std::string rpm = testsupport::build_rpm(spec, dir.file("build"));
    ASSERT_FALSE(rpm.empty());
    std::string cut = read_file(rpm);
    cut.resize(cut.size() - 40);
    write_file(work + "/cut.rpm", cut);
    EXPECT_EQ(as_user([&] { return rpmProvider->installFile(work + "/cut.rpm", work + "/t", ""); }), 152);
    EXPECT_NE(log_text().find("nonrpm_install_item: unable to extract data from RPM package " + work +
                              "/cut.rpm: its payload digest does not match"),
              std::string::npos);
    EXPECT_EQ(read_file(work + "/trace"), "") << "no scriptlet ran";
    EXPECT_FALSE(exists(work + "/t"));
    // With its digests computed again, its payload cannot be unpacked: 152 after the scriptlets
    // before the unpacking ran, and nothing of the install left.
    ASSERT_TRUE(testsupport::rpm_reseal(work + "/cut.rpm"));
    EXPECT_EQ(as_user([&] { return rpmProvider->installFile(work + "/cut.rpm", work + "/t", ""); }), 152);
    EXPECT_EQ(read_file(work + "/trace"), "pre\n");
    EXPECT_FALSE(exists(work + "/t")) << "the scriptlet files and the folders the install made go again";

    // Removal goes on past files that are gone or changed: a listed directory that gained a file
    // stays with that file, everything else of the package goes.
    ASSERT_EQ(as_user([&] { return rpmProvider->installFile(rpm, work + "/u", ""); }), 0);
    write_file(work + "/u/mine", "not the package's\n");
    ASSERT_EQ(uninstall_later("rpm", "", get_basename(rpm)), 0);
    EXPECT_EQ(tree_diff({}, snapshot(work + "/u", false)), "extra: /\nextra: /mine\n");
}

// The package's name goes into the database record, whose fields are split at ":" and whose
// records are lines, and names the summary file a listing falls back to: a name that would break
// either leaves the package uninstalled, with nothing written.
TEST_F(NonRpmInstall, NamesThatWouldBreakTheRecordAreRefused)
{
    testsupport::RpmSpec spec;
    spec.name = "name";
    spec.files = {{"a", "a\n"}};
    spec.scriptlets = {{"pre", "echo pre >> " + work + "/trace", ""}};
    const std::string rpm = testsupport::build_rpm(spec, dir.file("build"));
    ASSERT_FALSE(rpm.empty());
    const std::string original = read_file(rpm);
    const size_t at = original.find(std::string("\0name\0", 6), 96);
    ASSERT_NE(at, std::string::npos);
    auto* rpmProvider = static_cast<ContentsProviderRpm*>(provider("rpm"));
    for (const std::string name : {"na:e", "na\ne", "na/e"}) {
        SCOPED_TRACE(name);
        std::string patched = original;
        patched.replace(at + 1, 4, name);
        write_file(work + "/bad.rpm", patched);
        // Its digests computed again: the name, not the digest check, refuses it.
        ASSERT_TRUE(testsupport::rpm_reseal(work + "/bad.rpm"));
        EXPECT_EQ(as_user([&] { return rpmProvider->installFile(work + "/bad.rpm", work + "/t", ""); }), 152);
        EXPECT_FALSE(exists(work + "/t")) << "nothing is written";
        EXPECT_FALSE(exists(work + "/db"));
        EXPECT_FALSE(exists(work + "/trace")) << "no scriptlet runs";
    }
}

// The scriptlet files and their runner on their own.
TEST_F(NonRpmInstall, ScriptletFilesAreWrittenFreshAndRunOnlyAsRegularFiles)
{
    testsupport::RpmSpec spec;
    spec.files = {{"a", "a\n"}};
    spec.scriptlets = {{"preun", "echo \"$1\" > \"$RPM_INSTALL_PREFIX/ran\"", ""}};
    const std::string rpm = testsupport::build_rpm(spec, dir.file("build"));
    ASSERT_FALSE(rpm.empty());
    const std::string base = get_basename(rpm);

    // Interpreters: the package's own, else /bin/sh; array elements on one line.
    char* prog = nonrpm_get_rpm_prog(rpm, "PREUN");
    ASSERT_NE(prog, nullptr);
    EXPECT_STREQ(prog, "/bin/sh");
    std::free(prog);
    prog = nonrpm_get_rpm_prog(rpm, "POSTIN");
    EXPECT_STREQ(prog, "/bin/sh");
    std::free(prog);
    EXPECT_EQ(nonrpm_get_rpm_prog("", "PREUN"), nullptr);

    // A target with a blank is quoted in the prefix line, so the blank cannot start a command.
    const std::string target = dir.file("in dir");
    ASSERT_EQ(folder_create(target + "/.scripts", 0755), 0);
    const std::string script = target + "/.scripts/PREUN." + base;
    // A hard link and a symbolic link at the scriptlet's name: neither is written through.
    write_file(dir.file("other"), "keep");
    ASSERT_EQ(link(dir.file("other").c_str(), script.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (target + "/.scripts/SUMMARY." + base).c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(nonrpm_generate_rpm_script(rpm, target, "PREUN", RPMTAG_PREUN), 0);
        ASSERT_EQ(nonrpm_generate_rpm_script(rpm, target, "SUMMARY", RPMTAG_SUMMARY), 0);
    }
    EXPECT_EQ(read_file(script), "#!/bin/sh\nRPM_INSTALL_PREFIX='" + target + "'\n" + query(rpm, "%{PREUN}"));
    EXPECT_EQ(mode_of(script), 0754);
    EXPECT_EQ(read_file(target + "/.scripts/SUMMARY." + base), "Demo package");
    EXPECT_EQ(read_file(dir.file("other")), "keep");
    EXPECT_FALSE(exists(dir.file("victim")));
    // No value, no file; empty arguments fail.
    EXPECT_EQ(nonrpm_generate_rpm_script(rpm, target, "POSTIN", RPMTAG_POSTIN), 0);
    EXPECT_FALSE(exists(target + "/.scripts/POSTIN." + base));
    EXPECT_EQ(nonrpm_generate_rpm_script(rpm, "", "POSTIN", RPMTAG_POSTIN), -1);

    // Running: the argument goes unquoted; a missing file is no failure; a link is never run nor
    // has the mode of what it leads to changed.
    EXPECT_EQ(nonrpm_run_rpm_script(base, target + "/.scripts", "PREUN", "0"), 0);
    EXPECT_EQ(read_file(target + "/ran"), "0\n");
    EXPECT_EQ(mode_of(script), 0700);
    EXPECT_EQ(nonrpm_run_rpm_script(base, target + "/.scripts", "POSTUN", ""), 0);
    EXPECT_EQ(nonrpm_run_rpm_script("", target, "PREUN", ""), -1);
    write_file(dir.file("tool"), "#!/bin/sh\necho ran > " + shell_quote(dir.file("tool-ran")) + "\n", 0644);
    ASSERT_EQ(symlink(dir.file("tool").c_str(), (target + "/.scripts/POSTUN." + base).c_str()), 0);
    EXPECT_EQ(nonrpm_run_rpm_script(base, target + "/.scripts", "POSTUN", ""), 0);
    EXPECT_EQ(mode_of(dir.file("tool")), 0644);
    EXPECT_FALSE(exists(dir.file("tool-ran")));
    EXPECT_NE(log_text().find("is not a regular file, not run"), std::string::npos);
}
