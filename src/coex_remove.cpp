// coex_remove: "coex_diag_act", the removal of the installed products the coexistence rules and
// the dialog selected (see coex.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coex.h"
#include "coex_internal.h"
#include "contents_files.h"
#include "contents_keep.h"
#include "cond.h"
#include "datadir.h"
#include "env.h"
#include "fsinfo.h"
#include "inidb.h"
#include "kest_mode.h"
#include "kest.h"
#include "kest_users.h"
#include "log.h"
#include "process.h"
#include "termination.h"
#include "tsd.h"

namespace {

// One run of the action: the texts and modes read when it starts and the product groups done.
struct removal_t {
    session_t* session;
    std::string uninstalling;  // "uninstalling_currently_installed"
    std::string done;          // "install_component_done"
    std::string failed;        // "install_component_failed"
    bool gui;
    bool silent;
    bool upgrade;              // an install of the suite follows the removal
    std::set<int> finished;    // groups whose status line and outcome were given

    bool interactive() const { return !gui && !silent; }
};

std::string raw(session_t* session, const char* name)
{
    return env_get_string(session, std::string(name));
}

// Runs the product's own uninstall program: the run text, below the item's location (and the
// subdirectory "cached_uninstaller.db" names for the package) unless it is absolute. Its exit
// status; 0 without running anything when the program is missing and that is allowed.
int run_uninstall_program(session_t* session, const ContentsItem* item)
{
    const std::string run = expand_operand(session, item->m_run, true);
    const IniDb cache(base_user_dir(session) + "/settings", "cached_uninstaller.db", "=");
    const std::string subdir = cache.value(item->m_file);
    print_log("coex_diag_act: internal subdir from cached_uninstaller.db for '%s' is '%s'", item->m_file.c_str(),
              subdir.c_str());
    const std::string program = !run.empty() && run[0] == '/' ? run : item->m_location + subdir + "/" + run;
    const std::string quoted = shell_quote(program);
    print_log("coex_diag_act: uninstall command is [%s]", quoted.c_str());
    env_set_string(session, std::string("KEST_COEX_SCRIPT"), env_inert_text(quoted, "uninstall program"));

    struct stat st;
    const bool found = stat(program.c_str(), &st) == 0;
    if (!found && env_exists(session, "KEST_AUTOUNINSTALL_IGNORE_MISSING")) {
        print_log("coex_diag_act: %s is missing, counted as removed", program.c_str());
        return 0;
    }
    // Root runs only a program that no one but its owner can change.
    if (found && geteuid() == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error("coex_diag_act: %s is writable by group or others, not run as root", program.c_str());
        return -1;
    }
    return execute_args(quoted, expand_operand(session, item->m_options, true));
}

bool still_listed(ContentsProvider* provider, const ContentsItem* item)
{
    const std::vector<ContentsItem*>& list = *provider->contents();
    return std::find(list.begin(), list.end(), item) != list.end();
}

// What the messages need of an item, taken before its provider can release it.
struct product_t {
    std::string name;     // package name, for the log
    std::string summary;  // product name
    int group;
};

// Tells the user that the product could not be removed and marks the failure on the item, when
// its provider still lists it.
void report_failure(removal_t& run, ContentsProvider* provider, ContentsItem* item, const product_t& product)
{
    session_t* session = run.session;
    print_log("coex_diag_act: can't delete item %s", product.name.c_str());
    if (still_listed(provider, item))
        item->m_selected = -1;
    const std::string name = env_inert_text(product.summary, "product name");
    env_set_string(session, std::string("KEST_COEX_FAILED"), name);
    if (!run.gui) {
        print_string("\n" + run.uninstalling + " " + product.summary + ": " + run.failed + "\n");
        print_dashes();
    } else {
        env_set_string(session, std::string("INSTALLATION_ERROR_DESCRIPTION"),
                       run.uninstalling + " <b>" + name + "</b> " + run.failed + "<br>");
    }
    if (!raw(session, "silent").empty())
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("2"));
}

// After a removal through the provider that reported a failure: whether the records no longer hold
// the item all the same (a removal scriptlet failed once the package was off the records). Such a
// product is removed: what the records say decides, so that an upgrade goes on and installs the
// new version in its place.
bool removed_all_the_same(ContentsProvider* provider, const std::string& file, const product_t& product)
{
    const std::vector<ContentsItem*>& list = *provider->contents();
    if (file.empty() || std::any_of(list.begin(), list.end(),
                                    [&file](const ContentsItem* other) { return other && other->m_file == file; }))
        return false;
    warn("coex_diag_act: the removal of %s reported a failure, but it is no longer recorded: it is removed",
         product.name.c_str());
    return true;
}

