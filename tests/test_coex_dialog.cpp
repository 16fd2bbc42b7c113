// The coexistence dialog: grouping the listed products, the numbered and plain lists, toggling an
// optional product, the subtitle and headers, the skip lists of products left installed, and the
// dialog on a terminal driven by a sequence.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "actions.h"
#include "coex_fixture.h"
#include "log.h"
#include "pty_harness.h"
#include "sequence.h"
#include "store.h"
#include "strutil.h"

namespace {

// Rules for the items of DialogTest: one per kind, an optional product with a skip list, and a
// hidden one.
const char kRules[] =
    R"(<coex>
  <filter rpm_name="^frb"><action uninstall="forbidden" skiplist="F1"/></filter>
  <filter rpm_name="^req"><action uninstall="required"/></filter>
  <filter rpm_name="^opt-b"><action uninstall="optional" skiplist="B1;B2"/></filter>
  <filter rpm_name="^opt"><action uninstall="optional"/></filter>
  <filter rpm_name="^hidden"><action uninstall="required" show="no"/></filter>
</coex>)";

// Fixture of the dialog tests. SetUp() and new_session() both end in prepare(), so each case
// starts from the same templates and from two empty providers, "a" listed before "b". A test then
// adds items, calls init(), sends choices through answer() and reads the resulting properties.
class DialogTest : public CoexFixture {
protected:
    void SetUp() override
    {
        CoexFixture::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function alone, so without this
        // check prepare() would go on with a session that was not set up.
        if (HasFatalFailure())
            return;
        prepare();
    }

    // A fresh session and providers, for one case of a table.
    void new_session()
    {
        // The rule document and the store are released by hand while the old session still holds
        // them; the assignment of the new session then destroys the old object.
        providers.clear();
        xml_free_doc(&session->coex);
        store_close(&session->cab);
        session = std::make_unique<session_t>();
        ASSERT_EQ(env_init(session.get()), 0);
        ASSERT_EQ(session_init_cdata(session.get()), 0);
        prepare();
    }

    // Each kind of header has a "one" and a "many" form with different wording, so an expected
    // text shows which form was picked.
    void prepare()
    {
        // Each subtitle template has its own key in angle brackets as its value, so
        // "<coexistence_text_frb>" in a result names the template that was chosen. There is no key
        // for all three kinds together.
        for (const char* key : {"coexistence_text_frb", "coexistence_text_frb_req", "coexistence_text_frb_opt",
                                "coexistence_text_req", "coexistence_text_req_opt", "coexistence_text_opt"})
            set(key, std::string("<") + key + ">");
        set("coexistence_forbidden_one", "Blocking:");
        set("coexistence_forbidden_many", "Blocking ${COUNT_WORD}:");
        set("COUNT_WORD", "several");
        set("coexistence_required_one", "Removed:");
        set("coexistence_required_many", "All removed:");
        set("coexistence_optional_skip_one", "Kept means less:");
        set("coexistence_optional_skip_many", "Kept mean less:");
        set("coexistence_optional_one", "Choose:");
        set("coexistence_optional_many", "Choose some:");
        set("coexistence_optional_one_silent", "Left:");
        set("coexistence_optional_many_silent", "All left:");
        // Both pointers are assigned anew here; items added before new_session() belong to the
        // earlier providers and must not be used after it.
        a = provider("a");
        b = provider("b");
    }

    // Loads the rules and starts the dialog's walk, in that order because the walk applies the
    // rules. A failed load is recorded with EXPECT, since ASSERT cannot return from a function
    // with a result, and the walk is still tried.
    int init(const std::string& rules = kRules)
    {
        EXPECT_EQ(load_rules(rules), 0);
        return coex_diag_init(session.get());
    }

    // Stands in for the user: the typed text goes into HANDLE, which coex_diag_update reads as the
    // answer.
    int answer(const std::string& handle)
    {
        set("HANDLE", handle);
        return coex_diag_update(session.get());
    }

