// The two-level selection: the product-level and component-level screens the action prepares, and
// how each answer moves between them and changes the selection. The sample package's dialogs on a
// terminal are in test_sample.cpp.
#include <gtest/gtest.h>

#include <string>

#include "cli_tsd.h"
#include "model_fixture.h"

namespace {

class SelectionDialogTest : public ModelFixture {
protected:
    void SetUp() override
    {
        ModelFixture::SetUp();
        if (HasFatalFailure())
            return;
        const char* const strings[][2] = {
            {"tool_selection_product_level_title", "Products $(echo now)"},
            {"tool_selection_product_level_desc", "PD"},
            {"tool_selection_component_level_title", "CT"},
            {"tool_selection_component_level_desc", "CD"},
            {"tool_selection_download_only_desc", "DD"},
            {"tool_selection_none_install_type", "none"},
            {"tool_selection_full_install_type", "full"},
            {"tool_selection_custom_install_type", "custom"},
            {"tool_selection_already_installed", "inst"},
            {"tool_selection_dialog_already_installed", "(i) "},
            {"tool_selection_dialog_mandatory", "(m) "},
            {"tool_selection_dep_desc", "dep: ${DEP_INFO}"},
            {"all", "a"},
            {"back", "b"},
            {"help", "h"},
            {"quit", "q"},
        };
        for (const auto& s : strings)
            set(s[0], s[1]);
        set("KEST_MODE", "install");
    }

    void sizes(std::initializer_list<std::pair<const char*, int>> list)
    {
        for (const auto& entry : list)
            c(entry.first)->m_size = entry.second;
    }

    // Runs the action after the answer; its result.
    int answer(const std::string& handle)
    {
        set("HANDLE", handle);
        return kest_tool_selection_dialog_act(session.get());
    }

