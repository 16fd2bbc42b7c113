// license: loading the licence-agreement text.
#include "license.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "strutil.h"
#include "wizard.h"

namespace {

// Why the agreement file cannot be read, or "" when it can.
std::string unreadable_because(const std::string& file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return log_errno_text(errno);
    if (!S_ISREG(st.st_mode))
        return "it is not a file";
    if (access(file.c_str(), R_OK) != 0)
        return log_errno_text(errno);
    return std::string();
}

} // namespace

int kest_load_license(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    // A licence page without a file would offer an empty agreement for acceptance: the run ends.
    std::string property = "EULA_FILE_GUI";
    std::string file = env_get_string(session, property);
    if (file.empty()) {
        print_log("kest_load_license: EULA_FILE_GUI is not specified. Try to use EULA_FILE.");
        property = "EULA_FILE";
        file = env_get_string(session, property);
        if (file.empty()) {
            error("kest_load_license: EULA file is not specified");
            wizard_package_error(session, "no licence file is named: EULA_FILE (or EULA_FILE_GUI) is not set");
            return -1;
        }
    }
    const std::string expanded = expand_operand(session, file, true);
    if (expanded.empty()) {
        error("kest_load_license: expanded file name is NULL");
        wizard_package_error(session, "the licence file named by " + property + " (" + file + ") expands to nothing");
        return -1;
    }
    env_set_string(session, "EULA_FILENAME", get_basename(expanded));

    // An agreement that cannot be shown is never offered for acceptance: the run ends.
    const std::string unreadable = unreadable_because(expanded);
    std::string text;
    if (unreadable.empty())
        for (const std::string& line : readContentOfTextFile(expanded))
            text += line + "\n";
    const bool blank = unreadable.empty() && string_is_empty(text);
    if (blank)
        text.clear();
    // The agreement is shown through expansions: its text is data, never a command or reference.
    env_set_string(session, "eula_text", env_inert_text(text, "licence text"));
    if (!unreadable.empty() || blank) {
        wizard_package_error(session, "the licence file " + expanded +
                                          (blank ? std::string(" is empty") : " cannot be read: " + unreadable));
        return -1;
    }
    return 0;
}