    // The lists as "FRB|REQ|OPT|OPT_SKIP|CHOICES".
    std::string lists()
    {
        // The entries carry their own line ends, so a filled list ends in a newline before its
        // separator, and five empty lists give "||||".
        return get("COEX_LIST_FRB") + "|" + get("COEX_LIST_REQ") + "|" + get("COEX_LIST_OPT") + "|" +
               get("COEX_LIST_OPT_SKIP") + "|" + get("COEX_CHOICES");
    }

    TableProvider* a = nullptr;
    TableProvider* b = nullptr;
};

// With no listed product the dialog is reported as not needed, yet showing it still succeeds.
TEST_F(DialogTest, NothingListed)
{
    // The name begins with none of the prefixes in kRules, so no rule claims the item.
    a->add("unrelated-1.rpm", "Unrelated");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(get("COEX_DIAG"), "no");
    EXPECT_EQ(lists(), "||||");
    ASSERT_EQ(coex_diag_show(session.get()), 0);
    // The optional subtitle is also the fallback when nothing is listed; the dialog text stays
    // empty and no optional header is set.
    EXPECT_EQ(get("COEX_DIALOG_SUBTITLE"), "<coexistence_text_opt>");
    EXPECT_EQ(get("COEX_DIALOG_TEXT"), "");
    EXPECT_FALSE(env_exists(session.get(), "COEX_TEXT_OPTIONAL"));

    // Each of these entry points answers a null session with -1.
    EXPECT_EQ(coex_diag_init(nullptr), -1);
    EXPECT_EQ(coex_diag_show(nullptr), -1);
    EXPECT_EQ(coex_diag_update(nullptr), -1);
    EXPECT_EQ(coex_diag_finalize(nullptr), -1);
    EXPECT_EQ(coex_generate_strings(nullptr), -1);
    // A document holding nothing but a comment has no root element. Loading it still returns 0;
    // the failure appears when the walk starts.
    ASSERT_EQ(load_rules("<!-- -->"), 0);
    EXPECT_EQ(coex_diag_init(session.get()), -1);
    EXPECT_NE(log_text().find("coex_diag_init: coexistence init failed"), std::string::npos);
}

