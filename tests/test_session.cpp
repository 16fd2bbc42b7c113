// Session data slots and the session's starting state.
#include "env_fixture.h"

#include <string>

namespace {

using SessionTest = SessionFixture;

// Scans from slot 0 upward and returns the first used slot holding the id, so an id present in
// slots 0 and 1 gives 0; -1 means no used slot has it. Tests need it because session_get_cdata
// returns the data pointer, not the position.
int slot_of(session_t* s, const char* id)
{
    for (int i = 0; i < SESSION_CDATA_SLOTS; ++i)
        if (s->cdata[i].used && std::string(s->cdata[i].id) == id)
            return i;
    return -1;
}

TEST_F(SessionTest, NewSessionIsEmpty)
{
    // No init call follows, so the values checked below come from construction alone.
    session_t fresh;
    EXPECT_EQ(fresh.layer, nullptr);
    EXPECT_EQ(fresh.cab.count, -1);
    EXPECT_EQ(fresh.cab.file, nullptr);
    EXPECT_TRUE(fresh.sequences.items.empty());
    EXPECT_EQ(session_current_sequence(&fresh), nullptr);
    EXPECT_EQ(fresh.string_table_last, -1);
    EXPECT_EQ(fresh.actions_last, -1);
    EXPECT_TRUE(fresh.tsd.products().empty());
    EXPECT_EQ(session_get_cdata(&fresh, "anything"), nullptr);
    // Callers ask before they make a slot's data: a missing one is an ordinary line, no warning.
    EXPECT_NE(log_text().find(" : session_get_cdata: cdata is not found"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("WARN"), std::string::npos) << log_text();
}

TEST_F(SessionTest, FreeSlotBeforeUsedSlotOfSameIdIsTaken)
{
    int a = 1, b = 2, b2 = 3;
    session_t* s = session.get();
    ASSERT_EQ(session_add_cdata(s, &a, "A"), 0);
    ASSERT_EQ(session_add_cdata(s, &b, "B"), 0);
    EXPECT_EQ(slot_of(s, "B"), 1);
    ASSERT_EQ(session_delete_cdata(s, "A"), 0);
    // A sat in slot 0 and B in slot 1. With slot 0 free again, the add stops there and does not
    // look further for the B already in slot 1.
    ASSERT_EQ(session_add_cdata(s, &b2, "B"), 0);
    EXPECT_EQ(slot_of(s, "B"), 0);
    // Slot 1 still points at b, so getting b2 shows that the lookup takes the lowest match.
    EXPECT_EQ(session_get_cdata(s, "B"), &b2);

    // B now sits in slots 0 and 1: one delete frees both.
    EXPECT_EQ(session_delete_cdata(s, "B"), 0);
    EXPECT_EQ(slot_of(s, "B"), -1);
    clear_log();
    // Fails because the single delete above removed both entries; the log was cleared so that the
    // message can only come from this call.
    EXPECT_EQ(session_delete_cdata(s, "B"), -1);
    EXPECT_NE(log_text().find("session_delete_cdata: cdata is not found"), std::string::npos);
    EXPECT_EQ(a, 1); // the data itself is never touched
}

TEST_F(SessionTest, AddingAgainReplacesInPlace)
{
    int x = 0, y = 0;
    session_add_cdata(session.get(), &x, "K");
    // The first add went to slot 0 as well, so a message left from it could satisfy the check
    // below.
    clear_log();
    session_add_cdata(session.get(), &y, "K");
    EXPECT_EQ(session_get_cdata(session.get(), "K"), &y);
    EXPECT_NE(log_text().find("cdata is added into slot 0"), std::string::npos);
    std::string id = "ownership";
    session_add_cdata(session.get(), &x, id.c_str());
    // Overwrites the text whose pointer was passed in; a slot that had stored only the pointer
    // would no longer match "ownership".
    id = "changed";
    EXPECT_EQ(session_get_cdata(session.get(), "ownership"), &x); // the slot keeps its own copy
}

TEST_F(SessionTest, FullTableRefusesNewIdsButReplacesPresentOnes)
{
    int value = 0, other = 0;
    // Distinct ids, so each add takes a new slot until none is free.
    for (int i = 0; i < SESSION_CDATA_SLOTS; ++i)
        ASSERT_EQ(session_add_cdata(session.get(), &value, ("id" + std::to_string(i)).c_str()), 0);
    clear_log();
    EXPECT_EQ(session_add_cdata(session.get(), &other, "new"), -1);
    EXPECT_NE(log_text().find("session_add_cdata: cdata storage is full"), std::string::npos);
    EXPECT_EQ(session_get_cdata(session.get(), "new"), nullptr);
    // The literal id exists only while SESSION_CDATA_SLOTS is at least 1024; with fewer slots this
    // add would be refused like "new".
    EXPECT_EQ(session_add_cdata(session.get(), &other, "id1023"), 0);
    EXPECT_EQ(session_get_cdata(session.get(), "id1023"), &other);

    // Re-initialising empties everything.
    EXPECT_EQ(session_init_cdata(session.get()), 0);
    EXPECT_EQ(session_get_cdata(session.get(), "id0"), nullptr);
}

TEST_F(SessionTest, NullArguments)
{
    int v = 0;
    char* no_id = nullptr;
    EXPECT_EQ(session_init_cdata(nullptr), -1);
    EXPECT_EQ(session_add_cdata(nullptr, &v, "x"), -1);
    EXPECT_EQ(session_add_cdata(session.get(), &v, no_id), -1);
    EXPECT_EQ(session_get_cdata(nullptr, "x"), nullptr);
    EXPECT_EQ(session_get_cdata(session.get(), no_id), nullptr);
    EXPECT_EQ(session_delete_cdata(nullptr, "x"), -1);
    EXPECT_EQ(session_delete_cdata(session.get(), no_id), -1);
    // Read once after all the calls; the searched texts must match the log's own spelling,
    // session_init_data and session_get_data, not the function names.
    std::string log = log_text();
    for (const char* line : {"session_init_data: session is null", "session_add_cdata: cdata id is NULL",
                             "session_get_data: session is null", "session_delete_cdata: cdata id is NULL"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(SessionTest, ComponentTreeStates)
{
    Component* product = add_product({"a", "b", "c"});
    Component* a = product->m_subcomponents[0];
    Component* b = product->m_subcomponents[1];
    Component* c = product->m_subcomponents[2];
    EXPECT_FALSE(product->getSelected());
    b->setSelected(true, false);
    // The product was not selected itself: its answer comes from its children, and one selected
    // child is enough.
    EXPECT_TRUE(product->getSelected());
    b->setForceSkipped(true); // a skipped child no longer counts
    EXPECT_FALSE(product->getSelected());

    a->setInstalled(true);
    EXPECT_TRUE(product->getInstalled(-1));
    // With -1 one installed child suffices, with 0 every child that is not skipped must be
    // installed. Here b is skipped and a installed, so only c is missing.
    EXPECT_FALSE(product->getInstalled(0));
    c->setInstalled(true);
    EXPECT_TRUE(product->getInstalled(0));
    a->setForceSkipped(true);
    c->setForceSkipped(true);
    EXPECT_FALSE(product->getInstalled(0)); // every child skipped
    EXPECT_FALSE(product->getInstalled(-1));

    product->setSelected(true, true); // a record with children is left alone
    delete b;                         // leaves its parent's list
    // Three children less b; a pointer left in the list would dangle.
    EXPECT_EQ(product->m_subcomponents.size(), 2u);
}

} // namespace
