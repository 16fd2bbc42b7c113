// contents_pkg: the "pkg" kind (see contents_pkg.h).
#include "contents_pkg.h"

#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cond.h"
#include "env.h"
#include "fileops.h"
#include "log.h"
#include "process.h"
#include "strutil.h"

namespace {

// Moves the files of packages the system has installed into a chosen directory, and deletes them
// from there later, with pkgutil's file lists as the guide. An install writes a record, then
// relocates; a removal finds the directory in m_relocations, which installs and registerFiles
// fill, so records of earlier runs must be registered before their packages can be removed. The
// pkgutil path is shared by all providers in g_pkgutil: the methods that start work set it from
// their session first, and the static operations run with whatever was set last.
const char kDefaultPkgutil[] = "/usr/sbin/pkgutil";

// The pkgutil program of the session that used this kind last; the static operations have no
// session of their own.
std::string g_pkgutil = kDefaultPkgutil;

// Runs at the start of each operation, so a changed property takes effect at the next one. A value
// such as "pkgutil" is refused with an error and the default is used, because the shell would
// search PATH for a bare name.
void use_session_tool(session_t* session)
{
    std::string tool = env_get_string(session, std::string("KEST_PKGUTIL_PATH"));
    if (tool.empty()) {
        tool = kDefaultPkgutil;
    } else if (tool[0] != '/') {
        error("ContentsProviderPkg: KEST_PKGUTIL_PATH '%s' is not an absolute path, %s is used", tool.c_str(),
              kDefaultPkgutil);
        tool = kDefaultPkgutil;
    }
    g_pkgutil = tool;
}

// Quotes the program alone: a caller must quote each value it puts into `arguments`. The exit
// status is not seen here, so a command that fails and prints nothing looks like an empty list.
std::vector<std::string> pkgutil_lines(const std::string& arguments)
{
    return splitString(get_command_output(shell_quote(g_pkgutil) + " " + arguments), "\n", false);
}

std::vector<std::string> package_files(const std::string& id)
{
    return pkgutil_lines("--files " + shell_quote(id));
}

// A file-list line that stays inside the directory it is joined to: relative, no ".." component.
bool stays_inside(const std::string& line)
{
    // An empty line passes: relocateFile uses it for the folder itself.
    if (!line.empty() && (line[0] == '/' || line[0] == '\\'))
        return false;
    // Whole components are compared: "a/../b" is refused, while "a..b/c" passes.
    for (const std::string& part : splitString(line, "/", false))
        if (part == "..")
            return false;
    return true;
}

// Creates `target` with the permission bits, owner and group of the directory `source`.
void copy_directory(const std::string& source, const std::string& target)
{
    struct stat st;
    if (::stat(source.c_str(), &st) != 0)
        return;
    // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits.
    const mode_t mode = st.st_mode & 07777;
    folder_create(target, mode);
    // The mode is set again because the umask can cut the one given at creation, and a target that
    // already stood has its own. A failure is only logged, and the relocation goes on.
    if (::chmod(target.c_str(), mode) != 0 || ::lchown(target.c_str(), st.st_uid, st.st_gid) != 0)
        print_log("pkg_relocate_item: can't give %s the mode and owner of %s", target.c_str(), source.c_str());
}

} // namespace

ContentsProviderPkg::ContentsProviderPkg()
{
    m_type = "pkg";
}

ContentsProviderPkg::~ContentsProviderPkg()
{
    // Items in m_retired free themselves, so an item must never be there and on one of these lists
    // at once.
    contents_delete_items(m_contents);
    contents_delete_items(m_relocations);
}

ContentsDatabase& ContentsProviderPkg::database()
{
    if (!m_database.initialized())
        m_database.init(m_session, "pkg");
    return m_database;
}

ContentsItem* ContentsProviderPkg::findItem(std::string name, std::string, std::string version)
{
    return ContentsProvider::findItem(name, std::string(), version);
}

std::string ContentsProviderPkg::getAttr(std::string id, std::string attribute)
{
    const std::string key = attribute + ": ";
    std::string value;
    // The key is matched at the start of the line: for "version" it is "version: ", and "version:
    // 1.2.3" gives "1.2.3".
    for (const std::string& line : pkgutil_lines("--pkg-info " + shell_quote(id)))
        if (line.compare(0, key.size(), key) == 0)
            value = line.substr(key.size());
    return value;
}

