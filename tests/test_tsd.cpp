// The product model: dependency order, look-ups by dyn id, name and dialog map, baselines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "env_fixture.h"
#include "session.h"
#include "tsd.h"

namespace {

class TsdTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        session->tsd.m_session = session.get();
    }

    // Abbreviations (products: their display names) in the given order.
    static std::string names(const std::vector<Component*>& nodes)
    {
        std::string out;
        for (Component* c : nodes)
            out += (out.empty() ? "" : " ") + (c->m_abbr.empty() ? c->m_name : c->m_abbr);
        return out;
    }
    size_t occurrences(const std::string& text)
    {
        std::string log = log_text();
        size_t count = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++count;
        return count;
    }
};

TEST_F(TsdTest, DependencyOrder)
{
    Component* p1 = add_product({"a", "b", "c"});
    Component* p2 = add_product({"x", "y"});
    p1->m_name = "P1";
    p2->m_name = "P2";
    Component* a = p1->m_subcomponents[0];
    Component* c = p1->m_subcomponents[2];
    Component* x = p2->m_subcomponents[0];
    Component* y = p2->m_subcomponents[1];
    a->m_dependencies = {{y}, {nullptr, c}};  // a needs y, and c
    TSD& tsd = session->tsd;

    // Subcomponents last-first, dependencies before what needs them, each node once.
    EXPECT_EQ(names(tsd.getComponentsByDependencies(true)), "c b y a x");
    EXPECT_EQ(names(tsd.getComponentsByDependencies(false)), "c b y a P1 x P2");
    EXPECT_EQ(names(tsd.getComponentsByDependencies(p2, false)), "y x P2");
    EXPECT_TRUE(tsd.getComponentsByDependencies(nullptr, false).empty());
    EXPECT_NE(log_text().find("TSD::getComponentsByDependencies: component is NULL, return empty vector..."),
              std::string::npos);
    EXPECT_EQ(names(tsd.getComponentsByDependencies(std::vector<Component*>{nullptr, a}, true, false)), "y c a");
    for (Component* product : tsd.products())
        for (Component* node : product->m_subcomponents)
            EXPECT_EQ(node->getComponentTmpValue(), 0) << node->m_abbr;

    // A conditional invisible node does not pull in what it needs when the walk stops there.
    a->m_conditional = true;
    a->m_invisible = 1;
    EXPECT_EQ(names(tsd.getComponentsByDependencies(std::vector<Component*>{a}, true, true)), "a");
    EXPECT_EQ(names(tsd.getComponentsByDependencies(std::vector<Component*>{a}, true, false)), "y c a");

    // A cycle is warned once and every node still appears once.
    x->m_dependencies = {{y}};
    y->m_dependencies = {{x}};
    clear_log();
    EXPECT_EQ(names(tsd.getComponentsByDependencies(p2, true)), "x y");
    EXPECT_EQ(occurrences("ProcessDependedComponents::Cycle dependencies near"), 1u);
}

TEST_F(TsdTest, LookUps)
{
    Component* p1 = add_product({"a", "b"});
    Component* p2 = add_product({"c"});
    p1->m_name = "Studio";
    p2->m_name = "Tools";
    p1->m_dyn_id = 1;
    p2->m_dyn_id = 2;
    Component* b = p1->m_subcomponents[1];
    Component* c = p2->m_subcomponents[0];
    b->m_string_id = "${b_name}";
    TSD& tsd = session->tsd;

    EXPECT_EQ(tsd.getProductByDynId(2), p2);
    EXPECT_EQ(tsd.getProductByDynId(3), nullptr);
    EXPECT_NE(log_text().find("getProductByDynId: product with id 3 doesn't exist"), std::string::npos);

    EXPECT_EQ(tsd.getComponentByNameAndVersion("Studio"), p1);
    EXPECT_EQ(tsd.getComponentByNameAndVersion("leaf c"), c);
    EXPECT_EQ(tsd.getComponentByNameAndVersion("c"), c);
    EXPECT_EQ(tsd.getComponentByNameAndVersion("${b_name}"), b);
    EXPECT_EQ(tsd.getComponentByNameAndVersion("nothing"), nullptr);
    EXPECT_NE(log_text().find("TSD::getComponentByNameAndVersion: <nothing> not found"), std::string::npos);

    struct Case {
        const char* map;
        const char* id;
        int expected;
    };
    const Case cases[] = {
        {"3,7;4,9;", "4", 9},
        {"3,7;;4,9", "3", 7},
        {"3;4,9;", "4", -1},  // a malformed pair ends the scan
        {"3,7;4,9;", "5", -1},
        {"", "1", -1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(tsd.getDynIdById(k.map, k.id), k.expected) << k.map << " / " << k.id;
    EXPECT_EQ(tsd.getDynIdById(nullptr, "1"), -1);
    EXPECT_EQ(tsd.getDynIdById("1,2", nullptr), -1);
    EXPECT_NE(log_text().find("getDynIdById: wrong format of id and dyn_id in tsd_map"), std::string::npos);

    // Baselines: a leaf stands for every version under its parent; anything else for itself.
    tsd.baselines() = {b, p2, b};
    EXPECT_EQ(names(tsd.getBaselinesVersions()), "a b Tools a b");

    tsd.addProduct(nullptr);
    EXPECT_EQ(tsd.products().size(), 2u);
    EXPECT_NE(log_text().find("addProduct: product is NULL"), std::string::npos);
}

} // namespace
