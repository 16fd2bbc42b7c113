// Fuzzes the terminal's two-level product and component selection with the answers typed to it:
// the sample suite's product model (examples/sample/mediaconfig.xml, every package present) and
// its selection dialog (examples/sample/dialogs/selection.xml) are read once; each input is a byte
// that picks the run (bits 0-1: install, uninstall, modify, repair; bit 2: download only; bit 3:
// components hosted elsewhere; bit 4: an install folder for the free-space line), a byte whose bits
// say which components are installed, and then the bytes of standard input. The answers go through
// the dialog's validation and, as the sample's components step hands them on, to the action
// "kest_tool_selection_dialog_act" ("a" selects or unselects all first), until the input ends.
// Run with -close_fd_mask=3: the pages go to standard output and error.
//
// After every answer the screen the action prepared must be one the next answer can use: numbers
// from 2 on without a gap in TSD_MAP and the same numbers first in TSD_VAL_LIST, each naming a
// product at the product level, or the shown product or one of its components at the component
// level. Commands and file tests of the texts run nothing (fuzz_inert_commands.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli_tsd.h"
#include "contents.h"
#include "dialog.h"
#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "xml.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

const char* const kModes[] = {"install", "uninstall", "modify", "repair"};

// The private folder: the media configuration as package folder and a temporary folder.
const std::string& base()
{
    static const std::string made = [] {
        log_disable();
        const std::string dir = fuzzinput::folder_with({"pkg", "tmp"});
        chmod((dir + "/tmp").c_str(), 0700);
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        std::unique_ptr<char, void (*)(void*)> config(get_file(FUZZ_SOURCE_DIR "/examples/sample/mediaconfig.xml", 0, nullptr), free);
        if (!config)
            std::abort();
        fuzzinput::write_file(dir + "/pkg/mediaconfig.xml", config.get());
        return dir;
    }();
    return made;
}

// The sample's selection dialog, read once.
node_t* selection_dialog()
{
    static document_t doc{nullptr, 0};
    static node_t* dialog = [] {
        std::unique_ptr<char, void (*)(void*)> text(get_file(FUZZ_SOURCE_DIR "/examples/sample/dialogs/selection.xml", 0, nullptr), free);
        if (!text || xml_parse(text.get(), &doc) != 0 || doc.count < 1)
            std::abort();
        for (int i = 0; i < doc.nodes[0].childs_count; ++i) {
            node_t& part = doc.nodes[0].childs[i];
            for (int j = 0; part.name && std::string(part.name) == "interface" && j < part.childs_count; ++j) {
                const char* id = xml_node_get_key(&part.childs[j], "id");
                if (id && std::string(id) == "selection_dialog")
                    return &part.childs[j];
            }
        }
        std::abort();
        return static_cast<node_t*>(nullptr);
    }();
    return dialog;
}

// The screen the action prepared is one the next answer can use.
void check_screen(session_t* session)
{
    if (env_get_string(session, "TSD_TODO") == "finish")
        return;
    const std::string level = env_get_string(session, "TSD_LEVEL");
    const int product = static_cast<int>(strtoint(env_get_string(session, "P_INDEX")));
    if (level != (product == -1 ? "0" : "1"))
        __builtin_trap();
    TSD& tsd = session->tsd;
    Component* shown = product == -1 ? nullptr : tsd.getProductByDynId(product);
    if (product != -1 && !shown)
        __builtin_trap();
    std::string numbers;
    int expected = 2;
    for (const std::string& entry : splitString(env_get_string(session, "TSD_MAP"), ";", false)) {
        const std::vector<std::string> pair = splitString(entry, ",", true);
        if (pair.size() != 2 || pair[0] != std::to_string(expected))
            __builtin_trap();
        const int dyn = static_cast<int>(strtoint(pair[1]));
        const bool named = shown ? (dyn == shown->m_dyn_id || shown->getSubcomponentByDynId(dyn) != nullptr) : tsd.getProductByDynId(dyn) != nullptr;
        if (!named)
            __builtin_trap();
        numbers += pair[0] + ";";
        ++expected;
    }
    if (env_get_string(session, "TSD_VAL_LIST") != numbers + "a;Back;h;q")
        __builtin_trap();
}

int act(session_t* session)
{
    const int result = kest_tool_selection_dialog_act(session);
    if (result != 0 && result != -1)
        __builtin_trap();
    if (result == 0)
        check_screen(session);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = base();
    node_t* dialog = selection_dialog();
    if (size < 2 || size > 4096)
        return 0;
    const unsigned run = data[0], installed = data[1];
    if (!fuzzinput::feed_stdin(std::string(reinterpret_cast<const char*>(data) + 2, size - 2)))
        return 0;

    session_t session;
    env_init(&session);
    session.tsd.m_session = &session;
    for (const auto& text : {std::pair<const char*, const char*>{"all", "a"}, {"back", "Back"}, {"help", "h"}, {"quit", "q"},
                             {"tool_selection_dep_desc", "Changed with it: ${DEP_INFO}"}, {"cli_indent", "  "}})
        env_set_string(&session, text.first, text.second);
    env_set_string(&session, "PACKAGE_DIR", dir + "/pkg");
    env_set_string(&session, "CONFIG_DIR", dir + "/pkg");
    env_set_string(&session, "TEMP_FOLDER", dir + "/tmp");
    env_set_string(&session, "INSTALL_MODE", "NONRPM");
    env_set_string(&session, "NONRPM_DB_DIR", dir + "/tmp");
    env_set_string(&session, "KEST_MODE", kModes[run & 3]);
    if (run & 4)
        env_set_string(&session, "download_only", "yes");
    if (run & 8)
        env_set_string(&session, "THIRD_PARTY_COMPONENTS", "online");
    if (run & 16)
        env_set_string(&session, "KEST_INSTALL_DIR", dir);

    if (session.tsd.init() == 0) {
        TSD& tsd = session.tsd;
        int bit = 0;
        for (Component* leaf : tsd.components()) {
            leaf->m_rpm_file_dir = dir + "/pkg";
            leaf->m_nonrpm_product_code = "mediaconfig.xml";
            leaf->setInstalled((installed >> (bit++ % 8)) & 1);
        }
        tsd.configure();
        tsd.reindexProductsList();
        env_set_string(&session, "P_INDEX", "-1");
        env_set_string(&session, "TSD_MAP", "");
        env_set_string(&session, "HANDLE", "");
        act(&session);
        for (int round = 0; round < 256; ++round) {
            if (env_get_string(&session, "TSD_TODO") == "finish") {
                // The sample's step goes on after the selection; here the answers start it again.
                env_set_string(&session, "TSD_MAP", "");
                env_set_string(&session, "HANDLE", "");
                act(&session);
            }
            try {
                show_dialog(&session, dialog);
            } catch (const dialog_cancelled&) {
                break;
            }
            const std::string handle = env_get_string(&session, "HANDLE");
            if (handle == "b" && env_get_string(&session, "TSD_LEVEL") == "1")
                env_set_string(&session, "HANDLE", "Back");
            else if (handle == "b")
                env_set_string(&session, "TSD_TODO", "finish");
            else if (handle == "a")
                kest_select_unselect_all(&session);
            if (handle != "h" && handle != "q" && env_get_string(&session, "TSD_TODO") != "finish")
                act(&session);
        }
    }
    tsd_release_model(&session);
    contents_release_providers(&session);
    return 0;
}
