// Fuzzes the records an installation leaves in the installer data folder and an uninstall reads
// back, through the engine's own readers: the settings file "settings/<GUID>" (the back-end the
// installation used) and the folder record "settings/<GUID>.folders" (the folders it made), from
// one input cut in two at its first NUL byte. A record line that begins with "@" has the target's
// folder put in its place, so that seeds can name folders inside it. A third part, after a second
// NUL byte, is the temporary file of the folder record that a killed run left: the end of an
// install reads it for its folders before the uninstall. A fourth, after a third NUL byte, is the
// reinstall record "settings/<GUID>.reinstall" a repair or an upgrade cut short left: a repair of a
// suite of one component ("fz") reads it, and the end of the install loop rewrites it.
//
// Safety: the recorded back-end is the one the settings file names (nothing when it names none);
// the uninstall's clean-up removes
// only empty folders on the way to its install folder or its data folder: a folder that holds a
// file, and an empty folder elsewhere that a record names, stay; a reinstall record makes the
// component count as installed only when it names it, and the folder it names for the suite comes
// in inert (no "$(" or "`" a later expansion could run).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cleanup.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > 16384)
        return 0;
    static const std::string& base = fuzzinput::folder_with({});
    const std::vector<std::string> parts = fuzzinput::split(data, size, 4);
    const auto with_target = [](const std::string& text) {
        std::string out;
        for (const std::string& line : splitString(text, "\n", true))
            out += (!line.empty() && line[0] == '@' ? base + line.substr(1) : line) + "\n";
        return out;
    };
    const std::string record = with_target(parts[1]);

    // The folders as an installation left them: the install folder made below "inst", which was
    // there before, a file kept in "inst", and an empty folder off the way.
    remove_dir(base + "/data");
    remove_dir(base + "/inst");
    folder_create(base + "/data/settings", 0700);
    folder_create(base + "/inst/made/deep", 0700);
    folder_create(base + "/off/empty", 0700);
    fuzzinput::write_file(base + "/inst/kept", "");
    fuzzinput::write_file(base + "/data/settings/fz-guid", parts[0]);
    fuzzinput::write_file(base + "/data/settings/fz-guid.folders", record);
    if (!parts[2].empty())
        fuzzinput::write_file(base + "/data/settings/fz-guid.folders.Fz0Tmp", with_target(parts[2]));
    fuzzinput::write_file(base + "/data/settings/fz-guid.reinstall", with_target(parts[3]));

    session_t session;
    env_init(&session);
    // Neither Linux nor another known platform: the data folder is TEMP_FOLDER, the target's own.
    env_set_string(&session, "KEST_PLATFORM", "Fuzz");
    env_set_string(&session, "TEMP_FOLDER", base + "/data");
    env_set_string(&session, "HOME", base + "/home");
    env_set_string(&session, "SUITE_GUID", "fz-guid");
    // A settings file that names no back-end records none; one whose only line of it is the line the
    // engine writes records that back-end.
    {
        const std::string mode = kest_recorded_install_mode(&session);
        std::vector<std::string> named;
        for (const std::string& line : splitString(parts[0], "\n", true))
            if (line.find("INSTALL_MODE") != std::string::npos)
                named.push_back(line);
        if (named.empty() && !mode.empty())
            __builtin_trap();
        if (named.size() == 1 && (named[0] == "INSTALL_MODE=RPM" || named[0] == "INSTALL_MODE=NONRPM") &&
            "INSTALL_MODE=" + mode != named[0])
            __builtin_trap();
    }

    // A repair of the suite's one component, which is not installed.
    {
        session.tsd.m_session = &session;
        Component* product = new Component(&session);
        product->m_abbr = "suite";
        session.tsd.addProduct(product);
        Component* leaf = new Component(&session);
        leaf->m_abbr = "fz";
        product->addSubcomponent(leaf);
        env_set_string(&session, "KEST_MODE", "repair");
        kest_resume_reinstall(&session);
        const std::string named = "\nfz\t";
        const bool recorded = ("\n" + with_target(parts[3])).find(named) != std::string::npos;
        const std::string peer = env_get_string(&session, "KEST_SELF_PEER_DIR");
        if ((leaf->getInstalled(0) && !recorded) || peer.find("$(") != std::string::npos ||
            peer.find('`') != std::string::npos)
            __builtin_trap();
        kest_finish_reinstall(&session);
        tsd_release_model(&session);
    }

    env_set_string(&session, "KEST_INSTALL_DIR", base + "/inst/made/deep");
    env_set_string(&session, "KEST_INSTALL_EXISTING_DIR", base + "/inst");
    env_set_string(&session, "KEST_MODE", "install");
    remove_remaining_folders(&session);
    env_set_string(&session, "KEST_MODE", "uninstall");
    env_set_string(&session, "KEST_SUITE_RECORDED", "no");
    remove_remaining_folders(&session);
    if (!is_dir(base + "/inst") || !is_dir(base + "/off/empty") || !file_exists(base + "/inst/kept"))
        __builtin_trap();  // a folder that holds a file, or one off the way, was removed
    return 0;
}
