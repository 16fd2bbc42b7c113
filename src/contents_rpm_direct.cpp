// contents_rpm_direct: the "rpm" kind's install and removal without the rpm tool (INSTALL_MODE
// "NONRPM") and the scriptlet files they write and run (see contents_rpm.h, contents_files.h).
#include "contents_rpm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "archive_extract.h"
#include "contents_files.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "rpm_extract.h"

namespace {

struct Scriptlet {
    const char* name;
    uint32_t body;
    uint32_t interpreter;
};

// The scriptlets and their header tags, in the order their interpreters are looked up.
const Scriptlet kScriptlets[] = {
    {"PREIN", RPMTAG_PREIN, RPMTAG_PREINPROG},
    {"POSTIN", RPMTAG_POSTIN, RPMTAG_POSTINPROG},
    {"PREUN", RPMTAG_PREUN, RPMTAG_PREUNPROG},
    {"POSTUN", RPMTAG_POSTUN, RPMTAG_POSTUNPROG},
    {"PRETRANS", RPMTAG_PRETRANS, RPMTAG_PRETRANSPROG},
    {"POSTTRANS", RPMTAG_POSTTRANS, RPMTAG_POSTTRANSPROG},
};

// The files an install writes, in order: the summary, then the scriptlets.
const Scriptlet kWritten[] = {
    {"SUMMARY", RPMTAG_SUMMARY, 0},
    {"PREIN", RPMTAG_PREIN, 0},
    {"POSTIN", RPMTAG_POSTIN, 0},
    {"PREUN", RPMTAG_PREUN, 0},
    {"POSTUN", RPMTAG_POSTUN, 0},
    {"PRETRANS", RPMTAG_PRETRANS, 0},
    {"POSTTRANS", RPMTAG_POSTTRANS, 0},
};

bool is_scriptlet(const std::string& name)
{
    return std::any_of(std::begin(kScriptlets), std::end(kScriptlets),
                       [&name](const Scriptlet& s) { return name == s.name; });
}

// The install dir as a shell value in the scriptlet's prefix line: as it stands when it is made of
// characters the shell takes literally, else quoted (a blank or a "$(" must not become a command).
std::string prefix_value(const std::string& target)
{
    const bool plain = std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("/._+,:@%=-", c) != nullptr;
    });
    return plain ? target : shell_quote(target);
}

// Writes the scriptlet file NAME.<base> below target/.scripts (see nonrpm_generate_rpm_script);
// `text` receives the file's text when it was written.
int write_scriptlet(const std::string& file, const std::string& target, const std::string& name, int tag,
                    std::string* text)
{
    if (file.empty() || target.empty() || name.empty()) {
        LOG_EMPTY_PARAM("contents_rpm_direct.cpp");
        return -1;
    }
    print_log("nonrpm_generate_rpm_script: started: %s %s %s %d", file.c_str(), target.c_str(), name.c_str(), tag);
    std::string body;
    if (!rpm_get_text(file, uint32_t(tag), body)) {
        print_log("nonrpm_generate_rpm_script: finished");
        return 0;
    }
    const std::string script_name = name + "." + get_basename(file);
    print_log("nonrpm_generate_rpm_script: creating script - %s", (target + "/.scripts/" + script_name).c_str());
    std::string content;
    int mode = -1;
    if (is_scriptlet(name)) {
        print_log("nonrpm_generate_rpm_script: need to save shell to execute the script");
        char* interpreter = nonrpm_get_rpm_prog(file, name);
        print_log("nonrpm_generate_rpm_script: running script - %s, shell - %s",
                  (target + "/.scripts/" + script_name).c_str(), interpreter ? interpreter : "");
        if (!interpreter) {
            error("nonrpm_generate_rpm_script: can not generate script");
            return -1;
        }
        content = "#!" + std::string(interpreter) + "\nRPM_INSTALL_PREFIX=" + prefix_value(target) + "\n";
        std::free(interpreter);
        mode = 0754;
    }
    content += body;

    PackageFiles files;
    std::string why;
    int written = files.open(target, true, why);
    if (written == 0)
        written = files.write_script(script_name, content, mode, why);
    if (written == -2) {
        error("nonrpm_generate_rpm_script: can not change permissions for file %s",
              (target + "/.scripts/" + script_name).c_str());
        return -1;
    }
    if (written != 0) {
        error("nonrpm_generate_rpm_script: cannot open file");
        print_log("nonrpm_generate_rpm_script: %s", why.c_str());
        return -1;
    }
    print_log("nonrpm_generate_rpm_script: finished");
    if (text)
        *text = std::move(content);
    return 0;
}

} // namespace

