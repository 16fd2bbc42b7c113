// kest: installing and removing components, and the install and uninstall loops (see kest.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions.h"
#include "cleanup.h"
#include "contents.h"
#include "contents_files.h"
#include "contents_rpm.h"
#include "datadir.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "kest_mode.h"
#include "kest_stats.h"
#include "kest_users.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "run_mode.h"
#include "session.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"
#include "trusted_path.h"
#include "tsd.h"
#include "wizard.h"

using session_props::expand;
using session_props::get;
using session_props::has;
using session_props::set;

namespace {

// The description install_component wrote last, so that the next component can tell it from a
// description somebody else (a provider) left.
const char kOwnDescription[] = "KEST_INSTALL_COMPONENT_DESCRIPTION";

// Whether the component is in the run's list `list`.
bool noted(session_t* session, const char* list, const Component* component)
{
    return (";" + get(session, list)).find(";" + component->m_abbr + ";") != std::string::npos;
}

// Notes the component in the run's list `list` ("abbr;abbr;"), once.
void note_in(session_t* session, const char* list, const Component* component)
{
    if (!noted(session, list, component))
        env_set_string_internal(&session->env, list, get(session, list) + component->m_abbr + ";", true);
}

// Takes the component out of the run's list `list`.
void note_out(session_t* session, const char* list, const Component* component)
{
    const std::string text = ";" + get(session, list);
    const std::string entry = ";" + component->m_abbr + ";";
    const size_t at = text.find(entry);
    if (at != std::string::npos)
        env_set_string_internal(&session->env, list, (text.substr(0, at) + text.substr(at + entry.size() - 1)).substr(1),
                                true);
}

// Notes that this run handed the component to its provider (or installed one without a provider).
void note_handed_over(session_t* session, const Component* component)
{
    note_in(session, KEST_RUN_HANDED_OVER, component);
}

// Whether this run handed the component to its provider.
bool handed_over(session_t* session, const Component* component)
{
    return (";" + get(session, KEST_RUN_HANDED_OVER)).find(";" + component->m_abbr + ";") != std::string::npos;
}

// Whether a rollback that starts now takes back something this run installed: a component it
// handed to its provider that the rollback's removal takes (installed now, as it was not before).
// A failure that wrote nothing (a refused folder or package, a failed install its provider took
// back, an rpm tool's install that left the rpm database as it found it) leaves none.
bool run_installed_something(session_t* session, const std::vector<Component*>& list)
{
    return std::any_of(list.begin(), list.end(), [session](Component* component) {
        const ContentsItem* item = kest_installed_item(component);
        const auto* rpm = dynamic_cast<const ContentsProviderRpm*>(component->provider());
        return handed_over(session, component) && item && !(rpm && rpm->untouched(item->m_file)) &&
               component->uninstallCondition();
    });
}

// The status text of a provider's code: the expansion of "${<prefix><code>}" (`what` names the
// kind in the log line). A string table cannot define a name with "-" in it (setting a property
// turns "-" into "_"), so the text of a negative code is also looked up under the name the table
// stores it as, "<prefix>_<digits>".
std::string status_message(session_t* session, const std::string& prefix, const char* what, int code, const char* who)
{
    const std::string key = "${" + prefix + inttostr(code) + "}";
    print_log("%s: getting component %s status using %s variable", who, what, key.c_str());
    std::string message = expand(session, key);
    if (message.empty() && code < 0)
        message = expand(session, "${" + prefix + "_" + inttostr(-static_cast<long long>(code)) + "}");
    return message;
}

// A counter kept in a property: its leading decimal number as a 32-bit signed integer.
int counter_value(session_t* session, const char* name)
{
    return static_cast<int32_t>(std::atol(get(session, name).c_str()));
}

// The name the media configuration gave, without the state marks the model adds for display.
std::string shown_name(const Component* component)
{
    return component->m_plain_name.empty() ? component->m_name : component->m_plain_name;
}

// Whether the product's Name goes before the component's in progress texts.
Component* named_product(session_t* session, Component* component)
{
    return component->m_parent && get(session, "SHOW_PRODUCT_NAME") == "yes" ? component->m_parent : nullptr;
}

// KEST_STATUS_TEXT for a graphical front end: the expanded prefix, then "<product>: " when asked,
// then the component's name.
void publish_status(session_t* session, Component* component, const char* prefix_property)
{
    std::string text = expand(session, get(session, prefix_property));
    if (Component* product = named_product(session, component))
        text += product->m_name + ": ";
    set(session, "KEST_STATUS_TEXT", text + shown_name(component));
}

// Progress lines go to the terminal for components shown there, never in a graphical run.
bool terminal_verbose(session_t* session, Component* component)
{
    return (component->getVerboseMode() & 1) != 0 && !is_gui_mode(session);
}

// The interrupt disposition the loops put back when they end normally.
void restore_interrupts()
{
    actions_install_sigint(actions_sigint_handler ? actions_sigint_handler : SIG_DFL);
}

// One component's step with SIGINT held back: the loops ignore it, and the programs the step
// starts inherit that, so the step runs to its end; blocked as well, an interrupt that comes
// meanwhile waits (the system keeps a blocked signal even while it is ignored), and is asked about
// once the step is done, as an interrupt at any other moment is (actions_sigint_handler: "Yes"
// ends the run as cancelled, "No" goes on with the next component). Before it asks, an uninstall
// whose removal has begun and that leaves a package of the suite installed makes the suite's
// marker again (kest_end_removal), as the end of a cancelled removal does, and its use record
// follows what the removal took: the answer may end the run at once.
class HeldInterrupt {
public:
    explicit HeldInterrupt(session_t* session) : m_session(session)
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigprocmask(SIG_BLOCK, &m_set, &m_old);
    }
    ~HeldInterrupt()
    {
        const struct timespec now {};
        const bool came = sigtimedwait(&m_set, nullptr, &now) == SIGINT;
        sigprocmask(SIG_SETMASK, &m_old, nullptr);
        if (!came)
            return;
        print_log("kest: an interrupt came during the component's step, asked about now");
        if (kest_suite_recorded(m_session) == 1) {
            const std::string marker = kest_end_removal(m_session);
            if (!marker.empty())
                error("kest: %s cannot be made again before the interrupt is asked about", marker.c_str());
            // The use record no longer names what the removal took: the answer may end the run.
            if (get_kest_mode(m_session) == KEST_MODE_UNINSTALL &&
                !kest_drop_uses(m_session, get(m_session, KEST_RUN_REMOVED)))
                error("kest: the use record cannot be written before the interrupt is asked about");
        }
        if (actions_sigint_handler)
            actions_sigint_handler(SIGINT);
    }
    HeldInterrupt(const HeldInterrupt&) = delete;
    HeldInterrupt& operator=(const HeldInterrupt&) = delete;

private:
    session_t* m_session;
    sigset_t m_set;
    sigset_t m_old;
};

