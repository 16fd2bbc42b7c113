// config: configuration start-up (see config.h).
#include "config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "secret.h"
#include "session.h"
#include "store.h"
#include "strutil.h"

// Gathers the facts of a run into a session's properties and turns those properties back into
// shell assignments for a calling script. Start-up works in dependency order: process environment
// first, then the paths derived from it, then user and host facts, and last the product file,
// whose failure makes the whole start-up fail. The export walks the same property map, expands
// each value that is not hidden and hands it to the line writer. The session is the shared state
// between the two halves, so an export shows only what start-up and later code have put there.
const char* const CONFIG_ENGINE_VERSION = "Package id: l_kest_p_3.5.3.986, built " __DATE__ " " __TIME__;

namespace {

// The process environment variables copied into properties, in this order ("SHELL" twice).
const char* const k_environment[] = {
    "BASH",    "BASH_VERSION", "HOME",     "SHELL",           "PWD",               "PATH",
    "OSTYPE",  "LOGNAME",      "MACHTYPE", "SHELL",           "MANPATH",           "HOSTTYPE",
    "HOSTNAME", "TERM",        "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "QT_ACCESSIBILITY", "DISPLAY",
    "XAUTHORITY", "http_proxy", "https_proxy",
};

// Checks only the part after the "LI_" prefix, which is why a leading digit passes: "3D" becomes
// LI_3D, while "MY-VAR" or "a.b" fails. The explicit ASCII ranges keep the answer independent of
// the locale.
bool is_shell_identifier_tail(const std::string& name)
{
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// A null name counts as a variable that is not set, and `value` is left untouched whenever the
// result is false.
bool config_environment_value(const char* name, std::string& value)
{
    const char* text = name ? getenv(name) : nullptr;
    if (!text)
        return false;
    // Outside text: values that expansion could join into a command across passes come in inert.
    value = env_inert_text(text, ("environment variable " + std::string(name)).c_str());
    return true;
}

int user_is_root()
{
    if (getuid() == 0) {
        print_log("user_is_root: user is root");
        return 1;
    }
    print_log("user_is_root: user is not root");
    return 0;
}

// Checks for the entry before reading it, so that the log tells a missing file from an unreadable
// one. Properties set from earlier lines are not taken back.
int load_product_info(session_t* session)
{
    if (!session) {
        log_null_arg("load_product_info: session is null");
        return -1;
    }
    if (!store_file_exists(&session->cab, "_internal_", "product.ini")) {
        error("load_product_info: can not find product.ini in store");
        return -1;
    }
    print_log("load_product_info: load product.ini file");
    std::string content;
    if (store_file_get_content(&session->cab, "_internal_", "product.ini", content, nullptr) < 0) {
        error("load_product_info: can not load product.ini");
        return -1;
    }
    int end = static_cast<int>(content.size());
    int pos = 0;
    while (pos < end) {
        std::string line = get_next_line(content, end, pos);
        // An empty line ends the reading, not just the line: properties written below a blank line
        // are not set.
        if (line.empty())
            break;
        if (line[0] == '#')
            continue;
        // Splits at the first "=" only, so "A=b=c" gives A the value "b=c". Nothing is trimmed
        // here: blanks around "=" become part of the name or the value. A line without "=" makes a
        // property with an empty value.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            env_set_string(session, line, std::string());
        else
            env_set_string(session, line.substr(0, eq), line.substr(eq + 1));
    }
    return 0;
}

int init_configuration(session_t* session)
{
    print_log("init_configuration: started");
    if (!session) {
        log_null_arg("init_configuration: session is NULL");
        return -1;
    }

    env_set_string(session, std::string("ENGINE_VERSION"), std::string(CONFIG_ENGINE_VERSION));
    env_set_string(session, std::string("KEST_EXIT_CODE_SUCCESS"), std::string("0"));
    env_set_string(session, std::string("KEST_EXIT_CODE_RUN_GUI_FAILED"), std::string("1"));
    env_set_string(session, std::string("KEST_EXIT_CODE_ERROR"), std::string("2"));
    env_set_string(session, std::string("KEST_EXIT_CODE_WARNING"), std::string("3"));
    env_set_string(session, std::string("KEST_EXIT_CODE_CANCEL"), std::string("4"));

    // Has to run before the PWD lookup below, which reads the property this loop sets.
    for (const char* name : k_environment) {
        std::string value;
        if (config_environment_value(name, value)) {
            print_log("init_configuration: save environment %s=%s", name, secret_log_value(name, value).c_str());
            env_set_string(session, std::string(name), value);
        } else if (!getenv(name)) {
            print_log("init_configuration: environment var %s is absent", name);
        }
    }

    // The caller must have set this before start-up, since the engine's name and every folder
    // below are derived from it.
    if (!env_exists(session, std::string("SCRIPT_NAME"))) {
        error("init_configuration: %s is empty", "SCRIPT_NAME");
        return -1;
    }
    std::string script_name = env_get_string(session, std::string("SCRIPT_NAME"));
    std::string binary = get_basename(script_name);
    env_set_string(session, std::string("ENGINE_BINARY"), binary);
    print_log("init_configuration: ENGINE_BINARY=%s", binary.c_str());

    std::string cwd;
    // The PWD property wins over getcwd, which would give the path with symbolic links resolved.
    // getcwd is asked only when the property is absent, and it fails if the path and its
    // terminating null do not fit the buffer.
    if (env_exists(session, std::string("PWD"))) {
        cwd = env_get_string(session, std::string("PWD"));
    } else {
        std::vector<char> buffer(4095);
        if (!getcwd(buffer.data(), buffer.size())) {
            error("init_configuration: can not define current work dir");
            return -1;
        }
        cwd = buffer.data();
    }
    // A value set before start-up is kept.
    if (!env_exists(session, std::string("KEST_PWD")))
        env_set_string(session, std::string("KEST_PWD"), cwd);

    env_set_string(session, std::string("KEST_PID"), std::to_string(static_cast<long long>(getpid())));

    std::string engine_dir;
    if (!script_name.empty()) {
        engine_dir = get_dirname(script_name);
        // A relative start path counts from the working directory: folder "tools/bin" under
        // "/opt/pkg" gives "/opt/pkg/tools/bin". This is why cwd is settled first.
        if (script_name[0] != '/')
            engine_dir = cwd + "/" + engine_dir;
    }
    engine_dir = resolved_path(engine_dir);
    env_set_string(session, std::string("ENGINE_DIR"), engine_dir);

    // The package lies two levels above the engine: "/opt/pkg/tools/bin" gives "/opt/pkg". A
    // PACKAGE_DIR set earlier is kept, and CURRENT_DIR then starts from that one.
    if (!env_exists(session, std::string("PACKAGE_DIR")))
        env_set_string(session, std::string("PACKAGE_DIR"), resolved_path(engine_dir + "/../../"));
    env_set_string(session, std::string("CURRENT_DIR"), env_get_string(session, std::string("PACKAGE_DIR")));
    env_set_string(session, std::string("CONFIG_DIR"), engine_dir + "/..");

    env_set_string(session, std::string("UID"), std::to_string(static_cast<long long>(getuid())));
    env_set_string(session, std::string("EUID"), std::to_string(static_cast<long long>(geteuid())));
    // Looks up the effective user, so USER matches EUID rather than UID when the two differ. An id
    // without a password entry, as is common in containers, falls back to the environment's USER.
    struct passwd* pw = getpwuid(geteuid());
    if (pw && pw->pw_name) {
        env_set_string(session, std::string("USER"), std::string(pw->pw_name));
    } else {
        std::string user;
        if (config_environment_value("USER", user))
            env_set_string(session, std::string("USER"), user);
    }

    struct utsname info;
    std::string sysname, nodename, release, version, machine;
    if (uname(&info) == 0) {
        sysname = info.sysname;
        nodename = info.nodename;
        release = info.release;
        version = info.version;
        machine = info.machine;
        env_set_string(session, std::string("HOST"), nodename);
    }
    print_log("init_configuration: uname -a: %s %s %s %s %s", sysname.c_str(), nodename.c_str(), release.c_str(),
              version.c_str(), machine.c_str());
    // Only the two 64-bit x86 names select the first value; any other machine name, and the empty
    // one left by a failed uname, gives the second.
    env_set_string(session, std::string("ARCH"),
                   std::string(machine == "x86_64" || machine == "amd64" ? "MORVA64" : "QX32"));

    if (load_product_info(session) == -1)
        return -1;
    print_log("init_configuration: finished");
    return 0;
}

int write_string_to_file(std::string name, std::string value, FILE* output)
{
    if (!output)
        return 0;
    // The export is read by a shell: only names that make a shell identifier, and the value as
    // one single-quoted word, so that nothing in it runs.
    if (!is_shell_identifier_tail(name)) {
        print_log("write_string_to_file: property \"%s\" is not a shell name, skipped", name.c_str());
        return 0;
    }
    std::string line = "LI_" + name + "=" + shell_quote(value) + "\n";
    fwrite(line.data(), 1, line.size(), output);
    return 0;
}

int configuration_get_strings(session_t* session)
{
    if (!session) {
        log_null_arg("configuration_get_strings: session is null");
        return -1;
    }
    // Owns only a file opened here and closes it on return; it stays empty for standard output,
    // which must remain open.
    unique_file file;
    FILE* output = stdout;
    if (env_exists(session, std::string("__get_string__"))) {
        std::string name = env_get_string(session, std::string("__get_string__"));
        // "/dev/stdout" is a link: it names the standard output the engine already has.
        if (name != "/dev/stdout") {
            // Never follow a link at the name: root may write this file where others can plant
            // one. A new file is private; a FIFO the caller reads from still works.
            const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
            const int fd = name.empty() ? -1 : open(name.c_str(), flags, 0600);
            // Saved at once, because the calls that follow may change errno before it is logged.
            const int open_errno = errno;
            file.reset(fd < 0 ? nullptr : fdopen(fd, "w"));
            if (!file) {
                LOG_CALL_FAILED(LogLevel::ordinary, fd < 0 ? open_errno : EINVAL, "configuration_get_strings: %s: %s",
                                name.c_str());
                error("configuration_get_strings: could not open output file");
                // A failed fdopen does not take over the descriptor, so it is closed here.
                if (fd >= 0)
                    close(fd);
                return -1;
            }
            output = file.get();
        }
    }

    // Expanding may run commands: work on a copy of the names and values.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& item : session->env)
        entries.emplace_back(item.first, item.second.value);
    for (const auto& item : entries) {
        // The marker hides a property wherever it stands in the name, and skipping comes before
        // expansion, so commands in a hidden value do not run.
        if (item.first.find("__HIDE__") != std::string::npos)
            continue;
        // Expansion happens before the name is checked, so commands in a value run even if its
        // line is then left out.
        write_string_to_file(item.first, expand_operand(session, item.second, true), output);
    }
    if (!file)
        fflush(stdout);
    return 0;
}

int log_init(session_t* session)
{
    if (!session || !session->log_state) {
        log_null_arg("log_init: session is NULL");
        return -1;
    }
    // Copies the state as it is at this moment; a member changed later in the session's state
    // needs another call.
    _g_logging_state = *session->log_state;
    return 0;
}
