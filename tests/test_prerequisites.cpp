// Prerequisite definitions read from the store with their includes, the issue-list reporting, and
// the operating-system detection and supported-OS check against fixture release files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_fixture.h"
#include "prereq_fixture.h"
#include "wizard.h"

using testsupport::write_file;

namespace {

using Definitions = PrereqFixture;

// The record mixes valid attributes with ones the reader does not know (bogus, other, extra),
// which must be logged without spoiling the rest. The first supported_os names both architectures
// and the second names QX32 again, so one list is set twice. In the version, &amp;lt; is a doubly
// escaped sign: a single decoding gives &lt;, and a second one would wrongly give a bare less-than
// sign.
const char* const kMain = R"(<prerequisites>
  <product name="Alpha">
    <os tag="deb12" release="12" family="Debian" file1="/etc/os-release" content1="ID=debian" bogus="x"/>
    <supported_os arch="MORVA64;QX32" list="deb12;${EXTRA_OS}" other="1"/>
    <supported_os arch="QX32" list="deb11"/>
    <required package="libfoo" version="${COEX_VERSION} &gt;= 2.0 &amp;lt;" severity="2" flag="FOO_MISSING" title="t" extra="e"/>
    <required Package="Odd"/>
    <required title="no package"/>
    <unknown/>
    <include component="_internal_" file="more.xml"/>
  </product>
  <group>
    <required package="libbar"/>
  </group>
</prerequisites>)";

// The first include spells its attributes in capitals and must still be followed; otherwise
// last.xml, and with it Gamma, would not be read. The second one has no component, which costs a
// log line and nothing more.
const char* const kMore = R"(<more>
  <product name="Alpha">
    <include COMPONENT="_internal_" FILE="last.xml"/>
    <include file="no-component.xml"/>
  </product>
</more>)";

// This is the third document of the chain main, more.xml, last.xml, so its own include asks for a
// fourth.
const char* const kLast = R"(<last>
  <product name="Gamma">
    <include component="_internal_" file="fourth.xml"/>
  </product>
</last>)";

