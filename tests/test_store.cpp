/*
 * Checks how a store is opened, searched, read and extracted, and how `cabpack` and the sample
 * package produce one. Most tests build store bytes in memory with `cabwriter`, pass them through
 * the fixture's `open`, which leaves the result in the shared `cab`, and then query that `cab`.
 * Outcomes are judged by return codes, by files in a temporary directory and by text in a log kept
 * there, so the wording of log lines is part of what is tested. Tests that depend on built outputs
 * skip themselves when those are absent. The helper tests at the end need no store.
 */
#include "store.h"

#include "../tools/cabwriter.h"
#include "log.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

using cabwriter::Record;
using cabwriter::StoreBuilder;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// googletest creates a new fixture object for each test, so the directory, log and `cab` start
// afresh per test. Within one test they are shared: a second `open` reuses `cab` and, by default,
// the same file name, and log lines pile up until the test truncates the log.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(dir.file("install.log").c_str(), nullptr);
    }
    // Runs before the fixture's members are destroyed, so logging is off by the time `dir` goes
    // away.
    void TearDown() override { log_disable(); }

    // Writes `bytes` to a file and opens it as a store.
    int open(const std::string& bytes, const std::string& name = "install.cab") {
        write_file(dir.file(name), bytes);
        return store_read_header(nullptr, &cab, dir.file(name).c_str());
    }
    std::string log() const { return read_file(dir.file("install.log")); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // Folds status and data into one string so a single comparison covers both: the bytes on
    // success, or the code in angle brackets on failure. "<-2>" means no record matched, "<-1>"
    // that a record matched but its content could not be read. On success `index` receives the
    // record number.
    std::string content(const char* container, const char* name, int* index = nullptr) {
        std::string out;
        const int got = store_file_get_content(&cab, container, name, out);
        if (index) *index = got;
        return got >= 0 ? out : "<" + std::to_string(got) + ">";
    }

    // Declared before `cab`, so it is destroyed after it.
    TempDir dir;
    cab_t cab;
};

// The store table (markers, index, records) of a builder's output, without data and trailer.
std::string table_of(const std::string& store) {
    // The trailer is the last 16 bytes, two big-endian 64-bit numbers. The first is the table's
    // length, so for a store with no prefix in front it is also the offset where data begins. The
    // input must be at least 16 bytes long.
    const size_t size = store.size();
    uint64_t table = 0;
    for (int i = 0; i < 8; ++i) table = (table << 8) | static_cast<unsigned char>(store[size - 16 + i]);
    return store.substr(0, table);
}

// Makes `body` pass as a store with a table and no data: the first number is the table length, the
// second the distance from the end of the table to the end of the file, here just the trailer's
// own 16 bytes. The body itself is not checked, so broken tables can be wrapped too.
std::string with_trailer(const std::string& body) {
    std::string out = body;
    cabwriter::put_u64(out, body.size());
    cabwriter::put_u64(out, 16);
    return out;
}

