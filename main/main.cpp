// The engine's entry: the two sessions, the command line, the early requests, the log, the
// package store, the hand-over file of an elevated re-run, configuration start-up and defaults.
// The option post-processing (options.cpp) and the run with its clean-up (run.cpp) follow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "child_env.h"
#include "cmdline.h"
#include "config.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "held_folder.h"
#include "kest.h"
#include "kest_online.h"
#include "log.h"
#include "main.h"
#include "pathutil.h"
#include "process.h"
#include "secret.h"
#include "session.h"
#include "shellplugin.h"
#include "store.h"
#include "strutil.h"
#include "termination.h"
#include "trust.h"

extern char** environ;

namespace {

// "--__dumpenv__": every environment entry as NAME=VALUE followed by a NUL byte, in environment
// order. Shell plug-ins read their exported variables back through it. A failed write ends with 1,
// so a partial dump is never taken for a complete one.
int dump_environment()
{
    for (char** entry = environ; entry && *entry; ++entry)
        if (fwrite(*entry, 1, strlen(*entry) + 1, stdout) != strlen(*entry) + 1)
            return 1;
    return fflush(stdout) == 0 ? 0 : 1;
}

using main_props::get;
using main_props::has;
using main_props::set;

// The command-line session for the log: one "NAME#VALUE" line per option, secret values masked.
std::string masked_dump(session_t* cmdline)
{
    std::string text;
    for (const auto& entry : cmdline->env) {
        if (entry.first.find("__HIDE__") != std::string::npos)
            continue;
        text += entry.first + "#" + secret_log_value(entry.first, entry.second.value) + "\n";
    }
    return text;
}

// The log file name derived from TEMP_FOLDER (tmp_dir of the main session is set on the way).
std::string derive_log_name(session_t* session, session_t* cmdline)
{
    std::string temp_folder = get(cmdline, "TEMP_FOLDER");
    if (temp_folder.empty())
        return "install.log";
    std::string dir = get_dirname(temp_folder);
    set(session, "tmp_dir", dir);
    // The start time as "date +%m.%d.%H.%M.%S.%Y" gives it.
    char date[64] = "";
    const time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local) || strftime(date, sizeof date, "%m.%d.%H.%M.%S.%Y", &local) == 0)
        date[0] = '\0';
    return dir + "/morva.kest." + strtoletters(get_username(), true) + "." + strtoletters(get_hostname(), true) +
           "_" + date + ".log";
}