TEST_F(Definitions, IncludesProductGroupsAndRecords)
{
    set("EXTRA_OS", "deb13");
    set("prerequisite_critical_significance", "2");
    set("prerequisite_warn_significance", "1x");
    set("prerequisite_package_not_detected_full_temp", "%2$s of %s is missing (%%, %n%d)");
    // fourth.xml is put in the store along with the others, so its refusal comes from the limit on
    // documents and not from an absent file. Had it been read, a group named Late would appear
    // among the product names.
    load_definitions(kMain, {{"more.xml", kMore}, {"last.xml", kLast}, {"fourth.xml", "<x><p name=\"Late\"/></x>"}});
    const prerequisites_t& r = session->prerequisites;

    // The value 1x is read up to its first character that is no digit, so it gives 1 and not an
    // error.
    EXPECT_EQ(g_critical_sig, 2);
    EXPECT_EQ(g_optional_sig, 1);
    ASSERT_EQ(r.document_count, 3) << "main, more.xml, last.xml; the fourth is refused";
    EXPECT_NE(log_text().find("prerequisites_read_config: _internal_::fourth.xml is not read"), std::string::npos);
    EXPECT_NE(log_text().find("prerequisites_read_config: parameter is null"), std::string::npos)
        << "an include without component";

    // Groups are numbered in reading order, and an included file is read after the file that
    // includes it is finished. The include stands inside the first Alpha, yet the unnamed group of
    // the main file gets index 1 and the Alpha of more.xml index 2. The repeated name makes a new
    // group; it is not merged with index 0.
    ASSERT_EQ(r.product_count, 4) << "Alpha, an unnamed group, Alpha again, Gamma";
    EXPECT_EQ(r.product_names[0].value_or("-"), "Alpha");
    EXPECT_FALSE(r.product_names[1]);
    EXPECT_EQ(r.product_names[2].value_or("-"), "Alpha");
    EXPECT_EQ(r.product_names[3].value_or("-"), "Gamma");
    EXPECT_NE(log_text().find("1=name is not defined"), std::string::npos);

    ASSERT_EQ(r.os_count, 1);
    EXPECT_EQ(r.os_definitions[0].tag.value_or(""), "deb12");
    EXPECT_EQ(r.os_definitions[0].file1.value_or(""), "/etc/os-release");
    EXPECT_FALSE(r.os_definitions[0].fakes);

    // ARCH is MORVA64 here, so that part of the first record goes to the current list and the QX32
    // part to the other. ${EXTRA_OS} is expanded while the file is read, so EXTRA_OS has to be set
    // before loading; a later change would not reach the stored list.
    EXPECT_EQ(r.current_arch_lists[0].value_or("-"), "deb12;deb13") << "list expanded";
    EXPECT_EQ(r.other_arch_lists[0].value_or("-"), "deb11") << "the second list for QX32 replaced the first";
    EXPECT_NE(log_text().find("WARNING: supported OS list was already defined: deb12;deb13"), std::string::npos);
    EXPECT_NE(log_text().find("unexpected attribute other"), std::string::npos);

    // The record with just a title has no package in either spelling and takes no slot, so libbar
    // lands at index 2. That index is also the suffix of its description key.
    ASSERT_EQ(r.package_count, 3) << "libfoo, the record spelt Package, libbar";
    const required_package_t& foo = r.packages[0];
    EXPECT_EQ(foo.product, 0);
    EXPECT_EQ(foo.package.value_or(""), "libfoo");
    // Unlike the supported-OS list, the version keeps its ${COEX_VERSION} reference as text.
    EXPECT_EQ(foo.version.value_or(""), "${COEX_VERSION} >= 2.0 &lt;") << "entities decoded once, in order";
    EXPECT_EQ(foo.severity, 2);
    EXPECT_EQ(foo.flag.value_or(""), "FOO_MISSING");
    EXPECT_EQ(foo.short_desc.value_or(""), "prerequisite_package_not_detected_short");
    EXPECT_EQ(foo.full_desc.value_or(""), "prerequisite_package_not_detected_full_0");
    // Traced through the template: %2$s takes the version, the plain %s takes the first argument
    // libfoo although a numbered one came before it, %% becomes one percent sign, %n vanishes and
    // %d stays as written.
    EXPECT_EQ(get("prerequisite_package_not_detected_full_0"), "${COEX_VERSION} >= 2.0 &lt; of libfoo is missing (%, %d)")
        << "the template is filled by the engine, never used as a format";
    EXPECT_NE(log_text().find("prerequisites_proceed_package_node: ERROR: unexpected attribute extra"), std::string::npos);
    EXPECT_FALSE(r.packages[1].package) << "\"Package\" passes the presence test but is not copied";
    EXPECT_NE(log_text().find("ERROR: unknown \"required\" node"), std::string::npos);
    EXPECT_EQ(r.packages[2].product, 1);
    // libbar has no version, so %2$s is filled with nothing and the text starts with the blank
    // that followed it.
    EXPECT_EQ(get("prerequisite_package_not_detected_full_2"), " of libbar is missing (%, %d)");
}

// The record counts are chosen to end below the capacities the tables have grown to, so that count
// and capacity can be told apart, and the same session then reads its file a second time.
TEST_F(Definitions, TablesGrowAndRereadStartsAfresh)
{
    std::string groups;
    for (int g = 0; g < 6; ++g)
        groups += "<p name=\"P" + std::to_string(g) + "\"><required package=\"x\"/></p>";
    // With 51 os records in a seventh, unnamed group the input holds 6 packages, 7 groups and 51
    // releases.
    std::string os;
    for (int i = 0; i < 51; ++i)
        os += "<os tag=\"t" + std::to_string(i) + "\"/>";
    load_definitions("<d>" + groups + "<p>" + os + "</p></d>");
    const prerequisites_t& r = session->prerequisites;
    EXPECT_EQ(r.os_count, 51);
    EXPECT_EQ(r.os_capacity, 60);
    EXPECT_EQ(r.package_count, 6);
    EXPECT_EQ(r.package_capacity, 15);
    EXPECT_EQ(r.product_count, 7);
    EXPECT_EQ(r.product_capacity, 8);
    // The vector of names is as long as the capacity, 8, while 7 groups exist. A loop over the
    // groups therefore has to stop at product_count and not at the size of the vector.
    EXPECT_EQ(r.product_names.size(), 8u);

    // These two values stand for what an earlier detection left behind. Reading again clears the
    // tags but not the help key, and replaces the records: a reader that appended would end with
    // 102 releases.
    session->prerequisites.detected_tags = "t1;";
    session->prerequisites.detected_help = "HELP";
    ASSERT_EQ(prerequisites_init_data(session.get()), 0);
    EXPECT_EQ(r.os_count, 51) << "the same file read again";
    EXPECT_EQ(r.document_count, 1);
    EXPECT_EQ(r.detected_tags, "");
    EXPECT_EQ(r.detected_help.value_or(""), "HELP") << "the detected help key is kept";
}

