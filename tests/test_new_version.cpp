// A new version of a suite, shipped as docs/packages.md says: the walk-through package with its
// version raised to 1.1 and the packages of 1.0 named in coex.xml, run over an installed 1.0 whose
// %config(noreplace) file the user edited. One suite at 1.1 is left, with the user's edit in place
// and the package's text beside it; its uninstall leaves nothing of either version but the
// user's text, kept as .rpmsave.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "walkthrough_package.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

// The names in `folder` (hidden ones too), one a line, sorted; "" for a missing folder.
std::string names_in(const std::string& folder)
{
    return get_command_output("ls -A '" + folder + "' 2>/dev/null");
}

TEST(NewVersion, ReplacesTheEarlierOneAndKeepsTheUsersEdit)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    walkthrough::Package pkg;
    const std::string suite = pkg.suite();
    const std::string conf = suite + "/etc/hello.conf";
    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err();
    const std::string shipped = read_file(conf);
    ASSERT_NE(shipped.find("greeting="), std::string::npos);
    write_file(conf, "greeting=Hi, edited by the user\n");

    // Version 1.1: the version raised where the walk-through names it, the 1.0 packages replaced.
    pkg.edit("product.ini", "PRODUCT_VERSION=1.0", "PRODUCT_VERSION=1.1");
    pkg.edit("packages/hello-core.spec", "Version: 1.0", "Version: 1.1");
    for (int i = 0; i < 2; ++i)
        pkg.edit("mediaconfig.xml", "<Version>1.0</Version>", "<Version>1.1</Version>");
    pkg.edit("mediaconfig.xml", "hello-core-1.0-1.noarch.rpm", "hello-core-1.1-1.noarch.rpm");
    pkg.edit("mediaconfig.xml", "hello-tool-1.0.tgz", "hello-tool-1.1.tgz");
    pkg.edit("coex.xml", "</coex>",
             "  <filter rpm_name=\"^hello-core-1\\.0-\"><action uninstall=\"required\"/></filter>\n"
             "  <filter rpm_name=\"^hello-tool-1\\.0\\.tgz$\"><action uninstall=\"required\"/></filter>\n</coex>");
    ASSERT_EQ(pkg.rebuild(), 0) << pkg.build_log();

    ASSERT_EQ(pkg.run("--silent answers.cfg"), 0) << pkg.err() << pkg.log();
    EXPECT_EQ(pkg.out() + pkg.err(), "Hello Suite 1.1 installed into " + suite + "\n");
    const std::string db = pkg.home() + "/morva/.kest/" + get_hostname() + "/db";
    EXPECT_EQ(read_file(db + "/morva_zqn_products.db"),
              "<:hello-core:hello-core-1.1-1.noarch.rpm:" + suite + ":.hello-core-1.1-1.noarch.rpm.log:>\n");
    EXPECT_EQ(read_file(db + "/morva_zqn_products.tgz.db"),
              "<:hello-tool:hello-tool-1.1.tgz:" + suite + ":.hello-tool-1.1.tgz.log:>\n");
    EXPECT_EQ(names_in(db), ".hello-core-1.1-1.noarch.rpm.config\n.hello-core-1.1-1.noarch.rpm.log\n"
                            ".hello-tool-1.1.tgz.log\nmorva_zqn_products.db\nmorva_zqn_products.lock\n"
                            "morva_zqn_products.tgz.db\n")
        << "nothing of 1.0 is recorded";
    EXPECT_EQ(names_in(suite + "/.scripts"), "POSTIN.hello-core-1.1-1.noarch.rpm\nPOSTIN.hello-tool-1.1.tgz\n"
                                             "PREUN.hello-core-1.1-1.noarch.rpm\nPREUN.hello-tool-1.1.tgz\n"
                                             "SUMMARY.hello-core-1.1-1.noarch.rpm\n");
    EXPECT_EQ(read_file(suite + "/bin/.hello-home"), suite + "\n") << "1.1's %post ran after 1.0's %preun";
    EXPECT_TRUE(read_file(suite + "/etc/hello-tool.conf").size() > 0) << "1.1's POSTIN ran after 1.0's PREUN";
    EXPECT_EQ(read_file(conf), "greeting=Hi, edited by the user\n") << "the user's edit stays";
    EXPECT_EQ(read_file(conf + ".rpmnew"), shipped) << "the package's text beside it";
    EXPECT_EQ(get_command_output("sh '" + suite + "/bin/hello'"), "Hi, edited by the user\n");

    ASSERT_EQ(pkg.run("--silent answers.cfg --KEST_MODE uninstall"), 0) << pkg.err() << pkg.log();
    EXPECT_EQ(pkg.out() + pkg.err(), "Hello Suite removed from " + suite + "\n");
    EXPECT_EQ(get_command_output("cd '" + suite + "' && find . | sort"), ".\n./etc\n./etc/hello.conf.rpmsave\n")
        << "only the user's text is left";
    EXPECT_EQ(read_file(conf + ".rpmsave"), "greeting=Hi, edited by the user\n");
    EXPECT_EQ(names_in(pkg.home() + "/morva"), "") << "no record, list or marker file of either version";
}

} // namespace