// Whether the install that follows an upgrade's removal of the item leaves its package out because
// the run does not ask for it: a component of the media carries the package (its kind and name),
// and none that does is selected.
bool not_asked_for(session_t* session, ContentsProvider* provider, const ContentsItem* item)
{
    bool carried = false;
    for (Component* leaf : session->tsd.components()) {
        const ContentsProvider* own = leaf ? leaf->provider() : nullptr;
        if (!own || own->m_type != provider->m_type || leaf->m_rpm_product_code != item->m_name)
            continue;
        if (leaf->getSelected() && !leaf->isSkipped(false))
            return false;
        carried = true;
    }
    return carried;
}

// Removes one selected item. 0, or -1 after reporting the failure.
int remove_item(removal_t& run, ContentsProvider* provider, ContentsItem* item)
{
    // A SIGTERM or SIGHUP ends the run only once the product is removed.
    termination_hold hold;
    session_t* session = run.session;
    const product_t product{item->m_name, item->m_summary, item->m_group};
    print_log("coex_diag_act: delete item, group #%d", product.group);
    item->m_selected = 0;
    const bool first_of_group = run.finished.count(product.group) == 0;
    if (first_of_group) {
        if (run.interactive())
            print_string(run.uninstalling + " " + product.summary + "... ");
        else
            env_set_string(session, std::string("KEST_STATUS_TEXT"),
                           run.uninstalling + " " + env_inert_text(product.summary, "product name") + "... ");
    }
    // A silent upgrade says what it removes for good, as a terminal's line names every removal: a
    // product the answer file does not ask for is not installed again.
    const bool left_out = run.upgrade && run.silent && !run.gui && not_asked_for(session, provider, item);
    // What the removal writes lasts at its end, with one flush where its folders allow it.
    const flush_batch flushes({item->m_location, provider->getDBDir()});
    const bool by_program = !item->m_run.empty();
    const std::string file = item->m_file;
    const int result = by_program ? run_uninstall_program(session, item)
                                  : provider->uninstallFile(item->m_name, item->m_file, std::string());
    if (result != 0 && (by_program || !removed_all_the_same(provider, file, product))) {
        report_failure(run, provider, item, product);
        return -1;
    }
    if (first_of_group && run.interactive()) {
        print_string(run.done + "\n");
        print_dashes();
    }
    if (left_out) {
        print_log("coex_diag_act: %s is removed and not installed again: the answers do not ask for it",
                  product.name.c_str());
        print_string(run.uninstalling + " " + product.summary + "... " + run.done +
                     " The answer file does not ask for it: it is not installed again.\n");
    }
    run.finished.insert(product.group);
    // An earlier version the run replaces: named at the end unless the suite is installed in its place.
    // One its provider still lists (the rpm tool's, which the install upgrades) is not removed.
    if (run.upgrade && !still_listed(provider, item))
        kest_note_removed(session, "upgrade:" + item->m_file, product.summary);
    return 0;
}

// A product whose removal failed in an earlier run goes through its provider, without a status
// line; the provider's answer decides. 0 removed (selected 0), -1 after reporting the failure.
int remove_through_provider(removal_t& run, ContentsProvider* provider, ContentsItem* item)
{
    termination_hold hold;
    const product_t product{item->m_name, item->m_summary, item->m_group};
    const std::string file = item->m_file;
    if (provider->uninstallFile(item->m_name, item->m_file, std::string()) != 0 &&
        !removed_all_the_same(provider, file, product)) {
        report_failure(run, provider, item, product);
        return -1;
    }
    const bool listed = still_listed(provider, item);
    if (listed)
        item->m_selected = 0;
    if (run.upgrade && !listed)
        kest_note_removed(run.session, "upgrade:" + file, product.summary);
    return 0;
}

// Whether the walk below may remove the item: claimed by a rule and selected for removal, now or
// after a failure of an earlier run (its condition, which may name COEX_VERSION, is asked there).
bool may_remove(const ContentsItem* item)
{
    return item && item->m_state == 2 && (item->m_selected == 1 || item->m_selected == -1);
}

// The other installed suites whose use records name the item's package: no run takes a package
// another installed suite still uses, a rule's removal included.
std::vector<KestSuiteUser> other_users(session_t* session, ContentsProvider* provider, const ContentsItem* item)
{
    return kest_package_users(session, provider->m_type, provider->getDBDir(), item->m_name);
}