// A store without the main definition file gives a package without definitions: no product
// groups, the significance numbers read all the same, no mistake.
TEST_F(Definitions, NoMainFileMeansNoDefinitions)
{
    set("prerequisite_critical_significance", "7");
    // The store is opened directly with an unrelated file, so that there is a readable store
    // without the main definitions.
    open_store({{"other.xml", "<x/>"}});
    ASSERT_EQ(prerequisites_init_data(session.get()), 0);
    EXPECT_EQ(session->prerequisites.product_count, 0);
    EXPECT_EQ(session->prerequisites.document_count, 0);
    EXPECT_EQ(g_critical_sig, 7);
    // An absent main file is logged and leaves no package error, in contrast to an absent included
    // file, which makes the same call return -1.
    EXPECT_EQ(wizard_package_error_text(session.get()), "");
    EXPECT_NE(log_text().find("prerequisites_read_config: can't read _internal_::prerequisites_prod_def.xml."),
              std::string::npos);
}

// An included definition file that the store lacks, or a definition file that does not parse, is a
// mistake of the package, named with the file (and the including file, or the line).
TEST_F(Definitions, AMissingIncludeOrBrokenFileIsAMistakeOfThePackage)
{
    // Each case gives the whole contents of the store and, in named, the exact error text
    // expected, which starts with the file at fault or, for an absent include, with the file that
    // asked for it.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string named;
    };
    // This main file is shared by the cases whose fault lies in an included file or in its
    // absence.
    const std::string includes = "<d><p name=\"A\"><include component=\"_internal_\" file=\"more.xml\"/></p></d>";
    const Case cases[] = {
        {"an included file missing", {{"prerequisites_prod_def.xml", includes}},
         "prerequisites_prod_def.xml: the included prerequisite definition file more.xml (container \"_internal_\") "
         "is not in the package store"},
        {"a file missing that an included file includes",
         {{"prerequisites_prod_def.xml", includes},
          {"more.xml", "<m><p><include component=\"_internal_\" file=\"last.xml\"/></p></m>"}},
         "more.xml: the included prerequisite definition file last.xml (container \"_internal_\") is not in the "
         "package store"},
        {"an XML error", {{"prerequisites_prod_def.xml", "<d>\n<p name=\"A\"\"/></d>"}},
         "prerequisites_prod_def.xml line 2: Wrong character \" in state E_PROP_NAME"},
        {"an XML error in an included file",
         {{"prerequisites_prod_def.xml", includes}, {"more.xml", "<m>\n\n<p name=\"A\"\"/></m>"}},
         "more.xml line 3: Wrong character \" in state E_PROP_NAME"},
        {"a first element never closed", {{"prerequisites_prod_def.xml", "<d><p name=\"A\"><os tag=\"x\"/></p>"}},
         "prerequisites_prod_def.xml line 1: the element <d> is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own session, so the error text compared below comes from the files of
        // this case alone.
        new_session();
        set("prerequisite_critical_significance", "7");
        open_store(c.files);
        // The failure is returned to the caller, yet the significance numbers are read as well, so
        // code that runs after a failed reading still finds them set.
        EXPECT_EQ(prerequisites_init_data(session.get()), -1);
        EXPECT_EQ(wizard_package_error_text(session.get()), c.named);
        EXPECT_NE(log_text().find(" - ERROR : wizard_package_error: " + c.named + "\n"), std::string::npos);
        EXPECT_EQ(g_critical_sig, 7) << "read all the same";
    }
}

