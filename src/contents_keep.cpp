// contents_keep: the copies an upgrade keeps of the packages it removes (see contents_keep.h).
#include "contents_keep.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "contents_db.h"
#include "contents_files.h"
#include "env.h"
#include "fileops.h"
#include "held_folder.h"
#include "kest.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "target_dir.h"
#include "termination.h"
#include "trust.h"

namespace {

const char kCaller[] = "contents_keep";
const char kKeptPrefix[] = "kest_kept.";

struct ArchiveWriter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
struct LinkResolverFree {
    void operator()(struct archive_entry_linkresolver* r) const { archive_entry_linkresolver_free(r); }
};

// Whether `rel` names a scriptlet of an archive (".scripts/NAME"), whose install renamed it.
bool archive_scriptlet(const std::string& rel, std::string& name)
{
    const std::string folder = ".scripts/";
    if (rel.compare(0, folder.size(), folder) != 0)
        return false;
    name = rel.substr(folder.size());
    for (size_t i = 0; i < contents_archive_scriptlets; ++i)
        if (name == contents_scriptlet_names[i])
            return true;
    return false;
}

// Writes one entry of the copy: its header from `st`, then the data of `fd` for a regular file. A
// file the copy holds already under another name (a hard link) becomes a link to that entry.
bool write_entry(struct archive* out, struct archive_entry_linkresolver* links, const std::string& name,
                 const struct stat& st, int fd, const std::string& link, std::string& why)
{
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), name.c_str());
    if (S_ISLNK(st.st_mode))
        archive_entry_set_symlink(entry.get(), link.c_str());
    if (!S_ISREG(st.st_mode))
        archive_entry_set_size(entry.get(), 0);
    struct archive_entry* linked = entry.get();
    struct archive_entry* spare = nullptr;
    archive_entry_linkify(links, &linked, &spare);
    const bool hard_link = archive_entry_hardlink(entry.get()) != nullptr;
    if (hard_link)
        archive_entry_set_size(entry.get(), 0);
    if (archive_write_header(out, entry.get()) != ARCHIVE_OK) {
        why = name + ": " + archive_error_string(out);
        return false;
    }
    if (S_ISREG(st.st_mode) && !hard_link) {
        // As much as the header says, no more: a file that grows meanwhile is cut there.
        std::unique_ptr<char[]> block(new char[1 << 16]);
        off_t left = st.st_size;
        while (left > 0) {
            const ssize_t got = fd_read_full(fd, block.get(), static_cast<size_t>(std::min<off_t>(left, 1 << 16)));
            if (got <= 0) {
                why = name + ": " + (got < 0 ? log_errno_text(errno) : std::string("it was cut short while it was read"));
                return false;
            }
            if (archive_write_data(out, block.get(), static_cast<size_t>(got)) != got) {
                why = name + ": " + archive_error_string(out);
                return false;
            }
            left -= got;
        }
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
        why = name + ": " + archive_error_string(out);
        return false;
    }
    return true;
}

// A list-file path without its leading slashes, as the copy names its entries.
std::string relative(const std::string& line)
{
    std::string rel = contents_list_line(line);
    const size_t start = rel.find_first_not_of('/');
    rel.erase(0, start == std::string::npos ? rel.size() : start);
    return rel;
}

// The %config files of the list `configs` that the removal leaves at their names, for the install
// that follows (ConfigFilesStay): those the user changed, and those that cannot be read, which count
// as changed. Nothing of them needs a copy; the user's text stays where it is.
std::set<std::string> staying_configs(PackageFiles& files, const std::vector<std::string>& configs)
{
    std::set<std::string> staying;
    if (!ConfigFilesStay::active())
        return staying;
    for (const std::string& line : configs) {
        std::string algorithm;
        std::string digest;
        std::string path;
        if (!contents_config_line(line, algorithm, digest, path))
            continue;
        std::string now;
        const PackageFiles::ConfigState state = files.config_state(contents_list_line(path), algorithm, now);
        if (state == PackageFiles::ConfigState::unreadable || (state == PackageFiles::ConfigState::read && now != digest))
            staying.insert(relative(path));
    }
    return staying;
}

