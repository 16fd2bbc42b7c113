// unpack: extracts a package the way the engine's own installs do.
//
//   unpack [--list FILE] [--log FILE] [--stats] PACKAGE DIR
//
// An RPM package has its payload unpacked in place into DIR, relocated from the package's prefix
// (as the install without the rpm tool does); any other archive (a TGZ package ...) is unpacked
// into DIR unchanged. --list writes the extracted paths (the package's list file) to FILE;
// --log appends the engine's log lines to FILE;
// --stats prints the number of entries and the peak memory of the process on standard error.
// The exit status is 0 on success, 1 when the extraction failed, 2 for a usage error.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "archive_extract.h"
#include "fileops.h"
#include "log.h"
#include "rpm_extract.h"

int main(int argc, char** argv)
{
    std::string list_file;
    std::string log_file;
    bool stats = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (std::strcmp(argv[i], "--list") == 0 && i + 1 < argc)
            list_file = argv[++i];
        else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
            log_file = argv[++i];
        else if (std::strcmp(argv[i], "--stats") == 0)
            stats = true;
        else
            break;
    }
    if (argc - i != 2) {
        std::fprintf(stderr, "usage: unpack [--list FILE] [--log FILE] [--stats] PACKAGE DIR\n");
        return 2;
    }
    const std::string package = argv[i];
    const std::string dir = argv[i + 1];
    if (!log_file.empty() && log_init(log_file.c_str(), nullptr) != 0)
        return 2;

    std::string list;
    int rc;
    unique_fd probe;
    if (rpm_open_payload(package, probe) == 0) {
        probe.reset();
        std::string prefix;
        rpm_get_text(package, RPMTAG_PREFIXES, prefix);
        rc = rpm_extract_payload(package, dir, prefix, list);
    } else {
        rc = decompress(package, dir, "", list);
    }
    if (!list_file.empty() && write_file(list_file, list, 0) != 0)
        rc = -1;
    if (stats) {
        size_t entries = 0;
        for (char c : list)
            entries += c == '\n';
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "entries %zu peak_rss_kb %ld\n", entries, usage.ru_maxrss);
    }
    if (rc != 0)
        std::fprintf(stderr, "unpack: %s could not be unpacked into %s\n", package.c_str(), dir.c_str());
    return rc == 0 ? 0 : 1;
}