TEST_F(Definitions, MissingArch)
{
    // Without ARCH there is nothing to decide which list is the current one. The supported_os
    // record is then passed over with a log line, the list stays unset, and the package after it
    // is still counted.
    env_remove(session.get(), "ARCH", true);
    load_definitions("<d><p><supported_os arch=\"MORVA64\" list=\"a\"/><required package=\"z\"/></p></d>");
    EXPECT_NE(log_text().find("my_arch is null"), std::string::npos);
    EXPECT_FALSE(session->prerequisites.current_arch_lists[0]);
    EXPECT_EQ(session->prerequisites.package_count, 1) << "the elements after it are still read";
}

TEST(PrerequisiteTemplate, FilledByTheEngine)
{
    // The two arguments are always pkg and >= 1. In the third format the third %s has no argument
    // left and becomes empty, which leaves the blank at the end. In the fourth, %n disappears
    // while the unknown %x and the lone final percent sign are copied.
    struct Case {
        const char* format;
        const char* expected;
    };
    const Case cases[] = {
        {"%s needs version %s", "pkg needs version >= 1"},
        {"%2$s for %1$s", ">= 1 for pkg"},
        {"%s %s %s", "pkg >= 1 "},
        {"100%% %n%x %", "100% %x %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prerequisites_fill_template(c.format, "pkg", ">= 1"), c.expected) << c.format;
    // A filled text is cut at 4094 characters without an error, so 5000 letters come back
    // shortened.
    EXPECT_EQ(prerequisites_fill_template(std::string(5000, 'a'), "", "").size(), 4094u);
}

TEST_F(Definitions, ReportIssueGivesNamedProductsTheirOwnShortToken)
{
    // Group 0 has a name and group 1 has none, which decides whether a report gets its own key.
    load_definitions("<d><p name=\"Alpha\"/><p/></d>");
    set("K", "Missing X");
    // For a named group the text is stored under the short key plus the group index, K_0, with the
    // product name in front, and K_0 goes into the list. An unnamed or unknown group passes K on
    // as it is. The full key F is left alone in both cases.
    EXPECT_EQ(prerequisites_report_issue(session.get(), 0, 2, "K", "F"), 0);
    EXPECT_EQ(prerequisites_report_issue(session.get(), 1, -3, "K", "F"), 0);
    EXPECT_EQ(prerequisites_report_issue(session.get(), 0, 2, "NOVALUE", "F"), 0);
    EXPECT_EQ(prerequisites_report_issue(session.get(), 9, 1, "K", "F"), 0) << "an unknown group has no name";
    // A null short key is refused before anything is appended: the three lists below hold four
    // entries each, one per accepted call, and so stay aligned by position.
    EXPECT_EQ(prerequisites_report_issue(session.get(), 0, 1, nullptr, "F"), -1);
    EXPECT_EQ(get("SIGNIFICANCE"), ";2;-3;2;1");
    EXPECT_EQ(get("SHORT_DESC"), ";K_0;K;NOVALUE_0;K");
    EXPECT_EQ(get("FULL_DESC"), ";F;F;F;F");
    EXPECT_EQ(get("K_0"), "Alpha: Missing X");
    // A key without a value still gets its own token; the text is then just the name prefix.
    EXPECT_EQ(get("NOVALUE_0"), "Alpha: ");
}

// ---- operating-system detection ---------------------------------------------------------------

const char* const kOsDefinitions = R"(<prerequisites>
  <product name="Alpha">
    <os tag="deb11" release="11" family="Debian" file1="/etc/os-release" content1="ID=debian" content2="VERSION_CODENAME=bullseye"/>
    <os tag="deb12" release="12" family="Debian" file1="/etc/os-release" content1="ID=debian" content2="VERSION_CODENAME=bookworm" help="HELP_DEB12"/>
    <os tag="ubu2204" release="22.04" family="Ubuntu" file1="/etc/os-release" content1="ID=ubuntu" content2="22.04"/>
    <os tag="rhel8" release="8" family="Red Hat Enterprise Linux" file1="/etc/redhat-release" content1="release 8" fakes="rocky8"/>
    <os tag="rocky8" release="8" family="Rocky Linux" file1="/etc/redhat-release" file2="/etc/rocky-release" content1="release 8" content2="Rocky"/>
    <os tag="sles15" release="15" family="SUSE Linux Enterprise Server" file1="/etc/os-release" content1="sles" content2="15."/>
    <supported_os arch="MORVA64" list="deb11;deb12;ubu2204;rhel8"/>
    <supported_os arch="QX32" list="deb12;sles15"/>
  </product>
  <product name="Alpha"><supported_os arch="MORVA64" list="deb11"/></product>
  <product name="Beta"><supported_os arch="QX32" list="rocky8"/></product>
  <product><required package="x" condition="NOT ${X}"/></product>
</prerequisites>)";

// The definitions name absolute paths such as /etc/os-release. KEST_OS_ROOT_PREFIX is put in front
// of them, so a check reads the fixture folder instead of the release files of the machine that
// runs the tests.
class OsCheck : public PrereqFixture {
protected:
    // Writes the fixture release files below a root folder and points the check at it.
    void machine(const std::map<std::string, std::string>& files)
    {
        // The old root is removed first, since a release file left by an earlier case, such as
        // rocky-release, could match a definition in the next one.
        testsupport::run_shell("rm -rf '" + dir.file("root") + "'");
        // mkdir makes one level at a time, so the root comes before its etc folder. Fixture files
        // can be placed in /etc alone, because no other folder is made.
        mkdir(dir.file("root").c_str(), 0755);
        mkdir(dir.file("root/etc").c_str(), 0755);
        for (const auto& f : files)
            write_file(dir.file("root" + f.first), f.second);
        set("KEST_OS_ROOT_PREFIX", dir.file("root"));
    }
};

TEST_F(OsCheck, DistributionsAndVersions)
{
    // An issue is written as severity, short key and full key with bars between them. The number
    // that ends a key is the index of the group that reported it.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* abbr;      // OS_ABBR, "" when nothing is detected
        const char* detected;  // KEST_DETECTED_OS_ABBRS
        std::vector<std::string> issues;
    };
    const std::string deb12 = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_CODENAME=bookworm\n";
    const Case cases[] = {
        // The second group named Alpha supports only deb11; a detected release with a help text
        // names that text as the full description.
        {"Debian 12", {{"/etc/os-release", deb12}}, "deb12", "deb12;",
         {"0|prereq_err_os_check_short_desc_1|HELP_DEB12"}},
        {"Debian 11", {{"/etc/os-release", "ID=debian\nVERSION_CODENAME=bullseye\n"}}, "deb11", "deb11;", {}},
        {"Ubuntu 22.04", {{"/etc/os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\n"}}, "ubu2204", "ubu2204;",
         {"0|prereq_err_os_check_short_desc_1|prereq_err_os_check_full_desc_1"}},
        {"RHEL 8", {{"/etc/redhat-release", "Red Hat Enterprise Linux release 8.6 (Ootpa)\n"}}, "rhel8", "rhel8;",
         {"0|prereq_err_os_check_short_desc_1|prereq_err_os_check_full_desc_1"}},
        {"Rocky 8 fakes RHEL 8",
         {{"/etc/redhat-release", "Rocky Linux release 8.7 (Green Obsidian)\n"}, {"/etc/rocky-release", "Rocky Linux release 8.7\n"}},
         "rocky8", "rocky8;", {"0|prereq_err_os_check_short_desc_0|prereq_err_os_check_full_desc_0"}},
        {"SLES 15 on the other architecture only", {{"/etc/os-release", "ID=\"sles\"\nVERSION_ID=\"15.4\"\n"}},
         "sles15", "sles15;", {"0|prereq_err_os_check_short_desc_0|prereq_err_os_check_full_desc_0"}},
        {"unknown release", {{"/etc/os-release", "ID=alpine\n"}}, "", "",
         {"0|prereq_err_os_check_short_desc_0|prereq_err_os_check_full_desc_0",
          "0|prereq_err_os_check_short_desc_2|prereq_err_os_check_full_desc_2"}},
    };
    // For the Rocky case the rhel8 definition matches the redhat-release text too, but its fakes
    // attribute leads to rocky8, which also matches and takes its place. Group 0 lists rhel8 and
    // not rocky8, so it reports an issue.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_session();
        set("prereq_err_os_check_short_desc", "Unsupported system");
        set("prereq_err_os_check_full_desc", "Supported:");
        load_definitions(kOsDefinitions);
        machine(c.files);
        // With a detected release, Beta is not reported, as it has no list for the current
        // architecture. With an unknown one, Beta is reported because it has some list, the second
        // Alpha is left out because its name was reported already, and the last group has no list
        // at all.
        EXPECT_EQ(prerequisites_os_check(session.get()), 0);
        EXPECT_EQ(get("OS_ABBR"), c.abbr);
        EXPECT_EQ(get("KEST_DETECTED_OS_ABBRS"), c.detected);
        EXPECT_EQ(issues(), c.issues);
    }
}

