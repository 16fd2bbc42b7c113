// A session with coexistence rules and providers whose items the tests lay out: an in-memory
// provider (`TableProvider`) that counts the calls it gets and answers removals from a table, and
// readers of the coexistence marks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tools/cabwriter.h"
#include "coex.h"
#include "contents.h"
#include "env_fixture.h"
#include "store.h"
#include "xml.h"

// Items kept in memory; matched on the item's package file as the rpm and tgz kinds are.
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

class CoexFixture : public SessionFixture {
protected:
    void TearDown() override
    {
        providers.clear();
        if (session && session->coex.nodes)
            xml_free_doc(&session->coex);
        if (session)
            store_close(&session->cab);
        SessionFixture::TearDown();
    }

    // A provider of the session (in creation order, as ContentsProvider::create appends them).
    TableProvider* provider(const std::string& kind)
    {
        providers.push_back(std::make_unique<TableProvider>(kind));
        providers.back()->m_session = session.get();
        session->providers.push_back(providers.back().get());
        return providers.back().get();
    }

    // Reads the rules from a store holding them as "_internal_/coex.xml".
    int load_rules(const std::string& xml)
    {
        cabwriter::StoreBuilder store;
        store.add("_internal_", "coex.xml", xml);
        testsupport::write_file(dir.file("install.cab"), store.build());
        store_close(&session->cab);
        if (store_read_header(session.get(), &session->cab, dir.file("install.cab").c_str()) != 0)
            return -2;
        return coex_read_config(session.get());
    }

    // The marks of an item: "state/show/uninstall/selected", with run, options, condition and
    // skip list after it when any is set.
    static std::string marks(const ContentsItem* item)
    {
        std::string text = std::to_string(item->m_state) + "/" + std::to_string(item->m_show) + "/" +
                           std::to_string(item->m_uninstall) + "/" + std::to_string(item->m_selected);
        if (!item->m_run.empty() || !item->m_options.empty() || !item->m_condition.empty() ||
            !item->m_skiplist.empty())
            text += " run=" + item->m_run + " options=" + item->m_options + " condition=" + item->m_condition +
                    " skip=" + item->m_skiplist;
        return text;
    }

    std::vector<std::unique_ptr<TableProvider>> providers;
};
