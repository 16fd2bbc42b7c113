// silent: silent configuration files and the component-upgrade record (see silent.h).
#include "silent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "kest.h"
#include "kest_location.h"
#include "kest_mode.h"
#include "kest_users.h"
#include "log.h"
#include "pathutil.h"
#include "run_mode.h"
#include "secret.h"
#include "session.h"
#include "strutil.h"
#include "trust.h"
#include "tsd.h"

using session_props::get;
using session_props::has;

namespace {

// A line as it may appear in the log: a secret value masked.
std::string loggable_line(const std::string& line)
{
    std::string name, value;
    if (silent_split_line(line, name, value))
        return name + "=" + secret_log_value(name, value);
    if (secret_is_secret_name(line))
        return "[HIDDEN]";
    return secret_mask_url_passwords(line);
}

// The component-upgrade folder `dir` (silent_record_dir): refused in a root run when another user
// could steer it, and never used through a link at its name (root would create records wherever
// the link leads). Refusals give an error line by `caller`.
bool record_dir_usable(std::string dir, const char* caller)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (!trust_root_folder(caller, "component-upgrade folder", dir).empty())
        return false;
    if (is_link(dir)) {
        error("%s: %s is a symbolic link, not used", caller, dir.c_str());
        return false;
    }
    return true;
}

// The component-upgrade record's name in its folder: the suite family when SUITE_FAMILY is set,
// else the uninstaller component's alias; "" without a product model, an uninstaller or a family.
// Without SUITE_FAMILY a suite never takes the record that another installed suite keeps under the
// same alias (kest_users.h): it keeps the record its use record names, else "<alias>.<SUITE_GUID>"
// (a warning line by `caller` says so, when given).
std::string record_name(session_t* session, const char* caller = nullptr)
{
    Component* uninstaller = session->tsd.products().empty() ? nullptr : uninstaller_comp(session);
    if (!uninstaller)
        return std::string();
    if (has(session, "SUITE_FAMILY"))
        return get(session, "SUITE_FAMILY");
    const std::string alias = uninstaller->alias();
    const std::string dir = silent_record_dir(session);
    const std::string held = kest_held_record(session);
    if (held.size() > dir.size() && held.compare(0, dir.size(), dir) == 0 &&
        held.find('/', dir.size()) == std::string::npos)
        return held.substr(dir.size());
    const std::vector<KestSuiteUser> holders = kest_record_holders(session, dir + alias);
    const std::string guid = get(session, "SUITE_GUID");
    if (holders.empty() || !kest_usable_guid(guid))
        return alias;
    const std::string own = alias + "." + guid;
    if (caller)
        warn("%s: the component-upgrade record %s is %s's; this suite keeps its answers in %s (SUITE_FAMILY names "
             "a record of the suite's own)",
             caller, alias.c_str(), kest_user_names(holders).c_str(), own.c_str());
    return own;
}

// In a root run: the answer file `file` opened only when nobody but root (and the caller of an
// elevated re-run) can have written it or can lead its name elsewhere, the folders on the way
// included (trust_writers.h), with the line that refuses it in `refused` otherwise. Not open, with
// `refused` empty, when it is missing, a folder, or cannot be opened (the callers say so their own
// way).
unique_fd open_answer_file(const std::string& file, std::string& refused)
{
    refused.clear();
    // A folder in place of the file (--silent without a file) holds no answers to read.
    if (is_dir(file))
        return unique_fd();
    const trust_way way{tempfolder_calling_user(), false};
    std::string who = trust_other_writers(file, way);
    unique_fd fd;
    if (who.empty()) {
        // The way to it passed: a link on it is one root or the trusted user made where nobody
        // else could change it.
        fd = unique_fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (!fd.ok())
            return fd;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            who = file + " is not a regular file";
        else if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != way.owner)
            who = "user " + std::to_string(static_cast<unsigned long>(st.st_uid)) + " owns " + file;
        else if (!(who = trust_entry_writers(st, fd.get(), std::string(), trust_groups::engine, way.owner)).empty())
            who += " can write " + file;
    }
    if (!who.empty()) {
        refused = "the answer file " + file + " is refused: " + who;
        fd.reset();
    }
    return fd;
}

