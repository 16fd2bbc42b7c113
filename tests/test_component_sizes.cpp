// Component sizes with what they pull in, the name-and-size text of the summary, and the dump.
#include <gtest/gtest.h>

#include <string>

#include "model_fixture.h"
#include "process.h"
#include "strutil.h"

namespace {

class ComponentSizesTest : public ModelFixture {
protected:
    void SetUp() override
    {
        ModelFixture::SetUp();
        if (HasFatalFailure())
            return;
        // a needs b and d, b needs d, the installed c needs d, e needs d; f and g need each other;
        // i needs the unselected h.
        product(1, {{"a", "1.2;1.4"},
                    {"b", "1.4"},
                    {"c", "1.4"},
                    {"d"},
                    {"e", "1.4"},
                    {"f", "1.7"},
                    {"g", "1.6"},
                    {"h"},
                    {"i", "1.8"}});
        const int sizes[] = {10, 5, 7, 3, 100, 1, 2, 50, 1};
        int n = 0;
        for (Component* leaf : tsd().components())
            leaf->m_size = sizes[n++];
        provide().add("code-c");
        preselect({"a", "b", "c", "d", "e", "f", "g", "i"});
        tsd().configure();
    }
};

TEST_F(ComponentSizesTest, SizeWithDependencies)
{
    struct Case {
        const char* abbr;
        long size;
    };
    const Case cases[] = {
        {"a", 18},   // d once, though both a and b need it
        {"e", 103},  // d again: every sum starts afresh
        {"c", 3},    // installed: only what it still pulls in
        {"d", 3},
        {"f", 3},    // the cycle ends
        {"i", 1},    // h is not installed by this run
    };
    for (const Case& k : cases)
        EXPECT_EQ(c(k.abbr)->getSizeWithDependencies(), k.size) << k.abbr;
    EXPECT_TRUE(logged("getSizeWithDependencies: abbr: a, size: 18"));
    // The configuration stored them for the visible direct components.
    EXPECT_EQ(c("a")->m_size_with_dependencies, 18);
    EXPECT_EQ(c("h")->m_size_with_dependencies, 50);
}

TEST_F(ComponentSizesTest, DownloadSizeLeavesOutInstalledAndSkipped)
{
    c("a")->m_download_size = 1000;
    c("b")->m_download_size = 200;
    c("c")->m_download_size = 4000;
    c("d")->m_download_size = 30;
    EXPECT_EQ(c("a")->getDownloadSizeWithDependencies(), 1230);
    EXPECT_EQ(c("c")->getDownloadSizeWithDependencies(), 30);
    set("PRODUCTS_TO_SKIP", "d");
    EXPECT_EQ(c("a")->getDownloadSizeWithDependencies(), 1200);
    EXPECT_EQ(c("d")->getDownloadSizeWithDependencies(), 0);
}

TEST_F(ComponentSizesTest, DumpFollowsDependenciesAndStopsAtCycles)
{
    for (Component* product : tsd().products())
        product->setAllComponentsTmpValue(0);
    clear_log();
    c("f")->dump("", true);
    EXPECT_TRUE(logged("f : 6"));
    EXPECT_TRUE(logged(" |-> g : 7"));
    EXPECT_TRUE(logged("Component::dump: cycle near f"));
    EXPECT_EQ(c("f")->getComponentTmpValue(), 0);

    c("a")->dump("> ", false);
    EXPECT_TRUE(logged("> a : 1"));
    EXPECT_TRUE(logged(">  |-> b : 2"));
    EXPECT_TRUE(logged(">  |-> d : 4"));
    EXPECT_FALSE(logged(">  |->  |-> d"));  // not followed without the flag

    c("P1")->dump("", false);
    EXPECT_TRUE(logged(" |-> i : 9"));
}

TEST(SizeText, Units)
{
    struct Case {
        int mb;
        const char* text;
    };
    const Case cases[] = {
        {0, "   0MB"},     {12, "  12MB"},         {1023, "1023MB"}, {1024, " 1.0GB"},
        {1536, " 1.5GB"},  {1048576, " 1.0TB"},    {-5, "  -5MB"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Component::getUserFriendlySizeString(k.mb), k.text) << k.mb;
}

TEST(NameWithSize, WrapsToTheTerminalBesideTheSizeColumn)
{
    // A size column that leaves ten columns for the name, whatever the terminal.
    const int width = get_window_width();
    const int column = width - 10;
    const std::string size = "12MB";
    const std::string kanji = "\xE8\xAA\x9E";  // one 3-byte character, two columns
    std::string kanji6;
    for (int i = 0; i < 6; ++i)
        kanji6 += kanji;
    std::string e_acute12;
    for (int i = 0; i < 12; ++i)
        e_acute12 += "\xC3\xA9";  // one 2-byte character, one column

    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"Short", "Short" + strtowidth(size, width - 5)},
        {"", strtowidth(size, width)},
        {"hello world again", "hello" + strtowidth(size, width - 5) + "\nworld\nagain"},
        // A word longer than the line is cut hard.
        {"abcdefghijklmno", "abcdefghij" + strtowidth(size, width - 9) + "\nklmno"},
        // The part before a newline is a line of its own; the size goes to the end.
        {"ab\ncd", "ab\ncd" + strtowidth(size, width - 2)},
        // Three-byte characters take two columns: five to the line.
        {kanji6, kanji6.substr(0, 15) + strtowidth(size, width - 10) + "\n" + kanji},
        {e_acute12, e_acute12.substr(0, 18) + strtowidth(size, width - 9) + "\n" + e_acute12.substr(18)},
    };
    for (const Case& k : cases)
        EXPECT_EQ(get_component_name_with_size(k.name, size, column), k.expected) << k.name;
}

} // namespace
