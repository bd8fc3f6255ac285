// Microbenchmarks of the plugin scanner on generated plugins: the cut of a whole file into objects,
// and the name reading of the objects the patch run reads names from.

#include "bench/plugin_gen.h"
#include "lib/patcher/plugin_scanner.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

namespace {

const std::vector<std::uint8_t>& plugin(int sizeMib)
{
    static std::map<int, std::vector<std::uint8_t>> plugins;
    auto& bytes = plugins[sizeMib];
    if (bytes.empty()) {
        GenOptions options;
        options.sizeMib = sizeMib;
        bytes = generatePlugin(options).bytes;
    }
    return bytes;
}

void getObjectsListOfPlugin(benchmark::State& state)
{
    const auto& bytes = plugin(int(state.range(0)));
    std::size_t objects = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> content = bytes;
        state.ResumeTiming();
        ObjectsList list = getObjectsList(std::move(content));
        objects = list.size();
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["objects"] = double(objects);
}
BENCHMARK(getObjectsListOfPlugin)->Arg(16)->Arg(100)->Unit(benchmark::kMillisecond);

// Text dense in tag fragments and capitals: the worst case for a scanner that filters on letters.
void getObjectsListOfCapitals(benchmark::State& state)
{
    std::vector<std::uint8_t> bytes(std::size_t(state.range(0)) << 20);
    std::uint64_t x = 1;
    static constexpr char letters[] = "ACDEFGHILMNOPRSTW_";
    for (auto& b : bytes) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b = std::uint8_t(letters[(x >> 33) % (sizeof letters - 1)]);
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> content = bytes;
        state.ResumeTiming();
        benchmark::DoNotOptimize(getObjectsList(std::move(content)).size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(getObjectsListOfCapitals)->Arg(16)->Unit(benchmark::kMillisecond);

// getName of every CELL and FRMR object, as a run that rewrites every reference calls it.
void getNameOfCellsAndReferences(benchmark::State& state)
{
    ObjectsList list = getObjectsList(plugin(16));
    std::vector<std::span<const std::uint8_t>> named;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto object = list[i];
        if (object.size() >= 4 && (std::memcmp(object.data(), "CELL", 4) == 0 || std::memcmp(object.data(), "FRMR", 4) == 0))
            named.push_back(object);
    }
    for (auto _ : state)
        for (auto object : named)
            benchmark::DoNotOptimize(getName(object));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(named.size()));
}
BENCHMARK(getNameOfCellsAndReferences)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
