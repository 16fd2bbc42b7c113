// fsinfo: see fsinfo.h for the contract.
#include "fsinfo.h"

#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "strutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <set>
#include <utility>

namespace {

constexpr std::size_t kMaxTemplate = 4095;
constexpr char kUniqueSuffix[] = "XXXXXX";

// Names in the directory except "." and ".."; with a non-empty filter only names that contain it.
std::vector<std::string> read_names(const std::string& dir, const std::string& filter)
{
    std::vector<std::string> names;
    unique_dir d(opendir(dir.c_str()));
    if (!d)
        return names;
    while (dirent* e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (!filter.empty() && std::strstr(e->d_name, filter.c_str()) == nullptr)
            continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

using DirId = std::pair<dev_t, ino_t>;

// Lists the directory `dir`, whose stat result is `st`; each entry is looked at once.
void list_recursively(const std::string& dir, const struct stat& st, std::vector<std::string>& out,
                      const std::string& prefix, const std::string& filter, std::set<DirId>& open_dirs)
{
    // A directory already being listed further up (reached again through a link) is not
    // entered a second time; that would never end.
    DirId id(st.st_dev, st.st_ino);
    if (!open_dirs.insert(id).second)
        return;
    for (const std::string& name : read_names(dir, filter)) {
        std::string full = ::path(dir + "/" + name);
        std::string shown = ::path(prefix + "/" + name);
        struct stat child;
        if (::stat(full.c_str(), &child) == 0 && S_ISDIR(child.st_mode))
            list_recursively(full, child, out, shown, filter, open_dirs);
        else
            out.push_back(shown);
    }
    open_dirs.erase(id);
}

} // namespace

std::vector<std::string> dir_contents(std::string dir, std::string filter)
{
    dir = ::path(dir);
    if (!is_dir(dir))
        return {};
    return read_names(dir, filter);
}

void dir_contents_recursively(const std::string& dir, std::vector<std::string>& out, const std::string& prefix,
                              const std::string& filter)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::set<DirId> open_dirs;
    list_recursively(::path(dir), st, out, prefix, filter, open_dirs);
}

int copy_dir_files_by_list(const std::string& source, const std::string& destination,
                           const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        int rc = file_copy(::path(source + "/" + name), ::path(destination + "/" + name), false, false);
        if (rc != 0)
            return rc;
    }
    return 0;
}

std::vector<std::string> readContentOfTextFile(const std::string& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::in | std::ios::binary);
    if (!in) {
        warn("readContentOfTextFile: cannot read content of file %s", file.c_str());
        return lines;
    }
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

char* readBeginOfTextFile(const std::string& file, int count)
{
    long long size = -1;
    unique_file f(std::fopen(file.c_str(), "rb"));
    if (!f) {
        error("readBeginOfTextFile: cannot read file [%s]", file.c_str());
    } else if (std::fseek(f.get(), 0, SEEK_END) == 0) {
        size = std::ftell(f.get());
    }
    if (count < 0 || size < count) {
        error("readBeginOfTextFile: cannot read first [%d] bytes from [%s], file size is [%lld]", count,
              file.c_str(), size);
        return new char[1]{'\0'};
    }
    // One byte more than asked, for a NUL after the data.
    char* buffer = new char[static_cast<std::size_t>(count) + 1];
    std::rewind(f.get());
    std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(count), f.get());
    if (got != static_cast<std::size_t>(count)) {
        error("readBeginOfTextFile: cannot read first [%d] bytes from [%s], file size is [%lld]", count,
              file.c_str(), size);
        buffer[0] = '\0';
        return buffer;
    }
    buffer[count] = '\0';
    return buffer;
}

char* get_file(const std::string& file, int quiet, long long* size)
{
    if (file.empty()) {
        warn("get_file: path is empty");
        return nullptr;
    }
    // Only regular files: a directory has no content to read and a pipe or device would block
    // or never end.
    unique_file f;
    int err = 0;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else {
        f.reset(std::fopen(file.c_str(), "rb"));
        err = errno;
    }
    if (!f) {
        if (!quiet)
            LOG_CALL_FAILED(LogLevel::warning, err, "Can't read file \"%s\": %s\n", file.c_str());
        return nullptr;
    }
    // Read to the end rather than trusting the size: files under /proc report 0.
    std::string content;
    char block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f.get())) > 0)
        content.append(block, n);
    char* buffer = static_cast<char*>(std::malloc(content.size() + 1));
    if (!buffer) {
        if (!quiet)
            warn("get_file: buffer malloc failure");
        return nullptr;
    }
    std::memcpy(buffer, content.data(), content.size());
    buffer[content.size()] = '\0';
    if (size)
        *size = static_cast<long long>(content.size());
    return buffer;
}