// Keeps the set-user-ID, set-group-ID and sticky bits so that tests can see whether they were set.
// It follows symbolic links, and returns -1, which no real mode equals, when the path can't be
// examined.
int mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(StoreTest, PackedByToolAndAppendedToAnotherFile)
{
    const std::string tool = std::string(ENGINE_BINARY_DIR) + "/cabpack";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "cabpack not built: " << tool;
    ASSERT_EQ(mkdir(dir.file("src").c_str(), 0755), 0);
    write_file(dir.file("src/run.sh"), "#!/bin/sh\necho hi\n");
    write_file(dir.file("src/product.ini"), "A=1\n");
    write_file(dir.file("src/empty"), "");
    write_file(dir.file("src/manifest"),
               "# containers name source mode\n"
               "\n"
               "_internal_;layer1  bin/run.sh   run.sh       755\n"
               "_internal_         product.ini  product.ini\n"
               "layer1             empty        empty        -\n");
    // With a script in front, the store no longer starts at byte 0, so opening it works only if
    // the start is found from the trailer at the end of the file.
    write_file(dir.file("prefix.sh"), "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(testsupport::run_shell("'" + tool + "' --prefix '" + dir.file("prefix.sh") + "' '" +
                                     dir.file("src/manifest") + "' '" + dir.file("pkg.bin") +
                                     "' >/dev/null"),
              0);
    ASSERT_EQ(store_read_header(nullptr, &cab, dir.file("pkg.bin").c_str()), 0) << log();
    // `count` is the highest record index, not the number of records: 3 here stands for records 0
    // to 3.
    EXPECT_EQ(cab.count, 3);  // placeholder plus three files
    EXPECT_TRUE(logged("store_read_header: inited cab"));
    // The spelling has to match the logged text exactly, here and in the other log checks.
    EXPECT_TRUE(logged("store_read_cab: detected 3 enties in CAB"));
    EXPECT_TRUE(logged("store_read_cab: (none)::(none)"));
    EXPECT_TRUE(logged("store_read_cab: _internal_;layer1::bin/run.sh"));

    EXPECT_EQ(content("layer1", "bin/run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(content("_internal_", "product.ini"), "A=1\n");
    // The file exists, but only under `_internal_`; a name is not found through a container its
    // record does not list.
    EXPECT_EQ(content("layer1", "product.ini"), "<-2>");

    // Fixes the creation mask so the mode check for `product.ini` does not depend on the caller's
    // environment: 0666 without the 022 bits is 0644. The mask belongs to the whole process, so it
    // is put back afterwards; no ASSERT stands in between that could return early.
    const mode_t old_mask = umask(022);
    // Neither `out` nor `out/deep` exists yet, so extraction has to create the missing parent
    // directories.
    EXPECT_EQ(store_file_extract(nullptr, &cab, "_internal_", "bin/run.sh",
                                 dir.file("out/deep/run.sh").c_str()), 0);
    EXPECT_EQ(store_file_extract(nullptr, &cab, "_internal_", "product.ini",
                                 dir.file("out/product.ini").c_str()), 0);
    EXPECT_EQ(store_file_extract(nullptr, &cab, "layer1", "empty", dir.file("out/empty").c_str()), 0);
    umask(old_mask);
    EXPECT_EQ(read_file(dir.file("out/deep/run.sh")), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(mode_of(dir.file("out/deep/run.sh")), 0755);
    EXPECT_EQ(mode_of(dir.file("out/product.ini")), 0644);  // no attrs: the creation mask decides
    EXPECT_EQ(read_file(dir.file("out/empty")), "");
}

// The sample package assembled by the build: its store opens and holds what strings.ini names.
TEST_F(StoreTest, SamplePackageStore)
{
    const std::string store = std::string(ENGINE_BINARY_DIR) + "/examples/sample/setup/install.cab";
    if (access(store.c_str(), R_OK) != 0) GTEST_SKIP() << "sample package not built: " << store;
    EXPECT_EQ(access((std::string(ENGINE_BINARY_DIR) + "/examples/sample/setup/engine/install").c_str(),
                     X_OK), 0);
    ASSERT_EQ(store_read_header(nullptr, &cab, store.c_str()), 0) << log();
    EXPECT_NE(content("_internal_", "product.ini").find("PRODUCT_NAME="), std::string::npos);
    const std::string ini = content("_internal_", "strings.ini");
    size_t tables = 0;
    std::istringstream lines(ini);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Fields are separated by colons, container second and file third. For "k:box:t.txt", a is
        // 1 and b is 5, giving "box" and "t.txt"; c is npos, so the file runs to the end of the
        // line. With no colon at all, a + 1 wraps to 0, the second search fails as well and the
        // ASSERT reports the line.
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        ASSERT_NE(b, std::string::npos) << line;
        const size_t c = line.find(':', b + 1);
        const std::string container = line.substr(a + 1, b - a - 1);
        const std::string file = line.substr(b + 1, c == std::string::npos ? c : c - b - 1);
        EXPECT_EQ(store_file_exists(&cab, container.c_str(), file.c_str()), 1) << line;
        ++tables;
    }
    // Keeps the test from passing when the loop found nothing to check. It must change if the
    // sample's strings.ini gains another entry.
    EXPECT_EQ(tables, 1u);
}

TEST_F(StoreTest, ToolRefusesBadManifests)
{
    const std::string tool = std::string(ENGINE_BINARY_DIR) + "/cabpack";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "cabpack not built: " << tool;
    // Gives the manifests a real source file, so that each line is refused for its own fault: a
    // parent path, an absolute path, a malformed mode, a missing source, too few fields, too many
    // fields.
    write_file(dir.file("f"), "x");
    const char* bad[] = {"_internal_ ../f f\n", "_internal_ /etc/f f\n", "_internal_ f f 9z\n",
                         "_internal_ f missing\n", "_internal_ f\n", "_internal_ f f 644 extra\n"};
    for (const char* line : bad) {
        write_file(dir.file("manifest"), line);
        EXPECT_NE(testsupport::run_shell("'" + tool + "' '" + dir.file("manifest") + "' '" +
                                         dir.file("out.cab") + "' 2>/dev/null"),
                  0)
            << line;
        // A refused manifest must leave no output behind. The output name is shared by all cases,
        // so a leftover would make the later ones fail too.
        EXPECT_EQ(access(dir.file("out.cab").c_str(), F_OK), -1) << line;
    }
}

// A container matches when it equals one whole item of the record's semicolon-separated list, and
// the lowest matching index wins. Asking for `b` in `_internal_` therefore passes over records 2
// and 3, whose containers merely include that text, and returns 4 rather than 5.
TEST_F(StoreTest, ContainerMatching)
{
    StoreBuilder b;
    b.add("_internal_;layer1", "a", "A1");   // 1
    b.add("x_internal_", "b", "B-x");        // 2: longer container name that ends in _internal_
    b.add("_internal_x", "b", "B-suffix");   // 3: begins with _internal_
    b.add("_internal_", "b", "B1");          // 4
    b.add("_internal_", "b", "B2");          // 5: same name and container, higher index
    b.add("lf\n", "c", "C");                 // 6: final line feed ignored
    b.add("cr\r", "d", "D");                 // 7: final carriage return ignored
    b.add("one;two;three", "e", "E");        // 8
    ASSERT_EQ(open(b.build()), 0) << log();

    struct Case { const char* container; const char* name; const char* want; int index; };
    // The misses matter as much as the hits: "layer" is only a prefix of an item, "internal_" only
    // a suffix, "one;two" spans two items, and "A" differs from "a" in case.
    const Case cases[] = {
        {"_internal_", "a", "A1", 1}, {"layer1", "a", "A1", 1}, {"layer", "a", "<-2>", -2},
        {"_internal_", "b", "B1", 4}, {"", "b", "B-x", 2},      {"x_internal_", "b", "B-x", 2},
        {"internal_", "b", "<-2>", -2}, {"lf", "c", "C", 6},    {"cr", "d", "D", 7},
        {"two", "e", "E", 8},          {"three", "e", "E", 8},   {"one;two", "e", "<-2>", -2},
        {"_internal_", "A", "<-2>", -2}, {"_internal_", "missing", "<-2>", -2},
    };
    for (const Case& c : cases) {
        int index = 0;
        EXPECT_EQ(content(c.container, c.name, &index), c.want) << c.container << "/" << c.name;
        EXPECT_EQ(index, c.index) << c.container << "/" << c.name;
        // Unlike the content call, this one answers just 1 or 0 and does not give the record
        // number.
        EXPECT_EQ(store_file_exists(&cab, c.container, c.name), c.index > 0 ? 1 : 0)
            << c.container << "/" << c.name;
    }
    EXPECT_EQ(store_file_exists(nullptr, "a", "b"), 0);
    EXPECT_EQ(store_file_exists(&cab, nullptr, "a"), 0);
    EXPECT_TRUE(logged("store_file_exists: parameters are NULL"));
}

TEST_F(StoreTest, PointerFormOfContentAndRecordCopy)
{
    StoreBuilder b;
    b.add("c", "empty", "");
    b.add("c", "bin", std::string("x\0y", 3), "640");
    ASSERT_EQ(open(b.build()), 0);

    char* buf = nullptr;
    int len = -1;
    entry_t e;
    // An empty file still yields an allocated buffer holding one zero byte, so a null pointer
    // can't be confused with empty content. The caller owns the buffer and releases it with
    // `free`.
    EXPECT_EQ(store_file_get_content(&cab, "c", "empty", &buf, &len, &e), 1);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_STREQ(e.name, "empty");
    std::free(buf);

    buf = nullptr;
    EXPECT_EQ(store_file_get_content(&cab, "c", "bin", &buf, &len, &e), 2);
    ASSERT_NE(buf, nullptr);
    // Reads one byte past `len` on purpose: the content is 3 bytes with a zero inside, and a
    // terminator that `len` does not count follows it. Callers with binary data must use `len`,
    // since a C string would stop after "x".
    EXPECT_EQ(std::string(buf, len + 1), std::string("x\0y\0", 4));
    EXPECT_STREQ(e.attrs, "640");
    EXPECT_EQ(e.install_size, 3);
    std::free(buf);

    // Both outputs are preset so the checks can show that a failed lookup leaves them untouched.
    // The null last argument shows that the record copy is optional.
    buf = nullptr;
    len = 77;
    EXPECT_EQ(store_file_get_content(&cab, "c", "none", &buf, &len, nullptr), -2);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 77);
}

