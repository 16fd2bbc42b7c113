// Fuzzes the reading of a package's list file and the removal by it: each input is the list file
// of a small installed tree (files, folders, a link inside the tree and one leading outside it) in
// the target's private folder. Whatever the lines say, nothing beside the install directory may be
// removed or changed: the run aborts when the folder outside it lost anything, and when a removal
// left the install directory itself missing. The tree is made again for every input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "contents_db.h"
#include "contents_files.h"
#include "fileops.h"
#include "log.h"
#include "fuzz_input_file.h"

namespace {

void put(const std::string& name, const std::string& text)
{
    fuzzinput::write_file(name, text);
}

// The installed tree below `root`/target, and the files beside it that must stay.
void make_tree(const std::string& root)
{
    const std::string target = root + "/target";
    for (const char* sub : {"", "/a", "/a/b", "/d", "/.scripts"})
        mkdir((target + sub).c_str(), 0755);
    put(target + "/a/b/c", "c");
    put(target + "/a/f", "f");
    put(target + "/.scripts/PREUN.p", "echo");
    symlink("a", (target + "/in").c_str());
    symlink("../outside", (target + "/out").c_str());
    symlink(root.c_str(), (target + "/abs").c_str());
    mkdir((root + "/outside").c_str(), 0755);
    mkdir((root + "/outside/sub").c_str(), 0755);
    put(root + "/outside/secret", "secret");
    put(root + "/outside/sub/x", "x");
    put(root + "/beside", "beside");
}

bool file_holds(const std::string& name, const char* text)
{
    char buffer[16] = {};
    const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    return n >= 0 && std::string(buffer, size_t(n)) == text;
}

bool is_directory(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > 16384)
        return 0;
    const std::string root = fuzzinput::folder_with({"case"}) + "/case";
    remove_dir(root);
    mkdir(root.c_str(), 0755);
    make_tree(root);
    const std::string list = root + "/list.log";
    put(list, std::string(reinterpret_cast<const char*>(data), size));

    const std::vector<std::string> lines = contents_read_list_file(list);
    for (const std::string& line : lines)
        contents_list_line(line);
    PackageFiles files;
    std::string why;
    if (files.open(root + "/target", false, why) != 0)
        std::abort();
    files.remove_listed(lines, "fuzz_list_file");

    if (!file_holds(root + "/outside/secret", "secret") || !file_holds(root + "/outside/sub/x", "x") ||
        !file_holds(root + "/beside", "beside") || access(list.c_str(), F_OK) != 0 ||
        !is_directory(root + "/target"))
        std::abort();
    return 0;
}
