// tsd: architecture twins shown and hidden by the user's choice of architectures, and the first
// values of that choice (see tsd.h).
#include <string>
#include <vector>

#include "env.h"
#include "kest_mode.h"
#include "log.h"
#include "process.h"
#include "run_mode.h"
#include "session.h"
#include "tsd.h"

namespace {

const char kFn[] = "kest_architecture_configuration";
const char kArch32[] = "QX32";
const char kArch64[] = "MORVA64";

// Only the exact value "1" counts as chosen, so an unset variable, an empty one or "0" all read as
// not chosen.
bool chosen(session_t* session, const char* name)
{
    return env_get_string(session, std::string(name)) == "1";
}

// Direct components of the product that share C's architecture group and are not C.
std::vector<Component*> twins_of(Component* product, Component* c)
{
    std::vector<Component*> out;
    for (Component* other : product->m_subcomponents)
        if (other && other != c && !c->m_arch_group.empty() && other->m_arch_group == c->m_arch_group &&
            other->m_number != c->m_number)
            out.push_back(other);
    return out;
}

// Siblings of C left invisible by the visibility pass in C's architecture group.
std::vector<Component*> hidden_twins_of(Component* product, Component* c)
{
    std::vector<Component*> out;
    // Relies on m_invisible being up to date, so the visibility pass has to run first. There is no
    // test for an empty group here; the caller skips such components beforehand.
    for (Component* other : product->m_subcomponents)
        if (other && other != c && other->m_invisible != 0 && other->m_arch_group == c->m_arch_group)
            out.push_back(other);
    return out;
}

// `to` takes over the selected state of `from`, through the selection rules.
void take_over(TSD& tsd, Component* to, Component* from)
{
    const bool state = from->getSelected();
    print_log("%s: change %s selection to %d", kFn, to->m_abbr.c_str(), state ? 1 : 0);
    // The target is first set to the opposite state so that the selection call after it has a real
    // change to make. With `from` selected, `to` is set to 0 and then selected with 1.
    to->setSelected(!state, true);
    tsd.selectUnselectComponent(to, state ? 1 : 0, false);
}

// Gives an unpaired component back the selection it had when it was hidden.
void restore_saved(Component* c)
{
    // -1 marks that no selection is saved.
    if (c->m_saved_selected == -1)
        return;
    c->setSelected(c->m_saved_selected != 0, true);
    // Clearing the saved value makes the restore happen once; a later pass cannot bring back an
    // outdated selection.
    c->m_saved_selected = -1;
}

} // namespace

// Works in two passes: the first sets m_invisible for grouped components, the second carries
// selections between twins when an architecture was added to a single earlier choice.
int TSD::architectureConfiguration()
{
    const bool now32 = chosen(m_session, "ARCH_32_SELECTED");
    const bool now64 = chosen(m_session, "ARCH_64_SELECTED");
    const bool old32 = chosen(m_session, "ARCH_32_SELECTED_OLD");
    const bool old64 = chosen(m_session, "ARCH_64_SELECTED_OLD");
    // Returning before the _OLD variables are written keeps the last real choice, so going from
    // 32-bit to nothing to 64-bit is still seen as a change from 32-bit to 64-bit.
    if (!now32 && !now64) {
        print_log("%s: both architectures are unselected do not update old selection variables.", kFn);
        return 0;
    }
    // With both architectures chosen the 32-bit twins are the hidden ones.
    const std::string hidden = now64 ? kArch32 : kArch64;
    print_log("%s: invisible architecture is %s", kFn, hidden.c_str());

    for (Component* product : m_products) {
        if (!product)
            continue;
        for (Component* c : product->m_subcomponents) {
            if (!c || c->m_arch_group.empty() || c->isSkipped(false))
                continue;
            // Visibility is reset before it is decided, so a component hidden by an earlier call
            // can reappear.
            c->m_invisible = 0;
            if (c->m_platform != hidden)
                continue;
            const std::vector<Component*> twins = twins_of(product, c);
            // One twin is enough to hide the component; further twins only repeat the assignment
            // and the log line.
            for (size_t i = 0; i < twins.size(); ++i) {
                c->m_invisible = 1;
                print_log("%s: Hiding component for different architecture: %s", kFn, c->m_abbr.c_str());
            }
            if (twins.empty()) {
                // An unpaired component has no twin to stand in for it, so it stays visible if its
                // own architecture is chosen. With both chosen, an unpaired QX32 component gets 0;
                // with only 64-bit chosen it gets 1.
                const bool shown = (now32 && c->m_platform == kArch32) || (now64 && c->m_platform == kArch64);
                c->m_invisible = shown ? 0 : 1;
                c->m_saved_selected = c->getSelected() ? 1 : 0;
                print_log("%s: invisibility for unpaired component '%s' is %d.", kFn, c->m_abbr.c_str(), c->m_invisible);
            }
        }
    }

    // True for 32-bit to 64-bit and for 32-bit to both. On a first run both old values are unset,
    // so neither flag is set and no selection moves.
    const bool grew_to_64 = old32 && !old64 && now64;
    const bool grew_to_32 = old64 && !old32 && now32;
    if (grew_to_64 || grew_to_32) {
        for (Component* product : m_products) {
            if (!product)
                continue;
            for (Component* c : product->m_subcomponents) {
                if (!c || c->m_arch_group.empty() || c->m_invisible != 0 || c->isSkipped(false))
                    continue;
                const std::vector<Component*> hidden_twins = hidden_twins_of(product, c);
                if (hidden_twins.empty()) {
                    restore_saved(c);
                    continue;
                }
                for (Component* s : hidden_twins) {
                    // Both architectures now after 64-bit only: the 32-bit twin follows the 64-bit one.
                    if (grew_to_32 && now64)
                        take_over(*this, s, c);
                    else
                        take_over(*this, c, s);
                }
            }
        }
    }

    // Written last, because the growth tests above compare against the previous values.
    env_set_string(m_session, "ARCH_32_SELECTED_OLD", now32 ? "1" : "0");
    env_set_string(m_session, "ARCH_64_SELECTED_OLD", now64 ? "1" : "0");
    return 0;
}