int nonrpm_generate_rpm_script(const std::string& file, const std::string& target, const std::string& name, int tag)
{
    return write_scriptlet(file, target, name, tag, nullptr);
}

char* nonrpm_get_rpm_prog(const std::string& file, const std::string& name)
{
    if (file.empty() || name.empty()) {
        error("nonrpm_get_rpm_prog: user argument exception!");
        return nullptr;
    }
    std::string interpreter;
    for (const Scriptlet& scriptlet : kScriptlets) {
        if (std::strncmp(name.c_str(), scriptlet.name, 9) != 0)
            continue;
        rpm_get_text(file, scriptlet.interpreter, interpreter);
        print_log("nonrpm_get_rpm_prog: script name - %s, tag %s, prog %s", name.c_str(), scriptlet.name,
                  interpreter.c_str());
        break;
    }
    // An interpreter with arguments is an array: its elements go on the one "#!" line.
    std::replace(interpreter.begin(), interpreter.end(), '\n', ' ');
    if (interpreter.empty()) {
        print_log("nonrpm_get_rpm_prog: RPM prog is not specified for given RPM script, /bin/sh will be used by "
                  "default");
        interpreter = "/bin/sh";
    }
    print_log("nonrpm_get_rpm_prog: RPM name: %s, RPM prog: %s", file.c_str(), interpreter.c_str());
    return strdup(interpreter.c_str());
}

int nonrpm_run_rpm_script(const std::string& base, const std::string& dir, const std::string& name,
                          const std::string& argument)
{
    if (base.empty() || dir.empty() || name.empty()) {
        log_null_arg("nonrpm_run_rpm_script: parameter is empty");
        return -1;
    }
    const std::string script = dir + "/" + name + "." + base;
    // Never through a link: the mode change would land on whatever it leads to.
    unique_fd fd(open(script.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() && errno != ELOOP) {
        if (errno != ENOENT && errno != ENOTDIR)
            LOG_CALL_FAILED(LogLevel::error, errno, "nonrpm_run_rpm_script: %s is not run: %s", script.c_str());
        return 0;
    }
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error("nonrpm_run_rpm_script: %s is not a regular file, not run", script.c_str());
        return 0;
    }
    if (fchmod(fd.get(), 0700) != 0)
        LOG_CALL_FAILED(LogLevel::ordinary, errno, "nonrpm_run_rpm_script: cannot set the mode of %s: %s",
                        script.c_str());
    fd.reset();
    execute_args(shell_quote(script) + " " + argument + " > /dev/null 2>&1", std::string());
    return 0;
}