TEST_F(OsCheck, SupportedReleasesTextInPlainAndMarkupForms)
{
    set("prereq_err_os_check_full_desc", "Supported: ${X}");
    load_definitions(kOsDefinitions);
    machine({{"/etc/os-release", "ID=alpine\n"}});
    ASSERT_EQ(prerequisites_os_check(session.get()), 0);
    // The text merges both lists of group 0. A release supported on both architectures, such as
    // Debian 12, carries no label, and one found in a single list is labelled with that
    // architecture. ${X} stays unexpanded.
    EXPECT_EQ(get("prereq_err_os_check_full_desc_0"),
              "Supported: ${X} \n"
              "    - Debian 11 (Morva(R) 64), 12;\n"
              "    - Red Hat Enterprise Linux 8 (Morva(R) 64);\n"
              "    - SUSE Linux Enterprise Server 15 (QX-32);\n"
              "    - Ubuntu 22.04 (Morva(R) 64);\n")
        << "the raw text of the key, a blank and the families in byte order";
    // The short text has no value in this test, so only the product prefix is stored.
    EXPECT_EQ(get("prereq_err_os_check_short_desc_0"), "Alpha: ");
    EXPECT_EQ(prerequisites_prepare_supported_os_list(session.get(), 2), "\n    - Rocky Linux 8 (QX-32);\n");

    set("gui", "");
    // The mere presence of gui, even with an empty value, switches to the markup form, whose tags
    // are already escaped.
    EXPECT_EQ(prerequisites_prepare_supported_os_list(session.get(), 2),
              "&lt;ul&gt;&lt;li&gt;Rocky Linux 8 (QX-32)&lt;/li&gt;&lt;/ul&gt;");
    set("ARCH", "QX32");
    EXPECT_EQ(prerequisites_prepare_supported_os_list(session.get(), 2),
              "&lt;ul&gt;&lt;li&gt;Rocky Linux 8 (Morva(R) 64)&lt;/li&gt;&lt;/ul&gt;")
        << "the labels swap on QX32; the lists stay as they were read";
    EXPECT_EQ(prerequisites_prepare_supported_os_list(session.get(), 3), "") << "no lists, no text";
}

