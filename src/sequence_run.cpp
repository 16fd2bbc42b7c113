// sequence: running step and layer documents, transitions, and the layer pass.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "actions.h"
#include "cond.h"
#include "debugwizard.h"
#include "env.h"
#include "kest_mode.h"
#include "log.h"
#include "run_mode.h"
#include "sequence.h"
#include "sequence_internal.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "xml.h"

using namespace sequence_detail;

namespace {

std::string current_step_id(session_t* session, const engine_state_t* state)
{
    seq_item_t* item = session_current_sequence(session);
    if (!item || state->step < 0 || state->step >= static_cast<int>(item->steps.size()))
        return std::string();
    return or_empty(item->steps[state->step].id);
}

// The property declarations of a layer: the last `properties` element of its document, or null.
node_t* layer_declarations(const layer_t* layer)
{
    node_t* declarations = nullptr;
    node_t* root = layer ? doc_root(layer->document) : nullptr;
    for (int i = 0; root && i < root->childs_count; ++i)
        if (named(&root->childs[i], "properties"))
            declarations = &root->childs[i];
    return declarations;
}

// Ends the wizard: the finish transition, with the position pushed so that a layer pass returns to
// it as well. The exit code is the error code again: a `set` of the action that met the mistake
// must not turn the run into a success.
int end_wizard(session_t* session, engine_state_t* state)
{
    std::string code = env_get_string_internal(&session->env, "KEST_EXIT_CODE_ERROR");
    if (code.empty())
        code = "2";
    env_set_string_internal(&session->env, "KEST_EXIT_CODE", code, false);
    state->step = step_count(session);
    state->anchor.clear();
    state->entry.clear();
    state->priority = -1;
    state->visited = false;
    seq_stack_push(session, state);
    return WIZARD_TRANSITION_FINISH;
}

// Ends the wizard after a mistake of the package, which `why` names.
int abort_wizard(session_t* session, engine_state_t* state, const std::string& why)
{
    wizard_package_error(session, why);
    return end_wizard(session, state);
}

// The current sequence's file name, for the lines that name it.
std::string sequence_file_name(session_t* session)
{
    seq_item_t* item = session_current_sequence(session);
    return item ? or_empty(item->file) : std::string();
}

// Whether any `action` element of the document (in any behaviour) has the id `id`.
bool document_has_action(node_t* root, const std::string& id)
{
    for (int b = 0; root && b < root->childs_count; ++b) {
        const node_t* behavior = &root->childs[b];
        if (!named(behavior, "behavior"))
            continue;
        for (int a = 0; a < behavior->childs_count; ++a)
            if (named(&behavior->childs[a], "action") && id == or_empty(attr(&behavior->childs[a], "id")))
                return true;
    }
    return false;
}

// Whether the property is the engine's own record of the run, which it changes on every pass
// whatever the package does: the usage statistics (a member for each component attempt and each
// dialog, the loops' times) and the progress a graphical front end reads (counters, sizes, the
// status line). A change of one of them is no change of the run.
bool run_bookkeeping(const std::string& name)
{
    static const char* const kProgress[] = {"KEST_TOTAL_COMPONENTS",      "KEST_TOTAL_PROGRESS",
                                            "KEST_CURRENT_COMPONENT",     "KEST_CURRENT_PROGRESS",
                                            "KEST_STATUS_TEXT",           "KEST_DOWNLOAD_CURRENT_SIZE",
                                            "KEST_DOWNLOAD_TOTAL_SIZE"};
    if (name.compare(0, 15, "KEST_USER_STAT_") == 0)
        return true;
    for (const char* progress : kProgress)
        if (name == progress)
            return true;
    return false;
}

// The state an action starts in: the position, every property of the session and of the layers
// but the engine's bookkeeping, and the selected and installed states of the product model.
uint64_t run_state_fingerprint(session_t* session, const engine_state_t* state)
{
    uint64_t fingerprint = 14695981039346656037ULL;
    auto mix = [&fingerprint](const std::string& text) {
        fingerprint ^= std::hash<std::string>{}(text);
        fingerprint *= 1099511628211ULL;
    };
    auto mix_env = [&mix](const env_t& env) {
        for (const auto& entry : env) {
            if (run_bookkeeping(entry.first))
                continue;
            mix(entry.first);
            mix(entry.second.value);
        }
    };
    mix(inttostr(session->current_sequence) + ":" + inttostr(state->step) + ":" + inttostr(state->layer) + ":" +
        state->anchor);
    mix_env(session->env);
    for (const seq_item_t& item : session->sequences.items)
        for (const layer_t& layer : item.layers)
            mix_env(layer.properties);
    std::string model;
    for (Component* product : session->tsd.products()) {
        if (!product)
            continue;
        for (Component* c : product->m_subcomponents)
            if (c)
                model += std::string(c->m_selected.value ? "s" : "-") + (c->m_installed.value ? "i" : "-");
    }
    mix(model);
    return fingerprint;
}

// How soon a return counts as "at once", and how many such returns in a row make a spin.
constexpr std::chrono::seconds kSpinWindow{1};
constexpr int kSpinPasses = 20;

// Notes that the silent run starts `action` now; true when it has spun for kSpinPasses passes:
// each time the action had failed, nothing of the run had changed since its last start and the
// return came within kSpinWindow. The first return with nothing changed is named in a warning line,
// once a run, whether or not it spins on.
bool spins(session_t* session, const engine_state_t* state, loop_guard_t& guard, const node_t* action,
           const std::string& name, const std::string& document_name)
{
    const auto now = std::chrono::steady_clock::now();
    auto known = guard.started.try_emplace(action);
    loop_guard_t::start_t& start = known.first->second;
    if (known.second) {
        start.at = now;
        return false;
    }
    const uint64_t fingerprint = run_state_fingerprint(session, state);
    const bool unchanged = start.state == fingerprint;
    const bool at_once = now - start.at < kSpinWindow;
    start.spins = unchanged && at_once && start.failed ? start.spins + 1 : 0;
    if (unchanged && !guard.warned) {
        guard.warned = true;
        warn("sequence_execute_document: %s: the silent run came back to the action \"%s\" with nothing changed "
             "since it last ran it",
             document_name.c_str(), name.c_str());
    }
    start.state = fingerprint;
    start.at = now;
    return start.spins >= kSpinPasses;
}

// The end of a step's own document: the layer pass follows for the step's id.
int hand_over_to_layers(session_t* session, engine_state_t* state)
{
    const std::string id = current_step_id(session, state);
    if (id.empty())
        return abort_wizard(session, state,
                            sequence_file_name(session) + ": step " + inttostr(state->step) + " has no id");
    state->entry.clear();
    state->anchor = id;
    state->visited = false;
    seq_stack_push(session, state);
    return WIZARD_TRANSITION_OUT;
}

// Removes, from the newest entry on, the entry of this action (and everything newer).
void cut_stack_to_action(session_t* session, const engine_state_t* state, const std::string& id)
{
    seq_item_t* item = session_current_sequence(session);
    if (!item)
        return;
    std::vector<engine_state_t>& stack = item->stack;
    for (size_t i = 0; i < stack.size(); ++i) {
        if (session->layer && stack[i].anchor != state->anchor)
            break;
        const engine_state_t& e = stack[i];
        if (e.step == state->step && e.layer == state->layer && e.anchor == state->anchor && e.entry == id) {
            stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return;
        }
    }
}

// A jump file:step[:action[:n]]. Returns the call, or "" for a malformed jump or a load failure.
std::string jump(session_t* session, engine_state_t* state, const std::string& call, int* code)
{
    print_log("sequence_execute_document: jumping to %s", call.c_str());
    const std::vector<std::string> pieces = splitString(call, ":", true);
    if (pieces.size() < 2 || pieces.size() > 4)
        return std::string();
    *code = WIZARD_TRANSITION_JUMP;

    int index = -1;
    if (seq_item_t* found = get_sequence_by_filename(session, pieces[0].c_str())) {
        index = static_cast<int>(found - session->sequences.items.data());
        session->current_sequence = index;
    } else {
        // A current layer pointer would dangle once the list grows: clear it before loading.
        layer_t* layer = session->layer;
        session->layer = nullptr;
        std::string failure;
        if (get_sequence_file(session, pieces[0], &failure) != 0) {
            session->layer = layer;
            *code = abort_wizard(session, state,
                                 wizard_running_document() + ": can't load the sequence " + pieces[0] +
                                     " of the jump " + call + ": " + failure);
            return std::string();
        }
        session->current_sequence = static_cast<int>(session->sequences.items.size()) - 1;
        sequence_execute_container(session, &session->sequences.items.back());
    }

    *state = engine_state_t();
    seq_item_t* item = session_current_sequence(session);
    for (size_t i = 0; item && i < item->steps.size(); ++i) {
        if (pieces[1] != or_empty(item->steps[i].id))
            continue;
        print_log("sequence_execute_document: found step %s", pieces[1].c_str());
        state->step = static_cast<int>(i);
        if (pieces.size() > 2 && !pieces[2].empty()) {
            print_log("sequence_execute_document: found action %s", pieces[2].c_str());
            state->entry = pieces[2];
        }
        if (pieces.size() > 3)
            state->priority = static_cast<int>(std::atol(pieces[3].c_str()) - 1);
    }
    return call;
}

} // namespace

