// String tables: "strings.ini", choosing the table for the language, table content with includes,
// and the maintenance table beside the package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "../tools/cabwriter.h"
#include "env.h"
#include "log.h"
#include "log_fixture.h"
#include "session.h"
#include "store.h"
#include "string_table.h"
#include "test_support.h"
#include "wizard.h"

namespace {

using testsupport::TempDir;

// A session whose package store holds the given files, each in the given containers.
struct Tables {
    TempDir dir;
    session_t session;

    explicit Tables(const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& containers = "_internal_")
    {
        cabwriter::StoreBuilder store;
        for (const auto& f : files)
            store.add(containers, f.first, f.second);
        testsupport::write_file(dir.file("install.cab"), store.build());
        EXPECT_EQ(store_read_header(&session, &session.cab, dir.file("install.cab").c_str()), 0);
    }
    ~Tables() { string_table_free(&session); }
    void set(const std::string& n, const std::string& v) { env_set_string(&session, n, v); }
    std::string get(const std::string& n) { return env_get_string(&session, n); }
};

// A table document whose "which" text names it.
std::string table(const std::string& which) { return "<t><string name=\"which\">" + which + "</string></t>"; }

} // namespace

TEST(StringTable, ChoosingTheTable)
{
    struct Case {
        const char* lang;  // LANG, or null for unset
        std::vector<std::string> lines;
        const char* expected;  // "which" after binding; "" when the binding fails
    };
    const std::vector<Case> cases = {
        {"de_DE", {"default:_internal_:t1.xml", "de_DE:_internal_:t2.xml", "default:_internal_:t3.xml"}, "2"},
        {"de_DE", {"default:_internal_:t1.xml", "fr_FR:_internal_:t2.xml", "default:_internal_:t3.xml"}, "3"},
        {"de_DE", {"default:_internal_:t1.xml", "de_DE:_internal_:t2.xml:1 = 2", "default:_internal_:t3.xml"}, "3"},
        {"de_de", {"de_DE:_internal_:t1.xml", "default:_internal_:t2.xml"}, "2"},
        {nullptr, {"default:_internal_:t1.xml", "de_DE:_internal_:t2.xml", "default:_internal_:t3.xml"}, "1"},
        {"", {"default:_internal_:t1.xml:x =~ [", "default:_internal_:t2.xml"}, "2"},
        // A condition ends at the first colon: "1 = 1" holds although "1 = 2" follows.
        {"de_DE", {"de_DE:_internal_:t1.xml:1 = 1:1 = 2"}, "1"},
        // An empty fourth field is an empty condition.
        {"de_DE", {"de_DE:_internal_:t1.xml:"}, "1"},
        // CR LF ends, empty lines, comments and short lines are all passed over.
        {"de_DE", {"# de_DE:_internal_:t1.xml:", "", "de_DE:_internal_", "\r", "de_DE:_internal_:t2.xml\r"}, "2"},
        {"de_DE", {"de_DE:_internal_:t1.xml:1 = 2"}, ""},
        {"de_DE", {}, ""},
    };
    for (const Case& c : cases) {
        std::string ini;
        for (const std::string& line : c.lines)
            ini += line + "\n";
        SCOPED_TRACE(ini);
        Tables t({{"strings.ini", ini}, {"t1.xml", table("1")}, {"t2.xml", table("2")}, {"t3.xml", table("3")}});
        if (c.lang)
            t.set("LANG", c.lang);
        LogCapture log;
        EXPECT_EQ(string_table_init(&t.session), 0);
        int bound = string_table_bind(&t.session);
        EXPECT_EQ(t.get("which"), c.expected);
        EXPECT_EQ(bound, *c.expected ? 0 : -1);
        if (!*c.expected) {
            EXPECT_TRUE(log.has("string_table_bind: default lang is missing"));
        }
        if (!c.lang || !*c.lang) {
            EXPECT_TRUE(log.has("string_table_bind: LANG is not defined. Use defualt"));
        }
    }
}

