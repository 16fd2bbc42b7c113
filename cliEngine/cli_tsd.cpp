// cli_tsd: the two-level product and component selection on the terminal (see cli_tsd.h).
#include "cli_tsd.h"

#include <climits>
#include <string>

#include "env.h"
#include "fsinfo.h"
#include "kest_mode.h"
#include "log.h"
#include "run_mode.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"

using session_props::expand;
using session_props::get;
using session_props::set;

namespace {

// The size text of a number of megabytes (kept within the range the text is made for).
std::string size_text(long long mb)
{
    // The text function takes an int, so the value is clamped before the cast: 3000000000 becomes
    // 2147483647 instead of wrapping to a negative size.
    const long long clamped = mb > INT_MAX ? INT_MAX : mb < INT_MIN ? INT_MIN : mb;
    return Component::getUserFriendlySizeString(static_cast<int>(clamped));
}

// "   n." and one blank more below 10, so that the marks stay in one column up to 99.
std::string number_field(int n)
{
    // Both forms come to six characters: 2 gives "   2. " and 10 gives "   10.".
    return "   " + std::to_string(n) + "." + (n < 10 ? " " : "");
}

// Adds one entry, such as "3,17;" for answer 3 and dyn id 17. The next call of the action looks
// the answer up in this string, so the number must be the one printed on the line.
void add_to_map(std::string& map, int n, int dyn)
{
    map += std::to_string(n) + "," + std::to_string(dyn) + ";";
}

// What both levels share: the run's kind and the rules of the extra lines.
struct Screen {
    // Reads the run's kind once, so that one screen is built from one set of values. The session
    // is borrowed, and download_only depends on the property being there, not on its value.
    explicit Screen(session_t* s)
        : session(s),
          mode(get_kest_mode(s)),
          removing(is_uninstall_repair_mode(s)),
          download_only(env_exists(s, std::string("download_only")))
    {
    }

    // The size lines under the list: install size (MB), download size (bytes, shown as MB and at
    // least 1), free space of the target. The sizes are asked for only when shown.
    template <typename InstallMB, typename DownloadBytes>
    std::string extra_lines(InstallMB install_mb, DownloadBytes download_bytes) const
    {
        std::string text;
        if (!removing && !download_only)
            text += "\n   ${tool_selection_space_req}" + size_text(install_mb());
        // Whole megabytes plus one: 0 bytes show as 1, 1500000 bytes as 2 and exactly 5242880
        // bytes as 6.
        if (mode != KEST_MODE_UNINSTALL &&
            (is_online_installer_mode(session) || get(session, "THIRD_PARTY_COMPONENTS") == "online"))
            text += "\n   ${tool_selection_download_space_req}" + size_text(download_bytes() / 1048576 + 1);
        // The three directory properties are joined as they stand, with no separator added, so the
        // subdirectory values have to bring their own slash. An empty target leaves the line out,
        // since there is no partition to ask about.
        if (!removing) {
            const std::string target = download_only ? get(session, "download_dir")
                                                     : get(session, "KEST_INSTALL_DIR") + get(session, "KEST_INSTALL_SUBDIR") +
                                                           get(session, "KEST_INNER_INSTALL_SUBDIR");
            if (!target.empty())
                text += "\n   ${tool_selection_space_av}" + size_text(getPartitionFreeSpace(getFilePartition(target)));
        }
        return text;
    }

    // Publishes a prepared screen.
    void publish(const std::string& text, const std::string& map, int last, const char* level) const
    {
        // Starts at 2, the first number a line can have. A last number of 3 gives "2;3;", and 1
        // means that no line is numbered, so just the words follow.
        std::string answers;
        for (int n = 2; n <= last; ++n)
            answers += std::to_string(n) + ";";
        answers += expand(session, "${all};${back};${help};${quit}");
        set(session, "TSD_TEXT", text);
        set(session, "TSD_MAP", map);
        set(session, "TSD_VAL_LIST", answers);
        set(session, "TSD_LEVEL", level);
    }

