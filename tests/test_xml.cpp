/*
 * Feeds small texts to the XML reader and checks the tree, the return code and the log lines it
 * produces. Each test parses into a Parsed record, which frees the document at the end of its
 * scope, while the fixture cuts the shared log file so that each parse sees only its own lines.
 * The expectations fix the reader's own rules, which are looser than standard XML in some places,
 * such as end tags of another name, and stricter in others, such as blanks. Limits are tested on
 * both sides of the boundary.
 */
#include "log.h"
#include "test_support.h"
#include "xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using testsupport::read_file;
using testsupport::TempDir;

namespace {

// A parsed document that is always released, with the log lines the parse wrote.
struct Parsed {
    document_t doc{};
    int rc = 0;
    std::string log;
    // Also runs after a failed parse, because the elements completed before the error are still
    // held by the document.
    ~Parsed() { xml_free_doc(&doc); }
};

class XmlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(log_init(dir.file("x.log").c_str(), nullptr), 0); }
    void TearDown() override { log_disable(); }

    // Returns what was written to the log after the mark and moves the mark to the end, so lines
    // of an earlier parse cannot satisfy a later check.
    std::string log_since(size_t& mark)
    {
        std::string all = read_file(dir.file("x.log"));
        std::string part = all.substr(mark);
        mark = all.size();
        return part;
    }

    void parse(Parsed& p, const std::string& text)
    {
        p.rc = xml_parse(text.c_str(), &p.doc);
        p.log = log_since(mark_);
    }

    TempDir dir;
    size_t mark_ = 0;
};

// Makes a null pointer printable and comparable, and keeps it distinct from an empty string;
// building a std::string from null directly is undefined.
std::string str(const char* s)
{
    return s ? s : "<null>";
}

TEST_F(XmlTest, BuildsTreeWithAttributesChildrenAndText)
{
    Parsed p;
    parse(p, "<a x=\"1\" Y=\"2\"><b/><c>t</c></a>");
    ASSERT_EQ(p.rc, 0) << p.log;
    ASSERT_EQ(p.doc.count, 1);
    const node_t& a = p.doc.nodes[0];
    EXPECT_EQ(str(a.name), "a");
    // Attribute names are matched without regard to case: x is found as "X" and Y as "y".
    EXPECT_EQ(str(xml_node_get_key(&a, "X")), "1");
    EXPECT_EQ(str(xml_node_get_key(&a, "y")), "2");
    EXPECT_EQ(xml_node_get_key(&a, "z"), nullptr);
    EXPECT_EQ(a.keys_count, 2);
    EXPECT_EQ(a.text, nullptr);
    // A length of -1 with a null pointer means that the element had no text at all.
    EXPECT_EQ(a.text_len, -1);
    ASSERT_EQ(a.childs_count, 2);

    const node_t& b = a.childs[0];
    EXPECT_EQ(str(b.name), "b");
    // A count of -1 with a null array marks a self-closed element or one without attributes. An
    // element with a separate end tag but no children, like <c>t</c>, has the count 0 and an
    // allocated array, so loops must cope with both.
    EXPECT_EQ(b.childs_count, -1);
    EXPECT_EQ(b.childs, nullptr);
    EXPECT_EQ(b.keys_count, -1);
    EXPECT_EQ(b.keys, nullptr);
    EXPECT_EQ(xml_node_get_key(&b, "x"), nullptr);

    const node_t& c = a.childs[1];
    EXPECT_EQ(str(c.name), "c");
    EXPECT_EQ(str(c.text), "t");
    EXPECT_EQ(c.text_len, 1);
    EXPECT_EQ(c.childs_count, 0);
    EXPECT_NE(c.childs, nullptr);
    EXPECT_EQ(c.keys_count, -1);
}

