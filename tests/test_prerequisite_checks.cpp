// The system check's choice of checks by mode and switches, the package checks against fake rpm,
// dpkg-query and which on PATH, the space requirement lists and the disk-space check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "contents.h"
#include "kest.h"
#include "prereq_fixture.h"

using testsupport::read_file;

namespace {

using SystemCheck = PrereqFixture;

// Which checks ran, from the lines each leaves in the log: signature, cpio, access rights,
// operating system, disk space, packages.
std::string checks_run(const std::string& log, const std::string& signature_issues)
{
    // The letters are appended in a fixed order, whatever order the checks ran in, so expected
    // strings must keep the order S, C, A, O, D, P.
    std::string ran;
    // This check is recognised by the issue it adds, not by a log line, so the caller has to pass
    // that issue's text in.
    if (!signature_issues.empty())
        ran += "S";
    if (log.find("execute_args: command which cpio") != std::string::npos)
        ran += "C";
    if (log.find("check_access_rights: started") != std::string::npos)
        ran += "A";
    if (log.find("prerequisites_os_check: detected OS definitions") != std::string::npos)
        ran += "O";
    if (log.find("prerequisites_disk_space_check: KEST_SPACE_REQUIREMENT_DIR") != std::string::npos)
        ran += "D";
    if (log.find("prerequisites_check_package: started") != std::string::npos)
        ran += "P";
    return ran;
}

TEST_F(SystemCheck, ModeAndSwitchesChooseTheChecks)
{
    struct Case {
        const char* mode;
        std::map<std::string, std::string> props;
        const char* ran;
    };
    // An uninstall runs nothing, whatever the switches say. A silent install runs all six, but an
    // empty "silent" counts as not silent. KEST_PREREQ_DISABLE takes away C, O and P, and
    // download_only leaves just D; both work by being present, even when empty.
    // UPFRONT_PREREQ_CHECK gives an upgrade all but D, and turns a modify from D into A.
    const Case cases[] = {
        {"uninstall", {{"silent", "a.cfg"}, {"UPFRONT_PREREQ_CHECK", "yes"}}, ""},
        {"install", {}, "DP"},
        {"install", {{"silent", ""}}, "DP"},
        {"install", {{"silent", "a.cfg"}}, "SCAODP"},
        {"install", {{"silent", "a.cfg"}, {"KEST_PREREQ_DISABLE", ""}}, "SAD"},
        {"install", {{"silent", "a.cfg"}, {"download_only", ""}}, "D"},
        {"install", {{"download_only", "yes"}}, "D"},
        {"upgrade", {{"UPFRONT_PREREQ_CHECK", "yes"}}, "SCAOP"},
        {"modify", {{"UPFRONT_PREREQ_CHECK", "yes"}}, "A"},
        {"modify", {}, "D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " expecting " + c.ran);
        // Properties and issues of one row must not reach the next, since many switches count by
        // their mere presence.
        new_session();
        // One os tag and one package record give the operating system and package checks something
        // to work on, so that a missing letter means the check was not chosen.
        load_definitions("<d><p><os tag=\"x\"/><required package=\"p\" rpm=\"3\"/></p></d>");
        set("KEST_MODE", c.mode);
        set("INSTALL_MODE", "NONRPM");
        set("ignore_signature", "");
        set("prerequisite_warn_significance", "1");
        set("prerequisite_critical_significance", "2");
        set("LOCATIONS_TO_CHECK", dir.path());
        // Applied after the common settings, so a row can also override one of them.
        for (const auto& p : c.props)
            set(p.first, p.second);
        // Loading the definitions may log too; clearing here leaves only what the system check
        // itself writes.
        clear_log();
        // The result is 0 in every row, with or without issues: findings go to the issue lists and
        // not into the return value.
        EXPECT_EQ(prerequisites_system_check(session.get()), 0);
        std::string signature;
        // Only whether the joined text is empty matters to checks_run; the filter keeps issues of
        // the other checks from counting as the signature check.
        for (const std::string& issue : issues())
            if (issue.find("ignore_signature") != std::string::npos)
                signature += issue;
        EXPECT_EQ(checks_run(log_text(), signature), c.ran);
    }
}

TEST_F(SystemCheck, SignatureOptionAndCpio)
{
    set("prerequisite_warn_significance", "1");
    set("prerequisite_critical_significance", "2");
    prerequisites_signature_verification_disabled(session.get());
    EXPECT_TRUE(issues().empty()) << "no ignore_signature, no warning";
    set("ignore_signature", "");
    // The option counts as soon as it exists, even with an empty value. Without "cli" the warning
    // uses the gui texts, and once "cli" is set, the cli texts.
    prerequisites_signature_verification_disabled(session.get());
    set("cli", "");
    prerequisites_signature_verification_disabled(session.get());

    // The cpio check as the system check runs it in a silent install without the rpm tool.
    env_remove(session.get(), "ignore_signature", true);
    set("KEST_MODE", "install");
    set("silent", "a.cfg");
    set("INSTALL_MODE", "NONRPM");
    // A failing `which` makes cpio look missing and yields the one critical issue. The second run
    // finds cpio, and the third, in RPM mode, does not look for it. The signature option was
    // removed first, or these runs would add its warning again.
    fake_tool("which", "exit 1\n");
    prerequisites_system_check(session.get());
    fake_tool("which", "exit 0\n");
    prerequisites_system_check(session.get());
    set("INSTALL_MODE", "RPM");
    fake_tool("which", "exit 1\n");
    prerequisites_system_check(session.get());

    // An issue reads significance, short key, full key. The significance shows which setting was
    // used: 1 for the warnings, 2 for the critical one.
    EXPECT_EQ(issues(), (std::vector<std::string>{
                            "1|prerequisite_ignore_signature_option_gui_short|prerequisite_ignore_signature_option_gui_full",
                            "1|prerequisite_ignore_signature_option_cli_short|prerequisite_ignore_signature_option_cli_full",
                            "2|prereq_cpio_missing_short_desc|prereq_cpio_missing_full_desc",
                        }))
        << "cpio is looked for only for an installation without the rpm tool";
}

// Fake package tools: rpm knows libfoo in two versions and "it's"; dpkg-query knows an installed,
// a held and a removed package. Both record their arguments.
class PackageCheck : public PrereqFixture {
protected:
    void SetUp() override
    {
        // Must come first: the paths and fake tools below are placed in the directory the base
        // fixture provides.
        PrereqFixture::SetUp();
        // Both tools overwrite this one file, so it holds the arguments of the latest query only.
        const std::string args = dir.file("args");
        // The arguments arrive as -q, --qf, the format and the name, so the script finds the
        // package in $4. It answers libfoo with two lines, as rpm does for a package installed in
        // two versions, and fails for an unknown name.
        fake_tool("rpm", "printf '%s\\n' \"$@\" > '" + args + "'\n"
                         "case \"$4\" in\n"
                         "  libfoo) printf '1.5\\n2.4\\n' ;;\n"
                         "  \"it's\") printf '7.0\\n' ;;\n"
                         "  *) echo \"package $4 is not installed\"; exit 1 ;;\n"
                         "esac\n");
        // Here too the name is the fourth argument. The removed package is answered with exit
        // status 0, so the check has to read the status text and cannot rely on the exit status.
        fake_tool("dpkg-query", "printf '%s\\n' \"$@\" > '" + args + "'\n"
                                "case \"$4\" in\n"
                                "  libfoo) printf 'install ok installed\\t2.4-1ubuntu1\\n' ;;\n"
                                "  held) printf 'hold ok installed\\t3.0-2\\n' ;;\n"
                                "  removed) printf 'deinstall ok config-files\\t1.0-1\\n' ;;\n"
                                "  *) echo \"dpkg-query: no packages found matching $4\" >&2; exit 1 ;;\n"
                                "esac\n");
    }

    // Checks one record: (rpm system, kind, package, version condition) -> result.
    int check(bool rpm_system, const std::string& kind, const std::string& package, const std::string& version)
    {
        // An empty kind or version leaves its attribute out, which is a different case from an
        // attribute with an empty value. The texts go in unescaped, so a row must not use
        // characters that would break the XML.
        std::string xml = "<d><p><required package=\"" + package + "\"";
        if (!kind.empty())
            xml += " rpm=\"" + kind + "\"";
        if (!version.empty())
            xml += " version=\"" + version + "\"";
        load_definitions(xml + "/></p></d>");
        set("IS_RPM", rpm_system ? "yes" : "no");
        // Emptied just before the check, so any content afterwards proves that this check ran a
        // tool.
        testsupport::write_file(dir.file("args"), "");
        return prerequisites_check_package(session.get(), 0);
    }
};

TEST_F(PackageCheck, KindsToolsAndVersions)
{
    struct Case {
        bool rpm_system;
        const char* kind;
        const char* package;
        const char* version;
        int result;
        const char* coex_version; // COEX_VERSION afterwards; "-" when no version was tested
        bool queried;
    };
    // Kind 1 is queried on rpm systems only and kind 2 on the others; on the wrong system the
    // record passes with 0 and no tool runs. Kind 0 or none is queried on both. Kinds 3 and 5 do
    // not ask the tools and fail here, where no database of the engine's own is registered.
    const Case cases[] = {
        {true, "", "libfoo", "${COEX_VERSION} -ge 2.0", 0, "2.4", true},
        {true, "0", "libfoo", "${COEX_VERSION} -ge 3.0", -1, "2.4", true},
        {true, "1", "libfoo", "", 0, "1.5", true},
        {true, "1", "absent", "", -1, "-", true},
        {true, "2", "absent", "", 0, "-", false},
        {true, "3", "libfoo", "", -1, "-", false},
        {true, "5", "libfoo", "", -1, "-", false},
        {false, "1", "absent", "", 0, "-", false},
        {false, "2", "libfoo", "${COEX_VERSION} = 2.4", 0, "2.4", true},
        {false, "0", "held", "", 0, "3.0", true},
        {false, "0", "removed", "", -1, "-", true},
        {false, "0", "absent", "", -1, "-", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rpm_system ? "rpm " : "dpkg ") + c.kind + " " + c.package);
        // COEX_VERSION is left behind by a check, so without a new session a row that tests no
        // version would see the previous row's.
        new_session();
        // Versions are tried in turn until the condition holds. For libfoo under rpm, "-ge 2.0"
        // rejects 1.5 and accepts 2.4; "-ge 3.0" rejects both and leaves 2.4, the last one tried;
        // no condition accepts 1.5 at once. Under dpkg-query the part after the hyphen is cut, so
        // 2.4-1ubuntu1 is tested as 2.4. A held package counts as installed, a removed one does
        // not.
        EXPECT_EQ(check(c.rpm_system, c.kind, c.package, c.version), c.result);
        EXPECT_EQ(env_exists(session.get(), "COEX_VERSION") ? get("COEX_VERSION") : "-", c.coex_version);
        EXPECT_EQ(!read_file(dir.file("args")).empty(), c.queried);
    }
}

TEST_F(PackageCheck, QueriesPassTheNameAsOneWord)
{
    // The quote would end a single-quoted shell word and the $( ) would start a command, so the
    // name arrives whole only if it is quoted with care for both.
    load_definitions("<d><p><required package=\"it's $(touch pwned)\"/></p></d>");
    set("IS_RPM", "yes");
    // The result is ignored: the fake tools do not know this name, and only the recorded arguments
    // matter.
    prerequisites_check_package(session.get(), 0);
    // The fake writes one argument per line, so four lines mean the name stayed one word despite
    // its spaces. The backslash and n after VERSION are passed as they are, for rpm to turn into a
    // line end.
    EXPECT_EQ(read_file(dir.file("args")), "-q\n--qf\n%{VERSION}\\n\nit's $(touch pwned)\n");
    set("IS_RPM", "no");
    prerequisites_check_package(session.get(), 0);
    EXPECT_EQ(read_file(dir.file("args")), "-W\n-f\n${Status}\\t${Version}\\n\nit's $(touch pwned)\n");
    struct stat st;
    // The file would appear in the working directory if a shell had run the name's command; stat
    // has to fail.
    EXPECT_NE(stat("pwned", &st), 0);
}

// The engine's own package database as the "tgz" provider of the session knows it.
class OwnDatabase : public ContentsProvider {
public:
    // The session stores a plain pointer to this object, so checks may run only while the object
    // lives.
    explicit OwnDatabase(session_t* session)
    {
        m_type = "tgz";
        m_session = session;
        session->providers.push_back(this);
        add("suite-tools-1.2.tgz", "Suite Tools", "1.2");
        add("suite-tools-2.0.tgz", "Suite Tools", "2.0");
        add("other-5.tgz", "Other", "5");
    }
    // The items are made with new in add() and belong to this object, so they are released here.
    ~OwnDatabase() override
    {
        for (ContentsItem* item : m_contents)
            delete item;
    }
    void add(const char* file, const char* summary, const char* version)
    {
        ContentsItem* item = new ContentsItem;
        item->m_file = file;
        item->m_summary = summary;
        item->m_version = version;
        m_contents.push_back(item);
    }
    // Patterns without a prefix are matched against this id, here the file name. The index must
    // lie within m_contents, as there is no range check.
    std::string coexId(int index) override { return m_contents[static_cast<size_t>(index)]->m_file; }
    // The overrides from here on return constants and touch no item, so the database stays as the
    // constructor filled it.
    int installFile(std::string, std::string, std::string) override { return -1; }
    int uninstallFile(const std::string&, const std::string&, const std::string&) override { return -1; }
    int registerFiles(std::string) override { return 0; }
    int registerAllFiles() override { return 0; }
    int reinitContents() override { return 0; }
    std::vector<std::string> getItemContent(ContentsItem*) override { return {}; }
    std::string getErrorDescription() override { return ""; }
    std::string getDBDir() override { return ""; }
};

TEST_F(PackageCheck, OwnDatabaseMatchesPatterns)
{
    struct Case {
        const char* rpm;
        const char* package;
        const char* version;
        int result;
        const char* coex_version;
    };
    // "^suite-tools-" matches two files: 1.2 fails "-ge 2" and 2.0 meets it. The ProductName:
    // prefix matches the summary instead, and there 2.0 is the last version that fails "-ge 3". A
    // pattern that is no valid expression gives -1 like one without a match. In the last row the
    // rpm tool does not know the name, and the record is then met from this database.
    const Case cases[] = {
        {"5", "^suite-tools-", "${COEX_VERSION} -ge 2", 0, "2.0"},
        {"5", "ProductName:^Suite", "${COEX_VERSION} -ge 3", -1, "2.0"},
        {"5", "^absent", "", -1, "-"},
        {"5", "([", "", -1, "-"},
        {"0", "^other", "", 0, "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        new_session();
        // Made after the new session because it registers itself there, and made anew in each
        // pass.
        OwnDatabase database(session.get());
        EXPECT_EQ(check(true, c.rpm, c.package, c.version), c.result);
        EXPECT_EQ(env_exists(session.get(), "COEX_VERSION") ? get("COEX_VERSION") : "-", c.coex_version);
    }
}

TEST_F(PackageCheck, FailedRecordsAreReportedWithTheirFlags)
{
    set("prerequisite_package_not_detected_short", "A package is missing");
    // Records are numbered across products: absent is 0, skipped 1, libfoo 2 and the one in the
    // second, nameless product 3.
    load_definitions(R"(<d><p name="Alpha">
        <required package="absent" flag="ABSENT_FLAG" severity="2"/>
        <required package="skipped" condition="${WANT_SKIPPED} = yes" flag="SKIPPED_FLAG"/>
        <required package="libfoo" short_desc="FOO_SHORT" full_desc="FOO_FULL" version="${COEX_VERSION} -ge 9"/>
      </p><p><required package="Package" rpm="3"/></p></d>)");
    set("IS_RPM", "yes");
    set("KEST_MODE", "install");
    EXPECT_EQ(prerequisites_system_check(session.get()), 0);
    // The default full text carries the record's number, 0 and 3. In a named product the short key
    // carries the product's number instead, so libfoo, record 2, still gets FOO_SHORT_0; the
    // nameless product keeps the plain key. A record without a severity gets 0.
    EXPECT_EQ(issues(), (std::vector<std::string>{
                            "2|prerequisite_package_not_detected_short_0|prerequisite_package_not_detected_full_0",
                            "0|FOO_SHORT_0|FOO_FULL",
                            "0|prerequisite_package_not_detected_short|prerequisite_package_not_detected_full_3",
                        }));
    EXPECT_EQ(get("ABSENT_FLAG"), "1");
    EXPECT_FALSE(env_exists(session.get(), "SKIPPED_FLAG")) << "its condition does not hold";
    // The numbered short key is a new property that puts the product's name before the text, which
    // is why it cannot share the plain key.
    EXPECT_EQ(get("prerequisite_package_not_detected_short_0"), "Alpha: A package is missing");
}

// ---- space requirements -------------------------------------------------------------------------

using SpaceRequirements = PrereqFixture;

TEST_F(SpaceRequirements, MergeByKey)
{
    // The three lists run in parallel: entry n of each describes one requirement, and a semicolon
    // ends each entry.
    struct Lists {
        const char* dirs;
        const char* sizes;
        const char* messages;
    };
    struct Case {
        const char* name;
        Lists current, request, expected;
        int result;
        bool requests_left;
    };
    // The message is the key, and the result is sorted by it. In the first row the request c/5/K1
    // replaces b/20/K1, and K1 then stands before K2, so the folders read "c;a;". Lists of unequal
    // length give -1 and change nothing.
    const Case cases[] = {
        {"a request replaces the entry of its key", {"a;b;", "10;20;", "K2;K1;"}, {"c;", "5;", "K1;"},
         {"c;a;", "5;10;", "K1;K2;"}, 0, false},
        {"capitals sort first", {"x;", "1;", "b;"}, {"y;", "2;", "B;"}, {"y;x;", "2;1;", "B;b;"}, 0, false},
        {"the later of two requests wins", {"", "", ""}, {"d1;d2;", "1;2;", "K;K;"}, {"d2;", "2;", "K;"}, 0, false},
        {"an empty request list empties the lists", {"a;", "1;", "K;"}, {"", "5;", ""}, {"", "", ""}, 0, true},
        {"current lists out of step", {"a;b;", "1;", "K;"}, {"c;", "5;", "L;"}, {"a;b;", "1;", "K;"}, -1, true},
        {"requests out of step", {"a;", "1;", "K;"}, {"c;d;", "5;", "L;"}, {"a;", "1;", "K;"}, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_session();
        set("KEST_SPACE_REQUIREMENT_DIR", c.current.dirs);
        set("KEST_SPACE_REQUIREMENT_SIZE", c.current.sizes);
        set("KEST_SPACE_REQUIREMENT_MESSAGE", c.current.messages);
        set("KEST_SPACE_REQUIREMENT_DIR_REQUEST", c.request.dirs);
        set("KEST_SPACE_REQUIREMENT_SIZE_REQUEST", c.request.sizes);
        set("KEST_SPACE_REQUIREMENT_MESSAGE_REQUEST", c.request.messages);
        EXPECT_EQ(kest_add_space_requirement(session.get()), c.result);
        EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_DIR"), c.expected.dirs);
        EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_SIZE"), c.expected.sizes);
        EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_MESSAGE"), c.expected.messages);
        // A successful merge uses up the requests. In the row with an empty folder list the size
        // request "5;" stays, although the result is 0.
        EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_SIZE_REQUEST") == c.request.sizes, c.requests_left);
    }
}

// File systems come from a fake df: folders p1 lie on /kest-test/b, p2 on a mount point whose
// name holds a command and a property reference, p3 on no file system, anything else on /kest-test/a. Their free
// space is that of the real root file system, far below a million gigabytes.
class DiskSpace : public PrereqFixture {
protected:
    void SetUp() override
    {
        PrereqFixture::SetUp();
        for (const char* p : {"p0", "p1", "p2", "p3"})
            mkdir(dir.file(p).c_str(), 0755);
        // The folder is the script's second argument, and the mount point is the last column of
        // the second line printed. The single quotes around the p2 mount point keep the fake's own
        // shell from running or expanding it, so the text reaches the engine unchanged.
        fake_tool("df", "case \"$2\" in\n"
                        "  */p1) m=/kest-test/b ;;\n"
                        "  */p2) m='/kest-test/$(id)${HOME}' ;;\n"
                        "  */p3) exit 1 ;;\n"
                        "  *) m=/kest-test/a ;;\n"
                        "esac\n"
                        "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                        "echo \"fake 1 1 1 1% $m\"\n");
        set("prerequisite_critical_significance", "2");
        set("prerequisite_no_space_message_start", "MB are needed on");
        set("prerequisite_no_space_message_end", "is too small");
        set("K", "Room for the suite");
        set("L", "Room for the downloads");
        set("N", "Room for the extras");
    }

    // A merge keeps entries whose keys are not requested again, so a second scenario in the same
    // test has to start from empty lists.
    void clear_lists()
    {
        set("KEST_SPACE_REQUIREMENT_DIR", "");
        set("KEST_SPACE_REQUIREMENT_SIZE", "");
        set("KEST_SPACE_REQUIREMENT_MESSAGE", "");
    }

    void request(const std::string& dirs, const std::string& sizes, const std::string& messages)
    {
        set("KEST_SPACE_REQUIREMENT_DIR_REQUEST", dirs);
        set("KEST_SPACE_REQUIREMENT_SIZE_REQUEST", sizes);
        set("KEST_SPACE_REQUIREMENT_MESSAGE_REQUEST", messages);
        // In a helper a fatal failure returns from the helper only; the test that called it
        // carries on.
        ASSERT_EQ(kest_add_space_requirement(session.get()), 0);
    }
};

TEST_F(DiskSpace, ShortFileSystemsGiveTheNoSpaceText)
{
    set("BASE", dir.path());
    // Requirements on one file system are added up: p1 appears three times, once through ${BASE},
    // giving 400000000000 + 600000000000 + 5 = 1000000000005. The keys K_, K__ and K___ differ so
    // that the merge keeps all three, yet they lead to the text of K, shown once. The size "abc"
    // is no number and does not make the check fail.
    request("${BASE}/p1;" + dir.file("p2") + ";" + dir.file("p1") + ";" + dir.file("p3") + ";" + dir.file("p0") + ";" +
                dir.file("p0") + ";" + dir.file("p1") + ";",
            "400000000000;1000000000000;600000000000;1000000000000;1;abc;5;",
            "K_;L;K__;M;N;N_;K___;");
    ASSERT_EQ(prerequisites_check_space_requirements(session.get()), 0);
    // Takes the place of each "$" in a mount point's name, so that expanding the message later
    // finds no reference in it.
    const std::string dollar = "\xEF\xBC\x84";
    // The order follows the original names: "$" is byte 0x24 and comes before "b", 0x62. Sorted
    // after the replacement, the first block would come last, as its byte there is 0xEF.
    EXPECT_EQ(get("prerequisite_no_space_generated_error"),
              "1000000000000MB are needed on /kest-test/" + dollar + "(id)" + dollar + "{HOME} is too small\n"
                  "    Room for the downloads\n"
                  "\n"
                  "1000000000005MB are needed on /kest-test/b is too small\n"
                  "    Room for the suite\n"
                  "\n")
        << "short file systems in byte order of their names, each key once; p0 fits, p3 has no file system";
    // Two file systems are short, but they share one critical issue whose full text is the
    // generated property.
    EXPECT_EQ(issues(),
              (std::vector<std::string>{"2|prerequisite_no_space_short_error|prerequisite_no_space_generated_error"}));
    EXPECT_NE(log_text().find("holds \"$\""), std::string::npos) << "a mount point's name names nothing and runs nothing";

    clear_lists();
    set("gui", "1");
    request(dir.file("p1") + ";", "1000000000000;", "K;");
    ASSERT_EQ(prerequisites_check_space_requirements(session.get()), 0);
    // With "gui" set, line ends become <br> and the four spaces of the indent become &nbsp;, since
    // HTML would fold them.
    EXPECT_EQ(get("prerequisite_no_space_generated_error"),
              "1000000000000MB are needed on /kest-test/b is too small<br>"
              "&nbsp;&nbsp;&nbsp;&nbsp;Room for the suite<br>"
              "<br>");
}

TEST_F(DiskSpace, NothingShortNothingReported)
{
    request(dir.file("p0") + ";" + dir.file("p1") + ";", "1;1;", "K;N;");
    ASSERT_EQ(prerequisites_check_space_requirements(session.get()), 0);
    // The property is written even when nothing is short, as an empty text.
    EXPECT_EQ(get("prerequisite_no_space_generated_error"), "");
    EXPECT_TRUE(issues().empty());

    // Out of step: nothing written.
    set("prerequisite_no_space_generated_error", "before");
    set("KEST_SPACE_REQUIREMENT_SIZE", "1;");
    // Two folders against one size: the lists are refused before the text property is touched, so
    // "before" survives.
    EXPECT_EQ(prerequisites_check_space_requirements(session.get()), -1);
    EXPECT_EQ(get("prerequisite_no_space_generated_error"), "before");
    clear_lists();

    // The action recomputes the engine's own requirements first, in place of what the lists held;
    // a model without products requests nothing.
    request(dir.file("p1") + ";", "1000000000000;", "K;");
    set("TOTAL_REQUIRED_DISK_SPACE", "10");
    // The p1 entry requested above would be far too large. The empty folder list and the total of
    // "0" instead of "10" show that both were recomputed before anything was compared.
    EXPECT_EQ(prerequisites_disk_space_check(session.get()), 0);
    EXPECT_EQ(get("KEST_SPACE_REQUIREMENT_DIR"), "");
    EXPECT_EQ(get("TOTAL_REQUIRED_DISK_SPACE"), "0");
    EXPECT_EQ(get("prerequisite_no_space_generated_error"), "");
    EXPECT_TRUE(issues().empty());
}

} // namespace