TEST_F(OsCheck, ListsAreComparedByWholeTags)
{
    // Commands in file1 supply the texts, so no release files are needed. The tags are chosen so
    // that one is part of another: r1 of r10, and A of AB.
    load_definitions(R"X(<d><p name="P">
      <os tag="r6" release="6" family="F" file1="$(echo six)" content1="six"/>
      <os tag="r7" release="7" family="F"/><os tag="r8" release="8" family="F"/>
      <os tag="r1" release="1" family="G"/><os tag="r10" release="10" family="G"/>
      <supported_os arch="MORVA64" list="r7;r8;r10"/><supported_os arch="QX32" list="r7;r6;r1"/></p>
      <p><os tag="AB" file1="$(echo ab)" content1="ab"/><os tag="A" file1="$(echo a)" content1="a"/>
      <supported_os arch="MORVA64" list="A;B"/></p></d>)X");
    EXPECT_EQ(prerequisites_prepare_supported_os_list(session.get(), 0),
              "\n    - F 6 (QX-32), 7, 8 (Morva(R) 64);\n    - G 1 (QX-32), 10 (Morva(R) 64);\n")
        << "r1 is not taken for a part of r10";

    // r7, r8, r1 and r10 have no source and are not detected. Group 0 supports none of the
    // detected tags on this architecture, while for group 1 one supported tag, A, is enough
    // although r6 and AB are not in its list.
    prerequisites_os_check(session.get());
    EXPECT_EQ(get("KEST_DETECTED_OS_ABBRS"), "r6;AB;A;") << "A is recorded after AB";
    EXPECT_EQ(issues().size(), 1u) << "P does not support r6; group 1 supports A";
}