// The caller of an elevated re-run, before its hand-over file is read: the owner of the temporary
// folder its command line names, whose folders the re-run uses (the hand-over file is trusted the
// same way). (uid_t)-1 for any other run.
uid_t elevated_caller(session_t* cmdline)
{
    const std::string temp = get(cmdline, "TEMP_FOLDER");
    struct stat st {};
    if (geteuid() != 0 || get(cmdline, "RUN_MODE") != "elevated" || temp.empty() || lstat(temp.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid == 0)
        return static_cast<uid_t>(-1);
    return st.st_uid;
}

// Holds the run's folders named in `folders` and the download folder (held_folder.h): they are
// decided here for the rest of the run. Sticky folders shared with others pass (the run makes its
// entries there exclusively, and nobody else can replace them). The line that refuses the first
// one a root run may not use; "" when none is refused. A folder that is missing or cannot be
// opened is not held and not refused: the start-up checks say what is wrong with it.
std::string hold_run_folders(const std::vector<std::pair<const char*, std::string>>& folders,
                             const std::string& download_dir, uid_t trusted)
{
    held_folder_rules rules;
    rules.sticky = true;
    rules.trusted = trusted;
    std::string why;
    for (const auto& folder : folders)
        if (!folder.second.empty() &&
            held_folder_hold("main", folder.first, folder.second, rules, why) == HELD_FOLDER_REFUSED)
            return why;
    return kest_hold_download_dir("main", download_dir, trusted);
}

// For a root run: the line that refuses the first of `folders` - folders the process environment
// names, where the tools the run starts read files at names anyone can know (the rpm tool its
// macros and database below HOME, or its configuration in RPM_CONFIGDIR) - that another user owns
// or can write, a sticky one included, or one on the way to it; a missing one too where another
// user could make it first. "" when none is refused, and in another user's run.
std::string refused_environment_folder(const std::vector<std::pair<const char*, const char*>>& folders,
                                       uid_t trusted)
{
    if (geteuid() != 0)
        return std::string();
    const trust_way way{trusted, false};
    for (const auto& folder : folders) {
        const char* value = getenv(folder.second);
        if (!value || !*value)
            continue;
        std::string who = trust_other_writers(value, way);
        if (who.empty() && !file_exists(value))
            who = trust_other_writers(nearest_existing_ancestor(absolute_path(value)), way);
        if (!who.empty())
            return trust_refuse_folder("main", folder.first, value, who);
    }
    return std::string();
}

// The start-up checks; a failure only sets KEST_STARTUP_ERROR.
void startup_checks(session_t* session, session_t* cmdline)
{
    std::string tmp_dir = get(cmdline, "tmp_dir");
    const char* failure = nullptr;
    if (!is_dir(tmp_dir))
        failure = "${err_msg_tmp_dir_missing}";
    else if (!is_writable(tmp_dir))
        failure = "${err_msg_tmp_dir_non_writable}";
    else if (!is_executable(tmp_dir, "test_file"))
        failure = "${err_msg_tmp_dir_non_executable}";
    else if (has(cmdline, "download_dir")) {
        std::string download_dir = get(cmdline, "download_dir");
        if (!is_dir(download_dir))
            failure = "${err_msg_download_dir_missing}";
        else if (!is_writable(download_dir))
            failure = "${err_msg_download_dir_non_writable}";
        else if (!is_executable(download_dir, ""))
            failure = "${err_msg_download_dir_non_executable}";
    } else if (getPartitionFreeSpace(getFilePartition(tmp_dir)) < 100) {
        failure = "${err_msg_tmp_dir_low_space}";
    }
    if (failure)
        set(session, "KEST_STARTUP_ERROR", failure);
    if (has(cmdline, "download_url") && get(cmdline, "download_url").empty())
        set(session, "KEST_STARTUP_ERROR", "${err_msg_download_url_empty}");
}

// A new empty file for SCRIPT_OUTPUT_FILE: in TEMP_FOLDER, or, without one, a private mkstemp file
// in the system's temporary directory (never at the root of the file system).
std::string make_progress_file(session_t* session, main_state_t& state)
{
    std::string temp_folder = get(session, "TEMP_FOLDER");
    if (!temp_folder.empty()) {
        return termination_add_made(
            [&temp_folder] { return temp_fs_entry(temp_folder + "/install_progress_XXXXXXXX", false); });
    }
    std::string why;
    const std::string base = tempfolder_system_dir("main", why);
    // Registered as it is made: an end by a signal right after finds it one of the run's own files.
    const std::string made = base.empty() ? base : termination_add_made([&base] {
        return held_folder_make_private(base, "install_progress_", false);
    });
    if (made.empty())
        return made;
    print_log("main: TEMP_FOLDER is empty, progress file is %s", made.c_str());
    state.private_progress_file = made;
    set_interrupt_removal(state.private_progress_file);
    return state.private_progress_file;
}

// The defaults of the main session; SCRIPT_OUTPUT_FILE only with `progress_file` (a help request
// makes no file).
void set_defaults(session_t* session, bool root, main_state_t& state, bool progress_file)
{
    if (!has(session, "KEST_MODE"))
        set(session, "KEST_MODE", "install");
    if (!has(session, "KEST_UNINSTALLER"))
        set(session, "KEST_UNINSTALLER", "uninstall.sh");
    if (!has(session, "KEST_INSTALLER_NAME"))
        set(session, "KEST_INSTALLER_NAME", "install.sh");
    if (!has(session, "KEST_UNINSTALLER_NAME"))
        set(session, "KEST_UNINSTALLER_NAME", "uninstall.sh");
    set(session, "KEST_PLATFORM", "Linux");
    if (!root)
        set(session, "LOCATIONS_TO_CHECK",
            get(session, "LOCATIONS_TO_CHECK") + ";${HOME};${HOME}/morva;${HOME}/morva/.kest");
    else
        set(session, "LOCATIONS_TO_CHECK", get(session, "LOCATIONS_TO_CHECK") + ";" + "/opt/morva/.kest");
    if (!get(session, "download_dir").empty())
        set(session, "KEST_DOWNLOAD_DIR_DEFAULT", get(session, "download_dir"));
    if (has(session, "download_list")) {
        set(session, "silent", "empty");
        set(session, "CONTINUE_WITH_OPTIONAL_ERROR", "yes");
        set(session, "KEST_MODE", "install");
        set(session, "ACCEPT_EULA", "accept");
    }

    std::string lang = get(session, "lang");
    if (lang.empty()) {
        std::string env_lang, env_ctype;
        config_environment_value("LANG", env_lang);
        config_environment_value("LC_CTYPE", env_ctype);
        print_log("main: LANG environment variable: %s", env_lang.c_str());
        print_log("main: LC_CTYPE environment variable: %s", env_ctype.c_str());
        if (!env_lang.empty())
            lang = env_lang;
        else if (!env_ctype.empty())
            lang = env_ctype;
        else
            lang = "default";
    }
    set(session, "LANG", lang);

    set(session, "KEST_SHELL", shellexec_default_shell());
    set(session, "SCRIPT_OUTPUT_FILE", progress_file ? make_progress_file(session, state) : std::string());
}

// Reads the hand-over file of an elevated re-run and deletes it; a file found in any other run is
// deleted unread. Nothing is looked for without a tmp_dir (the name would lie at the root).
void take_hand_over_file(session_t* session, session_t* cmdline, main_state_t& state)
{
    if (get(session, "tmp_dir").empty()) {
        print_log("main: tmp_dir is not defined, no hand-over file to look for");
        return;
    }
    std::string file = env_root_file_path(session);
    // Looked at through tmp_dir's descriptor when the run holds it: tmp_dir may be shared.
    const held_folder_t* folder = held_folder_find(get_dirname(file));
    struct stat st {};
    if (folder ? fstatat(folder->fd.get(), get_basename(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
               : !file_exists(file) && !is_link(file))
        return;
    if (get(cmdline, "RUN_MODE") == "elevated") {
        // The owner check of the restore accepts a file of the user whose temporary folder this is.
        if (!has(session, "TEMP_FOLDER") && has(cmdline, "TEMP_FOLDER"))
            set(session, "TEMP_FOLDER", get(cmdline, "TEMP_FOLDER"));
        env_restore(session);
        env_remove(session, "INSTALLER_PRESENT", false);
        env_remove(session, "WINDOW_VISIBILITY", false);
        std::string uid = get(session, "UID");
        if (!uid.empty() && uid.find_first_not_of("0123456789") == std::string::npos) {
            state.have_calling_uid = true;
            state.calling_uid = static_cast<uid_t>(strtoul(uid.c_str(), nullptr, 10));
            tempfolder_set_calling_user(state.calling_uid);
        }
        remove_file(file, 1);
        return;
    }
    // No re-run of this run's: only a file the run's own user left goes.
    remove_own_tmp_dir_file(session, get_basename(file), "hand-over file");
}

} // namespace

// Opens the log: the name the command-line session gives, else "./install.log", else
// "/var/log/install.log". In a root run each log folder is held under the rule first (a sticky one
// shared with others passes; `trusted` is the caller of an elevated re-run): one another user can
// steer is passed over, its line left in `refused` (the first), and the log then goes to the
// run's private folder ($TMPDIR, held_folder_system_temp) before the names after it. The log
// opened becomes log_file of both sessions (the command-line one is copied over the main
// session's later). Without a log neither has a log_file, so that no text points at a log that is
// not there, and one line on standard error says that no log is kept.
// The log's first lines are its header (the "#" line and "Logging started at"): log readers look
// for it there, so nothing is logged before it.
// The path opened; "" without a log, or with the option log_disable (nothing is said then).
// `moved` gets why the log is not at the first name when the file there cannot be used ("the log
// <name> cannot be used: it belongs to user 4242"), "" when it is there or its folder was refused.
std::string init_logging(session_t* session, session_t* cmdline, uid_t trusted = static_cast<uid_t>(-1),
                         std::string* refused = nullptr, std::string* moved = nullptr)
{
    if (has(cmdline, "log_disable")) {
        log_disable();
        return std::string();
    }
    session->log_state = &_g_logging_state;
    std::vector<std::string> tried; // absolute, each once
    std::vector<std::string> candidates{get(cmdline, "log_file"), "./install.log", "/var/log/install.log"};
    std::string first_refused;
    std::string first_failed;
    std::string first_full;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string name = candidates[i];
        if (name.empty())
            continue;
        // In a folder the run holds the log is made through its descriptor.
        const std::string full = path(absolute_path(name));
        if (geteuid() == 0) {
            // Root's log never lands in a folder another user can steer.
            held_folder_rules rules;
            rules.sticky = true;
            rules.trusted = trusted;
            std::string why;
            if (held_folder_hold("main", "log folder", get_dirname(full), rules, why) == HELD_FOLDER_REFUSED) {
                if (first_refused.empty()) {
                    first_refused = why;
                    std::string failed;
                    const std::string own = held_folder_system_temp("main", trusted, failed);
                    if (!own.empty())
                        candidates.insert(candidates.begin() + static_cast<std::ptrdiff_t>(i) + 1, own + "/install.log");
                }
                continue;
            }
        }
        const held_folder_t* folder = held_folder_find(get_dirname(full));
        std::string why;
        if (log_open_at(folder ? folder->fd.get() : AT_FDCWD, folder ? get_basename(full).c_str() : name.c_str(),
                        &why)) {
            print_log("##########################################################");
            time_t now = time(nullptr);
            print_log("Logging started at %s", ctime(&now));
            set(session, "log_file", name);
            set(cmdline, "log_file", name);
            if (refused)
                *refused = first_refused;
            // Opened at the first name after all (tried again as "./install.log"), it did not move.
            if (moved && i > 0 && full != first_full)
                *moved = first_failed;
            return name;
        }
        if (i == 0) {
            first_failed = "the log " + full + " cannot be used: " + why;
            first_full = full;
        }
        if (std::find(tried.begin(), tried.end(), full) == tried.end())
            tried.push_back(full);
    }
    env_remove(session, "log_file", false);
    env_remove(cmdline, "log_file", false);
    if (refused)
        *refused = first_refused;
    std::string names;
    for (size_t i = 0; i < tried.size(); ++i)
        names += (i == 0 ? "" : i + 1 == tried.size() ? " nor " : ", ") + tried[i];
    fprintf(stderr, "install: no log is kept: %s%s\n", tried.size() > 1 ? "neither " : "",
            (names + (tried.size() > 1 ? " can be written" : " cannot be written")).c_str());
    return std::string();
}

void remove_private_progress_file(main_state_t& state)
{
    if (state.private_progress_file.empty())
        return;
    set_interrupt_removal("");
    held_folder_remove_private("main", state.private_progress_file);
    state.private_progress_file.clear();
}

std::string program_path(const char* argv0)
{
    const std::string invoked = argv0 ? argv0 : "";
    // Started through PATH the name holds no "/": the working directory says nothing about where
    // the program lies, the kernel does. A name with a "/" (a symbolic link included) is taken
    // as given, relative to the working directory.
    if (!invoked.empty() && invoked.find('/') == std::string::npos) {
        char target[4096];
        const ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            return target;
        }
    }
    return absolute_path(invoked);
}

