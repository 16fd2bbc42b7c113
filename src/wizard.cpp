// wizard: records of the wizard engine and the navigation stack.
#include "wizard.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "env.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"

engine_state_t::engine_state_t() : step(0), layer(0), priority(-1), visited(false) {}

engine_state_t::~engine_state_t() = default;

namespace {
// A writable array instead of a literal, because layer_t::id is a plain char pointer. A default
// layer thus has a non-null id, and nothing frees it, as the destructor leaves id alone.
char no_layer_id[] = "";

const char kPackageError[] = "KEST_PACKAGE_ERROR";

// The document that runs; the wizard is single-threaded, and a nested run (a jump) restores it.
std::string& running_document()
{
    // Built on first use, so a wizard_document_scope entered during static initialisation would
    // still find it constructed.
    static std::string name;
    return name;
}
} // namespace

layer_t::layer_t() : document(nullptr), id(no_layer_id), condition(nullptr) {}

// The copy shares the store handle, the document and the attribute pointers; the local
// properties and executedir are copied in full.
layer_t::layer_t(const layer_t& other) = default;
layer_t& layer_t::operator=(const layer_t& other) = default;

// Documents belong to the sequence driver and the store stays open until the process ends; only
// the local properties and executedir go here.
layer_t::~layer_t() = default;

seq_item_t::seq_item_t() : document(nullptr), file(nullptr) {}

seq_item_t::~seq_item_t() { std::free(file); }

seq_item_t::seq_item_t(const seq_item_t& other)
    : document(other.document),
      file(other.file ? strdup(other.file) : nullptr),
      steps(other.steps),
      layers(other.layers),
      stack(other.stack)
{
    // strdup gives null when memory runs out; without this check the copy would silently lose its
    // lookup key. A source without a name stays without one and is no failure.
    if (other.file && !file)
        throw std::bad_alloc();
}

seq_item_t& seq_item_t::operator=(const seq_item_t& other)
{
    if (this != &other) {
        // The copy is complete before anything here is touched, so a failed allocation leaves the
        // target as it was. The move assignment then frees the old file name.
        seq_item_t copy(other);
        *this = std::move(copy);
    }
    return *this;
}

seq_item_t::seq_item_t(seq_item_t&& other) noexcept
    : document(other.document),
      file(other.file),
      steps(std::move(other.steps)),
      layers(std::move(other.layers)),
      stack(std::move(other.stack))
{
    // Both items would otherwise free the same name. The move is noexcept so that a growing
    // std::vector moves its items instead of copying them.
    other.file = nullptr;
}

seq_item_t& seq_item_t::operator=(seq_item_t&& other) noexcept
{
    // Without the self check the free below would release the very name that is to be kept.
    if (this != &other) {
        std::free(file);
        document = other.document;
        file = other.file;
        other.file = nullptr;
        steps = std::move(other.steps);
        layers = std::move(other.layers);
        stack = std::move(other.stack);
    }
    return *this;
}

void seq_item_t::set_file(const std::string& name)
{
    // Duplicated before the old name is freed, so a failed allocation leaves the item with its old
    // name.
    char* copy = strdup(name.c_str());
    if (!copy)
        throw std::bad_alloc();
    std::free(file);
    file = copy;
}

seq_list_t::seq_list_t() = default;

seq_list_t::~seq_list_t() = default;

static bool same_position(const engine_state_t& a, const engine_state_t& b)
{
    // visited is left out on purpose of the comparison: two entries for one place are equal
    // whether or not a dialog was saved there.
    return a.step == b.step && a.layer == b.layer && a.anchor == b.anchor && a.entry == b.entry &&
           a.priority == b.priority;
}

void seq_stack_push(session_t* session, engine_state_t* state)
{
    if (!session || !state) {
        LOG_NULL_PARAM();
        return;
    }
    seq_item_t* item = session_current_sequence(session);
    if (!item) {
        error("seq_stack_push: no current sequence");
        return;
    }
    print_log("seq_stack_push %s", state->entry.c_str());

    std::vector<engine_state_t>& stack = item->stack;
    for (size_t i = 0; i < stack.size(); ++i) {
        // Inside a layer document only the leading entries of the same anchor are searched.
        if (session->layer && stack[i].anchor != state->anchor)
            break;
        if (same_position(stack[i], *state)) {
            // The + 1 removes the equal entry too, since the insert below puts it back on top.
            // With A, B, C held newest first, pushing B finds i = 1, erases A and B and ends with
            // B, C. The state passed in must not point into this stack, because the erase shifts
            // its entries.
            stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
        }
    }
    stack.insert(stack.begin(), *state);
}

void seq_stack_pop(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return;
    }
    seq_item_t* item = session_current_sequence(session);
    if (!item || item->stack.empty())
        return;
    print_log("seq_stack_pop %s", item->stack.front().entry.c_str());
    item->stack.erase(item->stack.begin());
}

void seq_stack_dump(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return;
    }
    seq_item_t* item = session_current_sequence(session);
    if (!item)
        return;
    for (auto it = item->stack.rbegin(); it != item->stack.rend(); ++it)
        print_log("seq_stack_dump: %d:%d (%d, %d) %s %s", it->step, it->layer, it->priority,
                  it->visited ? 1 : 0, it->anchor.c_str(), it->entry.c_str());
}

std::string layer_folder(session_t* session)
{
    if (!session || !session->layer)
        return std::string();
    // An id of "" gives a path that ends in "/" and so means TEMP_FOLDER itself.
    return absolute_path(env_get_string(session, "TEMP_FOLDER")) + "/" + (session->layer->id ? session->layer->id : "");
}

void wizard_package_error(session_t* session, const std::string& text)
{
    // Logged before the session is looked at, so the line is written even for a null session, for
    // which nothing else is kept.
    error("wizard_package_error: %s", text.c_str());
    wizard_end_run(session, text);
}

void wizard_end_run(session_t* session, const std::string& text)
{
    if (!session)
        return;
    // Only the text is held from the first report; the exit code below is written again on each
    // call.
    if (env_get_string_internal(&session->env, kPackageError).empty())
        env_set_string_internal(&session->env, kPackageError, text, false);
    std::string code = env_get_string_internal(&session->env, "KEST_EXIT_CODE_ERROR");
    if (code.empty())
        code = "2";
    env_set_string_internal(&session->env, "KEST_EXIT_CODE", code, false);
}

std::string wizard_package_error_text(session_t* session)
{
    return session ? env_get_string_internal(&session->env, kPackageError) : std::string();
}

const std::string& wizard_running_document()
{
    return running_document();
}

wizard_document_scope::wizard_document_scope(std::string name) : m_outer(std::move(running_document()))
{
    // The constructor has moved the outer name out, so the slot has no defined content until this
    // assignment. Scopes must end in the reverse order of their start, or a destructor would
    // restore the wrong name.
    running_document() = std::move(name);
}

wizard_document_scope::~wizard_document_scope()
{
    running_document() = std::move(m_outer);
}