TEST(StringTable, ReadFailuresAndLimits)
{
    {
        // A listed table that can't be read stops the reading; the tables before it stay.
        Tables t({{"strings.ini", "default:_internal_:t1.xml\nde_DE:_internal_:missing.xml\nde_DE:_internal_:t2.xml\n"},
                  {"t1.xml", table("1")},
                  {"t2.xml", table("2")}});
        t.set("LANG", "de_DE");
        LogCapture log;
        EXPECT_EQ(string_table_init(&t.session), -1);
        EXPECT_TRUE(log.has("string_table_parse_ini: can't read missing.xml"));
        EXPECT_EQ(t.session.string_table_last, 0);
        EXPECT_EQ(string_table_bind(&t.session), 0);
        EXPECT_EQ(t.get("which"), "1");
    }
    {
        Tables t({{"t1.xml", table("1")}});
        LogCapture log;
        EXPECT_EQ(string_table_init(&t.session), -1);
        EXPECT_TRUE(log.has("string_table_parse_ini: parameter is null"));
        EXPECT_EQ(string_table_bind(&t.session), -1);
    }
    {
        // More lines than slots: every slot is used, the next line is refused.
        std::string ini;
        for (int i = 0; i <= SESSION_STRING_TABLES; ++i)
            ini += "default:_internal_:t1.xml\n";
        Tables t({{"strings.ini", ini}, {"t1.xml", table("1")}});
        EXPECT_EQ(string_table_init(&t.session), -1);
        EXPECT_EQ(t.session.string_table_last, SESSION_STRING_TABLES - 1);
        // Reading again replaces the set.
        EXPECT_EQ(string_table_bind(&t.session), 0);
    }
    EXPECT_EQ(string_table_init(nullptr), -1);
    EXPECT_EQ(string_table_bind(nullptr), -1);
    EXPECT_EQ(string_xml2prop(nullptr, nullptr), -1);
}

TEST(StringTable, ContentAndIncludes)
{
    const std::string main_table =
        "<root>"
        "<string name=\"dup\">first</string>"
        "<string name=\"dup\">second</string>"
        "<String name=\"capital\">no<string name=\"under_capital\">yes</string></String>"
        "<a><b><string name=\"deep\">found</string></b></a>"
        "<string Name=\"wrong_case\">no</string>"
        "<string name=\"with-dash\">dashed</string>"
        "<string name=\"empty\"></string>"
        "<include Component=\"_internal_\" FILE=\"inc.xml\"/>"
        "<include component=\"_internal_\" file=\"missing.xml\"/>"
        "<string name=\"after_missing\">still</string>"
        "<include component=\"_internal_\" file=\"self.xml\"/>"
        "<include component=\"_internal_\" file=\"chain0.xml\"/>"
        "</root>";
    std::vector<std::pair<std::string, std::string>> files = {
        {"strings.ini", "default:_internal_:main.xml\n"},
        {"main.xml", main_table},
        {"inc.xml", "<x><string name=\"included\">yes &amp; more</string><string name=\"dup\">third</string></x>"},
        {"self.xml", "<x><string name=\"self_before\">1</string><include component=\"_internal_\" file=\"self.xml\"/>"
                     "<string name=\"self_after\">2</string></x>"},
    };
    // A chain of includes deeper than the limit.
    for (int i = 0; i < STRING_TABLE_MAX_INCLUDE_DEPTH + 4; ++i)
        files.push_back({"chain" + std::to_string(i) + ".xml",
                         "<x><string name=\"chain" + std::to_string(i) + "\">" + std::to_string(i) +
                             "</string><include component=\"_internal_\" file=\"chain" + std::to_string(i + 1) +
                             ".xml\"/></x>"});
    Tables t(files);
    LogCapture log;
    ASSERT_EQ(string_table_init(&t.session), 0);
    ASSERT_EQ(string_table_bind(&t.session), 0);

    EXPECT_EQ(t.get("dup"), "third");  // document order: the include comes after both
    EXPECT_FALSE(env_exists(&t.session, "capital"));
    EXPECT_EQ(t.get("under_capital"), "yes");
    EXPECT_EQ(t.get("deep"), "found");
    EXPECT_FALSE(env_exists(&t.session, "wrong_case"));
    EXPECT_EQ(t.get("with_dash"), "dashed");
    EXPECT_FALSE(env_exists(&t.session, "empty"));
    EXPECT_EQ(t.get("included"), "yes &amp; more");  // text as written, entities left alone
    EXPECT_TRUE(log.has("string_xml2prop: can't read _internal_::missing.xml."));
    EXPECT_EQ(t.get("after_missing"), "still");
    EXPECT_EQ(t.get("self_before"), "1");
    EXPECT_EQ(t.get("self_after"), "2");
    EXPECT_TRUE(log.has("string_xml2prop: include of _internal_::self.xml refused"));
    EXPECT_EQ(t.get("chain0"), "0");
    EXPECT_EQ(t.get("chain" + std::to_string(STRING_TABLE_MAX_INCLUDE_DEPTH - 1)),
              std::to_string(STRING_TABLE_MAX_INCLUDE_DEPTH - 1));
    EXPECT_FALSE(env_exists(&t.session, "chain" + std::to_string(STRING_TABLE_MAX_INCLUDE_DEPTH + 1)));
}

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