// Works in three steps: every listed line is checked, then the directories are made in list order,
// then the files move in reverse order. A refused line therefore stops the relocation before any
// file has moved.
int ContentsProviderPkg::relocateFile(std::string target, std::string id, std::string source, std::string subpath)
{
    print_log("pkg_relocate_item: input is \"%s\" %s \"%s\" %s", target.c_str(), id.c_str(), source.c_str(),
              subpath.c_str());
    if (source.empty())
        source = getAttr(id, "volume") + getAttr(id, "location");
    if (!subpath.empty())
        source += "/" + subpath;
    if (source.empty() || id.empty()) {
        error("pkg_relocate_item: undefined parameter");
        return -1;
    }
    // Without this, mv would refuse to move the first file onto itself and the relocation would
    // fail.
    if (source == target)
        return 0;
    print_log("pkg_relocate_item: started");
    const std::vector<std::string> listed = package_files(id);
    folder_create(target, 0755);

    // The file list names paths below the package's install location; with a subpath only those in
    // the subpath's folder move, relative to it ("" is that folder itself).
    std::string folder = subpath;
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    std::vector<std::string> lines;
    for (const std::string& entry : listed) {
        if (entry.size() < subpath.size()) {
            error("Can't relocate item");
            return -1;
        }
        std::string line = entry;
        if (!folder.empty()) {
            // The character after the prefix decides: with folder "lib", the entries "lib" and
            // "lib/a.so" are taken and "library/b" is passed over.
            if (entry.compare(0, folder.size(), folder) != 0 || (entry.size() > folder.size() && entry[folder.size()] != '/'))
                continue;
            // With folder "lib", "lib/a.so" has its rest at index 4 and becomes "a.so"; "lib"
            // itself has no rest and becomes "".
            const std::size_t rest = entry.find_first_not_of('/', folder.size());
            line = rest == std::string::npos ? std::string() : entry.substr(rest);
        }
        // The same line is joined to both source and target, so this one check covers both sides.
        if (!stays_inside(line)) {
            error("pkg_relocate_item: %s leaves the package's directory, nothing moved", entry.c_str());
            return -1;
        }
        lines.push_back(line);
    }
    auto below = [](const std::string& dir, const std::string& line) { return line.empty() ? dir : dir + "/" + line; };
    // All directories come first, so that each file finds its folder in the target when it moves.
    for (const std::string& line : lines) {
        const std::string from = below(source, line);
        const std::string to = below(target, line);
        if (is_dir(from)) {
            print_log("pkg_relocate_item: creating directory %s", to.c_str());
            copy_directory(from, to);
        }
    }
    // In reverse, a directory listed ahead of its contents is tried after they have left it. One
    // that still holds something else stays, and that is no failure.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string from = below(source, *it);
        const std::string to = below(target, *it);
        if (is_dir(from)) {
            remove_dir_if_empty(from, 0);
        } else if (execute_args("mv -f " + shell_quote(from) + " " + shell_quote(to), std::string()) != 0) {
            error("pkg_relocate_item: can't move %s to %s", from.c_str(), to.c_str());
            // Files moved so far stay in the target; the record installFile wrote beforehand lets
            // uninstallFile find them there.
            return -1;
        }
    }
    // Removes the emptied source folder and then its parents, up to the first call that does not
    // return 0.
    while (!source.empty() && remove_dir_if_empty(source, 0) == 0)
        source = get_dirname(source);
    return 0;
}

int ContentsProviderPkg::installFile(std::string file, std::string dir, std::string name)
{
    print_log("Installing PKG file %s to %s", file.c_str(), dir.c_str());
    use_session_tool(m_session);
    auto* item = new ContentsItem();
    item->m_name = name;
    item->m_file = get_basename(file);
    item->m_summary = item->m_file;
    item->m_location = dir;
    // The record comes first: a relocation that stops half way can still be removed by it.
    if (database().addItem(&m_relocations, item) != 0) {
        // addItem can fail with the item already on the list. There the destructor frees it, and a
        // delete here would free it twice; off the list nobody else owns it.
        if (std::find(m_relocations.begin(), m_relocations.end(), item) == m_relocations.end())
            delete item;
        error("ContentsProviderPkg::installFile: the relocation of %s cannot be recorded", name.c_str());
        return -1;
    }
    // The empty source makes relocateFile start from the volume and location pkgutil reports.
    if (relocateFile(dir, name, std::string(), std::string()) != 0) {
        error("ContentsProviderPkg::installFile: relocation of %s to %s failed", name.c_str(), dir.c_str());
        return -1;
    }
    return 0;
}

