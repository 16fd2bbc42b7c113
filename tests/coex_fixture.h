// A session with coexistence rules and in-memory providers whose items the tests lay out
// (`TableProvider`), with a reader of the coexistence marks and the removal with its output.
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
#include "table_provider.h"
#include "xml.h"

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

    // Runs "coex_diag_act" with standard output captured into `out`.
    int act(std::string& out)
    {
        int result;
        {
            testsupport::RedirectFd redirect(1, dir.file("stdout"));
            result = coex_diag_act(session.get());
        }
        out = testsupport::read_file(dir.file("stdout"));
        return result;
    }

    std::vector<std::unique_ptr<TableProvider>> providers;
};