// The end both loops share: the interrupt handler back, a last handshake, a requested rollback
// marked as done (`rolled_back` "yes" unless it is "no"), and the run's seconds for the statistics.
void finish_loop(session_t* session, const char* rolled_back, const char* seconds, time_t start)
{
    restore_interrupts();
    kest_handle_close_request(session);
    if (get(session, "KEST_ROLLBACK") == "1") {
        set(session, "KEST_ROLLBACK", "2");
        if (get(session, rolled_back) != "no")
            set(session, rolled_back, "yes");
    }
    env_set_string_internal(&session->env, seconds, inttostr(::time(nullptr) - start), false);
}

// The probe file of `dir`: an unnamed file (O_TMPFILE), so that not even a killed run can leave it
// behind. Where the file system cannot make one, a file ".kest_probe.XXXXXX" that loses its name
// as soon as it is made; one that a run killed in that moment left (nobody holds it) goes first.
unique_fd make_probe(const std::string& dir)
{
    unique_fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.ok() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    remove_stale_temps(dir, [](const std::string& base) { return base == ".kest_probe"; });
    std::string name = dir + "/.kest_probe.XXXXXX";
    fd = unique_fd(::mkostemp(&name[0], O_CLOEXEC));
    if (fd.ok()) {
        // Held while it has its name, so that another run's clean-up leaves it alone.
        (void)!::flock(fd.get(), LOCK_EX | LOCK_NB);
        ::unlink(name.c_str());
    }
    return fd;
}

} // namespace

// Every component the engine unpacks itself is removed before it is installed again, so that a
// repair cut short leaves it removed and recorded for the next run, never half over itself.
bool kest_removed_before_repair(session_t* session, Component* component)
{
    if (!session || !component)
        return false;
    if (contents_install_mode(session) == "NONRPM")
        return true;
    const ContentsProvider* provider = component->provider();
    return provider && provider->m_type == "tgz";
}

bool kest_probe_free_space(const std::string& dir, long long size_mb, const char* caller)
{
    return kest_probe_free_bytes(dir, size_mb > 0 ? size_mb * 1048576 : 0, caller);
}

bool kest_probe_free_bytes(const std::string& dir, long long size, const char* caller)
{
    unique_fd fd = make_probe(dir);
    if (!fd.ok()) {
        LOG_CALL_FAILED(LogLevel::ordinary, errno, "%s: can't create a probe file in '%s': %s", caller, dir.c_str());
        return false;
    }
    if (size <= 0)
        return true;
    const off_t bytes = static_cast<off_t>(size);
    int rc = 0;
    // A size beyond what the file system has free fails without filling it up for everybody else
    // first; below that the reservation itself decides (quotas, reserved blocks).
    struct statvfs fs;
    if (::fstatvfs(fd.get(), &fs) == 0 && fs.f_frsize > 0) {
        const unsigned long long blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
        if (static_cast<unsigned long long>(bytes) / fs.f_frsize > blocks)
            rc = ENOSPC;
    }
    if (rc == 0)
        rc = ::posix_fallocate(fd.get(), 0, bytes);
    if (rc == EOPNOTSUPP || rc == ENOSYS) {
        // A file system that can't reserve gets the bytes written.
        static const std::string block(1048576, '\0');
        rc = 0;
        for (off_t written = 0; written < bytes && rc == 0;) {
            const size_t part = static_cast<size_t>(std::min<off_t>(bytes - written, static_cast<off_t>(block.size())));
            if (fd_write_all(fd.get(), block.data(), part) != part)
                rc = errno ? errno : EIO;
            written += static_cast<off_t>(part);
        }
    }
    if (rc != 0) {
        // Whole megabytes as the component probes have always said them.
        if (size % 1048576 == 0)
            LOG_CALL_FAILED(LogLevel::ordinary, rc, "%s: probe of %lld MB in '%s' failed: %s", caller, size / 1048576,
                            dir.c_str());
        else
            LOG_CALL_FAILED(LogLevel::ordinary, rc, "%s: probe of %lld bytes in '%s' failed: %s", caller, size,
                            dir.c_str());
        return false;
    }
    return true;
}

