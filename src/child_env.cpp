// child_env: the cleaned environment of a root run's programs (see child_env.h).
#include "child_env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

} // namespace

const std::vector<child_env_name>& child_env_unsafe_names()
{
    static const std::vector<child_env_name> names = {
        // tar: options of every run (--checkpoint-action=exec=... runs a command), the archive
        {"TAR_OPTIONS", "tar"},
        {"TAPE", "tar"},
        // the compressors tar and the scriptlets start: options of every run
        {"GZIP", "gzip"},
        {"BZIP", "bzip2"},
        {"BZIP2", "bzip2"},
        {"XZ_OPT", "xz"},
        {"XZ_DEFAULTS", "xz"},
        {"ZSTD_CLEVEL", "zstd"},
        {"ZSTD_NBTHREADS", "zstd"},
        // the shell of every command, shell plug-in and scriptlet: start-up files, options, the
        // words it splits at, the trace it writes, functions exported by name
        {"ENV", "sh"},
        {"BASH_ENV", "bash"},
        {"SHELLOPTS", "bash"},
        {"BASHOPTS", "bash"},
        {"CDPATH", "sh"},
        {"GLOBIGNORE", "bash"},
        {"IFS", "sh"},
        {"PS4", "sh"},
        {"BASH_XTRACEFD", "bash"},
        {"EXECIGNORE", "bash"},
        {"BASH_LOADABLES_PATH", "bash"},
        {"BASH_FUNC_*", "bash"},
        // awk (the package's check.awk): where it finds sources and extensions
        {"AWKPATH", "awk"},
        {"AWKLIBPATH", "awk"},
        // the rpm tool's scriptlets: the interpreters they run and the Lua the tool embeds
        {"LUA_*", "rpm"},
        {"PERL5LIB", "perl"},
        {"PERL5OPT", "perl"},
        {"PERLLIB", "perl"},
        {"PERL5DB", "perl"},
        {"PERLIO_DEBUG", "perl"},
        {"PYTHONPATH", "python"},
        {"PYTHONHOME", "python"},
        {"PYTHONSTARTUP", "python"},
        {"PYTHONUSERBASE", "python"},
        {"PYTHONINSPECT", "python"},
        {"RUBYLIB", "ruby"},
        {"RUBYOPT", "ruby"},
        {"JAVA_TOOL_OPTIONS", "java"},
        // wget (the network classes for plug-ins): its start-up file can name a program to run
        {"WGETRC", "wget"},
        {"SYSTEM_WGETRC", "wget"},
        // the dynamic loader of every program: libraries loaded first, audit modules, the search
        // path; and the C library's character-set converters
        {"LD_*", "ld.so"},
        {"GCONV_PATH", "libc"},
        // the LDAP library the transfer library loads: its configuration files (ldaprc in the
        // working folder among them) and options
        {"LDAP*", "libldap"},
    };
    return names;
}

bool child_env_is_unsafe(const std::string& name, const std::string& value)
{
    // An exported shell function is a variable whose value is a function's text.
    if (has_prefix(value, "() {"))
        return true;
    for (const child_env_name& entry : child_env_unsafe_names()) {
        const std::string listed = entry.name;
        if (!listed.empty() && listed.back() == '*' ? has_prefix(name, listed.substr(0, listed.size() - 1))
                                                     : name == listed)
            return true;
    }
    return false;
}

std::vector<std::string> child_env_clean(uid_t trusted)
{
    std::vector<std::string> taken;
    if (geteuid() != 0)
        return taken;
    std::vector<std::string> unsafe;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq)
            continue;
        const std::string name(*entry, static_cast<size_t>(eq - *entry));
        if (child_env_is_unsafe(name, eq + 1))
            unsafe.push_back(name);
    }
    for (const std::string& name : unsafe) {
        unsetenv(name.c_str());
        taken.push_back(name);
    }
    // Nor does the LDAP library read a configuration file of its own: "ldaprc" in the working
    // folder, which another user may write.
    setenv("LDAPNOINIT", "1", 1);

    const char* path = getenv("PATH");
    if (!path)
        return taken;
    const trust_way way{trusted, false};
    std::vector<std::string> kept;
    for (const std::string& folder : splitString(path, ":", true)) {
        // An empty or relative folder is the working folder's; a missing one anybody may make first.
        if (folder.empty() || folder[0] != '/' || !is_dir(folder) || !trust_other_writers(folder, way).empty())
            taken.push_back("PATH: " + (folder.empty() ? std::string("(the working folder)") : folder));
        else
            kept.push_back(folder);
    }
    if (kept.size() != splitString(path, ":", true).size())
        setenv("PATH", kept.empty() ? kDefaultPath : join(kept, ":").c_str(), 1);
    return taken;
}