void main_report_exit(int code, const std::string& text, bool shown)
{
    error("main: exit code %d: %s", code, text.c_str());
    if (shown)
        return;
    fprintf(stderr, "install: %s\n", text.c_str());
    fflush(stderr);
}

void main_close_log(const main_state_t& state, int code)
{
    print_log("Exit code is %d", code);
    time_t now = time(nullptr);
    print_log("Logging finished at %s", ctime(&now));
    if (log_write_error() != 0 && !state.log_path.empty())
        fprintf(stderr, "install: the log %s is incomplete: %s\n", state.log_path.c_str(),
                log_errno_text(log_write_error()));
}

namespace {

// Step 4: the log file name, the folders used before the temporary folder (the log's, tmp_dir,
// the download folder), the start-up checks, the log itself and its opening lines. Nothing is
// written into a folder a root run refuses: the log goes elsewhere and the run ends after it.
void open_log(session_t* session, session_t* cmdline, main_state_t& state)
{
    std::string log_name = derive_log_name(session, cmdline);
    // A log_file option is overwritten, so it has no effect: tools that collect the log look for
    // it at the derived name.
    set(cmdline, "log_file", path(log_name));
    std::vector<std::pair<const char*, std::string>> folders{{"log folder", get(session, "tmp_dir")},
                                                             {"tmp_dir folder", get(cmdline, "tmp_dir")}};
    // Without a temporary folder a root run makes its private files in $TMPDIR: one another user
    // can steer ends the run here, before anything is made there.
    if (geteuid() == 0 && get(cmdline, "TEMP_FOLDER").empty())
        folders.emplace_back("TMPDIR folder", system_temp_dir());
    state.refused_folder = hold_run_folders(folders, get(cmdline, "download_dir"), state.elevated_caller);
    if (state.refused_folder.empty())
        state.refused_folder = refused_environment_folder({{"HOME folder", "HOME"}, {"RPM_CONFIGDIR folder", "RPM_CONFIGDIR"}},
                                                          state.elevated_caller);
    if (state.refused_folder.empty())
        startup_checks(session, cmdline);
    else if (!get(session, "tmp_dir").empty() && !held_folder_find(get(session, "tmp_dir")))
        set(cmdline, "log_file", "");

    std::string refused_log_folder;
    std::string moved;
    state.log_path = init_logging(session, cmdline, state.elevated_caller, &refused_log_folder, &moved);
    // The run goes on with its log elsewhere: the screen says where.
    const std::string away = !refused_log_folder.empty() ? refused_log_folder : moved;
    if (state.refused_folder.empty() && !away.empty() && !state.log_path.empty()) {
        const std::string line = away + "; the log is " + path(absolute_path(state.log_path));
        print_log("main: %s", line.c_str());
        fprintf(stderr, "install: %s\n", line.c_str());
    }
    if (!state.dropped_environment.empty())
        print_log("main: a root run keeps only the variables it names: dropped %s",
                  join(state.dropped_environment, ", ").c_str());
    if (!state.cleaned_path.empty())
        print_log("main: the programs this run starts get its environment without %s",
                  join(state.cleaned_path, ", ").c_str());
}

// Step 5: the package store, beside the engine's directory or in its "uninstall" subdirectory.
void open_store(session_t* session, const std::string& program_path)
{
    std::string engine_dir = path(get_dirname(program_path));
    std::string store_path = engine_dir + "/.." + "/install.cab";
    if (store_read_header(session, &session->cab, store_path.c_str()) != 0) {
        store_path = engine_dir + "/uninstall" + "/install.cab";
        if (store_read_header(session, &session->cab, store_path.c_str()) != 0)
            die(2, "Fatal error: it'a not a valid package.");
    }
}

// Step 6, first part: the hand-over file of an elevated re-run, the root flag, the data slots,
// configuration start-up and the options, in name order, into the main session. True for root.
bool prepare_session(session_t* session, session_t* cmdline, main_state_t& state)
{
    take_hand_over_file(session, cmdline, state);

    bool root = user_is_root() != 0;
    set(session, "IS_ROOT", root ? "yes" : "no");
    if (session_init_cdata(session) != 0)
        die(2, "Fatal error: session initialization failed");
    if (init_configuration(session) != 0)
        die(2, "Fatal error: config initialization failed");

    for (const auto& entry : cmdline->env)
        env_set_string(session, entry.first, entry.second.value);
    if (has(cmdline, "INSTALL_MODE"))
        set(session, KEST_INSTALL_MODE_ASKED, get(cmdline, "INSTALL_MODE"));
    return root;
}

} // namespace

