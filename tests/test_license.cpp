// The licence-agreement text: "load_license".
#include "license.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "actions.h"
#include "env_fixture.h"
#include "fileops.h"
#include "test_support.h"

namespace {

using testsupport::write_file;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class LicenseTest : public SessionFixture {};

// A newline is added only when the last line lacks one, and it is a bare LF even after CR LF
// lines. Existing line ends and blank lines pass through unchanged.
TEST_F(LicenseTest, LinesEndInOneNewlineEachWhateverTheFileEndsWith)
{
    // This test reaches the loader through its action name, so the actions are set up first; the
    // tests below call kest_load_license directly.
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
        {"blank lines around", "\n text \n\n", "\n text \n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is rewritten each round, so a text remembered from the previous load would
        // fail the next case.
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
    // The property expands to gui.txt in the test folder: ${DOCS} gives the folder and the command
    // prints "gui". The graphical name is preferred even though this is not a graphical run.
    EXPECT_EQ(kest_load_license(session.get()), 0); // a terminal run: no "gui" property
    EXPECT_EQ(get("eula_text"), "graphical\n");
    EXPECT_EQ(get("EULA_FILENAME"), "gui.txt");

    set("EULA_FILE_GUI", "");
    // An empty EULA_FILE_GUI counts as not set, so the loader falls back to EULA_FILE and logs
    // that it did.
    EXPECT_EQ(kest_load_license(session.get()), 0);
    EXPECT_EQ(get("eula_text"), "terminal\n");
    EXPECT_NE(log_text().find("kest_load_license: EULA_FILE_GUI is not specified. Try to use EULA_FILE."),
              std::string::npos);
}

// An agreement that cannot be shown is never offered for acceptance: the run ends with an error
// that names the file.
TEST_F(LicenseTest, AMissingOrEmptyFileIsAMistakeThatNamesTheFile)
{
    mkdir(dir.file("folder").c_str(), 0755);
    struct Case {
        const char* name;
        std::string file;
        std::string content; // written unless empty and the case is about a missing file
        std::string message;
    };
    // The message is the tail of the full error text. A file of nothing but spaces, tabs and
    // newlines counts as empty, just like one of zero bytes.
    const Case cases[] = {
        {"missing", dir.file("missing") + "/LICENSE", "", "cannot be read: No such file or directory"},
        {"a folder", dir.file("folder"), "", "cannot be read: it is not a file"},
        {"empty", dir.file("empty.txt"), "", "is empty"},
        {"only blank lines", dir.file("blank.txt"), "\n  \n\t\n", "is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "empty" case must still create its file, or it would turn into the missing one. The
        // names are compared as strings because comparing the pointers would not compare the text.
        if (std::string(c.name) == "empty" || std::string(c.name) == "only blank lines")
            write_file(c.file, c.content);
        // Error, exit code and text are reset each round, so the values checked below can only
        // come from this call.
        env_remove(session.get(), "KEST_PACKAGE_ERROR", true);
        set("KEST_EXIT_CODE", "0");
        set("eula_text", "stale");
        set("EULA_FILE", c.file);
        EXPECT_EQ(kest_load_license(session.get()), -1);
        // The old text is cleared on failure, so an agreement loaded earlier cannot be shown in
        // place of the unreadable one. The file name is still set, for example to "LICENSE" in the
        // first case.
        EXPECT_EQ(get("eula_text"), "");
        EXPECT_EQ(get("EULA_FILENAME"), get_basename(c.file));
        EXPECT_EQ(get("KEST_PACKAGE_ERROR"), "the licence file " + c.file + " " + c.message);
        EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
        // The log is not cleared between rounds, but each case has its own path, so a line from an
        // earlier case cannot match.
        EXPECT_NE(log_text().find("ERROR : wizard_package_error: the licence file " + c.file), std::string::npos);
    }
}

// A licence page with no file to load is a mistake that names the property: the run ends rather
// than offer an empty agreement. No property changes.
TEST_F(LicenseTest, NoUsableNameIsAMistakeThatNamesTheProperty)
{
    struct Case {
        const char* gui; // null: the property is not set at all
        const char* plain;
        const char* message;
        std::string mistake;
    };
    const std::string none = "no licence file is named: EULA_FILE (or EULA_FILE_GUI) is not set";
    // The property is chosen by its unexpanded text: "${UNDEFINED_NAME}" is not empty, so
    // EULA_FILE_GUI is the one used and named in the mistake, although it expands to nothing.
    const Case cases[] = {
        {nullptr, nullptr, "kest_load_license: EULA file is not specified", none},
        {"", "", "kest_load_license: EULA file is not specified", none},
        {"${UNDEFINED_NAME}", "", "kest_load_license: expanded file name is NULL",
         "the licence file named by EULA_FILE_GUI (${UNDEFINED_NAME}) expands to nothing"},
        {"", "$(printf '')", "kest_load_license: expanded file name is NULL",
         "the licence file named by EULA_FILE ($(printf '')) expands to nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mistake);
        // Two pairs of cases expect the same log message, so without this a line from the previous
        // round could satisfy the check.
        clear_log();
        env_remove(session.get(), "KEST_PACKAGE_ERROR", true);
        set("KEST_EXIT_CODE", "0");
        set("eula_text", "kept");
        set("EULA_FILENAME", "kept.txt");
        // Null removes the property and "" sets it to an empty value, so both forms of "not set"
        // are tried. Both pairs must have the same type for the braced list to compile.
        for (const auto& [property, value] : {std::pair{"EULA_FILE_GUI", c.gui}, std::pair{"EULA_FILE", c.plain}}) {
            if (value)
                set(property, value);
            else
                env_remove(session.get(), property, true);
        }
        EXPECT_EQ(kest_load_license(session.get()), -1);
        // Unlike a file that cannot be read, a missing name leaves the earlier text and file name
        // alone.
        EXPECT_EQ(get("eula_text"), "kept");
        EXPECT_EQ(get("EULA_FILENAME"), "kept.txt");
        EXPECT_NE(log_text().find(c.message), std::string::npos);
        EXPECT_EQ(get("KEST_PACKAGE_ERROR"), c.mistake);
        EXPECT_EQ(get("KEST_EXIT_CODE"), "2");
    }
}

} // namespace
