// Feeds arbitrary bytes (cut at the first zero byte, as the reader sees a C string) to xml_parse,
// plain and as a named document, and walks the resulting trees, so that every reachable record is
// read and then released.
#include "xml.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

size_t walk(const node_t& n, int depth)
{
    size_t total = 1;
    if (n.name)
        total += n.name[0] != 0;
    if (n.text && n.text_len >= 0)
        total += static_cast<size_t>(n.text[n.text_len] == 0);
    if (n.keys)
        for (int32_t i = 0; i < n.keys_count; ++i)
            total += xml_node_get_key(&n, n.keys[i].name) != nullptr;
    if (n.childs && depth < 2000)
        for (int32_t i = 0; i < n.childs_count; ++i)
            total += walk(n.childs[i], depth + 1);
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    document_t doc{};
    xml_parse(text.c_str(), &doc);
    volatile size_t seen = 0;
    for (int32_t i = 0; i < doc.count; ++i)
        seen = seen + walk(doc.nodes[i], 0);
    xml_free_doc(&doc);
    // A named document: the same text, its error line naming the document and the line, and an
    // element left open a failure too.
    std::string failure;
    xml_parse(text.c_str(), &doc, "fuzz.xml", &failure);
    for (int32_t i = 0; i < doc.count; ++i)
        seen = seen + walk(doc.nodes[i], 0);
    seen = seen + failure.size();
    xml_free_doc(&doc);
    return 0;
}
