// kest_mode: the run mode and the front-end queries, read from the session's properties.
//
// Every layer asks these (the product model, the downloads, the coexistence removal, the
// workflow), so they sit below all of them and need nothing but the property environment. Each
// query reads the property afresh; nothing is cached, nothing is written.
#pragma once

#include "run_mode.h"

struct session_t;

// Run mode from KEST_MODE, one of the KEST_MODE_* codes of run_mode.h: KEST_MODE_UNINSTALL
// "uninstall", KEST_MODE_MODIFY "modify", KEST_MODE_REPAIR "repair", KEST_MODE_INSTALL anything else.
int get_kest_mode(session_t* session);
// True when the run mode is KEST_MODE_UNINSTALL or KEST_MODE_REPAIR.
bool is_uninstall_repair_mode(session_t* session);
// True when `gui` is exactly "1".
bool is_gui_mode(session_t* session);
// 1 when ONLINE_INSTALLER_MODE is exactly "1", else 0.
int is_online_installer_mode(session_t* session);
// True when THIRD_PARTY_COMPONENTS is not empty.
bool has_third_party_components(session_t* session);
