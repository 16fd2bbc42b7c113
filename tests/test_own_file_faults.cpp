// An error on one of the engine's own files (a record, list, marker, staged scriptlet file) fails
// the step it belongs to, as the file layer's fault injection makes it fail: an install that meets
// one is taken back whole and reports failure, a removal that meets one leaves its marker for the
// next run, and a changed %config file is never lost on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contents.h"
#include "contents_files.h"
#include "fileops.h"
#include "package_fixture.h"
#include "rpm_build.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

using testsupport::entry_exists;
using testsupport::text_ends_with;

namespace {

// The `nth` step of the kind whose name ends with `end` fails with `code`; an `end` that ends with
// "." names a temporary file of file_replace ("<end>XXXXXX").
struct Fault {
    const char* what;
    flush_step step;
    std::string end;
    int nth;
    int code;
};

} // namespace

class OwnFileFaults : public PackageFixture {
protected:
    void TearDown() override
    {
        fileops_set_fault_injector(nullptr);
        PackageFixture::TearDown();
    }
    // Runs `run` as the user with `fault` injected; its result. `hit` tells whether the fault came.
    int with_fault(const Fault& fault, const std::function<int()>& run)
    {
        const std::string hit = work + "/hit";
        unlink(hit.c_str());
        return as_user([&] {
            int seen = 0;
            fileops_set_fault_injector([&](flush_step step, const std::string& name) {
                const bool named = fault.end.back() == '.' ? name.find(fault.end) != std::string::npos
                                                           : text_ends_with(name, fault.end);
                if (step != fault.step || !named || ++seen != fault.nth)
                    return 0;
                write_file(hit, name);
                return fault.code;
            });
            const int rc = run();
            fileops_set_fault_injector(nullptr);
            return rc;
        });
    }
    bool hit() const { return entry_exists(work + "/hit"); }
    // The names in the database folder that belong to the package file `base`.
    std::string db_entries(const std::string& base)
    {
        std::string found;
        for (const auto& entry : testsupport::snapshot(work + "/db", false))
            if (entry.first.find(base) != std::string::npos)
                found += entry.first + "\n";
        return found + (read_file(work + "/db/morva_zqn_products.db").find(base) != std::string::npos ? "record\n" : "") +
               (read_file(work + "/db/morva_zqn_products.tgz.db").find(base) != std::string::npos ? "tgz record\n" : "");
    }
    // An archive with a file and a POSTIN and PREUN: POSTIN writes "postin-ran" into the folder,
    // PREUN removes it. Its path ("" when it cannot be made).
    std::string data_archive()
    {
        const std::string archive = dir.file("data-1.0.tgz");
        const int made = run_shell(
            "d=" + dir.file("tree") + "; mkdir -p $d/share $d/.scripts && echo data > $d/share/index.cfg && "
            "echo 'echo ran > \"$LI_KEST_INSTALL_PREFIX/postin-ran\"' > $d/.scripts/POSTIN && "
            "echo 'rm -f \"$LI_KEST_INSTALL_PREFIX/postin-ran\"' > $d/.scripts/PREUN && tar -C $d -czf " + archive + " .");
        return made == 0 ? archive : std::string();
    }
    std::string config_rpm()
    {
        testsupport::RpmSpec spec;
        spec.files = {{"bin/tool", "tool\n"}};
        spec.scriptlets = {{"post", "echo post > \"$RPM_INSTALL_PREFIX/post-ran\"", ""},
                           {"preun", "rm -f \"$RPM_INSTALL_PREFIX/post-ran\"", ""}};
        spec.extra_install = "mkdir -p %{buildroot}/opt/demo/etc && echo default > %{buildroot}/opt/demo/etc/app.conf\n";
        spec.extra_files = {"%config(noreplace) \"/opt/demo/etc/app.conf\""};
        std::string log;
        const std::string rpm = testsupport::build_rpm(spec, dir.file("build"), &log);
        EXPECT_FALSE(rpm.empty()) << log;
        return rpm;
    }
};