// Writes the archive of the entries the list names (in list order) into the open file `fd`, but
// those of `staying`.
bool write_archive(int fd, PackageFiles& files, const std::vector<std::string>& lines, const std::string& file,
                   const std::set<std::string>& staying, std::string& why)
{
    std::unique_ptr<struct archive, ArchiveWriter> out(archive_write_new());
    std::unique_ptr<struct archive_entry_linkresolver, LinkResolverFree> links(archive_entry_linkresolver_new());
    // The fastest gzip: the copy lives only as long as the run.
    if (!out || !links || archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(out.get(), "gzip", "compression-level", "1") != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
        // Names as they stand on disk, byte for byte: the run's locale translates no name, and one
        // that no charset holds (a Latin-1 name) is kept too.
        archive_write_set_format_option(out.get(), "pax", "hdrcharset", "BINARY") != ARCHIVE_OK ||
        archive_write_open_fd(out.get(), fd) != ARCHIVE_OK) {
        why = out ? archive_error_string(out.get()) : "no archive writer";
        return false;
    }
    archive_entry_linkresolver_set_strategy(links.get(), archive_format(out.get()));
    for (const std::string& line : lines) {
        // A list names its paths from the install folder on: "/bin/tool". A line the removal refuses
        // (a ".." in it) names nothing of the package's: nothing of it is copied either.
        const std::string rel = relative(line);
        std::vector<std::string> parts;
        if (!TargetDir::split(rel, parts) || staying.count(rel) != 0)
            continue;
        struct stat st;
        unique_fd data;
        std::string link;
        int found = files.open_entry(rel, st, data, link, why);
        // The install renamed an archive's scriptlet: it stands under the package file's name.
        std::string script;
        if (found == 1 && archive_scriptlet(rel, script))
            found = files.open_entry(".scripts/" + script + "." + file, st, data, link, why);
        if (found < 0)
            return false;
        if (found == 1)
            continue;
        std::string name = rel.empty() ? "./" : "./" + rel;
        if (S_ISDIR(st.st_mode) && name.back() != '/')
            name += "/";
        if (!write_entry(out.get(), links.get(), name, st, data.get(), link, why))
            return false;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        why = archive_error_string(out.get());
        return false;
    }
    return true;
}

// The whole of an open file.
bool read_all(int fd, std::string& text)
{
    char block[65536];
    for (ssize_t got; (got = fd_read_full(fd, block, sizeof block)) != 0;) {
        if (got < 0)
            return false;
        text.append(block, static_cast<size_t>(got));
    }
    return true;
}

// The lines of a list file beside the database (none when missing); false when it cannot be read:
// a copy made without them would hold less than the removal takes.
bool read_list(const std::string& path, std::vector<std::string>& lines, std::string& why)
{
    bool readable = true;
    lines = contents_read_list_file(path, readable);
    if (readable)
        return true;
    why = path + " cannot be read";
    return false;
}

