// Reading "mediaconfig.xml": the product tree, the suite properties, the provider list and the
// skip state of what was read, for the sample suite's media configuration and small documents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "contents.h"
#include "env_fixture.h"
#include "sample_suite.h"
#include "session.h"
#include "tsd.h"

namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;
// An expected property value meaning that the property must not exist.
const char* const kAbsent = "<absent>";

// The path starts from ENGINE_SOURCE_DIR, so the tests find the sample file whatever directory
// they are run from.
const std::string kExample = std::string(ENGINE_SOURCE_DIR) + "/examples/sample/mediaconfig.xml";

// Gives each test a session whose PACKAGE_DIR, CONFIG_DIR and TEMP_FOLDER lie under the fixture's
// own directory, and helpers that turn the read model into text. The using declarations make dir
// and set public because the callbacks in the Documents table reach them through a MediaConfigTest
// reference.
class MediaConfigTest : public SessionFixture {
public:
    using SessionFixture::dir;
    using SessionFixture::set;

protected:
    // The base SetUp has to run first, since the session and the directory used below come from
    // it.
    void SetUp() override
    {
        // A fatal assertion inside the base SetUp only returns from that function, so its outcome
        // has to be asked for before session is dereferenced.
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The model needs its session before init is called on it.
        session->tsd.m_session = session.get();
        // The quotes keep each path one shell word even if it contains spaces, and -p creates pkg
        // on the way to pkg/packages.
        ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("pkg/packages") + "' '" + dir.file("cfg") + "' '" +
                                         dir.file("tmp") + "'"),
                  0);
        set("PACKAGE_DIR", dir.file("pkg"));
        set("CONFIG_DIR", dir.file("cfg"));
        set("TEMP_FOLDER", dir.file("tmp"));
    }
    void TearDown() override
    {
        // Providers are released through the session, so this must come before the base class
        // tears the session down.
        contents_release_providers(session.get());
        SessionFixture::TearDown();
    }

    // Replaces the package's mediaconfig.xml and reads it, returning what init returns: 0 on
    // success, -1 for a missing or unparsable file. Products from an earlier load stay in the
    // model, so a test that wants only the new ones must reset the model first.
    int load(const std::string& xml)
    {
        testsupport::write_file(dir.file("pkg/mediaconfig.xml"), xml);
        return session->tsd.init();
    }

    // "<number>:<name>{<component> ...}" per product; a component is "<number>:<abbr>:<name>"
    // followed by + when selected, ! when mandatory, ~ when invisible.
    std::string tree()
    {
        std::string out;
        for (Component* p : session->tsd.products()) {
            out += (out.empty() ? "" : " ") + std::to_string(p->m_number) + ":" + p->m_name + "{";
            bool first = true;
            for (Component* c : p->m_subcomponents) {
                // An empty name still leaves its colon, and the marks keep a fixed order, so
                // component 1 with abbreviation a, no name, selected and invisible reads "1:a:+~".
                out += (first ? "" : " ") + std::to_string(c->m_number) + ":" + c->m_abbr + ":" + c->m_name +
                       (c->getSelected() ? "+" : "") + (c->m_mandatory ? "!" : "") + (c->m_invisible ? "~" : "");
                first = false;
            }
            out += "}";
        }
        return out;
    }

    // Returns the first component with this abbreviation, or nullptr when there is none, so
    // documents that are loaded one after another into the same model need distinct abbreviations
    // to be told apart.
    Component* by_abbr(const std::string& abbr)
    {
        for (Component* c : session->tsd.components())
            if (c->m_abbr == abbr)
                return c;
        return nullptr;
    }

    // A plain substring search over the whole log: an expected text may be just part of a line,
    // and how often it occurs is not checked.
    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
};

std::string example()
{
    return testsupport::read_file(kExample);
}

// What the example yields in the default language. Selection comes from the file alone:
// studio_profiler carries its + and tools_accel is listed even in the 32-bit case, where both are
// expected to be skipped, because the skip state is worked out separately by isSkipped.
const char* const kExampleTree =
    "1:Sample Studio{1:studio_core:Studio core+! 2:studio_samples:Studio samples+ "
    "3:studio_docs:Studio documentation 4:studio_runtime:Studio runtime support+~ "
    "5:studio_profiler:Studio profiler+} "
    "2:Sample Tools{1:tools_cli:Command-line tools+ 2:tools_accel:Tools accelerator}";