TEST_F(StoreTest, RecordZeroIsReadableButNeverExtracted)
{
    // A store whose record 0 is a real file.
    Record r0;
    r0.components = "_internal_";
    r0.name = "first";
    r0.install_size = 2;
    // The last argument is the highest index, so 0 means one record. `StoreBuilder` puts a
    // placeholder at 0, which is why this store is encoded by hand.
    ASSERT_EQ(open(cabwriter::encode_store({r0}, "hi", 0)), 0);
    EXPECT_EQ(content("_internal_", "first"), "hi");
    EXPECT_EQ(store_file_extract(nullptr, &cab, "_internal_", "first", dir.file("o").c_str()), -1);
    // The number at the end is the index found. Reading content accepts 0 as a valid result, while
    // extraction requires a higher one.
    EXPECT_TRUE(logged("store_file_extract: unable to get content of file/component: first/_internal_ - 0"));
    EXPECT_EQ(access(dir.file("o").c_str(), F_OK), -1);
    // Extraction reports a missing file as -1, where the content call returns -2.
    EXPECT_EQ(store_file_extract(nullptr, &cab, "_internal_", "none", dir.file("o").c_str()), -1);
}

TEST_F(StoreTest, IndexKeepsLow32BitsAndNegativeMeansEmpty)
{
    ASSERT_EQ(open(cabwriter::encode_store({}, "", -1)), 0) << log();
    // An empty store and a failed open both leave `count` at -1; only the return value of the open
    // tells them apart.
    EXPECT_EQ(cab.count, -1);
    EXPECT_EQ(store_file_exists(&cab, "", "anything"), 0);
    EXPECT_EQ(content("", "anything"), "<-2>");

    // 0x1_0000_0000 + 1: the low 32 bits say two records.
    Record a, b;
    b.components = "c";
    b.name = "n";
    ASSERT_EQ(open(cabwriter::encode_store({a, b}, "", (int64_t(1) << 32) + 1)), 0) << log();
    EXPECT_EQ(cab.count, 1);
    EXPECT_EQ(store_file_exists(&cab, "c", "n"), 1);
}

