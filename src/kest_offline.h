// kest_offline: the offline copy that a download-only run leaves: its media configuration
// rewritten to install without the network, the proxy files of externally hosted components, and
// the gzip-compressed tar archive the copy is packed into.
//
// The media configuration is handled as text, in the pieces `DownloadManager::components`: the
// text of CONFIG_DIR/mediaconfig.xml cut at every "</Component>" (empty pieces dropped), made once
// per process and then rewritten in place by later runs. The first piece gets the two elements
// ONLINE_INSTALLER_MODE "0" and VXR_IS_NOT_REACHABLE "no" right after "<MediaConfig>" (an exact
// root start tag; one with attributes gets nothing). A component's pieces are those holding
// "<NONRPMProductCode>" + its package file name + "</NONRPMProductCode>"; in each, only the text
// between the first opening and the first closing tag of RPMFileDir or ProxyURL is replaced.
// Joining the pieces with "</Component>" gives the copy's "mediaconfig.xml", which points the
// components at ${PACKAGE_DIR} (the copy itself when it runs). The names put in are written with
// entities (env_escape_tags), which the expansion of those elements decodes: a name from the
// product file list can neither end an element nor add one.
//
// The archive is "<name>.tgz" in the download target, a gzip-compressed tar archive of the member
// "./<subdirectory>" in GNU tar's format, written by the engine with libarchive (no program runs)
// through a file made exclusively in the held target and put at its name only where no entry of
// another user stands, with mode 0644 only when others may read every entry it holds (else 0600);
// the copy directory "<target>/<name>" is removed once the archive is in place. The copy, its media configuration and proxy files are written through the held folders'
// descriptors too, never over anything another user made. A name that is empty, "." or "..", or
// holds "/", is refused before anything is packed or removed (the removal would take the target
// with the new archive in it). A failure ends the run (wizard_end_run) with a line naming the file.
#pragma once

#include <string>

class Component;
struct session_t;

// Cuts the media configuration into the pieces and inserts the online-mode elements, unless the
// pieces exist already.
void download_copy_prepare_pieces(session_t* session);
// Points the component's RPMFileDir elements at "${PACKAGE_DIR}/<subdir>".
void download_copy_point_component(Component* component, const std::string& subdir);
// Copies the proxy file of every externally hosted direct subcomponent of the products from
// TEMP_FOLDER into the folder `dir` (held, or held now) and points its ProxyURL elements at
// "${PACKAGE_DIR}/<file>" (empty when the component is not installed). A proxy file missing in
// TEMP_FOLDER gives an error line and is no failure. 0; -1 for a null session, a folder that cannot
// be held or a copy that cannot be written (its line logged).
int copy_proxy_xml_files(session_t* session, const std::string& dir);
// Finishes a download-only copy: proxy files, the copy's "mediaconfig.xml" (not written when there
// are no pieces), an archive of an earlier run removed, then the archive unless
// KEST_DOWNLOAD_CREATE_ARCHIVE is "no". Sets KEST_STATUS_TEXT and download_archive_name. 0; -1 when
// the name is refused, or when anything of the copy or the archive cannot be written or another
// user's entry stands at the archive's name (the run ends with the line naming it; the copy stays,
// no download_archive_name, no archive).
int download_copy_finish(session_t* session, const std::string& copyDir, const std::string& target,
                         const std::string& name, const std::string& subdir);
