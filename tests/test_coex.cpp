// Coexistence rules: reading "coex.xml", the walk over the rule trees with their shared filter
// state, matching against the items of several providers, and what an action marks and sets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "coex_fixture.h"
#include "pathutil.h"

namespace {

// Stands for "must not exist" in the expected properties. It is compared by content, so a row
// cannot use this text as a real expected value.
const char* const kUnset = "<unset>";

class CoexRules : public CoexFixture {
protected:
    void SetUp() override
    {
        CoexFixture::SetUp();
        // A fatal assertion in the base SetUp() leaves only that function, so without this check
        // the items would be added to a fixture that is not ready.
        if (HasFatalFailure())
            return;
        // The order of providers and items is part of the tests: where several matches set the
        // same property, the last one shows. core and docs share summary and location, so one
        // pattern can claim both, and the location of tool ends in a slash for the directory
        // comparison. The returned pointers are kept while more items are added, so add() must not
        // move existing items.
        TableProvider* a = provider("a");
        core = a->add("suite-core-1.0.rpm", "Suite", "/opt/suite", "1.0");
        docs = a->add("suite-docs-1.0.rpm", "Suite", "/opt/suite", "1.0");
        tool = a->add("tool-2.5.rpm", "Tool", "/opt/tool/", "2.5");
        legacy = provider("b")->add("legacy-0.9.tgz", "Legacy Suite", "/usr/legacy", "0.9");
    }

    // Runs the rules over the four items.
    void walk(const std::string& rules)
    {
        // A failed assertion returns from walk() only; the calling test carries on and its later
        // checks run against an incomplete walk.
        ASSERT_EQ(load_rules(rules), 0);
        ASSERT_EQ(coex_init(session.get()), 0);
    }

    std::string all_marks()
    {
        return marks(core) + " | " + marks(docs) + " | " + marks(tool) + " | " + marks(legacy);
    }

