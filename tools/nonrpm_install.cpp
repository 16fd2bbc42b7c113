// nonrpm_install: installs a package the way the engine's install loop does without the rpm tool:
// an RPM file through the "rpm" provider with INSTALL_MODE "NONRPM" (payload unpacked in place,
// scriptlet files written and run, list file and record written), any other archive through the
// "tgz" provider.
//
//   nonrpm_install [--log FILE] [--stats] [--remove] PACKAGE DIR DBDIR
//
// DBDIR holds the database and the list file (NONRPM_DB_DIR); the run's temporary folder is a
// private folder removed at the end. --remove removes the package again after the install;
// --log appends the engine's log lines to FILE; --stats prints the number of listed paths and the
// peak memory of the process on standard error. The exit status is 0 when the install (and the
// removal) succeeded, 1 when not, 2 for a usage error.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contents.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "rpm_extract.h"
#include "session.h"

int main(int argc, char** argv)
{
    std::string log_file;
    bool stats = false;
    bool remove = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
            log_file = argv[++i];
        else if (std::strcmp(argv[i], "--stats") == 0)
            stats = true;
        else if (std::strcmp(argv[i], "--remove") == 0)
            remove = true;
        else
            break;
    }
    if (argc - i != 3) {
        std::fprintf(stderr, "usage: nonrpm_install [--log FILE] [--stats] [--remove] PACKAGE DIR DBDIR\n");
        return 2;
    }
    const std::string package = argv[i];
    const std::string dir = argv[i + 1];
    const std::string db = argv[i + 2];
    if (!log_file.empty() && log_init(log_file.c_str(), nullptr) != 0)
        return 2;
    std::string temp = system_temp_dir() + "/nonrpm_install.XXXXXX";
    if (!mkdtemp(&temp[0])) {
        std::perror("nonrpm_install: mkdtemp");
        return 2;
    }

    int rc = 1;
    {
        session_t session;
        env_init(&session);
        session_init_cdata(&session);
        env_set_string(&session, "INSTALL_MODE", "NONRPM");
        env_set_string(&session, "NONRPM_DB_DIR", db);
        env_set_string(&session, "TEMP_FOLDER", temp);
        unique_fd probe;
        const bool rpm = rpm_open_payload(package, probe) == 0;
        probe.reset();
        ContentsProvider* provider = ContentsProvider::create(&session, rpm ? "rpm" : "tgz");
        if (provider) {
            rc = provider->installFile(package, dir, "NONRPM_INSTALL") == 0 ? 0 : 1;
            const std::string file = get_basename(package);
            if (stats) {
                size_t listed = 0;
                if (ContentsItem* item = provider->findItem("", file, ""))
                    listed = provider->getItemContent(item).size();
                struct rusage usage;
                getrusage(RUSAGE_SELF, &usage);
                std::fprintf(stderr, "listed %zu peak_rss_kb %ld\n", listed, usage.ru_maxrss);
            }
            if (rc == 0 && remove)
                rc = provider->uninstallFile("NONRPM_INSTALL", file, "") == 0 ? 0 : 1;
        }
        contents_release_providers(&session);
    }
    remove_dir(temp);
    if (rc != 0)
        std::fprintf(stderr, "nonrpm_install: %s could not be %s %s\n", package.c_str(),
                     remove ? "installed into and removed from" : "installed into", dir.c_str());
    return rc;
}