// The lines as a list file's text.
std::string list_text(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace

KeptCopies::~KeptCopies()
{
    for (const KeptPackage& kept : m_packages)
        termination_forget_file(kept.archive);
    contents_remove_private_folder(m_folder);
}

std::string contents_make_private_folder(session_t* session, const char* prefix, unique_fd& held, std::string& why)
{
    std::string base;
    const std::string temp = session ? env_get_string(session, "TEMP_FOLDER") : std::string();
    if (!temp.empty() && tempfolder_check(session) == 0)
        base = absolute_path(temp);
    else
        base = tempfolder_system_dir(kCaller, why);
    if (base.empty())
        return std::string();
    // Made, and removed at the end, through the descriptor of the folder that holds it; locked
    // while the run lives (held_folder_make_private). Made and registered with signals held back:
    // an early end takes the folder along once the files in it are gone, whenever it comes.
    unique_fd made;
    int made_errno = 0;
    const std::string name = termination_add_made([&] {
        std::string path = held_folder_make_private(base, prefix, true, &made);
        made_errno = errno;
        return path;
    });
    if (name.empty()) {
        why = "cannot make a folder in " + base + ": " + log_errno_text(made_errno);
        return std::string();
    }
    held = std::move(made);
    return name;
}

void contents_remove_private_folder(const std::string& folder)
{
    if (folder.empty())
        return;
    held_folder_remove_private(kCaller, folder);
    termination_forget_file(folder);
}

std::string KeptCopies::folder(session_t* session, std::string& why)
{
    if (!m_folder.empty())
        return m_folder;
    // A later run of the same user leaves it alone while this one lives.
    const std::string name = contents_make_private_folder(session, kKeptPrefix, m_held, why);
    if (name.empty())
        return std::string();
    print_log("%s: the copies of the packages an upgrade replaces wait in %s", kCaller, name.c_str());
    m_folder = name;
    return m_folder;
}

int KeptCopies::keep(session_t* session, ContentsDatabase& db, const ContentsItem& item, const char* caller,
                     std::string& why)
{
    PackageFiles files;
    const int opened = files.open_removal_folder(db, item, caller, why);
    if (opened == 1) {
        print_log("%s: the install folder of %s is gone: nothing of it is left to keep", caller, item.m_file.c_str());
        return 0;
    }
    if (opened != 0)
        return -1;
    const std::string db_dir = db.publishDir();
    if (!contents_plain_list_name(item.m_file) || !contents_plain_list_name(item.m_listFile)) {
        why = "the package " + item.m_file + " has no list of its files";
        return -1;
    }
    const std::string folder = this->folder(session, why);
    if (folder.empty())
        return -1;
    KeptPackage kept;
    kept.file = item.m_file;
    kept.name = item.m_name;
    kept.location = files.real_path().empty() ? item.m_location : files.real_path();
    kept.shown = item.m_summary.empty() ? item.m_name : item.m_summary;
    kept.archive = folder + "/" + item.m_file;
    std::vector<std::string> lines;
    std::vector<std::string> configs;
    if (!read_list(db_dir + "/" + item.m_listFile, lines, why) ||
        !read_list(db_dir + "/" + contents_config_list_name(item.m_file), configs, why))
        return -1;
    kept.install_dir = contents_lists_install_dir(lines);
    kept.list = list_text(lines);
    kept.config = list_text(configs);
    for (const char* script : contents_scriptlet_names) {
        const std::string name = std::string(script) + "." + item.m_file;
        struct stat st;
        unique_fd data;
        std::string link;
        const int found = files.open_entry(".scripts/" + name, st, data, link, why);
        if (found < 0)
            return -1;
        if (found == 1 || !S_ISREG(st.st_mode))
            continue;
        std::string text;
        if (!read_all(data.get(), text)) {
            why = name + ": " + log_errno_text(errno);
            return -1;
        }
        kept.scripts.push_back({name, text, static_cast<unsigned int>(st.st_mode & 07777)});
    }
    // A run that SIGTERM or SIGHUP ends takes the copy's data along.
    termination_add_file(kept.archive);
    const unique_fd held(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    unique_fd out = held.ok() ? create_new_file(held.get(), item.m_file, 0600, existing_entry::replace_file_or_link)
                              : unique_fd();
    if (!out.ok()) {
        why = "cannot make " + kept.archive + ": " + log_errno_text(errno);
        return -1;
    }
    const std::set<std::string> staying = staying_configs(files, configs);
    for (const std::string& rel : staying)
        print_log("%s: %s of %s stays at its name through the removal: the copy leaves it out", kCaller, rel.c_str(),
                  item.m_file.c_str());
    if (!write_archive(out.get(), files, lines, item.m_file, staying, why)) {
        why = "cannot write " + kept.archive + ": " + why;
        return -1;
    }
    m_packages.erase(std::remove_if(m_packages.begin(), m_packages.end(),
                                    [&](const KeptPackage& other) { return other.file == kept.file; }),
                     m_packages.end());
    m_packages.push_back(std::move(kept));
    return 0;
}

KeptFolderMade::KeptFolderMade(session_t* session, const KeptPackage& kept) : m_session(session)
{
    if (m_session)
        env_set_string_internal(&m_session->env, KEST_COMPONENT_DIR_MADE, kept.install_dir ? kept.location : "", true);
}

KeptFolderMade::~KeptFolderMade()
{
    if (m_session)
        env_set_string_internal(&m_session->env, KEST_COMPONENT_DIR_MADE, std::string(), true);
}

const KeptPackage* KeptCopies::find(const std::string& file) const
{
    for (const KeptPackage& kept : m_packages)
        if (kept.file == file)
            return &kept;
    return nullptr;
}
