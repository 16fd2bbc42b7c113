// ${NAME} and $(command) expansion, quote stripping, entities and the re-expansion limit.
#include "env_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

using ExpandTest = SessionFixture;

TEST_F(ExpandTest, TableOfExpansions)
{
    set("X", "abc");
    set("Q", "'v'");
    set("SELF", "${SELF}");
    set("ENT", "&amp;lt;");
    struct Case {
        const char* in;
        bool exec;
        const char* out;
    } cases[] = {
        {"${X}/bin", true, "abc/bin"},
        {"\"${X}\"", true, "abc"},
        {"'a b'", true, "a b"},
        {"'", true, "'"},
        {"\"", true, ""},
        {"'a' and \"b\"", true, "'a' and \"b\""},
        {"${Y}", true, ""},
        {"${SELF}", true, "${SELF}"},
        {"$(echo hi)", true, "hi"},
        {"$(echo hi)", false, ""},
        {"${X} $(echo hi)", true, "abc hi"},
        {"$(echo $(echo in)out)", true, "inout"},
        {"&amp;lt;", true, "&lt;"},
        {"${ENT}", true, "<"},
        {"&lt;&gt;&quot;&amp;", true, "<>\"&"},
        {"${Q}", true, "v"},
        {"a${Q}", true, "a'v'"},
        {"${X", true, "${X"},
        {"'${X'", true, "'${X'"},
        {"$(echo x", true, "$(echo x"},
        {"", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expand_operand(session.get(), c.in, c.exec), c.out) << c.in;
    EXPECT_NE(log_text().find("expand_operand: operand ${X is erroneous\n"), std::string::npos);
    EXPECT_EQ(expand_operand(session.get(), static_cast<const char*>(nullptr), true), "");
    EXPECT_EQ(expand_operand(nullptr, "${X}", true), "");
}

TEST_F(ExpandTest, IfExistKeepsUnknownAndEmptyReferences)
{
    set("X", "abc");
    set("E", "");
    set("CMD", "$(echo no)");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"${X}/${Y}/${E}", "abc/${Y}/${E}"},
        {"\"${X}\"", "abc"},
        {"${CMD}", "$(echo no)"},
        {"&amp;", "&amp;"},
        {"${Y}${X", "${Y}${X"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expand_operand_if_exist(session.get(), c.in), c.out) << c.in;
    EXPECT_EQ(expand_operand_if_exist(session.get(), static_cast<const char*>(nullptr)), "");
}

// A changed text is expanded again at most 15 times below the first pass, whatever refers to what:
// a value that refers to itself grows by one copy per pass, and the text reached after sixteen
// passes is the result, without a warning.
TEST_F(ExpandTest, ChainsEndAfterSixteenPasses)
{
    set("A", "y${A}");
    set("P", "${Q2}");
    set("Q2", "${P}");
    set("D", "/opt");
    set("E", "${D}/lib");
    for (int i = 1; i < 20; ++i)
        set("C" + std::to_string(i), "${C" + std::to_string(i + 1) + "}");
    set("C20", "end");
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"X${A}", "X" + std::string(16, 'y') + "${A}"},  // refers to itself: one more "y" per pass
        {"${P}", "${P}"},                                // through another property, sixteen times
        {"${D}/bin:${E}", "/opt/bin:/opt/lib"},
        {"${C5}", "end"},                                // a chain that ends is followed to its end
        {"${C1}", "${C17}"},                             // ... for sixteen passes
    };
    for (const Case& c : cases) {
        clear_log();
        EXPECT_EQ(expand_operand(session.get(), c.in, true), c.out) << c.in;
        EXPECT_EQ(log_text().find("WARN"), std::string::npos) << c.in << ": " << log_text();
    }
}