namespace {

// Whether a provider's code is a success.
bool provider_succeeded(int code)
{
    return code == CONTENTS_OK || code == CONTENTS_OK_TOO;
}

// The class of a failing provider code: an error above CONTENTS_ERROR_ABOVE and for the general
// failures, a warning for the rest.
const char* failure_class(int code)
{
    const bool error = code > CONTENTS_ERROR_ABOVE || code == CONTENTS_FAILED || code == CONTENTS_TOOL_FAILED;
    return error ? KEST_EXIT_ERROR : KEST_EXIT_WARNING;
}

// Whether a component left a failure class in KEST_EXIT_CODE.
bool failed_class(const std::string& code)
{
    return code == KEST_EXIT_ERROR || code == KEST_EXIT_WARNING;
}

// Forgets a description that install_component wrote for an earlier component; one that anybody
// else wrote stays.
void forget_own_description(session_t* session)
{
    const std::string own = env_get_string_internal(&session->env, kOwnDescription);
    if (own.empty())
        return;
    if (get(session, "INSTALLATION_ERROR_DESCRIPTION") == own)
        set(session, "INSTALLATION_ERROR_DESCRIPTION", std::string());
    env_set_string_internal(&session->env, kOwnDescription, std::string(), true);
}

// Removes the component's package through its provider: the one the medium names and, in an
// uninstall, every other version the records hold under its package name (a medium of another
// version, an upgrade cut short), each once. The provider's code of the last removal; a failure
// ends the walk.
int remove_packages(session_t* session, Component* component, ContentsProvider* provider)
{
    const std::string& name = component->m_rpm_product_code;
    const std::string& file = component->m_nonrpm_product_code;
    const bool any_version = get_kest_mode(session) == KEST_MODE_UNINSTALL;
    std::vector<std::string> done{file};
    ContentsItem* other = any_version ? contents_find_by_package_name(provider, name, done) : nullptr;
    int code = 0;
    // The medium's own package as ever; beside other versions by its file alone (the name would
    // find any of them), and only when the records hold it.
    if (!other)
        code = provider->uninstallFile(name, file, std::string());
    else if (provider->findItem(std::string(), file, std::string()))
        code = provider->uninstallFile(std::string(), file, std::string());
    for (; provider_succeeded(code) && other; other = contents_find_by_package_name(provider, name, done)) {
        const std::string installed = other->m_file;
        done.push_back(installed);
        print_log("uninstall_component: %s of component %s is installed (the medium carries %s): removed by its "
                  "package name %s",
                  installed.c_str(), component->m_abbr.c_str(), file.c_str(), name.c_str());
        // By its file alone: the name would find any version.
        code = provider->uninstallFile(std::string(), installed, std::string());
    }
    return code;
}

// The folders a component's step writes in: where it goes (or is), its provider's database (none
// for the rpm tool's) and the installer data directory. A flush_batch made of them flushes once
// where they share a file system that commits in order.
std::vector<std::string> step_folders(session_t* session, Component* component, const std::string& dir)
{
    ContentsProvider* provider = component->provider();
    return {dir, base_user_dir(session), provider ? provider->getDBDir() : std::string()};
}

// The line that refuses the first install folder, as the records name it, that the uninstall
// loop's removals would work in (kest_removal_folder_refusal): the folder of each component's
// installed package and, in an uninstall, of every other version recorded under its name; "" when
// none is refused.
std::string refused_removal_folder(session_t* session, int mode)
{
    for (Component* component : session->tsd.getComponentsByDependencies(true)) {
        ContentsProvider* provider = component->provider();
        if (!provider || !component->uninstallCondition())
            continue;
        std::vector<const ContentsItem*> items;
        if (const ContentsItem* item = kest_installed_item(component))
            items.push_back(item);
        std::vector<std::string> done{component->m_nonrpm_product_code};
        while (const ContentsItem* other = mode == KEST_MODE_UNINSTALL
                                               ? contents_find_by_package_name(provider, component->m_rpm_product_code, done)
                                               : nullptr) {
            items.push_back(other);
            done.push_back(other->m_file);
        }
        for (const ContentsItem* item : items) {
            const std::string line = kest_removal_folder_refusal("kest_uninstall_selected_products", item->m_location);
            if (!line.empty())
                return line;
        }
    }
    return std::string();
}

// Removes one component; its provider's code (0 without a provider).
int remove_component(session_t* session, Component* component)
{
    // A SIGTERM or SIGHUP ends the run only once the component is removed.
    termination_hold hold;
    const ContentsItem* item = kest_installed_item(component);
    const flush_batch flushes(step_folders(session, component,
                                           item ? item->m_location
                                                : path(component->m_install_dir + "/" + component->m_install_subdir)));
    const bool verbose = terminal_verbose(session, component);
    if (verbose)
        print_string(expand(session, "${install_component_uninstalling}") + " " + shown_name(component) + " " +
                     expand(session, "${install_component_component}") + "...");

    ContentsProvider* provider = component->provider();
    auto* rpm = dynamic_cast<ContentsProviderRpm*>(provider);
    const size_t cut_before = rpm ? rpm->erases_not_finished().size() : 0;
    const int code = provider ? remove_packages(session, component, provider) : 0;

    // The removal may have taken the working directory away: stand on its nearest existing ancestor.
    const std::string cwd = existing_working_dir(get(session, "PWD"));
    (void)::chdir(cwd.c_str());
    set(session, "PWD", cwd);

    const bool success = provider_succeeded(code);
    // What the records say decides what the run reports: a removal that failed once the package
    // was off the records (a removal scriptlet that failed) removed the component all the same.
    const bool removed = success || (provider && !kest_installed_item(component) &&
                                     !(get_kest_mode(session) == KEST_MODE_UNINSTALL &&
                                       contents_find_by_package_name(provider, component->m_rpm_product_code, {})));
    std::string message;
    if (removed) {
        env_set_string_internal(&session->env, KEST_RUN_CHANGED, "yes", true);
        note_in(session, KEST_RUN_REMOVED, component);
        if (get_kest_mode(session) == KEST_MODE_MODIFY && !has(session, "KEST_ROLLBACK"))
            kest_reinstall_removed(session, component);
    }
    if (removed && !success)
        warn("uninstall_component: the removal of %s reported a failure (code %d), but its package is no longer "
             "recorded: it is removed",
             component->m_abbr.c_str(), code);
    if (success) {
        if (verbose)
            print_string(expand(session, "${install_component_done}") + "\n");
    } else {
        message = status_message(session, "component_uninstallation_status_message_", "uninstallation", code,
                                 "uninstall_component");
        if (message.empty())
            message = expand(session, "${component_installation_status_message_51}");
        if (verbose)
            print_string(message + "\n");
    }
    // What failed is named at the end of the run, whatever the terminal showed: a removal that
    // failed, or one whose package went all the same but whose provider says what failed (a
    // scriptlet).
    const std::string description = provider && !success ? provider->getErrorDescription() : std::string();
    // An erase of the rpm tool that removed files of the package but left it in the rpm database
    // failed only in part: the end of the loop names its removal as not finished, which the next
    // run finishes (kest_note_steps_left).
    const bool unfinished = rpm && rpm->erases_not_finished().size() > cut_before;
    // The reinstall record marks it, as a removal cut short is marked: a run of either media installs
    // the package again (the tool's verification finds it not whole), the next uninstall erases it.
    std::string unrecorded;
    if (unfinished && !kest_record_reinstall(session, {component}, unrecorded)) {
        error("uninstall_component: %s", unrecorded.c_str());
        kest_note_failed(session, shown_name(component) + " is not removed: " + unrecorded);
    }
    if (!removed && !unfinished)
        kest_note_failed(session, shown_name(component) + " is not removed: " +
                                      (!description.empty() ? description
                                       : !message.empty()   ? message
                                                            : "its removal failed (code " + inttostr(code) + ")"));
    else if (!description.empty())
        kest_note_failed(session, shown_name(component) + " is removed, but " + description);
    if (verbose)
        print_dashes();
    kest_add_unit_statistics(session, component, "uninstall", removed ? "success" : "fail", inttostr(code), message);
    return code;
}

// A component whose package other installed suites use: the package stays theirs, and this suite
// gives it up (its client entry in "shared.db" too, unless one of them recorded the same client
// under the same key, which the entry then stands for). Said in the log and on a terminal. False,
// nothing given up, when the client entry cannot be taken out.
bool keep_for_other_suites(session_t* session, Component* component, const std::vector<KestSuiteUser>& users)
{
    const bool same_client =
        std::any_of(users.begin(), users.end(), [](const KestSuiteUser& user) { return user.same_client; });
    if (!same_client && component->release() < 0)
        return false;
    note_in(session, KEST_RUN_REMOVED, component);
    note_in(session, KEST_RUN_GIVEN_UP, component);
    const std::string names = kest_user_names(users);
    print_log("kest_uninstall_selected_products: %s stays installed: %s uses its package %s too",
              component->m_abbr.c_str(), names.c_str(), component->m_nonrpm_product_code.c_str());
    if (!is_gui_mode(session))
        print_string(shown_name(component) + " stays installed: " + names + (users.size() > 1 ? " use" : " uses") +
                     " it too.\n");
    return true;
}

// The uninstall loop stops at a record it could not read (the pre-read found it whole, a read
// since failed: which packages other suites use, what is installed, is not known) or at a client
// entry in "shared.db" it could not take out: the run ends with an error naming it, and the suite
// keeps its settings (and its marker, while a package of it is recorded), so that the next
// uninstall finishes the removal. True when the loop stopped.
bool removal_stops(session_t* session, bool client_kept)
{
    std::string reason = trust_refused_record();
    if (reason.empty() && client_kept)
        reason = "the file " + base_user_dir(session) + "/db/shared.db cannot be written";
    if (reason.empty())
        return false;
    error("kest_uninstall_selected_products: the removal stops: %s", reason.c_str());
    set(session, KEST_SUITE_END_KEPT, "yes");
    wizard_end_run(session, reason);
    return true;
}

// An installed component whose package other installed suites use: the install uses their
// installation of it, and says so in the log and on a terminal.
void tell_used_by_other_suites(session_t* session, Component* component)
{
    const std::vector<KestSuiteUser> users = kest_other_users(session, component);
    if (users.empty())
        return;
    const std::string names = kest_user_names(users);
    print_log("kest_install_selected_products: %s is installed already: its package %s is %s's too, and stays "
              "installed while any of them is",
              component->m_abbr.c_str(), component->m_nonrpm_product_code.c_str(), names.c_str());
    if (!is_gui_mode(session))
        print_string(shown_name(component) + " is installed already, for " + names + ": this suite uses it too.\n");
}

// The client records of the shared components whose packages are in place at the components' own
// versions follow them (shared_component_follow): the other suites' clients of an upgraded package
// move to its new version. A "shared.db" that cannot be written fails the run at its end.
void follow_shared_packages(session_t* session, const std::vector<Component*>& components)
{
    for (Component* component : components) {
        const ContentsItem* item = component->m_shared.empty() ? nullptr : kest_installed_item(component);
        if (item && item->m_file == component->m_nonrpm_product_code && shared_component_follow(*component) != 0)
            set(session, KEST_RUN_UNWRITTEN, base_user_dir(session) + "/db/shared.db");
    }
}


// The rank of a class when the install loop keeps the worst of a run: error over warning over
// cancel over anything else (0).
int severity(const std::string& code)
{
    if (code == KEST_EXIT_ERROR)
        return 3;
    if (code == KEST_EXIT_WARNING)
        return 2;
    if (code == KEST_EXIT_CANCEL)
        return 1;
    return 0;
}

// The places in the dependency order of the components whose install waits for the others that do
// not depend on them (the rpm tool's upgrades, "2,5"): decided at the install loop's first entry and kept for the entries that follow a
// failure's answer, so that the loop's cursor names the same component in each.
constexpr char kUpgradesLast[] = "KEST_RUN_UPGRADES_LAST";

// The leaves in the order the install loop takes them: their dependency order, except that with
// the rpm tool a package that upgrades an earlier version waits as long as its dependents allow.
// The tool's upgrade replaces the earlier package for good (it keeps no copy), so it goes after
// every component that does not depend on it (a failure there is taken back while the earlier
// version is still installed) and before every one that does (a dependent's POSTIN finds the new
// version, as in the engine's own unpacking); the upgrades keep their dependency order among
// themselves.
std::vector<Component*> install_order(session_t* session, TSD& tsd, const std::vector<Component*>& leaves,
                                      bool first_entry)
{
    std::vector<std::string> last;
    if (first_entry) {
        for (size_t i = 0; i < leaves.size(); ++i)
            if (leaves[i]->installCondition() && kest_install_upgrades(session, leaves[i]))
                last.push_back(std::to_string(i));
        env_set_string_internal(&session->env, kUpgradesLast, join(last, ","), true);
    } else {
        last = splitString(env_get_string_internal(&session->env, kUpgradesLast), ",", false);
    }
    if (last.empty())
        return leaves;
    std::vector<bool> upgrade(leaves.size(), false);
    for (size_t i = 0; i < leaves.size(); ++i)
        upgrade[i] = std::find(last.begin(), last.end(), std::to_string(i)) != last.end();
    // The upgrades each other leaf waits for: those among what it depends on, at any depth.
    std::vector<std::vector<size_t>> waits(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
        if (upgrade[i])
            continue;
        for (Component* needed : tsd.getComponentsByDependencies(leaves[i], true))
            for (size_t j = 0; j < leaves.size(); ++j)
                if (upgrade[j] && leaves[j] == needed && j != i)
                    waits[i].push_back(j);
    }
    // Each turn takes the first other leaf whose upgrades are in, else the first upgrade left: a
    // leaf the upgrade needs comes before it in the dependency order, and waits for no later one.
    std::vector<Component*> order;
    std::vector<bool> taken(leaves.size(), false);
    while (order.size() < leaves.size()) {
        size_t next = leaves.size();
        for (size_t i = 0; i < leaves.size() && next == leaves.size(); ++i)
            if (!taken[i] && !upgrade[i] &&
                std::all_of(waits[i].begin(), waits[i].end(), [&taken](size_t j) { return taken[j]; }))
                next = i;
        for (size_t i = 0; i < leaves.size() && next == leaves.size(); ++i)
            if (!taken[i] && upgrade[i])
                next = i;
        if (next == leaves.size())
            break;
        taken[next] = true;
        order.push_back(leaves[next]);
    }
    print_log("install_order: %zu upgrade(s) of the rpm tool come after the components that do not depend on them",
              last.size());
    return order;
}

} // namespace

