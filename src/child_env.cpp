// child_env: what a root run keeps of its caller's environment (see child_env.h).
#include "child_env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "fileops.h"
#include "strutil.h"
#include "trust_writers.h"

extern char** environ;

namespace {

// Where no folder of PATH is left.
const char* const kDefaultPath = "/usr/sbin:/usr/bin:/sbin:/bin";

bool has_prefix(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `name` is a locale variable, whose value the C library loads as locale data.
bool locale_variable(const std::string& name)
{
    return name == "LANG" || has_prefix(name, "LC_");
}

// Whether `value` can only name a locale of the system's: a locale's name ("de_DE.UTF-8",
// "sr_RS@latin", "C"), never a path, which would have the C library load locale data from any file.
// The library looks for a name in the system's locale folders only (LOCPATH is dropped), and takes
// one it does not find there for "C".
bool system_locale(const std::string& value)
{
    if (value.empty() || value.size() > 255 || value == "." || value == "..")
        return false;
    for (const char c : value)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '@' || c == '='))
            return false;
    return true;
}

} // namespace

const std::vector<child_env_name>& child_env_kept_names()
{
    static const std::vector<child_env_name> names = {
        // folders, each checked where the run takes it: the run's home (the rpm tool reads its
        // macros below it), the folder of its private files, the rpm tool's configuration, the
        // working folder as the caller names it
        {"HOME", "the run's home folder"},
        {"TMPDIR", "the folder of the run's private files"},
        {"RPM_CONFIGDIR", "the rpm tool's configuration folder"},
        {"PWD", "the working folder"},
        // cleaned below: folders only root can change
        {"PATH", "where the programs the run starts are found"},
        // who and where: the log's name, the installer data folder's (a plain host name only), the
        // desktop user the finish page opens its pages as
        {"USER", "the user's name"},
        {"LOGNAME", "the user's name"},
        {"HOSTNAME", "the host's name"},
        {"SUDO_USER", "the user who started sudo"},
        // properties of the same name, each imported through the inert rule
        {"SHELL", "a property"},
        {"BASH", "a property"},
        {"BASH_VERSION", "a property"},
        {"OSTYPE", "a property"},
        {"MACHTYPE", "a property"},
        {"HOSTTYPE", "a property"},
        {"MANPATH", "a property"},
        {"DYLD_LIBRARY_PATH", "a property"},
        {"QT_ACCESSIBILITY", "a property"},
        // the display the root checks and the finish page use, and the page openers
        {"DISPLAY", "the display"},
        {"XAUTHORITY", "the display's authority file"},
        {"XDG_SESSION_TYPE", "the kind of desktop session"},
        {"DEFAULT_BROWSER", "a page opener"},
        {"BROWSER", "a page opener"},
        // the proxies the online set-up and the web channel read
        {"http_proxy", "a proxy"},
        {"https_proxy", "a proxy"},
        {"HTTPS_PROXY", "a proxy"},
        {"all_proxy", "a proxy"},
        {"ALL_PROXY", "a proxy"},
        // the engine's own
        {"MORVA_STATISTICS_DISABLE", "no usage statistics"},
        // a terminal session: the terminal, and the locale (the language of the string tables)
        // when the system has it
        {"TERM", "the terminal"},
        {"LANG", "the locale"},
        {"LC_*", "the locale"},
    };
    return names;
}

bool child_env_is_kept(const std::string& name, const std::string& value)
{
    for (const child_env_name& entry : child_env_kept_names()) {
        const std::string listed = entry.name;
        const bool star = !listed.empty() && listed.back() == '*';
        if (star ? has_prefix(name, listed.substr(0, listed.size() - 1)) : name == listed)
            return !locale_variable(name) || system_locale(value);
    }
    return false;
}

std::vector<std::string> child_env_reset()
{
    std::vector<std::string> dropped;
    if (geteuid() != 0)
        return dropped;
    std::vector<std::pair<std::string, std::string>> kept;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        const std::string name = eq ? std::string(*entry, static_cast<size_t>(eq - *entry)) : std::string(*entry);
        if (eq && child_env_is_kept(name, eq + 1))
            kept.emplace_back(name, eq + 1);
        else
            dropped.push_back(name);
    }
    clearenv();
    for (const auto& variable : kept)
        setenv(variable.first.c_str(), variable.second.c_str(), 1);
    // Nor does the LDAP library read a configuration file of its own: "ldaprc" in the working
    // folder, which another user may write.
    setenv("LDAPNOINIT", "1", 1);
    return dropped;
}

std::vector<std::string> child_env_clean_path(uid_t trusted)
{
    std::vector<std::string> taken;
    const char* path = getenv("PATH");
    if (geteuid() != 0 || !path)
        return taken;
    const trust_way way{trusted, false};
    const std::vector<std::string> folders = splitString(path, ":", true);
    std::vector<std::string> kept;
    for (const std::string& folder : folders) {
        // An empty or relative folder is the working folder's; a missing one anybody may make first.
        if (folder.empty() || folder[0] != '/' || !is_dir(folder) || !trust_other_writers(folder, way).empty())
            taken.push_back("PATH: " + (folder.empty() ? std::string("(the working folder)") : folder));
        else
            kept.push_back(folder);
    }
    if (kept.size() != folders.size())
        setenv("PATH", kept.empty() ? kDefaultPath : join(kept, ":").c_str(), 1);
    return taken;
}
