// The RPM file reader: header values from hand-made images (every value type, damaged headers)
// and from packages built by rpmbuild (long scriptlets, arrays, payload compressions), and the
// payload read in place or copied out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileops.h"
#include "rpm_check.h"
#include "rpm_extract.h"
#include "rpm_build.h"
#include "test_support.h"
#include "tree_fixture.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

void put32(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((v >> shift) & 0xff);
}

struct IndexEntry {
    uint32_t tag;
    uint32_t type;
    uint32_t offset;
    uint32_t count;
};

std::string header(const std::vector<IndexEntry>& index, const std::string& store, uint32_t entries_claimed = ~0u,
                   uint32_t store_claimed = ~0u)
{
    std::string out = "\x8e\xad\xe8\x01";
    out.append(4, '\0');
    put32(out, entries_claimed == ~0u ? uint32_t(index.size()) : entries_claimed);
    put32(out, store_claimed == ~0u ? uint32_t(store.size()) : store_claimed);
    for (const IndexEntry& e : index) {
        put32(out, e.tag);
        put32(out, e.type);
        put32(out, e.offset);
        put32(out, e.count);
    }
    return out + store;
}

// A package image: lead, a signature header holding tag 1000 as INT32 (as real signatures do),
// padding to eight bytes, the main header and the payload.
std::string image(const std::string& main, const std::string& payload = "")
{
    std::string sig = header({{1000, RPM_INT32_TYPE, 0, 1}}, std::string("\0\0\0\x07\0", 5));
    std::string out(96, '\0');
    out += sig;
    out.append((8 - out.size() % 8) % 8, '\0');
    return out + main + payload;
}

struct Field {
    void* value = nullptr;
    int type = 0;
    int size = 0;
    ~Field() { std::free(value); }
    std::string text() const { return value ? std::string(static_cast<char*>(value)) : "<null>"; }
};

void get(const std::string& path, uint32_t tag, Field& f)
{
    f.value = rpm_get_field(path, tag, &f.type, &f.size);
}

} // namespace