    session_t* session;
    int mode;
    bool removing;
    bool download_only;
};

// The install-type label of a product line outside modify mode.
const char* install_type_label(Component* product, int mode)
{
    // The test for 0 comes first, so 0 selected of 0 visible reads as "none" and not as "full". Of
    // 3 visible, 1 selected gives the custom label and 3 the full one, or "already installed" in
    // install mode when those 3 are installed too.
    const int selected = product->countSelectedSubcomponents();
    const int visible = product->countVisibleSubcomponents();
    if (selected == 0)
        return "${tool_selection_none_install_type}";
    if (selected == visible)
        return mode == KEST_MODE_INSTALL && visible == product->countVisibleInstalledSubcomponents()
                   ? "${tool_selection_already_installed}"
                   : "${tool_selection_full_install_type}";
    return "${tool_selection_custom_install_type}";
}

// The mark of a component line by mode.
const char* component_mark(Component* c, int mode, bool download_only)
{
    bool marked = false;
    // In install mode an installed component is marked even when unselected, because it stays in
    // place; a download-only run goes by the selection alone. For uninstall and repair a selected
    // component that is not installed stays unmarked. An unknown mode marks nothing.
    switch (mode) {
    case KEST_MODE_INSTALL: marked = (c->getInstalled(0) && !download_only) || c->getSelected(); break;
    case KEST_MODE_UNINSTALL:
    case KEST_MODE_REPAIR: marked = c->getSelected() && c->getInstalled(0); break;
    case KEST_MODE_MODIFY: marked = c->getSelected(); break;
    default: break;
    }
    return marked ? "   [x] " : "   [ ] ";
}

// With an empty map the action prepares a screen instead of looking up a dyn id, so a later call
// cannot read HANDLE against the numbers of the last screen.
void finish(session_t* session)
{
    set(session, "TSD_TODO", "finish");
    set(session, "TSD_MAP", "");
}

} // namespace

int prepare_product_level_dialog(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return 0;
    }
    const Screen screen(session);
    set(session, "TSD_TITLE", expand(session, "${tool_selection_product_level_title}"));
    set(session, "TSD_DESC", expand(session, "${tool_selection_product_level_desc}"));
    TSD& tsd = session_model(session);
    std::string text;
    std::string map;
    int n = 1;
    for (Component* product : tsd.products()) {
        // The number advances after this filter, so the shown lines are numbered without gaps:
        // with dyn ids 5, 8 and 9, of which 5 is unavailable, the map is "2,8;3,9;".
        if (!product || product->m_dyn_id <= 0 || !product->isAtLeastOneProductComponentAvailable())
            continue;
        ++n;
        text += number_field(n);
        if (screen.mode == KEST_MODE_MODIFY) {
            text += product->getSelected() ? "[x] " : "[ ] ";
            text += product->m_name;
            if (product->getInstalled(0))
                text += expand(session, "${tool_selection_dialog_already_installed}");
        } else {
            text += "[" + expand(session, install_type_label(product, screen.mode)) + "] " + product->m_name;
        }
        text += "\n";
        add_to_map(map, n, product->m_dyn_id);
    }
    text += screen.extra_lines([&tsd] { return tsd.getTotalInstallSize(); }, [&tsd] { return tsd.getTotalDownloadSize(); });
    text += "\n";
    screen.publish(text, map, n, "0");
    return 0;
}

int prepare_component_level_dialog(session_t* session, Component* product)
{
    if (!session || !product) {
        LOG_NULL_PARAM();
        return -1;
    }
    const Screen screen(session);
    set(session, "TSD_TITLE", expand(session, "${tool_selection_component_level_title}"));
    set(session, "TSD_DESC", expand(session, screen.download_only ? "${tool_selection_download_only_desc}"
                                                                  : "${tool_selection_component_level_desc}"));
    const bool kept = screen.mode == KEST_MODE_INSTALL && !screen.download_only;  // installed records stay as they are
    std::string text;
    std::string map;
    int n = 1;
    if (kept && product->getInstalled(0)) {
        text += "   ";
    } else {
        n = 2;
        text += number_field(n);
        add_to_map(map, n, product->m_dyn_id);
    }
    text += std::string(product->getSelected() ? "[x] " : "[ ] ") + product->m_name + "\n";

    for (Component* c : product->m_subcomponents) {
        // A component left out here gets no number either, so an answer cannot reach it.
        if (!c || c->m_dyn_id <= 0 || c->isSkipped(false) || c->m_invisible != 0)
            continue;
        const bool installed = c->getInstalled(0);
        if (screen.removing && !installed)
            continue;
        // Mandatory components, and installed ones in a plain install run, are listed without a
        // number or map entry, so they can be seen but not toggled. The six blanks stand in for
        // number_field and keep the marks in one column.
        if (c->m_mandatory != 0 || (kept && installed)) {
            text += "      ";
        } else {
            ++n;
            text += number_field(n);
            add_to_map(map, n, c->m_dyn_id);
        }
        text += component_mark(c, screen.mode, screen.download_only);
        if (screen.mode == KEST_MODE_INSTALL && installed)
            text += expand(session, "${tool_selection_dialog_already_installed}");
        else if (c->m_mandatory != 0)
            text += expand(session, "${tool_selection_dialog_mandatory}");
        text += (c->m_arch_group.empty() ? c->m_name : c->m_arch_group) + "\n";
    }
    text += screen.extra_lines([product] { return static_cast<long long>(product->getSizeWithDependencies()); },
                               [product] { return product->getDownloadSizeWithDependencies(); });
    text += "\n";
    // The action empties DEP_INFO when it starts, so after an answer this line appears if applying
    // the selection left a text there.
    if (!get(session, "DEP_INFO").empty())
        text += expand(session, "   ${tool_selection_dep_desc}\n");
    screen.publish(text, map, n, "1");
    return 0;
}