// An install that meets an error on one of its own files at any of its steps reports failure and
// leaves nothing: no file of the package, no record, list, scriptlet file or marker; an install
// after it works and leaves one record.
TEST_F(OwnFileFaults, AnInstallThatCannotWriteItsOwnFilesIsTakenBackWhole)
{
    const std::string rpm = config_rpm();
    ASSERT_FALSE(rpm.empty());
    const std::string rpm_base = get_basename(rpm);
    const std::string archive = data_archive();
    ASSERT_FALSE(archive.empty());
    struct Case {
        const char* kind;
        Fault fault;
    };
    const Case cases[] = {
        {"rpm", {"the %config list cannot be renamed", flush_step::rename, "." + rpm_base + ".config", 1, EIO}},
        {"rpm", {"the %config list cannot be written", flush_step::write, ".config.", 1, ENOSPC}},
        {"rpm", {"the list file's folder cannot be flushed", flush_step::dir, "/db", 2, EIO}},
        {"rpm", {"a scriptlet file cannot be flushed", flush_step::file, "POSTIN." + rpm_base, 1, EIO}},
        {"rpm", {"the record cannot be renamed", flush_step::rename, "/morva_zqn_products.db", 1, EIO}},
        {"rpm", {"the commit cannot be marked", flush_step::file, "." + rpm_base + ".pending", 1, EIO}},
        {"tgz", {"PREUN cannot take its name", flush_step::rename, "PREUN.data-1.0.tgz", 1, EIO}},
        {"tgz", {"the list file cannot be flushed", flush_step::file, ".data-1.0.tgz.log.", 1, EIO}},
        {"tgz", {"the record's folder cannot be flushed", flush_step::dir, "/db", 3, EIO}},
        {"tgz", {"the commit cannot be marked", flush_step::file, ".data-1.0.tgz.pending", 1, EIO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.fault.what);
        const bool is_rpm = std::string(c.kind) == "rpm";
        const std::string package = is_rpm ? rpm : archive;
        const std::string base = get_basename(package);
        const std::string target = work + "/" + c.kind;
        ContentsProvider* p = provider(c.kind);
        EXPECT_NE(with_fault(c.fault, [&] { return p->installFile(package, target, is_rpm ? "" : "DATA"); }), 0)
            << log_text();
        ASSERT_TRUE(hit()) << "the fault never came";
        EXPECT_EQ(db_entries(base), "");
        EXPECT_FALSE(entry_exists(target + (is_rpm ? "/bin/tool" : "/share/index.cfg")));
        EXPECT_FALSE(entry_exists(target + "/.scripts")) << testsupport::tree_diff({}, testsupport::snapshot(target, false));

        // The next install works, and its removal leaves nothing.
        ASSERT_EQ(as_user([&] {
            p->reinitContents();
            return p->installFile(package, target, is_rpm ? "" : "DATA");
        }), 0) << log_text();
        EXPECT_EQ(db_entries(base), is_rpm ? "." + base + ".config\n." + base + ".log\nrecord\n"
                                           : "." + base + ".log\ntgz record\n");
        EXPECT_EQ(uninstall_later(c.kind, is_rpm ? "" : "DATA", base), 0) << log_text();
        EXPECT_EQ(db_entries(base), "");
        // A folder that what the failed install's scriptlet wrote kept may stay, empty.
        run_shell("find " + target + " ! -type d > " + work + "/left 2>/dev/null");
        EXPECT_EQ(read_file(work + "/left"), "");
        run_shell("rm -rf " + target);
    }
}

// The %config list that cannot be renamed into place fails the install: after an install that
// worked, a file the user changed is kept as NAME.rpmsave by the removal, as it is without the
// failure.
TEST_F(OwnFileFaults, AnEditedConfigFileOutlivesAFailedListWrite)
{
    const std::string rpm = config_rpm();
    ASSERT_FALSE(rpm.empty());
    const std::string base = get_basename(rpm);
    const std::string target = work + "/demo";
    ContentsProvider* p = provider("rpm");
    ASSERT_NE(with_fault({"", flush_step::rename, "." + base + ".config", 1, EIO},
                         [&] { return p->installFile(rpm, target, ""); }),
              0);
    ASSERT_TRUE(hit());
    EXPECT_NE(log_text().find("nonrpm_install_item: cannot write " + work + "/db/." + base + ".config"),
              std::string::npos)
        << log_text();
    ASSERT_EQ(as_user([&] {
        p->reinitContents();
        return p->installFile(rpm, target, "");
    }), 0) << log_text();
    ASSERT_EQ(as_user([&] { return write_file(target + "/etc/app.conf", "edited by the user\n"), 0; }), 0);

    EXPECT_EQ(uninstall_later("rpm", "", base), 0) << log_text();
    EXPECT_EQ(read_file(target + "/etc/app.conf.rpmsave"), "edited by the user\n");
    EXPECT_FALSE(entry_exists(target + "/bin/tool"));
}

// A removal that fails keeps the user's edit of a %config file whatever it met, and a file whose
// data cannot be read counts as changed. A removal an install follows (a repair's, an upgrade's)
// that cannot drop its record or its %config list keeps its marker: the same run does not take its
// own failed step for one a dead run left (its install is refused), and the next run finishes the
// removal and installs the package with the edit in place, the package's text beside it. A plain
// removal keeps a file it cannot read as .rpmsave; one that cannot save the file so fails and
// keeps it at its name, and the next run saves it.
TEST_F(OwnFileFaults, AnEditedConfigFileOutlivesARemovalThatFails)
{
    const std::string rpm = config_rpm();
    ASSERT_FALSE(rpm.empty());
    const std::string base = get_basename(rpm);
    const std::string target = work + "/demo";
    const std::string conf = target + "/etc/app.conf";
    const std::string edit = "edited by the user\n";
    struct Case {
        const char* what;
        bool install_follows;
        Fault fault;
        const char* hinder;  // a shell command as the user before the removal, "" none
        bool fails;          // the removal fails, its marker kept for the next run
    };
    const Case cases[] = {
        {"the record cannot be dropped", true, {"", flush_step::rename, "/morva_zqn_products.db", 1, EIO}, "", true},
        {"the %config list cannot be removed", true, {"", flush_step::unlink, "." + base + ".config", 1, EIO}, "", true},
        {"the user's file cannot be read", false, {"", flush_step::file, "-", 1, EIO}, "chmod 0200 @C", false},
        {"the user's file cannot be saved", false, {"", flush_step::file, "-", 1, EIO}, "chmod 0555 @T/etc", true},
    };
    ContentsProvider* p = provider("rpm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(as_user([&] {
            p->reinitContents();
            return p->installFile(rpm, target, "");
        }), 0) << log_text();
        // Another package's record keeps the database file, which the removal then rewrites.
        ASSERT_EQ(as_user([&] {
            write_file(conf, edit);
            return run_shell("echo '<:other:other-1.0.rpm:/opt/other:.other-1.0.rpm.log:>' >> " + work +
                             "/db/morva_zqn_products.db");
        }), 0);
        std::string hinder = c.hinder;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@C", conf}, {"@T", target}})
            if (hinder.find(from) != std::string::npos)
                hinder.replace(hinder.find(from), from.size(), to);
        ASSERT_EQ(as_user([&] { return run_shell(hinder); }), 0);

        // 1: the removal failed; 2: the install that follows in the same run was refused, its
        // package's removal not finished.
        const int outcome = with_fault(c.fault, [&] {
            std::optional<ConfigFilesStay> stay;
            if (c.install_follows)
                stay.emplace();
            p->reinitContents();
            const bool failed = p->uninstallFile("", base, "") != 0;
            return (failed ? 1 : 0) | (c.install_follows && p->installFile(rpm, target, "") != 0 ? 2 : 0);
        });
        EXPECT_EQ(outcome, (c.fails ? 1 : 0) | (c.install_follows ? 2 : 0)) << log_text();
        EXPECT_EQ(entry_exists(work + "/db/." + base + ".pending"), c.fails);
        ASSERT_EQ(run_shell("chmod 0644 " + conf + " 2>/dev/null; chmod 0755 " + target + "/etc"), 0);
        EXPECT_EQ(read_file(c.fails ? conf : conf + ".rpmsave"), edit) << "the user's edit stays";

        // The next run finishes the removal: the edit kept as .rpmsave, or, an install following,
        // in place with the package's text beside it.
        EXPECT_EQ(as_user([&] {
            p->reinitContents();
            return c.install_follows ? p->installFile(rpm, target, "") : (p->findItem("", base, "") ? 1 : 0);
        }), 0) << log_text();
        EXPECT_FALSE(entry_exists(work + "/db/." + base + ".pending"));
        if (c.install_follows) {
            EXPECT_EQ(read_file(conf), edit);
            EXPECT_EQ(read_file(conf + ".rpmnew"), "default\n");
            EXPECT_EQ(uninstall_later("rpm", "", base), 0) << log_text();
        } else {
            EXPECT_EQ(read_file(conf + ".rpmsave"), edit);
            EXPECT_FALSE(entry_exists(conf));
        }
        run_shell("rm -rf " + target + " " + work + "/db/morva_zqn_products.db");
    }
}