TEST_F(StoreTest, ExtractNeverWritesThroughALink)
{
    StoreBuilder b;
    b.add("c", "f", "new content", "600");
    ASSERT_EQ(open(b.build()), 0);
    write_file(dir.file("victim"), "keep");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("soft").c_str()), 0);
    ASSERT_EQ(link(dir.file("victim").c_str(), dir.file("hard").c_str()), 0);
    // Opening either existing name for writing would change `victim`, so extraction has to replace
    // the directory entry instead. The victim's content and its 0644 mode, checked after the loop,
    // show that neither the data nor the 600 mode reached it.
    for (const char* name : {"soft", "hard"}) {
        EXPECT_EQ(store_file_extract(nullptr, &cab, "c", "f", dir.file(name).c_str()), 0) << name;
        struct stat st;
        // `lstat` is needed here because `stat` would follow a surviving symbolic link and report
        // a regular file anyway.
        ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(read_file(dir.file(name)), "new content") << name;
    }
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
    EXPECT_EQ(mode_of(dir.file("victim")), 0644);
    // A file is never extracted set-user-ID, set-group-ID or sticky.
    StoreBuilder special;
    special.add("c", "suid", "x", "4755");
    special.add("c", "sgid", "x", "2711");
    special.add("c", "sticky", "x", "1777");
    ASSERT_EQ(open(special.build()), 0);
    // Only the lower nine permission bits survive: 4755 becomes 0755, 2711 becomes 0711 and 1777
    // becomes 0777.
    const std::pair<const char*, int> modes[] = {{"suid", 0755}, {"sgid", 0711}, {"sticky", 0777}};
    for (const auto& m : modes) {
        EXPECT_EQ(store_file_extract(nullptr, &cab, "c", m.first, dir.file(m.first).c_str()), 0) << m.first;
        EXPECT_EQ(mode_of(dir.file(m.first)), m.second) << m.first;
    }
    // `cab` now refers to the special-mode store, so the first one is opened again for the
    // directory case.
    ASSERT_EQ(open(b.build()), 0);
    // A directory in the way is an error, and no temporary file stays behind.
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
    EXPECT_EQ(store_file_extract(nullptr, &cab, "c", "f", dir.file("taken").c_str()), -1);
    EXPECT_TRUE(logged("store_file_extract: can't create " + dir.file("taken")));
    // The status is that of `grep`, where 1 means no line matched: no entry starting with "taken."
    // is left, while the directory `taken` itself does not count.
    EXPECT_EQ(testsupport::run_shell("ls '" + dir.path() + "' | grep -q '^taken[.]'"), 1);
}

