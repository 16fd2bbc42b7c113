// Fuzzes reading "mediaconfig.xml" into the product model, then asks every record read for its
// skip state, walks the model's orderings and look-ups, configures it (the dependency texts become
// groups), gives it its first selection and display names, and runs the selection rules and size
// sums over whatever graph the document made.
//
// The reader expands texts with command execution, and a document can set any property: commands
// are made inert here (fuzz_inert_commands.h: nothing runs), and the
// temporary folder stays an empty private folder (a change to TEMP_FOLDER is vetoed), so no
// provider library can be loaded.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contents.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "tsd.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

const std::string& base_folder()
{
    static const std::string base = fuzzinput::folder_with({"pkg", "tmp"});
    return base;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    const std::string& base = base_folder();
    if (!fuzzinput::write_to(base + "/pkg/mediaconfig.xml", data, size))
        std::abort();

    session_t session;
    env_init(&session);
    session.tsd.m_session = &session;
    env_set_string(&session, "PACKAGE_DIR", base + "/pkg");
    env_set_string(&session, "CONFIG_DIR", base + "/pkg");
    env_set_string(&session, "TEMP_FOLDER", base + "/tmp");
    env_set_string(&session, "LANG", "de");
    session.env["TEMP_FOLDER"].on_change.handlers["fuzz"] =
        function_t<std::string>([](const std::string&, const std::string&, void*) { return 1; }, nullptr);

    if (session.tsd.init() == 0) {
        TSD& tsd = session.tsd;
        for (Component* leaf : tsd.components()) {
            leaf->isSkipped(true);
            leaf->alias();
            leaf->subdir();
        }
        for (Component* product : tsd.products()) {
            product->countVisibleSubcomponents();
            product->checkFullInstallOrUninstall();
        }
        tsd.getComponentsByDependencies(false);
        tsd.getComponentByNameAndVersion("x");

        // Every package present, so that the rules meet components that are not skipped.
        for (Component* leaf : tsd.components()) {
            leaf->m_rpm_file_dir = base + "/pkg";
            leaf->m_nonrpm_product_code = "mediaconfig.xml";
        }
        tsd.configure();
        // The first selection from whatever COMPONENTS and NOT_SELECTED_COMPONENTS the document
        // set, the reports on it and the names (the listing itself goes to standard output).
        tsd.reindexProductsList();
        tsd.reindexProductsList();
        tsd.isComponentListEmpty();
        update_component_and_product_names(&session);
        update_component_and_product_names(&session);
        kest_fill_abbr_var(&session);
        kest_select_unselect_all(&session);
        tsd.fixDependencies();
        tsd.selectChosenProducts();
        for (Component* leaf : tsd.components()) {
            leaf->getDownloadSizeWithDependencies();
            tsd.selectUnselectComponent(leaf, 0, false);
        }
        kest_select_unselect_all(&session);
    }
    tsd_release_model(&session);
    contents_release_providers(&session);
    return 0;
}
