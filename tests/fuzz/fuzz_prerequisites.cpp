// Fuzzes the prerequisite definitions and what reads them: a main definition file, an included
// file and a release file from one input (separated by NUL bytes), packed into a store, read,
// detected against, checked for their required packages and turned into issue lists and dialog
// texts. "$(command)" sources and lists, file tests and the package tools' queries run nothing
// (fuzz_inert_commands.h). Everything an input made (the providers the package checks ask for,
// the prerequisite model) is released with it, so a leak shows at the input that made it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/cabwriter.h"
#include "contents.h"
#include "env.h"
#include "log.h"
#include "prerequisites.h"
#include "prerequisites_model.h"
#include "session.h"
#include "store.h"
#include "tsd.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string base = [] {
        log_disable();
        const std::string made = fuzzinput::folder_with({"etc", "tmp"});
        chmod((made + "/tmp").c_str(), 0700);
        return made;
    }();
    const std::vector<std::string> parts = fuzzinput::split(data, size, 3);
    cabwriter::StoreBuilder store;
    store.add("_internal_", "prerequisites_prod_def.xml", parts[0]);
    store.add("_internal_", "more.xml", parts[1]);
    fuzzinput::write_file(base + "/install.cab", store.build());
    fuzzinput::write_file(base + "/etc/os-release", parts[2]);

    session_t session;
    env_init(&session);
    session_init_cdata(&session);
    env_set_string(&session, "ARCH", "MORVA64");
    env_set_string(&session, "KEST_OS_ROOT_PREFIX", base);
    env_set_string(&session, "TEMP_FOLDER", base + "/tmp");
    env_set_string(&session, "NONRPM_DB_DIR", base + "/tmp");
    env_set_string(&session, "IS_RPM", size % 2 ? "yes" : "no");
    env_set_string(&session, "prerequisite_critical_significance", "2");
    env_set_string(&session, "prerequisite_warn_significance", "1");
    env_set_string(&session, "prerequisite_package_not_detected_full_temp", "missing %2$s %s %n %% %1$s");
    if (store_read_header(&session, &session.cab, (base + "/install.cab").c_str()) != 0)
        return 0;
    prerequisites_init_data(&session);
    prerequisites_os_check(&session);
    for (int p = 0; p < session.prerequisites.product_count; ++p)
        prerequisites_prepare_supported_os_list(&session, p);
    for (int i = 0; i < session.prerequisites.package_count; ++i) {
        prerequisites_check_package(&session, i);
        prerequisites_report_package_issue(&session, i);
    }
    if (kest_fill_prerequisites_list(&session) == 0) {
        kest_prepare_prerequisites_formatted_text(&session);
        kest_prepare_prerequisites_critical_summary_dialog(&session);
        env_set_string(&session, "E_INDEX", "-1");
        env_set_string(&session, "HANDLE", "1");
        kest_prepare_prerequisites_optional_dialog_pre(&session);
        kest_prepare_prerequisites_optional_dialog_post(&session);
    }
    contents_release_providers(&session);
    prerequisites_model_release(&session);
    tsd_release_model(&session);
    store_close(&session.cab); // stores stay open until exit unless closed
    return 0;
}
