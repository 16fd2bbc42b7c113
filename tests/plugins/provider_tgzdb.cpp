// A provider library for the tests that stands in for the tgz kind: its items are the records of
// the engine's package database "tgz" (ContentsDatabase with the name "tgz"), listed when asked to
// list everything. An item's product name is the first line of "<location>/.product" (its package
// name without one). A removal drops the package's record; a package whose location holds a file
// ".refuse-removal" is not removed (result 152). Items taken off the list stay alive until the
// provider goes.
#include <memory>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_db.h"
#include "fileops.h"
#include "fsinfo.h"

namespace {

class TgzDatabaseProvider : public ContentsProvider {
public:
    TgzDatabaseProvider() { m_type = "tgzdb"; }
    ~TgzDatabaseProvider() override
    {
        for (ContentsItem* item : m_contents)
            delete item;
    }

    int installFile(std::string, std::string, std::string) override { return 152; }
    int uninstallFile(const std::string&, const std::string& file, const std::string&) override
    {
        ContentsItem* item = findItem(std::string(), file, std::string());
        if (!item || file_exists(item->m_location + "/.refuse-removal"))
            return 152;
        if (m_database.removeItem(&m_contents, item) != 0)
            return 152;
        m_retired.emplace_back(item);
        return 0;
    }
    int registerFiles(std::string) override { return 0; }
    int registerAllFiles() override
    {
        m_database.init(m_session, "tgz");
        for (int i = 0; i < m_database.size(); ++i) {
            const std::vector<std::string> pieces = m_database.getItem(i);
            if (ContentsDatabase::recordDamaged(pieces) || pieces.size() < 4 ||
                findItem(std::string(), pieces[2], std::string()))
                continue;
            auto* item = new ContentsItem();
            item->m_name = pieces[1];
            item->m_file = pieces[2];
            item->m_location = pieces[3];
            item->m_listFile = pieces.size() > 4 ? pieces[4] : std::string();
            const std::vector<std::string> product = contents_read_list_file(item->m_location + "/.product");
            item->m_summary = product.empty() ? item->m_name : product[0];
            m_contents.push_back(item);
        }
        return 0;
    }
    int reinitContents() override { return 0; }
    std::string coexId(int index) override { return itemAt(index) ? itemAt(index)->m_file : std::string(); }
    std::vector<std::string> getItemContent(ContentsItem*) override { return {}; }
    std::string getErrorDescription() override { return std::string(); }
    std::string getDBDir() override { return m_database.getDir(); }

private:
    ContentsDatabase m_database;
    std::vector<std::unique_ptr<ContentsItem>> m_retired;
};

} // namespace

extern "C" ContentsProvider* create()
{
    return new TgzDatabaseProvider();
}