    ContentsItem* core = nullptr;
    ContentsItem* docs = nullptr;
    ContentsItem* tool = nullptr;
    ContentsItem* legacy = nullptr;
};

struct RuleCase {
    const char* what;
    std::map<std::string, std::string> before;  // properties set before the walk
    // Rule texts containing a closing parenthesis directly before a quote, as in "$(echo sub)",
    // need the R"~( delimiter, because a plain raw string would end there.
    std::string rules;
    // Each group is state/show/uninstall/selected. State 2 is a claimed item and 0 a free one;
    // show is 1 by default and 2 for "no"; uninstall is 3 for required, 4 for optional or not
    // given, and 5 for forbidden. So "2/1/3/0" is a claimed, shown, required and unselected item.
    // The run, options, condition and skip texts follow if one of them is set.
    std::string marks;                          // core | docs | tool | legacy
    std::map<std::string, std::string> after;   // expected properties (kUnset: must not exist)
};

// The rows share one session and one set of items, so each row has to be undone before the next.
// The table covers claiming, filter nesting and inversion, side-by-side peers and the expansion of
// attributes.
TEST_F(CoexRules, ActionsMarkTheMatchedItemsAndSetProperties)
{
    // An action claims free items only, in provider order. With "suite|tool" and no lock,
    // SXS_PEER_DIR is written for core, docs and then tool, so it ends as "/opt/tool/"; with a
    // lock it stays at "/opt/suite". A version condition is tested per item: "> 2.0" passes tool
    // at 2.5 and leaves the 1.0 items free for a later rule. An inverted filter acts only when
    // nothing matches, and then sets properties without claiming an item. In the first row the
    // forbidden action's skip list reaches PRODUCTS_TO_SKIP, while the optional one's "TL" stays
    // on its item.
    const RuleCase cases[] = {
        {"kinds and the copied fields",
         {},
         R"(<coex>
              <filter rpm_name="^suite-core"><action uninstall="required" run="uninstall.sh" options="--quiet" condition="${X} = 1" selected="0"/></filter>
              <filter rpm_name="^tool-"><action uninstall="optional" selected="1" skiplist="TL"/></filter>
              <filter rpm_name="legacy"><action uninstall="forbidden" show="no" skiplist="A;B"/></filter>
            </coex>)",
         "2/1/3/0 run=uninstall.sh options=--quiet condition=${X} = 1 skip= | 0/0/0/0 | "
         "2/1/4/1 run= options= condition= skip=TL | 2/2/5/0 run= options= condition= skip=A;B",
         {{"PRODUCTS_TO_SKIP", ";A;B"}}},
        {"the first action to match an item claims it; the second sets nothing for it",
         {},
         R"(<coex><filter rpm_name="suite"><action uninstall="required" property="FIRST"/></filter>
                  <filter rpm_name="core"><action uninstall="forbidden" property="SECOND" skiplist="S"/></filter></coex>)",
         "2/1/3/0 | 2/1/3/0 | 0/0/0/0 | 0/0/0/0",
         {{"FIRST", "1"}, {"SECOND", kUnset}, {"PRODUCTS_TO_SKIP", kUnset}}},
        {"an item failing the version condition stays free for a later rule",
         {},
         R"(<coex><filter rpm_name="suite|tool" version_condition="${COEX_VERSION} &gt; 2.0"><action uninstall="required"/></filter>
                  <filter rpm_name="suite"><action uninstall="optional"/></filter></coex>)",
         "2/1/4/0 | 2/1/4/0 | 2/1/3/0 | 0/0/0/0",
         {}},
        {"an empty version condition on a nested filter keeps the enclosing one",
         {},
         R"(<coex><filter rpm_name="suite|tool" version_condition="${COEX_VERSION} &gt; 2.0">
                    <filter version_condition=""><action uninstall="required"/></filter></filter></coex>)",
         "0/0/0/0 | 0/0/0/0 | 2/1/3/0 | 0/0/0/0",
         {}},
        {"a condition that cannot be evaluated counts as holding",
         {},
         R"(<coex><filter rpm_name="tool" version_condition="( ${COEX_VERSION}"><action uninstall="required"/></filter></coex>)",
         "0/0/0/0 | 0/0/0/0 | 2/1/3/0 | 0/0/0/0",
         {}},
        {"a nested inverted filter replaces the shared state for the action after it",
         {},
         R"(<coex><filter rpm_name="suite"><filter rpm_name="nothing-like-this" invert="yes"/><action property="ABSENT"/></filter>
                  <filter rpm_name="suite"><filter rpm_name="tool" invert="yes"/><action property="PRESENT_TOO"/></filter></coex>)",
         "0/0/0/0 | 0/0/0/0 | 0/0/0/0 | 0/0/0/0",
         {{"ABSENT", "1"}, {"PRESENT_TOO", kUnset}}},
        {"an inverted filter without a match applies each action once, without an item",
         {},
         R"(<coex><filter rpm_name="zzz" invert="yes">
                    <action property="P" installdir="DIR_A" side_by_side="1" lock_installdir="1" uninstall="forbidden" skiplist="S"/>
                    <action installdir="DIR_B" prop_value="/v"/></filter></coex>)",
         "0/0/0/0 | 0/0/0/0 | 0/0/0/0 | 0/0/0/0",
         {{"P", "1"}, {"DIR_A", "1"}, {"DIR_B", "/v"}, {"SXS_PEER_DIR", kUnset}, {"LOCK_INSTALL_DIR", kUnset},
          {"PRODUCTS_TO_SKIP", ";S"}}},
        {"the state carries over to the next child of the same tree; a filter resets invert and exact",
         {},
         R"(<coex><filter rpm_name="tool-2.5.rpm" exact="yes"><filter invert="yes"/><action property="NOT_SET"/>
                  <filter/><action uninstall="required"/></filter></coex>)",
         "0/0/0/0 | 0/0/0/0 | 2/1/3/0 | 0/0/0/0",
         {{"NOT_SET", kUnset}}},
        {"a top-level action matches every item with the empty pattern",
         {},
         R"(<coex><action uninstall="required" installdir="WHERE"/></coex>)",
         "2/1/3/0 | 2/1/3/0 | 2/1/3/0 | 2/1/3/0",
         {{"WHERE", "/usr/legacy"}}},
        {"a silent run makes a pre-selected optional removal required",
         {{"silent", ""}},
         R"(<coex><filter rpm_name="tool"><action uninstall="optional" selected="1"/></filter>
                  <filter rpm_name="core"><action uninstall="optional"/></filter></coex>)",
         "2/1/4/0 | 0/0/0/0 | 2/1/3/1 | 0/0/0/0",
         {}},
        {"the first side-by-side match that locks keeps the peer directory",
         {},
         R"~(<coex><filter rpm_name="suite"><action side_by_side="1" lock_installdir="1" subdir_depth="$(echo sub)"/></filter>
                  <filter rpm_name="tool"><action side_by_side="1" subdir_depth="other"/></filter></coex>)~",
         "2/1/4/0 | 2/1/4/0 | 2/1/4/0 | 0/0/0/0",
         {{"SXS_PEER_DIR", "/opt/suite"}, {"SXS_PEER_SUBDIR", "sub"}, {"LOCK_INSTALL_DIR", "yes"}}},
        {"without a lock every later side-by-side match replaces the peer directory",
         {},
         R"(<coex><filter rpm_name="suite|tool"><action side_by_side="1"/></filter></coex>)",
         "2/1/4/0 | 2/1/4/0 | 2/1/4/0 | 0/0/0/0",
         {{"SXS_PEER_DIR", "/opt/tool/"}, {"SXS_PEER_SUBDIR", kUnset}, {"LOCK_INSTALL_DIR", kUnset}}},
        {"exact names, product names, other prefixes and broken expressions",
         {},
         R"(<coex><filter rpm_name="tool" exact="yes"><action property="PART_OF_NAME"/></filter>
                  <filter rpm_name="tool-2.5.rpm" exact="yes"><action uninstall="forbidden"/></filter>
                  <filter rpm_name="ProductName:^Legacy"><action uninstall="required"/></filter>
                  <filter rpm_name="Name:suite"><action property="OTHER_PREFIX"/></filter>
                  <filter rpm_name="suite(" ><action property="BROKEN"/></filter>
                  <filter rpm_name="ProductName:Suite" exact="yes"><action property="WHOLE_SUMMARY"/></filter></coex>)",
         "2/1/4/0 | 2/1/4/0 | 2/1/5/0 | 2/1/3/0",
         {{"PART_OF_NAME", kUnset}, {"OTHER_PREFIX", kUnset}, {"BROKEN", kUnset}, {"WHOLE_SUMMARY", "1"}}},
        {"attribute names are exact, unknown values keep the defaults, the later of two attributes wins",
         {},
         R"(<coex><filter RPM_NAME="tool" rpm_name="nothing" rpm_name="suite-docs">
                    <action Uninstall="required" uninstall="bogus" show="maybe" Property="X"/></filter></coex>)",
         "0/0/0/0 | 2/1/4/0 | 0/0/0/0 | 0/0/0/0",
         {{"X", kUnset}}},
        {"the pattern is expanded with commands run; the version condition is decoded, not expanded early",
         {{"PAT", "suite-do"}, {"MAX", "1.5"}},
         R"~(<coex><filter rpm_name="^${PAT}$(echo c)" version_condition="${COEX_VERSION} &lt; ${MAX}">
                    <action uninstall="required"/></filter></coex>)~",
         "0/0/0/0 | 2/1/3/0 | 0/0/0/0 | 0/0/0/0",
         {}},
        {"elements other than filter and action are passed over with their children",
         {},
         R"(<coex><group><action uninstall="required"/></group><filter rpm_name="tool"><note/><action/></filter></coex>)",
         "0/0/0/0 | 0/0/0/0 | 2/1/4/0 | 0/0/0/0",
         {}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : c.before)
            set(entry.first, entry.second);
        walk(c.rules);
        EXPECT_EQ(all_marks(), c.marks);
        for (const auto& entry : c.after) {
            // Absence is checked by existence, since comparing values could not clearly tell a
            // property that was never created from one that is empty.
            if (entry.second == kUnset)
                EXPECT_FALSE(env_exists(session.get(), entry.first)) << entry.first << "=" << get(entry.first);
            else
                EXPECT_EQ(get(entry.first), entry.second) << entry.first;
        }
        // A fresh session for the next case, with unmarked items.
        for (const auto& entry : c.before)
            env_remove(session.get(), entry.first, false);
        // Only properties named in the row are removed, so a row should list what its rules set.
        // If the first row did not list PRODUCTS_TO_SKIP, ";A;B" would remain and the next row,
        // which expects it unset, would fail.
        for (const auto& entry : c.after)
            env_remove(session.get(), entry.first, false);
        for (ContentsItem* item : {core, docs, tool, legacy}) {
            // State 0 makes the item claimable again; left at 2 it would be passed over by the
            // rules of the next row.
            item->m_state = item->m_show = item->m_uninstall = item->m_selected = 0;
            item->m_run = item->m_options = item->m_condition = item->m_skiplist = "";
        }
    }
    // The broken pattern "suite(" in one of the rows does not fail the walk: its filter matches
    // nothing and the error goes to the log.
    EXPECT_NE(log_text().find("ContentsProvider::coexMatch: pattern suite( is not valid regex"), std::string::npos);
}