// Follows one session through listing, toggling, the skip lists and a second walk. The steps build
// on each other, so an added answer shifts what the later expectations see.
TEST_F(DialogTest, ListsGroupsNumbersAndToggles)
{
    // The order of these calls matters: groups and numbers are given in listing order, provider a
    // first. "Opt B" and "Old Suite" each have a package in both providers, to show that grouping
    // crosses providers.
    ContentsItem* optA = a->add("opt-a-1.rpm", "Opt A", "/opt/a");
    ContentsItem* frb = a->add("frb-1.rpm", "Blocker", "/opt/frb");
    ContentsItem* req = a->add("req-1.rpm", "Old Suite", "/opt/old");
    ContentsItem* optB = a->add("opt-b-1.rpm", "Opt B", "/opt/b");
    ContentsItem* optB2 = b->add("opt-b-2.tgz", "Opt B", "/opt/b2");
    ContentsItem* hidden = b->add("hidden-1.tgz", "Hidden", "/opt/h");
    ContentsItem* req2 = b->add("req-2.tgz", "Old Suite", "/opt/old2");
    ContentsItem* optC = b->add("opt-c-1.tgz", "Opt C", "/opt/c");
    ASSERT_EQ(init(), 0);

    // The group string below reads item by item: 0, 1, 2, 3, 3, -1, 2, 4. The -1 belongs to the
    // hidden package, which takes no group, so "Opt C" gets 4 and no number is lost.
    EXPECT_EQ(get("COEX_DIAG"), "yes");
    // One entry per product name: the further packages of a product are grouped under the first.
    EXPECT_EQ(std::to_string(optA->m_group) + std::to_string(frb->m_group) + std::to_string(req->m_group) +
                  std::to_string(optB->m_group) + std::to_string(optB2->m_group) + std::to_string(hidden->m_group) +
                  std::to_string(req2->m_group) + std::to_string(optC->m_group),
              "01233-124");
    // A value of 2 marks a package that is listed under an earlier package of its product and gets
    // no line of its own.
    EXPECT_EQ(optB2->m_show, 2);
    EXPECT_EQ(req2->m_show, 2);
    // The sum is 3 only because the hidden package is selected too, although no list shows it.
    EXPECT_EQ(hidden->m_selected + req->m_selected + req2->m_selected, 3) << "every required package is selected";
    // Choices are numbered from 2, as the dialog keeps 1 for going on. One count runs over both
    // optional lists in listing order: Opt A is 2, Opt B is 3 and Opt C is 4, so the plain
    // optional list shows 2 and 4 while the skip list holds 3.
    EXPECT_EQ(lists(), "    [x] Blocker\n|    [x] Old Suite\n|2:  [ ] Opt A\n4:  [ ] Opt C\n|3:  [ ] Opt B\n|2;3;4;");
    // The raw forms have neither number nor check box, for places where nothing can be chosen.
    EXPECT_EQ(get("COEX_LIST_OPT_RAW"), "    Opt A\n    Opt C\n");
    EXPECT_EQ(get("COEX_LIST_OPT_RAW_SKIP") + get("COEX_LIST_FRB_RAW") + get("COEX_LIST_REQ_RAW"),
              "    Opt B\n    Blocker\n    Old Suite\n");

    // Toggling a product toggles every package of it; answers that name no optional entry
    // change nothing, but the texts are rebuilt.
    ASSERT_EQ(answer("3"), 0);
    EXPECT_EQ(optB->m_selected + optB2->m_selected, 2);
    EXPECT_EQ(get("COEX_LIST_OPT_SKIP"), "3:  [x] Opt B\n");
    // Two equal answers cancel out: Opt A goes from 0 to 1 and back to 0.
    ASSERT_EQ(answer("2"), 0);
    ASSERT_EQ(answer("2"), 0);
    EXPECT_EQ(optA->m_selected, 0);
    // 0 and 1 lie below the first choice, 5 lies just past the last one, and the long number does
    // not fit a 32-bit int.
    for (const char* none : {"0", "1", "5", "x", "-3", "99999999999", ""})
        ASSERT_EQ(answer(none), 0) << none;
    EXPECT_EQ(lists(), "    [x] Blocker\n|    [x] Old Suite\n|2:  [ ] Opt A\n4:  [ ] Opt C\n|3:  [x] Opt B\n|2;3;4;");
    // An absent answer differs from an empty one: the empty text above returned 0, while a missing
    // HANDLE is an error that is logged.
    env_remove(session.get(), "HANDLE", false);
    EXPECT_EQ(coex_diag_update(session.get()), -1);
    EXPECT_NE(log_text().find("coex_diag_update: answer is null"), std::string::npos);

    // A failed removal (-1) toggles to 0, as a fresh choice.
    optC->m_selected = -1;
    ASSERT_EQ(answer("4"), 0);
    EXPECT_EQ(optC->m_selected, 0);

    // The forbidden product's skip list went in when the rules ran; the optional product left
    // installed adds its own, once per run of the action, through its listed package only.
    EXPECT_EQ(get("PRODUCTS_TO_SKIP"), ";F1");
    // Opt B was chosen by the first "3"; this one clears it again, so it counts as left installed
    // and its skip list is due.
    ASSERT_EQ(answer("3"), 0);
    // The marker would show up in PRODUCTS_TO_SKIP if the second package of the group contributed
    // its list as well.
    optB2->m_skiplist = "NOT_FROM_THE_SECOND_PACKAGE";
    ASSERT_EQ(coex_diag_finalize(session.get()), 0);
    ASSERT_EQ(coex_diag_finalize(session.get()), 0);
    // Each run appends without looking for entries already there: ";F1", then ";B1;B2" from the
    // first run and the same again from the second.
    EXPECT_EQ(get("PRODUCTS_TO_SKIP"), ";F1;B1;B2;B1;B2");
    // Chooses Opt B once more, so the next run has no unselected product with a skip list.
    ASSERT_EQ(answer("3"), 0);
    set("PRODUCTS_TO_SKIP", "");
    ASSERT_EQ(coex_diag_finalize(session.get()), 0);
    EXPECT_EQ(get("PRODUCTS_TO_SKIP"), "") << "a product chosen for removal adds nothing";

    // A second walk (the user came back to the step) keeps the products together.
    ASSERT_EQ(coex_diag_init(session.get()), 0);
    // The first walk left group numbers and m_show values in the items; a new walk has to reach
    // the same grouping in spite of them.
    EXPECT_EQ(optB2->m_group, optB->m_group);
    EXPECT_EQ(optB2->m_show, 2);
    EXPECT_EQ(hidden->m_group, -1);
    // The user's choice survives the second walk: Opt B is still marked, and the numbers are the
    // same as before.
    EXPECT_EQ(lists(), "    [x] Blocker\n|    [x] Old Suite\n|2:  [ ] Opt A\n4:  [ ] Opt C\n|3:  [x] Opt B\n|2;3;4;");
    // One answer still reaches both packages after the second walk, which shows that the toggle
    // works on the renewed group.
    ASSERT_EQ(answer("3"), 0);
    EXPECT_EQ(optB->m_selected + optB2->m_selected, 0);
}

