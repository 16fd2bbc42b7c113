#include "strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using Pieces = std::vector<std::string>;

TEST(SplitString, PiecesWithAndWithoutEmptyOnes)
{
    struct Case {
        const char* text;
        const char* delim;
        bool keep;
        Pieces want;
    };
    const Case cases[] = {
        {"a;b", ";", false, {"a", "b"}},
        {"", ";", true, {}},
        {";", ";", true, {"", ""}},
        {";", ";", false, {}},
        {"a;;b;", ";", false, {"a", "b"}},
        {"a;;b;", ";", true, {"a", "", "b", ""}},
        {";a", ";", true, {"", "a"}},
        {"abc", ";", true, {"abc"}},
        {"a::b:c", "::", false, {"a", "b:c"}},  // multi-byte delimiter matches whole occurrences only
        {"a:::b", "::", true, {"a", ":b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitString(c.text, c.delim, c.keep), c.want) << "'" << c.text << "' on '" << c.delim << "'";
}

TEST(SplitString, EmptyDelimiterTerminates)
{
    EXPECT_EQ(splitString("abc", "", true), Pieces{"abc"});
}

TEST(Join, VectorAndSet)
{
    EXPECT_EQ(join(Pieces{}, ";"), "");
    EXPECT_EQ(join(Pieces{"only"}, ", "), "only");
    EXPECT_EQ(join(Pieces{"b", "", "a"}, ", "), "b, , a");
    EXPECT_EQ(join(std::set<std::string>{"b", "c", "a"}, ";"), "a;b;c");
}

TEST(Replace, SubstringsSymbolsAndNewlines)
{
    EXPECT_EQ(replaceAllSubstrings("a-b-c", "-", "+"), "a+b+c");
    EXPECT_EQ(replaceAllSubstrings("aXa", "a", "aa"), "aaXaa");  // inserted text is not searched again
    EXPECT_EQ(replaceAllSubstrings("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replaceAllSubstrings("abc", "", "x"), "abc");
    EXPECT_EQ(replaceAllSubstrings("abc", "b", ""), "ac");
    EXPECT_EQ(replaceCommonUnicodeSymbol("X\xC2\xAE Y\xE2\x84\xA2"), "X(R) Y(TM)");
    EXPECT_EQ(remove_newlines("a\nb<br>c\r\n"), "a b c\r ");
}

TEST(Whitespace, EmptinessAndTrimming)
{
    EXPECT_TRUE(string_is_empty(""));
    EXPECT_TRUE(string_is_empty(" \t\r\n\v\f"));
    EXPECT_FALSE(string_is_empty("  x "));
    EXPECT_EQ(trimSpaces(" \t "), "");
    EXPECT_EQ(trimSpaces("\t a b \n"), "a b");
    EXPECT_EQ(trimSpaces("x"), "x");
}

// Collects what the documented caller loop gets.
Pieces all_lines(const std::string& text)
{
    Pieces out;
    int pos = 0;
    const int end = static_cast<int>(text.size());
    while (pos < end)
        out.push_back(get_next_line(text, end, &pos));
    return out;
}

TEST(GetNextLine, SkipsEmptyLinesAndHandlesLineEnds)
{
    EXPECT_EQ(all_lines("one\r\n\r\ntwo\r\nthree"), (Pieces{"one", "two", "three"}));
    EXPECT_EQ(all_lines("a\n\n\nb\n"), (Pieces{"a", "b"}));
    EXPECT_EQ(all_lines("a\rb\nc"), (Pieces{"a\rb", "c"}));  // a lone CR belongs to the line
    EXPECT_EQ(all_lines("\n\n"), (Pieces{""}));
}

TEST(GetNextLine, PositionRules)
{
    const std::string text = "ab\ncd\nef";
    int pos = 3;
    EXPECT_EQ(get_next_line(text, 3, &pos), "");  // at the end: nothing, position unchanged
    EXPECT_EQ(pos, 3);

    pos = 0;
    EXPECT_EQ(get_next_line(text, 2, &pos), "ab\ncd\nef");  // no line end before end: the rest of the text
    EXPECT_EQ(pos, 2);

    pos = 0;
    EXPECT_EQ(get_next_line(text, 8, pos), "ab");  // reference overload
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(get_next_line(text, 8, nullptr), "");
}

TEST(Numbers, ConversionAndWidth)
{
    struct Case {
        const char* text;
        long long want;
    };
    const Case cases[] = {{"42", 42}, {"  -17x", -17}, {"+5", 5}, {"abc", 0}, {"", 0},
                          {"9223372036854775807", 9223372036854775807LL}};
    for (const Case& c : cases)
        EXPECT_EQ(strtoint(c.text), c.want) << c.text;
    EXPECT_EQ(inttostr(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(inttostr(0), "0");
    EXPECT_EQ(strtowidth("abc", 5), "  abc");
    EXPECT_EQ(strtowidth("abc", 2), "abc");
    EXPECT_EQ(strtowidth("abc", -1), "abc");
}

TEST(Strtoletters, ReplacesAllButLettersAndDigits)
{
    EXPECT_EQ(strtoletters("a-b.c", false), "a_b_c");
    EXPECT_EQ(strtoletters("a-b.c", true), "a_b.c");
    EXPECT_EQ(strtoletters("\xC3\xA9z9", false), "__z9");  // each byte of a multi-byte character
}

TEST(Strtojson, EscapesEveryByteClass)
{
    EXPECT_EQ(strtojson("\"/\\\t"), "\\\"\\/\\\\\\t");
    EXPECT_EQ(strtojson("\b\f\n\r"), "\\b\\f\\n\\r");
    EXPECT_EQ(strtojson(std::string("\x01", 1)), "\\u0001");
    EXPECT_EQ(strtojson(std::string("\0", 1)), "\\u0000");
    EXPECT_EQ(strtojson("\x1F"), "\\u001F");
    EXPECT_EQ(strtojson("\xC3\xA9\x7F ok"), "\xC3\xA9\x7F ok");
    char hex[3] = {0, 0, 'z'};
    char_to_hex(0xAB, hex);
    EXPECT_EQ(std::string(hex, 3), "ABz");  // no terminator written
}

TEST(CStrings, NullTolerantHelpers)
{
    EXPECT_EQ(safe_strlen(nullptr), 0u);
    EXPECT_EQ(safe_strlen("abc"), 3u);
    EXPECT_STREQ(_str(nullptr, nullptr), "");
    EXPECT_STREQ(_str(nullptr, "b"), "b");
    EXPECT_STREQ(_str("a", "b"), "a");

    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(safe_memcpy(small, 2, "hello", 5), 2u);  // never more than the destination size
    EXPECT_EQ(std::string(small, 4), "hexx");
    EXPECT_EQ(safe_memcpy(small, 4, "ab", 2), 2u);
    EXPECT_EQ(safe_memcpy(nullptr, 4, "ab", 2), 0u);

    char* p = strdup("owned");
    release_pointer(&p);
    EXPECT_EQ(p, nullptr);
    release_pointer(&p);
    release_pointer(nullptr);
}

} // namespace
