// Coexistence matching: the rule walk (coex_init) over N installed packages and R rules, for
// N = 500 ... 3,000 and R = 10 ... 30, so that the cost per item and rule shows whether it stays
// flat (linear in items x rules). Beside it:
//   - BM_BareRegexec: the same number of POSIX regexec calls with precompiled patterns, the floor
//     any matcher of these rules pays;
//   - BM_CompilePerItem: what matching costs when each item compiles the rule's pattern afresh;
//   - BM_RpmListing: the walk with the rpm kind, whose listing filters its kept rpm lines by each
//     rule before matching (the lines and items are laid out in memory; no rpm tool runs);
//   - BM_GrepWholeRun: the standard tool doing the matching: grep -E over a file of the package
//     names, once per rule (a whole run, processes included).
// The log is disabled: one line per match is the engine's normal output and is timed elsewhere.
#include <benchmark/benchmark.h>
#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coex.h"
#include "contents.h"
#include "contents_rpm.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "xml.h"

#include "../tests/support/table_provider.h"

namespace {

std::string package_id(int i)
{
    return "pkg" + std::to_string(i % 97) + "-tools-" + std::to_string(i) + "-1.0-1.x86_64";
}

ContentsItem* make_item(int i)
{
    auto* item = new ContentsItem();
    item->m_name = "pkg" + std::to_string(i % 97) + "-tools";
    item->m_file = package_id(i) + ".rpm";
    item->m_summary = "Product " + std::to_string(i % 50);
    item->m_location = "/opt/product" + std::to_string(i % 50);
    item->m_version = "1.0.1";
    return item;
}

// Rule k: a pattern that matches about one package in a hundred, or nothing (so that most items
// are looked at by every rule); every third rule names products, every fifth is exact.
std::string rule_pattern(int k)
{
    if (k % 5 == 4)
        return "pkg" + std::to_string(k) + "-tools-" + std::to_string(k) + "-1.0-1.x86_64.rpm";
    if (k % 3 == 2)
        return "ProductName:^Product " + std::to_string(1000 + k) + "$";
    return "^pkg" + std::to_string(k) + "-tools-[0-9]+-1\\.0";
}

// The package file names of BM_CoexWalk's items.
std::vector<std::string> package_files(int items)
{
    std::vector<std::string> names;
    for (int i = 0; i < items; ++i)
        names.push_back(package_id(i) + ".rpm");
    return names;
}

std::string rules(int count)
{
    std::string xml = "<coex>";
    for (int k = 0; k < count; ++k) {
        xml += "<filter rpm_name=\"" + rule_pattern(k) + "\"" + (k % 5 == 4 ? " exact=\"yes\"" : "") + ">";
        xml += std::string("<action uninstall=\"") + (k % 2 ? "optional" : "required") + "\"/></filter>";
    }
    return xml + "</coex>";
}

struct Fixture {
    explicit Fixture(int items, int rule_count, ContentsProvider* provider)
    {
        log_disable();
        env_init(&session);
        provider->m_session = &session;
        session.providers.push_back(provider);
        for (int i = 0; i < items; ++i)
            provider->m_contents.push_back(make_item(i));
        session.coex.count = -1;
        xml_parse(rules(rule_count).c_str(), &session.coex);
    }
    ~Fixture()
    {
        xml_free_doc(&session.coex);
        for (ContentsProvider* provider : session.providers)
            provider->m_session = nullptr;
        session.providers.clear();
    }
    void unclaim()
    {
        for (ContentsItem* item : *session.providers[0]->contents())
            item->m_state = 0;
    }
    session_t session;
};

void report(benchmark::State& state, int items, int rule_count)
{
    const double pairs = static_cast<double>(items) * rule_count;
    state.counters["pairs"] = pairs;
    // Seconds per item and rule: the time of one pass divided by items x rules.
    state.counters["per_pair"] =
        benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Times whole walks, each over unclaimed items.
void time_walks(benchmark::State& state, Fixture& f, int items, int rule_count)
{
    for (auto _ : state) {
        state.PauseTiming();
        f.unclaim();
        state.ResumeTiming();
        benchmark::DoNotOptimize(coex_init(&f.session));
    }
    report(state, items, rule_count);
}

void BM_CoexWalk(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    const int rule_count = static_cast<int>(state.range(1));
    auto* provider = new TableProvider("memory");
    std::unique_ptr<TableProvider> owner(provider);
    Fixture f(items, rule_count, provider);
    time_walks(state, f, items, rule_count);
}
BENCHMARK(BM_CoexWalk)
    ->ArgsProduct({{500, 1000, 2000, 3000}, {10, 20, 30}})
    ->Unit(benchmark::kMillisecond);

void BM_RpmListing(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    const int rule_count = 30;
    auto* provider = new ContentsProviderRpm();
    std::unique_ptr<ContentsProviderRpm> owner(provider);
    Fixture f(items, rule_count, provider);
    env_set_string(&f.session, "INSTALL_MODE", "RPM");
    for (int i = 0; i < items; ++i) {
        provider->m_rpmLines.push_back(package_id(i));
        provider->m_rpmLines.push_back("Product " + std::to_string(i % 50));
    }
    time_walks(state, f, items, rule_count);
}
BENCHMARK(BM_RpmListing)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_BareRegexec(benchmark::State& state)
{
    const int items = 3000, rule_count = 30;
    const std::vector<std::string> names = package_files(items);
    std::vector<regex_t> compiled(rule_count);
    for (int k = 0; k < rule_count; ++k)
        regcomp(&compiled[k], rule_pattern(k).c_str(), REG_EXTENDED | REG_NOSUB);
    for (auto _ : state)
        for (int k = 0; k < rule_count; ++k)
            for (const std::string& name : names)
                benchmark::DoNotOptimize(regexec(&compiled[k], name.c_str(), 0, nullptr, 0));
    for (regex_t& re : compiled)
        regfree(&re);
    report(state, items, rule_count);
}
BENCHMARK(BM_BareRegexec)->Unit(benchmark::kMillisecond);

void BM_CompilePerItem(benchmark::State& state)
{
    const int items = 3000, rule_count = 30;
    const std::vector<std::string> names = package_files(items);
    for (auto _ : state)
        for (int k = 0; k < rule_count; ++k)
            for (const std::string& name : names) {
                regex_t re;
                if (regcomp(&re, rule_pattern(k).c_str(), REG_EXTENDED | REG_NOSUB) == 0) {
                    benchmark::DoNotOptimize(regexec(&re, name.c_str(), 0, nullptr, 0));
                    regfree(&re);
                }
            }
    report(state, items, rule_count);
}
BENCHMARK(BM_CompilePerItem)->Unit(benchmark::kMillisecond);

void BM_GrepWholeRun(benchmark::State& state)
{
    const int items = 3000, rule_count = 30;
    char folder[] = "/tmp/bench_coex_XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string names = std::string(folder) + "/names";
    {
        std::ofstream out(names);
        for (const std::string& name : package_files(items))
            out << name << "\n";
    }
    std::string script;
    for (int k = 0; k < rule_count; ++k)
        if (k % 3 != 2)
            script += "grep -E" + std::string(k % 5 == 4 ? "x" : "") + " -c '" + rule_pattern(k) + "' " + names +
                      " >/dev/null;";
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(script.c_str()));
    std::remove(names.c_str());
    rmdir(folder);
    report(state, items, rule_count);
}
BENCHMARK(BM_GrepWholeRun)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
