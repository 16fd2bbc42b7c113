// sequence (internal): small helpers shared by sequence.cpp and sequence_run.cpp over the parsed
// documents and the current sequence. Nothing here owns memory; every pointer returned points into
// a document or the session.
#pragma once

#include <cstring>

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

} // namespace sequence_detail
