// An in-memory content provider for tests, fuzz targets and benchmarks: items laid out by the
// caller, matched on their package file as the rpm and tgz kinds are; it records the patterns and
// removals it is asked for and answers removals from a table. It owns its items.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "contents.h"

class TableProvider : public ContentsProvider {
public:
    explicit TableProvider(const std::string& kind) { m_type = kind; }
    ~TableProvider() override
    {
        for (ContentsItem* item : m_contents)
            delete item;
    }

    ContentsItem* add(const std::string& file, const std::string& summary, const std::string& location = "",
                      const std::string& version = "")
    {
        auto* item = new ContentsItem();
        item->m_name = file.substr(0, file.find('.'));
        item->m_file = file;
        item->m_summary = summary;
        item->m_location = location;
        item->m_version = version;
        m_contents.push_back(item);
        return item;
    }

    int installFile(std::string, std::string, std::string) override { return 152; }
    // The result the table holds for the file (0 when none); every call is recorded.
    int uninstallFile(const std::string& name, const std::string& file, const std::string& third) override
    {
        removals.push_back(name + "|" + file + "|" + third);
        auto found = results.find(file);
        return found == results.end() ? 0 : found->second;
    }
    int registerFiles(std::string pattern) override
    {
        patterns.push_back(pattern);
        return 0;
    }
    int registerAllFiles() override
    {
        ++listed;
        return 0;
    }
    int reinitContents() override { return 0; }
    std::string coexId(int index) override { return itemAt(index) ? itemAt(index)->m_file : std::string(); }
    std::vector<std::string> getItemContent(ContentsItem*) override { return {}; }
    std::string getErrorDescription() override { return std::string(); }
    std::string getDBDir() override { return std::string(); }

    std::map<std::string, int> results;  // package file -> removal result
    std::vector<std::string> removals;    // "name|file|third" of each removal asked for
    std::vector<std::string> patterns;    // the patterns registerFiles got
    int listed = 0;                       // registerAllFiles calls
};

