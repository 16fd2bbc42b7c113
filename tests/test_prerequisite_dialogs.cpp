// The issue list built from the three issue lists (duplicates dropped, counted, usage statistics)
// and the texts and navigation of the summary and issue pages.
#include <gtest/gtest.h>

#include <array>

#include "prereq_fixture.h"

namespace {

class IssueDialogs : public PrereqFixture {
protected:
    void SetUp() override
    {
        PrereqFixture::SetUp();
        // The critical and warning numbers are globals here, not session properties. Issues with
        // significance 2 go to the critical pages and those with 1 to the warnings.
        g_critical_sig = 2;
        g_optional_sig = 1;
        set("back", "Back");
        set("prerequisite_next_issue_opt", "Next issue");
        set("prerequisite_next_dialog_c_opt", "To the warnings");
        set("prerequisite_next_dialog_o_opt", "Continue");
        set("prerequisite_critical_title", "Critical issue");
        set("prerequisite_critical_summary_stat_text", "Critical issues:");
        set("prerequisite_optional_summary_stat_text", "Warnings:");
        set("DASHES_STRING", "----");
    }
    void TearDown() override
    {
        // Globals outlive the fixture, so they are put back to zero, or later tests in the same
        // program would start with these numbers.
        g_critical_sig = 0;
        g_optional_sig = 0;
        PrereqFixture::TearDown();
    }

    // Sets the three lists from (significance, short, full) triples.
    void lists(const std::vector<std::array<const char*, 3>>& triples)
    {
        // Each entry is put after a semicolon, so the lists start with one: a single triple 1, A,
        // X gives ";1", ";A" and ";X". No triples give three empty lists.
        std::string sig, s, f;
        for (const auto& t : triples) {
            sig += std::string(";") + t[0];
            s += std::string(";") + t[1];
            f += std::string(";") + t[2];
        }
        set("SIGNIFICANCE", sig);
        set("SHORT_DESC", s);
        set("FULL_DESC", f);
    }

    std::string listed()
    {
        // "none" means that no list is stored, which differs from the empty text of a stored list
        // without issues.
        auto* list = static_cast<prerequisite_issue_list_t*>(session_get_cdata(session.get(), "prerequisite_dialog"));
        if (!list)
            return "none";
        std::string out;
        for (const prerequisite_issue_t& issue : list->issues)
            out += std::to_string(issue.e_index) + ":" + std::to_string(issue.significance) + ":" + issue.short_text +
                   "/" + issue.full_text + " ";
        return out;
    }

