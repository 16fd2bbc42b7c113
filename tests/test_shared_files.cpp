// A file two installed packages of one database hold (two components shipping bin/acme, RPM
// packages unpacked by the engine and TGZ archives alike): it stays until its last package goes,
// as the rpm tool keeps shared files, and an install that gives it other data says so in the log,
// naming both packages.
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

namespace {

bool exists(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

} // namespace

class SharedFiles : public PackageFixture {
protected:
    // An RPM package "<name>" with bin/acme holding `acme` and bin/<name> of its own.
    std::string rpm(const std::string& name, const std::string& acme)
    {
        testsupport::RpmSpec spec;
        spec.name = name;
        spec.files = {{"bin/acme", acme}, {"bin/" + name, name + "\n"}};
        std::string log;
        const std::string file = testsupport::build_rpm(spec, dir.file("build-" + name), &log);
        EXPECT_FALSE(file.empty()) << log;
        return file;
    }
    // The same as a TGZ archive <name>-1.0.tgz.
    std::string tgz(const std::string& name, const std::string& acme)
    {
        const std::string source = dir.file("src-" + name);
        const std::string file = dir.file(name + "-1.0.tgz");
        EXPECT_EQ(run_shell("mkdir -p '" + source + "/bin' && printf '" + acme + "' > '" + source + "/bin/acme' && echo " +
                            name + " > '" + source + "/bin/" + name + "' && tar -C '" + source + "' -czf '" + file + "' ."),
                  0);
        return file;
    }
    int install(const char* kind, const std::string& file, const std::string& target)
    {
        ContentsProvider* p = provider(kind);
        return as_user([&] { return p->installFile(file, target, get_basename(file)); });
    }
};

TEST_F(SharedFiles, StayUntilTheirLastPackageGoesAndAReplacementWithOtherDataIsLogged)
{
    struct Package {
        const char* kind;
        std::string file;
    };
    struct Case {
        const char* what;
        Package first;
        Package second;
        bool other_data;       // the second package's bin/acme differs from the first's
        bool first_goes_first; // the order of the removals
    };
    const Case cases[] = {
        {"two RPM packages, other data", {"rpm", rpm("acme-a", "a\n")}, {"rpm", rpm("acme-b", "b\n")}, true, true},
        {"an RPM package and a TGZ archive, the same data", {"rpm", rpm("acme-c", "c\n")},
         {"tgz", tgz("acme-d", "c\\n")}, false, false},
        {"two TGZ archives, other data", {"tgz", tgz("acme-e", "e\\n")}, {"tgz", tgz("acme-f", "f\\n")}, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = work + "/suite" + std::to_string(n++);
        const std::string acme = target + "/bin/acme";
        const std::string first = get_basename(c.first.file);
        const std::string second = get_basename(c.second.file);
        ASSERT_EQ(install(c.first.kind, c.first.file, target), 0) << log_text();
        const std::string before = read_file(acme);
        ASSERT_EQ(install(c.second.kind, c.second.file, target), 0) << log_text();
        const std::string replaced = "WARN : " + std::string(c.second.kind == std::string("rpm")
                                                                 ? "nonrpm_install_item"
                                                                 : "ContentsProviderTgz::installFile") +
                                     ": " + acme + " of " + first + " is replaced with other data by " + second;
        EXPECT_EQ(log_text().find(replaced) != std::string::npos, c.other_data) << log_text();
        EXPECT_EQ(read_file(acme) != before, c.other_data);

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