TEST_F(StoreTest, BrokenFilesFailWithTheirLines)
{
    StoreBuilder b;
    b.add("c", "f", "data");
    const std::string good = b.build();
    std::string bad_end = good;
    // The end marker closes the table, so the table's last byte belongs to it.
    bad_end[table_of(good).size() - 1] = 'X';
    std::string bad_start = good;
    bad_start[0] = 0;

    struct Case { const char* what; std::string bytes; const char* line; };
    // Strings with zero bytes inside are built with an explicit length, or they would end at the
    // first zero. The huge index has a 4-byte marker, the 8-byte index 0x7FFFFFFF and a 2-byte
    // gap, 14 bytes in all; it claims 2^31 records with only 300 bytes to hold them.
    const Case cases[] = {
        {"not a store", std::string(64, 'z'), "store_read_cab: can not seek to the start of CAB file"},
        {"text with a small trailer", with_trailer(std::string(48, 'x')), "ERROR : store_read_cab: It's not a valid store"},
        {"zero trailer", std::string(64, '\0'), "store_read_cab: can not read first 4 bytes from CAB"},
        {"tiny file", "abc", "store_read_cab: can not read 8 bytes from tail"},
        {"empty file", "", "store_read_cab: can not read 8 bytes from tail"},
        {"bad start marker", bad_start, "ERROR : store_read_cab: It's not a valid store"},
        {"bad end marker", bad_end, "store_read_cab: It's not a valid store\n\n"},
        {"huge index", with_trailer(std::string("\xAA\xAA\xAA\xAA\0\0\0\0\x7F\xFF\xFF\xFF\0\0", 14) +
                                    std::string(300, '\0')),
         "entries do not fit in CAB"},
    };
    for (const Case& c : cases) {
        // Empties the log so that a line from an earlier case can't satisfy this one.
        truncate(dir.file("install.log").c_str(), 0);
        EXPECT_EQ(open(c.bytes), -1) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << log();
        // A failed open must leave `cab` in a state that lookups can still be given: no file, no
        // records, and each search answering 0.
        EXPECT_EQ(cab.file, nullptr) << c.what;
        EXPECT_EQ(cab.count, -1) << c.what;
        EXPECT_EQ(store_file_exists(&cab, "c", "f"), 0) << c.what;
    }
    EXPECT_EQ(store_read_header(nullptr, &cab, nullptr), -1);
    EXPECT_TRUE(logged("store_read_header: name of the executable is not defined"));
    EXPECT_EQ(store_read_header(nullptr, &cab, dir.file("missing").c_str()), -1);
    EXPECT_TRUE(logged("store_read_header: can't open '" + dir.file("missing") + "'"));
    EXPECT_EQ(store_read_cab(nullptr), -1);
    EXPECT_TRUE(logged("store_read_cab: cab file is null"));
}