    // The first list line of TSD_TEXT that holds `part`, or "".
    std::string line_with(const std::string& part)
    {
        const std::string text = get("TSD_TEXT");
        const size_t at = text.find(part);
        if (at == std::string::npos)
            return "";
        const size_t begin = text.rfind('\n', at);
        const size_t from = begin == std::string::npos ? 0 : begin + 1;
        return text.substr(from, text.find('\n', at) - from);
    }
};

TEST_F(SelectionDialogTest, ProductLevelScreen)
{
    product(1, {{"a"}, {"b"}});
    product(2, {{"hidden"}});
    product(3, {{"d"}});
    product(4, {{"e"}, {"f"}});
    tsd().configure();
    c("hidden")->m_invisible = 1;
    sizes({{"a", 10}, {"b", 20}, {"d", 5}, {"e", 1}, {"f", 2}});
    preselect({"a", "d", "e", "f"});
    c("e")->setInstalled(true);
    c("f")->setInstalled(true);

    ASSERT_EQ(prepare_product_level_dialog(session.get()), 0);
    EXPECT_EQ(get("TSD_TITLE"), "Products now");
    EXPECT_EQ(get("TSD_DESC"), "PD");
    // The product with only an invisible component is left out and the numbers close up; the
    // size line keeps its reference for the dialog to expand.
    EXPECT_EQ(get("TSD_TEXT"), "   2. [custom] P1\n"
                               "   3. [full] P3\n"
                               "   4. [inst] P4\n"
                               "\n   ${tool_selection_space_req}  15MB\n");
    EXPECT_EQ(get("TSD_MAP"), "2,1;3,3;4,4;");
    EXPECT_EQ(get("TSD_VAL_LIST"), "2;3;4;a;b;h;q");
    EXPECT_EQ(get("TSD_LEVEL"), "0");

    // Nothing selected; downloads from elsewhere show at least 1 MB; free space of the target.
    preselect({});
    set("THIRD_PARTY_COMPONENTS", "online");
    set("KEST_INSTALL_DIR", dir.path());
    set("KEST_INSTALL_SUBDIR", "/not/made/yet");
    ASSERT_EQ(prepare_product_level_dialog(session.get()), 0);
    const std::string text = get("TSD_TEXT");
    EXPECT_EQ(line_with("P1"), "   2. [none] P1");
    EXPECT_NE(text.find("\n\n   ${tool_selection_space_req}   0MB\n   ${tool_selection_download_space_req}   1MB\n"
                        "   ${tool_selection_space_av}"),
              std::string::npos)
        << text;

    // Modify: a box by the selection and the installed marker.
    set("KEST_MODE", "modify");
    preselect({"e"});
    ASSERT_EQ(prepare_product_level_dialog(session.get()), 0);
    EXPECT_EQ(line_with("P4"), "   4. [x] P4(i) ");
    EXPECT_EQ(line_with("P3"), "   3. [ ] P3");

    // Uninstall: no install size, no free space, no download line.
    set("KEST_MODE", "uninstall");
    ASSERT_EQ(prepare_product_level_dialog(session.get()), 0);
    EXPECT_EQ(get("TSD_TEXT").find("${tool_selection_space"), std::string::npos) << get("TSD_TEXT");
    EXPECT_EQ(get("TSD_TEXT").find("${tool_selection_download_space_req}"), std::string::npos);
}

TEST_F(SelectionDialogTest, NumbersKeepTheMarksInOneColumn)
{
    for (int i = 1; i <= 10; ++i)
        product(i, {{("x" + std::to_string(i)).c_str()}});
    tsd().configure();
    ASSERT_EQ(prepare_product_level_dialog(session.get()), 0);
    EXPECT_EQ(line_with("P8"), "   9. [none] P8");
    EXPECT_EQ(line_with("P9"), "   10.[none] P9");
    EXPECT_EQ(line_with("P10"), "   11.[none] P10");
    EXPECT_EQ(get("TSD_VAL_LIST"), "2;3;4;5;6;7;8;9;10;11;a;b;h;q");
}

TEST_F(SelectionDialogTest, ComponentLevelScreen)
{
    Component* p = product(1, {{"core"}, {"samp", "1.1"}, {"doc"}, {"inv"}, {"skp"}, {"twin"}});
    tsd().configure();
    sizes({{"core", 100}, {"samp", 5}, {"doc", 7}, {"twin", 3}});
    c("core")->m_mandatory = 1;
    c("inv")->m_invisible = 1;
    c("skp")->m_condition = "1 = 2";
    c("twin")->m_arch_group = "Twin Group";
    preselect({"core", "samp"});
    c("doc")->setInstalled(true);

    ASSERT_EQ(prepare_component_level_dialog(session.get(), p), 0);
    EXPECT_EQ(get("TSD_TITLE"), "CT");
    EXPECT_EQ(get("TSD_DESC"), "CD");
    EXPECT_EQ(get("TSD_TEXT"), "   2. [x] P1\n"
                               "         [x] (m) Name core\n"
                               "   3.    [x] Name samp\n"
                               "         [x] (i) Name doc\n"
                               "   4.    [ ] Twin Group\n"
                               "\n   ${tool_selection_space_req} 105MB\n");
    EXPECT_EQ(get("TSD_MAP"), "2,1;3,2;4,6;");
    EXPECT_EQ(get("TSD_VAL_LIST"), "2;3;4;a;b;h;q");
    EXPECT_EQ(get("TSD_LEVEL"), "1");

    // A dependency note follows the list.
    set("DEP_INFO", "Name core\n");
    ASSERT_EQ(prepare_component_level_dialog(session.get(), p), 0);
    EXPECT_NE(get("TSD_TEXT").find("105MB\n   dep: Name core\n\n"), std::string::npos) << get("TSD_TEXT");
    set("DEP_INFO", "");

    // Download only: the installed one may be chosen again; no install size.
    set("download_only", "");
    ASSERT_EQ(prepare_component_level_dialog(session.get(), p), 0);
    EXPECT_EQ(get("TSD_DESC"), "DD");
    EXPECT_EQ(line_with("Name doc"), "   4.    [ ] (i) Name doc");
    EXPECT_EQ(get("TSD_TEXT").find("space_req"), std::string::npos);
    env_remove(session.get(), "download_only", true);

    // Uninstall and repair list only what is installed, marked when it goes.
    for (const char* mode : {"uninstall", "repair"}) {
        set("KEST_MODE", mode);
        ASSERT_EQ(prepare_component_level_dialog(session.get(), p), 0);
        EXPECT_EQ(get("TSD_TEXT"), "   2. [ ] P1\n   3.    [ ] Name doc\n\n") << mode;
    }

    // An installed product in an install: nothing to number, only the answer words.
    set("KEST_MODE", "install");
    for (Component* leaf : tsd().components())
        leaf->setInstalled(true);
    ASSERT_EQ(prepare_component_level_dialog(session.get(), p), 0);
    EXPECT_EQ(get("TSD_MAP"), "");
    EXPECT_EQ(get("TSD_VAL_LIST"), "a;b;h;q");
    EXPECT_EQ(line_with("P1"), "   [x] P1");
    EXPECT_EQ(line_with("Name samp"), "         [x] (i) Name samp");

    EXPECT_EQ(prepare_component_level_dialog(session.get(), nullptr), -1);
    EXPECT_TRUE(logged("cliEngine/cli_tsd:"));
    EXPECT_EQ(get("TSD_LEVEL"), "1");
}

// The answers move between the levels and change the selection, as the state table says.
TEST_F(SelectionDialogTest, AnswersMoveBetweenTheLevels)
{
    product(1, {{"core"}, {"samp", "1.1"}, {"doc", "1.2"}});
    product(2, {{"cli"}, {"accel", "2.1"}});
    tsd().configure();
    preselect({"core", "samp", "cli"});

    set("TSD_MAP", "");
    set("P_INDEX", "");
    EXPECT_EQ(answer(""), -1);
    EXPECT_TRUE(logged("kest_tool_selection_dialog_act: tsd_p_index is null"));

    // The first call of a cycle only prepares the screen.
    set("P_INDEX", "-1");
    ASSERT_EQ(answer("1"), 0) << "a stale answer before the first screen is not read";
    EXPECT_EQ(get("TSD_LEVEL"), "0");
    EXPECT_EQ(get("TSD_TODO"), "");
    EXPECT_EQ(get("FINISH_CONFIGURATION"), "no");

    // An answer the product level does not map: the same level again.
    ASSERT_EQ(answer("a"), 0);
    EXPECT_EQ(get("TSD_LEVEL"), "0");
    EXPECT_TRUE(logged("kest_tool_selection_dialog_act: something wrong with obtaining dyn_id"));

    // Into the first product; unselecting the core drops what needs it (noted in DEP_INFO).
    ASSERT_EQ(answer("2"), 0);
    EXPECT_EQ(get("P_INDEX"), "1");
    EXPECT_EQ(get("TSD_LEVEL"), "1");
    ASSERT_EQ(answer("3"), 0);
    EXPECT_EQ(selected(), "cli");
    EXPECT_EQ(get("DEP_INFO"), "Name samp\n");
    EXPECT_NE(get("TSD_TEXT").find("dep: Name samp"), std::string::npos);
    // Selecting the documentation pulls in what it needs.
    ASSERT_EQ(answer("5"), 0);
    EXPECT_EQ(selected(), "core samp doc cli");

    // The product line toggles the whole product.
    ASSERT_EQ(answer("2"), 0);
    EXPECT_EQ(selected(), "cli");
    // Only the text "2" is the product line: "02" goes through the map to the core alone.
    ASSERT_EQ(get("TSD_MAP"), "2,1;3,1;4,2;5,3;");
    ASSERT_EQ(answer("02"), 0);
    EXPECT_EQ(selected(), "core cli");
    ASSERT_EQ(answer("3"), 0);
    EXPECT_EQ(selected(), "cli");
    ASSERT_EQ(answer("2"), 0);
    EXPECT_EQ(selected(), "core samp doc cli");

    // An unmapped answer at the component level shows the product level (P_INDEX stays).
    ASSERT_EQ(answer("9"), 0);
    EXPECT_EQ(get("TSD_LEVEL"), "0");
    EXPECT_EQ(get("P_INDEX"), "1");
    ASSERT_EQ(answer("b"), 0);  // back from the component level: the product level
    EXPECT_EQ(get("P_INDEX"), "-1");
    EXPECT_EQ(get("TSD_LEVEL"), "0");

    // Back at the product level finishes.
    ASSERT_EQ(answer("1"), 0);
    EXPECT_EQ(get("TSD_TODO"), "finish");
    EXPECT_EQ(get("TSD_MAP"), "");

    // A map naming what is not there.
    set("TSD_MAP", "2,7;");
    set("P_INDEX", "9");
    EXPECT_EQ(answer("2"), -1);
    set("TSD_TEXT", "kept");
    set("P_INDEX", "2");
    set("TSD_MAP", "2,2;3,9;");
    EXPECT_EQ(answer("3"), -1);
    EXPECT_TRUE(logged("kest_tool_selection_dialog_act: component is null"));
    EXPECT_EQ(get("TSD_TEXT"), "kept");
    EXPECT_EQ(kest_tool_selection_dialog_act(nullptr), -1);
}

// With a single product, back at its component level finishes; an invisible component that is
// still needed does not keep the whole-product answer from selecting the product.
TEST_F(SelectionDialogTest, SingleProductAndInvisibleNeeds)
{
    product(1, {{"core"}, {"runtime"}, {"tool", "1.2"}});
    product(2, {{"other", "1.2"}});
    tsd().configure();
    c("runtime")->m_invisible = 1;
    preselect({"runtime", "other"});
    set("P_INDEX", "1");
    set("TSD_MAP", "");
    ASSERT_EQ(answer(""), 0);
    EXPECT_EQ(line_with("P1"), "   2. [x] P1");
    ASSERT_EQ(answer("2"), 0);
    EXPECT_EQ(selected(), "core runtime tool other");
    ASSERT_EQ(answer("2"), 0);
    EXPECT_EQ(selected(), "runtime other");


    clear_model({"DEP_INFO"});
    product(1, {{"only"}, {"second"}});
    tsd().configure();
    set("P_INDEX", "1");
    set("TSD_MAP", "");
    ASSERT_EQ(answer(""), 0);
    EXPECT_EQ(get("TSD_LEVEL"), "1");
    ASSERT_EQ(answer("b"), 0);
    EXPECT_EQ(get("TSD_TODO"), "finish");
    EXPECT_EQ(get("TSD_MAP"), "");
}

} // namespace