// A rule's selected value is any decimal; beyond int it is clamped, and a toggle still gives 0 or 1.
TEST_F(DialogTest, SelectedValuesOfAnySize)
{
    // The two filters match the digit in the file name. Their actions have no uninstall attribute,
    // and the products are listed as optional.
    ContentsItem* big = a->add("opt-1.rpm", "Big");
    ContentsItem* negative = a->add("opt-2.rpm", "Negative");
    ASSERT_EQ(init(R"(<coex><filter rpm_name="1"><action selected="17700000000001701493625"/></filter>
                             <filter rpm_name="2"><action selected="-17700000000001701493625"/></filter></coex>)"),
              0);
    EXPECT_EQ(big->m_selected, INT_MAX);
    EXPECT_EQ(negative->m_selected, INT_MIN);
    // Both clamped values are drawn as marked, the negative one included.
    EXPECT_EQ(get("COEX_LIST_OPT"), "2:  [x] Big\n3:  [x] Negative\n");
    // The expected results fit (selected + 1) % 2. For INT_MAX the sum is 2147483648, which is
    // even and gives 0, but it does not fit an int, so the addition needs a wider type.
    ASSERT_EQ(answer("2"), 0);
    ASSERT_EQ(answer("3"), 0);
    EXPECT_EQ(big->m_selected, 0);
    // INT_MIN + 1 is -2147483647, an odd negative number, and in C++ its remainder by 2 is -1.
    EXPECT_EQ(negative->m_selected, -1) << "the remainder keeps the dividend's sign";
}

// Product names and locations come from the installed packages and must be shown as plain text,
// never expanded or run.
TEST_F(DialogTest, LocationsAndTextsFromTheMachine)
{
    // This file would come into being if a command inside the product name were executed.
    const std::string mark = dir.file("ran");
    // The name holds both shell forms of command substitution, and the location holds a property
    // reference.
    a->add("req-1.rpm", "Old $(touch " + mark + ") `touch " + mark + "`", "/opt/${HOME}/x");
    a->add("opt-1.rpm", "Optional", "/opt/o");
    set("COEX_SHOW_INSTALLDIR", "yes");
    ASSERT_EQ(init(), 0);
    // The bytes are the UTF-8 full-width forms of the dollar sign and the backquote, which look
    // alike but start no expansion. A hex escape takes in all hex digits that follow it, so the
    // character after each one here must not be such a digit.
    const std::string name = "Old \xEF\xBC\x84(touch " + mark + ") \xEF\xBD\x80touch " + mark + "\xEF\xBD\x80";
    EXPECT_EQ(get("COEX_LIST_REQ"), "    [x] " + name + "\n        (in /opt/\xEF\xBC\x84{HOME}/x)\n");
    EXPECT_EQ(get("COEX_LIST_OPT"), "2:  [ ] Optional\n        (in /opt/o)\n");
    EXPECT_EQ(get("COEX_LIST_OPT_RAW"), "    Optional\n        (in /opt/o)\n");
    ASSERT_EQ(coex_diag_show(session.get()), 0);
    // The result is ignored; the call is made for its possible side effect, which the next check
    // looks for.
    expand_operand(session.get(), get("COEX_DIALOG_TEXT"), true);
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "a command ran";
}