TEST_F(XmlTest, TextsAndValuesStayAsWritten)
{
    Parsed p;
    // The root is closed by </other>, and the entity &amp; is expected back as written, since the
    // reader does not decode it.
    parse(p,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!-- a - comment -- with --->dashes -->\n"
          "<root >\n  <k v=\"a<b>\nc &amp; d\" w=\"\"/>tail<!--x-->\n"
          "<e q=\"1\" />\n</other>");
    ASSERT_EQ(p.rc, 0) << p.log;
    ASSERT_EQ(p.doc.count, 1);
    const node_t& root = p.doc.nodes[0];
    EXPECT_EQ(str(root.name), "root");
    EXPECT_EQ(root.keys_count, 0);  // a blank before ">" gives an empty attribute list
    EXPECT_NE(root.keys, nullptr);
    EXPECT_EQ(str(root.text), "\n  ");  // nothing trimmed
    EXPECT_EQ(root.text_len, 3);
    ASSERT_EQ(root.childs_count, 2);
    // Inside the quotes "<", ">" and a line break are ordinary characters of the value.
    EXPECT_EQ(str(xml_node_get_key(&root.childs[0], "v")), "a<b>\nc &amp; d");
    EXPECT_EQ(str(xml_node_get_key(&root.childs[0], "W")), "");
    EXPECT_EQ(str(xml_node_get_key(&root.childs[1], "q")), "1");
    EXPECT_EQ(root.childs[1].childs_count, -1);
    // Text after a child is not kept: each byte is logged and skipped.
    EXPECT_NE(p.log.find("xml_parse: garbage character t in state VACUUM"), std::string::npos) << p.log;
    EXPECT_EQ(p.log.find("ERROR"), std::string::npos) << p.log;
}