int file_exists(const std::string& file, bool log_reason)
{
    struct stat st;
    if (::stat(file.c_str(), &st) == 0)
        return 1;
    if (log_reason) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::ordinary, err, "file_exists: \"%s\": %s", file.c_str());
    }
    return 0;
}

namespace {

// The entry at `path` (links followed, as stat follows them) opened with O_PATH by a walk through
// the folders' descriptors, one level at a time from "/" (or the working folder): each level is
// looked up in the folder that holds it, never by its whole name again. Not ok() when it is missing.
unique_fd open_walked(const std::string& path)
{
    if (path.empty())
        return unique_fd();
    unique_fd at(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& level : splitString(path, "/", false)) {
        if (!at.ok())
            break;
        at = open_path_level(at.get(), level);
    }
    return at;
}

} // namespace

int lstat_walked(const std::string& path, struct stat* st)
{
    std::vector<std::string> levels = splitString(path, "/", false);
    if (levels.empty())
        return ::lstat(path.empty() ? "." : path.c_str(), st);
    const std::string last = levels.back();
    levels.pop_back();
    unique_fd at(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& level : levels) {
        if (!at.ok())
            break;
        at = open_path_level(at.get(), level);
    }
    return at.ok() ? ::fstatat(at.get(), last.c_str(), st, AT_SYMLINK_NOFOLLOW) : -1;
}

std::string real_path_walked(const std::string& path)
{
    const unique_fd fd = open_walked(path);
    char real[PATH_MAX];
    const ssize_t n = fd.ok() ? ::readlink(descriptor_path(fd.get()).c_str(), real, sizeof real - 1) : -1;
    if (n <= 0 || real[0] != '/') {
        // A path that is not there yet (a folder an install is to make) is nothing wrong.
        const int err = fd.ok() ? errno : ENOENT;
        LOG_CALL_FAILED(err == ENOENT ? LogLevel::ordinary : LogLevel::warning, err,
                        "Fail get real path of: [%s] error:[%s]", path.c_str());
        return path;
    }
    return std::string(real, static_cast<size_t>(n));
}

std::string nearest_existing_ancestor(std::string p)
{
    while (!p.empty() && !open_walked(p).ok()) {
        std::string parent = get_dirname(p);
        if (parent == p)
            break;
        p = parent;
    }
    return p;
}

std::string existing_working_dir(const std::string& fallback)
{
    std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
    std::string dir = cwd ? std::string(cwd.get()) : fallback;
    while (!dir.empty() && !is_dir(dir)) {
        const std::string parent = get_dirname(dir);
        if (parent == dir)
            return std::string();
        dir = parent;
    }
    return dir;
}

namespace {

// The answers df gave in this run. A directory (the same device and inode) keeps its mount point
// while the mount table stays as it was, so df is asked about it once; a changed mount table
// forgets every answer.
class PartitionAnswers {
public:
    bool find(const std::string& command, const std::string& dir, std::string& result)
    {
        struct stat st;
        if (!current() || ::stat(dir.c_str(), &st) != 0)
            return false;
        auto it = m_answers.find(command);
        if (it == m_answers.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino)
            return false;
        result = it->second.result;
        return true;
    }
    void keep(const std::string& command, const std::string& dir, const std::string& result)
    {
        struct stat st;
        if (!m_mounts.empty() && ::stat(dir.c_str(), &st) == 0)
            m_answers[command] = {st.st_dev, st.st_ino, result};
    }

private:
    // True when the mount table reads as it did at the last answer (the answers are cleared otherwise).
    bool current()
    {
        std::ifstream in("/proc/self/mountinfo");
        std::ostringstream text;
        text << in.rdbuf();
        std::string mounts = text.str();
        if (!in || mounts.empty()) {
            m_mounts.clear();
            m_answers.clear();
            return false;
        }
        if (mounts == m_mounts)
            return true;
        m_mounts = std::move(mounts);
        m_answers.clear();
        return false;
    }

