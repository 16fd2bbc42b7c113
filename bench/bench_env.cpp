// Property set, get and expansion on a session holding 5,000 properties. Every changing set writes
// one log line, so each benchmark runs twice: argument 1 logs to a real file, argument 0 runs with
// the log disabled; the difference is the cost of the log.
#include "env.h"
#include "log.h"
#include "session.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kProperties = 5000;

std::string name_of(int i)
{
    return "PROPERTY_" + std::to_string(i);
}

std::unique_ptr<session_t> make_session()
{
    auto session = std::make_unique<session_t>();
    env_init(session.get());
    for (int i = 0; i < kProperties; ++i)
        env_set_string_internal(&session->env, name_of(i), "value of property " + std::to_string(i), true);
    return session;
}

// Opens the log on a fresh file (argument 1) or disables it (argument 0).
class LogScope {
public:
    explicit LogScope(bool on)
    {
        log_disable();
        if (!on)
            return;
        char pattern[] = "/tmp/bench_env_log_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd < 0)
            return;
        ::close(fd);
        m_path = pattern;
        log_init(m_path.c_str(), nullptr);
    }
    ~LogScope()
    {
        if (_g_logging_state.file)
            std::fclose(_g_logging_state.file);
        log_disable();
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }
    // Keeps the file small between timed stretches.
    void trim(benchmark::State& state, int64_t iteration)
    {
        if (m_path.empty() || (iteration & 0xffff) != 0)
            return;
        state.PauseTiming();
        if (_g_logging_state.file) {
            std::fflush(_g_logging_state.file);
            if (ftruncate(fileno(_g_logging_state.file), 0) != 0)
                state.SkipWithError("cannot trim the log");
        }
        state.ResumeTiming();
    }

private:
    std::string m_path;
};

void BM_SetString(benchmark::State& state)
{
    auto session = make_session();
    LogScope log(state.range(0) != 0);
    int64_t n = 0;
    for (auto _ : state) {
        int i = static_cast<int>(n % kProperties);
        // Alternate the value so that every set is a real change (logged, handlers run).
        benchmark::DoNotOptimize(env_set_string(session.get(), name_of(i), (n / kProperties) % 2 ? "a" : "b"));
        log.trim(state, ++n);
    }
    state.SetItemsProcessed(n);
}

void BM_GetString(benchmark::State& state)
{
    auto session = make_session();
    LogScope log(state.range(0) != 0);
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(env_get_string(session.get(), name_of(static_cast<int>(n % kProperties))));
        ++n;
    }
    state.SetItemsProcessed(n);
}

void BM_ExpandOperand(benchmark::State& state)
{
    auto session = make_session();
    env_set_string_internal(&session->env, "INSTALL_DIR", "/opt/${PROPERTY_17}/bin", true);
    LogScope log(state.range(0) != 0);
    const std::string text = "${INSTALL_DIR}/${PROPERTY_1}/${PROPERTY_2500}/${PROPERTY_4999}&amp;${MISSING}";
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(expand_operand(session.get(), text, false));
        ++n;
    }
    state.SetItemsProcessed(n);
}

// A property whose value refers to itself four times, as a package document, an answer file or a
// dump can set it: each pass of an unbounded expansion would multiply the text by four.
void BM_ExpandSelfReference(benchmark::State& state)
{
    auto session = make_session();
    env_set_string_internal(&session->env, "A", "${A}${A}${A}${A}", true);
    LogScope log(state.range(0) != 0);
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(expand_operand(session.get(), std::string("${A}"), true));
        log.trim(state, ++n);
    }
    state.SetItemsProcessed(n);
}

// Nine properties, each of eight references to the next: no loop, but 8^9 references in all,
// which the bound on the work of one expansion stops.
void BM_ExpandFanOut(benchmark::State& state)
{
    auto session = make_session();
    for (int i = 0; i < 9; ++i) {
        const std::string next = "${F" + std::to_string(i + 1) + "}";
        env_set_string_internal(&session->env, "F" + std::to_string(i), next + next + next + next + next + next + next + next,
                                true);
    }
    env_set_string_internal(&session->env, "F9", "x", true);
    LogScope log(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(expand_operand(session.get(), std::string("${F0}"), true));
}

} // namespace

BENCHMARK(BM_SetString)->Arg(1)->Arg(0);
BENCHMARK(BM_GetString)->Arg(1)->Arg(0);
BENCHMARK(BM_ExpandOperand)->Arg(1)->Arg(0);
BENCHMARK(BM_ExpandSelfReference)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpandFanOut)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
