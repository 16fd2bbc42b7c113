// kest_online: the online set-up: the web channel and the service messenger, the proxies, the
// download service's answer where the online package lives, the reachability probe below it and
// the download directory.
//
// Results are properties: WEBCHANNEL_BASE (the root URL the product file list's URLs refer to),
// VXR_IS_NOT_REACHABLE ("yes"/"no"), HTTP_PROXY/HTTPS_PROXY/PROXY_USAGE, download_url,
// download_dir with KEST_DOWNLOAD_DIR_DEFAULT, and the two command texts KEST_DOWNLOAD_DIR_BASE
// and KEST_DOWNLOAD_DIR_FREE_SPACE that print the nearest existing directory of the download
// directory and its free space when expanded with command execution.
//
// The service's answer is data from the network: it becomes WEBCHANNEL_BASE only when it is an
// http or https URL without "$(", "`" or "${" (the base is expanded with command execution when a
// file is queued); any other answer counts as a failed exchange. The default download directory
// lies under the shared tmp_dir: every level below tmp_dir ("<user>", "<user>/<name>") is created
// with mode 0700, and one that exists must be a directory (not a link) of the effective user that
// neither group nor others can write; otherwise the set-up refuses it (download_dir unset, -1),
// and the run ends (wizard_end_run) with the one line that names the folder and who else owns or
// can write it ("the download folder /tmp/root is refused: user 4242 owns /tmp/root"), as it does
// for a download folder a root run may not hold.
// The two command texts are set only when neither the download directory nor TEMP_FOLDER holds
// "$(", "${" or ")", which the expansion would take for its own (they are "" otherwise).
//
// The web channel trusts the CA file named by WEBCHANNEL_CA_FILE (when set) for the exchange and
// the probe, as the download queue does for its runs.
//
// The download directory is one of the run's held folders (held_folder.h): `kest_hold_download_dir`
// holds it and, when it is there, its "kest" folder, so that the end of the run removes through
// their descriptors only what it made there.
#pragma once

#include <string>
#include <sys/types.h>

struct session_t;

// Action "kest_init_online_mode": the online set-up (once per session) unless in uninstall mode,
// then the descriptions of externally hosted components when the service is reachable. 0; -1 for a
// null session or when the download directory was refused.
int kest_init_online_mode(session_t* session);
// Action "kest_initialize_qoru": makes the web channel and the messenger when missing (log file,
// CA file), resolves the proxies and hands them to the channel. 0; -1 for a null session.
int kest_initialize_qoru(session_t* session);
// Action "kest_apply_webchannel_proxy": HTTPS_PROXY, else HTTP_PROXY, to the web channel (the
// part before the last "@" never logged). 0; -1 for a null session or without a web channel.
int kest_apply_webchannel_proxy(session_t* session);
// Action "check_vxr_availability": asks the service for the online package's root URL and probes
// a file below it (10 seconds time-out). 0; -1 for a null session or an empty VXR_URL.
int check_vxr_availability(session_t* session);

// The online set-up proper, once per session (KEST_ONLINE_INSTALLER_INITIALIZED). 0; -1 for a null
// session or a refused download directory.
int online_installer_init(session_t* session);
// HTTP_PROXY and HTTPS_PROXY from http_proxy and https_proxy when empty (on Mac and Windows from
// the platform's resolver), the default VXR_URL, and PROXY_USAGE. 0.
int setup_proxy_variables(session_t* session);

// Holds the download directory `dir` and its "kest" folder, when they exist, for the rest of the
// run (a sticky one shared with others included: only the run's own entries in it are used). In a
// root run the line that refuses one (another user owns it or a folder on the way, or can write
// it; `trusted` is another owner accepted, the caller of an elevated re-run), logged by `caller`;
// "" otherwise, also for a folder that is missing or cannot be opened (its own check says so).
// With `make` the missing levels of `dir` are made first (mode 0755), checked again once made.
std::string kest_hold_download_dir(const char* caller, const std::string& dir, uid_t trusted = static_cast<uid_t>(-1),
                                   bool make = false);
