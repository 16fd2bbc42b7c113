// Fuzzes archive extraction as the tgz kind and the installs without the rpm tool use it: each
// input is a first byte that picks the way in (bit 0: the prefix "/opt/pkg" or none; bit 1: by
// file name, or from a descriptor as an RPM payload is read) and an archive of any format and
// compression, unpacked into a fresh target folder of a case folder (fuzz_install_case.h). After
// the extraction, and again after the removal by the path list it gave, nothing may stand beside
// the target and the outside folder must be as it was: an entry written through a link, or a hard
// link made to an outside file, shows there. The list must hold only lines a removal can take.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_extract.h"
#include "contents_files.h"
#include "fuzz_install_case.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size < 1 || size > (1 << 20))
        return 0;
    const std::string root = fuzzcase::fresh("case");
    const std::string archive = root + "/archive";
    if (!fuzzinput::write_to(archive, data + 1, size - 1))
        std::abort();
    const std::string prefix = (data[0] & 1) ? "/opt/pkg" : "";
    const std::string target = root + "/target";

    std::string list;
    if (data[0] & 2) {
        unique_fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        decompress_fd(fd.get(), target, prefix, list);
    } else {
        decompress(archive, target, prefix, list);
    }
    fuzzcase::check_outside(root, {"archive", "target"});
    const std::vector<std::string> lines = fuzzcase::checked_lines(list);

    PackageFiles files;
    std::string why;
    if (files.open(target, false, why) == 0)
        files.remove_listed(lines, "fuzz_extract");
    fuzzcase::check_outside(root, {"archive", "target"});
    return 0;
}
