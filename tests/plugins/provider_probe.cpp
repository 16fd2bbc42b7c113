// A provider library for the tests: its entry "create" makes a provider that knows one package.
// PROVIDER_PROBE_KIND in the process environment chooses the kind word it reports ("probe" by
// default); the word "none" makes "create" return null. The provider writes PROBE_PROVIDER_GONE
// into its session when it is destroyed.
#include <cstdlib>
#include <string>
#include <vector>

#include "contents.h"
#include "env.h"

namespace {

class ProbeProvider : public ContentsProvider {
public:
    explicit ProbeProvider(const std::string& kind)
    {
        m_type = kind;
        auto* item = new ContentsItem();
        item->m_name = "probe-pkg";
        item->m_file = "probe-1.0.tgz";
        item->m_version = "1.0";
        m_contents.push_back(item);
    }
    ~ProbeProvider() override
    {
        for (ContentsItem* item : m_contents)
            delete item;
        if (m_session)
            env_set_string(m_session, "PROBE_PROVIDER_GONE", "1");
    }

    int installFile(std::string, std::string, std::string) override { return 152; }
    int uninstallFile(const std::string&, const std::string&, const std::string&) override { return 152; }
    int registerFiles(std::string) override { return 0; }
    int registerAllFiles() override { return 0; }
    int reinitContents() override { return 0; }
    std::string coexId(int index) override { return m_contents[index]->m_file; }
    std::vector<std::string> getItemContent(ContentsItem*) override { return {}; }
    std::string getErrorDescription() override { return std::string(); }
    std::string getDBDir() override { return std::string(); }
};

} // namespace

extern "C" ContentsProvider* create()
{
    const char* kind = std::getenv("PROVIDER_PROBE_KIND");
    std::string word = kind && *kind ? kind : "probe";
    if (word == "none")
        return nullptr;
    return new ProbeProvider(word);
}