int ContentsProviderRpm::nonrpm_install_item(const char* file, const char* dir)
{
    if (!file || !dir) {
        LOG_NULL_PARAM("contents_rpm_direct.cpp");
        return -1;
    }
    print_log("nonrpm_install_item: started");
    const std::string package = file;
    const std::string base = get_basename(package);
    // The install asks the package's header for a dozen values: it is read once.
    const RpmHeaderKeeper keeper;
    compression_info compression;
    get_compression_info(package, compression);

    // The payload is read in place from the package file: no copy of it is written anywhere.
    unique_fd payload;
    if (rpm_open_payload(package, payload) != 0) {
        error("nonrpm_install_item: unable to extract data from RPM package %s", package.c_str());
        return CONTENTS_ERROR_PAYLOAD;
    }
    // The name goes into the database record (one record a line, fields split at ":") and names the
    // summary file a listing falls back to: a name that would break either is not installed.
    std::string name;
    rpm_get_text(package, RPMTAG_NAME, name);
    const bool unfit = std::any_of(name.begin(), name.end(), [](char c) {
        return c == ':' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (unfit) {
        error("nonrpm_install_item: the name of package %s holds \":\", \"/\" or a control character, not installed",
              package.c_str());
        return CONTENTS_ERROR_PAYLOAD;
    }
    std::string prefix;
    rpm_get_text(package, RPMTAG_PREFIXES, prefix);
    print_log("nonrpm_install_item: default prefix is %s", prefix.c_str());

    std::string target = expand_operand(m_session, std::string(dir), true);
    if (target.size() > 1 && target.back() == '/')
        target.pop_back();
    if (target.empty()) {
        error("nonrpm_install_item: no target directory for %s", package.c_str());
        return -1;
    }
    ContentsDatabase& db = database();
    const std::string db_dir = db.publishDir();
    const std::string list_name = "." + base + ".log";
    const std::string list_file = db_dir + "/" + list_name;
    // What a killed run left of this package goes first.
    finish_steps(base);
    // The package is known as being installed until its POSTIN has run: a run killed before that
    // leaves the marker, and the next run takes the package as not installed.
    PackageStep step;
    // Until the package is recorded, a failure takes back everything this install made.
    InstallUndo undo(target, "nonrpm_install_item");
    // The payload goes into the folder as it is now, and the record keeps its real path: a removal
    // can then tell that a folder on the way has been swapped for a link since.
    std::string real = target;
    {
        PackageFiles files;
        std::string why;
        undo.make_dir(target);
        if (files.open(target, false, why) == 0 && !files.real_path().empty())
            real = files.real_path();
    }
    if (step.begin(db, "install", name, base, real, list_name, "nonrpm_install_item") != 0)
        return -1;
    {
        PackageFiles files;
        std::string why;
        undo.note_scripts_folder();
        if (files.open(target, false, why) != 0 || files.make_scripts_folder(why) != 0)
            print_log("nonrpm_install_item: %s", why.c_str());
    }
    std::map<std::string, std::string> written;
    for (const Scriptlet& scriptlet : kWritten) {
        undo.note_script(std::string(scriptlet.name) + "." + base);
        std::string text;
        if (write_scriptlet(package, target, scriptlet.name, int(scriptlet.body), &text) == 0 && !text.empty())
            written[scriptlet.name] = std::move(text);
    }
    // A scriptlet runs from the engine's own copy of what was written, never from target/.scripts,
    // where others who can write there could swap it before it runs.
    ScriptletStash stash(m_session, "nonrpm_install_item");
    auto run = [&](const char* name, const std::string& argument) {
        const auto found = written.find(name);
        if (found == written.end())
            return;
        const std::string copy = std::string(name) + "." + base;
        std::string why;
        if (stash.put(copy, found->second, why) != 0) {
            error("nonrpm_install_item: %s is not run: %s", name, why.c_str());
            return;
        }
        nonrpm_run_rpm_script(base, stash.path(), name, argument);
        stash.remove(copy);
    };
    run("PRETRANS", std::string());
    run("PREIN", std::string());

    undo.make_dir(db_dir);
    ArchiveUnpack unpack;
    unpack.journal(step.fd());
    std::string list;
    if (unpack.extract_fd(payload.get(), real, prefix, list) != 0)
        return CONTENTS_ERROR_PAYLOAD;
    payload.reset();
    // The list before the names: a run killed while they are given finds every entry in it.
    if (!undo.write_list(list_file, list)) {
        error("nonrpm_install_item: can not write the list file %s", list_file.c_str());
        return -1;
    }
    // The files are on disk before the record names them (the commit flushes them).
    if (unpack.commit() != 0)
        return CONTENTS_ERROR_PAYLOAD;

    print_log("nonrpm_install_item: installed rpm name is %s", name.c_str());
    if (contents_record_package(db, m_contents, name, base, real, list_name) != 0)
        return -1;
    unpack.settle();
    undo.keep();

    run("POSTIN", std::string());
    run("POSTTRANS", rpm_posttrans_argument);
    print_log("nonrpm_install_item: finished");
    return 0;
}

int ContentsProviderRpm::nonrpm_uninstall_item(ContentsItem* item)
{
    if (!item) {
        LOG_NULL_PARAM("contents_rpm_direct.cpp");
        return -1;
    }
    auto listed = [this, item] { return std::find(m_contents.begin(), m_contents.end(), item) != m_contents.end(); };
    const bool was_listed = listed();
    finish_steps(item->m_file);
    // A removal that a killed run began has just been finished: the package is gone already.
    if (was_listed && !listed())
        return 0;
    return remove_package(item, false, false);
}

void ContentsProviderRpm::finish_steps(const std::string& only)
{
    ContentsDatabase& db = database();
    contents_finish_steps(
        db, only,
        [this](ContentsItem& left, bool preun_done, bool postun_done) {
            // The provider's own item of the package when it has one: it leaves the list.
            ContentsItem* listed = findItem(std::string(), left.m_file, std::string());
            const std::vector<ContentsItem*> before = m_contents;
            remove_package(listed ? listed : &left, preun_done, postun_done);
            contents_retire_removed(before, m_contents, m_retired);
        },
        &m_busy);
}

int ContentsProviderRpm::remove_package(ContentsItem* item, bool preun_done, bool postun_done)
{
    const std::string file = item->m_file;
    print_log("nonrpm_uninstall_item_directly: item to remove %s", file.c_str());
    ContentsDatabase& db = database();
    const std::string db_dir = db.publishDir();
    PackageFiles files;
    std::string why;
    const int opened = files.open_for_removal(db, *item, "nonrpm_uninstall_item", why);
    if (opened == -2)
        return -1;
    if (path_is_relative(item->m_location))
        item->m_location = contents_record_location(db_dir, item->m_location);
    // The package counts as being removed until its record is gone; a run killed before that
    // leaves the marker, and the next run finishes the removal.
    PackageStep step;
    if (step.begin(db, "remove", *item, "nonrpm_uninstall_item") != 0)
        return -1;

    // PREUN and POSTUN run from copies in the stash; the files stay in .scripts until the end, so
    // that a run that has to finish this removal still has them.
    ScriptletStash stash(m_session, "nonrpm_uninstall_item");
    if (opened != 0) {
        print_log("nonrpm_uninstall_item: %s", why.c_str());
    } else {
        for (const char* name : {"PREUN", "POSTUN"})
            if (stash.ok() && files.copy_script_out(std::string(name) + "." + file, stash.fd(), why) < 0)
                error("nonrpm_uninstall_item: %s", why.c_str());
    }

    // The scriptlets run in the stash folder; the working directory comes back afterwards.
    unique_fd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool moved = stash.ok() && chdir(stash.path().c_str()) == 0;
    if (stash.ok() && !preun_done)
        nonrpm_run_rpm_script(file, stash.path(), "PREUN", std::string());
    step.note("preun");
    const bool list_named = contents_plain_list_name(item->m_listFile);
    if (!item->m_listFile.empty() && !list_named)
        error("nonrpm_uninstall_item: list file name %s is refused", item->m_listFile.c_str());
    std::vector<std::string> left;
    if (files.is_open() && list_named)
        files.remove_listed(contents_read_list_file(db_dir + "/" + item->m_listFile), "nonrpm_uninstall_item",
                            &left);
    if (stash.ok() && !postun_done)
        nonrpm_run_rpm_script(file, stash.path(), "POSTUN", rpm_postun_argument);
    step.note("postun");
    if (moved && !(cwd.ok() && fchdir(cwd.get()) == 0)) {
        const std::string pwd = env_get_string(m_session, std::string("PWD"));
        if (pwd.empty() || chdir(pwd.c_str()) != 0)
            error("nonrpm_uninstall_item: cannot return to the working directory");
    }

    stash.remove("PREUN." + file);
    stash.remove("POSTUN." + file);
    // Files that could not be removed keep the package recorded, with the list of what is left.
    if (contents_keep_what_is_left(left, db_dir, item->m_listFile, "nonrpm_uninstall_item"))
        return -1;
    if (files.is_open()) {
        for (const char* name : {"PREIN", "POSTIN", "PREUN", "POSTUN", "SUMMARY", "PRETRANS", "POSTTRANS"})
            files.remove_script(std::string(name) + "." + file, why);
        files.remove_scripts_folder();
    }
    if (list_named)
        remove_file(db_dir + "/" + item->m_listFile, 1);
    db.removeItem(&m_contents, item);
    return 0;
}
