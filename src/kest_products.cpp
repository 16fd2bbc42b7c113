// kest: the product list fitted to the machine and the install directory of every component (see
// kest.h).
#include <string>
#include <vector>

#include "cleanup.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "tsd.h"

using session_props::get;
using session_props::has;
using session_props::set;

int subdirNestingLevel(const std::string& subdir, const std::string& separator)
{
    if (subdir.empty())
        return 0;
    int level = subdir.find(separator) != std::string::npos ? 1 : 0;
    // Separators at either end add no level.
    for (size_t i = 1; i + 1 < subdir.size(); ++i)
        if (subdir[i] == '/' || subdir[i] == '\\')
            ++level;
    return level;
}

int set_kest_install_dir_and_dirname(session_t* session)
{
    std::string dir = get(session, "SXS_PEER_DIR");
    std::string subdir;
    if (!dir.empty()) {
        subdir = get(session, "SXS_PEER_SUBDIR");
        print_log("set_kest_install_dir_and_dirname: started with install dir of coex item '%s', subdir '%s'",
                  dir.c_str(), subdir.c_str());
    }
    // An installation of this very package wins over a coexisting one.
    if (has(session, "KEST_SELF_PEER_DIR")) {
        dir = get(session, "KEST_SELF_PEER_DIR");
        subdir = get(session, "KEST_SELF_PEER_SUBDIR");
        print_log("set_kest_install_dir_and_dirname: after self-detection install dir '%s', subdir '%s'", dir.c_str(),
                  subdir.c_str());
        if (subdir.empty()) {
            print_log("set_kest_install_dir_and_dirname: peer subdir is empty, check global subdir");
            std::string global = get(session, "KEST_INSTALL_SUBDIR");
            if (!global.empty()) {
                global = path(expand_operand(session, global, true));
                set(session, "KEST_INSTALL_SUBDIR", global);
                subdir = global;
            }
            print_log("set_kest_install_dir_and_dirname: final subdir is '%s'", global.c_str());
        }
    }

    int levels = 0;
    if (!subdir.empty()) {
        levels = subdirNestingLevel(subdir, "/");
        print_log("set_kest_install_dir_and_dirname: setting levels according to coexistence to '%d'", levels);
    }

    if (has(session, "SXS_PEER_DIR") || has(session, "KEST_SELF_PEER_DIR")) {
        if (dir.empty()) {
            // A peer without a location says nothing about where it lives: the directory stays
            // (its normalised form would be the root).
            warn("set_kest_install_dir_and_dirname: the peer installation has no directory; KEST_INSTALL_DIR is kept");
        } else {
            for (int i = 0; i < levels; ++i)
                dir = get_dirname(dir);
            print_log("set_kest_install_dir_and_dirname: changing KEST_INSTALL_DIR to %s", dir.c_str());
            set(session, "KEST_INSTALL_DIR", path(dir));
            if (has(session, "silent") && get(session, "SILENT_ERROR_LOCK_DIR").empty() &&
                get(session, "KEST_MODE") != "uninstall") {
                print_log("The product is already installed to %s and the directory is locked",
                          get(session, "KEST_INSTALL_DIR").c_str());
                set(session, "SILENT_ERROR_LOCK_DIR", "yes");
            }
        }
    }
    print_log("set_kest_install_dir_and_dirname: finished");
    return 0;
}

int kest_configure_products_list(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    const std::string mode = get(session, "KEST_MODE");
    // Where this suite is installed is found anew: what an earlier pass found may have been removed
    // since (the coexistence rules replacing an earlier version), and its folder must not take the
    // place of the one chosen since.
    for (const char* found : {"KEST_SELF_PEER_DIR", "KEST_SELF_PEER_SUBDIR"})
        if (has(session, found))
            env_remove(session, found, true);
    set_kest_install_dir_and_dirname(session);
    TSD& tsd = session_model(session);
    tsd.configure();
    env_set_string_internal(&session->env, KEST_RECORDS_LISTED, "yes", true);
    // Where the suite's packages lie, before a removal takes them: their emptied folders go with it.
    cleanup_note_package_folders(session);
    // A run finishes what a repair or an upgrade cut short removed.
    kest_resume_reinstall(session);
    // The configuration may have found this package installed (KEST_SELF_PEER_DIR).
    set_kest_install_dir_and_dirname(session);

    if (mode != "install" && get(session, "KEST_INSTALL_DIR").empty())
        set(session, "KEST_INSTALL_DIR_UNDEFINED", "yes");

    const std::string guid = get(session, "SUITE_GUID");
    const std::string marker = base_user_dir(session) + "/markers/" + guid;
    print_log("looking for marker file in %s", marker.c_str());
    // Only a GUID that can name a file names a marker: an empty one would name the directory.
    if (kest_usable_guid(guid) && file_exists(marker))
        set(session, "KEST_MARKER_GUID_FILE_EXISTS", "yes");

    kest_fill_abbr_var(session);
    if (tsd.products().empty())
        set(session, "EMPTY_TSD_LIST", "yes");
    if (!has(session, "TSD_INIT_DONE"))
        set(session, "TSD_INIT_DONE", "yes");

    // The requirement lists live in the session's own map, whatever layer is current.
    for (const char* list : {"KEST_SPACE_REQUIREMENT_DIR", "KEST_SPACE_REQUIREMENT_SIZE",
                             "KEST_SPACE_REQUIREMENT_MESSAGE"})
        env_set_string_internal(&session->env, list, "", false);
    if (mode != "uninstall")
        kest_calculate_require_disk_space(session);
    return 0;
}

int kest_set_components_dirs(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    const std::vector<Component*> leaves = session_model(session).getComponentsByDependencies(true);
    // The install folder by its one name, whichever way it was given (the dialog's "~/suite", a
    // linked folder): the name the components go to, the run shows and the install records.
    const std::string given = get(session, "KEST_INSTALL_DIR");
    const std::string install_dir = kest_install_folder(session, given);
    if (install_dir != given) {
        print_log("kest_set_components_dirs: the install folder %s is %s", given.c_str(), install_dir.c_str());
        set(session, "KEST_INSTALL_DIR", install_dir);
    }
    for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) {
        Component* leaf = *it;
        if (!leaf)
            continue;
        // Every run starts again from the media configuration's values, so that a directory
        // changed by going back moves every component.
        if (leaf->m_dirs_kept) {
            leaf->m_install_dir = leaf->m_media_install_dir;
            leaf->m_install_subdir = leaf->m_media_install_subdir;
        } else {
            leaf->m_media_install_dir = leaf->m_install_dir;
            leaf->m_media_install_subdir = leaf->m_install_subdir;
            leaf->m_dirs_kept = true;
        }
        std::string dir = leaf->m_install_dir;
        if (dir.empty() && leaf->m_parent)
            dir = leaf->m_parent->mediaInstallDir();
        leaf->m_install_dir = dir.empty() ? install_dir : kest_install_folder(session, expand_operand(session, dir, true));
        const std::string subdir = leaf->subdir();
        if (!subdir.empty())
            leaf->m_install_subdir = subdir;
    }
    return 0;
}
