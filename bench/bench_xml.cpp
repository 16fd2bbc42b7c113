// Parses one generated document of about 5 MB (nested elements with attributes and text runs)
// with the engine's reader and, when libxml2 is available, with libxml2's xmlReadMemory, so that
// the two throughputs can be compared from one run. Both sides build and free a whole tree.
#include "xml.h"

#include <benchmark/benchmark.h>

#include <string>

#ifdef HAVE_LIBXML2
#include <libxml/parser.h>
#endif

namespace {

// Only shapes both readers accept the same way: double-quoted attributes, a text run before the
// first child, whitespace between elements.
const std::string& document()
{
    static const std::string text = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n<catalog version=\"3\">\n";
        for (int g = 0; out.size() < 5u * 1024 * 1024; ++g) {
            const std::string id = std::to_string(g);
            out += "  <group id=\"g" + id + "\" name=\"Group number " + id + "\" visible=\"yes\">\n";
            for (int i = 0; i < 12; ++i) {
                const std::string n = std::to_string(i);
                out += "    <component abbr=\"c" + id + "_" + n + "\" size=\"" + std::to_string(g * 37 + i) +
                       "\" arch=\"x86_64\" condition=\"${MODE} == install &amp;&amp; ${ARCH} == 64\">"
                       "Description of component " + n + " in group " + id + "\n"
                       "      <file name=\"pkg-" + n + ".rpm\" sha=\"0123456789abcdef0123456789abcdef\"/>\n"
                       "      <depends on=\"c" + id + "_0\" kind=\"hard\"/>\n"
                       "      <props><prop name=\"INSTALL_DIR\" value=\"/opt/suite/" + n + "\"/></props>\n"
                       "    </component>\n";
            }
            out += "  </group>\n";
        }
        out += "</catalog>\n";
        return out;
    }();
    return text;
}

void BM_engine_xml_parse(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        document_t doc{};
        if (xml_parse(text.c_str(), &doc) != 0 || doc.count != 1)
            state.SkipWithError("xml_parse failed");
        benchmark::DoNotOptimize(doc.nodes);
        xml_free_doc(&doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_engine_xml_parse)->Unit(benchmark::kMillisecond);

#ifdef HAVE_LIBXML2
void BM_libxml2_xmlReadMemory(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_HUGE);
        if (!doc)
            state.SkipWithError("xmlReadMemory failed");
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_libxml2_xmlReadMemory)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
