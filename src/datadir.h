// datadir: where the installer keeps its own data between runs.
//
// The installer data directory holds "settings/<GUID>" and "markers/<GUID>" (the settings and
// marker files of installed suites and products), "settings/cached_uninstaller.db", "db" (the
// database of packages installed without the system tool and "shared.db", the client records of
// shared components) and "component_upgrade". The database, the product model, the settings and
// the clean-up all find it here. Naming it reads properties only; nothing is created or checked.
#pragma once

#include <string>

struct session_t;

// The installer data directory without a trailing "/": "/opt/morva/.kest" for root (real user id
// 0), else HOME + "/morva/.kest/" + host (on Linux, Mac and FreeBSD); a fixed directory on
// Windows; TEMP_FOLDER on any other platform. Not normalised, not created. The "db" directory
// under it holds "shared.db", the client records of shared components.
std::string base_user_dir(session_t* session);