// The lines of the answer file `file` (one a line break, the last one without it too); a root run
// reads them only through open_answer_file, and none when it refuses the file (`refused`). A file
// that is there and cannot be opened or read whole gives none, with the reason in `unreadable`: a
// run never goes on as if it had asked for nothing. A missing file and a folder give none.
std::vector<std::string> answer_file_lines(const std::string& file, std::string& refused, std::string& unreadable)
{
    refused.clear();
    unreadable.clear();
    std::vector<std::string> lines;
    if (is_dir(file))
        return lines;
    unique_fd fd = geteuid() == 0 ? open_answer_file(file, refused)
                                  : unique_fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!refused.empty())
        return lines;
    if (!fd.ok()) {
        const int err = errno;
        warn("load_silent_config: cannot open the answer file %s: %s", file.c_str(), log_errno_text(err));
        if (err != ENOENT)
            unreadable = log_errno_text(err);
        return lines;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = fd_read_full(fd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    if (n < 0) {
        const int err = errno;
        warn("load_silent_config: cannot read the answer file %s: %s", file.c_str(), log_errno_text(err));
        unreadable = log_errno_text(err);
        return lines;
    }
    lines = splitString(text, "\n", true);
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Writes the answers `text` to the file `file` that -d names, through its held folder: a file the
// run's user made there is replaced, nothing else ever is. False with an error line.
bool write_answer_file(const std::string& file, const std::string& text)
{
    std::string why;
    const std::string folder = get_dirname(file).empty() ? std::string(".") : get_dirname(file);
    held_folder_rules rules;
    rules.sticky = true;
    rules.trusted = tempfolder_calling_user();
    if (held_folder_hold("save_silent_config", "answer file's folder", folder, rules, why) != HELD_FOLDER_OK) {
        error("save_silent_config: can not open file %s: %s", file.c_str(), why.c_str());
        return false;
    }
    if (!file_replace_own_at(held_folder_find(folder)->fd.get(), get_basename(file), file, text, 0600, why)) {
        error("save_silent_config: can not open file %s: %s", file.c_str(), why.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string silent_answer_file_refusal(const std::string& file)
{
    std::string refused;
    if (geteuid() == 0 && !file.empty())
        open_answer_file(file, refused);
    return refused;
}

std::string silent_duplicate_refusal(const std::string& file)
{
    const std::string folder = get_dirname(file).empty() ? std::string(".") : get_dirname(file);
    held_folder_rules rules;
    rules.sticky = true;
    rules.trusted = tempfolder_calling_user();
    std::string why;
    const held_folder_result held = held_folder_hold("main", "answer file's folder", folder, rules, why);
    if (held == HELD_FOLDER_REFUSED)
        return why;
    // A folder still missing is the save's to find; an entry that stands there must be the run's
    // user's own.
    const held_folder_t* h = held_folder_find(folder);
    struct stat st {};
    if (!h || fstatat(h->fd.get(), get_basename(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::string();
    if (st.st_uid != geteuid())
        return "the answer file " + file + " is refused: user " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
               " owns " + file;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return "the answer file " + file + " is refused: it is not a file";
    return std::string();
}

bool silent_split_line(const std::string& line, std::string& name, std::string& value)
{
    std::string trimmed = trimSpaces(line);
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 >= trimmed.size())
        return false;
    name = trimmed.substr(0, eq);
    value = trimmed.substr(eq + 1);
    return true;
}

std::string silent_record_dir(session_t* session)
{
    std::string base;
    if (!get(session, "KEST_CUSTOM_DB_DIR").empty())
        base = expand_operand(session, std::string("${KEST_CUSTOM_DB_DIR}"), true);
    else
        base = base_user_dir(session);
    return path(base + "/component_upgrade" + "/");
}

std::string silent_record_file(session_t* session)
{
    if (!session)
        return std::string();
    const std::string name = record_name(session);
    return name.empty() ? std::string() : silent_record_dir(session) + name;
}

void silent_remove_record_temps(session_t* session)
{
    silent_remove_record_temps(session, session ? silent_record_file(session) : std::string());
}

void silent_remove_record_temps(session_t* session, const std::string& file)
{
    if (!session || file.empty() || !is_dir(get_dirname(file)) || !record_dir_usable(get_dirname(file), "silent_remove_record_temps"))
        return;
    const std::string base = get_basename(file);
    remove_stale_temps(get_dirname(file), [&base](const std::string& name) { return name == base; });
}

int load_silent_config(session_t* session, bool override)
{
    return load_silent_config(session, override, nullptr);
}

int load_silent_config(session_t* session, bool override, std::string* refused)
{
    print_log("load_silent_config: start");
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    Component* uninstaller = session->tsd.products().empty() ? nullptr : uninstaller_comp(session);
    bool download_list = has(session, "download_list");
    bool download_only = has(session, "download_only");
    bool install = get_kest_mode(session) == KEST_MODE_INSTALL;
    std::string file;
    bool record = false;
    bool record_case = false;

    if (!uninstaller && !download_list) {
        file = get(session, "silent");
        if (file.empty()) {
            print_log("load_silent_config: no silent.cfg specified");
            return 0;
        }
    } else if (!uninstaller) {
        record_case = install;
    } else if (install && !(has(session, "silent") && !download_list)) {
        record_case = true;
    }

    if (record_case && !download_only) {
        file = silent_record_dir(session);
        if (!record_dir_usable(file, "load_silent_config"))
            return 0;
        if (has(session, "SUITE_FAMILY")) {
            file += get(session, "SUITE_FAMILY");
        } else if (uninstaller) {
            print_log("Locating uninstaller component");
            file += record_name(session);
        }
        record = true;
    }

    if (!has(session, "silent"))
        env_set_string(session, std::string("KEST_COMPONENT_UPGRADE_CONFIG_PATH"), file);
    if (file.empty())
        return 0;

    std::string filter_text = get(session, "WHITELIST_CONFIG_OPTIONS");
    print_log("load_silent_config: WHITELIST_CONFIG_OPTIONS = %s", filter_text.c_str());
    std::vector<std::string> filter = splitString(filter_text, ";", false);

    // A record path that names the record directory itself (no family, no uninstaller) reads nothing.
    std::vector<std::string> lines;
    if (record && !is_dir(file)) {
        // The record is read back only when nobody else can have written it.
        lines = trust_read_record_lines(file, "load_silent_config");
    } else if (!record) {
        // Nothing of an answer file another user can write is read, nor expanded.
        std::string untrusted, unreadable;
        lines = answer_file_lines(file, untrusted, unreadable);
        if (!untrusted.empty()) {
            error("load_silent_config: %s", untrusted.c_str());
            if (refused)
                *refused = untrusted;
            return -1;
        }
        if (!unreadable.empty()) {
            error("load_silent_config: the answer file %s cannot be read: %s", file.c_str(), unreadable.c_str());
            if (refused)
                *refused = unreadable;
            return SILENT_UNREADABLE;
        }
    }

    int number = 0;
    bool install_dir_given = false;
    for (const std::string& line : lines) {
        ++number;
        if (line.empty()) {
            print_log("load_silent_config: empty line");
            continue;
        }
        print_log("load_silent_config: parse line '%s'", loggable_line(line).c_str());
        if (line[0] == '#' || string_is_empty(line)) {
            print_log("load_silent_config: empty line or comment");
            continue;
        }
        print_log("load_silent_config: get name of the property");
        std::string name, value;
        if (!silent_split_line(line, name, value)) {
            const std::string shown = loggable_line(trimSpaces(line));
            error("load_silent_config: incorrect line '%s'", shown.c_str());
            if (refused)
                *refused = "line " + std::to_string(number) + " \"" + shown + "\" is not NAME=VALUE with a name and a value";
            return -1;
        }
        if (!filter.empty()) {
            if (std::find(filter.begin(), filter.end(), name) == filter.end()) {
                print_log("property %s is not whitelisted", name.c_str());
                continue;
            }
            print_log("loading whitelisted property %s", name.c_str());
        }
        if (override || !record || !env_exists(session, name)) {
            env_set_string(session, name, value);
            install_dir_given = install_dir_given || name == "KEST_INSTALL_DIR";
            if (!record && name == "INSTALL_MODE")
                env_set_string(session, std::string(KEST_INSTALL_MODE_ASKED), value);
        }
    }

    // KEST_INSTALL_DIR stays as the file names it, a relative name taken from the working folder:
    // the location check walks that name, links and ".." as the system reads them, and a link
    // resolved here would hide whose it is.
    if (install_dir_given)
        env_set_string(session, std::string("KEST_INSTALL_DIR"),
                       kest_named_from_pwd(session, get(session, "KEST_INSTALL_DIR")));
    print_log("load_silent_config: finish");
    return 0;
}

int load_silent_config(session_t* session)
{
    return load_silent_config(session, false);
}

namespace {

// save_silent_config; `asked` says whether KEST_SKIP_SAVE_SILENT_CONFIG may turn it off.
int save_config(session_t* session, bool asked)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    if (asked && get(session, "KEST_SKIP_SAVE_SILENT_CONFIG") == "yes")
        return 0;
    print_log("save_silent_config: started");
    int mode = get_kest_mode(session);
    long long counter = 0;
    bool record = false;
    bool has_duplicate = has(session, "duplicate");
    std::string file = has_duplicate ? get(session, "duplicate") : std::string();

    if (file.empty()) {
        if (mode == KEST_MODE_UNINSTALL) {
            env_set_string(session, std::string("KEST_MODE"), std::string("install"));
            load_silent_config(session, false);
            env_set_string(session, std::string("KEST_MODE"), std::string("uninstall"));
        }
        record = true;
        file = silent_record_dir(session);
        if (!record_dir_usable(file, "save_silent_config"))
            return -1;
        folder_create_exact(file, 0755);
        if (!record_dir_usable(file, "save_silent_config"))
            return -1;
        const std::string name = record_name(session, "save_silent_config");
        if (name.empty()) {
            file.clear();
        } else {
            if (!has(session, "SUITE_FAMILY"))
                print_log("Locating uninstaller component");
            file += name;
        }
    }
    if (file.empty())
        return 0;

    if (!has(session, "__SILENT_INSTALL_PARAMS")) {
        error("save_silent_config: __SILENT_INSTALL_PARAMS is null");
        return -1;
    }
    std::string params = get(session, "__SILENT_INSTALL_PARAMS");
    print_log("save_silent_config: save params %s in file %s", params.c_str(), file.c_str());

    std::vector<std::string> names = splitString(params, ":", false);
    if (has_duplicate && has(session, "download_only")) {
        names.push_back("download_only");
        names.push_back("download_dir");
    }
    const std::string counter_name = "KEST_SUITE_FAMILY_INSTALLED_NUM";
    if (!has_duplicate && std::find(names.begin(), names.end(), counter_name) == names.end())
        names.push_back(counter_name);

    // The record's count is derived from what is installed, never counted up and down (an uninstall
    // cut short after its count-down would count down again at the next one, an install of an
    // installed suite up): the other installed suites whose use records name the record, and this
    // one unless it is being removed. Another installed suite's record stays, whatever the count.
    const std::vector<KestSuiteUser> holders = record ? kest_record_holders(session, file) : std::vector<KestSuiteUser>();
    if (record)
        counter = static_cast<long long>(holders.size()) + (mode == KEST_MODE_UNINSTALL ? 0 : 1);
    std::string list = record ? get(session, "PRODUCTS_STRID_TO_INSTALL") : get(session, "PRODUCTS_ABBR_TO_INSTALL");
    std::string text;
    // Only lines that a load reads back as the same answer are written: a value with a line break
    // would add lines of its own (or make the whole file invalid), and a name that begins with "#"
    // would come back as a comment.
    auto add_line = [&text](const std::string& name, const std::string& value) {
        if (name[0] == '#' || value.find('\n') != std::string::npos) {
            error("save_silent_config: %s can not be saved as one NAME=VALUE line, skipping it", name.c_str());
            return;
        }
        text += name + "=" + value + "\n";
    };
    for (const std::string& name : names) {
        if (!env_exists(session, name))
            continue;
        // A hidden property (a password) never goes into a saved file.
        if (name.find("__HIDE__") != std::string::npos) {
            print_log("save_silent_config: %s is hidden, not saved", name.c_str());
            continue;
        }
        print_log("save_silent_config: get value of the %s", name.c_str());
        std::string value = env_get_string(session, name);
        if (name == "COMPONENTS" && !list.empty())
            continue;
        if (name == counter_name) {
            // The answer file (-d) keeps the count the run has, raised by an install.
            if (!record && !value.empty())
                counter = strtoint(value);
            if (!record && mode == KEST_MODE_INSTALL)
                ++counter;
            else if (!record && mode == KEST_MODE_UNINSTALL)
                --counter;
            value = inttostr(counter);
        }
        if (!value.empty())
            add_line(name, value);
    }
    if (!list.empty())
        add_line("COMPONENTS", list);
    std::string not_selected = get(session, "PRODUCTS_STRID_NOT_TO_INSTALL");
    if (!not_selected.empty() && get(session, "duplicate").empty() && !has(session, "download_only") &&
        !has(session, "download_list"))
        add_line("NOT_SELECTED_COMPONENTS", not_selected);

    // A temporary file of a run killed while it wrote this one goes first.
    const std::string base = get_basename(file);
    remove_stale_temps(get_dirname(file), [&base](const std::string& name) { return name == base; });
    // Owner-only, and renamed into place: a link at the name is replaced, never written through;
    // the answer file replaces only a file of the run's user.
    if (record ? !file_replace(file, text, 0600) : !write_answer_file(file, text)) {
        error("save_silent_config: can not open file");
        return -1;
    }

    if (record && mode == KEST_MODE_UNINSTALL && !holders.empty())
        print_log("save_silent_config: %s stays: %s keeps its answers there too", file.c_str(),
                  kest_user_names(holders).c_str());
    if (record && mode == KEST_MODE_UNINSTALL && counter <= 0 && !has(session, "persistent_history")) {
        // Gone on disk before the suite's settings and marker go: a record that came back after a
        // power cut that took them would stay for good, no uninstall left to remove it.
        if (remove_file_flushed(file) != 0) {
            error("save_silent_config: can not remove %s", file.c_str());
            return -1;
        }
        // Only the record's own folder: the folders above a custom one go with the folder record
        // of the installation (cleanup.h) when it made them, and stay when they were there before.
        const std::string folder = get_dirname(file);
        if (remove_dir_if_empty(folder, 0) == 0)
            flush_dir(get_dirname(folder));
    }
    print_log("save_silent_config: finished");
    return 0;
}

} // namespace

int save_silent_config(session_t* session)
{
    return save_config(session, true);
}

int silent_count_down_record(session_t* session)
{
    if (session && get_kest_mode(session) != KEST_MODE_UNINSTALL) {
        error("silent_count_down_record: not an uninstall, the record stays as it is");
        return -1;
    }
    return save_config(session, false);
}

int component_verification(session_t* session)
{
    print_log("component_verification: started");
    if (!session) {
        LOG_NULL_PARAM();
        return 0;
    }
    std::vector<Component*> leaves = session->tsd.components();
    std::vector<std::string> invalid;
    for (const std::string& name : splitString(get(session, "COMPONENTS"), ";", false)) {
        if (name == "ALL" || name == "DEFAULTS")
            continue;
        bool known = std::any_of(leaves.begin(), leaves.end(), [&](Component* leaf) {
            return leaf && (leaf->m_string_id == name || leaf->m_abbr == name);
        });
        if (!known)
            invalid.push_back(name);
    }
    if (!invalid.empty()) {
        env_set_string(session, std::string("KEST_STARTUP_ERROR"), get(session, "invalid_components") + join(invalid, ";"));
        env_set_string(session, std::string("TSD_INIT_DONE"), std::string("no"));
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("4"));
    } else {
        env_set_string(session, std::string("TSD_INIT_DONE"), std::string("yes"));
        env_remove(session, std::string("KEST_STARTUP_ERROR"), false);
    }
    print_log("component_verification: finished");
    return 0;
}
