// license: loading the licence-agreement text.
#include "license.h"

#include <string>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"

int kest_load_license(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    std::string file = env_get_string(session, "EULA_FILE_GUI");
    if (file.empty()) {
        print_log("kest_load_license: EULA_FILE_GUI is not specified. Try to use EULA_FILE.");
        file = env_get_string(session, "EULA_FILE");
        if (file.empty()) {
            error("kest_load_license: EULA file is not specified");
            return -1;
        }
    }
    const std::string expanded = expand_operand(session, file, true);
    if (expanded.empty()) {
        error("kest_load_license: expanded file name is NULL");
        return -1;
    }
    env_set_string(session, "EULA_FILENAME", get_basename(expanded));

    std::string text;
    for (const std::string& line : readContentOfTextFile(expanded))
        text += line + "\n";
    // The agreement is shown through expansions: its text is data, never a command or reference.
    env_set_string(session, "eula_text", env_inert_text(text, "licence text"));
    return 0;
}
