// Text from outside (the product file list, proxy files, the download service's reply, package
// listings of the rpm tool, pkgutil and the engine's own database, the package queries of the
// prerequisite check, operating-system release files, mount points and command output, the
// licence file) never becomes code: one table of hostile texts goes through every one of these
// ways in, and whatever the engine made of it is expanded again, alone and joined to more text,
// without running a command (a marker file would appear) or reaching a property it did not name
// (a secret value would appear).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coex.h"
#include "contents.h"
#include "downloadmanager.h"
#include "kest_online.h"
#include "license.h"
#include "loopback_server.h"
#include "prereq_fixture.h"
#include "soapmessenger.h"
#include "tsd.h"
#include "vxr_responder.h"
#include "webchannel.h"
#include "xml.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

const char kSecret[] = "s3cr3t-value";

// Each one runs a command (a redirection creates the marker "ran" in the working folder) or reads
// SECRET, at once, after a first expansion or joined to what follows it. No blanks, colons or
// slashes, so that every way in takes them whole.
const std::vector<std::string> kHostile = {
    "$(>ran)",
    "`>ran`",
    "p$${X}(>ran)",
    "${SECRET}",
    "v1$",
    "$($(>ran))",
    "$${SECRET}",
    "'$(>ran)'",
    "a$(echo`>ran`)b",
};

class OutsideText : public PrereqFixture {
protected:
    void SetUp() override
    {
        PrereqFixture::SetUp();
        if (HasFatalFailure())
            return;
        char* cwd = getcwd(nullptr, 0);
        saved_cwd = cwd ? cwd : "/";
        free(cwd);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        secrets();
    }