// Fills in a missing choice from the mode, the installed components and the machine, then sets the
// display variables, and runs the visibility pass last because it reads that choice.
int TSD::initArchitectureConfiguration()
{
    const std::string arch = get_arch();
    const bool machine64 = arch == "x86_64" || arch == "amd64";
    const int mode = get_kest_mode(m_session);

    bool any_grouped = false;
    bool installed32 = false;
    bool installed64 = false;
    for (Component* product : m_products) {
        if (!product)
            continue;
        for (Component* c : product->m_subcomponents) {
            if (!c || c->m_arch_group.empty())
                continue;
            any_grouped = true;
            if (c->getInstalled(0)) {
                // This is a substring match, so a platform string containing both names sets both
                // flags.
                installed32 = installed32 || c->m_platform.find(kArch32) != std::string::npos;
                installed64 = installed64 || c->m_platform.find(kArch64) != std::string::npos;
            }
        }
    }

    // Defaults apply only if both variables are empty; a single preset value, even "0", keeps both
    // as they are.
    if (env_get_string(m_session, "ARCH_32_SELECTED").empty() && env_get_string(m_session, "ARCH_64_SELECTED").empty()) {
        if (mode == KEST_MODE_INSTALL) {
            env_set_string(m_session, "ARCH_64_SELECTED", "1");
            env_set_string(m_session, "ARCH_32_SELECTED", "1");
        } else {
            if (installed32)
                env_set_string(m_session, "ARCH_32_SELECTED", "1");
            if (installed64)
                env_set_string(m_session, "ARCH_64_SELECTED", "1");
            // Modify with nothing installed falls back to the machine: both architectures on a
            // 64-bit one, only 32-bit elsewhere. Other modes leave the choice empty in that case.
            if (!installed32 && !installed64 && mode == KEST_MODE_MODIFY) {
                if (machine64)
                    env_set_string(m_session, "ARCH_64_SELECTED", "1");
                env_set_string(m_session, "ARCH_32_SELECTED", "1");
            }
        }
    }

    env_set_string(m_session, "SYS_ARCH_STRING",
                   expand_operand(m_session, std::string(machine64 ? "${arch_64_text}" : "${arch_32_text}"), true));
    // The mere existence of download_only, whatever its value, keeps the choice open on a machine
    // that is not 64-bit.
    if (!any_grouped || (!machine64 && !env_exists(m_session, std::string("download_only"))) ||
        mode == KEST_MODE_UNINSTALL || mode == KEST_MODE_REPAIR)
        env_set_string(m_session, "ARCH_SELECTION_DISABLED", "1");
    if (mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY)
        kest_architecture_configuration(m_session);
    return 0;
}

// Returns -1 for a null session, otherwise the result of the method, which is 0 even when no
// architecture is chosen.
int kest_architecture_configuration(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    return session_model(session).architectureConfiguration();
}

int kest_init_architecture_configuration(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    return session_model(session).initArchitectureConfiguration();
}
