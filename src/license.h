// license: the built-in action "load_license", the package's licence agreement as a property.
//
// The agreement file is named by EULA_FILE_GUI, or EULA_FILE when that is empty (both may hold
// ${NAME} and $(command) references). Its lines go into `eula_text`, each followed by "\n" (a
// carriage return before a line end stays), and its base name into EULA_FILENAME. Acceptance is
// the dialogs' business; nothing is asked or recorded here. No file named, a name that expands to
// nothing, and a file that cannot be read or holds nothing but blanks are mistakes of the package
// (wizard.h): an empty agreement is never offered for acceptance, so the run ends with an error that
// names the property or the file.
#pragma once

struct session_t;

// 0 when the text was loaded; -1, with the mistake reported, when no file is named or its name
// expands to nothing (no property changes then), and when the file cannot be read or is empty
// (`eula_text` is then empty).
int kest_load_license(session_t* session);