    void TearDown() override
    {
        if (chdir(saved_cwd.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << saved_cwd;
        release();
        PrereqFixture::TearDown();
    }

    // The rules document and the store a case opened.
    void release()
    {
        if (session && session->coex.nodes)
            xml_free_doc(&session->coex);
        if (session)
            store_close(&session->cab);
    }

    void fresh()
    {
        release();
        new_session();
        secrets();
    }

    void secrets() { set("SECRET", kSecret); }

    // What the engine made of `hostile` is expanded (with commands) alone, joined to text that would
    // complete a reference or a command, as a property's value, and each result once more.
    void expect_inert(const std::string& way, const std::string& hostile, const std::vector<std::string>& texts)
    {
        SCOPED_TRACE(way + " <- " + hostile);
        for (const std::string& text : texts) {
            for (const std::string& probe : {text, text + "{SECRET}", text + "(>ran)"}) {
                set("PROBE", probe);
                for (const std::string& once : {expand_operand(session.get(), probe, true),
                                                expand_operand(session.get(), std::string("${PROBE}"), true)}) {
                    const std::string twice = expand_operand(session.get(), once, true);
                    EXPECT_EQ(twice.find(kSecret), std::string::npos) << text;
                }
            }
        }
        EXPECT_NE(access(dir.file("ran").c_str(), F_OK), 0) << "a command ran";
        unlink(dir.file("ran").c_str());
    }

    std::string value(const char* name) { return get(name); }

    // A fake tool whose answer is the hostile text, kept in a file so that no quoting is involved.
    void answer(const std::string& hostile) { write_file(dir.file("h"), hostile); }
    std::string answer_file() const { return dir.file("h"); }

    // Coexistence over the session's providers with one rule that claims every package, shows
    // its location and tests its version; the properties it leaves.
    std::vector<std::string> coexistence()
    {
        open_store({{"coex.xml", R"(<coex><filter rpm_name="." version_condition="${COEX_VERSION} != x">
            <action show="yes" uninstall="required" side_by_side="1" installdir="EVIL_DIR"/></filter></coex>)"}});
        EXPECT_EQ(coex_read_config(session.get()), 0);
        set("COEX_SHOW_INSTALLDIR", "yes");
        EXPECT_EQ(coex_diag_init(session.get()), 0);
        EXPECT_NE(value("COEX_LIST_REQ"), "") << "the package was claimed and listed";
        std::vector<std::string> texts;
        for (const char* name : {"SXS_PEER_DIR", "EVIL_DIR", "COEX_VERSION", "COEX_LIST_REQ", "COEX_LIST_REQ_RAW"})
            texts.push_back(value(name));
        return texts;
    }

    std::string saved_cwd;
};

TEST_F(OutsideText, ProductFileList)
{
    set("WEBCHANNEL_BASE", "http://127.0.0.1/base");
    for (const std::string& h : kHostile) {
        fresh();
        write_file(dir.file("product.xml"), "<product><file name=\"" + h + "\" path=\"rpm\" cksum=\"c\"/>"
                                            "<file name=\"a.rpm\" path=\"" + h + "\" cksum=\"c\"/>"
                                            "<file name=\"b.rpm\" path=\"rpm\" cksum=\"" + h + "\"/></product>");
        session->download_list.clear();
        ASSERT_EQ(DownloadManager::init(session.get(), dir.file("product.xml"), "${WEBCHANNEL_BASE}", dir.file("pkg")), 0);
        EXPECT_FALSE(session->download_list.empty());
        std::vector<std::string> texts;
        for (const DownloadManager::FileToDownload& r : session->download_list) {
            // The URL is expanded when queued, the subdirectory becomes a component's package
            // folder and the offline copy's RPMFileDir.
            texts.insert(texts.end(), {r.m_url, r.m_filename, r.m_cksum, dir.file("copy") + "/" + r.m_subdirname,
                                       "${PACKAGE_DIR}/" + r.m_subdirname});
        }
        expect_inert("product file list", h, texts);
    }
}

TEST_F(OutsideText, ProxyFiles)
{
    for (const std::string& h : kHostile) {
        fresh();
        session->tsd.m_session = session.get();
        mkdir(dir.file("tmp").c_str(), 0700);
        set("TEMP_FOLDER", dir.file("tmp"));
        set("KEST_MODE", "install");
        write_file(dir.file("shown.xml"), "<p><component abbr=\"fz\"><name>" + h + "</name><description>" + h +
                                              "</description><version>" + h + "</version><files><file name=\"f.tgz\" md5=\"" +
                                              h + "\">http://h/f.tgz</file></files></component></p>");
        write_file(dir.file("exact.xml"), "<p><component abbr=\"fy\"><name>n</name><files><file name=\"" + h +
                                              "\">http://h/" + h + "</file></files></component></p>");
        Component* shown = add_product({"fz"})->m_subcomponents[0];
        shown->setProxyURL(dir.file("shown.xml"));
        Component* exact = add_product({"fy"})->m_subcomponents[0];
        exact->setProxyURL(dir.file("exact.xml"));
        session->tsd.initThirdPartyComponents();
        EXPECT_EQ(shown->m_description, env_inert_text(h, "x")) << "taken over";

        std::vector<std::string> texts = {shown->m_name,
                                          shown->m_description,
                                          shown->m_rpm_product_code,
                                          value("THIRD_PARTY_URL_fz_version"),
                                          value("THIRD_PARTY_URL_fz_filename_0"),
                                          value("THIRD_PARTY_URL_fy_filename_0")};
        for (Component* c : {shown, exact})
            if (const ThirdPartyComponentDescription* d = c->getThirdPartyComponentDescription())
                for (const DownloadManager::FileToDownload& f : d->getFilesToDownload())
                    texts.insert(texts.end(), {f.m_url, f.m_filename, f.m_cksum});
        expect_inert("proxy file", h, texts);
    }
}

TEST_F(OutsideText, DownloadServiceReply)
{
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    testsupport::HttpServer server;
    testsupport::VxrResponder vxr{server};
    for (const std::string& h : kHostile) {
        fresh();
        testsupport::destroy_online_objects();
        set("KEST_PLATFORM", "Linux");
        set("TEMP_FOLDER", dir.path());
        set("PRODUCT_ID", "suite");
        set("VXR_URL", vxr.url());
        vxr.answer("suite", server.url("/") + h);
        EXPECT_EQ(check_vxr_availability(session.get()), 0);
        expect_inert("download service", h, {value("WEBCHANNEL_BASE"), "${WEBCHANNEL_BASE}/rpm/a.rpm"});
    }
    testsupport::destroy_online_objects();
}

TEST_F(OutsideText, ListingOfTheRpmTool)
{
    fake_tool("rpm", "case \"$1$3\" in\n"
                     "-qa*) echo evil-1-1.x86_64 ;;\n"
                     "*%{NAME}-%{VERSION}*) echo evil-1-1.x86_64; cat '" + answer_file() + "'; echo ;;\n"
                     "*%{NAME}:%{VERSION}*) h=`cat '" + answer_file() + "'`; printf 'evil:1.1:%s:/opt/%s' \"$h\" \"$h\" ;;\n"
                     "esac\n");
    for (const std::string& h : kHostile) {
        fresh();
        answer(h);
        set("INSTALL_MODE", "RPM");
        ASSERT_NE(ContentsProvider::create(session.get(), "rpm"), nullptr);
        expect_inert("rpm listing", h, coexistence());
    }
}

TEST_F(OutsideText, ListingOfTheOwnDatabase)
{
    for (const std::string& h : kHostile) {
        fresh();
        mkdir(dir.file("db").c_str(), 0755);
        write_file(dir.file("db/morva_zqn_products.db"), "<:" + h + ":evil-1.rpm:/opt/" + h + ":evil.list:>\n");
        set("INSTALL_MODE", "NONRPM");
        set("NONRPM_DB_DIR", dir.file("db"));
        ASSERT_NE(ContentsProvider::create(session.get(), "rpm"), nullptr);
        expect_inert("own database", h, coexistence());
    }
}

TEST_F(OutsideText, ListingOfPkgutil)
{
    fake_tool("pkgutil", "case \"$1\" in\n"
                         "--packages) cat '" + answer_file() + "'; echo ;;\n"
                         "--pkg-info) printf 'package-id: x\\nversion: %s\\n' \"`cat '" + answer_file() + "'`\" ;;\n"
                         "esac\n");
    for (const std::string& h : kHostile) {
        fresh();
        answer(h);
        set("KEST_PKGUTIL_PATH", dir.file("bin/pkgutil"));
        set("NONRPM_DB_DIR", dir.file("db"));
        ASSERT_NE(ContentsProvider::create(session.get(), "pkg"), nullptr);
        expect_inert("pkgutil listing", h, coexistence());
    }
}

// The versions the package check tests: from the engine's own database (as a provider plug-in may
// have registered them), from the rpm tool and from dpkg-query.
TEST_F(OutsideText, VersionsOfThePackageCheck)
{
    fake_tool("rpm", "cat '" + answer_file() + "'; echo\n");
    fake_tool("dpkg-query", "printf 'install ok installed\\t%s\\n' \"`cat '" + answer_file() + "'`\"\n");
    for (const std::string& h : kHostile) {
        for (const char* kind : {"5", "1", "2"}) {
            fresh();
            answer(h);
            load_definitions(std::string("<d><p><required package=\"evil\" rpm=\"") + kind +
                             "\" version=\"${COEX_VERSION} != x\"/></p></d>");
            set("IS_RPM", std::string(kind) == "1" ? "yes" : "no");
            auto* item = new ContentsItem();
            item->m_file = "evil-1.tgz";
            item->m_version = h;
            ContentsProvider::create(session.get(), "tgz")->contents()->push_back(item);
            EXPECT_EQ(prerequisites_check_package(session.get(), 0), 0) << kind;
            expect_inert(std::string("package check of kind ") + kind, h, {value("COEX_VERSION")});
        }
    }
}

TEST_F(OutsideText, ReleaseFilesMountPointsAndCommandOutput)
{
    fake_tool("df", "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                    "echo \"fake 1 1 1 1% /mnt/`cat '" + answer_file() + "'`\"\n");
    for (const std::string& h : kHostile) {
        fresh();
        answer(h);
        write_file(dir.file("release"), "ID=x\nNAME=" + h + "\n");
        load_definitions("<d><p name=\"suite\"><os tag=\"t\" release=\"r\" family=\"f\" file1=\"" + dir.file("release") +
                         "\" content1=\"ID=x\"/><supported_os arch=\"MORVA64\" list=\"other\"/></p></d>");
        prerequisites_os_check(session.get());

        set("KEST_SPACE_REQUIREMENT_DIR", dir.path() + ";");
        set("KEST_SPACE_REQUIREMENT_SIZE", "1000000000000;");
        set("KEST_SPACE_REQUIREMENT_MESSAGE", "K;");
        ASSERT_EQ(prerequisites_check_space_requirements(session.get()), 0);
        EXPECT_NE(value("prerequisite_no_space_generated_error"), "");

        expect_inert("release file, mount point, command output", h,
                     {value("OS_NAME"), value("KEST_DETECTED_OS_ABBRS"), value("prerequisite_no_space_generated_error"),
                      expand_operand(session.get(), "$(cat '" + answer_file() + "')", true)});
    }
}

TEST_F(OutsideText, LicenceFile)
{
    for (const std::string& h : kHostile) {
        fresh();
        write_file(dir.file("eula.txt"), "Terms\n" + h + "\n");
        set("EULA_FILE", dir.file("eula.txt"));
        ASSERT_EQ(kest_load_license(session.get()), 0);
        expect_inert("licence file", h, {value("eula_text")});
    }
}

} // namespace