// Each case gets a new session, because the headers are checked by whether their property exists
// and one left by an earlier case would count.
TEST_F(DialogTest, SubtitleHeadersAndDialogText)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;  // items to list, by rule prefix
        bool silent;
        std::string subtitle;
        std::string text;
        std::string headers;  // which of the four header properties are set: F R S O
    };
    // The number of products in a section picks "one" or "many". In the first case all three kinds
    // are present and the subtitle is the one for required and optional. In the silent case opt-1
    // is printed without a number but still uses up 2, so the skip list starts at 3.
    const Case cases[] = {
        {"all three kinds", {"frb-1", "req-1", "opt-1"}, false, "<coexistence_text_req_opt>",
         "\nBlocking:\n    Blocker frb-1\n\nRemoved:\n    Product req-1\n\nChoose:\n2:  [ ] Product opt-1\n", "FR-O"},
        {"forbidden and required", {"frb-1", "frb-2", "req-1"}, false, "<coexistence_text_frb_req>",
         "\nBlocking several:\n    Blocker frb-1\n    Blocker frb-2\n\nRemoved:\n    Product req-1\n", "FR--"},
        {"forbidden and optional", {"frb-1", "opt-b-1"}, false, "<coexistence_text_frb_opt>",
         "\nBlocking:\n    Blocker frb-1\n\nKept means less:\n2:  [ ] Product opt-b-1\n", "F-S-"},
        {"only forbidden", {"frb-1"}, false, "<coexistence_text_frb>", "\nBlocking:\n    Blocker frb-1\n", "F---"},
        {"required and optional", {"req-1", "req-2", "opt-1", "opt-2"}, false, "<coexistence_text_req_opt>",
         "\nAll removed:\n    Product req-1\n    Product req-2\n\nChoose some:\n2:  [ ] Product opt-1\n3:  [ ] Product opt-2\n",
         "-R-O"},
        {"only required", {"req-1"}, false, "<coexistence_text_req>", "\nRemoved:\n    Product req-1\n", "-R--"},
        {"optional in a silent run: plain list, but the skip list stays numbered",
         {"opt-1", "opt-b-1", "opt-b-2"}, true, "<coexistence_text_opt>",
         "\nKept mean less:\n3:  [ ] Product opt-b-1\n4:  [ ] Product opt-b-2\n\nLeft:\n    Product opt-1\n", "--SO"},
        {"many optional in a silent run", {"opt-1", "opt-2"}, true, "<coexistence_text_opt>",
         "\nAll left:\n    Product opt-1\n    Product opt-2\n", "---O"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        new_session();
        // The file name is part of the product name, so no two files are grouped and each counts
        // as a product.
        for (const std::string& file : c.files)
            a->add(file + ".rpm", (file.compare(0, 3, "frb") == 0 ? "Blocker " : "Product ") + file);
        // An empty value is enough for a silent run: it is the presence of the property that
        // counts.
        if (c.silent)
            set("silent", "");
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(coex_diag_show(session.get()), 0);
        EXPECT_EQ(get("COEX_DIALOG_SUBTITLE"), c.subtitle);
        EXPECT_EQ(get("COEX_DIALOG_TEXT"), c.text);
        std::string headers;
        const char* names[] = {"COEX_TEXT_FORBIDDEN", "COEX_TEXT_REQUIRED", "COEX_TEXT_OPTIONAL_SKIP", "COEX_TEXT_OPTIONAL"};
        // The letters stand in the order of names[], so a result with the first and the last
        // header set reads "F--O".
        for (int i = 0; i < 4; ++i)
            headers += env_exists(session.get(), names[i]) ? "FRSO"[i] : '-';
        EXPECT_EQ(headers, c.headers);
    }

    // A header keeps its value when its section is empty; a missing template leaves its two line
    // ends.
    new_session();
    a->add("req-9.rpm", "Product req-9");
    // Without its template the header shrinks from "\nRemoved:\n" to the two line ends around it.
    env_remove(session.get(), "coexistence_required_one", false);
    set("COEX_TEXT_OPTIONAL", "from an earlier run");
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(coex_diag_show(session.get()), 0);
    EXPECT_EQ(get("COEX_TEXT_REQUIRED"), "\n\n");
    // The old optional header is still set, but its section is empty and so it does not get into
    // the text.
    EXPECT_EQ(get("COEX_DIALOG_TEXT"), "\n\n    Product req-9\n");
    EXPECT_EQ(get("COEX_TEXT_OPTIONAL"), "from an earlier run");
}

} // namespace

