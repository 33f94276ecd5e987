// The order book, its display levels and the pressure statistics.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "model/book.hpp"
#include "model/stats.hpp"

// Counts every allocation of the process, so a benchmark can report allocations per operation.
namespace {
// Plain, not atomic: the benchmarks run on one thread, and a locked add would skew the timings.
thread_local std::uint64_t g_allocations = 0;
}  // namespace

// Out of line, so that the compiler does not pair an inlined malloc with a free it cannot match.
[[gnu::noinline]] void* counted_allocate(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void counted_release(void* p) noexcept {
    std::free(p);
}

void* operator new(std::size_t size) {
    return counted_allocate(size);
}
void* operator new[](std::size_t size) {
    return counted_allocate(size);
}
void operator delete(void* p) noexcept {
    counted_release(p);
}
void operator delete[](void* p) noexcept {
    counted_release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_release(p);
}

namespace tessary {
namespace {

const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", ""};

// Mixed traffic over 1000 positions per side: about 40% updates, 30% inserts, 30% deletes.
std::vector<DepthUpdate> make_traffic(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<DepthUpdate> updates;
    updates.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        DepthUpdate update;
        const auto roll = random() % 10;
        update.operation = roll < 4   ? DepthOperation::Update
                           : roll < 7 ? DepthOperation::Insert
                                      : DepthOperation::Delete;
        update.side = random() % 2 == 0 ? BookSide::Bid : BookSide::Ask;
        update.position = static_cast<std::int32_t>(random() % 1000);
        update.price = 100.0 + 0.01 * static_cast<double>(random() % 2000);
        update.size = 100 * static_cast<std::int64_t>(1 + random() % 50);
        update.exchange = kExchanges[random() % 8];
        updates.push_back(std::move(update));
    }
    return updates;
}

void BM_ApplyUpdate(benchmark::State& state) {
    const std::vector<DepthUpdate> traffic = make_traffic(1 << 16, 7);
    OrderBook book("BENCH");
    for (const DepthUpdate& update : traffic) {
        book.apply_update(update);
    }
    std::size_t i = 0;
    const std::uint64_t allocations_before = g_allocations;
    for (auto _ : state) {
        book.apply_update(traffic[i]);
        i = (i + 1) & (traffic.size() - 1);
    }
    state.counters["allocs_per_update"] =
        benchmark::Counter(static_cast<double>(g_allocations - allocations_before) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ApplyUpdate);

// One side of `rows` rows at consecutive positions, priced one cent apart with about one price
// in five shared by two rows, as a deep book from several exchanges looks. With `shuffled`, the
// prices are dealt to the positions in random order, so the book's visit order says nothing
// about the price order.
BookRows make_side(std::size_t rows, std::uint64_t seed, bool shuffled = false) {
    std::mt19937_64 random(seed);
    std::vector<std::size_t> ticks(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        ticks[i] = i - (i % 5 == 1 ? 1 : 0);
    }
    if (shuffled) {
        std::shuffle(ticks.begin(), ticks.end(), random);
    }
    BookRows side;
    side.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        side[static_cast<std::int32_t>(i)] =
            BookEntry{kExchanges[random() % 8], 100.0 - 0.01 * static_cast<double>(ticks[i]),
                      100 * static_cast<std::int64_t>(1 + random() % 50)};
    }
    return side;
}

// Depth 15 is the viewer's default display depth; depth equal to the row count shows every level.
void BM_AggregateLevels(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto depth = static_cast<std::size_t>(state.range(1));
    const BookRows side = make_side(rows, 11);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations;
        benchmark::DoNotOptimize(aggregate_levels(side, depth, true));
        allocations += g_allocations - before;
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["depth"] = static_cast<double>(depth);
    // A fixed handful per call, whatever the number of levels.
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AggregateLevels)
    ->ArgNames({"rows", "depth"})
    ->Args({10, 15})
    ->Args({100, 15})
    ->Args({1000, 15})
    ->Args({10, 10})
    ->Args({100, 100})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMicrosecond);

// The same books with the prices dealt to the positions in random order.
void BM_AggregateLevelsShuffled(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto depth = static_cast<std::size_t>(state.range(1));
    const BookRows side = make_side(rows, 11, true);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations;
        benchmark::DoNotOptimize(aggregate_levels(side, depth, true));
        allocations += g_allocations - before;
    }
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AggregateLevelsShuffled)
    ->ArgNames({"rows", "depth"})
    ->Args({1000, 15})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMicrosecond);

void BM_PressureStatsUpdate(benchmark::State& state) {
    const PriceLevels bids = aggregate_levels(make_side(40, 3), 20, true);
    const PriceLevels asks = aggregate_levels(make_side(40, 5), 20, false);
    const double best_bids[] = {100.00, 100.01, 100.01, 99.99, 100.02, 100.00, 99.98};
    PressureStats stats;
    std::size_t i = 0;
    // Counted around each call only, so that the benchmark loop's own bookkeeping is left out.
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations;
        benchmark::DoNotOptimize(stats.update(bids, asks, best_bids[i]));
        allocations += g_allocations - before;
        i = (i + 1) % std::size(best_bids);
    }
    state.counters["allocs_per_sample"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.counters["allocs_total"] = static_cast<double>(allocations);
}
BENCHMARK(BM_PressureStatsUpdate);

}  // namespace
}  // namespace tessary

BENCHMARK_MAIN();
