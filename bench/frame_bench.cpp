// One frame of the main screen: draw_frame into a 200 x 60 buffer with a 1000-row book shown
// at depth 50, a full tape (200 trades), a full price history (300 prices) and the chart on.
// Goal: at most 500 us per frame, 0.5 % of the 100 ms input wait.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "tui/frame.hpp"
#include "tui/state.hpp"
#include "widgets/buffer.hpp"

namespace {

using namespace tessary;

SharedState full_state() {
    SharedStateOptions options;
    options.symbol = "ABAT";
    options.depth = 50;
    options.chart_enabled = true;
    options.luld_enabled = true;
    SharedState state = make_shared_state(options, std::make_shared<std::atomic<bool>>(true));
    std::mt19937_64 random(7);
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", ""};
    {
        auto book = state.order_book->lock();
        for (int i = 0; i < 1000; ++i) {
            bool bid = i % 2 == 0;
            // 500 rows a side over about 120 price levels, so levels have several sources.
            double offset = static_cast<double>(random() % 120) * 0.01;
            double price = bid ? 10.00 - offset : 10.01 + offset;
            book->apply_update(DepthUpdate{
                exchanges[random() % 8], price, static_cast<std::int64_t>(100 + random() % 5000),
                i / 2, bid ? BookSide::Bid : BookSide::Ask, DepthOperation::Insert});
        }
    }
    for (int i = 0; i < 300; ++i) {
        double price = 10.0 + static_cast<double>(random() % 200) * 0.005;
        if (i >= 100) {
            state.trades->lock()->push_back(
                TradePrint{"09:30:01", exchanges[i % 7], price, 100 + i});
        }
        state.price_history->lock()->push_back(price);
    }
    state.volume->set(1234567);
    state.vwap->set(10.25);
    state.luld_upper->set(11.0);
    state.luld_lower->set(9.0);
    state.luld_connected->store(true);
    state.contract->set(ContractSummary{"Acme Battery Corp", "Energy", "Batteries"});
    return state;
}

// The book changes before every frame, so each frame also takes a statistics sample.
void BM_DrawFrameBookChanged(benchmark::State& state) {
    SharedState shared = full_state();
    widgets::Buffer frame(widgets::Rect{0, 0, 200, 60});
    std::uint64_t last_count = 0;
    PressureSnapshot snapshot;
    std::int64_t size = 100;
    for (auto _ : state) {
        shared.order_book->lock()->apply_update(
            DepthUpdate{"NSDQ", 10.00, ++size, 0, BookSide::Bid, DepthOperation::Update});
        draw_frame(frame, shared, last_count, snapshot, UiMode::Normal{});
        benchmark::DoNotOptimize(frame.cell(0, 0));
    }
}
BENCHMARK(BM_DrawFrameBookChanged)->Unit(benchmark::kMicrosecond);

// An idle book: the previous statistics are shown again; a popup is drawn on top.
void BM_DrawFrameIdleWithPopup(benchmark::State& state) {
    SharedState shared = full_state();
    widgets::Buffer frame(widgets::Rect{0, 0, 200, 60});
    std::uint64_t last_count = 0;
    PressureSnapshot snapshot;
    UiMode mode = UiMode::Settings{"127.0.0.1", "7497", "key", SettingsField::Host};
    for (auto _ : state) {
        draw_frame(frame, shared, last_count, snapshot, mode);
        benchmark::DoNotOptimize(frame.cell(0, 0));
    }
}
BENCHMARK(BM_DrawFrameIdleWithPopup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
