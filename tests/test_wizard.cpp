/*
 * Checks the stack of wizard positions that each sequence keeps, and how the records around it are
 * copied. A pushed position goes to the front, and if an equal one is already there, that entry
 * and the newer ones are removed first, so going back to a step does not lengthen the history. An
 * active layer narrows the search for an equal entry to positions with the same anchor. The stack
 * functions work on the session's current sequence, so the fixture needs one sequence and a valid
 * index before the first push.
 */
#include "wizard.h"

#include "env.h"
#include "log.h"
#include "session.h"
#include "test_support.h"

#include <gtest/gtest.h>

using testsupport::read_file;
using testsupport::TempDir;

namespace {

// Builds a position in one expression; visited is last and optional because it takes no part in
// the comparison of entries.
engine_state_t state(int step, int layer, const std::string& anchor, const std::string& entry, int priority,
                     bool visited = false)
{
    engine_state_t s;
    s.step = step;
    s.layer = layer;
    s.anchor = anchor;
    s.entry = entry;
    s.priority = priority;
    s.visited = visited;
    return s;
}

class WizardStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session.layer = nullptr;
        ASSERT_EQ(env_init(&session), 0);
        session.sequences.items.emplace_back();
        session.sequences.items.back().set_file("seq.xml");
        session.current_sequence = 0;
        log_disable();
        ASSERT_EQ(log_init(dir.file("install.log").c_str(), nullptr), 0);
    }
    void TearDown() override { log_disable(); }

    std::vector<engine_state_t>& stack() { return session.sequences.items[0].stack; }
    std::vector<std::string> entries()
    {
        std::vector<std::string> out;
        for (const auto& s : stack())
            out.push_back(s.entry);
        return out;
    }
    // Takes the position by value, so a test can pass a temporary although seq_stack_push wants an
    // address.
    void push(engine_state_t s) { seq_stack_push(&session, &s); }

    TempDir dir;
    session_t session;
};

TEST(WizardRecords, NewPositionAndLayerCopy)
{
    engine_state_t s;
    EXPECT_EQ(s.step, 0);
    EXPECT_EQ(s.layer, 0);
    EXPECT_EQ(s.priority, -1);
    EXPECT_FALSE(s.visited);
    EXPECT_TRUE(s.anchor.empty());
    EXPECT_TRUE(s.entry.empty());

    document_t doc{nullptr, 0};
    static char id[] = "layer1";
    static char condition[] = "${X} == 1";
    entry_t records[1];
    auto* source = new layer_t();
    source->document = &doc;
    source->id = id;
    source->condition = condition;
    source->executedir = "bin";
    // Serves only as a recognisable non-null pointer; nothing is read from it.
    source->store.file = stdin;
    source->store.items = records;
    source->store.count = 0;
    env_set_string_internal(&source->properties, "A", "1", true);

    layer_t copy(*source);
    // The source goes before the checks, so a copy that still relied on the source's strings or
    // properties would show up here.
    delete source;
    EXPECT_EQ(copy.store.file, stdin);
    EXPECT_EQ(copy.store.items, records);
    EXPECT_EQ(copy.store.count, 0);
    EXPECT_EQ(copy.document, &doc);
    EXPECT_STREQ(copy.id, "layer1");
    EXPECT_STREQ(copy.condition, "${X} == 1");
    EXPECT_EQ(copy.executedir, "bin");
    EXPECT_EQ(env_get_string_internal(&copy.properties, "A"), "1");

    // A sequence item owns its file name: a copy gets its own text, which outlives the source.
    auto* item = new seq_item_t();
    item->set_file("seq.xml");
    seq_item_t item_copy(*item);
    delete item;
    EXPECT_STREQ(item_copy.file, "seq.xml");
    std::vector<seq_item_t> items;
    items.push_back(item_copy);
    // Growing the vector may relocate the first item, whose file name has to survive that.
    items.emplace_back();
    EXPECT_STREQ(items[0].file, "seq.xml");
    EXPECT_EQ(items[1].file, nullptr);
}

TEST_F(WizardStackTest, PushCutsBackToAnEqualEntry)
{
    push(state(0, 0, "", "a", -1));
    push(state(0, 0, "", "b", 1));
    push(state(0, 0, "", "c", 2));
    push(state(1, 0, "", "d", -1));
    EXPECT_EQ(entries(), (std::vector<std::string>{"d", "c", "b", "a"}));

    // Equal to the third-newest in all five compared fields (visited differs): three entries go.
    push(state(0, 0, "", "b", 1, true));
    // The stack was d, c, b, a from newest to oldest. The equal b is third, so d, c and b go and
    // the new b is put in front of a.
    EXPECT_EQ(entries(), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(stack()[0].visited);

    // Any differing field keeps the entry.
    for (const engine_state_t& s : {state(0, 0, "", "a", 0), state(0, 1, "", "a", -1), state(2, 0, "", "a", -1),
                                    state(0, 0, "x", "a", -1)}) {
        // The four positions differ from "a" in priority, layer, step and anchor in turn. Each one
        // stays, so the size is taken again for every push.
        size_t before = stack().size();
        push(s);
        EXPECT_EQ(stack().size(), before + 1);
    }
}

TEST_F(WizardStackTest, InsideALayerTheSearchStopsAtAnotherAnchor)
{
    layer_t layer;
    push(state(0, 0, "step1", "x", -1));
    push(state(0, 0, "step2", "y", -1));
    session.layer = &layer;
    push(state(0, 0, "step1", "x", -1));
    // The newest entry has the anchor step2, so the search for step1 ends there and the older
    // equal x is not found.
    EXPECT_EQ(entries(), (std::vector<std::string>{"x", "y", "x"}));

    // Outside layers the whole stack is searched.
    session.layer = nullptr;
    push(state(0, 0, "step2", "y", -1));
    EXPECT_EQ(entries(), (std::vector<std::string>{"y", "x"}));
}

TEST_F(WizardStackTest, PopAndDump)
{
    // Popping an empty stack must neither fail nor log anything.
    seq_stack_pop(&session);
    EXPECT_EQ(read_file(dir.file("install.log")).find("seq_stack_pop"), std::string::npos);

    push(state(0, 0, "", "first", -1));
    push(state(3, 1, "anc", "second", 4, true));
    seq_stack_dump(&session);
    std::string log = read_file(dir.file("install.log"));
    // The format is step:layer (priority, visited) anchor entry, so an empty anchor leaves two
    // blanks. The dump runs from oldest to newest, the reverse of the stored order.
    size_t first = log.find("seq_stack_dump: 0:0 (-1, 0)  first");
    size_t second = log.find("seq_stack_dump: 3:1 (4, 1) anc second");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);

    seq_stack_pop(&session);
    EXPECT_EQ(entries(), (std::vector<std::string>{"first"}));
    EXPECT_NE(read_file(dir.file("install.log")).find("seq_stack_pop second"), std::string::npos);

    // Each sequence keeps its own stack.
    session.sequences.items.emplace_back();
    session.current_sequence = 1;
    // The second sequence is current and empty, so this pop must leave the first one's entry
    // alone.
    seq_stack_pop(&session);
    session.current_sequence = 0;
    EXPECT_EQ(entries(), (std::vector<std::string>{"first"}));
}

} // namespace
