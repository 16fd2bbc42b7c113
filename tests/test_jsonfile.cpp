/*
 * Exercises WriteJSONFile and autoEncodedParseJSON against real files in a temporary folder that
 * each test makes for itself. Expected documents are built in memory by parse_text, then either
 * written and read back, or compared with bytes spelled out by hand, so that a mistake shared by
 * writer and reader still shows. The remaining tests cover malformed and very deep input, writes
 * that cannot succeed, and names already taken by a link.
 */
#include "jsonfile.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// UTF-8 text with a two-byte, a three-byte and a four-byte (surrogate pair in UTF-16) character.
const char* const kSample = u8R"({"name":"Gr\u00fc\u00dfe \u20ac \ud834\udd1e","list":[1,-2.5,true,null],"o":{}})";

// A parse error is not reported here but stays in the returned document, so a caller that needs
// valid input must ask HasParseError itself.
rapidjson::Document parse_text(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

std::string compact(const rapidjson::Document& doc) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    return out.GetString();
}

// Encodes ASCII/BMP UTF-8 text as UTF-16LE by hand (independent of the library).
std::string utf16le(const std::u16string& text) {
    // The low byte goes first: U+20AC comes out as AC 20.
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST(JsonFile, RoundTripInEveryEncoding)
{
    TempDir dir;
    const rapidjson::Document original = parse_text(kSample);
    ASSERT_FALSE(original.HasParseError());
    const rapidjson::UTFType types[] = {rapidjson::kUTF8, rapidjson::kUTF16LE, rapidjson::kUTF16BE,
                                        rapidjson::kUTF32LE, rapidjson::kUTF32BE};
    for (rapidjson::UTFType type : types) {
        for (bool bom : {false, true}) {
            const std::string file = dir.file("f" + std::to_string(type) + (bom ? "b" : ""));
            ASSERT_TRUE(WriteJSONFile(file, type, bom, original)) << type << bom;
            // The reader gets only the file name, so without a mark it has to find the encoding
            // from the bytes themselves.
            rapidjson::Document back;
            ASSERT_TRUE(autoEncodedParseJSON(file, back)) << type << " bom " << bom;
            // This equality ignores the order of object members; the exact output is pinned by the
            // byte test below.
            EXPECT_EQ(back, original) << type << " bom " << bom;
        }
    }
}

TEST(JsonFile, BytesWritten)
{
    TempDir dir;
    const rapidjson::Document doc = parse_text(R"({ "a" : [ 1, 2 ] })");
    struct Case { rapidjson::UTFType type; bool bom; std::string head; };
    // Heads with zero bytes carry an explicit length, since a plain literal would end at the first
    // zero. Only the first head is the complete output; the others are prefixes.
    const Case cases[] = {
        {rapidjson::kUTF8, false, "{\"a\":[1,2]}"},
        {rapidjson::kUTF8, true, "\xEF\xBB\xBF{\"a\""},
        {rapidjson::kUTF16BE, false, std::string("\0{\0\"", 4)},
        {rapidjson::kUTF16LE, true, std::string("\xFF\xFE{\0", 4)},
        {rapidjson::kUTF32BE, true, std::string("\0\0\xFE\xFF\0\0\0{", 8)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteJSONFile(dir.file("out"), c.type, c.bom, doc));
        EXPECT_EQ(read_file(dir.file("out")).substr(0, c.head.size()), c.head) << c.type << c.bom;
    }
    // All cases write to the same name, so the file left is the last one, UTF-32BE with its mark:
    // 4 + 44 = 48 bytes. A longer remainder of an earlier write would show here.
    EXPECT_EQ(read_file(dir.file("out")).size(), 4u + 11u * 4u);  // BOM + 11 characters
}

TEST(JsonFile, HandMadeUtf16WithMarkEqualsUtf8)
{
    TempDir dir;
    write_file(dir.file("le"), "\xFF\xFE" + utf16le(u"{\"k\":\"\u00e9t\u00e9 \u20ac\"}"));
    // A hex escape takes in every hex digit that follows. Here "t", a space or a quote ends it; a
    // letter from a to f after \xA9 would need a split literal.
    write_file(dir.file("u8"), "{\"k\":\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\"}");
    write_file(dir.file("u8bom"), "\xEF\xBB\xBF{\"k\":\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\"}");
    rapidjson::Document le, u8, u8bom;
    ASSERT_TRUE(autoEncodedParseJSON(dir.file("le"), le));
    ASSERT_TRUE(autoEncodedParseJSON(dir.file("u8"), u8));
    ASSERT_TRUE(autoEncodedParseJSON(dir.file("u8bom"), u8bom));
    EXPECT_EQ(le, u8);
    EXPECT_EQ(u8bom, u8);
    // The comparisons above would also hold if all three parses were wrong in the same way, so one
    // value is checked byte for byte.
    EXPECT_STREQ(u8["k"].GetString(), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
}

TEST(JsonFile, ParseFailures)
{
    TempDir dir;
    const char* bad[] = {"{\"a\":1,}", "{\"a\":1} // c", "/* c */ {}", "", "{\"a\":", "[1] [2]",
                         "\xEF\xBB\xBF"};
    for (const char* text : bad) {
        write_file(dir.file("bad"), text);
        // A new document each round keeps an error of the previous text from satisfying the check.
        rapidjson::Document doc;
        EXPECT_FALSE(autoEncodedParseJSON(dir.file("bad"), doc)) << text;
        EXPECT_TRUE(doc.HasParseError()) << text;
    }
    // A missing file leaves the document as it was.
    rapidjson::Document doc = parse_text("[7]");
    EXPECT_FALSE(autoEncodedParseJSON(dir.file("missing"), doc));
    EXPECT_EQ(compact(doc), "[7]");
}

TEST(JsonFile, DeepNestingDoesNotExhaustTheStack)
{
    TempDir dir;
    // A parser that calls itself for each level would need 200000 nested calls here.
    const size_t depth = 200000;
    write_file(dir.file("deep"), std::string(depth, '[') + std::string(depth, ']'));
    rapidjson::Document doc;
    EXPECT_TRUE(autoEncodedParseJSON(dir.file("deep"), doc));
    write_file(dir.file("open"), std::string(depth, '['));
    // The unclosed text must fail as an ordinary parse error after reaching the same depth.
    EXPECT_FALSE(autoEncodedParseJSON(dir.file("open"), doc));
}

TEST(JsonFile, WriteFailures)
{
    TempDir dir;
    const rapidjson::Document doc = parse_text(kSample);
    EXPECT_FALSE(WriteJSONFile(dir.file("no/such/dir/f.json"), rapidjson::kUTF8, false, doc));
    // The values past the last encoding that the enumeration can hold (a cast of anything
    // outside 0 to 7 is itself undefined).
    for (int type : {5, 7})
        EXPECT_FALSE(WriteJSONFile(dir.file("f.json"), static_cast<rapidjson::UTFType>(type), false, doc)) << type;
    if (access("/dev/full", W_OK) == 0) {  // every write fails with "no space left"
        EXPECT_FALSE(WriteJSONFile("/dev/full", rapidjson::kUTF16LE, true, doc));
    }
}

TEST(JsonFile, WriteNeverGoesThroughWhatStandsAtTheName)
{
    TempDir dir;
    const rapidjson::Document doc = parse_text("[1]");
    write_file(dir.file("victim"), "untouched");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("link.json").c_str()), 0);
    ASSERT_EQ(link(dir.file("victim").c_str(), dir.file("hard.json").c_str()), 0);
    for (const char* name : {"link.json", "hard.json"}) {
        ASSERT_TRUE(WriteJSONFile(dir.file(name), rapidjson::kUTF8, false, doc)) << name;
        EXPECT_EQ(read_file(dir.file(name)), "[1]") << name;
        struct stat st;
        // lstat looks at the name itself; stat would follow a surviving symbolic link and report
        // the victim as a regular file. The link count of 1 does the same for the hard link, which
        // would still count 2.
        ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << name;
    }
    EXPECT_EQ(read_file(dir.file("victim")), "untouched");
}

}  // namespace
