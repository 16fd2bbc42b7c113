// license: the built-in action "load_license", the package's licence agreement as a property.
//
// The agreement file is named by EULA_FILE_GUI, or EULA_FILE when that is empty (both may hold
// ${NAME} and $(command) references). Its lines go into `eula_text`, each followed by "\n" (a
// carriage return before a line end stays), and its base name into EULA_FILENAME. Acceptance is
// the dialogs' business; nothing is asked or recorded here.
#pragma once

struct session_t;

// 0 when the text was loaded, also from a file that cannot be read (the text is then empty);
// -1 when no file is named or its name expands to nothing (nothing changes then).
int kest_load_license(session_t* session);