std::string sequence_mode_name(session_t* session)
{
    const bool silent = env_exists(session, "silent");
    if (get_kest_mode(session) != KEST_MODE_INSTALL)
        return silent ? "silent_uninst" : "cli_uninst";
    if (env_get_string(session, "KEST_MODE") == "upgrade")
        return silent ? "silent_inst" : "cli_upgrade";
    return silent ? "silent_inst" : "cli_inst";
}

std::string leave_action(session_t* session, node_t* action, engine_state_t* state, int* code)
{
    if (!session || !action || !state || !code) {
        LOG_NULL_PARAM();
        return std::string();
    }
    const std::string id = or_empty(attr(action, "id"));
    int ordinal = -1;
    for (int i = 0; i < action->childs_count; ++i) {
        node_t* child = &action->childs[i];
        const std::string call = expand_operand(session, or_empty(attr(child, "call")), true);
        const bool is_next = named(child, "next");
        const bool is_back = named(child, "back") || (is_next && call == "_prev_");
        if (!is_back && !is_next)
            continue;
        const std::string handle = expand_operand(session, or_empty(attr(child, "handle")), true);
        const char* condition = attr(child, "condition");

        if (is_back) {
            if (!handle.empty() && handle != env_get_string(session, "HANDLE"))
                continue;
            if (!condition || cond_is_true(condition, session, true) == 1) {
                print_log("sequence_execute_document: perform \"step_back\" action");
                cut_stack_to_action(session, state, id);
                *code = WIZARD_TRANSITION_BACK;
                return std::string();
            }
            if (!is_next)
                continue;
            // a "_prev_" next whose condition fails is an ordinary next from here on
        }

        ++ordinal;
        print_log("sequence_execute_document: detecting transition. Handle: %s, condition: %s, next_cur: %d, "
                  "next_shift: %d",
                  handle.c_str(), or_empty(condition), ordinal, state->priority);
        if (!handle.empty() && handle != env_get_string(session, "HANDLE"))
            continue;
        if (condition && cond_is_true(condition, session, true) != 1)
            continue;
        if (ordinal <= state->priority)
            continue;

        print_log("sequence_execute_document: next_name = %s", call.c_str());
        state->entry = id;
        state->priority = ordinal;
        if (call == "_finish_") {
            state->step = step_count(session);
            state->anchor.clear();
            *code = WIZARD_TRANSITION_FINISH;
        } else if (call == "_in_") {
            if (state->visited) {
                seq_stack_push(session, state);
                state->visited = false;
            }
            state->anchor = or_empty(attr(child, "sub"));
            *code = WIZARD_TRANSITION_IN;
        } else if (call == "_out_") {
            *code = WIZARD_TRANSITION_OUT;
        }
        seq_stack_push(session, state);
        state->priority = -1;

        if (call.find(':') != std::string::npos)
            return jump(session, state, call, code);
        if (call == "_out_" && !session->layer)
            *code = hand_over_to_layers(session, state);
        return call;
    }
    return std::string();
}