// Runs each document of the table in a fresh session: properties are preset, the file is written,
// the optional callback changes the files, init reads them, and then result, tree, properties, log
// lines and skip states are compared in that order.
TEST_F(MediaConfigTest, Documents)
{
    struct Case {
        const char* what;
        std::string xml;
        // Properties set before the read, standing for values that exist already, such as LANG,
        // MY_ARCH or one given on the command line.
        Properties preset;
        // Runs after the document has been written, so it can delete or move that file; nullptr
        // when there is nothing to do.
        std::function<void(MediaConfigTest&)> before;
        int result;
        // The text made by tree(), compared as a whole, and empty when the read fails. In the
        // locale cases a name in the current language wins wherever it stands, and the last such
        // name counts: "Deutsch", "Deutsch 2" gives "Deutsch 2". Without one, the first default
        // name is kept ("First r", not "Second"), and a component with only a French name gets
        // none. With LANG set to default, the last default name wins instead, giving "Two".
        std::string tree;
        // Expected values after the read; kAbsent differs from "", which means the property exists
        // but is empty. In the Env case A starts as "cmd", which Env leaves alone and the later
        // root element replaces with "root x". Env stores "env ${X}" unexpanded, while root
        // elements are expanded and an unknown reference stays as written.
        Properties properties;
        // Texts the log must contain, with @ standing for the test directory, whose path is known
        // only at run time.
        std::vector<std::string> logs;
        // Abbreviation and the skip reason logged for it ("" when it must not be skipped).
        std::vector<std::pair<std::string, std::string>> skips;
    };
    // In "numbers and flags" leading digits count and the rest is dropped: id "7abc" gives 7,
    // invisible "3x" is true, mandatory "yes" is false, and a missing id gives 0. Of two Selected
    // elements the last decides, so 1 followed by 0 leaves component d unselected.
    const Case cases[] = {
        {"example, default language, no package files, 32-bit",
         example(),
         {},
         nullptr,
         0,
         kExampleTree,
         {{"SUITE_NAME", "Sample Suite 2024"},
          {"SUITE_NAME_MULTILINE", "Sample Suite 2024"},
          {"SUITE_DESCRIPTION", "Two sample products to show how the installer reads a suite."},
          {"SUITE_GUID", "5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000001"},
          {"SAMPLE_EDITION", "standard"},
          {"SAMPLE_RELEASE", "2024.1"},
          {"KEST_CONTENTS_PROVIDERS", "rpm;tgz;"},
          {"THIRD_PARTY_COMPONENTS", kAbsent}},
         {"kest_init_products_list: Mediaconfig located here \"@/pkg/mediaconfig.xml\"",
          "kest_init_products_list: component_node is selected"},
         {{"studio_core", "is_skipped: component studio_core is skipped because RPM @/pkg/packages/"
                          "sample-studio-core-2024.1.0-1.noarch.rpm is not available"},
          {"tools_accel", "is_skipped: component tools_accel failed platform check"},
          {"studio_profiler", "is_skipped: component studio_profiler is skipped because the check of condition "
                              "'${SAMPLE_EDITION} = professional' returned false"}}},
        {"example in German with its package files, 64-bit, professional edition from the command line",
         example(),
         {{"LANG", "de"}, {"MY_ARCH", "32e"}, {"SAMPLE_EDITION", "professional"}},
         [](MediaConfigTest& t) {
             // Empty files are enough here, because the skip state expected below depends on the
             // packages being present and not on what they contain.
             for (const char* file : kSamplePackages)
                 testsupport::write_file(t.dir.file(std::string("pkg/packages/") + file), "");
         },
         0,
         "1:Beispiel-Studio{1:studio_core:Studio-Kern+! 2:studio_samples:Studio-Beispiele+ "
         "3:studio_docs:Studio-Dokumentation 4:studio_runtime:Studio runtime support+~ "
         "5:studio_profiler:Studio-Profiler+} "
         "2:Beispiel-Werkzeuge{1:tools_cli:Kommandozeilen-Werkzeuge+ 2:tools_accel:Werkzeug-Beschleuniger}",
         {{"SAMPLE_EDITION", "professional"}},
         {},
         {{"studio_core", ""}, {"studio_profiler", ""}, {"tools_accel", ""}, {"studio_runtime", ""}}},
        {"Env keeps what exists, other root elements overwrite; one top-level element only",
         "<MediaConfig><Env><A>env</A><B>env ${X}</B><C/></Env><A>root ${X}</A><D>${UNSET}</D>"
         "<Component id=\"1\"><Abbr>c</Abbr></Component></MediaConfig><Other><Product id=\"9\"/></Other>",
         {{"A", "cmd"}, {"X", "x"}},
         nullptr,
         0,
         "",
         {{"A", "root x"}, {"B", "env ${X}"}, {"C", kAbsent}, {"D", "${UNSET}"}, {"Component", ""},
          {"KEST_CONTENTS_PROVIDERS", ""}},
         {},
         {}},
        {"suite name with line breaks; empty description and GUID keep their values",
         "<MediaConfig><Name>A&lt;br&gt;B\nC</Name><Description></Description><GUID/>"
         "<Name>Second ${X}</Name></MediaConfig>",
         {{"SUITE_DESCRIPTION", "keep"}, {"SUITE_GUID", "keep"}, {"X", "x"}},
         nullptr,
         0,
         "",
         {{"SUITE_NAME", "Second x"}, {"SUITE_NAME_MULTILINE", "A<br>B\nC"}, {"SUITE_DESCRIPTION", "keep"},
          {"SUITE_GUID", "keep"}},
         {},
         {}},
        {"locale rules for a language",
         "<MediaConfig><Product id=\"1\"><Name>P</Name><Name locale=\"fr\">P-fr</Name>"
         "<Component id=\"1\"><Abbr>a</Abbr><Name locale=\"de\">Deutsch</Name><Name>Default</Name></Component>"
         "<Component id=\"2\"><Abbr>b</Abbr><Name>First ${REF}</Name><Name>Second</Name></Component>"
         "<Component id=\"3\"><Abbr>c</Abbr><Name locale=\"fr\">Francais</Name></Component>"
         "<Component id=\"4\"><Abbr>d</Abbr><Name>Default</Name><Name locale=\"de\">Deutsch</Name>"
         "<Name locale=\"de\">Deutsch 2</Name></Component></Product></MediaConfig>",
         {{"LANG", "de"}, {"REF", "r"}},
         nullptr,
         0,
         "1:P{1:a:Deutsch 2:b:First r 3:c: 4:d:Deutsch 2}",
         {},
         {},
         {}},
        {"locale rules without a language",
         "<MediaConfig><Product id=\"1\"><Name>P</Name>"
         "<Component id=\"1\"><Abbr>a</Abbr><Name>One</Name><Name>Two</Name><Name locale=\"de\">Drei</Name>"
         "</Component></Product></MediaConfig>",
         {{"LANG", "default"}},
         nullptr,
         0,
         "1:P{1:a:Two}",
         {},
         {},
         {}},
        {"numbers and flags",
         "<MediaConfig><Product id=\"7abc\"><Name>P</Name>"
         "<Component id=\"1\" mandatory=\"yes\" invisible=\"3x\"><Abbr>a</Abbr><Selected>2</Selected></Component>"
         "<Component id=\"-2\" mandatory=\"1\"><Abbr>b</Abbr><Selected>yes</Selected></Component>"
         "<Component id=\"3\"><Abbr>c</Abbr><Selected></Selected></Component>"
         "<Component><Abbr>d</Abbr><Selected>1</Selected><Selected>0</Selected></Component>"
         "</Product></MediaConfig>",
         {},
         nullptr,
         0,
         "7:P{1:a:+~ -2:b:! 3:c: 0:d:}",
         {},
         {"kest_init_products_list: component_node is not selected"},
         {}},
        {"a kind no provider serves",
         "<MediaConfig><Product id=\"1\" platform=\"QX32\"><Name>P</Name>"
         "<Component id=\"1\" platform=\"QX32\"><Abbr>a</Abbr><Type>deb</Type>"
         "<RPMFileDir>${PACKAGE_DIR}</RPMFileDir><NONRPMProductCode>mediaconfig.xml</NONRPMProductCode></Component>"
         "<Component id=\"2\" platform=\"QX32\"><Abbr>b</Abbr><Type>msi</Type><Type></Type></Component>"
         "</Product></MediaConfig>",
         {},
         nullptr,
         0,
         "1:P{1:a: 2:b:}",
         {{"KEST_CONTENTS_PROVIDERS", "deb;msi;"}},
         {"ContentsProvider::create: failed to open @/tmp/deb", "ContentsProvider::create: created msi provider"},
         {{"a", ""}}},
        {"externally hosted components",
         "<MediaConfig><Product id=\"1\"><Name>P</Name>"
         "<Component id=\"1\" platform=\"QX32\"><Abbr>a</Abbr><ProxyURL></ProxyURL></Component>"
         "<Component id=\"2\" platform=\"QX32\"><Abbr>b</Abbr><ProxyURL>https://example.invalid/p.xml</ProxyURL></Component>"
         "<Component id=\"3\" platform=\"QX32\"><Abbr>c</Abbr><ProxyURL>${PACKAGE_DIR}/mediaconfig.xml</ProxyURL>"
         "</Component></Product></MediaConfig>",
         {},
         nullptr,
         0,
         "1:P{1:a: 2:b: 3:c:}",
         {{"THIRD_PARTY_COMPONENTS", "online"}},
         {"init: no proxy.xml is specified. Looks like this is download-only mode created package.",
          "init: cached proxURL is specified in the directory '@/pkg/mediaconfig.xml'"},
         {{"a", "is_skipped: component 'a' is skipped because it is not available for download using proxyURL"}}},
        {"a cached proxy file only",
         "<MediaConfig><Product id=\"1\"><Component id=\"1\"><Abbr>a</Abbr>"
         "<ProxyURL>${PACKAGE_DIR}/mediaconfig.xml</ProxyURL></Component></Product></MediaConfig>",
         {},
         nullptr,
         0,
         "1:{1:a:}",
         {{"THIRD_PARTY_COMPONENTS", "offline"}},
         {},
         {}},
        {"no file", "", {}, [](MediaConfigTest& t) { unlink(t.dir.file("pkg/mediaconfig.xml").c_str()); }, -1, "",
         {}, {"kest_init_products_list: mediaconfig is missing"}, {}},
        {"found beside the engine",
         "",
         {},
         [](MediaConfigTest& t) {
             // The loop has just written this file, so it must go for the read to fall back to the
             // copy in CONFIG_DIR.
             unlink(t.dir.file("pkg/mediaconfig.xml").c_str());
             testsupport::write_file(t.dir.file("cfg/mediaconfig.xml"), "<MediaConfig><Product id=\"4\"/></MediaConfig>");
         },
         0,
         "4:{}",
         {{"KEST_CONTENTS_PROVIDERS", ""}},
         {"Mediaconfig located here \"@/cfg/mediaconfig.xml\""},
         {}},
        {"unclosed document", "<MediaConfig><Product id=\"1\"><Name>x</Name>", {}, nullptr, -1, "", {},
         {"kest_init_products_list: failed to parse mediaconfig.xml file"}, {}},
        {"truncated example", example().substr(0, example().size() / 2), {}, nullptr, -1, "", {},
         {"kest_init_products_list: failed to parse mediaconfig.xml file"}, {}},
        {"attribute without quotes", "<MediaConfig><Product id=1></Product></MediaConfig>", {}, nullptr, -1, "",
         {}, {"kest_init_products_list: failed to parse mediaconfig.xml file"}, {}},
        {"empty file", "", {}, nullptr, -1, "", {}, {"kest_init_products_list: failed to parse mediaconfig.xml file"}, {}},
        {"no children", "<MediaConfig/>", {}, nullptr, 0, "", {{"KEST_CONTENTS_PROVIDERS", ""}}, {}, {}},
    };
    for (const Case& c : cases) {
        // gtest has already called SetUp once before the body and will call TearDown once after
        // it, so tearing down first keeps the calls paired. Without a new session the products of
        // one case would show up in the tree of the next.
        TearDown();
        SetUp();
        for (const auto& p : c.preset)
            set(p.first, p.second);
        testsupport::write_file(dir.file("pkg/mediaconfig.xml"), c.xml);
        // Cases that pass nullptr hold an empty std::function, and calling that would throw.
        if (c.before)
            c.before(*this);
        // Taken after SetUp, so it names the directory of this round's session.
        const std::string at = dir.path();
        auto here = [&at](std::string text) {
            // The search resumes behind the inserted path, so an @ inside the path itself is not
            // replaced again. With "/tmp/x" as the path, "@/pkg" becomes "/tmp/x/pkg" and the
            // search goes on at position 6.
            for (size_t pos = text.find('@'); pos != std::string::npos; pos = text.find('@', pos + at.size()))
                text.replace(pos, 1, at);
            return text;
        };

        EXPECT_EQ(session->tsd.init(), c.result) << c.what << "\n" << log_text();
        EXPECT_EQ(tree(), c.tree) << c.what;
        for (const auto& p : c.properties) {
            // Existence is checked apart from the value, so that a property left empty is not
            // mistaken for one that was never set.
            EXPECT_EQ(env_exists(session.get(), p.first), p.second != kAbsent) << c.what << ": " << p.first;
            if (p.second != kAbsent) {
                EXPECT_EQ(get(p.first), p.second) << c.what << ": " << p.first;
            }
        }
        // Checked before isSkipped is called below, so these lines must stem from the read itself.
        for (const std::string& line : c.logs)
            EXPECT_TRUE(logged(here(line))) << c.what << ": " << here(line);
        for (const auto& s : c.skips) {
            Component* component = by_abbr(s.first);
            // This ends the whole test, including the remaining cases, because the next line
            // dereferences the pointer.
            ASSERT_NE(component, nullptr) << c.what << ": " << s.first;
            EXPECT_EQ(component->isSkipped(true), !s.second.empty()) << c.what << ": " << s.first;
            if (!s.second.empty()) {
                // The reason is looked up only after the isSkipped call, which is what puts it in
                // the log.
                EXPECT_TRUE(logged(here(s.second))) << c.what << ": " << here(s.second);
            }
        }
    }
}

