// sequence (internal): small helpers shared by sequence.cpp and sequence_run.cpp over the parsed
// documents and the current sequence. Nothing here owns memory; every pointer returned points into
// a document or the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "session.h"
#include "wizard.h"
#include "xml.h"

namespace sequence_detail {

// The attribute's value, or null when the node or the attribute is missing.
inline char* attr(const node_t* node, const char* name)
{
    return node ? xml_node_get_key(node, name) : nullptr;
}

inline const char* or_empty(const char* text)
{
    return text ? text : "";
}

// Whether the node is an element of that name.
inline bool named(const node_t* node, const char* name)
{
    return node && node->name && std::strcmp(node->name, name) == 0;
}

// The root element of a document, or null.
inline node_t* doc_root(document_t* doc)
{
    return (doc && doc->nodes && doc->count > 0) ? &doc->nodes[0] : nullptr;
}

// The number of steps of the current sequence; 0 without one.
inline int step_count(session_t* session)
{
    seq_item_t* item = session_current_sequence(session);
    return item ? static_cast<int>(item->steps.size()) : 0;
}

// The name of the document of step `index` (the `file` of the `module` element that made it; one
// step is made per `module` element, in document order), or "" when it names none.
inline std::string step_document_name(seq_item_t* item, int index)
{
    node_t* root = item ? doc_root(item->document) : nullptr;
    int seen = 0;
    for (int i = 0; root && i < root->childs_count; ++i) {
        if (!named(&root->childs[i], "module"))
            continue;
        if (seen++ == index)
            return or_empty(attr(&root->childs[i], "file"));
    }
    return std::string();
}

// A silent run's record of the actions it ran: for each action element, when it last started it,
// the state of the run then (sequence_run.cpp), whether it failed, and how many times in a row it
// came back spinning: failed, in the very same state, at once. Files, processes, time and the
// network lie outside that state, so a run that comes back to an action after a wait may find
// something changed there; one that comes back at once, failed and unchanged, many times in a row
// waits on nothing and goes round for ever. The state is taken from an action's second start on
// (none at its first), so a run that goes round no loop pays nothing for the record.
struct loop_guard_t {
    struct start_t {
        std::chrono::steady_clock::time_point at;
        std::optional<uint64_t> state;
        bool failed = false;
        int spins = 0;
    };
    std::unordered_map<const node_t*, start_t> started;
    bool warned = false; // the line about a return with nothing changed is written once a run
};

// The guard of the running driver, or null outside `sequence_execute`.
inline loop_guard_t*& active_loop_guard()
{
    static loop_guard_t* guard = nullptr;
    return guard;
}

// Makes a fresh guard the active one for the life of the object.
class loop_guard_scope {
public:
    loop_guard_scope() : m_outer(active_loop_guard()) { active_loop_guard() = &m_guard; }
    ~loop_guard_scope() { active_loop_guard() = m_outer; }
    loop_guard_scope(const loop_guard_scope&) = delete;
    loop_guard_scope& operator=(const loop_guard_scope&) = delete;

private:
    loop_guard_t m_guard;
    loop_guard_t* m_outer;
};

} // namespace sequence_detail