int sequence_execute_document(session_t* session, engine_state_t* state)
{
    print_log("sequence_execute_document: started");
    if (!session || !state) {
        log_null_arg("sequence_execute_document: parameter is NULL");
        return 0;
    }
    const std::string mode = sequence_mode_name(session);
    seq_item_t* item = session_current_sequence(session);
    if (!item) {
        error("sequence_execute_document: no current sequence");
        return 0;
    }
    const bool in_layer = session->layer != nullptr;
    document_t* doc = nullptr;
    cab_t* store = nullptr;
    std::string where; // the layer's id, or the step's id in a step's own document
    std::string document_name;
    std::string named_by; // what named the running entry, for the line about an action that is missing
    if (!in_layer) {
        if (state->step < 0 || state->step >= static_cast<int>(item->steps.size())) {
            error("sequence_execute_document: step %d is out of range", state->step);
            return 0;
        }
        const step_t& step = item->steps[state->step];
        doc = step.document;
        if (state->entry.empty())
            state->entry = or_empty(step.action);
        store = &session->cab;
        where = or_empty(step.id);
        document_name = step_document_name(item, state->step);
        named_by = "the step \"" + where + "\" of " + or_empty(item->file);
    } else {
        if (state->layer < 0 || state->layer >= static_cast<int>(item->layers.size())) {
            error("sequence_execute_document: layer %d is out of range", state->layer);
            return 0;
        }
        doc = item->layers[state->layer].document;
        store = &session->layer->store;
        where = or_empty(session->layer->id);
        document_name = where + ".xml";
    }
    const std::string sequence_file = or_empty(item->file);
    wizard_document_scope naming(document_name);

    std::string running = state->entry;
    print_log("sequence_execute_document: step %d, layer %d, anchor: %s, entry: %s, priority: %d", state->step,
              state->layer, state->anchor.c_str(), running.c_str(), state->priority);

    loop_guard_t* guard = env_exists(session, "silent") ? active_loop_guard() : nullptr;
    node_t* root = doc_root(doc);
    for (int b = 0; root && b < root->childs_count; ++b) {
        node_t* behavior = &root->childs[b];
        if (!named(behavior, "behavior"))
            continue;
        if (!state->anchor.empty()) {
            const char* id = attr(behavior, "id");
            const char* sequence = attr(behavior, "sequence");
            if ((id && state->anchor != id) || !sequence || !std::strstr(sequence, mode.c_str()))
                continue;
            print_log("sequence_execute_document: sect id = %s, seqnames = %s", or_empty(id), sequence);
        }
        const char* condition = attr(behavior, "condition");
        if (condition && cond_is_true(condition, session, true) != 1)
            continue;
        if (!state->anchor.empty()) {
            running = or_empty(attr(behavior, "action"));
            named_by = "the behaviour for \"" + state->anchor + "\"";
        }
        if (running.empty()) {
            if (in_layer)
                return WIZARD_TRANSITION_OUT;
            return abort_wizard(session, state, document_name + ": step " + where + " has no action to start at");
        }

        for (;;) {
            node_t* action = nullptr;
            for (int a = 0; a < behavior->childs_count; ++a) {
                node_t* candidate = &behavior->childs[a];
                if (named(candidate, "action") && running == or_empty(attr(candidate, "id"))) {
                    action = candidate;
                    break;
                }
            }
            if (!action) {
                // A name that no action of the document has is a mistake; one that a later
                // behaviour has is looked for there. An empty name ends the chain.
                if (!running.empty() && !document_has_action(root, running))
                    return abort_wizard(session, state,
                                        document_name + ": there is no action \"" + running + "\" (named by " +
                                            named_by + ")");
                break;
            }

            const char* type_attr = attr(action, "type");
            const std::string type = type_attr ? type_attr : "action";
            if (state->priority < 0) {
                if (guard && spins(session, state, *guard, action, running, document_name))
                    return abort_wizard(session, state,
                                        document_name + ": the silent run came back to the action \"" + running +
                                            "\" with nothing changed since it last ran it, and would go round for ever");
                dump_debug_info(session, sequence_file, where, state->anchor, running);
                print_log("sequence_execute_document: call \"%s\" (%s)", or_empty(attr(action, "id")), type.c_str());
                action_execute(session, action, type, root, store);
                if (guard) {
                    const std::string exit_code = env_get_string(session, "EXIT_CODE");
                    guard->started[action].failed = !exit_code.empty() && exit_code != "0";
                }
                if (!wizard_package_error_text(session).empty())
                    return end_wizard(session, state);
            }
            state->visited = type == "dialog" && env_get_string(session, "SAVE_IN_VISITED") == "yes";
            env_set_string(session, std::string("SAVE_IN_VISITED"), std::string());
            env_set_string_internal(&session->env, "SAVE_IN_VISITED", "", false);

            int code = 0;
            const std::string next = leave_action(session, action, state, &code);
            if (code != 0)
                return code;
            named_by = "the action \"" + running + "\"";
            running = next;
        }
    }

    if (!in_layer) {
        const int code = hand_over_to_layers(session, state);
        if (code != WIZARD_TRANSITION_OUT)
            return code;
    }
    print_log("sequence_execute_document: finished");
    return WIZARD_TRANSITION_OUT;
}