// Every cut of the table, with a trailer that still points at its start, must fail cleanly.
TEST_F(StoreTest, TableCutAtEveryByteFails)
{
    StoreBuilder b;
    b.add("_internal_;x", "file.txt", "content", "755", "cond");
    const std::string table = table_of(b.build());
    // Goes from no table at all up to one that lacks its last two bytes. The trailer follows the
    // cut directly, so the reader meets trailer bytes where table bytes should be and must still
    // refuse them.
    for (size_t cut = 0; cut + 1 < table.size(); ++cut) {
        ASSERT_EQ(open(with_trailer(table.substr(0, cut))), -1) << "cut at " << cut;
        EXPECT_EQ(cab.count, -1);
    }
    // The components text itself cut short has its own line.
    std::string body = std::string("\xAA\xAA\xAA\xAA", 4);
    cabwriter::put_u64(body, 0);
    cabwriter::put_gap(body, 0);
    cabwriter::put_gap(body, 1);
    // 8000 is below the text limit, so the length is accepted and the failure comes from reading
    // the text. Gap, length and 130 bytes of text add up to 140, as long as the placeholder record
    // in TextFieldLimits, so the complaint is about the text and not about entries that do not
    // fit.
    cabwriter::put_u64(body, 8000);
    body += std::string(130, 'x');
    truncate(dir.file("install.log").c_str(), 0);
    EXPECT_EQ(open(with_trailer(body)), -1);
    EXPECT_TRUE(logged("store_read_cab: can not read conponents")) << log();
}

TEST_F(StoreTest, TextFieldLimits)
{
    struct Case { size_t name_len; int result; };
    // 8191 bytes is the longest text accepted; one more makes the whole store fail to open, not
    // just that record.
    for (const Case c : {Case{8191, 0}, Case{8192, -1}}) {
        Record r;
        r.components = "c";
        r.name = std::string(c.name_len, 'n');
        EXPECT_EQ(open(cabwriter::encode_store({Record{}, r}, "", 1)), c.result) << c.name_len;
    }
    EXPECT_TRUE(logged("store_read_cab: text field of 8192 bytes is out of range in CAB"));

    // A name text that claims more bytes than the file holds.
    std::string store = cabwriter::encode_store({Record{}, Record{}}, "", 1);
    const size_t name_len_at = 14 + 140 + 10 + 2;  // placeholder, components field, name gap
    // The length is a big-endian 64-bit number, so its seventh byte counts in units of 256: 0x10
    // gives 16 * 256 = 4096. That is under the text limit, which leaves the short file as the
    // reason for failure.
    store[name_len_at + 6] = 0x10;                 // length 4096, more than the file holds
    truncate(dir.file("install.log").c_str(), 0);
    EXPECT_EQ(open(store), -1);
    EXPECT_TRUE(logged("store_read_cab: can not read name in CAB")) << log();

    // The text ends at its first zero byte.
    Record z;
    z.components = std::string("c\0junk", 6);
    z.name = "n";
    ASSERT_EQ(open(cabwriter::encode_store({Record{}, z}, "", 1)), 0);
    EXPECT_STREQ(cab.items[1].components, "c");
    EXPECT_EQ(store_file_exists(&cab, "c", "n"), 1);
}

