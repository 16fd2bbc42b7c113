// The licence-agreement text: "load_license".
#include "license.h"

#include <gtest/gtest.h>

#include <string>

#include "actions.h"
#include "env_fixture.h"
#include "test_support.h"

namespace {

using testsupport::write_file;

class LicenseTest : public SessionFixture {};

TEST_F(LicenseTest, LinesEndInOneNewlineEachWhateverTheFileEndsWith)
{
    ASSERT_EQ(actions_init(session.get()), 0);
    struct Case {
        const char* name;
        std::string content;
        std::string text;
    };
    const Case cases[] = {
        {"no final newline", "first\n\nlast", "first\n\nlast\n"},
        {"final newline", "first\nlast\n", "first\nlast\n"},
        {"CR LF, none at the end", "first\r\n\r\nlast", "first\r\n\r\nlast\n"},
        {"CR LF", "first\r\nlast\r\n", "first\r\nlast\r\n"},
        {"one empty line", "\n", "\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("EULA.txt"), c.content);
        set("EULA_FILE", dir.file("EULA.txt"));
        EXPECT_EQ(actions_execute(session.get(), "load_license"), 0);
        EXPECT_EQ(get("eula_text"), c.text);
        EXPECT_EQ(get("EULA_FILENAME"), "EULA.txt");
    }
}

TEST_F(LicenseTest, TheGraphicalFileWinsAndReferencesAreExpanded)
{
    write_file(dir.file("gui.txt"), "graphical");
    write_file(dir.file("cli.txt"), "terminal");
    set("DOCS", dir.path());
    set("EULA_FILE_GUI", "${DOCS}/$(printf gui).txt");
    set("EULA_FILE", dir.file("cli.txt"));
    EXPECT_EQ(kest_load_license(session.get()), 0); // a terminal run: no "gui" property
    EXPECT_EQ(get("eula_text"), "graphical\n");
    EXPECT_EQ(get("EULA_FILENAME"), "gui.txt");

    set("EULA_FILE_GUI", "");
    EXPECT_EQ(kest_load_license(session.get()), 0);
    EXPECT_EQ(get("eula_text"), "terminal\n");
    EXPECT_NE(log_text().find("kest_load_license: EULA_FILE_GUI is not specified. Try to use EULA_FILE."),
              std::string::npos);
}

TEST_F(LicenseTest, AMissingFileGivesAnEmptyTextAndStillSucceeds)
{
    set("eula_text", "stale");
    set("EULA_FILE", dir.file("missing") + "\\LICENSE");
    EXPECT_EQ(kest_load_license(session.get()), 0);
    EXPECT_EQ(get("eula_text"), "");
    EXPECT_EQ(get("EULA_FILENAME"), "LICENSE");
    EXPECT_NE(log_text().find("readContentOfTextFile: cannot read content of file " + dir.file("missing")),
              std::string::npos);
}

TEST_F(LicenseTest, NoUsableNameFailsAndChangesNothing)
{
    struct Case {
        const char* gui;
        const char* plain;
        const char* message;
    };
    const Case cases[] = {
        {"", "", "kest_load_license: EULA file is not specified"},
        {"${UNDEFINED_NAME}", "", "kest_load_license: expanded file name is NULL"},
        {"", "$(printf '')", "kest_load_license: expanded file name is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        clear_log();
        set("eula_text", "kept");
        set("EULA_FILENAME", "kept.txt");
        set("EULA_FILE_GUI", c.gui);
        set("EULA_FILE", c.plain);
        EXPECT_EQ(kest_load_license(session.get()), -1);
        EXPECT_EQ(get("eula_text"), "kept");
        EXPECT_EQ(get("EULA_FILENAME"), "kept.txt");
        EXPECT_NE(log_text().find(c.message), std::string::npos);
    }
}

} // namespace
