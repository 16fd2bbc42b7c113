// Fuzzes the proxy files of externally hosted components: the reader (ThirdPartyConfig), the
// model taking a local proxy file over (TSD::initThirdPartyComponents) and the selection screens
// that show the names it took. A file the reader keeps must leave nothing an expansion could run
// or resolve in the texts the engine uses, and only plain file names; a refused file adds nothing.
//
// Commands are made inert (fuzz_inert_commands.h), so an expansion that would run one runs none.
#include <cstdint>
#include <string>

#include "cli_tsd.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "tsd.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

bool plain_file_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

void check(const ThirdPartyComponentDescription& d)
{
    for (const char* key : {"name", "description", "version"})
        if (fuzzguard::could_expand(d.getProperty(key)))
            __builtin_trap();
    for (const DownloadManager::FileToDownload& file : d.getFilesToDownload())
        if (fuzzguard::could_expand(file.m_url) || fuzzguard::could_expand(file.m_filename) ||
            !plain_file_name(file.m_filename) || file.m_size < 0)
            __builtin_trap();
    if (d.getFilesToDownloadSize() < 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    static const std::string& base = fuzzinput::folder_with({"tmp"});
    const std::string file = fuzzinput::write(data, size);
    if (file.empty())
        return 0;

    {
        ThirdPartyConfig config;
        const int result = config.parseConfigFile(file);
        if (result == 0 && !config.m_descriptions.empty())
            __builtin_trap();
        for (const auto& entry : config.m_descriptions) {
            if (entry.first != entry.second.getAbbr())
                __builtin_trap();
            check(entry.second);
        }
    }

    // The model: one product whose component "fz" is described by the input.
    session_t session;
    env_init(&session);
    session.tsd.m_session = &session;
    env_set_string(&session, "TEMP_FOLDER", base + "/tmp");
    env_set_string(&session, "KEST_MODE", "install");
    env_set_string(&session, "THIRD_PARTY_COMPONENTS", "offline");
    auto* product = new Component(&session);
    product->m_name = "product";
    product->m_dyn_id = product->m_number = 1;
    auto* leaf = new Component(&session);
    leaf->m_abbr = "fz";
    leaf->m_name = "fuzzed";
    leaf->m_version = "1";
    leaf->m_platform = "QX32;MORVA64";
    leaf->m_dyn_id = leaf->m_number = 1;
    leaf->m_rpm_file_dir = base;
    leaf->m_nonrpm_product_code = "input";
    leaf->setProxyURL(file);
    product->addSubcomponent(leaf);
    session.tsd.addProduct(product);

    session.tsd.initThirdPartyComponents();
    if (const ThirdPartyComponentDescription* d = leaf->getThirdPartyComponentDescription())
        check(*d);
    if (fuzzguard::could_expand(leaf->m_name) || fuzzguard::could_expand(leaf->m_description) ||
        fuzzguard::could_expand(leaf->m_rpm_product_code))
        __builtin_trap();
    leaf->setSelected(true, false);
    session.tsd.getTotalDownloadSize();
    prepare_product_level_dialog(&session);
    prepare_component_level_dialog(&session, product);

    tsd_release_model(&session);
    return 0;
}
