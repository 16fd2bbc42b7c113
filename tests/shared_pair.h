// Two suites that share one package, made from the walk-through as a release engineer would make
// them: Orca and Pike, each with a TGZ core of its own (orca-core, pike-core) and the Kite library
// (Abbr kite_lib, Shared ${SUITE_NAME}, in one common folder), which is the walk-through's RPM
// package (hello-core) or its TGZ archive (hello-tool). One user installs both, with one installer
// data folder and package database: an ordinary user (a home of the test's), or root in a private
// mount namespace where a folder of the test stands at /opt, with the machine's rpm tool and a
// private rpm database (walkthrough::RootRpm) or without the tool.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "rpm_build.h"
#include "test_support.h"
#include "tree_fixture.h"
#include "walkthrough_package.h"

namespace sharedpair {

// Who runs the engine.
enum class Who { user, root, root_rpm };

inline const char* who_name(Who who)
{
    return who == Who::user ? "an ordinary user" : who == Who::root ? "root without the rpm tool" : "root with the rpm tool";
}

// Why `who` cannot run here ("" when it can).
inline std::string unavailable(Who who)
{
    if (!walkthrough::built())
        return "the walk-through package is not built: " + walkthrough::kBuilt;
    if (who == Who::user)
        return std::string();
    if (::geteuid() != 0)
        return "root runs only";
    if (testsupport::run_shell("command -v rpmbuild >/dev/null && unshare -m true 2>/dev/null") != 0)
        return "no rpmbuild, or no mount namespace";
    return std::string();
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Suite {
public:
    // Orca, or Pike with the home (and so the data folder, databases and /opt) of `first`; each at
    // version 1.0.
    Suite(const std::string& name, bool rpm_library, Who who, const Suite* first = nullptr)
        : m_name(name), m_lower(name == "Orca" ? "orca" : "pike"), m_rpm_library(rpm_library), m_who(who)
    {
        if (first)
            pkg.share_home(first->pkg);
        if (who != Who::user) {
            EXPECT_EQ(testsupport::run_shell("mkdir -p '" + outside("/opt") + "'"), 0);
            if (!first) {
                testsupport::write_rpm_macros(pkg.home(), pkg.home() + "/rpmdb");
                if (who == Who::root_rpm)
                    m_rpm = std::make_unique<walkthrough::RootRpm>(pkg);
            }
        }
        pkg.rewrite("bash_functions.sh", [&](const std::string& text) { return replaced(text, "Hello Suite", m_name + " Suite"); });
        pkg.rewrite("product.ini", [&](const std::string& text) { return text + "SUITE_FAMILY=" + m_lower + "\n"; });
        write_media("1.0", "");
        testsupport::write_file(pkg.pkg() + "/answers.cfg", "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + folder() +
                                                                "\nCOMPONENTS=ALL\nCONTINUE_WITH_INSTALLDIR_OVERWRITE=yes\n");
    }

    // Builds the suite's version `version` beside the one before it (`earlier`), whose packages its
    // coex.xml names: the packages (the library's with a text of its own), the media.
    void make_version(const std::string& version, const std::string& earlier)
    {
        pkg.rewrite("packages/hello-core.spec", [&](const std::string& text) {
            return replaced(text, "Version: " + earlier, "Version: " + version);
        });
        walkthrough::own_text(pkg, version);
        write_media(version, earlier);
        ASSERT_EQ(pkg.rebuild(), 0) << pkg.build_log();
    }

    // The engine run as `who` in the package folder with `args`; its exit code.
    int run(const std::string& args, const std::string& env = "MORVA_STATISTICS_DISABLE=1")
    {
        if (m_who == Who::user)
            return pkg.run(args, "", env);
        if (pkg.edited())
            pkg.repack();
        testsupport::write_file(pkg.pkg() + "/input.txt", "");
        unlink((pkg.pkg() + "/install.log").c_str());
        return testsupport::run_shell("cd '" + pkg.pkg() + "' && env HOME='" + pkg.home() + "' " + env +
                                      " unshare -m sh -c 'mount --bind \"$0\" /opt && ulimit -f 102400 && exec timeout 60 "
                                      "./setup/engine/install \"$@\"' '" +
                                      outside("/opt") + "' " + args + " --ignore_marker_file <input.txt >out.txt 2>err.txt");
    }
    int install() { return run("--silent answers.cfg"); }
    int uninstall() { return run("--silent answers.cfg --KEST_MODE uninstall"); }

    std::string said() const { return pkg.out() + pkg.err(); }
    std::string log() const { return pkg.log(); }

    // Folders as the runs name them, and where they lie for the test (`outside`).
    std::string top() const { return m_who == Who::user ? pkg.home() : "/opt"; }
    std::string folder() const { return top() + "/" + m_lower; }
    std::string common() const { return top() + "/kite"; }
    std::string data() const { return m_who == Who::user ? top() + "/morva/.kest/" + get_hostname() : "/opt/morva/.kest"; }
    std::string outside(const std::string& name) const
    {
        return m_who == Who::user || name.compare(0, 4, "/opt") != 0 ? name : pkg.home() + "/opt" + name.substr(4);
    }
    std::string guid() const { return m_lower == "orca" ? "6a1c0de5-2b7a-4d11-8c3e-0000000000b1" : "6a1c0de5-2b7a-4d11-8c3e-0000000000b2"; }
    // The library's package name and the file of `version`.
    std::string library() const { return m_rpm_library ? "hello-core" : "hello-tool"; }
    std::string library_file(const std::string& version) const
    {
        return m_rpm_library ? "hello-core-" + version + "-1.noarch.rpm" : "hello-tool-" + version + ".tgz";
    }

    // What the runs left where they write: the entries below the user's home, or below /opt with the
    // packages of the rpm database (but its own), one a line; "" when nothing is left.
    std::string left() const
    {
        const std::string where = m_who == Who::user ? pkg.home() : outside("/opt");
        std::string found = get_command_output("cd '" + where + "' && find . -mindepth 1 | sort");
        if (m_who != Who::user)
            found += get_command_output("HOME='" + pkg.home() + "' rpm -qa 2>/dev/null | grep -v '^rpm-[0-9]' | sort");
        return found;
    }
    // Whether the rpm tool installs the library (else the engine unpacks it).
    bool library_by_rpm_tool() const { return m_who == Who::root_rpm && m_rpm_library; }
    // The library's installed packages as the records hold them (the rpm database with the rpm tool,
    // else the engine's databases): their files, sorted, one a line.
    std::string library_installed() const
    {
        if (m_who == Who::root_rpm && m_rpm_library)
            return get_command_output("HOME='" + pkg.home() + "' rpm -q --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm\\n' " +
                                      library() + " 2>/dev/null | grep '^" + library() + "-' | sort");
        return get_command_output("cat '" + outside(data()) + "'/db/morva_zqn_products*.db 2>/dev/null | grep -o ':" +
                                  library() + "-[^:]*:' | tr -d : | sort");
    }
    // The client entries of "shared.db", "" without the file.
    std::string clients() const { return testsupport::read_file(outside(data()) + "/db/shared.db"); }
    // The suite's record `suffix` ("" the settings file, ".uses", ".folders"), or its marker.
    std::string record(const std::string& suffix) const { return outside(data()) + "/settings/" + guid() + suffix; }
    std::string marker() const { return outside(data()) + "/markers/" + guid(); }
    // Whether the library's file is there in the common folder.
    bool library_there() const
    {
        return access(outside(common() + (m_rpm_library ? "/bin/hello" : "/bin/hello-tool")).c_str(), F_OK) == 0;
    }

    walkthrough::Package pkg;
    const std::string m_name;

private:
    // The media configuration and coex.xml of `version`; its own core's archive.
    void write_media(const std::string& version, const std::string& earlier)
    {
        const std::string core = m_lower + "-core-" + version + ".tgz";
        EXPECT_TRUE(testsupport::write_tgz(pkg.pkg() + "/packages/" + core,
                                           {{"./bin", 'd', 0755}, {"./bin/" + m_lower, 'f', 0755, m_lower + " " + version + "\n"}}));
        const std::string component =
            "    <Component id=\"ID\" platform=\"QX32;MORVA64\"DEPEND>\n      <Name>NAME</Name>\n      <Abbr>ABBR</Abbr>\n"
            "EXTRA      <Type>KIND</Type>\n      <RPMProductCode>CODE</RPMProductCode>\n      <Version>" + version +
            "</Version>\n      <RPMFileDir>${PACKAGE_DIR}/packages</RPMFileDir>\n      <NONRPMProductCode>FILE</NONRPMProductCode>\n"
            "      <Data>1</Data>\n      <Selected>1</Selected>\n    </Component>\n";
        auto with = [&](std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
            for (const auto& value : values)
                text = replaced(text, value.first, value.second);
            return text;
        };
        const std::string media =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaConfig>\n  <Name>" + m_name + " Suite</Name>\n  <GUID>" + guid() +
            "</GUID>\n  <Product id=\"1\" platform=\"QX32;MORVA64\">\n    <Name>" + m_name + "</Name>\n" +
            with(component, {{"ID", "1"}, {"DEPEND", " mandatory=\"1\""}, {"NAME", m_name + " core"}, {"ABBR", m_lower + "_core"},
                             {"EXTRA", ""}, {"KIND", "tgz"}, {"CODE", m_lower + "-core"}, {"FILE", core}}) +
            with(component, {{"ID", "2"}, {"DEPEND", " depend=\"1.1\""}, {"NAME", "Kite library"}, {"ABBR", "kite_lib"},
                             {"EXTRA", "      <Shared>${SUITE_NAME}</Shared>\n      <InstallDir>" + common() + "</InstallDir>\n"},
                             {"KIND", m_rpm_library ? "rpm" : "tgz"}, {"CODE", library()}, {"FILE", library_file(version)}}) +
            "  </Product>\n</MediaConfig>\n";
        pkg.rewrite("mediaconfig.xml", [&](const std::string&) { return media; });
        pkg.rewrite("product.ini", [&](const std::string& text) {
            return replaced(text, "PRODUCT_VERSION=" + (earlier.empty() ? std::string("1.0") : earlier), "PRODUCT_VERSION=" + version);
        });
        std::string rules;
        if (!earlier.empty())
            rules = "  <filter rpm_name=\"^" + m_lower + "-core-" + replaced(earlier, ".", "\\.") +
                    "\\.tgz$\"><action uninstall=\"required\"/></filter>\n  <filter rpm_name=\"^" +
                    replaced(m_rpm_library ? "hello-core-" + earlier + "-" : library_file(earlier) + "$", ".", "\\.") +
                    "\"><action uninstall=\"required\"/></filter>\n";
        pkg.rewrite("coex.xml", [&](const std::string&) { return "<coex>\n" + rules + "</coex>\n"; });
    }

    const std::string m_lower;
    const bool m_rpm_library;
    const Who m_who;
    std::unique_ptr<walkthrough::RootRpm> m_rpm;
};

} // namespace sharedpair
