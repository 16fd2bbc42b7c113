// kest_stats: the usage statistics a run keeps of its components.
//
// Every step that handles a component (its download, install or removal) appends one member to
// the property KEST_USER_STAT_UNITS_RETCODES, members separated by ",".
#pragma once

#include <string>

class Component;
struct session_t;

// Appends one usage-statistics member for the component to KEST_USER_STAT_UNITS_RETCODES:
// "<Abbr>":{"action":..,"status":..,"retcode":..,"error_msg":..,"filename":..,"group":..}, every
// value a JSON string, the group the parent's Name ("" without one).
void kest_add_unit_statistics(session_t* session, Component* component, const std::string& action,
                              const std::string& status, const std::string& retcode,
                              const std::string& error_msg);