TEST_F(CoexRules, WalkAsksEveryProviderInOrderAndKeepsClaimsAcrossRuns)
{
    ASSERT_EQ(coex_init(nullptr), -1);
    // Rules have to be read before the walk; without them it fails, unlike a walk that is switched
    // off, which returns 0.
    EXPECT_EQ(coex_init(session.get()), -1) << "no rules read";
    EXPECT_NE(log_text().find("coex_init: coex xml is empty"), std::string::npos);

    walk("<coex/>");
    EXPECT_EQ(all_marks(), "0/0/0/0 | 0/0/0/0 | 0/0/0/0 | 0/0/0/0") << "a root without children claims nothing";
    // The counters are not reset in between, so a total of 2 also shows that the failed calls
    // above listed no packages.
    EXPECT_EQ(providers[0]->listed + providers[1]->listed, 2) << "each provider lists its packages once per walk";

    walk(R"(<coex><filter rpm_name="suite"><action uninstall="required"/></filter>
                  <filter rpm_name="ProductName:Tool"><action/></filter></coex>)");
    // Both providers get the same patterns in document order, although nothing in the second one
    // matches either of them.
    EXPECT_EQ(providers[0]->patterns, (std::vector<std::string>{"suite", "ProductName:Tool"}));
    EXPECT_EQ(providers[1]->patterns, providers[0]->patterns);

    // A second walk leaves claimed items as the dialog left them and claims only free ones.
    core->m_selected = 1;
    docs->m_uninstall = 4;
    walk(R"(<coex><action uninstall="forbidden"/></coex>)");
    // Only legacy was still free, so it alone gets 5 for forbidden. core keeps its selection, docs
    // the changed 4, and tool the default 4 from the previous walk.
    EXPECT_EQ(all_marks(), "2/1/3/1 | 2/1/4/0 | 2/1/4/0 | 2/1/5/0");

    // Switched off: nothing is asked and nothing claimed, even with an empty value.
    legacy->m_state = 0;
    // legacy was just freed and the rule that matches every item is still loaded, so a walk that
    // did run would claim it again and raise this count.
    const int listed = providers[0]->listed;
    set("KEST_COEX_DISABLE", "");
    EXPECT_EQ(coex_init(session.get()), 0);
    EXPECT_EQ(providers[0]->listed, listed);
    EXPECT_EQ(legacy->m_state, 0);
}