TEST(RpmHeader, ValueTypesAndDamagedHeaders)
{
    const std::string long_text(20000, 'x');
    std::string store;
    store += std::string("/opt/a\0/opt/b\0", 14);        // 0: STRING_ARRAY
    store += std::string("Hello\0Hallo\0", 12);           // 14: I18NSTRING
    store += std::string("\0\0\x01\x02", 4);              // 26: INT32 258
    store += "Z";                                          // 30: CHAR
    store += long_text + '\0';                             // 31: long STRING
    const uint32_t unterminated = uint32_t(store.size());
    store += "abc";                                        // no zero byte before the end
    const std::string main = header({{1098, RPM_STRING_ARRAY_TYPE, 0, 2},
                                     {1004, RPM_I18NSTRING_TYPE, 14, 2},
                                     {1009, RPM_INT32_TYPE, 26, 1},
                                     {1010, RPM_CHAR_TYPE, 30, 1},
                                     {1024, RPM_STRING_TYPE, 31, 1},
                                     {1000, RPM_STRING_TYPE, 0, 1},
                                     {1000, RPM_STRING_TYPE, 14, 1},  // a second entry is never read
                                     {1011, RPM_NULL_TYPE, 0, 0},
                                     {1012, 7, 0, 3},  // BIN is not handed out
                                     {1013, RPM_STRING_TYPE, unterminated, 1},
                                     {1014, RPM_STRING_TYPE, uint32_t(-8), 1},
                                     {1015, RPM_INT32_TYPE, uint32_t(store.size() - 2), 1},
                                     {1016, RPM_STRING_ARRAY_TYPE, 0, 40}},
                                    store);
    TempDir tmp;
    const std::string good = tmp.file("good.rpm");
    write_file(good, image(main));

    struct Case {
        uint32_t tag;
        int type;
        int size;
        std::string text;
    };
    const Case cases[] = {
        {1098, 6, 13, "/opt/a\n/opt/b"},
        {1004, 6, 11, "Hello\nHallo"},
        {1024, 6, 20000, long_text},  // whole, however long
        {1000, 6, 6, "/opt/a"},       // first entry of the main header, not the signature's INT32
        {1011, 0, -1, "<null>"},
        {1012, -1, -1, "<null>"},
        {1013, -1, -1, "<null>"},  // runs to the end of the store
        {1014, -1, -1, "<null>"},  // before the store
        {1015, -1, -1, "<null>"},  // crosses the end of the store
        {1016, -1, -1, "<null>"},  // more strings than the store holds
        {4242, -1, -1, "<null>"},  // absent
    };
    for (const Case& c : cases) {
        Field f;
        get(good, c.tag, f);
        EXPECT_EQ(f.type, c.type) << c.tag;
        EXPECT_EQ(f.size, c.size) << c.tag;
        EXPECT_EQ(f.text(), c.text) << c.tag;
    }
    Field number;
    get(good, 1009, number);
    ASSERT_NE(number.value, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(number.value), 258);
    EXPECT_EQ(number.type, 4);
    EXPECT_EQ(number.size, 4);
    Field one;
    get(good, 1010, one);
    ASSERT_NE(one.value, nullptr);
    EXPECT_EQ(*static_cast<char*>(one.value), 'Z');
    EXPECT_EQ(one.type, 1);
    std::string text;
    EXPECT_TRUE(rpm_get_text(good, 1098, text));
    EXPECT_EQ(text, "/opt/a\n/opt/b");
    EXPECT_FALSE(rpm_get_text(good, 1009, text));  // not a text
    EXPECT_EQ(text, "");

    // Files that are no RPM package, or whose sizes point past their end: null, -1, -1.
    std::string bad_magic = image(main);
    bad_magic[96] = 'X';
    std::string huge_main = image(header({{1000, RPM_STRING_TYPE, 0, 1}}, std::string("n\0", 2), 0xffff, 0x7fffffff));
    std::string huge_sig = image(main);
    huge_sig[96 + 8] = '\x7f';
    const std::string files[] = {bad_magic, huge_main, huge_sig, image(main).substr(0, 200), "short", ""};
    for (const std::string& content : files) {
        write_file(tmp.file("bad.rpm"), content);
        Field f;
        get(tmp.file("bad.rpm"), 1000, f);
        EXPECT_EQ(f.value, nullptr);
        EXPECT_EQ(f.type, -1);
        EXPECT_EQ(f.size, -1);
    }
    Field missing;
    get(tmp.file("none.rpm"), 1000, missing);
    EXPECT_EQ(missing.type, -1);
}

TEST(RpmHeader, AKeptHeaderIsReadAnewWhenItsFileChanges)
{
    // While a keeper lives the header is read once, and again when its file was replaced, rewritten
    // (the modification time set back: the change time tells) or is gone; without a keeper every
    // call reads the file, even one rewritten within the same clock tick at the same size.
    const auto named = [](const std::string& name) {
        return image(header({{1000, RPM_STRING_TYPE, 0, 1}}, name + std::string(1, '\0')));
    };
    TempDir tmp;
    const std::string path = tmp.file("p.rpm");
    std::string text;
    write_file(path, named("first"));
    {
        const RpmHeaderKeeper keeper;
        ASSERT_TRUE(rpm_get_text(path, 1000, text));
        EXPECT_EQ(text, "first");

        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        write_file(path, named("other"));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_TRUE(rpm_get_text(path, 1000, text));
        EXPECT_EQ(text, "other");

        write_file(tmp.file("next.rpm"), named("moved"));
        ASSERT_EQ(rename(tmp.file("next.rpm").c_str(), path.c_str()), 0);
        ASSERT_TRUE(rpm_get_text(path, 1000, text));
        EXPECT_EQ(text, "moved");
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_FALSE(rpm_get_text(path, 1000, text));
    }
    write_file(path, named("again"));
    ASSERT_TRUE(rpm_get_text(path, 1000, text));
    EXPECT_EQ(text, "again");
    std::FILE* same = std::fopen(path.c_str(), "r+");
    ASSERT_NE(same, nullptr);
    const std::string rewritten = named("AGAIN");
    ASSERT_EQ(std::fwrite(rewritten.data(), 1, rewritten.size(), same), rewritten.size());
    std::fclose(same);
    ASSERT_TRUE(rpm_get_text(path, 1000, text));
    EXPECT_EQ(text, "AGAIN");
}