// The version a package file names after the package's name, its dashes read as dots
// ("kite-lib-1.1-1.noarch.rpm" and "kite-lib-1.1.tgz" of kite-lib give "1.1.1." and "1.1."); "" when
// the file does not start with the name and a dash.
std::string file_version(const std::string& file, const std::string& name)
{
    std::string version;
    if (name.empty() || file.compare(0, name.size() + 1, name + "-") != 0)
        return version;
    for (size_t at = name.size() + 1; at < file.size(); ++at) {
        const char c = file[at];
        if (c >= '0' && c <= '9')
            version += c;
        else if (c == '.' || c == '-')
            version += '.';
        else
            break;
    }
    return version;
}

// The component that the install following the removal puts in the item's place at a later version
// of its package: selected and not left out, its package of the item's kind, database folder and
// name, its file naming a later version than the item's. The other suites use the package by its
// name: that version takes this one's place for them too. Null when there is none (a version that
// cannot be read counts as none).
Component* later_version_of(session_t* session, ContentsProvider* provider, const ContentsItem* item)
{
    const std::string installed = file_version(item->m_file, item->m_name);
    if (installed.empty())
        return nullptr;
    for (Component* leaf : session->tsd.components()) {
        ContentsProvider* own = leaf ? leaf->provider() : nullptr;
        if (!own || own->m_type != provider->m_type || own->getDBDir() != provider->getDBDir() ||
            leaf->m_rpm_product_code != item->m_name || !leaf->getSelected() || leaf->isSkipped(false))
            continue;
        const std::string version = file_version(leaf->m_nonrpm_product_code, item->m_name);
        if (!version.empty() && compare_versions(version, installed, COND_OP_GT) == 1)
            return leaf;
    }
    return nullptr;
}

// Who else uses a product the rules would remove, and whether the suite's install puts a later
// version of its package in its place (then it goes, and its users use that one).
struct Users {
    std::vector<KestSuiteUser> others;
    Component* replacement = nullptr;

    bool leave() const { return !others.empty() && !replacement; }
};

Users users_of(removal_t& run, ContentsProvider* provider, const ContentsItem* item)
{
    Users users{other_users(run.session, provider, item), nullptr};
    if (!users.others.empty() && run.upgrade)
        users.replacement = later_version_of(run.session, provider, item);
    return users;
}

// A product the rules would remove that other installed suites use, and the run puts no later
// version of in its place: it stays, unselected, and the run says so (on a terminal too).
void leave_for_others(removal_t& run, ContentsItem* item, const std::vector<KestSuiteUser>& users)
{
    item->m_selected = 0;
    const std::string names = kest_user_names(users);
    print_log("coex_diag_act: %s stays installed: %s %s it too", item->m_file.c_str(), names.c_str(),
              users.size() > 1 ? "use" : "uses");
    if (!run.gui)
        print_string(item->m_summary + " stays installed: " + names + (users.size() > 1 ? " use" : " uses") +
                     " it too.\n");
}

// Before an install's removal of earlier versions: what the suite's selected components need (those
// not installed, and those whose installed package the removal takes) is checked as an install
// would find it (kest_check_before_removal, their sizes added up), then they are recorded
// (kest_record_reinstall). True when nothing is to be removed or all of it is there and recorded;
// false with the reason.
bool replacement_is_there(removal_t& run, std::string& why)
{
    session_t* session = run.session;
    std::set<const ContentsItem*> removed;
    // The components whose later version takes the place of a package other suites use.
    std::set<const Component*> replacing;
    for (ContentsProvider* provider : session->providers)
        if (provider)
            for (const ContentsItem* item : *provider->contents()) {
                if (!may_remove(item))
                    continue;
                const Users users = users_of(run, provider, item);
                if (users.leave())
                    continue;
                removed.insert(item);
                if (users.replacement)
                    replacing.insert(users.replacement);
            }
    if (removed.empty())
        return true;
    std::vector<Component*> needed;
    for (Component* leaf : session->tsd.getComponentsByDependencies(true)) {
        if (!leaf->getSelected() || leaf->isSkipped(false))
            continue;
        if (!leaf->getInstalled(0) || removed.count(kest_installed_item(leaf)) || replacing.count(leaf))
            needed.push_back(leaf);
    }
    // What it is to install is recorded before anything goes: a run cut short after a removal is
    // finished by the next one, of either version.
    return kest_check_before_removal(session, needed, true, why) && kest_record_reinstall(session, needed, why);
}

// An upgrade's removal that removes nothing, and why: the log, KEST_COEX_FAILED, the terminal, and a
// silent run's error code.
void not_removed(removal_t& run, const std::string& why)
{
    session_t* session = run.session;
    error("coex_diag_act: nothing is removed: %s", why.c_str());
    env_set_string(session, std::string("KEST_COEX_FAILED"), env_inert_text("nothing is removed: " + why, "reason"));
    if (!run.gui)
        print_string("The earlier version is not removed: " + why + "\n");
    if (run.silent)
        env_set_string(session, std::string("KEST_EXIT_CODE"), std::string("2"));
}

} // namespace