    // One answer on an issue page: post, then the next page's preparation when paging goes on.
    std::string answer(const std::string& handle, bool critical)
    {
        set("HANDLE", handle);
        EXPECT_EQ(critical ? kest_prepare_prerequisites_critical_dialog_post(session.get())
                           : kest_prepare_prerequisites_optional_dialog_post(session.get()),
                  0);
        // Reads "4/" when paging goes on to issue 4, and "-1/back" or "-1/finish" when the answer
        // leaves the pages.
        return get("E_INDEX") + "/" + get("PREREQUISITE_TODO");
    }
};

TEST_F(IssueDialogs, FillDropsRepeatedPairsAndCounts)
{
    set("A", "Tool \"a\" missing\nsee below");
    set("B", "Other");
    set("X", "Install it");
    set("Z", "Install it ${B}");
    // A repeat needs both short and full key equal: entries 1 and 4 share A but differ in the full
    // key, so both stay. C and Y are not set as properties and expand to empty texts.
    lists({{{"1", "A", "X"}}, {{"0", "B", "Y"}}, {{"1", "A", "X"}}, {{"2", "A", "Z"}}, {{"2", "B", "Y"}}, {{"1", "C", "X"}},
           {{"2", "C", "X"}}, {{"1", "C", "X"}}});
    set("KEST_USER_STAT_PREREQS", "\"0\":{}");
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    // Kept issues hold their position in the input, counted from 1, so the indexes 1, 2, 4 and 6
    // have gaps. Code that pages through them cannot step by one.
    EXPECT_EQ(listed(), "1:1:Tool \"a\" missing\nsee below/Install it 2:2:Other/ 4:2:Tool \"a\" missing\nsee below/Install it Other "
                        "6:2:/Install it ")
        << "positions 3, 5, 7 and 8 repeat a pair and are dropped; a critical repeat (5, 7) makes the kept issue "
           "critical, a warning repeat (8) changes nothing; texts expanded";
    EXPECT_NE(log_text().find("kest_fill_prerequisite_list: issue 6 is raised to critical by its repeat at 7"),
              std::string::npos);
    // Counted after the repeats raised issues 2 and 6: 2, 4 and 6 are critical, 1 is a warning.
    EXPECT_EQ(get("C_TOTAL"), "3");
    EXPECT_EQ(get("O_TOTAL"), "1");
    EXPECT_EQ(get("PREREQUISITE_SHOW_CRITICAL_DIALOG"), "yes");
    EXPECT_EQ(get("PREREQUISITE_SHOW_OPTIONAL_DIALOG"), "yes");
    EXPECT_EQ(get("PREREQUISITE_RECHECK"), "yes");
    // New members are appended after a comma to what the property held, and quotes and line ends
    // are escaped as in JSON. The message is the short text only.
    EXPECT_EQ(get("KEST_USER_STAT_PREREQS"),
              "\"0\":{},\"1\":{\"severity\":\"warning\",\"message\":\"Tool \\\"a\\\" missing\\nsee below\"},"
              "\"2\":{\"severity\":\"critical\",\"message\":\"Other\"},"
              "\"4\":{\"severity\":\"critical\",\"message\":\"Tool \\\"a\\\" missing\\nsee below\"},"
              "\"6\":{\"severity\":\"critical\",\"message\":\"\"}");

    // Out of step: -1, the flags reset, the stored list and totals kept.
    set("FULL_DESC", get("FULL_DESC") + ";W");
    // Nine full texts now stand against eight of the others. The flags are reset before the lists
    // are compared, so a failed fill leaves no page to show, while the old totals remain.
    EXPECT_EQ(kest_fill_prerequisites_list(session.get()), -1);
    EXPECT_EQ(get("PREREQUISITE_SHOW_CRITICAL_DIALOG"), "");
    EXPECT_EQ(get("C_TOTAL"), "3");
    EXPECT_NE(listed(), "");

    // No issues: an empty list, zero totals.
    lists({});
    // Makes the warning number equal to the critical one, which the case after the empty list
    // depends on.
    g_optional_sig = 2;
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    EXPECT_EQ(listed(), "");
    // Joins both totals, so "00" means zero critical issues and zero warnings.
    EXPECT_EQ(get("C_TOTAL") + get("O_TOTAL"), "00");
    ASSERT_EQ(kest_prepare_prerequisites_formatted_text(session.get()), 0);
    EXPECT_EQ(get("prerequisites_formatted_text"), "");

    // A significance that is both critical and optional counts twice and is called a warning.
    lists({{{"2", "A", "X"}}});
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    EXPECT_EQ(get("C_TOTAL") + get("O_TOTAL"), "11");
    const std::string member = ",\"1\":{\"severity\":\"warning\",\"message\":\"Tool \\\"a\\\" missing\\nsee below\"}";
    const std::string stats = get("KEST_USER_STAT_PREREQS");
    // The lengths are unsigned: if the statistics were shorter than the member, the subtraction
    // below would wrap round, so the test stops here first.
    ASSERT_GT(stats.size(), member.size());
    EXPECT_EQ(stats.substr(stats.size() - member.size()), member) << "appended after the earlier fills' members";

    // A significance that is neither is on no page and stops nothing: a warning line names it.
    g_optional_sig = 1;
    // Significance 0 matches neither number, so both totals stay zero, yet the fill succeeds.
    lists({{{"0", "B", "Y"}}});
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    EXPECT_EQ(get("C_TOTAL") + get("O_TOTAL"), "00");
    EXPECT_NE(log_text().find(" - WARN : kest_fill_prerequisite_list: the issue \"Other\" has the significance 0, "
                              "neither the critical number 2 nor the warning number 1 "
                              "(prerequisite_critical_significance, prerequisite_warn_significance): it is not "
                              "shown\n"),
              std::string::npos);
}

TEST_F(IssueDialogs, FormattedTextAndSummaries)
{
    set("A", "Tool\xC2\xAE missing");
    set("X", "Get it\nnow");
    set("B", "Optional\xE2\x84\xA2");
    set("Y", "Later");
    lists({{{"2", "A", "X"}}, {{"0", "B", "Y"}}, {{"1", "B", "X"}}});
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);

    ASSERT_EQ(kest_prepare_prerequisites_formatted_text(session.get()), 0);
    // Issues 1 and 3, critical and warning, come first and are marked Required; issue 2 with
    // significance 0 follows without the mark although it was listed earlier. Line ends in the
    // full text become <br>.
    EXPECT_EQ(get("prerequisites_formatted_text"),
              "<p><b><font color='#ff9f01'>Tool\xC2\xAE missing</font> -- Required<br></b>Get it<br>now<br></p>"
              "<p><b><font color='#ff9f01'>Optional\xE2\x84\xA2</font> -- Required<br></b>Get it<br>now<br></p>"
              "<p><b><font color='#ff9f01'>Optional\xE2\x84\xA2</font></b><br>Later<br></p>");
    EXPECT_EQ(get("E_INDEX"), "-1");

    set("E_INDEX", "3");
    // The summary has to reset the index, here from 3 to -1, so that the issue pages begin at
    // their first issue.
    ASSERT_EQ(kest_prepare_prerequisites_critical_summary_dialog(session.get()), 0);
    EXPECT_EQ(get("PREREQUISITE_CRITICAL_SUMMARY_TEXT"), "Critical issues:\n-- Tool\xC2\xAE missing\n----");
    EXPECT_EQ(get("E_INDEX"), "-1");
    set("silent", "");
    ASSERT_EQ(kest_prepare_prerequisites_optional_summary_dialog(session.get()), 0);
    // With "silent" present the warning summary writes the sign as (TM) and adds the full text
    // below. The critical summary above, made without it, keeps the sign and shows the short text
    // alone.
    EXPECT_EQ(get("PREREQUISITE_OPTIONAL_SUMMARY_TEXT"), "Warnings:\n-- Optional(TM)\nGet it\nnow\n----");
}

