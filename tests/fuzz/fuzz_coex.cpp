// Fuzzes the coexistence rules and the dialog texts made from them: the input is read as
// "coex.xml" and walked over the items of two in-memory providers, then the dialog's start, texts,
// a toggle and the skip lists run. The removal is left out (it runs programs); no command of a
// pattern, condition or subdirectory runs (fuzz_inert_commands.h).
#include <cstdint>
#include <string>

#include "coex.h"
#include "contents.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "session.h"
#include "xml.h"

#include "../support/table_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    session_t session;
    env_init(&session);
    TableProvider rpm("rpm"), tgz("tgz");
    rpm.add("suite-core-1.0.rpm", "Suite", "/opt/suite", "1.0");
    rpm.add("suite-docs-1.0.rpm", "Suite", "/opt/suite", "1.0");
    rpm.add("tool-2.5.rpm", "Tool", "/opt/tool", "2.5");
    tgz.add("legacy-0.9.tgz", "Legacy Suite", "/usr/legacy", "0.9");
    for (TableProvider* provider : {&rpm, &tgz}) {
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
