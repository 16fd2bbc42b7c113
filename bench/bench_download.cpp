// Download throughput of the download queue beside curl, on one loopback HTTP server in the same
// run: one 1 GiB file (curl -s -o, one process) and 1,000 files of 10 KiB (curl --parallel over
// one reused connection). Engine and curl take turns, five runs each; the best time counts. The engine's records
// carry SHA-256 checksums, as those of a product file list do.
//
// Usage: bench_download [large-MiB] [small-count] [nosum]   (defaults 1024, 1000, checksums on)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "downloadmanager.h"
#include "env.h"
#include "log.h"
#include "loopback_server.h"
#include "session.h"
#include "webchannel.h"

namespace {

using Clock = std::chrono::steady_clock;

// system() returns a wait status with the exit code in its second byte, so exit 3 arrives as 768
// and the shift gives 3 again. A result of -1 means that the command was not started, and it
// passes through unshifted.
int shell(const std::string& command)
{
    int status = system(command.c_str());
    return status == -1 ? -1 : status >> 8;
}

// Best times of two runs taken in turns (a, b, a, b ...), so that both see the same load of the
// machine. {-1, -1} when a run fails.
std::pair<double, double> best_in_turns(const std::function<bool()>& prepare, const std::function<bool()>& a,
                                        const std::function<bool()>& b, int rounds = 5)
{
    // Starting values larger than any real duration, so the first round replaces them.
    double best[2] = {1e30, 1e30};
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            // Runs before every single run, not once a round, and outside the clock: neither side
            // finds files left by the other, and the clean-up is not charged to it.
            if (!prepare())
                return {-1, -1};
            auto start = Clock::now();
            if (!(which == 0 ? a() : b()))
                return {-1, -1};
            best[which] = std::min(best[which], std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    return {best[0], best[1]};
}

// Fills the file from one 1 MiB block written again and again, so memory use does not grow with
// the file. The last write is cut to what remains: 10 KiB becomes one write of 10,240 bytes, and 0
// bytes leave an empty file.
void write_pattern(const std::string& file, size_t bytes, unsigned seed)
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    std::ofstream out(file, std::ios::binary);
    for (size_t done = 0; done < bytes; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
}

// The engine's side of each comparison: one session and one output folder, reused by all runs.
struct Engine {
    session_t session;
    std::string out;

    bool fetch(const std::vector<DownloadManager::FileToDownload>& records)
    {
        // The queue is static and outlives a run, so it is emptied first; otherwise records of the
        // previous round would be fetched again. Queueing counts as engine time, just as reading
        // the config file counts as curl's.
        DownloadManager::clearQueue();
        for (const DownloadManager::FileToDownload& r : records)
            DownloadManager::enqueueFile(r, out, nullptr);
        return DownloadManager::execute(&session, 0);
    }
};

// Turns the two times into MiB/s; a ratio above 1 means that the engine was faster. A failed pair
// arrives as -1 and -1, which prints negative speeds beside a ratio of 1.
void print(const char* what, double bytes, double engine, double curl)
{
    double e = bytes / engine / 1048576.0;
    double c = bytes / curl / 1048576.0;
    printf("%-44s engine %8.1f MiB/s  curl %8.1f MiB/s  ratio %.3f\n", what, e, c, e / c);
}

} // namespace

int main(int argc, char** argv)
{
    // The arguments go by position, so "nosum" is seen only after both numbers.
    size_t large_mib = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 1024;
    int small_count = argc > 2 ? atoi(argv[2]) : 1000;
    bool checksums = !(argc > 3 && std::string(argv[3]) == "nosum");
    const size_t small_size = 10 * 1024;

    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench_download.XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable pointer into the string.
    if (!mkdtemp(&tmpl[0]))
        return 1;
    std::string dir = tmpl;
    std::string srv = dir + "/srv", out = dir + "/out";
    // mkdir makes one level at a time, so the parent has to come first.
    mkdir(srv.c_str(), 0755);
    mkdir((srv + "/small").c_str(), 0755);
    write_pattern(srv + "/large.bin", large_mib << 20, 7);
    for (int i = 0; i < small_count; ++i)
        write_pattern(srv + "/small/f" + std::to_string(i), small_size, static_cast<unsigned>(i));

    testsupport::HttpServer server;
    server.serve_dir(srv);

    // The log lies beside srv and out, not inside them, so the clean-up between runs does not
    // remove it.
    log_init((dir + "/engine.log").c_str(), nullptr);
    Engine engine;
    engine.out = out;
    env_init(&engine.session);
    env_set_string(&engine.session, "silent", "1");
    env_set_string(&engine.session, "KEST_ENV_QUIET", "1");
    // The global points into a local of main, which lives until the program's end and so outlasts
    // every fetch.
    g_session = &engine.session;
    webChannel = QORUSecureWebChannelCreate();
    webChannel->initialize(0);

    // Builds a queue record for one served file. URL and disk path are joined without a separator,
    // so rel must be empty or end in a slash: "small/" and "f7" give "/small/f7".
    auto record = [&](const std::string& rel, const std::string& name, size_t size) {
        DownloadManager::FileToDownload r;
        r.m_url = server.url("/" + rel + name);
        r.m_filename = name;
        r.m_subdirname = rel;
        r.m_size = static_cast<int64_t>(size);
        if (checksums) {
            // Computed from the served file while the records are built, before any clock starts.
            r.m_cksum = webchannel_file_digest(srv + "/" + rel + name, "sha256");
            r.m_cksum_alg = "sha256";
        }
        return r;
    };
    std::vector<DownloadManager::FileToDownload> large = {record("", "large.bin", large_mib << 20)};
    std::vector<DownloadManager::FileToDownload> small;
    for (int i = 0; i < small_count; ++i)
        small.push_back(record("small/", "f" + std::to_string(i), small_size));

    // Recreates the small subfolder as well, because curl's output option does not create folders
    // by itself.
    auto clean = [&] { return shell("rm -rf '" + out + "' && mkdir -p '" + out + "/small'") == 0; };
    std::string curl_large = "curl -s -o '" + out + "/large.bin' '" + server.url("/large.bin") + "'";
    std::string config = dir + "/small.cfg";
    {
        // The inner scope closes the stream, so the whole config is on disk before curl reads it.
        // Each url line is followed by the output line that belongs to it.
        std::ofstream cfg(config);
        for (int i = 0; i < small_count; ++i)
            cfg << "url = \"" << server.url("/small/f" + std::to_string(i)) << "\"\noutput = \"" << out << "/small/f"
                << i << "\"\n";
    }
    // A limit of one transfer at a time lets curl reuse its connection. Its error text is dropped,
    // so a failure shows only in the exit code.
    std::string curl_small_one = "curl -s --no-progress-meter --parallel --parallel-max 1 -K '" + config + "' 2>/dev/null";
    std::string curl_small_many = "curl -s --no-progress-meter --parallel -K '" + config + "' 2>/dev/null";

    printf("loopback HTTP/1.1, %zu MiB file and %d files of %zu KiB, best of 5 in turns\n", large_mib, small_count,
           small_size / 1024);
    double large_bytes = static_cast<double>(large_mib << 20);
    // 1,000 files of 10,240 bytes are 10,240,000 bytes, about 9.8 MiB a run.
    double small_bytes = static_cast<double>(small_count) * static_cast<double>(small_size);

    auto large_times = best_in_turns(clean, [&] { return engine.fetch(large); }, [&] { return shell(curl_large) == 0; });
    print("large file, one transfer", large_bytes, large_times.first, large_times.second);

    auto small_times =
        best_in_turns(clean, [&] { return engine.fetch(small); }, [&] { return shell(curl_small_one) == 0; });
    print("small files, curl over one connection", small_bytes, small_times.first, small_times.second);
    // Set for the next comparison only; the call with nullptr has to come before the last one,
    // which lets curl run many transfers at once.
    webChannel->setOption(WEBCHANNEL_OPTION_PARALLEL, "1", 1);
    auto one_times =
        best_in_turns(clean, [&] { return engine.fetch(small); }, [&] { return shell(curl_small_one) == 0; });
    webChannel->setOption(WEBCHANNEL_OPTION_PARALLEL, nullptr, 1);
    print("  engine also over one connection", small_bytes, one_times.first, one_times.second);
    auto many_times =
        best_in_turns(clean, [&] { return engine.fetch(small); }, [&] { return shell(curl_small_many) == 0; });
    print("  curl --parallel with its default 50", small_bytes, many_times.first, many_times.second);

    // The queue is emptied while the channel still exists, and the global is cleared once the
    // channel is destroyed. Logging stops before the folder that holds the log is removed.
    DownloadManager::clearQueue();
    QORUSecureWebChannelDestroy(webChannel);
    webChannel = nullptr;
    log_disable();
    shell("rm -rf '" + dir + "'");
    return 0;
}