// Opening succeeds in every case here, because a record's offset and size are checked when its
// content is requested. Offsets count from the start of the data area, which holds 10 bytes.
TEST_F(StoreTest, ContentOutsideTheFileIsAnError)
{
    auto record = [](int64_t offset, int64_t size) {
        Record r;
        r.components = "c";
        r.name = "f";
        r.store_offset = offset;
        r.install_size = size;
        return r;
    };
    struct Case { const char* what; int64_t offset, size; const char* line; };
    // Size 11 reaches one byte into the trailer; the file has that byte, so the limit must be the
    // end of the data and not of the file. Values from 2^31 up do not fit a signed 32-bit length,
    // and adding 1 to 2^63-1 would overflow, so they are refused as out of range rather than as
    // truncated.
    const Case cases[] = {
        {"size past the end", 0, 100, "store_file_get_content: content of c/f is truncated"},
        {"offset past the end", 10, 1, "store_file_get_content: content of c/f is truncated"},
        {"into the trailer", 0, 11, "store_file_get_content: content of c/f is truncated"},
        {"negative offset", -5, 1, "store_file_get_content: content of c/f is out of range"},
        {"negative size", 0, -1, "store_file_get_content: content of c/f is out of range"},
        {"offset at 2^31", int64_t(1) << 31, 1, "store_file_get_content: content of c/f is out of range"},
        {"size at 2^31", 0, int64_t(1) << 31, "store_file_get_content: content of c/f is out of range"},
        {"size at 2^63-1", 0, INT64_MAX, "store_file_get_content: content of c/f is out of range"},
        {"offset at 2^63-1", INT64_MAX, 1, "store_file_get_content: content of c/f is out of range"},
    };
    for (const Case& c : cases) {
        truncate(dir.file("install.log").c_str(), 0);
        // Removes any output of the previous case, so the later existence check speaks for this
        // case alone.
        unlink(dir.file("out").c_str());
        ASSERT_EQ(open(cabwriter::encode_store({Record{}, record(c.offset, c.size)}, "0123456789", 1)), 0);
        char* buf = nullptr;
        int len = -7;
        EXPECT_EQ(store_file_get_content(&cab, "c", "f", &buf, &len, nullptr), -1) << c.what;
        EXPECT_EQ(buf, nullptr) << c.what;
        EXPECT_EQ(len, -7) << c.what;
        EXPECT_EQ(content("c", "f"), "<-1>") << c.what;
        EXPECT_EQ(store_file_extract(nullptr, &cab, "c", "f", dir.file("out").c_str()), -1) << c.what;
        EXPECT_EQ(access(dir.file("out").c_str(), F_OK), -1) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << log();
    }
    // The last byte of the data area is still inside.
    ASSERT_EQ(open(cabwriter::encode_store({Record{}, record(9, 1)}, "0123456789", 1)), 0);
    EXPECT_EQ(content("c", "f"), "9");
}

// A name is refused when it is absolute or when one whole path component is "..". Dots that are
// part of a longer component, as in "..a" or "a/..b", are fine, and a doubled slash does not hide
// a "..".
TEST(StoreHelpers, SafeNames)
{
    struct Case { const char* name; bool safe; };
    const Case cases[] = {
        {"a", true},      {"a/b/c.sh", true}, {"..a", true},     {"a..", true},   {"a/..b", true},
        {"", false},      {"/a", false},      {"..", false},     {"../a", false}, {"a/..", false},
        {"a/../b", false}, {"a//../b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(store_is_safe_name(c.name), c.safe) << c.name;
    EXPECT_FALSE(store_is_safe_name(nullptr));
}

TEST(StoreHelpers, UnpackAndBoundedReads)
{
    const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(unpack_i64(bytes), 0x0102030405060708LL);
    const unsigned char all[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The value is signed, so eight 0xFF bytes give -1, the index that marks an empty store.
    EXPECT_EQ(unpack_i64(all), -1);
    EXPECT_EQ(unpack_i64(nullptr), 0);

    TempDir dir;
    write_file(dir.file("f"), "abcdefgh");
    FILE* f = std::fopen(dir.file("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4];
    // The last buffer byte is reserved for a terminator, yet 4 is returned: "abcd" is read and the
    // "d" is then overwritten. The file position has moved past it, so the next read starts at
    // "e".
    EXPECT_EQ(store_read_bytes(buf, sizeof buf, 1, 100, f), 4u);  // capped at the buffer size
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(buf[3], '\0');
    char big[16];
    // Filling the buffer first makes the string comparison prove that a terminator was written
    // right after the four bytes read.
    std::memset(big, 'x', sizeof big);
    EXPECT_EQ(store_read_bytes(big, sizeof big, 1, 16, f), 4u);  // only four bytes are left
    EXPECT_STREQ(big, "efgh");
    EXPECT_EQ(store_read_bytes(nullptr, 4, 1, 4, f), 0u);
    std::fclose(f);
}

}  // namespace