int install_component(session_t* session, Component* component)
{
    if (!session || !component) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    // A SIGTERM or SIGHUP ends the run only once the component is installed, or undone.
    termination_hold hold;
    // What the install writes lasts at its end, with one flush where its folders allow it.
    const flush_batch flushes(step_folders(
        session, component, path(component->m_install_dir + "/" + component->m_install_subdir)));
    const bool gui = is_gui_mode(session);
    const bool verbose = terminal_verbose(session, component);
    Component* shown_product = named_product(session, component);
    if (verbose) {
        std::string line = expand(session, "${install_component_installing}") + " ";
        if (shown_product)
            line += shown_product->m_name + ": ";
        print_string(line + shown_name(component) + " " + expand(session, "${install_component_component}") + "...");
    }
    forget_own_description(session);

    const std::string package =
        expand(session, component->m_rpm_file_dir) + "/" + component->m_nonrpm_product_code;
    const std::string install_dir = path(component->m_install_dir + "/" + component->m_install_subdir);
    print_log("install_component: component %x, rpm name %s - %s",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(component)), package.c_str(), install_dir.c_str());
    if (!file_exists(package)) {
        set(session, "KEST_EXIT_CODE", KEST_EXIT_ERROR);
        print_log("install_component: rpm file not found, exiting...");
        return -1;
    }

    // The probe file gets a unique name of its own, so nothing planted at a known name is touched.
    const std::string probe_dir = install_dir == "/" ? get(session, "tmp_dir") : install_dir;
    // What the run may make above the install folder and for its records is named in the suite's
    // folder record before it is made, so that a run killed before its end leaves none unnamed.
    // A record that cannot be written fails the component before anything is made.
    const bool unrecorded = cleanup_record_folders_to_make(session, get(session, "KEST_INSTALL_DIR"), install_dir) != 0;
    // The install directory and parents made here; a package that fails to install takes them along.
    std::vector<std::string> made;
    // Reached under the link rule: a link another user can have put on the way is not followed,
    // so nothing is probed, unpacked, run or recorded where it leads. A folder that cannot be made
    // fails the probe below.
    std::string real;
    std::string why;
    // The line that refuses the folder, shown under the component's line.
    std::string refusal;
    bool refused = true;
    if (unrecorded) {
        error("install_component: the folder record cannot be written: nothing is installed");
    } else if (trusted_path_open(install_dir, real, why, nullptr, &made) == TRUSTED_PATH_REFUSED) {
        error("install_component: %s: nothing is installed", why.c_str());
        refusal = "the install folder " + install_dir + " is refused: " + why;
    } else {
        refused = false;
    }
    if (!refused && geteuid() == 0) {
        // A folder missing at the location check may have been made since by another user in a
        // sticky folder such as /tmp: root unpacks and runs scriptlets here, so the way is checked
        // again now that it is made (an entry of root's in a sticky folder stays root's).
        const std::string who = trust_other_writers(install_dir);
        if (!who.empty())
            refusal = trust_refuse_folder("install_component", "install folder", install_dir, who);
        refused = !refusal.empty();
    }
    print_log("install_component: testing free space with %d MB in '%s'", component->m_size, probe_dir.c_str());
    int code = 0;
    bool provider_failed = false;
    if (refused) {
        code = -1;
        provider_failed = true;
    } else if (!kest_probe_free_space(probe_dir, component->m_size, "install_component")) {
        error("install_component: not enough space to install component \"%s\"", component->m_name.c_str());
        code = is_writable(install_dir) ? CONTENTS_ERROR_NO_ROOM : CONTENTS_ERROR_NO_ROOM_READ_ONLY;
    } else if (ContentsProvider* provider = component->provider()) {
        note_handed_over(session, component);
        env_set_string_internal(&session->env, KEST_COMPONENT_DIR_MADE, made.empty() ? std::string() : install_dir,
                                true);
        code = provider->installFile(package, install_dir, component->m_rpm_product_code);
        env_set_string_internal(&session->env, KEST_COMPONENT_DIR_MADE, std::string(), true);
        provider_failed = !provider_succeeded(code);
    } else if (!component->m_type.empty()) {
        // A package kind that no contents provider handles (one the engine does not know, or whose
        // provider library could not be loaded: the log says why) installs nothing: the package's
        // mistake, never a success.
        refusal = "its package kind \"" + component->m_type + "\" is one that no contents provider handles";
        error("install_component: %s %s", component->m_abbr.c_str(), refusal.c_str());
        code = -1;
        provider_failed = true;
    } else {
        note_handed_over(session, component);
    }

    const bool success = provider_succeeded(code) || expand(session, component->m_install_status) == "0";
    // No room, whether the probe or the provider found it.
    const bool no_room = code == CONTENTS_ERROR_NO_ROOM || code == CONTENTS_ERROR_NO_ROOM_READ_ONLY;
    // What the run made for a component it did not install goes again, the space probe's folder too.
    if (provider_failed || !success)
        remove_made_dirs(made);
    if (success) {
        env_set_string_internal(&session->env, KEST_RUN_CHANGED, "yes", true);
        // Installed again after a removal of this run (a repair's): the suite's once more.
        note_out(session, KEST_RUN_REMOVED, component);
        if (verbose) {
            print_string(expand(session, "${install_component_done}") + "\n");
            print_dashes();
        }
    } else {
        std::string message = status_message(session, "component_installation_status_message_", "installation", code,
                                             "install_component");
        set(session, "INSTALLATION_ERROR_MESSAGE", message);
        if (message.empty())
            message = expand(session, "${install_component_failed}");

        const std::string installing = get(session, "install_component_installing");
        const std::string product_part = component->m_parent ? component->m_parent->m_name + " - " : std::string();
        if (get(session, "INSTALLATION_ERROR_DESCRIPTION").empty()) {
            const std::string description =
                installing + " " + product_part + "<b>" + component->m_name + "</b>" + ":" + message;
            set(session, "INSTALLATION_ERROR_DESCRIPTION", description);
            env_set_string_internal(&session->env, kOwnDescription, description, true);
        }

        // A file conflict's files and the packages that hold them go under the line, indented
        // (the provider's description: the first few; the log names them all), and so does what a
        // general failure's description says (an earlier step of the package that is not finished),
        // and which package file is damaged and how.
        std::string held;
        ContentsProvider* provider = component->provider();
        if ((code == CONTENTS_ERROR_CONFLICT || code == CONTENTS_FAILED || code == CONTENTS_ERROR_PAYLOAD) && provider)
            for (const std::string& line : splitString(provider->getErrorDescription(), "\n", false))
                held += "  " + line + "\n";
        // So does the line that refused the component's folder.
        if (!refusal.empty())
            held += "  " + refusal + "\n";
        if (verbose) {
            print_string(message + "\n" + held);
        } else if (!gui) {
            print_string(installing + " " + product_part + component->m_name + " " +
                         get(session, "install_component_component") + ": " + message + "\n" + held);
            print_dashes();
        }
        set(session, "KEST_EXIT_CODE", failure_class(code));
        // What failed is named at the end of the run too.
        kest_note_failed(session, shown_name(component) + " is not installed: " + message);
        if (verbose && !no_room)
            print_dashes();
    }

    kest_add_unit_statistics(session, component, "install", success ? "success" : "install_fail", inttostr(code),
                             get(session, "INSTALLATION_ERROR_DESCRIPTION"));
    return no_room && !success ? -1 : 0;
}

