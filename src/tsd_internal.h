// tsd: what the model's own source files share and nobody else calls.
//
// Layer maps: the property maps a record's layer index points at (by the decimal text of their
// addresses), and the index itself, belong to the record. They are held here, beside the record,
// and freed when the record is destroyed; a plug-in that puts its own map into m_layers keeps it.
#pragma once

#include "env.h"

class Component;
class TSD;
struct session_t;

// The session's model, bound to the session when it is still the unbound model of start-up.
TSD& session_model(session_t* session);

// The record's layer index: made empty on first use and stored in m_layers.
env_t* component_layer_index(Component* component);
// A new empty layer map that the record owns.
env_t* component_new_layer(Component* component);
// Frees the index and the layer maps of a record that is being destroyed.
void component_release_layers(Component* component);
