// ${NAME} and $(command) expansion, quote stripping, entities and the re-expansion limit.
#include "env_fixture.h"

#include <cstdlib>
#include <string>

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

TEST_F(ExpandTest, ReexpansionStopsAfterSixteenPasses)
{
    // Each pass adds one "x" in front of the reference.
    set("A", "x${A}");
    std::string expected = std::string(16, 'x') + "${A}";
    EXPECT_EQ(expand_operand(session.get(), "${A}", true), expected);
    // The budget is restored: a second expansion goes just as deep.
    EXPECT_EQ(expand_operand(session.get(), "${A}", true), expected);

    set("P", "${Q2}");
    set("Q2", "${P}");
    EXPECT_EQ(expand_operand(session.get(), "${P}", true), "${P}");
    // A chain that ends is followed to its end.
    set("C1", "${C2}");
    set("C2", "${C3}");
    set("C3", "end");
    EXPECT_EQ(expand_operand(session.get(), "${C1}", true), "end");
}

TEST_F(ExpandTest, RunawayExpansionsAreBounded)
{
    // Eight copies per pass would need petabytes after sixteen passes.
    set("M", "${M}${M}${M}${M}${M}${M}${M}${M}");
    std::string out = expand_operand(session.get(), "${M}", true);
    EXPECT_LE(out.size(), 16u * 1024u * 1024u);
    EXPECT_NE(log_text().find("grows beyond"), std::string::npos);
}

TEST_F(ExpandTest, SelfReproducingCommandsAreBounded)
{
    // A command whose output is the command itself would run for ever.
    std::string script = dir.file("self.txt");
    testsupport::write_file(script, "$(cat " + script + ")");
    std::string input = "$(cat " + script + ")";
    EXPECT_EQ(expand_operand(session.get(), input, true), input);
    EXPECT_NE(log_text().find("command references"), std::string::npos);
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
