// decode_envelope beside nlohmann::json::from_msgpack (a generic decoder building a DOM) on the
// same payloads, with the speed-up printed at the end. Goal: at least 5 times faster on each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wire/messages.hpp"

namespace {

// Just enough of a MessagePack writer to build the relay's envelopes.
class Writer {
  public:
    Writer& map(std::size_t entries) {
        header(entries, 0x80, 0xde);
        return *this;
    }
    Writer& array(std::size_t elements) {
        header(elements, 0x90, 0xdc);
        return *this;
    }
    Writer& str(std::string_view text) {
        if (text.size() < 32) {
            out_.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));
        } else {
            out_.push_back(0xd9);
            out_.push_back(static_cast<std::uint8_t>(text.size()));
        }
        out_.insert(out_.end(), text.begin(), text.end());
        return *this;
    }
    Writer& uint(std::uint64_t value) {
        if (value < 128) {
            out_.push_back(static_cast<std::uint8_t>(value));
        } else if (value < 65536) {
            out_.push_back(0xcd);
            big_endian(value, 2);
        } else {
            out_.push_back(0xcf);
            big_endian(value, 8);
        }
        return *this;
    }
    Writer& f64(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        out_.push_back(0xcb);
        big_endian(bits, 8);
        return *this;
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    void header(std::size_t count, std::uint8_t fix, std::uint8_t sixteen) {
        if (count < 16) {
            out_.push_back(static_cast<std::uint8_t>(fix | count));
        } else {
            out_.push_back(sixteen);
            big_endian(count, 2);
        }
    }
    void big_endian(std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> out_;
};

std::vector<std::uint8_t> depth_payload() {
    Writer w;
    w.map(9).str("seq").uint(1234567).str("type").str("depth").str("symbol").str("AAPL");
    w.str("position").uint(3).str("operation").uint(1).str("side").str("bid");
    w.str("price").f64(187.25).str("size").uint(300).str("exchange").str("NSDQ");
    return w.take();
}

std::vector<std::uint8_t> trade_payload() {
    Writer w;
    w.map(7).str("seq").uint(1234568).str("type").str("trade").str("symbol").str("AAPL");
    w.str("time").str("2024-05-01 09:30:01.123").str("price").f64(187.3);
    w.str("size").uint(100).str("exchange").str("ARCA");
    return w.take();
}

std::vector<std::uint8_t> snapshot_payload() {
    Writer w;
    w.map(5).str("seq").uint(1234569).str("type").str("snapshot").str("symbol").str("AAPL");
    for (const char* side : {"bids", "asks"}) {
        w.str(side).array(20);
        for (std::uint64_t i = 0; i < 20; ++i) {
            w.map(5).str("position").uint(i).str("side").str(side[0] == 'b' ? "bid" : "ask");
            w.str("price").f64(187.0 + (side[0] == 'b' ? -0.01 : 0.01) * static_cast<double>(i));
            w.str("size").uint(100 + 10 * i).str("exchange").str("MM" + std::to_string(i % 7));
        }
    }
    return w.take();
}

const std::vector<std::uint8_t>& payload(std::string_view name) {
    static const std::vector<std::uint8_t> depth = depth_payload();
    static const std::vector<std::uint8_t> trade = trade_payload();
    static const std::vector<std::uint8_t> snapshot = snapshot_payload();
    if (name == "depth") return depth;
    if (name == "trade") return trade;
    return snapshot;
}

void decode_envelope(benchmark::State& state, std::string_view name) {
    const auto& data = payload(name);
    if (!tessary::decode_envelope(data)) {
        state.SkipWithError("payload does not decode");
        return;
    }
    for (auto _ : state) {
        auto result = tessary::decode_envelope(data);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["payload_bytes"] = static_cast<double>(data.size());
}

void nlohmann_from_msgpack(benchmark::State& state, std::string_view name) {
    const auto& data = payload(name);
    for (auto _ : state) {
        auto json = nlohmann::json::from_msgpack(data);
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["payload_bytes"] = static_cast<double>(data.size());
}

// A warm-up before each measurement: the first benchmark otherwise pays for the processor
// leaving its idle state.
BENCHMARK_CAPTURE(decode_envelope, depth, "depth")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(nlohmann_from_msgpack, depth, "depth")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(decode_envelope, trade, "trade")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(nlohmann_from_msgpack, trade, "trade")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(decode_envelope, snapshot_40, "snapshot")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(nlohmann_from_msgpack, snapshot_40, "snapshot")->MinWarmUpTime(0.2);

// Prints as usual and keeps each run's time per iteration for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // With repetitions the median stands for the benchmark: this machine is shared, and one
    // slow repetition should not decide a ratio.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration) {
                times_.emplace(run.run_name.function_name, run.GetAdjustedCPUTime());
            } else if (run.aggregate_name == "median") {
                times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
    }
    const std::map<std::string, double>& times() const { return times_; }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions unless told otherwise, shown as their aggregates.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    if (std::none_of(args.begin(), args.end(), [](const char* arg) {
            return std::string_view(arg).starts_with("--benchmark_repetitions");
        })) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\ndecode_envelope against nlohmann::json::from_msgpack (goal: 5x or more)\n");
    bool all_met = true;
    for (const char* name : {"depth", "trade", "snapshot_40"}) {
        const auto ours = reporter.times().find(std::string("decode_envelope/") + name);
        const auto theirs = reporter.times().find(std::string("nlohmann_from_msgpack/") + name);
        if (ours == reporter.times().end() || theirs == reporter.times().end()) {
            std::printf("  %-12s not measured\n", name);
            all_met = false;
            continue;
        }
        const double ratio = theirs->second / ours->second;
        all_met = all_met && ratio >= 5.0;
        std::printf("  %-12s %5zu bytes  %10.1f ns vs %10.1f ns  %6.1fx %s\n", name,
                    payload(name[0] == 's' ? "snapshot" : name).size(), ours->second,
                    theirs->second, ratio, ratio >= 5.0 ? "met" : "NOT MET");
    }
    std::printf("  goal %s\n", all_met ? "met" : "not met");
    return 0;
}