// Steps 1 to 7 of a run; run_and_cleanup (run.cpp) takes it on from step 8.
int main(int argc, char** argv)
{
    main_state_t state;

    // The shell plug-in runner's dump of a shell's environment (where neither bash nor `env -0`
    // writes it) is that environment as it stands: the exported variables it reads back.
    if (argc == 2 && argv[1] && std::strcmp(argv[1], "--__dumpenv__") == 0)
        return dump_environment();
    // Before anything else, and before any library the engine loads starts: a root run keeps only
    // the variables it names of the caller's environment.
    state.dropped_environment = child_env_reset();

    // 1. The program path, absolute when it was given relative.
    state.program_path = program_path(argc > 0 ? argv[0] : nullptr);

    // 2. The sessions, the handlers, the property environments.
    auto session = std::make_unique<session_t>();
    auto cmdline = std::make_unique<session_t>();
    install_signal_handlers();
    if (env_init(session.get()) != 0 || env_init(cmdline.get()) != 0)
        die(1, "Fatal error: property engine failed to init.");

    // 3. The command line (a parse error turns help on); the environment dump for the shell
    // plug-in runner ends here.
    if (parse_command_line(session.get(), argc, argv, cmdline.get()) != 0)
        set(cmdline.get(), "help", "1");
    if (has(cmdline.get(), "__dumpenv__"))
        return dump_environment();
    // Before the run starts any program: no folder another user can steer is on its PATH.
    state.elevated_caller = elevated_caller(cmdline.get());
    state.cleaned_path = child_env_clean_path(state.elevated_caller);

    // 4. The log and the start-up checks; a version request ends here. Then the program path and
    // the command line go into the log.
    open_log(session.get(), cmdline.get(), state);
    signals_log_opened();
    // Every end from here on closes the log as the run's own end does.
    const auto end_early = [&state](int code) {
        main_close_log(state, code);
        return code;
    };
    if (has(cmdline.get(), "version")) {
        printf("Package id: l_kest_p_3.5.3.986, built %s %s\n", __DATE__, __TIME__);
        fflush(stdout);
        return end_early(0);
    }
    // Help shows a text and touches no folder: a folder the run would refuse does not end it.
    const bool help = has(cmdline.get(), "help");
    if (!state.refused_folder.empty() && !help) {
        main_report_exit(2, state.refused_folder);
        return end_early(2);
    }
    if (!state.refused_folder.empty())
        print_log("main: help asked, no folder is used: %s", state.refused_folder.c_str());
    set(session.get(), "SCRIPT_NAME", state.program_path);
    set(session.get(), "cli", "1");
    print_log("main: command-line parameters\n%s", masked_dump(cmdline.get()).c_str());

    // 5. The package store.
    open_store(session.get(), state.program_path);

    // 6. The hand-over file, configuration start-up, the options; a help request ends here, with
    // the defaults set, before the temporary folder is made or checked. Then the temporary folder
    // (made sure of before the run writes its first file into it) and the defaults.
    const bool root = prepare_session(session.get(), cmdline.get(), state);
    if (help) {
        set_defaults(session.get(), root, state, false);
        show_help(session.get());
        return end_early(0);
    }
    if (tempfolder_check(session.get()) != 0) {
        main_report_exit(2, tempfolder_refusal());
        return end_early(2);
    }
    set_defaults(session.get(), root, state, true);

    // 7. Option post-processing; the silent configuration may have named another temporary folder.
    int early = postprocess_options(session.get(), cmdline.get());
    if (early >= 0) {
        remove_private_progress_file(state);
        return end_early(early);
    }
    // The silent configuration may also have named other folders than the command line.
    const uid_t caller = tempfolder_calling_user() != static_cast<uid_t>(-1) ? tempfolder_calling_user()
                                                                               : state.elevated_caller;
    const std::string refused =
        tempfolder_check(session.get()) != 0
            ? tempfolder_refusal()
            : hold_run_folders({{"tmp_dir folder", get(session.get(), "tmp_dir")}}, get(session.get(), "download_dir"),
                               caller);
    if (!refused.empty()) {
        remove_private_progress_file(state);
        remove_checked_temp_folders(session.get(), state);
        main_report_exit(2, refused);
        return end_early(2);
    }

    // 8 to 11 (run.cpp).
    return run_and_cleanup(session.get(), cmdline.get(), state);
}