TEST_F(IssueDialogs, PagingThroughOneKind)
{
    for (const char* key : {"W1", "C2", "C3", "W4"})
        set(std::string(key) + "_FULL", std::string("Text of ") + key);
    // Position 3 repeats 1 and is dropped, leaving the critical issues 2 and 4 and the warnings 1
    // and 5.
    lists({{{"1", "W1", "W1_FULL"}}, {{"2", "C2", "C2_FULL"}}, {{"1", "W1", "W1_FULL"}}, {{"2", "C3", "C3_FULL"}},
           {{"1", "W4", "W4_FULL"}}});
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    // Sets E_INDEX to -1. The page preparation below needs that property and fails when it is
    // missing.
    ASSERT_EQ(kest_prepare_prerequisites_critical_summary_dialog(session.get()), 0);

    ASSERT_EQ(kest_prepare_prerequisites_critical_dialog_pre(session.get()), 0);
    EXPECT_EQ(get("E_INDEX"), "2") << "the first critical issue";
    EXPECT_EQ(get("PREREQUISITE_TEXT"), "Text of C2");
    EXPECT_EQ(get("PREREQUISITE_TITLE"), "Critical issue");
    EXPECT_EQ(get("PREREQUISITE_NEXT"), "Next issue");
    EXPECT_EQ(answer("Back", true), "-1/back") << "back from the first issue";

    ASSERT_EQ(kest_prepare_prerequisites_critical_dialog_pre(session.get()), 0);
    EXPECT_EQ(answer("1", true), "4/");
    ASSERT_EQ(kest_prepare_prerequisites_critical_dialog_pre(session.get()), 0);
    EXPECT_EQ(get("PREREQUISITE_TEXT"), "Text of C3");
    EXPECT_EQ(get("PREREQUISITE_NEXT"), "To the warnings") << "the last of its kind";
    EXPECT_EQ(answer("Back", true), "2/");
    EXPECT_EQ(answer("x", true), "2/") << "any other answer changes nothing";
    EXPECT_EQ(answer("1", true), "4/");
    EXPECT_EQ(answer("1", true), "-1/finish");
    set("E_INDEX", "4");
    // "2" leaves the pages at once, even from issue 4, where "Back" would have gone to issue 2.
    EXPECT_EQ(answer("2", true), "-1/back");

    // The warnings: positions 1 and 5 (3 repeats 1).
    ASSERT_EQ(kest_prepare_prerequisites_optional_dialog_pre(session.get()), 0);
    // The answer before left E_INDEX at -1, so the warnings start at their own first issue without
    // a summary in between.
    EXPECT_EQ(get("E_INDEX"), "1");
    EXPECT_EQ(answer("1", false), "5/");
    set("E_INDEX", "99");
    EXPECT_EQ(answer("Back", false), "5/") << "an unknown index goes back to the last of the kind";
}

TEST_F(IssueDialogs, NothingWithoutAFillOrItsProperties)
{
    // Without a stored list each of the four calls fails and writes no property, as the two checks
    // at the end show.
    EXPECT_EQ(kest_prepare_prerequisites_formatted_text(session.get()), -1);
    EXPECT_EQ(kest_prepare_prerequisites_critical_summary_dialog(session.get()), -1);
    EXPECT_EQ(kest_prepare_prerequisites_optional_dialog_pre(session.get()), -1);
    EXPECT_EQ(kest_prepare_prerequisites_optional_dialog_post(session.get()), -1);
    EXPECT_FALSE(env_exists(session.get(), "E_INDEX"));
    EXPECT_FALSE(env_exists(session.get(), "PREREQUISITE_CRITICAL_SUMMARY_TEXT"));

    lists({{{"2", "A", "X"}}});
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    // A fill alone does not set E_INDEX, so a page prepared without a summary before it is
    // refused.
    EXPECT_EQ(kest_prepare_prerequisites_critical_dialog_pre(session.get()), -1);
    EXPECT_NE(log_text().find("prerequisite_e_index is null"), std::string::npos);
    set("E_INDEX", "-1");
    // E_INDEX was set first so that the call gets past that test and reaches the one for the
    // missing total.
    env_remove(session.get(), "C_TOTAL", true);
    EXPECT_EQ(kest_prepare_prerequisites_critical_dialog_pre(session.get()), -1);
    EXPECT_NE(log_text().find("total number of prerequisites is null"), std::string::npos);
    // HANDLE is not set anywhere in this test, so there is no answer to act on.
    EXPECT_EQ(kest_prepare_prerequisites_critical_dialog_post(session.get()), -1);
    EXPECT_NE(log_text().find("prepare_prerequisites_dialog_post: handle is null"), std::string::npos);
}

} // namespace
