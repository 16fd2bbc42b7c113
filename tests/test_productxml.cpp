// The product file list read into the session's download list.
#include <gtest/gtest.h>

#include <string>

#include "downloadmanager.h"
#include "env_fixture.h"
#include "test_support.h"

namespace {

// Checks how a product XML file becomes download records in the session, and which entries are
// turned away. A test writes its list through load(), which passes it to DownloadManager::init,
// then reads session->download_list back through at(). The list belongs to the session and a new
// load does not clear it, so the counts and indexes depend on the loads before them.
class ProductFileListTest : public SessionFixture {
protected:
    // Rewrites the same product.xml on each call and returns init's own code, which the caller has
    // to check.
    int load(const std::string& xml)
    {
        testsupport::write_file(dir.file("product.xml"), xml);
        return DownloadManager::init(session.get(), dir.file("product.xml"), "${WEBCHANNEL_BASE}", "/pkg");
    }
    const DownloadManager::FileToDownload& at(size_t i) { return session->download_list.at(i); }
};

TEST_F(ProductFileListTest, FileElementsBecomeRecords)
{
    ASSERT_EQ(load("<?xml version=\"1.0\"?>\n"
                   "<anything>\n"
                   "  <file path=\"a\" name=\"b.rpm\" size=\"12abc\" perm=\"755\" cksum=\"AB12\" other=\"x\"/>\n"
                   "  <file name=\"c.rpm\" cksum=\"\"><file name=\"nested.rpm\"/></file>\n"
                   "  <dir><file name=\"deeper.rpm\"/></dir>\n"
                   "  <file NAME=\"upper.rpm\" name=\"lower.rpm\" name=\"last.rpm\"/>\n"
                   "  <file/>\n"
                   "</anything>\n"
                   "<second><file name=\"d.rpm\" path=\"x/y/\"/></second>\n"),
              0);
    // Five records come from the direct children of the two top-level elements: b, c, last, the
    // empty one and d. nested.rpm and deeper.rpm sit one level lower and add none.
    ASSERT_EQ(session->download_list.size(), 5u);
    EXPECT_EQ(at(0).m_url, "${WEBCHANNEL_BASE}/a/b.rpm");
    EXPECT_EQ(at(0).m_filename, "b.rpm");
    EXPECT_EQ(at(0).m_subdirname, "a");
    EXPECT_EQ(at(0).m_dirname, "/pkg");
    EXPECT_EQ(at(0).m_size, 12);
    // perm is read as octal: 755 gives 7*64 + 5*8 + 5 = 493. A missing perm gives -1.
    EXPECT_EQ(at(0).m_perm, 493);
    EXPECT_EQ(at(0).m_cksum, "AB12");
    EXPECT_EQ(at(0).m_cksum_alg, "sha256");
    EXPECT_EQ(at(0).destination(), "/pkg/a/b.rpm");

    EXPECT_EQ(at(1).m_url, "${WEBCHANNEL_BASE}/c.rpm");
    EXPECT_EQ(at(1).m_cksum, "");
    EXPECT_EQ(at(1).m_cksum_alg, "sha256");
    EXPECT_EQ(at(1).m_perm, -1);
    EXPECT_EQ(at(1).m_size, 0);
    EXPECT_EQ(at(2).m_filename, "last.rpm");
    EXPECT_EQ(at(3).m_filename, "");
    EXPECT_EQ(at(4).m_url, "${WEBCHANNEL_BASE}/x/y/d.rpm");

    // A second read appends; look-ups take the first match by name alone.
    ASSERT_EQ(load("<p><file name=\"b.rpm\" path=\"other\"/></p>"), 0);
    ASSERT_EQ(session->download_list.size(), 6u);
    EXPECT_EQ(DownloadManager::getFileToDownloadByFilename(session.get(), "b.rpm", "/x", "other"), &at(0));
    EXPECT_EQ(DownloadManager::getFileToDownloadByFilename(session.get(), "B.rpm", "", ""), nullptr);
    EXPECT_EQ(DownloadManager::getFileToDownloadByFilename(nullptr, "b.rpm", "", ""), nullptr);
}

TEST_F(ProductFileListTest, UnreadableMalformedAndHostileLists)
{
    // An unreadable list is no failure: init returns 0 and the log line is the only sign. A
    // malformed one returns -1.
    EXPECT_EQ(DownloadManager::init(session.get(), dir.file("missing.xml"), "${WEBCHANNEL_BASE}", "/pkg"), 0);
    EXPECT_NE(log_text().find("ProductXML::parseProductXML: Cannot read file"), std::string::npos);
    EXPECT_EQ(load("<p><file name=\"a.rpm\"/><broken"), -1);
    EXPECT_NE(log_text().find("ProductXML::parseProductXML: Cannot parse file"), std::string::npos);
    // a.rpm stood complete before the broken tag, yet a parse error leaves no part of the list
    // behind.
    EXPECT_TRUE(session->download_list.empty());

    ASSERT_EQ(load("<p>"
                   "<file name=\"$(touch x).rpm\"/>"
                   "<file name=\"`id`.rpm\"/>"
                   "<file name=\"a.rpm\" path=\"../../etc\"/>"
                   "<file name=\"a.rpm\" path=\"/etc\"/>"
                   "<file name=\"../a.rpm\"/>"
                   "<file name=\"a&lt;b.rpm\"/>"
                   "<file name=\"b.rpm\" path=\"v1$\"/>"
                   "<file name=\"ok.rpm\" path=\"sub/dir\"/>"
                   "</p>"),
              0);
    // Refusal works entry by entry: seven of the eight are dropped, load() still returns 0 and
    // ok.rpm is kept.
    ASSERT_EQ(session->download_list.size(), 1u);
    EXPECT_EQ(at(0).m_filename, "ok.rpm");
    EXPECT_NE(log_text().find("refused subdirectory '../../etc'"), std::string::npos);
    EXPECT_NE(log_text().find("refused file name 'a&lt;b.rpm': it holds an entity"), std::string::npos);
    EXPECT_EQ(DownloadManager::init(nullptr, dir.file("product.xml"), "", ""), -1);
}

} // namespace
