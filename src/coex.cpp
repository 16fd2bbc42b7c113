// coex: reading the coexistence rules (see coex.h).
#include "coex.h"

#include <string>

#include "log.h"
#include "session.h"
#include "store.h"
#include "xml.h"

int coex_read_config(session_t* session)
{
    if (!session) {
        error("coex_read_config: session is null");
        return -1;
    }
    std::string content;
    if (store_file_get_content(&session->cab, "_internal_", "coex.xml", content) < 0) {
        error("coex_read_config: can't extract _internal_::coex.xml");
        return -1;
    }
    if (session->coex.nodes)
        xml_free_doc(&session->coex);
    session->coex.count = -1;
    return xml_parse(content.c_str(), &session->coex);
}