// A table is its store record, whatever container an include names it by, and a walk reads it at
// most once: a table in "_internal_;more" that includes itself by its three names is refused each
// time without being read again, and a chain of tables each including the next twice reads each
// link once.
TEST(StringTable, EachTableIsReadOnceAWalk)
{
    const int names = 30;
    const int links = 14;
    std::string self = "<t><string name=\"self\">1</string>";
    for (int i = 0; i < names; ++i)
        for (const char* container : {"", "_internal_", "more"})
            self += std::string("<include component=\"") + container + "\" file=\"self.xml\"/>";
    self += "<include component=\"more\" file=\"link0.xml\"/></t>";
    std::vector<std::pair<std::string, std::string>> files = {{"strings.ini", "default:more:self.xml\n"},
                                                              {"self.xml", self}};
    for (int i = 0; i < links; ++i) {
        const std::string next = "link" + std::to_string(i + 1) + ".xml";
        files.push_back({"link" + std::to_string(i) + ".xml",
                         "<l><string name=\"link\">" + std::to_string(i) + "</string><include component=\"_internal_\" file=\"" +
                             next + "\"/><include component=\"more\" file=\"" + next + "\"/></l>"});
    }
    files.push_back({"link" + std::to_string(links) + ".xml", "<l><string name=\"last\">yes</string></l>"});
    Tables t(files, "_internal_;more");
    LogCapture log;
    ASSERT_EQ(string_table_init(&t.session), 0);
    ASSERT_EQ(string_table_bind(&t.session), 0);

    EXPECT_EQ(t.get("self"), "1");
    EXPECT_EQ(t.get("last"), "yes");
    EXPECT_EQ(t.get("link"), std::to_string(links - 1));
    const std::string text = log.text();
    EXPECT_EQ(count(text, "include of ::self.xml refused: it includes itself"), static_cast<size_t>(names));
    EXPECT_EQ(count(text, "include of more::self.xml refused: it includes itself"), static_cast<size_t>(names));
    EXPECT_EQ(count(text, "skipped: that table is read already"), static_cast<size_t>(links));
    EXPECT_EQ(count(text, "string_xml2prop: include directive"), static_cast<size_t>(3 * names + 1 + 2 * links));
}