// ---- the layer pass -----------------------------------------------------------------------------

int sequence_execute_layer(session_t* session, engine_state_t* state)
{
    if (!session || !state) {
        LOG_NULL_PARAM();
        return 0;
    }
    const int seq_index = session->current_sequence;
    const int layer_index = state->layer;
    auto find_layer = [session, seq_index, layer_index]() -> layer_t* {
        if (seq_index < 0 || seq_index >= static_cast<int>(session->sequences.items.size()))
            return nullptr;
        seq_item_t& item = session->sequences.items[seq_index];
        if (layer_index < 0 || layer_index >= static_cast<int>(item.layers.size()))
            return nullptr;
        return &item.layers[layer_index];
    };
    layer_t* layer = find_layer();
    if (!layer) {
        error("sequence_execute_layer: no layer %d", layer_index);
        return 0;
    }
    print_log("sequence_execute_layer: started with id %s", or_empty(layer->id));
    if (layer->condition && cond_is_true(layer->condition, session, true) != 1)
        return 0;

    node_t* declarations = layer_declarations(layer);
    for (int i = 0; declarations && i < declarations->childs_count; ++i) {
        node_t* decl = &declarations->childs[i];
        const char* name = attr(decl, "name");
        if (!name)
            continue;
        const std::string input = or_empty(attr(decl, "input"));
        const std::string output = or_empty(attr(decl, "output"));
        const std::string fallback = or_empty(attr(decl, "default"));
        if (input == "local") {
            if (!env_exists_internal(&layer->properties, name))
                env_set_string_internal(&layer->properties, name, fallback, false);
        } else if (input == "global") {
            if (env_exists(session, name))
                env_set_string_internal(&layer->properties, name, env_get_string(session, name), false);
            else if (output == "local" && !env_exists_internal(&layer->properties, name))
                env_set_string_internal(&layer->properties, name, fallback, false);
        }
    }

    session->layer = layer;
    const std::string install_dir = env_get_string_internal(&session->env, "KEST_INSTALL_DIR");
    const std::string id = or_empty(layer->id);
    const std::string executedir = layer->executedir;
    int result = 0;
    if (!executedir.empty() && !install_dir.empty()) {
        for (const std::string& part : splitString(executedir, ";", false)) {
            print_log("sequence_execute(): changing execute dir for layer: %s to %s", id.c_str(), part.c_str());
            env_set_string(session, std::string("KEST_INSTALL_DIR"), install_dir + part);
            result = sequence_execute_document(session, state);
            // A jump may have moved the sequence list and cleared the current layer.
            session->layer = find_layer();
            if (!session->layer)
                break;
            env_set_string(session, std::string("KEST_INSTALL_DIR"), install_dir);
            if (result == WIZARD_TRANSITION_JUMP)
                break;
        }
    } else {
        result = sequence_execute_document(session, state);
    }

    // The document may have loaded another sequence and moved the list: find the layer again.
    layer = find_layer();
    session->layer = layer;
    declarations = layer_declarations(layer);
    for (int i = 0; declarations && i < declarations->childs_count; ++i) {
        node_t* decl = &declarations->childs[i];
        const char* name = attr(decl, "name");
        if (!name || std::string(or_empty(attr(decl, "output"))) != "global")
            continue;
        if (env_exists(session, name))
            env_set_string_internal(&session->env, name, env_get_string(session, name), false);
    }
    session->layer = nullptr;
    print_log("sequence_execute_layer: finished");
    return result;
}