TEST_F(XmlTest, MalformedInputFailsWithItsErrorLine)
{
    struct Case {
        const char* text;
        const char* line;
    };
    // The messages about a wrong character end in a line break of their own and the check adds the
    // one that ends the log line, so the log must hold two there. Only a blank separates a name
    // from its attributes: a line break after <a fails in state E_NAME.
    const Case cases[] = {
        {"<a x = \"1\"/>", "xml_parse: Wrong character   in state E_PROP_NAME\n"},
        {"<a x='1'/>", "xml_parse: Wrong character ' in state E_PROP_VALUE_1\n"},
        {"<a\n x=\"1\"/>", "xml_parse: Wrong character \n in state E_NAME\n"},
        {"<a x=\"1\"\n/>", "xml_parse: Wrong character \n in state E_PROP_NAME\n"},
        {"</a>", "xml_parse: First element declaration was missed"},
        {"<?XML version=\"1.0\"?><a/>", "xml_parse: incorrect xml version tag"},
        {"<!DOCTYPE a><a/>", "xml_parse: Wrong character D in state C_START\n"},
        {"<!-x--><a/>", "xml_parse: Wrong character x in state C_CONT_1\n"},
        {"<1a/>", "xml_parse: Wrong character 1 in state E_START\n"},
        {"<a/ >", "xml_parse: Wrong character   in state E_FINISH\n"},
        {"<a></a >", "xml_parse: Wrong character   in state E_END_1\n"},
        {"/>", "xml_parse: top is NULL in state E_END_1"},
        {"<a x=\"1", "xml_parse: unexpected end of xml data"},
        {"<a><!-- open", "xml_parse: unexpected end of xml data"},
        {"<a>text", "xml_parse: unexpected end of xml data"},
        {"<a", "xml_parse: unexpected end of xml data"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(p, c.text);
        EXPECT_EQ(p.rc, -1) << c.text;
        EXPECT_NE(p.log.find(std::string(" - ERROR : ") + c.line + "\n"), std::string::npos)
            << c.text << "\nlog: " << p.log;
    }
}

// A document with a name: the error line and the failure text say which file and which line; a
// control character read as the wrong one is spelt out.
TEST_F(XmlTest, ANamedDocumentsErrorNamesTheFileAndTheLine)
{
    struct Case {
        const char* text;
        const char* failure;
    };
    const Case cases[] = {
        {"<a>\n  <b x=\"1\"\"/>\n</a>", "steps.xml line 2: Wrong character \" in state E_PROP_NAME"},
        {"<a\n x=\"1\"/>", "steps.xml line 1: Wrong character \\n in state E_NAME"},
        {"<a>\n<b>\n\n<!-- open", "steps.xml line 4: unexpected end of xml data"},
        {"\n\n</a>", "steps.xml line 3: First element declaration was missed"},
        // The end tags close whatever is open: the element whose end tag another name closed is the
        // one left open, else the innermost one.
        {"<a>\n  <b>B\n  <c>C</c>\n</a>\n", "steps.xml line 2: the element <b> is not closed"},
        {"<a>\n  <b/>\n", "steps.xml line 1: the element <a> is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        document_t doc{};
        // Starts with an old text to show that the parser overwrites it on failure and, further
        // down, empties it on success.
        std::string failure = "stale";
        EXPECT_EQ(xml_parse(c.text, &doc, "steps.xml", &failure), -1);
        xml_free_doc(&doc);
        EXPECT_EQ(failure, c.failure);
        EXPECT_NE(log_since(mark_).find(std::string(" - ERROR : xml_parse: ") + c.failure + "\n"), std::string::npos);
    }
    document_t doc{};
    std::string failure = "stale";
    EXPECT_EQ(xml_parse("<a/>", &doc, "ok.xml", &failure), 0);
    xml_free_doc(&doc);
    EXPECT_EQ(failure, "");
    // An end tag of another name that leaves nothing open is no failure.
    EXPECT_EQ(xml_parse("<a><b></zzz></a>", &doc, "ok.xml", &failure), 0);
    xml_free_doc(&doc);
    EXPECT_EQ(failure, "");
}

TEST_F(XmlTest, FailedParseKeepsCompletedElements)
{
    Parsed p;
    // The fault lies in e, inside c, so c never completes and is dropped together with its
    // finished child d. Only a, which was closed before, is counted.
    parse(p, "<a k=\"v\"><b/></a><c><d/><e x='1'/></c>");
    EXPECT_EQ(p.rc, -1);
    ASSERT_EQ(p.doc.count, 1);
    EXPECT_EQ(str(p.doc.nodes[0].name), "a");
    EXPECT_EQ(p.doc.nodes[0].childs_count, 1);
    EXPECT_EQ(p.doc.nodes[1].name, nullptr);  // the unfinished element is not left behind
}

TEST_F(XmlTest, EndTagsCloseTheInnermostElementAndOpenOnesAreDropped)
{
    Parsed p;
    // The end tag </zzz> closes b, the innermost open element, so c becomes a sibling of b and not
    // its child.
    parse(p, "<a><b></zzz><c/></a>");
    ASSERT_EQ(p.rc, 0) << p.log;
    ASSERT_EQ(p.doc.count, 1);
    ASSERT_EQ(p.doc.nodes[0].childs_count, 2);
    EXPECT_EQ(str(p.doc.nodes[0].childs[0].name), "b");
    EXPECT_EQ(str(p.doc.nodes[0].childs[1].name), "c");

    // Without a document name an element left open is dropped and the parse still returns 0,
    // whereas the named calls in the test above report it as a failure.
    Parsed open;
    parse(open, "<top><child/>");
    EXPECT_EQ(open.rc, 0) << open.log;
    EXPECT_EQ(open.doc.count, 0);
    EXPECT_EQ(open.doc.nodes[0].name, nullptr);

    Parsed empty;
    parse(empty, "");
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.doc.count, 0);
    // Empty input succeeds with no elements, yet the node array is allocated.
    EXPECT_NE(empty.doc.nodes, nullptr);
}

TEST_F(XmlTest, ManyChildrenGrowTheArray)
{
    std::string text = "<list>";
    for (int i = 0; i < 200; ++i)
        text += "<i n=\"" + std::to_string(i) + "\"/>";
    text += "</list>";
    Parsed p;
    parse(p, text);
    ASSERT_EQ(p.rc, 0) << p.log;
    const node_t& list = p.doc.nodes[0];
    ASSERT_EQ(list.childs_count, 200);
    // The array grows in steps to 128 and then 256, so after 200 children there is room left over.
    EXPECT_GT(list.childs_cap, list.childs_count);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(str(xml_node_get_key(&list.childs[i], "N")), std::to_string(i));
    EXPECT_NE(p.log.find("xml_parse: reallocating childs to 128 elements"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("xml_parse: reallocating childs to 256 elements"), std::string::npos) << p.log;
}

TEST_F(XmlTest, LimitsFailCleanly)
{
    // Builds the repeated texts for the boundary cases, for example 65 elements from one "<t/>".
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case {
        std::string text;
        int rc;
        int count;
    };
    const std::string long_token(XML_MAX_TOKEN + 1, 'n');
    const std::string max_token(XML_MAX_TOKEN, 'n');
    // Each limit is tried at its last allowed value and one beyond. With 65 top-level elements the
    // first 64 stay counted, but a fault inside the only element, such as a 65th attribute, leaves
    // the count at 0.
    const Case cases[] = {
        {repeat("<t/>", 64), 0, 64},
        {repeat("<t/>", 65), -1, 64},
        {"<a" + repeat(" k=\"v\"", 64) + "/>", 0, 1},
        {"<a" + repeat(" k=\"v\"", 65) + "/>", -1, 0},
        {repeat("<d>", XML_MAX_DEPTH) + repeat("</d>", XML_MAX_DEPTH), 0, 1},
        {repeat("<d>", XML_MAX_DEPTH + 1) + repeat("</d>", XML_MAX_DEPTH + 1), -1, 0},
        {"<" + max_token + "/>", 0, 1},
        {"<" + long_token + "/>", -1, 0},
        {"<a " + long_token + "=\"v\"/>", -1, 0},
        {"<a k=\"" + max_token + "\"/>", 0, 1},
        {"<a k=\"" + long_token + "\"/>", -1, 0},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(p, c.text);
        // Only the start of the text is shown on failure, since some of the cases are very long.
        EXPECT_EQ(p.rc, c.rc) << c.text.substr(0, 60);
        EXPECT_EQ(p.doc.count, c.count) << c.text.substr(0, 60);
        if (c.rc != 0) {
            EXPECT_NE(p.log.find(" - ERROR : xml_parse: "), std::string::npos);
        }
    }
}

TEST_F(XmlTest, LongTextRunIsCut)
{
    // The run is 11 characters over the limit: XML_MAX_TOKEN - 9 letters and 20 blanks. The first
    // XML_MAX_TOKEN are kept, so the text ends in 9 blanks. Unlike a name or a value that is too
    // long, this is not an error.
    const std::string run = std::string(XML_MAX_TOKEN - 9, 'x') + std::string(20, ' ');
    Parsed p;
    parse(p, "<a>" + run + "</a>");
    ASSERT_EQ(p.rc, 0) << p.log.substr(0, 300);
    ASSERT_EQ(p.doc.count, 1);
    EXPECT_EQ(p.doc.nodes[0].text_len, XML_MAX_TOKEN);
    EXPECT_EQ(std::string(p.doc.nodes[0].text), run.substr(0, XML_MAX_TOKEN));

    Parsed exact;
    // A text of exactly the limit is kept whole.
    parse(exact, "<a>" + std::string(XML_MAX_TOKEN, 'y') + "</a>");
    ASSERT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.doc.nodes[0].text_len, XML_MAX_TOKEN);
}

TEST_F(XmlTest, NullArgumentsAndReleaseHelpers)
{
    document_t doc{};
    // The cast selects one of the overloads, between which a plain nullptr could not decide.
    EXPECT_EQ(xml_parse(static_cast<const char*>(nullptr), &doc), -1);
    EXPECT_EQ(xml_parse("<a/>", nullptr), -1);
    EXPECT_EQ(xml_free_doc(nullptr), -1);
    node_t node{};
    EXPECT_EQ(xml_node_get_key(static_cast<node_t*>(nullptr), "a"), nullptr);
    EXPECT_EQ(xml_node_get_key(&node, nullptr), nullptr);
    EXPECT_EQ(xml_free_node(nullptr), -1);
    EXPECT_EQ(xml_set2zero_node(nullptr), -1);
    std::string log = log_since(mark_);
    for (const char* line : {" - ERROR : xml_parse: XML data is NULL", " - ERROR : xml_parse: Document is NULL",
                             " : xml_free_doc: Document is NULL", " - ERROR : xml_node_get_key: NODE is NULL",
                             " - ERROR : xml_node_get_key: name of the key is NULL"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nlog: " << log;

    // A writable text goes through the same reader; the node list helper frees detached records.
    char text[] = "<a k=\"v\"><b/></a>";
    Parsed p;
    // A non-const array selects the overload for writable text.
    p.rc = xml_parse(text, &p.doc);
    ASSERT_EQ(p.rc, 0);
    // Allocated with calloc, so the two unused slots are null and the helper has to pass over
    // them. The list and the record come from the C allocator because the helper frees both.
    auto** list = static_cast<node_t**>(calloc(3, sizeof(node_t*)));
    list[0] = static_cast<node_t*>(malloc(sizeof(node_t)));
    *list[0] = p.doc.nodes[0];
    // The record was copied bit by bit, so both copies point to the same memory. Clearing the
    // original after the copy leaves the list as the only owner; otherwise the destructor of p
    // would free that memory a second time.
    xml_set2zero_node(&p.doc.nodes[0]);
    EXPECT_EQ(p.doc.nodes[0].name, nullptr);
    EXPECT_EQ(p.doc.nodes[0].childs_count, 0);
    EXPECT_EQ(xml_node_list_free(list, 3), 0);
    // A null list is accepted even with a non-zero count and returns 0, unlike the null node and
    // document above, which give -1.
    EXPECT_EQ(xml_node_list_free(nullptr, 2), 0);
}

} // namespace
