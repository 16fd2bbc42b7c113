// Externally hosted components: proxy files read into the session's descriptions, hostile ones
// refused, and the model taking names, versions, sizes and files over from local and fetched proxy
// files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "env_fixture.h"
#include "loopback_server.h"
#include "session.h"
#include "tsd.h"
#include "webchannel.h"

namespace {

using testsupport::write_file;

// Steps on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The tests use it to prove that a message was logged an exact number of times.
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

// A proxy file describing "a-b.c" (two files, every property the engine reads) and "second"
// (no name, a size just under 1 MB).
const char kProxy[] = R"(<?xml version="1.0"?>
<proxy>
  <component abbr="a-b.c">
    <name>Helper Tool</name>
    <version>7.1</version>
    <description>A helper from elsewhere.</description>
    <size>5242880</size>
    <vendor>Elsewhere Ltd</vendor>
    <files>
      <file name="helper.tgz" md5="0123abcd" size="1000">https://files.example/helper.tgz</file>
      <file name="helper-doc.tgz" size="24">https://files.example/helper-doc.tgz</file>
    </files>
  </component>
  <component abbr="second">
    <version>1</version>
    <size>1048575</size>
  </component>
</proxy>
)";

// Gives each test a session in install mode with a temporary folder, a place for proxy files, and
// helpers that write such a file and hang a component on it.
class ProxyFileTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone; without this test
        // the lines below would go on to use a session that may not exist.
        if (HasFatalFailure())
            return;
        // The model is tied to the session here, before a test adds products or starts
        // initThirdPartyComponents.
        session->tsd.m_session = session.get();
        ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.file("proxies").c_str(), 0755), 0);
        set("TEMP_FOLDER", dir.file("tmp"));
        set("KEST_MODE", "install");
    }

    ThirdPartyConfig& config() { return session->third_party; }

    // Returns the full path, which serves both as the argument of parseConfigFile and as a local
    // proxy URL. A name used twice in one test overwrites the earlier file.
    std::string proxy(const std::string& name, const std::string& text)
    {
        write_file(dir.file("proxies/" + name), text);
        return dir.file("proxies/" + name);
    }

    // A direct component of a new product: abbreviation, version and proxy URL; available here.
    Component* hosted(const char* abbr, const std::string& url)
    {
        // The component is the first one below the new product. Its name starts as "media name of
        // ...", so a test can tell whether the proxy file replaced it, and its version 2.0 becomes
        // the front part of the product code.
        Component* c = add_product({abbr})->m_subcomponents[0];
        c->m_version = "2.0";
        c->m_name = std::string("media name of ") + abbr;
        c->setProxyURL(url);
        return c;
    }
};