namespace {

// A step that runs the dialog until the user types 1, then leaves the skip lists and removes.
const char kStep[] = R"(<step>
  <behavior action="init">
    <action id="init" type="built_in" func="coex_diag_init">
      <next call="show" condition="${COEX_DIAG} = yes"/>
    </action>
    <action id="show" type="built_in" func="coex_diag_show"><next call="dialog"/></action>
    <action id="dialog" type="dialog" call="coex_dialog">
      <next call="finalize" handle="1"/>
      <next call="update"/>
    </action>
    <action id="update" type="built_in" func="coex_diag_update"><next call="show"/></action>
    <action id="finalize" type="built_in" func="coex_diag_finalize"><next call="act"/></action>
    <action id="act" type="built_in" func="coex_diag_act"/>
  </behavior>
  <interface view="cli">
    <dialog id="coex_dialog" clear_screen="false">
      <title text="Installed products"/>
      <description text="${COEX_DIALOG_SUBTITLE}${COEX_DIALOG_TEXT}"/>
      <input text="Type a number to change a choice, 1 to go on" keep="COEX_ANSWER">
        <validation type="list" list="1;${COEX_CHOICES}" err="Please type 1 or a number shown."/>
      </input>
    </dialog>
  </interface>
</step>)";

// The child on the terminal: a session with a provider of five installed packages runs the step
// and writes what became of them into `dir`/report.
int dialog_sequence_child(const std::string& dir)
{
    log_disable();
    log_init((dir + "/engine.log").c_str(), nullptr);
    // This value remains if the store, the rules or the sequence cannot be loaded, so a setup
    // failure ends in an exit status other than the 0 the test expects.
    int result = 90;
    {
        // The inner block destroys the session and the provider before logging is turned off.
        session_t session;
        env_init(&session);
        session_init_cdata(&session);
        actions_init(&session);
        const std::map<std::string, std::string> props = {
            {"CONFIG_DIR", dir}, {"TEMP_FOLDER", dir}, {"KEST_SHELL", "bash"},
            {"coexistence_text_req_opt", "These products are installed."},
            {"coexistence_required_one", "It will be removed:"},
            {"coexistence_optional_skip_many", "Keeping one leaves out a component:"},
            {"coexistence_optional_many", "You may remove them:"},
            {"uninstalling_currently_installed", "Removing"}, {"install_component_done", "done."},
            {"install_component_failed", "failed."}};
        for (const auto& [name, value] : props)
            env_set_string(&session, name, value);
        cabwriter::StoreBuilder store;
        // The sequence names the step file, and its module starts at the action "init" of kStep.
        // All three files go into one component of the store.
        store.add("_internal_", "seq.xml",
                  R"(<sequence><module id="coex" file="coex_step.xml" component="_internal_" action="init"/></sequence>)");
        store.add("_internal_", "coex_step.xml", kStep);
        store.add("_internal_", "coex.xml", kRules);
        testsupport::write_file(dir + "/install.cab", store.build());
        TableProvider provider("a");
        provider.m_session = &session;
        session.providers.push_back(&provider);
        // "Opt D" matches the rule for opt-b but has its own product name, so it is not grouped
        // with Opt B. The skip list thus has two entries, 3 and 5, and uses the "many" header.
        ContentsItem* items[] = {provider.add("req-1.rpm", "Old Suite"), provider.add("opt-a-1.rpm", "Opt A"),
                                 provider.add("opt-b-1.rpm", "Opt B"), provider.add("opt-c-1.rpm", "Opt C"),
                                 provider.add("opt-b-2.rpm", "Opt D")};
        // The order is fixed: the store must be open before the rules and the sequence can be read
        // from it, and the first failure skips the rest, report included.
        if (store_read_header(&session, &session.cab, (dir + "/install.cab").c_str()) == 0 &&
            coex_read_config(&session) == 0 && get_sequence_file(&session, "seq.xml") == 0) {
            result = sequence_execute(&session);
            std::string report = "removed=" + join(provider.removals, ",") + "\nskip=" +
                                 env_get_string(&session, "PRODUCTS_TO_SKIP") + "\nselected=";
            // One value per item in the order of items[], so the report can be compared as a
            // single string.
            for (ContentsItem* item : items)
                report += std::to_string(item->m_selected);
            testsupport::write_file(dir + "/report", report + "\n");
        }
        xml_free_doc(&session.coex);
        store_close(&session.cab);
        // The session holds a plain pointer to the provider, which is declared later and so
        // destroyed first. Emptying the list keeps the session's own destruction from meeting a
        // dead provider.
        session.providers.clear();
        provider.m_session = nullptr;
    }
    log_disable();
    return result;
}

