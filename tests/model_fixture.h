// A product model built in the test: products with ids, leaves with dependency texts, a provider
// that reports chosen packages installed, and short texts of the selection to compare.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contents.h"
#include "env_fixture.h"
#include "session.h"
#include "tsd.h"

// A provider whose installed packages are what the test puts in (looked up by product code).
class InstalledList : public ContentsProvider {
public:
    InstalledList() { m_type = "list"; }
    ~InstalledList() override { clear(); }
    void add(const std::string& code, const std::string& location = "")
    {
        auto* item = new ContentsItem();
        item->m_name = code;
        item->m_location = location;
        m_contents.push_back(item);
    }
    void clear()
    {
        for (ContentsItem* item : m_contents)
            delete item;
        m_contents.clear();
    }
    int installFile(std::string, std::string, std::string) override { return -1; }
    int uninstallFile(const std::string&, const std::string&, const std::string&) override { return -1; }
    int registerFiles(std::string pattern) override
    {
        registered.push_back(pattern);
        return 0;
    }
    int registerAllFiles() override
    {
        ++listed;
        return listing;
    }
    int reinitContents() override { return 0; }
    std::vector<std::string> getItemContent(ContentsItem*) override { return {}; }
    std::string getErrorDescription() override { return std::string(); }
    std::string getDBDir() override { return std::string(); }

    std::vector<std::string> registered;
    int listed = 0;   // registerAllFiles calls
    int listing = 0;  // what they return
};

class ModelFixture : public SessionFixture {
protected:
    struct Leaf {
        const char* abbr;
        const char* depend = "";
    };

    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        session->tsd.m_session = session.get();
        set("MY_ARCH", "32e");
    }

    TSD& tsd() { return session->tsd; }

    // A product with dependency id `id` and display name "P<id>"; its leaves get the dependency ids
    // 1, 2, ... in order, numbers and dyn ids to match, the display name "Name <abbr>", the
    // product code "code-<abbr>" and the given dependency texts (resolved by configure()).
    Component* product(int id, std::initializer_list<Leaf> leaves)
    {
        std::vector<const char*> abbrs;
        Component* p = add_product({});
        p->m_name = "P" + std::to_string(id);
        p->m_dependency_id = id;
        p->m_kind = 2;
        p->m_number = p->m_dyn_id = static_cast<int>(tsd().products().size());
        int n = 0;
        for (const Leaf& wanted : leaves) {
            Component* leaf = new_leaf(wanted.abbr);
            leaf->m_depend = wanted.depend;
            leaf->m_dependency_id = leaf->m_number = leaf->m_dyn_id = ++n;
            p->addSubcomponent(leaf);
        }
        return p;
    }

    // A leaf that is available here (both platforms, its package file exists), not yet in a tree;
    // its string id is "${<abbr>_name}".
    Component* new_leaf(const std::string& abbr)
    {
        auto* leaf = new Component(session.get());
        leaf->m_abbr = abbr;
        leaf->m_kind = 2;  // as the media configuration reader makes them
        leaf->m_name = "Name " + abbr;
        leaf->m_string_id = "${" + abbr + "_name}";
        leaf->m_rpm_product_code = "code-" + abbr;
        leaf->m_platform = "QX32;MORVA64";
        leaf->m_rpm_file_dir = dir.path();
        leaf->m_nonrpm_product_code = abbr + ".rpm";
        testsupport::write_file(dir.file(leaf->m_nonrpm_product_code), "");
        return leaf;
    }

    // The record with that abbreviation anywhere in the model (products by display name).
    Component* c(const std::string& abbr)
    {
        for (Component* node : tsd().getComponentsByDependencies(false))
            if (node->m_abbr == abbr || (node->m_abbr.empty() && node->m_name == abbr))
                return node;
        ADD_FAILURE() << "no component " << abbr;
        return nullptr;
    }

    // Abbreviations of the selected leaves in tree order, blank-separated.
    std::string selected()
    {
        std::string out;
        for (Component* leaf : tsd().components())
            if (leaf->getSelected())
                out += (out.empty() ? "" : " ") + leaf->m_abbr;
        return out;
    }

    // Selects exactly the named leaves, without rules.
    void preselect(const std::vector<const char*>& abbrs)
    {
        for (Component* leaf : tsd().components())
            leaf->setSelected(false, false);
        for (const char* abbr : abbrs)
            c(abbr)->setSelected(true, false);
    }

    // Deletes the model and the reverse dependency map, and removes the named properties.
    void clear_model(std::initializer_list<const char*> properties = {})
    {
        tsd_release_model(session.get());
        for (const char* name : properties)
            env_remove(session.get(), name, true);
    }

    // Gives every leaf the test provider.
    InstalledList& provide()
    {
        for (Component* leaf : tsd().components())
            leaf->m_provider = &installed;
        for (Component* product : tsd().products())
            for (Component* direct : product->m_subcomponents)
                direct->m_provider = &installed;
        return installed;
    }

    size_t occurrences(const std::string& text)
    {
        const std::string log = log_text();
        size_t count = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++count;
        return count;
    }
    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

    InstalledList installed;
};