TEST_F(OsCheck, SeverityHelpKeyAndNamesReportedOnce)
{
    load_definitions(kOsDefinitions);
    machine({{"/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n"}});
    set("OS_PREREQUISITE_SEVERITY", "-1");
    // A severity of -1 stops the check before detection, so not even OS_ABBR is set.
    prerequisites_os_check(session.get());
    EXPECT_FALSE(env_exists(session.get(), "OS_ABBR")) << "the check is off";
    EXPECT_TRUE(issues().empty());

    set("OS_PREREQUISITE_SEVERITY", "1");
    // With deb12 taken out of the list of group 0, both groups named Alpha reject the detected
    // release. The severity 1 set above becomes the first field of the issue.
    session->prerequisites.current_arch_lists[0] = "deb11";
    prerequisites_os_check(session.get());
    EXPECT_EQ(get("OS_HELP_PTR"), "HELP_DEB12");
    EXPECT_EQ(issues(), (std::vector<std::string>{"1|prereq_err_os_check_short_desc_0|HELP_DEB12"}))
        << "the two groups named Alpha are reported once, with the release's help text";
}

TEST_F(OsCheck, SourcesAndFakeCycles)
{
    // The entities must be decoded before the shell sees the command; otherwise the shell would
    // take each & and ; as an operator. The source is passed as a writable buffer, hence the
    // string and not a literal.
    std::string command = "$(printf '%s' &quot;x&lt;y&quot;)";
    EXPECT_EQ(get_file_or_command(&command[0]), "x<y");
    // A source of three characters is a file name, read here relative to the scratch folder.
    char cwd[4096];
    // The working folder belongs to the whole process, so it is saved here and restored below
    // before other tests depend on it.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    write_file("$()", "as a file");
    std::string three = "$()";
    EXPECT_EQ(get_file_or_command(&three[0]), "as a file");
    ASSERT_EQ(chdir(cwd), 0);
    std::string missing = dir.file("none");
    EXPECT_EQ(get_file_or_command(&missing[0]), "");
    EXPECT_EQ(get_file_or_command(nullptr), "");

    // Two definitions that name each other as fakes, and one whose second file is missing.
    load_definitions(R"X(<d><p>
      <os tag="A" release="a" file1="$(echo one)" content1="one" fakes="B"/>
      <os tag="B" release="b" file1="$(echo one)" content1="one" fakes="A"/>
      <os tag="C" file1="$(echo one two)" file2="/none" content1="one" content2="two"/></p></d>)X");
    // Detection of A looks up B, whose fakes lead back to A, and the lookup must end there. B
    // stays as the result, and A leaves no tag of its own.
    EXPECT_EQ(prerequisites_check_os_release_files(session.get(), 0), 1);
    EXPECT_EQ(get("OS_ABBR"), "B") << "A is faked by B";
    EXPECT_EQ(session->prerequisites.detected_tags, "B;");
    // The second file of C does not exist, so both contents are searched in the output of the
    // command, one two.
    EXPECT_EQ(prerequisites_check_os_release_files(session.get(), 2), 1) << "content2 looked for in the first text";
}