TEST(RpmHeader, NullOutParameterStopsTheProgram)
{
    int size = 0;
    EXPECT_DEATH(rpm_get_field("x.rpm", 1000, nullptr, &size), "type != __null");
}

TEST(RpmHeader, BuildingBlocks)
{
    const unsigned char bytes[] = {0, 0, 1, 2, 0, 0, 0, 5};
    EXPECT_EQ(buf2i(bytes, -1), 258u);
    EXPECT_EQ(buf2i(bytes, 3), 5u);

    TempDir tmp;
    write_file(tmp.file("f"), std::string("xxab\0cd\0\x80\0\0\x01Q", 13));
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(tmp.file("f").c_str(), "rb"), std::fclose);
    ASSERT_TRUE(f);
    std::fseek(f.get(), 3, SEEK_SET);
    std::unique_ptr<char, void (*)(void*)> joined(extract_string(f.get(), 2, 0, 2), std::free);
    ASSERT_TRUE(joined);
    EXPECT_STREQ(joined.get(), "ab\ncd");
    EXPECT_EQ(std::ftell(f.get()), 3);  // position restored
    std::unique_ptr<int32_t, void (*)(void*)> number(extract_int32(f.get(), 8, 0), std::free);
    ASSERT_TRUE(number);
    EXPECT_EQ(*number, int32_t(0x80000001));
    std::unique_ptr<char, void (*)(void*)> one(extract_char(f.get(), 10, 2), std::free);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, 'Q');
    EXPECT_EQ(extract_string(f.get(), 2, 0, 5), nullptr);  // the fifth runs into the end of the file
    EXPECT_EQ(extract_string(f.get(), 2, -3, 1), nullptr);  // before the start
    EXPECT_EQ(extract_int32(f.get(), 11, 0), nullptr);
}

TEST(RpmPayload, CopiedOutOrOpenedInPlace)
{
    TempDir tmp;
    const std::string main = header({{1000, RPM_STRING_TYPE, 0, 1}}, std::string("n\0", 2));
    std::string gzip_head("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    gzip_head += std::string(5000, 'g');
    const std::string xz_head = std::string("\xfd" "7zXZ\0\0\0\0\0", 10) + "rest";
    struct Case {
        std::string payload;
        std::string copied;
    };
    std::string forced = gzip_head;
    forced[8] = '\x02';
    const Case cases[] = {
        {gzip_head, forced},                   // gzip with extra flags 0: declared maximum compression
        {xz_head, xz_head},                    // other compressions are copied unchanged
        {std::string("\x1f\x8b\x08\0", 4), std::string("\x1f\x8b\x08\0", 4)},  // shorter than 9 bytes
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string rpm = tmp.file("p.rpm");
        write_file(rpm, image(main, c.payload));
        ASSERT_EQ(rpm_get_archive(rpm, tmp.file("out")), 0);
        EXPECT_EQ(read_file(tmp.file("out")), c.copied);
        unique_fd fd;
        ASSERT_EQ(rpm_open_payload(rpm, fd), 0);
        std::string rest;
        char buf[4096];
        for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;)
            rest.append(buf, size_t(n));
        EXPECT_EQ(rest, c.payload);
    }
    EXPECT_EQ(rpm_get_archive("", tmp.file("out")), -1);
    EXPECT_EQ(rpm_get_archive(tmp.file("p.rpm"), ""), -1);
    write_file(tmp.file("not.rpm"), "plain text, no package");
    EXPECT_EQ(rpm_get_archive(tmp.file("not.rpm"), tmp.file("out")), -1);
    unique_fd fd;
    EXPECT_EQ(rpm_open_payload(tmp.file("not.rpm"), fd), -1);
    EXPECT_FALSE(fd.ok());
    // A link planted at the output name is not written through.
    testsupport::plant_link(tmp.file("planted"), tmp.file("victim"));
    EXPECT_EQ(rpm_get_archive(tmp.file("p.rpm"), tmp.file("planted")), -1);
    EXPECT_EQ(read_file(tmp.file("victim")), "keep");
}