TEST(CoexDialogOnTerminal, ListsNumbersTogglesAndRemoves)
{
    testsupport::TempDir dir;
    // The dialog runs in the child, so its objects cannot be inspected from here; the screen, the
    // exit status and the files in the directory carry the results back.
    ptytest::PtyChild child([&] { return dialog_sequence_child(dir.path()); });
    ASSERT_TRUE(child.started());
    const std::string prompt = "Type a number to change a choice, 1 to go on";
    ASSERT_TRUE(child.wait_for(prompt)) << child.screen();
    // Products with a skip list come first but keep their numbers from listing order, so the
    // screen shows 3 and 5 before 2 and 4.
    EXPECT_NE(child.screen().find("These products are installed.\nIt will be removed:\n    Old Suite\n"
                                  "\nKeeping one leaves out a component:\n3:  [ ] Opt B\n5:  [ ] Opt D\n"
                                  "\nYou may remove them:\n2:  [ ] Opt A\n4:  [ ] Opt C\n"),
              std::string::npos)
        << child.screen();
    // The dialog does not clear the screen, so earlier output stays in the buffer. Searching from
    // this position keeps an old prompt from being taken for the new one.
    size_t from = child.screen().size();
    child.send("2\n");
    ASSERT_TRUE(child.wait_for("2:  [x] Opt A", from)) << child.screen();
    ASSERT_TRUE(child.wait_for(prompt, from)) << child.screen();
    from = child.screen().size();
    // 7 is not among "1;2;3;4;5;", so the input's own validation rejects it and coex_diag_update
    // is not reached.
    child.send("7\n");
    ASSERT_TRUE(child.wait_for("Please type 1 or a number shown.", from)) << child.screen();
    child.send("3\n");
    ASSERT_TRUE(child.wait_for("3:  [x] Opt B", from)) << child.screen();
    // The search starts at the redrawn entry, because a prompt repeated after the rejected 7 would
    // also lie behind `from`.
    ASSERT_TRUE(child.wait_for(prompt, child.screen().find("3:  [x] Opt B", from))) << child.screen();
    // 1 leaves the loop: the step goes on to coex_diag_finalize and then to coex_diag_act.
    child.send("1\n");
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_NE(child.screen().find("Removing Old Suite... done.\n---"), std::string::npos) << child.screen();
    EXPECT_NE(child.screen().find("Removing Opt A... done.\n"), std::string::npos) << child.screen();
    EXPECT_NE(child.screen().find("Removing Opt B... done.\n"), std::string::npos) << child.screen();
    // Opt B was chosen, so ";B1;B2" comes from Opt D alone, which stays installed. The zeros cover
    // both outcomes: removal resets the selection, and Opt C and Opt D were never selected.
    EXPECT_EQ(testsupport::read_file(dir.file("report")),
              "removed=req-1|req-1.rpm|,opt-a-1|opt-a-1.rpm|,opt-b-1|opt-b-1.rpm|\nskip=;B1;B2\nselected=00000\n")
        << testsupport::read_file(dir.file("engine.log"));
}

} // namespace
