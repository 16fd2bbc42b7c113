// welcome_page: the finish page. After an installation the package's welcome pages
// (WELCOME_PAGE_URL, or WELCOME_PAGE_URL_CLI in a terminal run) are opened in the desktop's
// programs, and after a download-only run with OPEN_DOWNLOAD_DIR "yes" the download folder too.
//
// Openers are tried in a fixed order until one starts. Each is started directly (fork and exec
// with an argument list, never through a shell), detached in its own session with its standard
// streams on /dev/null and the engine's other descriptors closed; the engine does not wait for
// it, only pauses WELCOME_PAGE_PAUSE_MS after the first one that started. An opener whose program
// cannot be executed (reported back through a close-on-exec pipe) gives way to the next.
//
// Whose desktop: an ordinary user's openers run as that user. Running as root, they run as the
// user who called sudo (SUDO_USER, looked up in the password database): groups, group and user
// ids are dropped to that user's, and HOME, USER, LOGNAME and SHELL come from the password
// database; without such a user (or when it is root) nothing is opened, and the log says why.
// "xdg-open", "kde-open" and "kfmclient openURL" run without LD_LIBRARY_PATH; the engine's own
// environment is never changed.
//
// The engine's working directory becomes the nearest existing one of its current directory (or
// PWD when the current one is gone) and stays there.
#pragma once

#include <string>
#include <vector>

struct session_t;

// Milliseconds of the pause after an opener started (1000).
extern int WELCOME_PAGE_PAUSE_MS;

// The built-in action "process_welcome_page"; the main program also calls it after the wizard.
// Always 0.
int processWelcomePage(session_t* session);
// Opens the page in KEST_GUI_EXTERNAL_URL with the page openers ("xdg-open", DEFAULT_BROWSER,
// BROWSER, "gnome-open", "kde-open", "kfmclient openURL", "firefox", "mozilla", "netscape",
// "opera"); an empty property opens nothing. 0.
int processUrl(session_t* session);
// Opens a folder with "xdg-open", "gnome-open" or "kde-open"; an empty text opens nothing. 0.
int processDir(session_t* session, const std::string& dir);
// Tries the openers on the item in order until one starts. An opener is a program name that may
// carry its own arguments, separated by blanks; the item follows as one argument. Always 0.
int openItem(session_t* session, const std::string& item, const std::vector<std::string>& openers);