// Checks single fields of the records read from the example, above all which values are kept as
// raw text and which are already resolved.
TEST_F(MediaConfigTest, ExampleRecordsHoldWhatTheFileSays)
{
    ASSERT_EQ(load(example()), 0) << log_text();
    // Fatal, because the products are then accessed by index.
    ASSERT_EQ(session->tsd.products().size(), 2u);
    Component* studio = session->tsd.products()[0];
    // Products and components share kind 2 in this file; what tells them apart here is m_parent,
    // which is null for a product.
    EXPECT_EQ(studio->m_kind, 2);
    EXPECT_EQ(studio->m_parent, nullptr);
    EXPECT_EQ(studio->m_platform, "QX32;MORVA64");
    EXPECT_EQ(studio->m_guid, "5f1c2e1a-0b7d-4c11-9a2e-5a3b1e000101");
    EXPECT_EQ(studio->m_install_subdir, "/studio");
    EXPECT_EQ(studio->m_description, "Editor and samples.");
    // The layer map exists even for a product without layers; it is empty, not null.
    ASSERT_NE(studio->m_layers, nullptr);
    EXPECT_TRUE(studio->m_layers->empty());

    Component* docs = by_abbr("studio_docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->m_parent, studio);
    EXPECT_EQ(docs->m_kind, 2);
    EXPECT_EQ(docs->m_number, 3);
    EXPECT_EQ(docs->m_dependency_id, 3);
    // The dependency expression is stored exactly as written, and m_dependencies below stays empty
    // at this stage.
    EXPECT_EQ(docs->m_depend, "1.1;1.2|2.1");
    EXPECT_EQ(docs->m_string_id, "Studio documentation");
    EXPECT_EQ(docs->m_type, "tgz");
    EXPECT_EQ(docs->m_rpm_product_code, "sample-studio-docs");
    EXPECT_EQ(docs->m_version, "2024.1.0");
    // The reference is kept unexpanded in the record, unlike those in names, which are expanded
    // while reading.
    EXPECT_EQ(docs->m_rpm_file_dir, "${PACKAGE_DIR}/packages");
    EXPECT_EQ(docs->m_size, 12);
    EXPECT_FALSE(docs->m_media_selected);
    EXPECT_TRUE(docs->m_dependencies.empty());  // groups are built when the model is configured

    Component* core = by_abbr("studio_core");
    EXPECT_TRUE(core->m_media_selected);
    EXPECT_EQ(core->m_rpm_product_release, "1");
    EXPECT_EQ(core->m_condition, "");
    // The condition also keeps its reference, so it can be judged against the value SAMPLE_EDITION
    // has when isSkipped runs.
    EXPECT_EQ(by_abbr("studio_profiler")->m_condition, "${SAMPLE_EDITION} = professional");
    EXPECT_EQ(by_abbr("tools_accel")->m_platform, "MORVA64");

    // The layer index names each layer's own map by its address.
    Component* tools = session->tsd.products()[1];
    ASSERT_NE(tools->m_layers, nullptr);
    // The index holds text only, so the layer's map is reached in two steps: fetch the address as
    // a string, then cast it back to a pointer. An empty string would mean that the layer has no
    // entry, hence the check before the cast.
    std::string address = env_get_string_internal(tools->m_layers, "sample_tools");
    ASSERT_FALSE(address.empty());
    env_t* layer = castStringToEnvPointer(address);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(env_get_string_internal(layer, "TOOLS_EDITION"), "standard");
}

// Covers repeated and empty layers, and a second read into the same model.
TEST_F(MediaConfigTest, LayersOfComponents)
{
    set("V", "x");
    ASSERT_EQ(load("<MediaConfig><Product id=\"1\"><Component id=\"1\"><Abbr>a</Abbr><Layers>"
                   "<L1><A>${V}</A><B/></L1><L2/><L1><A>second</A></L1></Layers></Component></Product></MediaConfig>"),
              0);
    Component* a = by_abbr("a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->m_layers, nullptr);
    // Three layer elements give two entries, because both L1 elements share one key.
    EXPECT_EQ(a->m_layers->size(), 2u);
    env_t* l1 = castStringToEnvPointer(env_get_string_internal(a->m_layers, "L1"));
    env_t* l2 = castStringToEnvPointer(env_get_string_internal(a->m_layers, "L2"));
    ASSERT_TRUE(l1 && l2);
    EXPECT_EQ(env_get_string_internal(l1, "A"), "second");  // the second L1 replaced the entry
    // A layer without children still gets an entry with a map of its own.
    EXPECT_TRUE(l2->empty());

    // Here L1 occurs once, so the expansion of ${V} to "x" can be seen; in the first document that
    // value was hidden by the second L1.
    ASSERT_EQ(load("<MediaConfig><Product id=\"2\"><Component id=\"1\"><Abbr>b</Abbr><Layers>"
                   "<L1><A>${V}</A><B/></L1></Layers></Component></Product></MediaConfig>"),
              0);
    env_t* first = castStringToEnvPointer(env_get_string_internal(by_abbr("b")->m_layers, "L1"));
    EXPECT_EQ(env_get_string_internal(first, "A"), "x");
    // An empty element inside a layer does create an entry, whereas an empty one inside Env leaves
    // no property behind.
    EXPECT_TRUE(env_exists_internal(first, "B"));
    // The model is not emptied by a second read.
    EXPECT_EQ(session->tsd.products().size(), 2u);
}

// A record built for another machine is left out with one line in the log that names it, its
// platform and the machine's label; records that match, and architecture-group twins on a 64-bit
// machine, get none.
TEST_F(MediaConfigTest, PlatformMismatchIsLoggedOncePerRecord)
{
    // Each record covers one outcome. On "32" only64 and Wide do not match, which makes two lines;
    // on "32e" just only32 is reported, since twin has the same platform but belongs to an
    // ArchGroup.
    const std::string xml =
        "<MediaConfig><Product id=\"1\" platform=\"QX32;MORVA64\"><Name>Both</Name>"
        "<Component id=\"1\" platform=\"QX32\"><Abbr>only32</Abbr></Component>"
        "<Component id=\"2\" platform=\"MORVA64\"><Abbr>only64</Abbr></Component>"
        "<Component id=\"3\" platform=\"QX32\"><Abbr>twin</Abbr><ArchGroup>G</ArchGroup></Component></Product>"
        "<Product id=\"2\" platform=\"MORVA64\"><Name>Wide</Name></Product></MediaConfig>";
    struct Case {
        const char* arch;
        std::vector<std::string> skipped;  // "product 'Name'" or "component 'abbr'" and its platform
    };
    const Case cases[] = {
        {"32", {"component 'only64' is skipped: its platform \"MORVA64\" does not name this machine's QX32",
                "product 'Wide' is skipped: its platform \"MORVA64\" does not name this machine's QX32"}},
        {"32e", {"component 'only32' is skipped: its platform \"QX32\" does not name this machine's MORVA64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arch);
        // The old model is released while session->tsd still holds it, and then replaced by a new
        // one. Otherwise the second round would add its products to those of the first.
        tsd_release_model(session.get());
        session->tsd = TSD(session.get());
        set("MY_ARCH", c.arch);
        // The lines are counted below, so those of the previous round must not be in the log.
        clear_log();
        ASSERT_EQ(load(xml), 0) << log_text();
        const std::string log = log_text();
        size_t lines = 0;
        // Counts every occurrence of the phrase; starting one character past the last hit keeps
        // the loop from finding the same one again.
        for (size_t at = log.find("is skipped: its platform"); at != std::string::npos;
             at = log.find("is skipped: its platform", at + 1))
            ++lines;
        // The count catches a repeated or unexpected line, which the substring search below would
        // not notice.
        EXPECT_EQ(lines, c.skipped.size()) << log;
        for (const std::string& line : c.skipped)
            EXPECT_TRUE(logged("kest_init_products_list: " + line)) << line << "\n" << log;
    }
}

} // namespace