// Packages from rpmbuild: what the reader gets equals what the rpm tool reports.
TEST(RpmHeader, PackagesBuiltByRpmbuild)
{
    TempDir tmp;
    std::string long_script;
    for (int i = 0; long_script.size() < 25000; ++i)
        long_script += "echo \"line " + std::to_string(i) + " of a long scriptlet\"\n";
    long_script += "exit 0";
    for (const char* compressor : {"gzip", "xz", "zstd"}) {
        SCOPED_TRACE(compressor);
        testsupport::RpmSpec spec;
        spec.name = std::string("pkg") + compressor;
        spec.prefix = "/opt/a";
        spec.files = {{"f", "one\n"}};
        spec.payload = compressor;
        spec.extra_preamble = "Prefix: /opt/b\n";
        spec.extra_install = "mkdir -p %{buildroot}/opt/b && echo two > %{buildroot}/opt/b/g\n";
        spec.extra_files = {"/opt/b"};
        spec.scriptlets = {{"post", long_script, "\"/bin/sh -e\""}, {"preun", "echo bye", ""}};
        const std::string work = tmp.file(compressor);
        std::string log;
        const std::string rpm = testsupport::build_rpm(spec, work, &log);
        ASSERT_FALSE(rpm.empty()) << log;

        auto query = [&](const std::string& format) {
            const std::string out = work + "/query";
            testsupport::run_shell("rpm -qp --qf '" + format + "' '" + rpm + "' >'" + out + "' 2>/dev/null");
            return read_file(out);
        };
        std::string value;
        EXPECT_TRUE(rpm_get_text(rpm, RPMTAG_NAME, value));
        EXPECT_EQ(value, spec.name);
        EXPECT_TRUE(rpm_get_text(rpm, RPMTAG_PREFIXES, value));
        EXPECT_EQ(value, "/opt/a\n/opt/b");
        EXPECT_TRUE(rpm_get_text(rpm, RPMTAG_POSTIN, value));
        EXPECT_GT(value.size(), 20000u);
        EXPECT_EQ(value, query("%{POSTIN}"));
        EXPECT_TRUE(rpm_get_text(rpm, RPMTAG_POSTINPROG, value));
        EXPECT_EQ(value, "/bin/sh\n-e");
        EXPECT_FALSE(rpm_get_text(rpm, RPMTAG_PREIN, value));

        compression_info info;
        EXPECT_EQ(get_compression_info(rpm, info), 0);
        EXPECT_EQ(info.format, "cpio");
        EXPECT_EQ(info.compressor, compressor);
        EXPECT_EQ(info.flags, query("%{PAYLOADFLAGS}"));

        // The payload copy decompresses to what rpm2cpio gives.
        ASSERT_EQ(rpm_get_archive(rpm, work + "/payload"), 0);
        const std::string tool = std::string(compressor) == "gzip" ? "gzip" : compressor;
        ASSERT_EQ(testsupport::run_shell(tool + " -dc <'" + work + "/payload' >'" + work + "/mine.cpio' && rpm2cpio '" +
                                         rpm + "' >'" + work + "/ref.cpio'"),
                  0);
        EXPECT_EQ(read_file(work + "/mine.cpio"), read_file(work + "/ref.cpio"));
    }
}