int coex_diag_act(session_t* session)
{
    print_log("coex_diag_act: started");
    if (!session) {
        log_null_arg("coex_diag_act: session is null");
        return -1;
    }
    if (!kest_records_usable(session, "coex_diag_act"))
        return -1;
    // The suite is installed after the removal (not by an uninstall, nor by a download-only run).
    const bool upgrade = get_kest_mode(session) != KEST_MODE_UNINSTALL && !env_exists(session, "download_only");
    removal_t run{session,
                  raw(session, "uninstalling_currently_installed"),
                  raw(session, "install_component_done"),
                  raw(session, "install_component_failed"),
                  is_gui_mode(session),
                  env_exists(session, "silent"),
                  upgrade,
                  {}};
    env_remove(session, std::string("KEST_COEX_FAILED"), false);
    // Check, then remove: an earlier version goes only when the suite can be installed in its place.
    std::string why;
    if (upgrade && !replacement_is_there(run, why)) {
        not_removed(run, why);
        return -1;
    }
    // The suite installs after the products it replaces: their %config files the user changed stay
    // for its install, which keeps them, unless the run only removes.
    std::optional<ConfigFilesStay> configs_stay;
    if (get_kest_mode(session) != KEST_MODE_UNINSTALL)
        configs_stay.emplace();
    print_log("coex_diag_act: go thru products");
    // What the walk removes, decided before anything goes: claimed, its condition holding (it may
    // name COEX_VERSION, the item's version), selected now or after a failure of an earlier run,
    // and used by no other installed suite, or replaced by a later version of its package that the
    // install puts in its place for them.
    struct Removal {
        ContentsProvider* provider;
        ContentsItem* item;
        int selected;
    };
    std::vector<Removal> removals;
    for (ContentsProvider* provider : session->providers) {
        if (!provider)
            continue;
        for (ContentsItem* item : *provider->contents()) {
            if (!item)
                continue;
            env_set_string(session, std::string("COEX_VERSION"), env_inert_text(item->m_version, "COEX_VERSION"));
            if (item->m_state != 2 || (!item->m_condition.empty() && cond_is_true(item->m_condition, session, true) != 1))
                continue;
            if (item->m_selected != 1 && item->m_selected != -1)
                continue;
            const Users users = users_of(run, provider, item);
            if (users.leave()) {
                leave_for_others(run, item, users.others);
                continue;
            }
            if (users.replacement)
                print_log("coex_diag_act: %s makes way for %s: %s %s the package by its name", item->m_file.c_str(),
                          users.replacement->m_nonrpm_product_code.c_str(), kest_user_names(users.others).c_str(),
                          users.others.size() > 1 ? "use" : "uses");
            removals.push_back({provider, item, item->m_selected});
        }
    }
    // Check, then remove: the install folder each removal through a provider works in, as the
    // records name it, takes the one road before any scriptlet runs or any file goes.
    for (const Removal& removal : removals) {
        if (!removal.item->m_run.empty())
            continue;
        const std::string refused = kest_removal_folder_refusal("coex_diag_act", removal.item->m_location);
        if (!refused.empty()) {
            not_removed(run, refused);
            return -1;
        }
    }
    // What an upgrade removes of a package the engine unpacked itself is kept, so that a run whose
    // new version does not get in place puts it back as it was (contents_keep.h): nothing goes
    // when a copy cannot be made.
    for (const Removal& removal : removals) {
        auto* keeper = upgrade ? dynamic_cast<ContentsKeeper*>(removal.provider) : nullptr;
        if (keeper && keeper->keep_copy(*removal.item, why) != 0) {
            not_removed(run, "a copy of " + removal.item->m_file + " to put back cannot be kept: " + why);
            // Nothing is removed: no run owes the suite anything for this one.
            kest_forget_reinstall(session);
            return -1;
        }
    }
    // A removal may take items off their provider's list: an item that has left the list since it
    // was chosen is passed over.
    for (const Removal& removal : removals) {
        if (!still_listed(removal.provider, removal.item))
            continue;
        // The rule's program and options may name the item's version.
        env_set_string(session, std::string("COEX_VERSION"),
                       env_inert_text(removal.item->m_version, "COEX_VERSION"));
        if (removal.selected == 1 && remove_item(run, removal.provider, removal.item) != 0)
            return -1;
        if (removal.selected == -1 && remove_through_provider(run, removal.provider, removal.item) != 0)
            return -1;
    }
    print_log("coex_diag_act: finished");
    return 0;
}
