// plugin: loading and calling native plug-ins.
#include "plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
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

std::function<void(const std::string&)>& copy_hook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Copies `content`, the library `file` of the store, into a fresh file of `folder` (mode 0600),
// made exclusively and filled through the descriptor that made it, so that nothing another user
// puts at its name is written to. True when the copy at `temp.path` holds the whole library and its
// name still leads to that file; nothing is loaded otherwise.
bool copy_library(const std::string& file, const std::string& content, const std::string& folder,
                  temp_file_guard& temp)
{
    unique_fd fd;
    temp.path = temp_fs_file(folder + "/li_plugin_c.XXXXXX", fd);
    if (!fd.ok()) {
        error("plugin_run: cannot make a temporary copy of %s", file.c_str());
        return false;
    }
    temp.path = absolute_path(temp.path);
    if (copy_hook())
        copy_hook()(temp.path);
    struct stat made {};
    if (!fd_write_all(fd.get(), content) || fstat(fd.get(), &made) != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "plugin_run: cannot write the copy %s of %s: %s", temp.path.c_str(),
                        file.c_str());
        return false;
    }
    // The loader opens the copy by its name, which must still lead to the file written above.
    struct stat named {};
    if (lstat(temp.path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != made.st_dev ||
        named.st_ino != made.st_ino) {
        error("plugin_run: the copy %s of %s was replaced, it is not loaded", temp.path.c_str(), file.c_str());
        return false;
    }
    return true;
}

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

int plugin_run_checked(session_t* session, cab_t* store, plugin_t* plugin, temp_file_guard& temp,
                       std::string* mistake)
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
    bool from_package = false;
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
        from_package = true;
    } else if (plugin->component && plugin->component[0]) {
        cab_t* source = store ? store : &session->cab;
        std::string content;
        const int record = store_file_get_content(source, plugin->component, file.c_str(), content);
        if (record == -2) {
            const std::string what = "the function " + func + " of the native plug-in " + file + " (container \"" +
                                     plugin->component + "\"), which the package store does not hold";
            // The caller that takes the mistake reports it.
            if (mistake)
                *mistake = what;
            log_line(mistake ? LogLevel::ordinary : LogLevel::error, "plugin_run: %s", what.c_str());
            return -1;
        }
        // A library that cannot be copied whole is never loaded.
        if (record <= 0) {
            error("plugin_run: %s cannot be read from the package store, it is not loaded", file.c_str());
            return -1;
        }
        // Never make the copy at the root of the file system: without a temporary folder use the
        // system's temporary directory, in a root run only one no other user can steer.
        std::string why;
        const std::string folder = temp_folder.empty() ? tempfolder_system_dir("plugin_run", why) : temp_folder;
        if (folder.empty() || !copy_library(file, content, folder, temp))
            return -1;
        library = temp.path;
        from_package = true;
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

    if (temp.path.empty() && getExtension(file).empty() && !file_exists(library)) {
        library += ".so";
        if (!layer_entry.empty())
            layer_entry += ".so";
    }
    // A library in a layer folder is loaded only when the running (or calling) user put it there,
    // and it is loaded through the descriptor it was checked by.
    unique_fd checked;
    if (!layer_entry.empty() && tempfolder_check_entry(absolute_path(temp_folder), layer_entry, &checked) < 0) {
        error("plugin_run: refusing to load %s", library.c_str());
        return -1;
    }

    const std::string loaded = checked.ok() ? tempfolder_library_name(std::move(checked)) : library;
    void* handle = dlopen(loaded.c_str(), RTLD_LAZY | RTLD_GLOBAL);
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
        if (from_package && mistake)
            *mistake = "the function " + func + ", which the native plug-in " + file + " does not export";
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
    return plugin_run_step(session, store, plugin, nullptr);
}

int plugin_run_step(session_t* session, cab_t* store, plugin_t* plugin, std::string* mistake)
{
    temp_file_guard temp;
    try {
        return plugin_run_checked(session, store, plugin, temp, mistake);
    } catch (const std::invalid_argument& e) {
        error("plugin_run: invalid argument: %s", e.what());
    } catch (...) {
        error("plugin_run: unexpected exception");
    }
    return -1;
}

void plugin_set_copy_hook(std::function<void(const std::string&)> hook)
{
    copy_hook() = std::move(hook);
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