namespace {

uint32_t get32(const std::string& file, long at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void set32(std::string& file, long at, uint32_t value)
{
    std::string bytes;
    put32(bytes, value);
    file.replace(size_t(at), 4, bytes);
}

// The offset in the file of the first index entry with `tag` of the header whose index begins at
// `index` and has `entries` entries; -1 when it has none.
long entry_of(const std::string& file, long index, uint32_t entries, uint32_t tag)
{
    for (uint32_t i = 0; i < entries; ++i)
        if (get32(file, index + 16 * long(i)) == tag)
            return index + 16 * long(i);
    return -1;
}

} // namespace

// A package is checked whole before the engine unpacks it: its lead and headers hold together and
// the digests it carries match. Damage anywhere a digest or the structure covers is refused, as the
// rpm tool refuses it (rpm -K); damage the rpm tool passes (the lead's name, the signature header's
// reserved space) passes. Crafted headers whose digests were computed again meet the structure
// check alone.
TEST(RpmCheck, PackagesThatDoNotHoldTogetherOrDoNotMatchTheirDigestsAreRefused)
{
    TempDir tmp;
    testsupport::RpmSpec spec;
    spec.files = {{"bin/tool", std::string(30000, 't') + "\n"}, {"etc/tool.conf", "conf\n"}};
    spec.extra_install = "head -c 200000 /dev/urandom > %{buildroot}/opt/demo/bin/noise\n";
    spec.extra_files = {"/opt/demo/bin/noise"};
    std::string log;
    const std::string built = testsupport::build_rpm(spec, tmp.file("build"), &log);
    ASSERT_FALSE(built.empty()) << log;
    testsupport::RpmParts parts;
    ASSERT_TRUE(testsupport::rpm_parts(built, parts));
    const std::string original = read_file(built);
    const uint32_t sig_entries = get32(original, 104);
    const uint32_t main_entries = get32(original, parts.main + 8);
    // Where the value of an entry lies in the file.
    const auto sig_value = [&](const std::string& file, uint32_t tag) {
        const long at = entry_of(file, 112, sig_entries, tag);
        return at < 0 ? -1 : 112 + 16 * long(sig_entries) + long(int32_t(get32(file, at + 8)));
    };
    using Edit = std::function<void(std::string&)>;
    const auto overwrite = [](long at) {
        return [at](std::string& file) { file.replace(size_t(at), 21, std::string(21, 'X')); };
    };
    // Field 0 tag, 1 type, 2 offset, 3 count of the main header's entry with `tag`.
    const auto main_field = [&](uint32_t tag, int field, uint32_t value) {
        return [&, tag, field, value](std::string& file) {
            const long at = entry_of(file, parts.index, main_entries, tag);
            ASSERT_GE(at, 0) << tag;
            set32(file, at + 4 * field, value);
        };
    };
    struct Case {
        const char* what;
        Edit edit;
        bool reseal;      // the digests computed again afterwards
        const char* why;  // part of the reason; null: the package passes
        // The rpm tool passes it: it takes a payload digest as SHA256 whatever algorithm the header names.
        bool rpm_passes = false;
    };
    const Case cases[] = {
        {"untouched", [](std::string&) {}, false, nullptr},
        {"the lead's name", overwrite(20), false, nullptr},
        {"the signature header's reserved space",
         [&](std::string& file) { overwrite(sig_value(file, 1008) + 100)(file); }, false, nullptr},
        {"the lead's magic", overwrite(0), false, "no RPM lead"},
        {"the lead's format version", [](std::string& file) { file[4] = 9; }, false, "format version 9"},
        {"the lead's signature type", [](std::string& file) { file[79] = 1; }, false, "signature type 1"},
        {"the signature header's intro", overwrite(96 + 2), false, "signature header does not begin"},
        {"the signature header's index", overwrite(112 + 16 + 4), false, "signature header's index entry 1"},
        {"its SHA256 header digest",
         [&](std::string& file) { file[size_t(sig_value(file, 273))] ^= 1; }, false, "header digest (SHA256)"},
        {"its SHA1 header digest", [&](std::string& file) { file[size_t(sig_value(file, 269))] ^= 1; }, false,
         "header digest (SHA1)"},
        {"its MD5 digest", [&](std::string& file) { file[size_t(sig_value(file, 1004))] ^= 1; }, false,
         "MD5 digest"},
        {"no digest of its header",
         [&](std::string& file) {
             for (uint32_t tag : {269u, 273u, 1004u})
                 set32(file, entry_of(file, 112, sig_entries, tag), 9000 + tag);
         },
         false, "carries no digest"},
        {"the main header's index", overwrite(parts.index + (parts.data - parts.index) * 3 / 4), false, ""},
        {"the main header's data", overwrite(parts.data + (parts.payload - parts.data) * 3 / 4), false, ""},
        {"the start of the payload", overwrite(parts.payload + 10), false, "payload digest does not match"},
        {"the middle of the payload", overwrite((parts.payload + parts.end) / 2), false,
         "payload digest does not match"},
        {"the end of the payload", overwrite(parts.end - 30), false, "payload digest does not match"},
        {"a byte more", [](std::string& file) { file += 'X'; }, false, "payload digest does not match"},
        {"cut short in its payload", [&](std::string& file) { file.resize(size_t(parts.end - 100)); }, false,
         "payload digest does not match"},
        {"cut short in its main header", [&](std::string& file) { file.resize(size_t(parts.data + 8)); }, false,
         "ends inside its main header"},
        // Crafted: the digests match what was changed.
        {"a value's offset past the data", main_field(1000, 2, 0x7fff0000), true, "main header's index entry"},
        {"a negative offset", main_field(1004, 2, 0xfffffff0), true, "main header's index entry"},
        {"an array's count beyond its strings", main_field(1098, 3, 1000000), true, "main header's index entry"},
        {"an unknown type", main_field(1000, 1, 42), true, "main header's index entry"},
        {"a name that is a number", main_field(1000, 1, 4), true, "main header's index entry"},
        {"an INT32 at an odd offset", main_field(1009, 2, 3), true, "main header's index entry"},
        {"values that overlap", main_field(1001, 2, 0), true, "main header's index entry"},
        {"a region entry of 17 bytes", [&](std::string& file) { set32(file, parts.index + 12, 17); }, true,
         "main header's region entry is damaged"},
        {"a region trailer that covers part of the index",
         [&](std::string& file) { set32(file, parts.payload - 16 + 8, uint32_t(-16)); }, true,
         "main header's region does not cover it whole"},
        {"an intro that claims more entries", [&](std::string& file) { set32(file, parts.main + 8, 0x100); }, true,
         "main header"},
        {"an intro that claims less data",
         [&](std::string& file) { set32(file, parts.main + 12, uint32_t(parts.payload - parts.data - 20)); }, true,
         "main header"},
        {"a payload digest by an unknown algorithm",
         [&](std::string& file) {
             const long at = entry_of(file, parts.index, main_entries, 5093);
             ASSERT_GE(at, 0);
             set32(file, parts.data + long(get32(file, at + 8)), 77);
         },
         true, "names no algorithm", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = original;
        c.edit(file);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        const std::string path = tmp.file("case.rpm");
        write_file(path, file);
        if (c.reseal) {
            ASSERT_TRUE(testsupport::rpm_reseal(path));
        }
        std::string why;
        EXPECT_EQ(rpm_check_package_file(path, why), c.why ? -1 : 0) << why;
        if (c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_FALSE(why.empty());
        }
        EXPECT_EQ(testsupport::run_shell("rpm -K '" + path + "' >/dev/null 2>&1") == 0, c.why == nullptr || c.rpm_passes)
            << "the rpm tool's verdict differs";
    }
}
