// Selection rules on generated product models of 500 and 2,000 components: selecting every visible
// component one by one (as the dialogs do) and all at once (a silent run's chosen components),
// unselecting them one by one (dependents dropped in cascades), and the select-all / unselect-all
// toggle. The model is configured once (dependency
// texts parsed into groups); each timed round starts from the same selection. The log goes to a
// real file, emptied between rounds, as in a run.
//
// Generated model: products of 50 components; each component has 0 to 3 dependency groups (1.5 on
// average), a group holds two alternatives one time in seven; a dependency names an earlier
// component of the same product four times in five, otherwise one of an earlier product; one
// dependency in 200 points forward, so a few cycles exist. 5% of the components are invisible, 2%
// mandatory and 2% conditional and invisible.
#include "log.h"
#include "session.h"
#include "tsd.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

constexpr int kPerProduct = 50;

class Model {
public:
    explicit Model(int components)
    {
        char pattern[] = "/tmp/bench_selection_XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        m_dir = pattern;
        m_log = m_dir + "/install.log";
        log_disable();
        log_init(m_log.c_str(), nullptr);

        session = std::make_unique<session_t>();
        env_init(session.get());
        session_init_cdata(session.get());
        session->tsd.m_session = session.get();
        env_set_string(session.get(), "MY_ARCH", "32e");
        build(components);
        session->tsd.configure();
        leaves = session->tsd.components();
    }
    ~Model()
    {
        for (Component* product : session->tsd.products())
            delete product;
        session->tsd.clearProducts();
        tsd_release_dependencies(session.get());
        log_disable();
        std::string command = "rm -rf '" + m_dir + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", m_dir.c_str());
    }

    // Sets every leaf's selection without rules.
    void reset(bool selected)
    {
        for (Component* leaf : leaves)
            leaf->setSelected(selected || leaf->m_mandatory != 0, false);
    }
    // Empties the log file between timed rounds.
    void trim_log()
    {
        if (_g_logging_state.file) {
            std::fflush(_g_logging_state.file);
            if (ftruncate(fileno(_g_logging_state.file), 0) != 0)
                std::abort();
        }
    }

    std::unique_ptr<session_t> session;
    std::vector<Component*> leaves;

private:
    void build(int components)
    {
        std::mt19937 random(20240611);
        auto chance = [&random](int percent) { return static_cast<int>(random() % 100) < percent; };
        const int products = (components + kPerProduct - 1) / kPerProduct;
        for (int p = 1; p <= products; ++p) {
            auto* product = new Component(session.get());
            product->m_name = "Product " + std::to_string(p);
            product->m_dependency_id = p;
            product->m_kind = 2;
            for (int j = 1; j <= kPerProduct && (p - 1) * kPerProduct + j <= components; ++j) {
                auto* leaf = new Component(session.get());
                const std::string abbr = "c" + std::to_string(p) + "_" + std::to_string(j);
                leaf->m_abbr = abbr;
                leaf->m_name = "Component " + abbr;
                leaf->m_kind = 2;
                leaf->m_dependency_id = j;
                leaf->m_platform = "QX32;MORVA64";
                leaf->m_rpm_file_dir = m_dir;
                leaf->m_nonrpm_product_code = abbr + ".rpm";
                leaf->m_size = 1 + static_cast<int>(random() % 200);
                std::FILE* file = std::fopen((m_dir + "/" + leaf->m_nonrpm_product_code).c_str(), "w");
                if (file)
                    std::fclose(file);
                const int kind = static_cast<int>(random() % 100);
                if (kind < 5) {
                    leaf->m_invisible = 1;
                } else if (kind < 7) {
                    leaf->m_mandatory = 1;
                } else if (kind < 9) {
                    leaf->m_conditional = true;
                    leaf->m_invisible = 1;
                }
                leaf->m_depend = dependencies(random, chance, p, j);
                product->addSubcomponent(leaf);
            }
            session->tsd.addProduct(product);
        }
    }

    template <typename Random, typename Chance>
    std::string dependencies(Random& random, Chance& chance, int product, int index)
    {
        std::string text;
        const int groups = static_cast<int>(random() % 4);
        for (int g = 0; g < groups; ++g) {
            const int alternatives = chance(14) ? 2 : 1;
            std::string group;
            for (int a = 0; a < alternatives; ++a) {
                int p = product;
                int j;
                if (chance(1) && chance(50)) {
                    j = index + 1 + static_cast<int>(random() % 5);  // forward: may close a cycle
                } else if (index > 1 && chance(80)) {
                    j = 1 + static_cast<int>(random() % (index - 1));
                } else if (product > 1) {
                    p = 1 + static_cast<int>(random() % (product - 1));
                    j = 1 + static_cast<int>(random() % kPerProduct);
                } else {
                    continue;
                }
                if (p == product && j == index)
                    continue;
                group += (group.empty() ? "" : "|") + std::to_string(p) + "." + std::to_string(j);
            }
            if (!group.empty())
                text += (text.empty() ? "" : ";") + group;
        }
        return text;
    }

    std::string m_dir;
    std::string m_log;
};

// Selects every visible component one by one, from an empty selection.
void BM_SelectEach(benchmark::State& state)
{
    Model model(static_cast<int>(state.range(0)));
    TSD& tsd = model.session->tsd;
    for (auto _ : state) {
        state.PauseTiming();
        model.reset(false);
        model.trim_log();
        state.ResumeTiming();
        for (Component* leaf : model.leaves)
            if (leaf->m_invisible == 0)
                tsd.selectUnselectComponent(leaf, 1, false);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A silent run's choice: kest_select_chosen_products with COMPONENTS "ALL", from an empty selection
// (every component selected through the rules, the conditional pass after each).
void BM_SelectChosen(benchmark::State& state)
{
    Model model(static_cast<int>(state.range(0)));
    env_set_string(model.session.get(), "COMPONENTS", "ALL");
    for (auto _ : state) {
        state.PauseTiming();
        model.reset(false);
        model.trim_log();
        state.ResumeTiming();
        kest_select_chosen_products(model.session.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Unselects every visible component one by one, from a full selection.
void BM_UnselectEach(benchmark::State& state)
{
    Model model(static_cast<int>(state.range(0)));
    TSD& tsd = model.session->tsd;
    for (auto _ : state) {
        state.PauseTiming();
        model.reset(true);
        model.trim_log();
        state.ResumeTiming();
        for (Component* leaf : model.leaves)
            if (leaf->m_invisible == 0)
                tsd.selectUnselectComponent(leaf, 0, false);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// kest_select_unselect_all twice: every product selected, then unselected.
void BM_Toggle(benchmark::State& state)
{
    Model model(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        model.reset(false);
        model.trim_log();
        state.ResumeTiming();
        kest_select_unselect_all(model.session.get());
        kest_select_unselect_all(model.session.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_SelectEach)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectChosen)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnselectEach)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Toggle)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