TEST_F(ProxyFileTest, FormatOfTheProxyFile)
{
    // The root element's name does not matter, and a second root after the first is read as well.
    // The text mixes in repeated, empty and unknown elements, none of which may stop the parsing.
    const std::string file = proxy("p.xml", R"(<anything>
  <component abbr="first" extra="1">
    <name>First</name>
    <name>First again</name>
    <note/>
    <files>
      <file name="a.tgz" md5="abc" size="1000" type="x">http://h/a.tgz</file>
      <file name="b.tgz">http://h/b.tgz</file>
      <junk/>
    </files>
    <files><file name="c.tgz" size="nonsense"/><file name="d.tgz" size="-7"/></files>
  </component>
  <component abbr="dup"><name>old</name><files><file name="o.tgz" size="5">u</file></files></component>
  <component abbr="dup"><name>new</name></component>
  <stray/>
</anything>
<second><component abbr="other"/></second>
)");
    ASSERT_EQ(config().parseConfigFile(file), 1);

    const ThirdPartyComponentDescription* first = config().getThirdPartyComponentDescription("first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getAbbr(), "first");
    // A repeated property keeps its last value. An empty element and one that is absent both read
    // as an empty string, so a caller cannot tell them apart this way.
    EXPECT_EQ(first->getProperty("name"), "First again");
    EXPECT_EQ(first->getProperty("note"), "");
    EXPECT_EQ(first->getProperty("absent"), "");
    const auto& files = first->getFilesToDownload();
    // The two files elements add up, 2 + 2 = 4 entries in document order; the unknown junk element
    // between them is not counted.
    ASSERT_EQ(first->getFilesToDowloadCount(), 4);
    EXPECT_EQ(files[0].m_filename, "a.tgz");
    EXPECT_EQ(files[0].m_cksum, "abc");
    // The algorithm is taken from the presence of the md5 attribute. Without one, checksum and
    // algorithm are both empty, which the joined string for files[1] checks in one go.
    EXPECT_EQ(files[0].m_cksum_alg, "md5");
    EXPECT_EQ(files[0].m_size, 1000);
    EXPECT_EQ(files[0].m_url, "http://h/a.tgz");
    // The proxy file says nothing about permissions, and -1 marks that.
    EXPECT_EQ(files[0].m_perm, -1);
    EXPECT_EQ(files[1].m_cksum + files[1].m_cksum_alg, "");
    EXPECT_EQ(files[1].m_size, 0);
    EXPECT_EQ(files[2].m_url, "");
    EXPECT_EQ(files[2].m_size, 0);  // no number
    EXPECT_EQ(files[3].m_size, 0);  // negative
    // 1000 + 0 + 0 + 0: a size that is missing, not a number or negative counts as 0, so it cannot
    // lower the sum.
    EXPECT_EQ(first->getFilesToDownloadSize(), 1000);

    // A later component with the same abbreviation replaces the earlier one whole.
    const ThirdPartyComponentDescription* dup = config().getThirdPartyComponentDescription("dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->getProperty("name"), "new");
    // The old entry's file o.tgz must be gone; merging the two components would leave a count of
    // 1.
    EXPECT_EQ(dup->getFilesToDowloadCount(), 0);
    EXPECT_NE(config().getThirdPartyComponentDescription("other"), nullptr);

    // Unknown attributes and elements are reported in the log although the file was accepted with
    // a result of 1.
    const std::string log = log_text();
    for (const char* line : {"unknown attribute 'extra' for element 'component'", "unknown attribute 'type' for element 'file'",
                             "unknown element with name 'junk' in element 'files'",
                             "parse_package_description_xml: unknown element with name 'stray'."})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // The same entry stays in place when a second file describes the abbreviation again.
    const ThirdPartyComponentDescription* before = config().getThirdPartyComponentDescription("other");
    ASSERT_EQ(config().parseConfigFile(proxy("q.xml", "<r><component abbr=\"other\"><name>n</name></component></r>")), 1);
    // Pointer equality matters because components hold on to the description they were given; the
    // update has to show through a pointer taken earlier.
    EXPECT_EQ(config().getThirdPartyComponentDescription("other"), before);
    EXPECT_EQ(before->getProperty("name"), "n");

    // Emptied so that the messages looked for below can only come from the calls that follow.
    clear_log();
    EXPECT_EQ(config().parseConfigFile(dir.file("proxies/none.xml")), 0);
    // The first root is complete and describes x, yet x must not turn up: a file that fails
    // further on leaves none of its components behind.
    EXPECT_EQ(config().parseConfigFile(proxy("bad.xml", "<a><component abbr=\"x\"/></a><b x='1'/>")), 0);
    EXPECT_EQ(config().getThirdPartyComponentDescription("x"), nullptr);
    EXPECT_NE(log_text().find("Cannot read file " + dir.file("proxies/none.xml")), std::string::npos);
    EXPECT_NE(log_text().find("Cannot parse file " + dir.file("proxies/bad.xml")), std::string::npos);
    config().dumpToLog();
    EXPECT_NE(log_text().find("ThirdPartyComponentDescription::dumpToLog: 'name'='First again'"), std::string::npos);
}

// Proxy files come from the network: texts that are shown are kept inert, a file URL or name
// that is not inert as it stands refuses the whole file; a file entry whose name is no plain file
// name is dropped.
TEST_F(ProxyFileTest, HostileProxyFiles)
{
    // The byte sequences that stand in a kept text where the proxy file had a dollar sign or a
    // backquote.
    const std::string d = "\xEF\xBC\x84", b = "\xEF\xBD\x80";
    struct Case {
        std::string component;  // the second component of the file
        bool refused;
        std::string key;        // a text kept, and how it is kept
        std::string kept;
    };
    const std::string marker = dir.file("marker");
    // In shown texts a dollar sign is replaced before "(" or "{", while "5$ (net)" stays as
    // written because a space follows. File URLs are held to a stricter rule: a single "$" at the
    // end of one refuses the file.
    const Case cases[] = {
        {"<name>$(touch @M@)</name>", false, "name", d + "(touch " + marker + ")"},
        {"<description>`touch @M@`</description>", false, "description", b + "touch " + marker + b},
        {"<version>1${HOME}</version>", false, "version", "1" + d + "{HOME}"},
        {"<name>Cost: 5$ (net)</name>", false, "name", "Cost: 5$ (net)"},
        {"<vendor>$(not read by the engine)</vendor>", false, "vendor", d + "(not read by the engine)"},
        {"<files><file name=\"x.tgz\">http://h/$(touch @M@)</file></files>", true, "", ""},
        {"<files><file name=\"x$(touch @M@).tgz\">http://h/x</file></files>", true, "", ""},
        {"<files><file name=\"x.tgz\">http://h/x$</file></files>", true, "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string body = c.component;
        // Puts the marker's real path in for each @M@, so a command that did run would leave a
        // file the test can see.
        for (size_t pos; (pos = body.find("@M@")) != std::string::npos;)
            body.replace(pos, 3, marker);
        // A harmless component goes in front of the bad one. Whether it can be found afterwards
        // shows if the file was refused whole or merely lost its bad part.
        const std::string abbr = "good" + std::to_string(++n);
        const std::string file = proxy("h" + std::to_string(n) + ".xml", "<p><component abbr=\"" + abbr +
                                                                             "\"><name>Fine</name></component><component abbr=\"bad\">" +
                                                                             body + "</component></p>");
        clear_log();
        // The abbreviation "bad" is the same in each file, so an entry left from the previous case
        // could pass for the result of this one.
        config().m_descriptions.clear();
        EXPECT_EQ(config().parseConfigFile(file), c.refused ? 0 : 1) << body;
        EXPECT_EQ(config().getThirdPartyComponentDescription(abbr) == nullptr, c.refused) << body;
        EXPECT_EQ(log_text().find("holds command or property text") != std::string::npos, c.refused) << body;
        if (!c.refused) {
            // Looked up for accepted files alone, since a refused file leaves no description and
            // the pointer would be null.
            EXPECT_EQ(config().getThirdPartyComponentDescription("bad")->getProperty(c.key), c.kept) << body;
        }
    }
    // One test after the loop covers all the cases, as they share the marker path.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // Nine entries, two with plain names. Unlike a command in a name, a path in a name drops just
    // that entry, so the file as a whole still parses with 1.
    ASSERT_EQ(config().parseConfigFile(proxy("names.xml", R"(<p><component abbr="n"><files>
        <file name="ok.tgz">http://h/ok.tgz</file>
        <file name="../evil.tgz">http://h/e</file>
        <file name="sub/x.tgz">http://h/e</file>
        <file name="..\x.tgz">http://h/e</file>
        <file name="..">http://h/e</file>
        <file name=".">http://h/e</file>
        <file name="">http://h/e</file>
        <file>http://h/e</file>
        <file name="ok2.tgz">http://h/ok2.tgz</file>
      </files></component></p>)")),
              1);
    const ThirdPartyComponentDescription* names = config().getThirdPartyComponentDescription("n");
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->getFilesToDowloadCount(), 2);
    EXPECT_EQ(names->getFilesToDownload()[0].m_filename, "ok.tgz");
    EXPECT_EQ(names->getFilesToDownload()[1].m_filename, "ok2.tgz");
    // The two kept entries and these seven messages add up to the nine in the file. The entry
    // without a name attribute is reported like the one with an empty name.
    EXPECT_EQ(count_of(log_text(), "is not a plain file name"), 7u);
}

// Local proxy files: names, versions, sizes and files are taken over, each file is read once,
// failures are reported once per URL, and a hostile file leaves its component out without running
// anything.
TEST_F(ProxyFileTest, ModelTakesOverLocalProxyFiles)
{
    const std::string url = proxy("tool.xml", kProxy);
    const std::string marker = dir.file("marker");
    Component* tool = hosted("a-b.c", url);
    // Shares the proxy file with the component above; m1 and m2 likewise share a file that does
    // not exist. The pairs show that one URL is handled once for several components.
    Component* second = hosted("second", url);
    Component* missing = hosted("m1", dir.file("proxies/none.xml"));
    Component* missing_too = hosted("m2", dir.file("proxies/none.xml"));
    // The trailing slash leaves no file name at the end of the URL, so there is no name to store a
    // copy under.
    Component* folder = hosted("f", dir.file("proxies") + "/");
    Component* evil = hosted("evil", proxy("evil.xml", "<p><component abbr=\"evil\"><name>evil</name><files><file "
                                                          "name=\"e.tgz\" size=\"9\">http://h/$(touch " +
                                                          marker + ")</file></files></component></p>"));
    Component* plain = add_product({"plain"})->m_subcomponents[0];

    session->tsd.initThirdPartyComponents();

    EXPECT_EQ(tool->m_name, "Helper Tool");
    EXPECT_EQ(tool->m_description, "A helper from elsewhere.");
    EXPECT_EQ(tool->m_rpm_product_release, "7.1");
    EXPECT_EQ(tool->m_rpm_product_code, "2.0.7.1");
    // The proxy file gives bytes, the model keeps whole megabytes: 5242880 / 1048576 = 5.
    EXPECT_EQ(tool->m_size, 5);
    EXPECT_EQ(tool->getThirdPartyComponentDescription(), config().getThirdPartyComponentDescription("a-b.c"));
    EXPECT_EQ(tool->thirdPartyFilesToDownloadCount(), 2);
    // The sum of the file entries, 1000 + 24, in bytes. It is independent of the component's own
    // size element, which gave the 5 above.
    EXPECT_EQ(tool->thirdPartyFilesToDownloadSize(), 1024);
    // Characters that do not fit a variable name become underscores, so "a-b.c" appears as a_b_c;
    // the files are numbered from 0 in document order.
    EXPECT_EQ(get("THIRD_PARTY_URL_a_b_c_filename_0"), "helper.tgz");
    EXPECT_EQ(get("THIRD_PARTY_URL_a_b_c_filename_1"), "helper-doc.tgz");
    EXPECT_EQ(get("THIRD_PARTY_URL_a_b_c_version"), "7.1");
    EXPECT_FALSE(tool->isSkipped(false));
    // A local proxy file is copied into the temporary folder under the last part of its path, with
    // its content unchanged.
    EXPECT_EQ(testsupport::read_file(dir.file("tmp/tool.xml")), kProxy);

    // Shares the file: no name in it, so the name goes; 1048575 bytes are 0 MB.
    EXPECT_NE(second->getThirdPartyComponentDescription(), nullptr);
    // The media name is not used as a fallback when the proxy file was read but has no name
    // element.
    EXPECT_EQ(second->m_name, "");
    EXPECT_EQ(second->m_size, 0);
    EXPECT_EQ(second->m_rpm_product_code, "2.0.1");

    // The files of what the run installs count in the download total.
    tool->setSelected(true, false);
    // Of the hosted components just the selected one counts here, with its files' 1024 bytes.
    EXPECT_EQ(session->tsd.getTotalDownloadSize(), 1024);

    // Whatever the reason for the failure, these components stay marked as third party but are
    // skipped, and asking for their file count gives 0 without needing a description.
    for (Component* c : {missing, missing_too, folder, evil}) {
        EXPECT_TRUE(c->isThirdPartyComponent()) << c->m_abbr;
        EXPECT_EQ(c->getThirdPartyComponentDescription(), nullptr) << c->m_abbr;
        EXPECT_TRUE(c->isSkipped(false)) << c->m_abbr;
        EXPECT_EQ(c->thirdPartyFilesToDownloadCount(), 0);
    }
    // The refused file did carry a name, "evil"; the component keeps the one from the media, and
    // no variable is set for its file.
    EXPECT_EQ(evil->m_name, "media name of evil");
    EXPECT_EQ(get("THIRD_PARTY_URL_evil_filename_0"), "");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_FALSE(plain->isThirdPartyComponent());
    EXPECT_EQ(plain->thirdPartyFilesToDownloadCount(), 0);

    // Taken after the count calls above, because the message about "leaf plain" is written by such
    // a call and not by the initialisation.
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "proxy file '" + url + "' has already been downloaded"), 1u);
    // Two components name this missing file, yet the failure is logged once.
    EXPECT_EQ(count_of(log, "failed to download proxy file '" + dir.file("proxies/none.xml") + "'"), 1u);
    EXPECT_NE(log.find("does not end in a file name"), std::string::npos);
    EXPECT_NE(log.find("Component::thirdPartyFilesToDownloadCount: component 'leaf plain' is not third party"),
              std::string::npos);
    EXPECT_NE(log.find("m_thirdPartyComponentDescription is NULL, looks like we have no Internet access"), std::string::npos);
    EXPECT_NE(log.find("ThirdPartyConfig::dumpToLog: finished"), std::string::npos);
}

// The mode is switched before the initialisation runs. The proxy file is there and readable, so
// the untouched component and the missing copy in the temporary folder are due to the mode alone.
TEST_F(ProxyFileTest, UninstallFetchesNothing)
{
    set("KEST_MODE", "uninstall");
    Component* tool = hosted("a-b.c", proxy("tool.xml", kProxy));
    session->tsd.initThirdPartyComponents();
    EXPECT_EQ(tool->m_name, "media name of a-b.c");
    EXPECT_EQ(tool->getThirdPartyComponentDescription(), nullptr);
    EXPECT_NE(access(dir.file("tmp/tool.xml").c_str(), F_OK), 0);
    // The initialisation still runs to its end instead of failing.
    EXPECT_NE(log_text().find("TSD::initThirdPartyComponents: finished"), std::string::npos);
}

// Remote proxy files go through the web channel while the service is reachable, once per URL.
TEST_F(ProxyFileTest, RemoteProxyFilesThroughTheWebChannel)
{
    testsupport::HttpServer server;
    server.put("/proxy/tool.xml", kProxy);
    // This path answers with "not found", so the failure comes from the server and not from the
    // connection.
    server.fault("/proxy/gone.xml", testsupport::Fault::NotFound);
    Component* tool = hosted("a-b.c", server.url("/proxy/tool.xml"));
    Component* second = hosted("second", server.url("/proxy/tool.xml"));
    Component* gone = hosted("gone", server.url("/proxy/gone.xml"));
    // The last part of this URL is "..", which is no file name; the counts at the end show that it
    // was requested neither as written nor as the server's root.
    Component* folder = hosted("folder", server.url("/proxy/.."));

    // Not reachable (or not yet known to be): no request at all.
    set("VXR_IS_NOT_REACHABLE", "yes");
    // The first of three passes over the same components. The first two fetch nothing and must not
    // keep the third from trying again.
    session->tsd.initThirdPartyComponents();
    EXPECT_EQ(server.requests("/proxy/tool.xml"), 0);
    EXPECT_EQ(tool->getThirdPartyComponentDescription(), nullptr);

    // Reachable, but the online set-up made no channel.
    set("VXR_IS_NOT_REACHABLE", "no");
    // A precondition of this step: with a channel left over from elsewhere, the "no web channel"
    // path would not be reached.
    ASSERT_EQ(webChannel, nullptr);
    session->tsd.initThirdPartyComponents();
    EXPECT_EQ(tool->getThirdPartyComponentDescription(), nullptr);
    EXPECT_NE(log_text().find("no web channel"), std::string::npos);

    webChannel = QORUSecureWebChannelCreate();
    session->tsd.initThirdPartyComponents();
    // The channel is a global that outlives the test, so it is destroyed and set back to null
    // before the checks, none of which needs it.
    QORUSecureWebChannelDestroy(webChannel);
    webChannel = nullptr;
    // One request serves both components that name this URL, counted over the three passes.
    EXPECT_EQ(server.requests("/proxy/tool.xml"), 1);
    EXPECT_EQ(tool->m_name, "Helper Tool");
    EXPECT_NE(second->getThirdPartyComponentDescription(), nullptr);
    EXPECT_EQ(gone->getThirdPartyComponentDescription(), nullptr);
    EXPECT_EQ(folder->getThirdPartyComponentDescription(), nullptr);
    // The fetch was tried once and failed, which sets this component apart from the folder URL,
    // where no request goes out.
    EXPECT_EQ(server.requests("/proxy/gone.xml"), 1);
    EXPECT_EQ(server.requests("/proxy/.."), 0);
    EXPECT_EQ(server.requests("/"), 0);
}

} // namespace
