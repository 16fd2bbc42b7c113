// kest_mode: the run mode and the front-end queries, read from the session's properties.
//
// Every layer asks these (the product model, the downloads, the coexistence removal, the
// workflow), so they sit below all of them and need nothing but the property environment. Each
// query reads the property afresh; nothing is cached, nothing is written.
#pragma once

struct session_t;

// Run mode from KEST_MODE: 1 "uninstall", 2 "modify", 3 "repair", 0 anything else.
int get_kest_mode(session_t* session);
// True when the run mode is uninstall (1) or repair (3).
bool is_uninstall_repair_mode(session_t* session);
// True when `gui` is exactly "1".
bool is_gui_mode(session_t* session);
// 1 when ONLINE_INSTALLER_MODE is exactly "1", else 0.
int is_online_installer_mode(session_t* session);
// True when THIRD_PARTY_COMPONENTS is not empty.
bool has_third_party_components(session_t* session);