// An include of a table read already, or of the walked table itself, is settled by its record
// alone: a big table that names itself thousands of times is read once, not once per include.
TEST(StringTable, IncludesOfATableReadAlreadyDoNotReadIt)
{
    std::string big = "<t><string name=\"pad\">" + std::string(4 << 20, 'x') + "</string>";
    for (int i = 0; i < 2000; ++i)
        big += std::string("<include component=\"") + (i % 2 ? "more" : "") + "\" file=\"big.xml\"/>";
    big += "<string name=\"end\">yes</string></t>";
    Tables t({{"strings.ini", "default:more:big.xml\n"}, {"big.xml", big}}, "_internal_;more");
    ASSERT_EQ(string_table_init(&t.session), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(string_table_bind(&t.session), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(t.get("end"), "yes");
}

// A table that does not parse, listed or included, is a mistake of the package named with the
// table and the line; the reader's lenient end tags would otherwise drop the whole table without a
// word, and a UTF-16 table would be read up to its first NUL byte.
TEST(StringTable, ATableThatDoesNotParseIsAMistakeOfThePackage)
{
    const std::string unclosed = "<strings>\n  <string name=\"a\">A</string>\n  <string name=\"b\">B\n"
                                 "  <string name=\"c\">C</string>\n</strings>\n";
    std::string utf16 = "\xFF\xFE";
    for (char c : table("1"))
        utf16 += std::string(1, c) + '\0';
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* mistake;
    };
    const Case cases[] = {
        {"an element left open", {{"t.xml", unclosed}}, "t.xml line 3: the element <string> is not closed"},
        {"a table saved as UTF-16",
         {{"t.xml", utf16}},
         "t.xml line 1: a NUL byte; a string table is UTF-8 text (is it saved as UTF-16?)"},
        {"an included table",
         {{"t.xml", "<t><include component=\"_internal_\" file=\"inc.xml\"/></t>"},
          {"inc.xml", "<x>\n<string name=\"i\">I</x>\n"}},
         "inc.xml line 2: the element <string> is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> files = c.files;
        files.push_back({"strings.ini", "default:_internal_:t.xml\n"});
        Tables t(files);
        LogCapture log;
        ASSERT_EQ(string_table_init(&t.session), 0);
        string_table_bind(&t.session);
        EXPECT_EQ(wizard_package_error_text(&t.session), c.mistake);
        EXPECT_TRUE(log.has(std::string("wizard_package_error: ") + c.mistake)) << log.text();
    }
}

TEST(StringTable, MaintenanceTable)
{
    const std::string maintenance =
        "<m>"
        "<common><default><string name=\"k\">common</string><string name=\"c_only\">c</string></default>"
        "<cli><string name=\"fe\">common-cli</string></cli></common>"
        "<install><default><string name=\"k\">install</string><string name=\"fe\">install-default</string></default>"
        "<gui><string name=\"fe\">install-gui</string></gui>"
        "<cli><string name=\"cli_only\">x</string></cli></install>"
        "<uninstall><default><string name=\"k\">uninstall</string></default></uninstall>"
        "</m>";

    // The files spelled as a vector: GCC also reads two braced pairs as a Tables to copy.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"strings.ini", "default:_internal_:main.xml\n"},
        {"main.xml", "<r><string name=\"k\">table</string><string name=\"fe\">table</string></r>"}};
    Tables t(files);
    TempDir pkg;
    mkdir(pkg.file("kest").c_str(), 0755);
    mkdir(pkg.file("kest/de_DE").c_str(), 0755);
    t.set("PACKAGE_DIR", pkg.path());
    t.set("KEST_MODE", "install");
    t.set("gui", "1");
    ASSERT_EQ(string_table_init(&t.session), 0);
    ASSERT_EQ(string_table_bind(&t.session), 0);

    // No file yet: nothing changes.
    t.set("LANG", "default");
    EXPECT_EQ(read_external_string_table(&t.session), 0);
    EXPECT_EQ(t.get("k"), "table");

    // A locale other than English or default looks in its own subfolder.
    testsupport::write_file(pkg.file("kest/maintenance_string_table.xml"), maintenance);
    t.set("LANG", "de_DE");
    EXPECT_EQ(read_external_string_table(&t.session), 0);
    EXPECT_EQ(t.get("k"), "table");

    t.set("LANG", "en_US.UTF-8");
    EXPECT_EQ(read_external_string_table(&t.session), 0);
    EXPECT_EQ(t.get("k"), "install");        // the mode's section over "common"
    EXPECT_EQ(t.get("c_only"), "c");
    EXPECT_EQ(t.get("fe"), "install-gui");   // the front end's part over "default"
    EXPECT_FALSE(env_exists(&t.session, "cli_only"));

    // Binding again sets the language table's texts again.
    ASSERT_EQ(string_table_bind(&t.session), 0);
    EXPECT_EQ(t.get("k"), "table");

    // A folder of its own, relative to the package directory.
    mkdir(pkg.file("own").c_str(), 0755);
    testsupport::write_file(pkg.file("own/maintenance_string_table.xml"), maintenance);
    t.set("MAINTENANCE_STRING_TABLE_PATH", "/own/");
    t.set("KEST_MODE", "uninstall");
    t.set("gui", "0");
    EXPECT_EQ(read_external_string_table(&t.session), 0);
    EXPECT_EQ(t.get("k"), "uninstall");
    EXPECT_EQ(t.get("fe"), "common-cli");

    // A table that does not parse sets nothing.
    testsupport::write_file(pkg.file("own/maintenance_string_table.xml"), "<m><common><default>"
                                                                         "<string name=\"k\">bad</string>"
                                                                         "<broken attr=x></m>");
    LogCapture log;
    EXPECT_EQ(read_external_string_table(&t.session), -1);
    EXPECT_TRUE(log.has("cannot parse file"));
    EXPECT_EQ(read_external_string_table(nullptr), -1);
}

// The maintenance table is one walk: sections that include the same table read it once.
TEST(StringTable, MaintenanceSectionsReadATableOnce)
{
    std::string maintenance = "<m>";
    for (int i = 0; i < 50; ++i)
        maintenance += "<common><default><include component=\"\" file=\"shared.xml\"/></default></common>";
    maintenance += "<install><default><include component=\"_internal_\" file=\"shared.xml\"/></default></install></m>";
    Tables t({{"strings.ini", "default:_internal_:main.xml\n"},
              {"main.xml", "<r/>"},
              {"shared.xml", "<r><string name=\"shared\">yes</string></r>"}});
    TempDir pkg;
    mkdir(pkg.file("kest").c_str(), 0755);
    testsupport::write_file(pkg.file("kest/maintenance_string_table.xml"), maintenance);
    t.set("PACKAGE_DIR", pkg.path());
    t.set("KEST_MODE", "install");
    t.set("LANG", "default");
    LogCapture log;
    EXPECT_EQ(read_external_string_table(&t.session), 0);
    EXPECT_EQ(t.get("shared"), "yes");
    EXPECT_EQ(count(log.text(), "skipped: that table is read already"), 50u);
}
