// A file two installed packages of one database hold (two components shipping bin/acme, RPM
// packages unpacked by the engine and TGZ archives alike, of one suite or of two): with the same
// data it stays until its last package goes, as the rpm tool keeps shared files; an install that
// would give it other data is refused before anything of it takes its place, naming the file and
// both packages, as the rpm tool refuses a file conflict.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "contents_rpm.h"
#include "package_fixture.h"
#include "rpm_build.h"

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

} // namespace

class SharedFiles : public PackageFixture {
protected:
    // An RPM package "<name>" with bin/acme holding `acme` and bin/<name> of its own, and a
    // %config(noreplace) file etc/acme.conf holding `conf`.
    std::string rpm(const std::string& name, const std::string& acme, const std::string& conf = "conf\n",
                    const std::string& folder = "")
    {
        testsupport::RpmSpec spec;
        spec.name = name;
        spec.files = {{"bin/acme", acme}, {"bin/" + name, name + "\n"}};
        spec.extra_install = "mkdir -p %{buildroot}/opt/demo/etc && printf '" + conf +
                             "' > %{buildroot}/opt/demo/etc/acme.conf\n";
        spec.extra_files = {"%config(noreplace) \"/opt/demo/etc/acme.conf\""};
        std::string log;
        const std::string file = testsupport::build_rpm(spec, dir.file("build-" + name + folder), &log);
        EXPECT_FALSE(file.empty()) << log;
        return file;
    }
    // The same as a TGZ archive <name>-1.0.tgz (without the %config file).
    std::string tgz(const std::string& name, const std::string& acme)
    {
        const std::string source = dir.file("src-" + name);
        const std::string file = dir.file(name + "-1.0.tgz");
        EXPECT_EQ(run_shell("mkdir -p '" + source + "/bin' && printf '" + acme + "' > '" + source + "/bin/acme' && echo " +
                            name + " > '" + source + "/bin/" + name + "' && tar -C '" + source + "' -czf '" + file + "' ."),
                  0);
        return file;
    }
    // A TGZ archive <name>-1.0.tgz of the folder the shell text `make` fills (run in it); its
    // entries those tar makes of `members`.
    std::string tgz_of(const std::string& name, const std::string& make, const std::string& members = ".")
    {
        const std::string source = dir.file("src-" + name);
        const std::string file = dir.file(name + "-1.0.tgz");
        EXPECT_EQ(run_shell("mkdir -p '" + source + "' && cd '" + source + "' && " + make + " && tar -czf '" + file +
                            "' " + members),
                  0);
        return file;
    }
    // The product code an install is given: an archive is recorded under it; an RPM package is
    // known by its NAME, which no code is given to check here.
    static std::string code_of(const char* kind, const std::string& file)
    {
        return kind == std::string("tgz") ? get_basename(file) : std::string();
    }
    int install(const char* kind, const std::string& file, const std::string& target)
    {
        ContentsProvider* p = provider(kind);
        return as_user([&] { return p->installFile(file, target, code_of(kind, file)); });
    }
};

