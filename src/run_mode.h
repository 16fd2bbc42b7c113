// run_mode: the run modes `get_kest_mode` reports, kept in a header of their own so that every
// layer can name a mode without reaching up to the workflow module that reads KEST_MODE.
#pragma once

constexpr int KEST_MODE_INSTALL = 0;    // KEST_MODE "install", empty, absent or any unknown text
constexpr int KEST_MODE_UNINSTALL = 1;  // KEST_MODE "uninstall": remove the installed components
constexpr int KEST_MODE_MODIFY = 2;     // KEST_MODE "modify": add and remove against what is installed
constexpr int KEST_MODE_REPAIR = 3;     // KEST_MODE "repair": install the installed components again