int uninstall_component(session_t* session, Component* component)
{
    if (!session || !component) {
        LOG_NULL_PARAM("src/kest");
        return 0;
    }
    remove_component(session, component);
    return 0;
}

int kest_install_selected_products(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    if (!kest_records_usable(session, "kest_install_selected_products"))
        return -1;
    const time_t start = ::time(nullptr);
    const int mode = get_kest_mode(session);
    print_log("kest_install_selected_products: start");
    actions_install_sigint(SIG_IGN);
    const bool gui = is_gui_mode(session);
    {
        const std::string code = get(session, "KEST_EXIT_CODE");
        if (!failed_class(code))
            set(session, "KEST_EXIT_CODE", KEST_EXIT_SUCCESS);
    }
    env_remove(session, std::string("install_failed_text"), true);

    TSD& tsd = session->tsd;
    const std::string answer = get(session, "KEST_INSTALL_FAILURE_ANSWER");
    const std::vector<Component*> list = install_order(
        session, tsd, tsd.getComponentsByDependencies(true), !has(session, "KEST_ROLLBACK") && answer.empty());
    int to_install = 0;
    int shown = 0;
    for (Component* component : list) {
        if (!component->installCondition())
            continue;
        ++to_install;
        if (component->getVerboseMode() != 0)
            ++shown;
    }
    set(session, "KEST_TOTAL_COMPONENTS", inttostr(shown));
    set(session, "KEST_TOTAL_PROGRESS", inttostr(to_install));

    int component_counter = 1;
    int progress_counter = 1;
    if (has(session, "KEST_ROLLBACK")) {
        if (mode == KEST_MODE_MODIFY)
            tsd.m_install_cursor = 0;
    } else if (!answer.empty()) {
        component_counter = counter_value(session, "KEST_CURRENT_COMPONENT");
        progress_counter = counter_value(session, "KEST_CURRENT_PROGRESS");
        if (answer == "abort" || answer == get(session, "abort")) {
            env_remove(session, std::string("KEST_UNDO_ROLLBACK"), true);
            set(session, "KEST_ROLLBACK", "1");
            if (!gui && run_installed_something(session, list))
                print_string("\n" + get(session, "rollback_progress_title") + "\n\n");
        } else if (answer == "ignore" || answer == get(session, "ignore")) {
            // The loop goes on; the component it leaves out keeps the run from ending as a success.
            env_set_string_internal(&session->env, KEST_RUN_IGNORED, "yes", true);
            set(session, "KEST_EXIT_CODE", KEST_EXIT_SUCCESS);
            set(session, "KEST_UNDO_ROLLBACK", "1");
            env_remove(session, std::string("KEST_ROLLBACK"), true);
            ++tsd.m_install_cursor;
        }
    }
    if (tsd.m_install_cursor < 0)
        tsd.m_install_cursor = 0;

    // An install that finds a component's package installed for other suites uses it too: said
    // once, at the loop's first entry. So does a modify that chooses such a package: the suite
    // becomes a user of it (its client recorded, its use record naming it at the loop's end).
    std::vector<Component*> taken;
    if (mode == KEST_MODE_MODIFY && !has(session, "KEST_ROLLBACK") && answer.empty())
        for (Component* component : list)
            if (component->getInstalled(0) && component->getSelected() && kest_package_of_others(session, component))
                taken.push_back(component);
    if (mode == KEST_MODE_INSTALL && !has(session, "KEST_ROLLBACK") && answer.empty())
        for (Component* component : list)
            if (component->getInstalled(0) && component->getSelected())
                tell_used_by_other_suites(session, component);
    for (Component* component : taken) {
        tell_used_by_other_suites(session, component);
        if (component->addRef() < 0 && !component->m_shared.empty()) {
            wizard_end_run(session, "the client record of " + component->m_name + " cannot be written (see the log)");
            return -1;
        }
        env_set_string_internal(&session->env, KEST_RUN_CHANGED, "yes", true);
    }

    // A repair checks first that it can install them all again, and records them, before it removes
    // any: nothing is removed when the check fails, and a repair cut short is finished by the next
    // one. What the engine unpacks itself is removed before it is installed again; the rpm tool
    // installs its packages over themselves.
    // A repair leaves a package other suites use at another version as it is (kest_repair_leaves).
    const bool repair = mode == KEST_MODE_REPAIR;
    std::set<Component*> left_as_is;
    if (repair)
        for (Component* component : list)
            if (component->installCondition() && kest_repair_leaves(session, component)) {
                left_as_is.insert(component);
                tell_used_by_other_suites(session, component);
            }
    const auto installs_it = [&](Component* component) {
        return component->installCondition() && left_as_is.count(component) == 0;
    };
    // What is left to install, from the cursor on; a check before the loop that finds it cannot be
    // installed fails the action with the reason, before any component.
    std::vector<Component*> left;
    for (size_t i = static_cast<size_t>(tsd.m_install_cursor); i < list.size(); ++i)
        if (installs_it(list[i]))
            left.push_back(list[i]);
    const auto refuse = [&](const std::string& why) {
        set(session, "KEST_EXIT_CODE", KEST_EXIT_ERROR);
        set(session, "INSTALLATION_ERROR_MESSAGE", why);
        set(session, "install_failed_text", why);
        set(session, "KEST_CURRENT_COMPONENT", inttostr(component_counter));
        set(session, "KEST_CURRENT_PROGRESS", inttostr(progress_counter));
        return -1;
    };
    if (repair && !has(session, "KEST_ROLLBACK")) {
        std::string why;
        if (!left.empty() && !kest_prepare_repair(session, left, why)) {
            error("kest_install_selected_products: the repair removes nothing: %s", why.c_str());
            if (!gui)
                print_string("The repair removes nothing: " + why + "\n");
            // The closing line names it too.
            kest_note_failed(session, "the repair removes nothing: " + why);
            return refuse(why);
        }
    }
    // A component installed whose POSTIN failed in an earlier run is installed again as a repair
    // installs it, and checked first as a repair checks: media that cannot install it (its package
    // file damaged or named otherwise) leave it installed and marked, nothing of it removed or
    // erased.
    if (!repair && !has(session, "KEST_ROLLBACK")) {
        std::vector<Component*> again;
        std::vector<std::string> names;
        for (Component* component : left)
            if (kest_installs_again(session, component) && kest_installed_item(component)) {
                again.push_back(component);
                names.push_back(component->m_name);
            }
        std::string why;
        if (!again.empty() && !kest_check_before_removal(session, again, false, why)) {
            const std::string line = join(names, ", ") + (names.size() == 1 ? " is" : " are") +
                                     " not installed again: " + why;
            error("kest_install_selected_products: %s", line.c_str());
            kest_note_failed(session, line);
            return refuse(why);
        }
    }

    // Another version of a component's package that the run does not replace stands where the
    // component would go: nothing is installed, and the end of the run says which media changes
    // the installation.
    if ((mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY) && !has(session, "KEST_ROLLBACK") && answer.empty()) {
        const std::vector<std::string> others = kest_other_versions(session, left);
        if (!others.empty())
            return refuse("another version of its package is installed: " + join(others, ", "));
    }

    // A shared component's client name holding ";" (the separator of a record's clients) would be
    // recorded as two clients, and the package would never go: a mistake of the package, found
    // before anything is installed.
    if (mode == KEST_MODE_INSTALL && !has(session, "KEST_ROLLBACK") && answer.empty())
        for (Component* component : list) {
            const std::string client = shared_component_client(*component);
            if (client.find(';') == std::string::npos)
                continue;
            wizard_package_error(session, "mediaconfig.xml: the component " + component->m_name + " has Shared \"" +
                                              component->m_shared + "\", which gives the client name \"" + client +
                                              "\": a client name holds no \";\"");
            return -1;
        }

    // The suite's use record names what the run installs before it installs it: a record the run's
    // end cannot write still names what is installed.
    if (!has(session, "KEST_ROLLBACK") && !has(session, "download_only") && !left.empty() &&
        !kest_cover_uses_ahead(session, left)) {
        wizard_end_run(session, "the file " + kest_uses_file(session) + " cannot be written");
        return -1;
    }

    // The code found here is kept apart: each component starts from success and fails only when it
    // leaves an error or a warning itself; the worst code of the run goes back at the end.
    std::string worst = get(session, "KEST_EXIT_CODE");
    bool stopped = false;
    for (; static_cast<size_t>(tsd.m_install_cursor) < list.size(); ++tsd.m_install_cursor) {
        Component* component = list[static_cast<size_t>(tsd.m_install_cursor)];
        // A client record that cannot be written ends the run: another suite's uninstall would
        // take the package. An install records the client of each component it chooses (one that
        // other suites installed already too), a modify that of each package it installs (or,
        // taken back, installs again); a download copies and records nothing.
        const bool installs = installs_it(component);
        const bool client = mode == KEST_MODE_INSTALL ? component->getSelected() && !has(session, "download_only")
                                                      : mode == KEST_MODE_MODIFY && installs;
        if (get(session, "KEST_ROLLBACK") != "1" && client && component->addRef() < 0 && !component->m_shared.empty()) {
            wizard_end_run(session, "the client record of " + component->m_name + " cannot be written (see the log)");
            return -1;
        }
        if (!installs)
            continue;
        kest_handle_close_request(session);
        if (get(session, "KEST_ROLLBACK") == "1") {
            stopped = true;
            break;
        }
        // A component a repair cut short removed already is not there to remove. One whose POSTIN
        // failed in an earlier run is removed and installed again as a repair does it.
        if ((repair || kest_installs_again(session, component)) && kest_removed_before_repair(session, component) &&
            kest_installed_item(component)) {
            {
                // A SIGTERM or SIGHUP during the removal ends the run once the removal is noted, so
                // that the end names what it removed.
                const termination_hold hold;
                // The install that follows keeps the %config files the user changed.
                const ConfigFilesStay configs_stay;
                uninstall_component(session, component);
                kest_note_removed(session, component->m_abbr, shown_name(component));
            }
            if (kest_marker_left_ends_run(session)) {
                stopped = true;
                break;
            }
        }
        if (gui) {
            if (component->getVerboseMode() & 2) {
                set(session, "KEST_CURRENT_COMPONENT", inttostr(component_counter++));
                publish_status(session, component, "install_progress_text");
            }
            set(session, "KEST_CURRENT_PROGRESS", inttostr(progress_counter++));
        }

        // Another version a cut run left in its place: this media puts its own there, as an upgrade
        // would; where that one has to stay, the end of the run says what finishes the work.
        const bool unfinished = !kest_replace_other_version(session, component);
        if (unfinished) {
            set(session, "KEST_EXIT_CODE", KEST_EXIT_ERROR);
        } else {
            set(session, "KEST_EXIT_CODE", KEST_EXIT_SUCCESS);
            const HeldInterrupt interrupt(session);
            install_component(session, component);
        }
        if (kest_marker_left_ends_run(session)) {
            stopped = true;
            break;
        }
        // Installed, but its POSTIN failed: named at the end, with the warning code, and installed
        // again by the next run.
        bool postin_failed = false;
        if (!unfinished && !failed_class(get(session, "KEST_EXIT_CODE")) &&
            !kest_note_postin(session, component, shown_name(component), postin_failed)) {
            stopped = true;
            break;
        }
        const std::string code = get(session, "KEST_EXIT_CODE");
        if (severity(code) > severity(worst))
            worst = code;
        if (postin_failed && severity(worst) < severity(KEST_EXIT_WARNING))
            worst = KEST_EXIT_WARNING;
        if (!failed_class(code)) {
            kest_note_put_back(session, component->m_abbr);
            continue;
        }

        std::string failure = get(session, "install_component_error") + component->m_nonrpm_product_code;
        if (gui)
            failure += "\n" + get(session, "INSTALLATION_ERROR_MESSAGE");
        set(session, "install_failed_text", failure);
        set(session, "KEST_CURRENT_COMPONENT", inttostr(component_counter));
        set(session, "KEST_CURRENT_PROGRESS", inttostr(progress_counter));
        if (!has(session, "KEST_ROLLBACK")) {
            print_log("kest_install_selected_products: component %s failed", component->m_abbr.c_str());
            return -1;
        }
    }

    if (!stopped) {
        if (env_get_string_internal(&session->env, KEST_RUN_IGNORED) == "yes" &&
            severity(worst) < severity(KEST_EXIT_WARNING))
            worst = KEST_EXIT_WARNING;
        if (severity(worst) > 0)
            set(session, "KEST_EXIT_CODE", worst);
        if (!has(session, "KEST_ROLLBACK")) {
            // With the rpm tool the earlier packages an upgrade put off go once the suite is in place.
            kest_finish_upgrade(session, list);
            follow_shared_packages(session, list);
            // A step the run left unfinished (an earlier version's records an upgrade could not
            // all remove) is named, with the warning code.
            kest_note_steps_left(session);
            kest_save_install_settings(session);
            // What an upgrade removed of the earlier version is replaced now.
            kest_note_put_back(session, "upgrade:");
            kest_finish_reinstall(session);
            // The component-upgrade record lasts before the package says the run went well.
            const std::string unwritten = kest_save_upgrade_record(session);
            if (!unwritten.empty())
                wizard_end_run(session, "the file " + unwritten + " cannot be written");
        }
    }
    finish_loop(session, "KEST_ROLLBACK_INSTALL", "KEST_USER_STAT_INSTALL_TIME", start);
    print_log("kest_install_selected_products: finish");
    return 0;
}