TEST_F(SharedFiles, StayUntilTheirLastPackageGoesAndOtherDataIsRefused)
{
    struct Package {
        const char* kind;
        std::string file;
    };
    struct Case {
        const char* what;
        Package first;
        Package second;
        bool other_data;       // the second package's bin/acme differs from the first's: refused
        bool first_goes_first; // the order of the removals
    };
    const Case cases[] = {
        {"two RPM packages of two suites, other data", {"rpm", rpm("acme-a", "a\n")}, {"rpm", rpm("acme-b", "b\n")},
         true, true},
        {"an RPM package and a TGZ archive, the same data", {"rpm", rpm("acme-c", "c\n")},
         {"tgz", tgz("acme-d", "c\\n")}, false, false},
        {"one suite's TGZ archive over its RPM package, other data", {"rpm", rpm("acme-g", "g\n")},
         {"tgz", tgz("acme-h", "h\\n")}, true, true},
        {"two TGZ archives, other data", {"tgz", tgz("acme-e", "e\\n")}, {"tgz", tgz("acme-f", "f\\n")}, true, true},
        {"an RPM package over a TGZ archive, other data", {"tgz", tgz("acme-i", "i\\n")}, {"rpm", rpm("acme-j", "j\n")},
         true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = work + "/suite" + std::to_string(n++);
        const std::string acme = target + "/bin/acme";
        const std::string first = get_basename(c.first.file);
        const std::string second = get_basename(c.second.file);
        const std::string second_own = second.substr(0, 6);  // "acme-b" ...
        ASSERT_EQ(install(c.first.kind, c.first.file, target), 0) << log_text();
        const std::string before = read_file(acme);
        // The RPM kind finds the conflict in the header, before it writes anything; a TGZ archive's
        // entries wait at temporary names until they are refused, so folder times may change.
        const bool untouched = c.second.kind == std::string("rpm");
        const testsupport::Tree tree = snapshot(target, untouched);
        const testsupport::Tree db = snapshot(work + "/db", untouched);
        const int second_result = install(c.second.kind, c.second.file, target);
        if (c.other_data) {
            // Refused before anything of it is in place: the tree and the records as they were.
            EXPECT_EQ(second_result, CONTENTS_ERROR_CONFLICT) << log_text();
            const std::string who =
                c.second.kind == std::string("rpm") ? "nonrpm_install_item" : "ContentsProviderTgz::installFile";
            EXPECT_NE(log_text().find("ERROR : " + who + ": file " + acme + " from install of " + second +
                                      " conflicts with file from package " + first + "\n"),
                      std::string::npos)
                << log_text();
            EXPECT_EQ(tree_diff(tree, snapshot(target, untouched)), "");
            EXPECT_EQ(tree_diff(db, snapshot(work + "/db", untouched)), "") << "no record, list or marker of " << second;
            ASSERT_EQ(uninstall_later(c.first.kind, first, first), 0) << log_text();
            EXPECT_FALSE(exists(target)) << tree_diff({}, snapshot(target, false));
            continue;
        }
        ASSERT_EQ(second_result, 0) << log_text();
        EXPECT_EQ(read_file(acme), before);
        EXPECT_TRUE(exists(target + "/bin/" + second_own));

        // The first removal leaves the shared file, and its own files go.
        const Package& gone = c.first_goes_first ? c.first : c.second;
        const Package& kept = c.first_goes_first ? c.second : c.first;
        const std::string gone_file = get_basename(gone.file);
        const std::string kept_file = get_basename(kept.file);
        const std::string own = gone_file.substr(0, 6);  // "acme-a" ...
        ASSERT_EQ(uninstall_later(gone.kind, gone_file, gone_file), 0) << log_text();
        EXPECT_TRUE(exists(acme)) << kept_file << " still lists it";
        EXPECT_FALSE(exists(target + "/bin/" + own));
        EXPECT_NE(log_text().find(": " + acme + " stays: " + kept_file + " lists it too"), std::string::npos)
            << log_text();

        // The last one takes it.
        ASSERT_EQ(uninstall_later(kept.kind, kept_file, kept_file), 0) << log_text();
        EXPECT_FALSE(exists(target)) << tree_diff({}, snapshot(target, false));
    }
    EXPECT_FALSE(exists(work + "/db")) << tree_diff({}, snapshot(work + "/db", false));
}

// No conflicts: the same package installed again with other data (a reinstall, as a repair makes
// it), and a second package whose shared %config file holds what the first recorded for it while
// the user has changed it since (compared with the recorded digest, not with the user's text).
TEST_F(SharedFiles, AReinstallAndASharedConfigFileTheUserChangedAreNoConflict)
{
    const std::string target = work + "/suite";
    const std::string a = rpm("acme-a", "a\n");
    ASSERT_EQ(install("rpm", a, target), 0) << log_text();
    const std::string again = rpm("acme-a", "a, rebuilt\n", "conf\n", "-again");
    ASSERT_EQ(get_basename(again), get_basename(a));
    ASSERT_EQ(install("rpm", again, target), 0) << log_text();
    EXPECT_EQ(read_file(target + "/bin/acme"), "a, rebuilt\n");

    ASSERT_EQ(as_user([&] {
        write_file(target + "/etc/acme.conf", "edited\n");
        return 0;
    }), 0);
    ASSERT_EQ(install("rpm", rpm("acme-k", "a, rebuilt\n"), target), 0) << log_text();
    EXPECT_EQ(read_file(target + "/etc/acme.conf"), "edited\n");
    EXPECT_EQ(log_text().find("conflicts with"), std::string::npos) << log_text();
}

// What another package lists is changed as much by an entry of another kind, or by a link to
// elsewhere, as by other data: a link over a file, a file over a link, a folder over a file, a
// file whose folder takes the place of the other package's file. Such an install is refused and
// leaves the first package's entry as it was; a link to the same place is shared as a file is.
TEST_F(SharedFiles, AnEntryOfAnotherKindOrALinkToElsewhereIsAConflict)
{
    struct Case {
        const char* what;
        const char* first;   // shell text that makes the first package's bin/acme
        const char* second;  // the same of the second package
        bool conflict;
        const char* members = ".";  // what the second archive holds
    };
    const Case cases[] = {
        {"a link over a file", "mkdir bin && echo a > bin/acme", "mkdir bin && ln -s acme-b bin/acme", true},
        {"a file over a link", "mkdir bin && ln -s acme-a bin/acme", "mkdir bin && echo b > bin/acme", true},
        {"a link to elsewhere", "mkdir bin && ln -s acme-a bin/acme", "mkdir bin && ln -s acme-b bin/acme", true},
        {"a folder over a file", "mkdir bin && echo a > bin/acme", "mkdir -p bin/acme && echo b > bin/acme/b", true},
        {"a file over a folder", "mkdir -p bin/acme && echo a > bin/acme/a", "mkdir bin && echo b > bin/acme", true},
        {"a file below a folder over a file, no entry of the folder", "mkdir bin && echo a > bin/acme",
         "mkdir -p bin/acme && echo b > bin/acme/b", true, "./bin/acme/b"},
        {"a link to the same place", "mkdir bin && ln -s acme-a bin/acme", "mkdir bin && ln -s acme-a bin/acme", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = work + "/kind" + std::to_string(n);
        const std::string first = tgz_of("kind-a" + std::to_string(n), c.first);
        const std::string second = tgz_of("kind-b" + std::to_string(n), c.second, c.members);
        ++n;
        ASSERT_EQ(install("tgz", first, target), 0) << log_text();
        const testsupport::Tree tree = snapshot(target, false);
        const int result = install("tgz", second, target);
        if (c.conflict) {
            EXPECT_EQ(result, CONTENTS_ERROR_CONFLICT) << log_text();
            EXPECT_NE(log_text().find("file " + target + "/bin/acme from install of " + get_basename(second) +
                                      " conflicts with file from package " + get_basename(first)),
                      std::string::npos)
                << log_text();
            EXPECT_EQ(tree_diff(tree, snapshot(target, false)), "");
        } else {
            EXPECT_EQ(result, 0) << log_text();
            ASSERT_EQ(uninstall_later("tgz", get_basename(second), get_basename(second)), 0) << log_text();
        }
        ASSERT_EQ(uninstall_later("tgz", get_basename(first), get_basename(first)), 0) << log_text();
        EXPECT_FALSE(exists(target)) << tree_diff({}, snapshot(target, false));
    }
}

// What the install loop shows of a refusal (the provider's error description, docs/backends.md):
// the first three files with the package that holds each, then how many more; an install that
// follows without a conflict shows nothing.
TEST_F(SharedFiles, ARefusalNamesTheFilesAndTheirPackageForTheScreen)
{
    const std::string shown = work + "/shown";
    auto install_shown = [&](const char* kind, const std::string& file, const std::string& target) {
        ContentsProvider* p = provider(kind);
        const int result = as_user([&] {
            const int code = p->installFile(file, target, code_of(kind, file));
            write_file(shown, p->getErrorDescription());
            return code;
        });
        return std::make_pair(result, read_file(shown));
    };
    const std::string rpms = work + "/rpms";
    const std::string first_rpm = rpm("acme-a", "a\n");
    ASSERT_EQ(install_shown("rpm", first_rpm, rpms), std::make_pair(0, std::string()));
    EXPECT_EQ(install_shown("rpm", rpm("acme-b", "b\n"), rpms),
              std::make_pair(int(CONTENTS_ERROR_CONFLICT), rpms + "/bin/acme (held by " + get_basename(first_rpm) + ")"));

    const std::string tgzs = work + "/tgzs";
    const std::string five = "mkdir bin && for f in 1 2 3 4 5; do echo $f > bin/f$f; done";
    const std::string members = "bin/f1 bin/f2 bin/f3 bin/f4 bin/f5";  // in this order
    const std::string first_tgz = tgz_of("five-a", five, members);
    ASSERT_EQ(install_shown("tgz", first_tgz, tgzs).first, 0);
    const std::string held = " (held by " + get_basename(first_tgz) + ")\n";
    EXPECT_EQ(install_shown("tgz", tgz_of("five-b", five + " && echo other > bin/f1 && echo other > bin/f3 && "
                                                 "echo other > bin/f4 && echo other > bin/f5",
                                     members),
                            tgzs),
              std::make_pair(int(CONTENTS_ERROR_CONFLICT), tgzs + "/bin/f1" + held + tgzs + "/bin/f3" + held + tgzs +
                                                               "/bin/f4" + held + "and 1 more file (see the log)"));
    EXPECT_EQ(install_shown("tgz", tgz_of("other", "echo x > other"), tgzs), std::make_pair(0, std::string()));
}

// A removal that cannot read what another installed package lists (its list file, mode 0000 here)
// cannot tell which of its files that package still holds: it runs no PREUN, removes nothing,
// keeps its record and says why, in both of the engine's kinds; once the list can be read again,
// it removes its own files and leaves the shared one to the other package.
TEST_F(SharedFiles, ARemovalThatCannotReadAnotherPackagesListRemovesNothing)
{
    struct Case {
        const char* what;
        const char* kept_kind;
        std::string kept;
        const char* gone_kind;
        std::string gone;  // its PREUN writes preun-ran into the install folder
    };
    testsupport::RpmSpec spec;
    spec.name = "acme-r";
    spec.files = {{"bin/acme", "r\n"}, {"bin/acme-r", "acme-r\n"}};
    spec.scriptlets = {{"preun", "touch \"$RPM_INSTALL_PREFIX/preun-ran\"\n", ""}};
    std::string built;
    const std::string gone_rpm = testsupport::build_rpm(spec, dir.file("build-acme-r"), &built);
    ASSERT_FALSE(gone_rpm.empty()) << built;
    const Case cases[] = {
        {"an RPM package beside a TGZ archive", "tgz", tgz("acme-q", "r\\n"), "rpm", gone_rpm},
        {"a TGZ archive beside an RPM package", "rpm", rpm("acme-s", "t\n"), "tgz",
         tgz_of("acme-t", "mkdir -p bin .scripts && echo t > bin/acme && echo acme-t > bin/acme-t && "
                          "echo 'touch \"$LI_KEST_INSTALL_PREFIX/preun-ran\"' > .scripts/PREUN")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = work + "/shared" + std::to_string(n++);
        const std::string kept = get_basename(c.kept);
        const std::string gone = get_basename(c.gone);
        ASSERT_EQ(install(c.kept_kind, c.kept, target), 0) << log_text();
        ASSERT_EQ(install(c.gone_kind, c.gone, target), 0) << log_text();
        const std::string list = work + "/db/." + kept + ".log";
        ASSERT_EQ(chmod(list.c_str(), 0), 0);
        const testsupport::Tree tree = snapshot(target, true);
        const testsupport::Tree db = snapshot(work + "/db", true);

        EXPECT_EQ(uninstall_later(c.gone_kind, gone, gone), 255) << log_text();
        const std::string why = "what the installed packages hold cannot be read (" + list + ")";
        EXPECT_NE(log_text().find(": " + gone + " is not removed: " + why + "\n"), std::string::npos) << log_text();
        EXPECT_EQ(tree_diff(tree, snapshot(target, true)), "") << "no PREUN ran, nothing is removed";
        EXPECT_EQ(tree_diff(db, snapshot(work + "/db", true)), "") << "the record stays, no marker is left";

        ASSERT_EQ(chmod(list.c_str(), 0644), 0);
        ASSERT_EQ(uninstall_later(c.gone_kind, gone, gone), 0) << log_text();
        EXPECT_TRUE(exists(target + "/preun-ran"));
        EXPECT_TRUE(exists(target + "/bin/acme")) << kept << " still lists it";
        EXPECT_FALSE(exists(target + "/bin/" + gone.substr(0, 6)));
    }
}