// A removal that cannot read what it goes by (the package's list file, %config list or scriptlet
// folder, mode 0000 here, or its folder, below a folder it cannot search) removes nothing: it would otherwise leave
// the files unrecorded, or delete the user's edit as a plain file. Once it can read them, the next
// removal keeps the edit as .rpmsave.
TEST_F(OwnFileFaults, ARemovalThatCannotReadWhatItGoesByRemovesNothing)
{
    const std::string rpm = config_rpm();
    ASSERT_FALSE(rpm.empty());
    const std::string archive = data_archive();
    ASSERT_FALSE(archive.empty());
    struct Case {
        const char* kind;
        std::string package;
        std::string blocked;  // made mode 0000 (below the work folder)
        std::string kept;     // a file the removal must leave, below the install folder
    };
    const std::string base = get_basename(rpm);
    const Case cases[] = {
        {"rpm", rpm, "db/." + base + ".config", "/etc/app.conf"},
        {"rpm", rpm, "db/." + base + ".log", "/bin/tool"},
        {"tgz", archive, "db/.data-1.0.tgz.log", "/share/index.cfg"},
        {"tgz", archive, "box", "/share/index.cfg"},
        // Its scriptlet folder: the PREUN in it would never run.
        {"tgz", archive, "box/tgz/.scripts", "/postin-ran"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        const bool is_rpm = std::string(c.kind) == "rpm";
        const std::string target = work + "/box/" + c.kind;
        const std::string file = get_basename(c.package);
        const std::string blocked = work + "/" + c.blocked;
        ContentsProvider* p = provider(c.kind);
        ASSERT_EQ(as_user([&] {
            p->reinitContents();
            return p->installFile(c.package, target, is_rpm ? "" : "DATA");
        }), 0) << log_text();
        ASSERT_EQ(as_user([&] {
            if (is_rpm)
                write_file(target + "/etc/app.conf", "edited by the user\n");
            return run_shell("chmod 0000 " + blocked);
        }), 0);
        EXPECT_NE(uninstall_later(c.kind, is_rpm ? "" : "DATA", file), 0) << log_text();
        ASSERT_EQ(as_user([&] { return run_shell("chmod 0755 " + blocked); }), 0);
        EXPECT_TRUE(entry_exists(target + c.kept)) << "nothing is removed";
        EXPECT_FALSE(entry_exists(work + "/db/." + file + ".pending"));
        EXPECT_EQ(uninstall_later(c.kind, is_rpm ? "" : "DATA", file), 0) << log_text();
        if (is_rpm) {
            EXPECT_EQ(read_file(target + "/etc/app.conf.rpmsave"), "edited by the user\n");
        }
        EXPECT_FALSE(entry_exists(target + c.kept));
        EXPECT_EQ(db_entries(file), "");
        run_shell("rm -rf " + target);
    }
}

// An archive's POSTIN or PREUN that the engine cannot start (the shell runner's hand-over file
// cannot be written: a folder stands at its name) never runs without its properties: the install
// is taken back whole, the removal removes nothing; once the runner can write again, both work.
TEST_F(OwnFileFaults, AScriptletTheEngineCannotStartChangesNothing)
{
    const std::string archive = data_archive();
    ASSERT_FALSE(archive.empty());
    const std::string target = work + "/data";
    const std::string blocked = work + "/tmp/shellexec_init";
    ContentsProvider* p = provider("tgz");
    const auto block = [&](bool on) {
        return as_user([&] { return run_shell("rm -rf " + blocked + (on ? " && mkdir -p " + blocked + "/keep" : "")); });
    };
    ASSERT_EQ(block(true), 0);
    EXPECT_NE(as_user([&] { return p->installFile(archive, target, "DATA"); }), 0) << log_text();
    EXPECT_EQ(db_entries("data-1.0.tgz"), "");
    EXPECT_FALSE(entry_exists(target + "/share/index.cfg"));
    ASSERT_EQ(block(false), 0);
    ASSERT_EQ(as_user([&] {
        p->reinitContents();
        return p->installFile(archive, target, "DATA");
    }), 0) << log_text();
    ASSERT_TRUE(entry_exists(target + "/postin-ran"));

    ASSERT_EQ(block(true), 0);
    EXPECT_NE(uninstall_later("tgz", "DATA", "data-1.0.tgz"), 0) << log_text();
    EXPECT_TRUE(entry_exists(target + "/share/index.cfg") && entry_exists(target + "/postin-ran"));
    EXPECT_EQ(db_entries("data-1.0.tgz"), ".data-1.0.tgz.log\ntgz record\n") << "no marker: nothing was removed";
    ASSERT_EQ(block(false), 0);
    EXPECT_EQ(uninstall_later("tgz", "DATA", "data-1.0.tgz"), 0) << log_text();
    EXPECT_FALSE(entry_exists(target));
    EXPECT_EQ(db_entries("data-1.0.tgz"), "");
}

// A removal whose record cannot be rewritten reports failure and keeps its marker: the package is
// never listed as installed afterwards, and the next listing finishes the removal without running
// its scriptlets again.
TEST_F(OwnFileFaults, ARemovalThatCannotDropItsRecordIsFinishedByTheNextRun)
{
    const std::string rpm = config_rpm();
    ASSERT_FALSE(rpm.empty());
    const std::string base = get_basename(rpm);
    const std::string target = work + "/demo";
    ContentsProvider* p = provider("rpm");
    ASSERT_EQ(as_user([&] { return p->installFile(rpm, target, ""); }), 0) << log_text();
    ASSERT_TRUE(entry_exists(target + "/post-ran"));
    // Another package's record keeps the database file, which the removal then rewrites.
    ASSERT_EQ(as_user([&] {
        return run_shell("echo '<:other:other-1.0.rpm:/opt/other:.other-1.0.rpm.log:>' >> " + work +
                         "/db/morva_zqn_products.db");
    }), 0);

    EXPECT_NE(with_fault({"", flush_step::rename, "/morva_zqn_products.db", 1, EIO},
                         [&] {
                             p->reinitContents();
                             return p->uninstallFile("", base, "");
                         }),
              0);
    ASSERT_TRUE(hit());
    EXPECT_TRUE(entry_exists(work + "/db/." + base + ".pending"));
    EXPECT_FALSE(entry_exists(target + "/bin/tool"));

    EXPECT_EQ(as_user([&] {
        p->reinitContents();
        return p->findItem("", base, "") ? 1 : 0;
    }), 0) << log_text();
    EXPECT_EQ(db_entries(base), "");
    EXPECT_FALSE(entry_exists(target));
}