int kest_uninstall_selected_products(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    if (!kest_records_usable(session, "kest_uninstall_selected_products"))
        return -1;
    const time_t start = ::time(nullptr);
    const int mode = get_kest_mode(session);
    // Check, then remove: every install folder the loop's removals work in takes the one road
    // before any scriptlet runs or any file goes (the suite's marker too).
    const std::string refused = refused_removal_folder(session, mode);
    if (!refused.empty()) {
        wizard_end_run(session, refused);
        return -1;
    }
    // From here on no other suite counts this one as installed.
    if (mode == KEST_MODE_UNINSTALL && !kest_begin_removal(session))
        return -1;
    const bool release =
        mode == KEST_MODE_UNINSTALL || mode == KEST_MODE_MODIFY || (mode == KEST_MODE_INSTALL && has(session, "KEST_ROLLBACK"));
    const bool gui = is_gui_mode(session);
    {
        const std::string code = get(session, "KEST_EXIT_CODE");
        if (!failed_class(code) && !(code == KEST_EXIT_CANCEL && has(session, "KEST_ROLLBACK")))
            set(session, "KEST_EXIT_CODE", KEST_EXIT_SUCCESS);
    }
    print_log("kest_uninstall_selected_products: start");
    actions_install_sigint(SIG_IGN);

    TSD& tsd = session->tsd;
    kest_settle_dropped_reinstalls(session);
    if (gui) {
        int to_remove = 0;
        int shown = 0;
        for (Component* component : tsd.components()) {
            if (!component->uninstallCondition())
                continue;
            ++to_remove;
            if (component->getVerboseMode() & 2)
                ++shown;
        }
        set(session, "KEST_TOTAL_COMPONENTS", inttostr(shown));
        set(session, "KEST_TOTAL_PROGRESS", inttostr(to_remove));
    }
    print_log("kest_uninstall_selected_products: full uninstall is %d",
              get(session, "FULL_UNINSTALL") == "yes" ? 1 : 0);

    int component_counter = 1;
    int progress_counter = 1;
    // A rollback whose run will put back what its upgrade removed leaves the %config files the user
    // changed at their names: the put-back brings the earlier version's (the user's text).
    std::optional<ConfigFilesStay> configs_stay;
    if (mode != KEST_MODE_UNINSTALL && has(session, "KEST_ROLLBACK") && kest_put_back_waits(session))
        configs_stay.emplace(true);
    const std::vector<Component*> list = tsd.getComponentsByDependencies(true);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        Component* component = *it;
        // A shared component whose package an earlier uninstall removed before it could give up
        // its client entry (a record it could not read, a signal) gives it up now.
        if (mode == KEST_MODE_UNINSTALL && !component->m_shared.empty() && !component->getInstalled(0) &&
            removal_stops(session, component->release() < 0))
            break;
        if (!component->uninstallCondition())
            continue;
        // A rollback removes only what this run handed to a provider: a component it never reached,
        // or whose space probe failed, was never installed.
        if (has(session, "KEST_ROLLBACK") && mode != KEST_MODE_UNINSTALL && !handed_over(session, component)) {
            print_log("kest_uninstall_selected_products: %s was not installed by this run, nothing to remove",
                      component->m_abbr.c_str());
            continue;
        }
        // A modify has nothing to remove of a package only other suites use: it is not this suite's.
        if (mode == KEST_MODE_MODIFY && !has(session, "KEST_ROLLBACK") && kest_package_of_others(session, component))
            continue;
        // A package another installed suite uses stays: this suite gives it up (and its client
        // entry, unless the other suite recorded the same one).
        const std::vector<KestSuiteUser> users = kest_other_users(session, component);
        if (removal_stops(session, false))
            break;
        // But a rollback of a run that put its version of a package in the place of the earlier one
        // this suite used with the others (its use record names it still) leaves the suite using it,
        // its client entry too. What the run installed of it goes only when the earlier version is
        // put back from its copy, for every suite; otherwise nothing goes (its install was taken
        // back, or the rpm tool's upgrade replaced the earlier one for good before a later upgrade
        // failed, and this one stays).
        if (!users.empty() && has(session, "KEST_ROLLBACK") && !kest_package_of_others(session, component)) {
            const ContentsItem* item = kest_installed_item(component);
            if (item && item->m_file == component->m_nonrpm_product_code &&
                kest_put_back_waits_for(session, component->m_rpm_product_code)) {
                const HeldInterrupt interrupt(session);
                remove_component(session, component);
                note_out(session, KEST_RUN_REMOVED, component);
            }
            print_log("kest_uninstall_selected_products: %s: the rollback leaves this suite using its package with %s",
                      component->m_abbr.c_str(), kest_user_names(users).c_str());
            continue;
        }
        // The use record follows each package given up to other suites at once, so that a removal
        // that stops later leaves it and "shared.db" agreeing; one that cannot be written stops the
        // loop, and the write after it names the file.
        if (!users.empty()) {
            if (removal_stops(session, !keep_for_other_suites(session, component, users)) ||
                !kest_drop_uses(session, get(session, KEST_RUN_REMOVED)))
                break;
            continue;
        }
        // Only a component this run removes gives up its client entry; the package goes when no
        // other client is left, and stays the other clients' otherwise. The last client's entry
        // goes with the package, once it is removed: a removal that fails leaves both.
        if (release) {
            const int left = shared_component_left(*component);
            if (removal_stops(session, left < 0))
                break;
            if (left > 0) {
                if (removal_stops(session, component->release() < 0))
                    break;
                note_in(session, KEST_RUN_REMOVED, component);
                note_in(session, KEST_RUN_GIVEN_UP, component);
                if (!kest_drop_uses(session, get(session, KEST_RUN_REMOVED)))
                    break;
                continue;
            }
        }
        kest_handle_close_request(session);
        if (get(session, "KEST_ROLLBACK") == "1")
            break;
        if (gui && (component->getVerboseMode() & 2)) {
            set(session, "KEST_CURRENT_COMPONENT", inttostr(component_counter++));
            publish_status(session, component, "uninstall_progress_text");
        }
        set(session, "KEST_CURRENT_PROGRESS", inttostr(progress_counter++));
        print_log("kest_uninstall_selected_products: uninstall component %s", component->m_abbr.c_str());
        int code = 0;
        {
            const HeldInterrupt interrupt(session);
            code = remove_component(session, component);
        }
        if (!provider_succeeded(code) && get(session, "KEST_EXIT_CODE") == KEST_EXIT_SUCCESS)
            set(session, "KEST_EXIT_CODE", KEST_EXIT_WARNING);
        // The use record follows a release that went, also when the removal stops then on a record
        // it could not read.
        if (release && !component->m_shared.empty() && noted(session, KEST_RUN_REMOVED, component)) {
            const bool kept = component->release() < 0;
            const bool dropped = kept || kest_drop_uses(session, get(session, KEST_RUN_REMOVED));
            if (removal_stops(session, kept) || !dropped)
                break;
        }
        if (kest_marker_left_ends_run(session))
            break;
    }
    // A removal the run left unfinished (its records could not all go) is named, with the warning
    // code at least.
    kest_note_steps_left(session);
    // A record that could not be read since the loop began: the run writes no record at its end.
    if (removal_stops(session, false)) {
        finish_loop(session, "KEST_ROLLBACK_UNINSTALL", "KEST_USER_STAT_UNINSTALL_TIME", start);
        return 0;
    }

    // What the suite still uses is what its use record names from now on.
    // One that cannot be written ends the run with an error naming it, before the package's closing
    // line (the loop's code stays the warning's until then, so that the run's end is an
    // uninstall's, not a rollback's).
    if (!kest_drop_uses(session, get(session, KEST_RUN_REMOVED))) {
        if (get(session, "KEST_EXIT_CODE") == KEST_EXIT_SUCCESS)
            set(session, "KEST_EXIT_CODE", KEST_EXIT_WARNING);
        set(session, KEST_RUN_UNWRITTEN, kest_uses_file(session));
        wizard_end_run(session, "the file " + kest_uses_file(session) + " cannot be written");
    }
    // The component-upgrade record is counted down before the package says the suite is removed;
    // one that cannot be keeps the suite's settings and marker for the next uninstall.
    if (mode == KEST_MODE_UNINSTALL) {
        // What the end of the run removes of the folders the installation made is read now, before
        // the suite's files go and the package's closing line.
        cleanup_read_folder_record(session);
        const std::string unwritten = kest_save_upgrade_record(session);
        if (!unwritten.empty()) {
            set(session, KEST_SUITE_END_KEPT, "yes");
            wizard_end_run(session, "the file " + unwritten + " cannot be written");
        }
        // The suite's own files go before the package says it is removed, so that one that cannot
        // go ends the run with an error instead of a removal claimed.
        if (wizard_package_error_text(session).empty()) {
            const std::string left = cleanup_end_suite_files(session);
            if (!left.empty()) {
                error("kest_uninstall_selected_products: %s cannot be removed", left.c_str());
                wizard_end_run(session, "the file " + left + " cannot be removed");
            }
        }
    }
    // Those reads and the writes above read the records again: one that could not be read leaves
    // them as they are.
    removal_stops(session, false);
    finish_loop(session, "KEST_ROLLBACK_UNINSTALL", "KEST_USER_STAT_UNINSTALL_TIME", start);
    print_log("kest_uninstall_selected_products: finish");
    return 0;
}