TEST_F(ExpandTest, RunawayExpansionsAreBounded)
{
    // Four copies of itself per pass, and a fan-out of eight over nine properties that refer to no
    // one twice: both would need gigabytes and minutes without the bounds of one expansion. The
    // first stops in its eighth pass, at its 16,385th reference, with the text the seventh made.
    set("M", "${M}${M}${M}${M}");
    std::string seventh;
    for (int i = 0; i < 16384; ++i)
        seventh += "${M}";
    const std::string stopped = expand_operand(session.get(), "${M}", true);
    EXPECT_TRUE(stopped == seventh) << stopped.size() << " bytes: " << stopped.substr(0, 80);
    EXPECT_NE(log_text().find("needs more than 16384 references"), std::string::npos);

    clear_log();
    for (int i = 0; i < 9; ++i) {
        std::string next = "${F" + std::to_string(i + 1) + "}";
        set("F" + std::to_string(i), next + next + next + next + next + next + next + next);
    }
    set("F9", "x");
    std::string out = expand_operand(session.get(), "${F0}", true);
    EXPECT_LE(out.size(), 16u * 1024u * 1024u);
    EXPECT_NE(out.find("${F"), std::string::npos) << "stopped before the end";
    EXPECT_NE(log_text().find("needs more than"), std::string::npos);
}

TEST_F(ExpandTest, CommandOutputIsDataAndCommandsAreBounded)
{
    // Output that holds a command or a reference runs and names nothing.
    const std::string mark = dir.file("ran");
    const std::string script = dir.file("out.txt");
    testsupport::write_file(script, "$(touch " + mark + ") `touch " + mark + "` ${HOME} $(cat " + script + ")");
    set("HOME", "/home/secret");
    const std::string out = expand_operand(session.get(), "$(cat " + script + ")", true);
    EXPECT_EQ(out, env_inert_text(testsupport::read_file(script), "x"));
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
    EXPECT_EQ(out.find("/home/secret"), std::string::npos);

    std::string many;
    for (int i = 0; i < 65; ++i)
        many += "$(x)";
    EXPECT_EQ(expand_operand(session.get(), many, false), many);
    EXPECT_NE(log_text().find("more than 64 command references"), std::string::npos);
}

// Only what could begin a reference or a command is made inert: every "`", a "$" before "{" or "(",
// and a "$" at the end, which the text after it could join into one. A password or a folder name
// with any other "$" comes through byte for byte.
TEST(InertTextTest, WhatCouldOpenAReferenceOrACommandIsReplaced)
{
    const std::string d = "\xEF\xBC\x84", b = "\xEF\xBD\x80";
    const std::pair<std::string, std::string> cases[] = {
        {"plain text & <more>", "plain text & <more>"},
        {"http://u:pa$word@proxy:3128", "http://u:pa$word@proxy:3128"},
        {"/home/h$me a $ b $HOME $$ 5$ (net) $'x' $[1]", "/home/h$me a $ b $HOME $$ 5$ (net) $'x' $[1]"},
        {"${X}", d + "{X}"},
        {"$(id)", d + "(id)"},
        {"`id`", b + "id" + b},
        {"v1$", "v1" + d},
        {"$", d},
        {"$${X}(", "$" + d + "{X}("},
        {"a$$(id)", "a$" + d + "(id)"},
        {"$$", "$" + d},
    };
    for (const auto& c : cases)
        EXPECT_EQ(env_inert_text(c.first, "x"), c.second) << c.first;
}

TEST_F(ExpandTest, CommandOutputIsTrimmedAndPropertiesComeFromTheLayer)
{
    layer_t layer;
    set("X", "session");
    session->layer = &layer;
    env_set_string_internal(&layer.properties, "X", "layer", false);
    EXPECT_EQ(expand_operand(session.get(), std::string("$(printf '  %s \\n\\n' ${X})"), true), "layer");
    session->layer = nullptr;
}

TEST(ReplaceTagsTest, DecodesOnceInOrder)
{
    EXPECT_EQ(env_replace_tags(std::string("&amp;lt; &lt;&gt; &quot;")), "&lt; <> \"");
    char* copy = env_replace_tags("a&amp;b");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "a&b");
    std::free(copy);
    EXPECT_EQ(env_replace_tags(static_cast<const char*>(nullptr)), nullptr);
}

} // namespace