// 30 tags of two definitions each, each faking the next tag, listed last tag first: every path
// through the lists would be 2^30 detections; each definition is detected once, and a definition
// met again leaves what its first detection left, so the check ends as one that followed every path.
TEST_F(OsCheck, AChainOfFakesIsDetectedOnceADefinition)
{
    const int tags = 30;
    std::string definitions = "<d><p>";
    // Counting down puts T29, which fakes nothing, first in the list, and each later definition
    // fakes a tag defined before it.
    for (int i = tags - 1; i >= 0; --i)
        for (const char* which : {"a", "b"}) {
            const std::string n = std::to_string(i) + which;
            definitions += "<os tag=\"T" + std::to_string(i) + "\" release=\"R" + n + "\" help=\"H" + n +
                           "\" file1=\"/etc/chain\" content1=\"x\"" +
                           (i + 1 < tags ? " fakes=\"T" + std::to_string(i + 1) + "\"" : std::string()) + "/>";
        }
    load_definitions(definitions + "</p></d>");
    machine({{"/etc/chain", "x"}});
    // The capture starts after loading, so the text counted and measured below comes from the
    // check alone.
    LogCapture log;
    EXPECT_EQ(prerequisites_os_check(session.get()), 0);
    EXPECT_EQ(get("OS_ABBR"), "T29");
    // Both definitions of T29 match, and the later one, b, decides the name and the help key.
    EXPECT_EQ(get("OS_NAME"), "R29b");
    EXPECT_EQ(get("OS_HELP_PTR"), "H29b");
    EXPECT_EQ(get("KEST_DETECTED_OS_ABBRS"), "T29;");
    EXPECT_EQ(session->prerequisites.detected_help, "H29b");
    const std::string text = log.text();
    size_t detections = 0;
    // The search moves on by one character after each hit, and the total must be 60, one for each
    // of the two definitions of 30 tags.
    for (size_t at = text.find("files: detected T"); at != std::string::npos; at = text.find("files: detected T", at + 1))
        ++detections;
    EXPECT_EQ(detections, static_cast<size_t>(2 * tags));
    EXPECT_LT(text.size(), 100000u) << "a log of ordinary size";
}

// Lists of other shapes: 2,000 definitions of one tag, each faking that tag, meet every other one
// in every list (one "detected already" line each, not one a meeting); a chain of 10,000
// definitions, each faking the next, is followed 64 deep at a time instead of overflowing the stack.
TEST_F(OsCheck, FakesListsOfManyShapes)
{
    // With chain set, record i is T followed by i and fakes the next number; the last one names a
    // tag that is not defined. Without it, all the records share the tag A and fake it.
    const auto definitions = [](int count, bool chain) {
        std::string text = "<d><p>";
        for (int i = 0; i < count; ++i)
            text += "<os tag=\"" + (chain ? "T" + std::to_string(i) : std::string("A")) +
                    "\" release=\"R\" file1=\"/etc/chain\" content1=\"x\" fakes=\"" +
                    (chain ? "T" + std::to_string(i + 1) : std::string("A")) + "\"/>";
        return text + "</p></d>";
    };
    machine({{"/etc/chain", "x"}});
    {
        load_definitions(definitions(2000, false));
        LogCapture log;
        prerequisites_os_check(session.get());
        EXPECT_EQ(get("KEST_DETECTED_OS_ABBRS"), "A;");
        // 2,000 definitions meeting each other make about 4,000,000 meetings, so a log with even
        // one character for each would break this limit.
        EXPECT_LT(log.text().size(), 2000000u) << "a log of ordinary size";
    }
    {
        load_definitions(definitions(10000, true));
        LogCapture log;
        prerequisites_os_check(session.get());
        // The limit ends the nested lookup at T64, not the whole check: T9999 is still reached, as
        // the definitions left over are taken up later.
        EXPECT_NE(log.text().find("fakes of T64 not looked up: more than 64 nested lookups"), std::string::npos);
        EXPECT_EQ(get("OS_ABBR"), "T9999");
    }
}

} // namespace

