// The gzip inflater: igzip and zlib give the same bytes as gzip itself for every kind of stream
// gzip and tar make, and a stream igzip cannot finish is inflated again by zlib from its start,
// without handing out a byte twice.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "fileops.h"
#include "gzip_inflate.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Bytes that compress partly: text lines with numbers, and noise from a fixed generator.
std::string sample_data(std::size_t size)
{
    std::string data;
    unsigned state = 12345;
    while (data.size() < size) {
        state = state * 1103515245u + 12345u;
        if (state & 0x100000u)
            data += "line " + std::to_string(state % 1000) + " of the sample\n";
        else
            for (int i = 0; i < 64; ++i)
                data += char((state >> (i % 24)) & 0xff);
    }
    data.resize(size);
    return data;
}

struct Inflated {
    std::string bytes;
    ssize_t last = 0;  // the last read's result: 0 at the end, -1 on failure
    std::string error;
    GzipEngine engine = GzipEngine::Igzip;
};

// Everything the inflater hands out for the stream that begins at `start` in `file`.
Inflated inflate_file(const std::string& file, off_t start, GzipEngine first)
{
    Inflated out;
    unique_fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.ok()) << file;
    GzipInflater inflater(fd.get(), start, first);
    const void* data = nullptr;
    while ((out.last = inflater.read(&data)) > 0)
        out.bytes.append(static_cast<const char*>(data), std::size_t(out.last));
    out.error = inflater.error();
    out.engine = inflater.engine();
    return out;
}

} // namespace

TEST(GzipInflate, BothInflatersGiveWhatGzipGives)
{
    TempDir tmp;
    const std::string text = sample_data(3 << 20);
    write_file(tmp.file("data"), text);
    write_file(tmp.file("small"), "a short member\n");
    write_file(tmp.file("empty"), "");
    ASSERT_EQ(run_shell("cd '" + tmp.path() + "' && gzip -9 -c data >data.gz && gzip -1 -c small >small.gz && "
                        "gzip -c empty >empty.gz && gzip -c -n <data >noname.gz && "
                        "mkdir tree && cp data small tree/ && tar -czf tree.tgz tree"),
              0);
    const std::string data_gz = read_file(tmp.file("data.gz"));
    const std::string small_gz = read_file(tmp.file("small.gz"));
    struct Case {
        const char* name;
        std::string file;  // the stream, after `prefix`
        std::string expected;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"one member with its name", data_gz, text, ""},
        {"one member from a pipe, no name", read_file(tmp.file("noname.gz")), text, ""},
        {"an empty member", read_file(tmp.file("empty.gz")), "", ""},
        {"members in a row", small_gz + data_gz + small_gz, "a short member\n" + text + "a short member\n", ""},
        {"bytes after the last member", small_gz + std::string(512, '\0') + "trailing", "a short member\n", ""},
        {"inside a larger file", small_gz, "a short member\n", std::string(1000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp.file("stream"), c.prefix + c.file);
        for (GzipEngine engine : {GzipEngine::Igzip, GzipEngine::Zlib}) {
            const Inflated got = inflate_file(tmp.file("stream"), off_t(c.prefix.size()), engine);
            EXPECT_EQ(got.last, 0) << got.error;
            EXPECT_EQ(got.engine, engine);  // no fall-back for a sound stream
            EXPECT_TRUE(got.bytes == c.expected) << got.bytes.size() << " bytes instead of " << c.expected.size();
        }
    }
    // A tar archive inflated either way is the same archive, so it makes the same files.
    const std::string tar_gz = tmp.file("tree.tgz");
    EXPECT_TRUE(inflate_file(tar_gz, 0, GzipEngine::Igzip).bytes == inflate_file(tar_gz, 0, GzipEngine::Zlib).bytes);
    EXPECT_GT(inflate_file(tar_gz, 0, GzipEngine::Igzip).bytes.size(), text.size());
}

TEST(GzipInflate, StreamIgzipCannotFinishGoesToZlib)
{
    TempDir tmp;
    const std::string text = sample_data(2 << 20);
    write_file(tmp.file("data"), text);
    ASSERT_EQ(run_shell("gzip -6 -c '" + tmp.file("data") + "' >'" + tmp.file("data.gz") + "'"), 0);
    const std::string whole = read_file(tmp.file("data.gz"));

    // Cut in the middle: igzip hands out what it can, then zlib starts again and goes on after the
    // bytes already handed out; what comes out is the data's beginning, once.
    write_file(tmp.file("cut.gz"), whole.substr(0, whole.size() / 2));
    Inflated got = inflate_file(tmp.file("cut.gz"), 0, GzipEngine::Igzip);
    EXPECT_EQ(got.last, -1);
    EXPECT_EQ(got.engine, GzipEngine::Zlib);
    EXPECT_EQ(got.error, "truncated gzip input");
    EXPECT_GT(got.bytes.size(), text.size() / 4);
    EXPECT_TRUE(text.compare(0, got.bytes.size(), got.bytes) == 0) << "not the data's beginning";

    // A wrong check value: every byte comes out once, and zlib's verdict stands.
    std::string bad_crc = whole;
    bad_crc[bad_crc.size() - 8] ^= 0x55;
    write_file(tmp.file("crc.gz"), bad_crc);
    got = inflate_file(tmp.file("crc.gz"), 0, GzipEngine::Igzip);
    EXPECT_EQ(got.last, -1);
    EXPECT_EQ(got.engine, GzipEngine::Zlib);
    EXPECT_EQ(got.error, "gzip decompression failed: incorrect data check");
    EXPECT_TRUE(got.bytes == text);

    // Damaged deflate data fails on both.
    std::string damaged = whole;
    for (std::size_t i = 1000; i < 1100; ++i)
        damaged[i] = char(i);
    write_file(tmp.file("damaged.gz"), damaged);
    got = inflate_file(tmp.file("damaged.gz"), 0, GzipEngine::Igzip);
    EXPECT_EQ(got.last, -1);
    EXPECT_EQ(got.engine, GzipEngine::Zlib);
    EXPECT_NE(got.error.find("gzip decompression failed: "), std::string::npos) << got.error;
}

TEST(GzipInflate, MemberHeads)
{
    const struct {
        std::string head;
        bool member;
    } cases[] = {
        {std::string("\x1f\x8b\x08\x00", 4), true},
        {std::string("\x1f\x8b\x08\x1f", 4), true},   // text, crc, extra, name, comment
        {std::string("\x1f\x8b\x08\x20", 4), false},  // a reserved flag
        {std::string("\x1f\x8b\x07\x00", 4), false},  // not deflate
        {std::string("\x1f\x8b\x08", 3), false},
        {std::string("\xfd" "7zXZ", 5), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GzipInflater::starts_member(c.head.data(), c.head.size()), c.member) << c.head.size();
}
