// Package store reads and extraction against libarchive on a tar archive of the same files.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../tools/cabwriter.h"
#include "store.h"

namespace {

// Writes the same files twice, as a package store and as a tar, so that both sides read equal
// names and bytes. The names list keeps the order of adding and drives the store benchmarks, which
// look files up by name.
struct Fixture {
    std::string dir;
    std::string store_path;
    std::string tar_path;
    std::vector<std::string> names;

    Fixture(int files, size_t size) {
        char tmpl[] = "/tmp/bench_store.XXXXXX";
        dir = mkdtemp(tmpl);
        store_path = dir + "/install.cab";
        tar_path = dir + "/files.tar";
        cabwriter::StoreBuilder builder;
        archive* tar = archive_write_new();
        // Restricted pax writes plain ustar headers unless an entry needs an extension, so these
        // short names cost no extra header blocks.
        archive_write_set_format_pax_restricted(tar);
        archive_write_open_filename(tar, tar_path.c_str());
        for (int i = 0; i < files; ++i) {
            // File 123 becomes "dir3/file123", filled with the letter t (123 % 26 = 19). 500 files
            // spread evenly, 50 to each of ten folders; the tar gets no entries for the folders
            // themselves.
            const std::string name = "dir" + std::to_string(i % 10) + "/file" + std::to_string(i);
            const std::string content(size, static_cast<char>('a' + i % 26));
            names.push_back(name);
            // The folder name given here is part of the lookup: the reading benchmarks must pass
            // the same one.
            builder.add("_internal_", name, content, "644");
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name.c_str());
            // The tar header precedes the data and records its length, so the size has to be set
            // before the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_write_header(tar, entry);
            archive_write_data(tar, content.data(), content.size());
            archive_entry_free(entry);
        }
        // Closing writes the end of the archive, so the tar is complete before a benchmark opens
        // it.
        archive_write_close(tar);
        archive_write_free(tar);
        // Record 0 is a placeholder; the reader never extracts it.
        const std::string image = builder.build();
        FILE* out = std::fopen(store_path.c_str(), "wb");
        std::fwrite(image.data(), 1, image.size(), out);
        std::fclose(out);
    }
    // The extraction folders of all benchmarks lie under dir, so this one command removes them
    // too. For the shared static fixture it runs at program exit.
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// Built on the first call and shared by all benchmarks: 500 files of 4,096 bytes, 2,048,000 bytes
// of content. Each benchmark calls it ahead of its timed loop, so building is not measured.
Fixture& fixture() {
    static Fixture f(500, 4096);
    return f;
}

void BM_StoreReadAll(benchmark::State& state) {
    Fixture& f = fixture();
    cab_t cab;
    // The header is read once, outside the loop, so only the lookups and content reads are timed.
    store_read_header(nullptr, &cab, f.store_path.c_str());
    for (auto _ : state) {
        size_t total = 0;
        for (const std::string& name : f.names) {
            std::string content;
            store_file_get_content(&cab, "_internal_", name.c_str(), content, nullptr);
            total += content.size();
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_StoreReadAll)->Unit(benchmark::kMillisecond);

void BM_TarReadAll(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        // A tar is read as a stream from front to back, so each pass has to open it anew; unlike
        // in the store's read benchmark, opening is part of the time.
        archive* a = archive_read_new();
        archive_read_support_format_all(a);
        archive_read_support_filter_all(a);
        archive_read_open_filename(a, f.tar_path.c_str(), 1 << 16);
        archive_entry* entry;
        size_t total = 0;
        // Both loops end on the return value: the inner one at 0, the end of an entry's data, the
        // outer one at anything but ARCHIVE_OK, which includes the end of the archive.
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            la_ssize_t n;
            while ((n = archive_read_data(a, buffer.data(), buffer.size())) > 0) total += n;
        }
        archive_read_free(a);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_TarReadAll)->Unit(benchmark::kMillisecond);

// Opening and closing the store are timed here, to match the tar variant. Every pass writes to the
// same paths, so passes after the first meet existing files.
void BM_StoreOpenAndExtractAll(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.dir + "/out_store";
    for (auto _ : state) {
        cab_t cab;
        store_read_header(nullptr, &cab, f.store_path.c_str());
        for (const std::string& name : f.names)
            store_file_extract(nullptr, &cab, "_internal_", name.c_str(), (out + "/" + name).c_str());
        store_close(&cab);
    }
}
BENCHMARK(BM_StoreOpenAndExtractAll)->Unit(benchmark::kMillisecond);

void BM_TarExtractAll(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.dir + "/out_tar";
    for (auto _ : state) {
        archive* a = archive_read_new();
        archive_read_support_format_all(a);
        archive_read_support_filter_all(a);
        archive_read_open_filename(a, f.tar_path.c_str(), 1 << 16);
        archive* disk = archive_write_disk_new();
        // The stored mode is applied as it is, without the umask, and paths with ".." or through
        // symbolic links are refused. These checks on each entry are part of the measured time.
        archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS);
        archive_entry* entry;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            // The joined path is a new string, complete before the entry's own name is replaced.
            archive_entry_set_pathname(entry, (out + "/" + archive_entry_pathname(entry)).c_str());
            if (archive_write_header(disk, entry) == ARCHIVE_OK) {
                const void* block;
                size_t size;
                la_int64_t offset;
                // Each block points into the reader's own buffer and is good only until the next
                // read, so it is written at once, at its offset.
                while (archive_read_data_block(a, &block, &size, &offset) == ARCHIVE_OK)
                    archive_write_data_block(disk, block, size, offset);
            }
            // Completes the current file before the next header is taken.
            archive_write_finish_entry(disk);
        }
        archive_write_free(disk);
        archive_read_free(a);
    }
}
BENCHMARK(BM_TarExtractAll)->Unit(benchmark::kMillisecond);

// The tar command, as a package build script would run it.
void BM_TarCommandExtractAll(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.dir + "/out_tarcmd";
    // tar's -C needs an existing folder; it is made once, outside the timing. Each pass then
    // includes starting a shell and tar.
    std::system(("mkdir -p '" + out + "'").c_str());
    const std::string command = "tar -xf '" + f.tar_path + "' -C '" + out + "'";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_TarCommandExtractAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
