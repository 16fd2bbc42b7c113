// kest: the summary shown before an installation starts (see kest.h).
#include <string>

#include "env.h"
#include "kest.h"
#include "kest_mode.h"
#include "log.h"
#include "run_mode.h"
#include "session.h"
#include "tsd.h"

namespace {

// Reserved size columns of a product line and of a component line.
constexpr int kProductSizeColumns = 7;
constexpr int kComponentSizeColumns = 0;

// The two strings that differ between the HTML of the GUI and plain text elsewhere, so the same
// code builds both forms.
struct summary_layout_t {
    std::string indent;
    std::string newline;
};

// What a summary line shows of a component: its architecture group when it has one (not in an
// uninstallation or repair, where the component itself is named), else its name; expanded.
std::string component_label(session_t* session, const Component* component, bool uninstall_or_repair)
{
    const std::string& label =
        !component->m_arch_group.empty() && !uninstall_or_repair ? component->m_arch_group : component->m_name;
    return expand_operand(session, label, true);
}

// Whether a child of a product is shown at all.
bool listable(Component* child)
{
    return !child->isSkipped(false) && child->m_invisible == 0;
}

} // namespace

// Collects the whole summary in one string, in the order locations, components concerned,
// installed components left out, and size totals, then stores it expanded in SUMMARY_INFO. Returns
// -1 for a null session, else 0.
int kest_set_summary_text(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    TSD& tsd = session->tsd;
    // Both calls work on the session's own component model and come before any selection or size
    // is read, so the lists and totals below all describe the same state.
    tsd.unselectInvisibleNonMandatoryComponentsIfNecessary();
    tsd.fixDependencies();
    print_log("kest_set_summary_text: started");

    const summary_layout_t layout = is_gui_mode(session) ? summary_layout_t{"&nbsp;&nbsp;&nbsp;&nbsp;", "<br>"}
                                                         : summary_layout_t{"    ", "\n"};
    const std::string& IND = layout.indent;
    const std::string& NL = layout.newline;
    const bool uninstall_or_repair = is_uninstall_repair_mode(session);
    const bool uninstall = get_kest_mode(session) == KEST_MODE_UNINSTALL;
    const bool download_only = env_exists(session, "download_only");
    const bool online = is_online_installer_mode(session) != 0;
    const bool third_party_online = env_get_string(session, "THIRD_PARTY_COMPONENTS") == "online";
    const bool skip_sizes = env_get_string(session, "KEST_SUMMARY_SKIP_COMPONENTS_SIZE") == "yes";
    // Hiding affects only the component lists; the locations above them and the totals below are
    // still written. KEST_SUMMARY_SHOW_COMPONENTS_FORCE set to "yes" overrides TSD_HIDE.
    const bool hidden = env_get_string(session, "TSD_HIDE") == "yes" &&
                        env_get_string(session, "KEST_SUMMARY_SHOW_COMPONENTS_FORCE") != "yes";

    std::string text;
    if (!uninstall_or_repair) {
        if (!download_only)
            text = "${summary_inst_loc}:" + NL + IND + env_get_string(session, "KEST_INSTALL_DIR") +
                   env_get_string(session, "KEST_INSTALL_SUBDIR") +
                   env_get_string(session, "KEST_INNER_INSTALL_SUBDIR") + NL + NL;
        if (online)
            text += "${summary_download_loc}:" + NL + IND + env_get_string(session, "download_dir") + NL + NL;
    }

    // The install total follows the component lists of an install or modify run.
    bool install_total = !uninstall_or_repair && !download_only;
    if (hidden) {
        if (uninstall_or_repair)
            text += "${tsd_hide_summary_text}";
    } else {
        // The components the run concerns.
        bool header = false;
        // Headings and product lines are written only when the first child that passes the tests
        // turns up. A product whose children are all filtered out leaves no line, and a run
        // without such children leaves no heading.
        for (Component* product : tsd.products()) {
            if (!product->getSelected() || !product->isAtLeastOneProductComponentAvailable() ||
                product->countSelectedSubcomponents() == 0)
                continue;
            bool product_line = false;
            for (Component* child : product->m_subcomponents) {
                if (!child || !child->getSelected() || !listable(child))
                    continue;
                const bool installed = child->getInstalled(0);
                // An install or modify run has nothing to add for a component already installed.
                // An uninstallation or repair concerns exactly such components, and a
                // download-only run still lists them.
                if (installed && !uninstall_or_repair && !download_only)
                    continue;
                if (!header) {
                    header = true;
                    text += NL + (uninstall_or_repair ? "${summary_components}:"
                                  : download_only     ? "${summary_components_to_download_only}:"
                                                      : "${summary_components_to_install}:");
                }
                if (!product_line) {
                    product_line = true;
                    std::string size;
                    if (!skip_sizes && !uninstall_or_repair) {
                        // A total of 0 leaves the size text empty, so no zero size is shown beside
                        // the product.
                        const long megabytes = product->getSizeWithDependencies();
                        if (megabytes != 0)
                            size = Component::getUserFriendlySizeString(static_cast<int>(megabytes));
                    }
                    text += NL + get_component_name_with_size(IND + expand_operand(session, product->m_name, true),
                                                              size, kProductSizeColumns) +
                            NL;
                }
                // Installed components get this far only in an uninstallation, a repair or a
                // download-only run, so the last test matters for download-only: the component is
                // listed there without a size.
                const std::string size =
                    skip_sizes || uninstall_or_repair || installed
                        ? std::string()
                        : Component::getUserFriendlySizeString(static_cast<int>(child->m_size_with_dependencies));
                text += get_component_name_with_size(IND + IND + component_label(session, child, uninstall_or_repair),
                                                     size, kComponentSizeColumns) +
                        NL;
            }
        }

        // Installed components the run leaves out.
        if (!download_only) {
            // This list has its own heading and product flags, since a product can appear in both
            // lists when some of its components are selected and others are installed but
            // unselected.
            bool removal_header = false;
            for (Component* product : tsd.products()) {
                // The product's own selection is not tested here, unlike in the first list: an
                // unselected product must still show the installed components that the run leaves
                // out.
                if (!product->isAtLeastOneProductComponentAvailable())
                    continue;
                bool product_line = false;
                for (Component* child : product->m_subcomponents) {
                    if (!child || child->getSelected() || !listable(child) || !child->getInstalled(0))
                        continue;
                    if (!removal_header) {
                        removal_header = true;
                        text += NL + expand_operand(session, "${summary_components_to_remove}:", true);
                    }
                    if (!product_line) {
                        product_line = true;
                        text += NL + IND + expand_operand(session, product->m_name, true) + NL;
                    }
                    text += IND + IND + component_label(session, child, uninstall_or_repair) + NL;
                }
            }
        }
    }

    if (install_total)
        text += NL + "${cli_indent}${tool_selection_space_req}" +
                Component::getUserFriendlySizeString(static_cast<int>(tsd.getTotalInstallSize()));
    // Only the uninstall mode is ruled out here, so a repair can show a download size although it
    // shows no install total. The bytes become megabytes as in kest_calculate_require_disk_space:
    // 5000000 give 4 + 1 = 5.
    if (!uninstall && (online || third_party_online))
        text += NL + "${cli_indent}${tool_selection_download_space_req}" +
                Component::getUserFriendlySizeString(static_cast<int>(tsd.getTotalDownloadSize() / 1048576 + 1));
    text += NL;
    // Most headings are still ${...} placeholders up to this point; expanding the finished text
    // resolves them together with any left in the locations.
    env_set_string(session, "SUMMARY_INFO", expand_operand(session, text, true));
    return 0;
}
