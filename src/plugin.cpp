// plugin: loading and calling native plug-ins.
#include "plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "store.h"
#include "trust.h"

namespace {

const char* const HANDLES_SLOT = "KEST_PLUGIN_HANDLES";

// A plug-in name stays inside the folder it is looked up in: no leading "/", no ".." component.
bool is_safe_plugin_name(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// The temporary copy of a library; removed when the call ends, whatever happened.
struct temp_file_guard {
    std::string path;
    ~temp_file_guard()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

void record_handle(session_t* session, void* handle)
{
    auto* handles = static_cast<plugin_handles_t*>(session_get_cdata(session, HANDLES_SLOT));
    if (!handles) {
        handles = new plugin_handles_t();
        if (session_add_cdata(session, handles, HANDLES_SLOT) != 0) {
            delete handles;
            error("plugin_run: cannot record library handle");
            return;
        }
    }
    handles->push_back(handle);
}

int plugin_run_checked(session_t* session, cab_t* store, plugin_t* plugin, temp_file_guard& temp)
{
    if (!session || !plugin || !plugin->file || !plugin->func)
        throw std::invalid_argument("parameter is NULL in function plugin_run");

    const std::string temp_folder = env_get_string(session, "TEMP_FOLDER");
    const std::string file = plugin->file;
    const std::string func = plugin->func;
    if (!is_safe_plugin_name(file))
        throw std::invalid_argument("unsafe library name \"" + file + "\"");

    std::string library;
    std::string layer_entry; // the library's name inside TEMP_FOLDER, for a layer's library
    if (!temp_folder.empty() && (session->layer || (plugin->component && plugin->component[0])) &&
        tempfolder_check(session) != 0) {
        error("plugin_run: %s", tempfolder_refusal().c_str());
        return -1;
    }
    if (session->layer) {
        if (temp_folder.empty()) {
            error("plugin_run: TEMP_FOLDER is not set, layer folder unknown");
            return -1;
        }
        const std::string folder = layer_folder(session);
        layer_entry = std::string(session->layer->id ? session->layer->id : "") + "/" + file;
        if (chdir(folder.c_str()) != 0)
            LOG_CALL_FAILED(LogLevel::warning, errno, "plugin_run: cannot change directory to %s: %s", folder.c_str());
        env_set_string(session, "PWD", folder);
        library = folder + "/" + file;
    } else if (plugin->component && plugin->component[0]) {
        // Never make the copy at the root of the file system: without a temporary folder use the
        // system's temporary directory.
        const std::string temp_dir = temp_folder.empty() ? system_temp_dir() : temp_folder;
        temp.path = temp_fs_entry(temp_dir + "/li_plugin_c.XXXXXX", false);
        if (temp.path.empty()) {
            error("plugin_run: cannot make a temporary copy of %s", file.c_str());
            return -1;
        }
        temp.path = absolute_path(temp.path);
        cab_t* source = store ? store : &session->cab;
        // A failed extraction leaves the copy empty, and loading it fails below.
        store_file_extract(session, source, plugin->component, file.c_str(), temp.path.c_str());
        library = temp.path;
    } else if (env_exists(session, "ENGINE_DIR")) {
        library = absolute_path(env_get_string(session, "ENGINE_DIR")) + "/" + file;
    } else {
        error("plugin_run: eng_dir is null");
        return -1;
    }
    if (library[0] != '/') {
        error("plugin_run: library path \"%s\" is not absolute", library.c_str());
        return -1;
    }

    print_log("plugin_run: library is \"%s\", func is \"%s\"", library.c_str(), func.c_str());

    if (getExtension(file).empty() && !file_exists(library)) {
        library += ".so";
        if (!layer_entry.empty())
            layer_entry += ".so";
    }
    // A library in a layer folder is loaded only when the running (or calling) user put it there.
    if (!layer_entry.empty() && tempfolder_check_entry(absolute_path(temp_folder), layer_entry) < 0) {
        error("plugin_run: refusing to load %s", library.c_str());
        return -1;
    }

    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        const char* message = dlerror();
        error("plugin_run: %s", message ? message : "cannot load library");
        return -1;
    }

    dlerror();
    void* symbol = dlsym(handle, func.c_str());
    const char* message = dlerror();
    if (message || !symbol) {
        // The library stays loaded; its handle is not recorded.
        error("plugin_run: %s", message ? message : "symbol is null");
        return -1;
    }

    auto entry = reinterpret_cast<plugin_entry_t>(symbol);
    int result = entry(session);
    record_handle(session, handle);
    return result;
}

} // namespace

int plugin_run(session_t* session, cab_t* store, plugin_t* plugin)
{
    temp_file_guard temp;
    try {
        return plugin_run_checked(session, store, plugin, temp);
    } catch (const std::invalid_argument& e) {
        error("plugin_run: invalid argument: %s", e.what());
    } catch (...) {
        error("plugin_run: unexpected exception");
    }
    return -1;
}

void plugin_close_all(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return;
    }
    auto* handles = static_cast<plugin_handles_t*>(session_get_cdata(session, HANDLES_SLOT));
    if (!handles)
        return;
    for (void* handle : *handles)
        if (handle && dlclose(handle) != 0) {
            const char* message = dlerror();
            warn("plugin_close_all: %s", message ? message : "dlclose failed");
        }
    session_delete_cdata(session, HANDLES_SLOT);
    delete handles;
}