int ContentsProviderPkg::uninstallFile(const std::string& name, const std::string&, const std::string&)
{
    use_session_tool(m_session);
    const std::string id = name;  // `name` may be an item's own field
    print_log("pkg_uninstall_item: uninstalling PKG code %s", id.c_str());
    ContentsItem* item = nullptr;
    // There is no early exit, so the last of several relocations of the same id is taken.
    for (ContentsItem* relocation : m_relocations)
        if (relocation && relocation->m_name == id)
            item = relocation;
    if (!item)
        return 0;
    std::string dir = item->m_location;
    print_log("pkg_uninstall_item: installdir: \"%s\"", dir.c_str());
    // With an empty directory, the join below would turn the line "usr/x" into "/usr/x" and delete
    // from the root of the system.
    if (dir.empty())
        return -1;

    // The list has to be read before --forget, which drops the system's knowledge of the package's
    // files. It is walked backwards so that contents go before their folders.
    const std::vector<std::string> lines = package_files(id);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!stays_inside(*it)) {
            error("pkg_uninstall_item: %s leaves the package's directory, not removed", it->c_str());
            // Here a refused line is skipped and the rest are still removed, unlike in
            // relocateFile, where one such line stops everything.
            continue;
        }
        remove_fs_entry(dir + "/" + *it);
    }
    // Climbs from the install directory through its parents until a call gives a negative result;
    // a positive one goes on, where relocateFile's climb would stop.
    while (!dir.empty() && remove_dir_if_empty(dir, 0) >= 0)
        dir = get_dirname(dir);
    execute_args(shell_quote(g_pkgutil) + " --forget " + shell_quote(id), std::string());

    const std::vector<ContentsItem*> before = m_relocations;
    database().removeItem(&m_relocations, item);
    // Comparing the list before and after shows which items left it; they are kept, since the
    // caller's `name` may be a field of one.
    contents_retire_removed(before, m_relocations, m_retired);
    return 0;
}

// Loads the records first and lists packages second, so that a listed package can take its
// location from its relocation. A pattern that does not compile returns -1 with the records
// already loaded.
int ContentsProviderPkg::registerFiles(std::string pattern)
{
    print_log("ContentsProviderPkg::registerFiles: started with pattern %s", pattern.c_str());
    use_session_tool(m_session);
    if (m_database.size() == 0) {
        print_log("ContentsProviderPkg::registerFiles: retrieving relocation db");
        m_database.init(m_session, "pkg");
    }
    for (int index = 0; index < m_database.size(); ++index) {
        const std::vector<std::string> pieces = m_database.getItem(index);
        const std::string id = contents_record_piece(pieces, 1);
        const std::string file = contents_record_piece(pieces, 2);
        // A record without an id could not be matched to any package.
        if (id.empty())
            continue;
        // One relocation item per record, however often the records are read.
        const bool known = std::any_of(m_relocations.begin(), m_relocations.end(), [&](const ContentsItem* item) {
            return item && item->m_name == id && item->m_file == file;
        });
        if (known)
            continue;
        auto* item = new ContentsItem();
        item->m_name = id;
        item->m_file = file;
        item->m_location = contents_record_piece(pieces, 3);
        m_relocations.push_back(item);
    }

    regex_t expression;
    const bool filtered = !pattern.empty();
    if (filtered && !cond_regex_compile(&expression, pattern)) {
        print_log("ContentsProviderPkg::registerFiles: unable to compile regular expression.");
        return -1;
    }
    for (const std::string& id : pkgutil_lines("--packages")) {
        // The match is not anchored: "com.app" also selects "com.apple.x" unless the pattern has
        // "^" and "$". With a pattern, an id already listed is skipped, so overlapping patterns
        // list a package once.
        if (filtered && (regexec(&expression, id.c_str(), 0, nullptr, 0) != 0 ||
                         findItem(id, std::string(), std::string()) != nullptr))
            continue;
        auto* item = new ContentsItem();
        item->m_name = id;
        item->m_version = getAttr(id, "version");
        // A package that was never relocated keeps an empty location; with several relocations the
        // last one counts.
        for (const ContentsItem* relocation : m_relocations)
            if (relocation && relocation->m_name == id)
                item->m_location = relocation->m_location;
        print_log("ContentsProviderPkg::registerFiles: initialized pkg entry %s; %s; %s", id.c_str(),
                  item->m_version.c_str(), item->m_location.c_str());
        m_contents.push_back(item);
    }
    // The expression was compiled only when there was a pattern, so only then is there anything to
    // free.
    if (filtered)
        regfree(&expression);
    print_log("ContentsProviderPkg::registerFiles: finished");
    return 0;
}

int ContentsProviderPkg::registerAllFiles()
{
    return registerFiles(std::string());
}

int ContentsProviderPkg::reinitContents()
{
    // The relocation items stay: registerFiles adds just the records that are not among them yet.
    contents_delete_items(m_contents);
    m_database.init(m_session, "pkg");
    return registerAllFiles();
}

std::string ContentsProviderPkg::coexId(int index)
{
    const ContentsItem* item = itemAt(index);
    return item ? item->m_name : std::string();
}

std::vector<std::string> ContentsProviderPkg::getItemContent(ContentsItem* item)
{
    if (!item)
        return std::vector<std::string>();
    // The list may be asked for before any other operation has set the tool for this session.
    use_session_tool(m_session);
    return package_files(item->m_name);
}

std::string ContentsProviderPkg::getErrorDescription()
{
    return std::string();
}

std::string ContentsProviderPkg::getDBDir()
{
    // Goes through database(), which opens the database if no earlier call has done so.
    return database().publishDir();
}
