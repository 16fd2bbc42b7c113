// Two suites that carry one common component, made from the walk-through as a maker would make
// them (docs/packages.md, "Components several suites share"): Orca (the walk-through's RPM core and
// its TGZ tool) and Pike (a TGZ core of its own and the same tool), each with its own GUID, installed
// by one user. Whatever way the makers wrote the common component, the removal of one suite leaves
// the other whole, and neither suite's records are the other's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "process.h"
#include "tree_fixture.h"
#include "walkthrough_package.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

bool exists(const std::string& name)
{
    return access(name.c_str(), F_OK) == 0;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// How the makers wrote the common component (the walk-through's "Hello tool", package hello-tool).
struct Shape {
    const char* what;
    const char* orca;       // what Orca's component carries beside its Abbr hello_tool
    const char* pike_abbr;  // Pike's Abbr of it
    const char* pike;       // what Pike's carries
};

// "COMMON" stands for the common folder, below the user's home.
const Shape kShapes[] = {
    {"the same client name", "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>", "hello_tool",
     "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>"},
    {"two keys", "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>", "pike_tool",
     "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>"},
    {"no Shared value", "<InstallDir>COMMON</InstallDir>", "hello_tool", "<InstallDir>COMMON</InstallDir>"},
    {"the same package elsewhere", "", "pike_tool", ""},
    {"a client name of each suite's own", "<Shared>${SUITE_NAME}</Shared><InstallDir>COMMON</InstallDir>",
     "hello_tool", "<Shared>${SUITE_NAME}</Shared><InstallDir>COMMON</InstallDir>"},
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Suite {
public:
    // Orca: the walk-through renamed. Pike: its core a TGZ archive of its own (pike-core), with the
    // user's home of `orca`.
    Suite(const std::string& name, const Shape& shape, const Suite* orca) : m_name(name)
    {
        if (orca)
            pkg.share_home(orca->pkg);
        const std::string common = pkg.home() + "/common";
        const std::string guid = orca ? "6a1c0de5-2b7a-4d11-8c3e-0000000000b2" : "6a1c0de5-2b7a-4d11-8c3e-0000000000b1";
        const std::string abbr = orca ? shape.pike_abbr : "hello_tool";
        const std::string carries = replaced(orca ? shape.pike : shape.orca, "COMMON", common);
        pkg.rewrite("mediaconfig.xml", [&](std::string text) {
            text = replaced(text, "Hello Suite", name + " Suite");
            text = replaced(text, "6a1c0de5-2b7a-4d11-8c3e-00000000a001", guid);
            text = replaced(text, "<Abbr>hello_tool</Abbr>", "<Abbr>" + abbr + "</Abbr>" + carries);
            if (orca) {
                text = replaced(text, "<Abbr>hello_core</Abbr>", "<Abbr>pike_core</Abbr>");
                text = replaced(text, "<Type>rpm</Type>", "<Type>tgz</Type>");
                text = replaced(text, "<RPMProductCode>hello-core</RPMProductCode>",
                                "<RPMProductCode>pike-core</RPMProductCode>");
                text = replaced(text, "hello-core-1.0-1.noarch.rpm", "pike-core-1.0.tgz");
            }
            return text;
        });
        pkg.rewrite("bash_functions.sh", [&](const std::string& text) { return replaced(text, "Hello Suite", name + " Suite"); });
        if (orca)
            EXPECT_TRUE(testsupport::write_tgz(pkg.pkg() + "/packages/pike-core-1.0.tgz",
                                               {{"./bin", 'd', 0755}, {"./bin/pike", 'f', 0755, "pike\n"}}));
        write_file(pkg.pkg() + "/answers.cfg",
                   "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + folder() + "\nCOMPONENTS=ALL\n");
        m_guid = guid;
    }

    std::string folder() const { return pkg.home() + "/" + (m_name == "Orca" ? "orca" : "pike"); }
    std::string data() const { return pkg.home() + "/morva/.kest/" + get_hostname(); }
    std::string said() const { return pkg.out() + pkg.err(); }

    int install() { return pkg.run("--silent answers.cfg"); }
    int uninstall() { return pkg.run("--silent answers.cfg --KEST_MODE uninstall"); }

    // "" when the suite is whole: its files, its package records, its settings, marker and use
    // record, its component-upgrade record naming its folder; else what is missing.
    std::string whole(const std::string& tool_folder, const std::string& core_record) const
    {
        std::string missing;
        auto need = [&](bool there, const std::string& what) {
            if (!there)
                missing += what + "; ";
        };
        need(exists(folder() + "/bin/" + (m_name == "Orca" ? "hello" : "pike")), "the core's file");
        need(exists(tool_folder + "/bin/hello-tool"), "the tool's file");
        need(read_file(tool_folder + "/etc/hello-tool.conf") == "prefix=" + tool_folder + "/\n", "the tool's POSTIN file");
        const std::string db = data() + "/db";
        const std::string records = read_file(db + "/morva_zqn_products.db") + read_file(db + "/morva_zqn_products.tgz.db");
        need(contains(records, core_record), "the core's package record");
        need(contains(records, "<:hello-tool:hello-tool-1.0.tgz:" + tool_folder + ":"), "the tool's package record");
        need(exists(data() + "/settings/" + m_guid), "the settings file");
        need(exists(data() + "/markers/" + m_guid), "the marker");
        need(contains(read_file(data() + "/settings/" + m_guid + ".uses"), "\thello-tool\t"), "the use record");
        const std::string upgrade = get_command_output("cat '" + data() + "'/component_upgrade/* 2>/dev/null");
        need(contains(upgrade, "KEST_INSTALL_DIR=" + folder() + "\n"), "its component-upgrade record");
        return missing;
    }

    walkthrough::Package pkg;
    std::string m_name;
    std::string m_guid;
};

// Each shape, both suites installed (Orca first), then one of them removed: the other stays whole,
// with the common component installed and recorded; then the other removed: nothing of either is
// left, records included.
TEST(SharedSuites, TheRemovalOfOneSuiteLeavesTheOtherWhole)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    for (const Shape& shape : kShapes) {
        for (const bool orca_first : {false, true}) {
            SCOPED_TRACE(std::string(shape.what) + (orca_first ? ", Orca removed first" : ", Pike removed first"));
            Suite orca("Orca", shape, nullptr);
            Suite pike("Pike", shape, &orca);
            const bool elsewhere = std::string(shape.orca).empty();
            const std::string common = elsewhere ? orca.folder() : orca.pkg.home() + "/common";
            const std::string orca_core = "<:hello-core:hello-core-1.0-1.noarch.rpm:" + orca.folder() + ":";
            const std::string pike_core = "<:pike-core:pike-core-1.0.tgz:" + pike.folder() + ":";

            ASSERT_EQ(orca.install(), 0) << orca.said() << orca.pkg.log();
            ASSERT_EQ(pike.install(), 0) << pike.said() << pike.pkg.log();
            EXPECT_TRUE(contains(pike.said(), "Hello tool is installed already, for Orca Suite: this suite uses it too.\n"))
                << pike.said();
            EXPECT_EQ(orca.whole(common, orca_core), "");
            EXPECT_EQ(pike.whole(common, pike_core), "") << pike.pkg.log();

            Suite& first = orca_first ? orca : pike;
            Suite& other = orca_first ? pike : orca;
            ASSERT_EQ(first.uninstall(), 0) << first.said() << first.pkg.log();
            EXPECT_TRUE(contains(first.said(), "Hello tool stays installed: " +
                                                   std::string(orca_first ? "Pike" : "Orca") + " Suite uses it too.\n"))
                << first.said();
            EXPECT_TRUE(contains(first.said(), (orca_first ? "Orca" : "Pike") + std::string(" Suite removed from ")))
                << first.said();
            EXPECT_EQ(other.whole(common, orca_first ? pike_core : orca_core), "") << first.pkg.log();
            EXPECT_FALSE(exists(first.folder() + "/bin/" + (orca_first ? "hello" : "pike")));

            ASSERT_EQ(other.uninstall(), 0) << other.said() << other.pkg.log();
            EXPECT_FALSE(exists(common + "/bin/hello-tool")) << "the last suite's removal takes it";
            EXPECT_FALSE(exists(orca.data())) << "no record of either suite";
        }
    }
}

} // namespace
