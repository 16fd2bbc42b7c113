/*
 * Checks the text helpers for paths and URLs against tables of inputs and exact results, odd
 * inputs included, and then the helpers that log or ask the file system. The table tests need no
 * set-up and do not depend on each other. The later ones run on a fixture that supplies a
 * temporary directory and a captured log, and they check the log as well as the result. Since the
 * log collects lines across calls, a test that looks for the absence of a line has to start from
 * an empty one.
 */
#include "log.h"
#include "log_fixture.h"
#include "pathutil.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

using testsupport::read_file;
using testsupport::TempDir;

namespace {

// Shared by the tables for path and decode_url.
struct Case {
    std::string in;
    std::string out;
};

TEST(PathNormalise, Table)
{
    // A component goes together with the ".." after it only when a slash stands before it, and
    // ".." itself counts as such a component. So "/a/b/.." gives "/a" but "a/.." stays, and in
    // "a/../../b" the two ".." remove each other, leaving "a/b". In "a/b/c/../../../d" first c and
    // then b go, and "a/../d" is left.
    const Case cases[] = {
        {"", "/"},
        {"   \t", "/"},
        {"/", "/"},
        {"a\\b\\..\\c", "a/c"},
        {"/opt//pkg/./x/", "/opt/pkg/x/"},
        {"  /opt///pkg  ", "/opt/pkg"},
        {"a/b/", "a/b/"},
        {"/a/..", "/"},
        {"/a/b/..", "/a"},
        {"a/..", "a/.."},
        {"/../x", "/../x"},
        {"/../../x", "/x"},
        {"a/../b", "a/../b"},
        {"a/../../b", "a/b"},
        {"x/y/../../z", "x/../z"},
        {"a/b/c/../../../d", "a/../d"},
        {"/a/./.", "/a/."},  // a final "/." is not folded
        {".", "."},
        {"/a/b/../", "/a/"},
        {"x://h//a/./b/../c", "x://h/a/c"},
        {"file:///tmp/x/../y", "file:///tmp/y"},
        {"file:///", "file:///"},
        {"file://", "file://"},
        {" x://a//b ", " x://a/b"},  // blanks before the scheme belong to the kept prefix
        {"http://h/a\\b", "http://h/a/b"},
        {"a://b://c//d", "a://b:/c/d"},  // only the first "://" is a prefix
    };
    for (const Case& c : cases)
        EXPECT_EQ(path(c.in), c.out) << "input [" << c.in << "]";
}

TEST(PathNormalise, IsIdempotentOnItsResults)
{
    // Includes results that still hold a "..", such as "a/..", which a second pass must leave
    // alone.
    for (const char* in : {"/a/b/../c", "a/../../b", "x://h//a/./b/../c", "/opt//pkg/./x/", "", "a/.."})
        EXPECT_EQ(path(path(in)), path(in)) << in;
}

TEST(BuildUrl, Table)
{
    struct UrlCase {
        std::vector<std::string> parts;
        std::string out;
    };
    // Parts are joined with one slash, added when neither side has it and dropped once when both
    // do. Later empty parts are skipped. Nothing is normalised, so "a/" and "//b" keep a double
    // slash.
    const UrlCase cases[] = {
        {{}, ""},
        {{"x"}, "x"},
        {{""}, ""},
        {{"a", "", "b"}, "a/b"},
        {{"x://h/", "/dir", "file"}, "x://h/dir/file"},
        {{"a/", "//b"}, "a//b"},  // only one slash is dropped
        {{"", "b"}, "/b"},        // an empty start does not end with "/"
        {{"", "/b"}, "/b"},
        {{"a", "/b"}, "a/b"},
        {{"a/", "b/", "c"}, "a/b/c"},
    };
    for (const UrlCase& c : cases)
        EXPECT_EQ(build_url(c.parts), c.out) << testing::PrintToString(c.parts);
}

TEST(DecodeUrl, Table)
{
    // A "%" without two characters after it is dropped and the rest kept, so "%4" gives "4". A "+"
    // is not turned into a blank.
    const Case cases[] = {
        {"a%20b", "a b"},
        {"50%", "50"},
        {"%4", "4"},
        {"%41%42c", "ABc"},
        {"%2f%2F", "//"},
        {"a+b", "a+b"},
        {"%%41", "T1"},  // the "%" is taken as the first digit: 0x25 -> 5, so "%4" gives 0x54
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_url(c.in), c.out) << c.in;
}

TEST(DecodeChar, HexDigitsAndOtherCharacters)
{
    // A digit's value is the low four bits of its character, plus 9 for a letter: 'f' is 0x66, so
    // 6 + 9 = 15, and 'F' (0x46) gives the same.
    EXPECT_EQ(decode_char('4', '1'), 'A');
    EXPECT_EQ(decode_char('f', 'f'), '\xff');
    EXPECT_EQ(decode_char('F', '0'), '\xf0');
    EXPECT_EQ(decode_char('0', '0'), '\0');
    // not rejected: 'G' is 0x47 -> 7 + 9 = 16, so "G0" is 256 kept to eight bits
    EXPECT_EQ(decode_char('G', '0'), '\0');
    EXPECT_EQ(decode_char('%', '1'), static_cast<char>(5 * 16 + 1));
}

using PathUtilLogged = LoggedTest;

TEST_F(PathUtilLogged, ParseBaseUrl)
{
    EXPECT_EQ(parse_base_url("file:///C:/dir", "/base", false), "C:/dir");
    EXPECT_EQ(parse_base_url("file:///opt/x", "/base", false), "/opt/x");
    EXPECT_EQ(parse_base_url("file://C:", "/base", false), "C:");
    EXPECT_EQ(parse_base_url("file://", "/base", false), "");
    EXPECT_EQ(parse_base_url("sub/f.xml", "/pkg", false), "/pkg/sub/f.xml");
    EXPECT_EQ(parse_base_url("../f.xml", "/pkg/a", false), "/pkg/f.xml");
    EXPECT_EQ(parse_base_url("a%20b.xml", "/pkg", true), "/pkg/a b.xml");
    EXPECT_EQ(parse_base_url("a%20b.xml", "/pkg", false), "/pkg/a%20b.xml");
    EXPECT_EQ(parse_base_url("file:///my%20dir/x", "/pkg", true), "/my dir/x");
    // "file://" only counts at the start; inside, the normaliser keeps it as a prefix
    EXPECT_EQ(parse_base_url("x/file:///y", "/pkg", false), "/pkg/x/file:///y");

    std::string log = log_text();
    EXPECT_NE(log.find("parse_base_url: path file:///C:/dir will be considered absolute\n"), std::string::npos);
    EXPECT_NE(log.find("parse_base_url: path sub/f.xml will be considered relative\n"), std::string::npos);
    EXPECT_NE(log.find("parse_base_url: local path is /pkg/sub/f.xml \n"), std::string::npos);
}

// A path that is not there yet falls back with an ordinary line (nothing is wrong); one that
// cannot be resolved for another reason, with a warning.
TEST_F(PathUtilLogged, ResolvedPathFollowsLinksAndFallsBackWithWarning)
{
    // The temporary directory may itself lie behind a symbolic link, so the expected paths are
    // built on its resolved form.
    std::string real = resolved_path(dir.path());
    testsupport::write_file(dir.file("target"), "x");
    ASSERT_EQ(symlink((real + "/target").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(resolved_path(dir.file("link")), real + "/target");
    EXPECT_EQ(resolved_path(dir.path() + "/./target"), real + "/target");
    EXPECT_EQ(log_text(), "");

    // A link that points to itself can never be resolved, which gives an error other than a
    // missing file.
    ASSERT_EQ(symlink(dir.file("loop").c_str(), dir.file("loop").c_str()), 0);
    const struct {
        std::string path;
        const char* line;
    } cases[] = {
        {dir.file("missing/x"), " : Fail get real path of: [%s] error:[No such file or directory]\n"},
        {dir.file("loop"), " - WARN : Fail get real path of: [%s] error:[Too many levels of symbolic links]\n"},
    };
    for (const auto& c : cases) {
        // The WARN check below must see this case's lines only.
        clear_log();
        EXPECT_EQ(resolved_path(c.path), c.path);
        std::string line = c.line;
        line.replace(line.find("%s"), 2, c.path);
        EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
        // The ordinary line's text is also contained in the warning, as " : Fail" follows "WARN"
        // there, so the search above alone would accept a warning for the missing file.
        EXPECT_EQ(log_text().find("WARN") != std::string::npos, line.find("WARN") != std::string::npos) << log_text();
    }
}

TEST_F(PathUtilLogged, IsLocalUriAsksTheFileSystemQuietly)
{
    testsupport::write_file(dir.file("f"), "x");
    ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
    EXPECT_TRUE(is_local_uri(dir.file("f")));
    EXPECT_TRUE(is_local_uri(dir.path()));
    EXPECT_FALSE(is_local_uri(dir.file("missing")));
    // The link exists but its target does not, so the answer is about the target.
    EXPECT_FALSE(is_local_uri(dir.file("dangling")));
    EXPECT_FALSE(is_local_uri(""));
    // The scheme is not stripped; the whole text is taken as a file name.
    EXPECT_FALSE(is_local_uri("file://" + dir.file("f")));
    EXPECT_EQ(log_text(), "");
}

} // namespace