TEST_F(CoexRules, ReadingTheRules)
{
    EXPECT_EQ(coex_read_config(nullptr), -1);
    EXPECT_EQ(load_rules("<coex><filter"), -1) << "unparsable";
    // A document holding just a comment parses without error; it is the walk that refuses it for
    // having no root element.
    EXPECT_EQ(load_rules("<!-- nothing -->"), 0);
    EXPECT_EQ(coex_init(session.get()), -1) << "a document without elements";

    // The store is valid and has an "_internal_" file, so the read below fails for want of
    // coex.xml and not because the store is unusable.
    cabwriter::StoreBuilder store;
    store.add("_internal_", "other.xml", "<coex/>");
    testsupport::write_file(dir.file("empty.cab"), store.build());
    // The same store object of the session is opened again below, so the current one is closed
    // first.
    store_close(&session->cab);
    ASSERT_EQ(store_read_header(session.get(), &session->cab, dir.file("empty.cab").c_str()), 0);
    EXPECT_EQ(coex_read_config(session.get()), -1);
    EXPECT_NE(log_text().find("coex_read_config: can't extract _internal_::coex.xml"), std::string::npos);

    // Only the first top-level element holds rules.
    walk(R"(<coex/><more><action uninstall="required"/></more>)");
    // The action under the second element would match every item with its empty pattern, so a free
    // core shows that the element was ignored.
    EXPECT_EQ(core->m_state, 0);
}

