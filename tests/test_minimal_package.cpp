// The walk-through package of docs/packages.md (examples/minimal, assembled by the build into
// <build>/examples/minimal): copied into a temporary folder, installed silently by an ordinary user
// into a folder of its home, as the walk-through does, and removed again, with every folder the
// installation made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "process.h"
#include "test_support.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

const std::string kBuilt = std::string(ENGINE_BINARY_DIR) + "/examples/minimal";

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(MinimalPackage, InstallsAndRemovesSilentlyAsAnOrdinaryUser)
{
    if (!exists(kBuilt + "/setup/install.cab"))
        GTEST_SKIP() << "the walk-through package is not built: " << kBuilt;
    TempDir dir;
    const std::string home = dir.file("home");
    // The suite goes two levels below a folder of the user's, which stays after the uninstall.
    ASSERT_EQ(run_shell("cp -R '" + kBuilt + "' '" + dir.file("pkg") + "' && mkdir -p '" + home + "/opt'"), 0);
    const std::string suite = home + "/opt/tools/hello";
    write_file(dir.file("pkg/answers.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + suite + "\nCOMPONENTS=ALL\n");
    if (geteuid() == 0) {
        ASSERT_EQ(run_shell("chown -R 65534:65534 '" + dir.path() + "'"), 0);
    }

    // Tests run side by side as one user: the detection of other installers is left out here, or
    // the package would stop at its start for another test's engine.
    auto engine = [&](const std::string& args) {
        return testsupport::as_ordinary_user([&] {
            return run_shell("cd '" + dir.file("pkg") + "' && env HOME='" + home +
                             "' MORVA_STATISTICS_DISABLE=1 ./setup/engine/install " + args +
                             " --ignore_marker_file >out.txt 2>err.txt </dev/null");
        });
    };
    auto out = [&] { return read_file(dir.file("pkg/out.txt")) + read_file(dir.file("pkg/err.txt")); };

    ASSERT_EQ(engine("--silent answers.cfg"), 0) << out();
    EXPECT_EQ(out(), "Hello Suite 1.0 installed into " + suite + "\n");
    EXPECT_TRUE(exists(suite + "/bin/hello")) << "the RPM package's file";
    EXPECT_EQ(read_file(suite + "/bin/.hello-home"), suite + "\n") << "its %post ran with the folder";
    EXPECT_TRUE(exists(suite + "/bin/hello-tool")) << "the archive's file";
    EXPECT_EQ(read_file(suite + "/etc/hello-tool.conf"), "prefix=" + suite + "/\n") << "its POSTIN ran";
    const std::string data = home + "/morva/.kest/" + get_hostname();
    EXPECT_TRUE(exists(data + "/db/morva_zqn_products.db")) << "the package database of the user";

    ASSERT_EQ(engine("--silent answers.cfg --KEST_MODE uninstall"), 0) << out();
    EXPECT_EQ(out(), "Hello Suite removed from " + suite + "\n");
    EXPECT_FALSE(exists(suite)) << "the emptied folder goes too";
    EXPECT_FALSE(exists(data + "/settings"));
    EXPECT_FALSE(exists(data + "/markers"));
    EXPECT_FALSE(exists(home + "/opt/tools")) << "the installation made it";
    EXPECT_FALSE(exists(home + "/morva")) << "the installer data folder and those above it";
    EXPECT_TRUE(exists(home + "/opt")) << "it was there before";
}

} // namespace
