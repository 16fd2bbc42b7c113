// What the targets over a package tool's listing share (fuzz_pkgutil, fuzz_rpm_query): a store
// with coexistence rules that claim every listed package (one by name, one by summary), and the
// check that what the analysis published of the packages is inert. Include after
// fuzz_inert_commands.h, in one source file of a target.
#pragma once

#include <string>

#include "../../tools/cabwriter.h"
#include "coex.h"
#include "contents.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"
#include "session.h"
#include "store.h"
#include "xml.h"

namespace fuzzlisting {

inline bool starts_with(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The store of the rules, made once in the target's folder.
inline const std::string& store()
{
    static const std::string made = [] {
        static const char rules[] = R"(<coex>
  <filter rpm_name="." version_condition="${COEX_VERSION} != x">
    <action show="yes" uninstall="required" side_by_side="1" installdir="FUZZ_DIR"/></filter>
  <filter rpm_name="summary:.">
    <action show="yes" uninstall="optional" property="FUZZ_SUMMARY_MATCH"/></filter>
</coex>)";
        cabwriter::StoreBuilder builder;
        builder.add("_internal_", "coex.xml", rules);
        const std::string path = fuzzinput::folder_with({}) + "/install.cab";
        fuzzinput::write_file(path, builder.build());
        return path;
    }();
    return made;
}

// Reads the rules into the session; false when they cannot be read.
inline bool read_rules(session_t* session)
{
    return store_read_header(session, &session->cab, store().c_str()) == 0 && coex_read_config(session) == 0;
}

// Runs the analysis over the session's providers and ends the run when a property it made of the
// packages' names, versions and locations reaches a property (expanded alone or joined to more
// text), or when anything started but the modelled tool.
inline void analyse(session_t* session)
{
    const long before = fuzzguard::started;
    coex_diag_init(session);
    for (ContentsProvider* provider : session->providers)
        for (ContentsItem* item : *provider->contents())
            provider->getItemContent(item);
    for (const char* name : {"SXS_PEER_DIR", "FUZZ_DIR", "COEX_VERSION", "COEX_LIST_REQ", "COEX_LIST_REQ_RAW"}) {
        const std::string value = env_get_string(session, name);
        for (const std::string& probe : {value, value + "{SECRET}", value + "(x)"})
            if (fuzzguard::reached_secret(expand_operand(session, probe, true)))
                __builtin_trap();  // reached a property it did not name
    }
    if (fuzzguard::started != before)
        __builtin_trap();  // a command ran
}

// Releases what the analysis made.
inline void release(session_t* session)
{
    fuzzguard::tool = nullptr;
    contents_release_providers(session);
    if (session->coex.nodes)
        xml_free_doc(&session->coex);
    store_close(&session->cab);
}

} // namespace fuzzlisting