// The property is set in every row; what varies is whether the message about another directory is
// printed. A silent install prints it when the directories differ, and a trailing slash is no
// difference: "/opt/tool" against "/opt/tool/" prints nothing, yet the property still takes the
// form with the slash. The last row takes its directory from prop_value instead of the item's
// location.
TEST_F(CoexRules, InstallDirectoryFromARule)
{
    struct Case {
        const char* what;
        const char* mode;
        bool silent;
        const char* current;
        const char* rule;
        // The directory expected in KEST_INSTALL_DIR after the walk, whether or not a message is
        // printed.
        const char* value;
        bool printed;
    };
    const Case cases[] = {
        {"install, silent, another directory", "install", true, "/opt/new", R"(installdir="KEST_INSTALL_DIR")",
         "/opt/tool/", true},
        {"install, silent, the same directory but for a slash", "install", true, "/opt/tool",
         R"(installdir="KEST_INSTALL_DIR")", "/opt/tool/", false},
        {"install, interactive", "install", false, "/opt/new", R"(installdir="KEST_INSTALL_DIR")", "/opt/tool/", false},
        {"modify, silent, no comparison", "modify", true, "/opt/new", R"(installdir="KEST_INSTALL_DIR")", "/opt/tool/",
         false},
        {"a value given", "", true, "/opt/new", R"(installdir="KEST_INSTALL_DIR" prop_value="/given")", "/given", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set("KEST_MODE", c.mode);
        set("KEST_INSTALL_DIR", c.current);
        set("silent_product_install_to_another_dir", "Installing to $(echo another) folder");
        // Silent mode depends on the property existing, with an empty value being enough, so it is
        // switched off by removing the property and not by clearing it.
        if (c.silent)
            set("silent", "");
        else
            env_remove(session.get(), "silent", false);
        // Frees the item claimed by the previous row; otherwise the rule would match nothing and
        // the directory would stay at the current value.
        tool->m_state = 0;
        {
            // The inner block ends the redirection before the file is read and before a failed
            // check prints its own message.
            testsupport::RedirectFd out(1, dir.file("stdout"));
            walk(std::string(R"(<coex><filter rpm_name="tool"><action )") + c.rule + "/></filter></coex>");
        }
        EXPECT_EQ(get("KEST_INSTALL_DIR"), c.value);
        // The message text is expanded when printed, so "$(echo another)" appears as "another".
        EXPECT_EQ(testsupport::read_file(dir.file("stdout")), c.printed ? "Installing to another folder\n" : "");
    }
}

// Summaries and locations come from the machine; the properties made of them are expanded again
// later, so whatever would run a command or name a property is made inert there.
TEST_F(CoexRules, TextsFromTheMachineCannotRunCommands)
{
    // This file is the tell-tale: each command planted below would create it if it were run.
    const std::string mark = dir.file("ran");
    // Summary, location and version each carry a command, and the location has both the dollar and
    // the backtick form as well as a property name.
    ContentsItem* evil = providers[1]->add("evil-1.tgz", "Evil $(touch " + mark + ")",
                                           "/opt/$(touch " + mark + ")/`touch " + mark + "`/${HOME}", "$(touch " + mark + ")");
    walk(R"(<coex><filter rpm_name="evil"><action side_by_side="1" installdir="EVIL_DIR" version_condition=""/></filter></coex>)");
    // The rest proves something only if the rule claimed this item and its texts were turned into
    // properties.
    ASSERT_EQ(evil->m_state, 2);
    // Each dollar sign and backtick is replaced by a three-byte sequence, while parentheses,
    // braces and the other characters stay. The path remains readable but contains nothing that
    // starts an expansion.
    const std::string inert = "/opt/\xEF\xBC\x84(touch " + mark + ")/\xEF\xBD\x80touch " + mark + "\xEF\xBD\x80/\xEF\xBC\x84{HOME}";
    EXPECT_EQ(get("SXS_PEER_DIR"), inert);
    EXPECT_EQ(get("EVIL_DIR"), inert);
    EXPECT_EQ(get("COEX_VERSION"), "\xEF\xBC\x84(touch " + mark + ")");
    // The replacement is made in the property, not in the item, so code using the item's own
    // location still sees the real path.
    EXPECT_EQ(evil->m_location, "/opt/$(touch " + mark + ")/`touch " + mark + "`/${HOME}") << "the item keeps its text";
    // This later expansion is where a command left in the properties would run. Its result is
    // dropped because only the existence of the file counts.
    expand_operand(session.get(), std::string("${SXS_PEER_DIR} ${EVIL_DIR} ${COEX_VERSION}"), true);
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "a command ran";
    EXPECT_NE(log_text().find("env_inert_text: location \"/opt/$(touch"), std::string::npos);
}

// The base class keeps each compiled expression: patterns used in turn, more patterns than it
// keeps, and broken ones still give the right answers.
TEST(CoexMatch, CompiledPatternsServeManyItemsAndPatterns)
{
    LogCapture log;
    TableProvider provider("p");
    // Item i has the summary "Product " plus i modulo 5, so ten items share each summary while the
    // package names are unique.
    for (int i = 0; i < 50; ++i)
        provider.add("pkg-" + std::to_string(i) + ".rpm", "Product " + std::to_string(i % 5));
    // The second round asks for the same patterns again, when some may still be kept and others
    // may have been dropped; the answers must not differ.
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < 300; ++n) {
            // Anchors and the escaped dot make the pattern fit a single name: without them "pkg-1"
            // would also hit "pkg-10.rpm".
            const std::string pattern = "^pkg-" + std::to_string(n) + "\\.rpm$";
            int hits = 0;
            for (int i = 0; i < 50; ++i)
                hits += provider.coexMatch(i, pattern, 2) ? 1 : 0;
            // Only numbers below 50 have a package, so the other 250 patterns must match nothing.
            ASSERT_EQ(hits, n < 50 ? 1 : 0) << pattern;
            // For n = 7, item 7 has the summary "Product 2": the pattern "2$" matches it and
            // "Product 3" below does not. For n = 57 the item is again 7, and since 50 is a
            // multiple of 5 the digit is still 2.
            ASSERT_EQ(provider.coexMatch(n % 50, "ProductName:" + std::to_string(n % 5) + "$", 2), true);
            ASSERT_EQ(provider.coexMatch(n % 50, "ProductName:Product " + std::to_string((n + 1) % 5), 1), false);
        }
    }
    EXPECT_FALSE(provider.coexMatch(0, "pkg(", 2));
    EXPECT_FALSE(provider.coexMatch(1, "pkg(", 2));
    // A copy taken here, so messages from the later look-ups do not enter the count.
    const std::string text = log.text();
    size_t errors = 0;
    // Each search starts one character after the last hit; starting at the hit itself would find
    // it again without end.
    for (size_t at = text.find("pattern pkg( is not valid regex"); at != std::string::npos;
         at = text.find("pattern pkg( is not valid regex", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2u) << "every look-up with a broken pattern is reported";
    // Index 99 is past the 50 items, which gives no match even though the pattern would fit every
    // package name.
    EXPECT_FALSE(provider.coexMatch(99, "pkg", 2)) << "no such item";
    // Repetitions in a row make the compiled form grow without bound: refused as not compiling.
    EXPECT_FALSE(provider.coexMatch(0, "pkg-0" + std::string(300, '+'), 2));
    EXPECT_NE(log.text().find("is not valid regex"), std::string::npos);
}

} // namespace