    struct Answer {
        dev_t dev;
        ino_t ino;
        std::string result;
    };
    std::string m_mounts;
    std::map<std::string, Answer> m_answers;
};

// As `tail -n 1 | awk '{ print $NF }'` prints it: the last blank-separated field of the text's last
// line, or that whole line when it holds no field.
std::string last_field_of_last_line(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::string line = text.substr(text.rfind('\n') + 1);
    const size_t end = line.find_last_not_of(" \t");
    if (end == std::string::npos)
        return line;
    const size_t blank = line.find_last_of(" \t", end);
    const size_t begin = blank == std::string::npos ? 0 : blank + 1;
    return line.substr(begin, end + 1 - begin);
}

} // namespace

std::string getFilePartition(const std::string& file)
{
    static PartitionAnswers answers;
    std::string normalised = ::path(file);
    std::string dir = nearest_existing_ancestor(normalised);
    // "--" keeps a name that begins with "-" from being read as an option.
    std::string command = "df -- " + shell_quote(dir) + " | tail -n 1 | awk '{ print $NF }' 2>/dev/null";
    print_log("getFilePartition: command is '%s'", command.c_str());
    std::string result;
    if (!answers.find(command, dir, result)) {
        // What the command prints, without a shell, tail and awk to start for it.
        result = trimSpaces(last_field_of_last_line(get_program_output({"df", "--", dir})));
        answers.keep(command, dir, result);
    }
    print_log("getFilePartition: partition for file '%s' is '%s'", normalised.c_str(), result.c_str());
    return result;
}

long long getPartitionFreeSpace(const std::string& file)
{
    std::string dir = nearest_existing_ancestor(file);
    print_log("getPartitionFreeSpace: getting information about free space in '%s' directory", dir.c_str());
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) {
        int err = errno;
        LOG_CALL_FAILED(LogLevel::ordinary, err, "getPartitionFreeSpace: statvfs error: %s");
        return 0;
    }
    unsigned long long bytes = static_cast<unsigned long long>(vfs.f_frsize) * vfs.f_bavail;
    long long result = static_cast<long long>(bytes >> 20);
    print_log("getPartitionFreeSpace: result is '%lld' MB", result);
    return result;
}

namespace {

// temp_fs_entry's work; a file made is left open in `file` when that is given, else closed.
std::string make_temp_entry(std::string tmpl, bool directory, unique_fd* file)
{
    const std::size_t suffix_len = sizeof(kUniqueSuffix) - 1;
    if (tmpl.size() > kMaxTemplate || tmpl.size() < suffix_len ||
        tmpl.compare(tmpl.size() - suffix_len, suffix_len, kUniqueSuffix) != 0) {
        error("temp_fs_entry: bad template '%s'", tmpl.c_str());
        return std::string();
    }
    // Parents first, so that the unique entry is made by one exclusive call and nothing is left
    // behind under the template's own name when that call fails.
    std::string parent = get_dirname(tmpl);
    if (!parent.empty() && !is_dir(parent))
        folder_create(parent, 0755);

    std::string buffer = tmpl;
    bool created = false;
    int err = 0;
    if (directory) {
        created = ::mkdtemp(&buffer[0]) != nullptr;
        err = errno;
    } else {
        unique_fd fd(::mkostemp(&buffer[0], O_CLOEXEC));
        err = errno;
        created = fd.ok();
        if (created && file)
            *file = std::move(fd);
    }
    print_log("mkdtemp: result %s", buffer.c_str());
    if (!created) {
        LOG_CALL_FAILED(LogLevel::error, err, "temp_fs_entry: can't create %s from '%s': %s",
                        directory ? "directory" : "file", tmpl.c_str());
        return std::string();
    }
    return buffer;
}

} // namespace

std::string temp_fs_entry(std::string tmpl, bool directory)
{
    return make_temp_entry(std::move(tmpl), directory, nullptr);
}

std::string temp_fs_file(std::string tmpl, unique_fd& file)
{
    file.reset();
    return make_temp_entry(std::move(tmpl), false, &file);
}

std::string system_temp_dir()
{
    const char* dir = getenv("TMPDIR");
    if (dir && dir[0] == '/' && is_dir(dir))
        return dir;
    return "/tmp";
}

std::string cutExtension(const std::string& p)
{
    std::size_t pos = p.rfind('.');
    if (pos == std::string::npos)
        return p;
    return p.substr(0, pos);
}

int path_is_relative(std::string p) { return p.empty() || p[0] != '/' ? 1 : 0; }
