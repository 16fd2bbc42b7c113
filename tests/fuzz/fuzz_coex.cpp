// Fuzzes the coexistence rules and the dialog texts made from them: the input is read as
// "coex.xml" and walked over the items of two in-memory providers, then the dialog's start, texts,
// a toggle and the skip lists run. The removal is left out (it runs programs). Every "(" of the
// input becomes "[", so that no "$(command)" in a pattern or condition can run anything.
#include <cstdint>
#include <string>
#include <vector>

#include "coex.h"
#include "contents.h"
#include "env.h"
#include "session.h"
#include "xml.h"

namespace {

class MemoryProvider : public ContentsProvider {
public:
    explicit MemoryProvider(const std::string& kind) { m_type = kind; }
    ~MemoryProvider() override
    {
        for (ContentsItem* item : m_contents)
            delete item;
    }
    void add(const std::string& file, const std::string& summary, const std::string& version)
    {
        auto* item = new ContentsItem();
        item->m_name = file;
        item->m_file = file;
        item->m_summary = summary;
        item->m_location = "/opt/" + file;
        item->m_version = version;
        m_contents.push_back(item);
    }
    int installFile(std::string, std::string, std::string) override { return 152; }
    int uninstallFile(const std::string&, const std::string&, const std::string&) override { return 152; }
    int registerFiles(std::string) override { return 0; }
    int registerAllFiles() override { return 0; }
    int reinitContents() override { return 0; }
    std::string coexId(int index) override { return itemAt(index) ? itemAt(index)->m_file : std::string(); }
    std::vector<std::string> getItemContent(ContentsItem*) override { return {}; }
    std::string getErrorDescription() override { return std::string(); }
    std::string getDBDir() override { return std::string(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text)
        if (c == '(')
            c = '[';
    session_t session;
    env_init(&session);
    MemoryProvider rpm("rpm"), tgz("tgz");
    rpm.add("suite-core-1.0.rpm", "Suite", "1.0");
    rpm.add("suite-docs-1.0.rpm", "Suite", "1.0");
    rpm.add("tool-2.5.rpm", "Tool", "2.5");
    tgz.add("legacy-0.9.tgz", "Legacy Suite", "0.9");
    for (MemoryProvider* provider : {&rpm, &tgz}) {
        provider->m_session = &session;
        session.providers.push_back(provider);
    }
    session.coex.count = -1;
    if (xml_parse(text.c_str(), &session.coex) == 0 && coex_diag_init(&session) == 0) {
        coex_diag_show(&session);
        env_set_string(&session, "HANDLE", "2");
        coex_diag_update(&session);
        coex_diag_finalize(&session);
    }
    xml_free_doc(&session.coex);
    session.providers.clear();
    rpm.m_session = nullptr;
    tgz.m_session = nullptr;
    return 0;
}