int sequence_execute_layers(session_t* session, engine_state_t* state)
{
    if (!session || !state) {
        LOG_NULL_PARAM();
        return 0;
    }
    print_log("sequence_execute_layers: started for %s, layer_id %d", state->anchor.c_str(), state->layer);
    int result = WIZARD_TRANSITION_OUT;
    for (;;) {
        seq_item_t* item = session_current_sequence(session);
        if (!item || state->layer >= static_cast<int>(item->layers.size()))
            break;
        const int r = sequence_execute_layer(session, state);
        if (r == WIZARD_TRANSITION_FINISH || r == WIZARD_TRANSITION_BACK || r == WIZARD_TRANSITION_JUMP) {
            result = r;
            break;
        }
        ++state->layer;
        result = WIZARD_TRANSITION_OUT;
    }

    // Back from the layers: the oldest of the leading entries of this anchor is where they were entered.
    seq_item_t* item = session_current_sequence(session);
    if (item) {
        const engine_state_t* entered = nullptr;
        for (const engine_state_t& e : item->stack) {
            if (e.anchor != state->anchor)
                break;
            entered = &e;
        }
        if (entered) {
            *state = *entered;
            state->anchor.clear();
        }
    }
    if (state->entry.empty() && result == WIZARD_TRANSITION_OUT)
        state->priority = -2;
    print_log("sequence_execute_layers: finished with transition %d", result);
    return result;
}