int kest_tool_selection_dialog_act(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    set(session, "DEP_INFO", "");
    set(session, "TSD_TODO", "");
    set(session, "FINISH_CONFIGURATION", "no");
    // The map is read before a screen is prepared, because preparing replaces TSD_MAP and the
    // answer belongs to the screen the user saw.
    const std::string map = get(session, "TSD_MAP");
    const std::string index = get(session, "P_INDEX");
    if (index.empty()) {
        error("kest_tool_selection_dialog_act: tsd_p_index is null");
        return -1;
    }
    const int p = static_cast<int>(strtoint(index));
    const std::string handle = get(session, "HANDLE");
    print_log("kest_tool_selection_dialog_act:tsd_map=%s, p_index=%d, handle=%s", map.c_str(), p, handle.c_str());
    const bool back = handle == "1" || handle == expand(session, "${back}");
    TSD& tsd = session_model(session);

    // Back from the component level is settled before the map is looked at. With a single product
    // there is no list to choose from, so the selection ends; otherwise P_INDEX "-1" makes the
    // next call read its answer at the product level.
    if (p != -1 && back) {
        if (tsd.products().size() == 1) {
            finish(session);
        } else {
            set(session, "P_INDEX", "-1");
            prepare_product_level_dialog(session);
        }
        return 0;
    }
    // No map means that no numbered screen is waiting for an answer, so HANDLE is not looked up
    // and the screen for the current P_INDEX is prepared.
    if (map.empty()) {
        if (p == -1)
            prepare_product_level_dialog(session);
        else
            prepare_component_level_dialog(session, tsd.getProductByDynId(p));
        return 0;
    }
    // Back at the component level has already returned above, so this one comes from the product
    // level and ends the selection.
    if (back) {
        finish(session);
        return 0;
    }
    const int dyn = tsd.getDynIdById(map.c_str(), handle.c_str());
    if (dyn == -1) {
        print_log("kest_tool_selection_dialog_act: something wrong with obtaining dyn_id");
        prepare_product_level_dialog(session);
        return 0;
    }
    if (p != -1) {
        print_log("kest_tool_selection_dialog_act: we on component level");
        Component* product = tsd.getProductByDynId(p);
        if (!product) {
            LOG_NULL_PARAM();
            return -1;
        }
        // The map resolved the answer; only the text "2" is the product line, any other spelling
        // of it ("02") is read through the map like every component answer.
        if (handle == "2") {
            print_log("kest_tool_selection_dialog_act: select/unselect whole product");
            // Only what the screen lists counts: an invisible component that something else needs
            // stays selected, and counting it would keep the product from ever being selected.
            const int mode = get_kest_mode(session);
            // One selected component among those listed is enough to make the answer clear the
            // product; with none selected, it selects the product. In install mode installed
            // components do not count, as they keep their mark either way.
            bool chosen = false;
            for (Component* c : product->m_subcomponents)
                if (c && c->m_invisible == 0 && !c->isSkipped(false) && c->getSelected() &&
                    (mode != KEST_MODE_INSTALL || !c->getInstalled(0)))
                    chosen = true;
            tsd.setProductToInstallUninstall(product, !chosen, true);
            tsd.fixDependencies();
            prepare_component_level_dialog(session, product);
            return 0;
        }
        print_log("kest_tool_selection_dialog_act: select/unselect component p_index=%d, dyn_id=%d", p, dyn);
        Component* component = product->getSubcomponentByDynId(dyn);
        if (!component) {
            error("kest_tool_selection_dialog_act: component is null");
            return -1;
        }
        // Flips the component's current state. The two model passes that follow run before the
        // screen is prepared, so that its marks and sizes show the settled selection.
        tsd.selectUnselectComponent(component, component->getSelected() ? 0 : 1, false);
        tsd.unselectInvisibleNonMandatoryComponentsIfNecessary();
        tsd.fixDependencies();
        prepare_component_level_dialog(session, product);
        return 0;
    }
    print_log("kest_tool_selection_dialog_act: we on product level");
    // The chosen dyn id becomes P_INDEX, which makes the next call read its answer against this
    // product. An id without a product leaves P_INDEX at "-1" and shows the list again.
    if (Component* product = tsd.getProductByDynId(dyn)) {
        set(session, "P_INDEX", std::to_string(dyn));
        prepare_component_level_dialog(session, product);
    } else {
        prepare_product_level_dialog(session);
    }
    return 0;
}
