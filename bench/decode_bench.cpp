// decode_envelope beside a bare walk of the same bytes (the floor: every value skipped, nothing
// interpreted) and nlohmann::json::from_msgpack (a generic decoder building a DOM), with the
// ratios printed at the end. Goals: at most 2 times the walk, at least 5 times faster than
// nlohmann on each payload.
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

#include "msgpack_writer.hpp"
#include "wire/messages.hpp"

namespace {

using tessary::MsgpackWriter;

// The widths these payloads were first written with: uint 16 up to 65535 and uint 64 above,
// where a typical encoder would pick uint 8 and uint 32.
MsgpackWriter& uint(MsgpackWriter& w, std::uint64_t value) {
    if (value < 128) {
        return w.uint(value);
    }
    if (value < 65536) {
        return w.uint16(static_cast<std::uint16_t>(value));
    }
    return w.uint64(value);
}

std::vector<std::uint8_t> bytes_of(MsgpackWriter& w) {
    const std::string bytes = w.take();
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> depth_payload() {
    MsgpackWriter w;
    uint(w.map(9).str("seq"), 1234567).str("type").str("depth").str("symbol").str("AAPL");
    uint(uint(w.str("position"), 3).str("operation"), 1).str("side").str("bid");
    uint(w.str("price").float64(187.25).str("size"), 300).str("exchange").str("NSDQ");
    return bytes_of(w);
}

std::vector<std::uint8_t> trade_payload() {
    MsgpackWriter w;
    uint(w.map(7).str("seq"), 1234568).str("type").str("trade").str("symbol").str("AAPL");
    w.str("time").str("2024-05-01 09:30:01.123").str("price").float64(187.3);
    uint(w.str("size"), 100).str("exchange").str("ARCA");
    return bytes_of(w);
}

std::vector<std::uint8_t> snapshot_payload() {
    MsgpackWriter w;
    uint(w.map(5).str("seq"), 1234569).str("type").str("snapshot").str("symbol").str("AAPL");
    for (const char* side : {"bids", "asks"}) {
        w.str(side).array(20);
        for (std::uint64_t i = 0; i < 20; ++i) {
            uint(w.map(5).str("position"), i).str("side").str(side[0] == 'b' ? "bid" : "ask");
            w.str("price").float64(187.0 +
                                   (side[0] == 'b' ? -0.01 : 0.01) * static_cast<double>(i));
            uint(w.str("size"), 100 + 10 * i).str("exchange").str("MM" + std::to_string(i % 7));
        }
    }
    return bytes_of(w);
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

// The floor any decoder pays: one pass over the bytes that finds where every value ends and
// skips it, interpreting nothing (no key is compared, no number converted, nothing copied).
// Returns the number of values seen, or 0 for bytes that are not one whole value.
std::size_t bare_walk(const std::vector<std::uint8_t>& data) {
    const std::uint8_t* p = data.data();
    const std::uint8_t* const end = p + data.size();
    std::size_t pending = 1;  // values still to skip, containers adding their elements
    std::size_t values = 0;
    const auto big_endian = [&](int bytes) {
        std::size_t n = 0;
        for (int i = 0; i < bytes; ++i) n = (n << 8) | p[i];
        p += bytes;
        return n;
    };
    while (pending > 0) {
        if (p >= end) return 0;
        const std::uint8_t b = *p++;
        --pending;
        ++values;
        std::size_t skip = 0;
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
        } else if (b >= 0xa0 && b <= 0xbf) {
            skip = b & 0x1f;
        } else if (b >= 0x80 && b <= 0x8f) {
            pending += 2 * (b & 0x0f);
        } else if (b >= 0x90 && b <= 0x9f) {
            pending += b & 0x0f;
        } else {
            switch (b) {
                case 0xcc:
                case 0xd0:
                    skip = 1;
                    break;
                case 0xcd:
                case 0xd1:
                    skip = 2;
                    break;
                case 0xca:
                case 0xce:
                case 0xd2:
                    skip = 4;
                    break;
                case 0xcb:
                case 0xcf:
                case 0xd3:
                    skip = 8;
                    break;
                case 0xd9:
                case 0xc4:
                    if (end - p < 1) return 0;
                    skip = big_endian(1);
                    break;
                case 0xda:
                case 0xc5:
                    if (end - p < 2) return 0;
                    skip = big_endian(2);
                    break;
                case 0xdb:
                case 0xc6:
                    if (end - p < 4) return 0;
                    skip = big_endian(4);
                    break;
                case 0xdc:
                    if (end - p < 2) return 0;
                    pending += big_endian(2);
                    break;
                case 0xdd:
                    if (end - p < 4) return 0;
                    pending += big_endian(4);
                    break;
                case 0xde:
                    if (end - p < 2) return 0;
                    pending += 2 * big_endian(2);
                    break;
                case 0xdf:
                    if (end - p < 4) return 0;
                    pending += 2 * big_endian(4);
                    break;
                default:
                    return 0;  // ext types do not occur in envelopes
            }
        }
        if (static_cast<std::size_t>(end - p) < skip) return 0;
        p += skip;
    }
    return p == end ? values : 0;
}

void bare_walk(benchmark::State& state, std::string_view name) {
    const auto& data = payload(name);
    if (bare_walk(data) == 0) {
        state.SkipWithError("payload is not one msgpack value");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        auto values = bare_walk(data);
        benchmark::DoNotOptimize(values);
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
BENCHMARK_CAPTURE(bare_walk, depth, "depth")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(decode_envelope, depth, "depth")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(nlohmann_from_msgpack, depth, "depth")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(bare_walk, trade, "trade")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(decode_envelope, trade, "trade")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(nlohmann_from_msgpack, trade, "trade")->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(bare_walk, snapshot_40, "snapshot")->MinWarmUpTime(0.2);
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
    // Five repetitions unless told otherwise, shown as their aggregates. The repetitions of all
    // benchmarks are interleaved: on a shared machine the speed changes from one second to the
    // next, and a ratio is only sound when both of its times saw the same conditions.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    const auto given = [&](std::string_view flag) {
        return std::any_of(args.begin(), args.end(), [&](const char* arg) {
            return std::string_view(arg).starts_with(flag);
        });
    };
    if (!given("--benchmark_repetitions")) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
    }
    if (!given("--benchmark_enable_random_interleaving")) {
        args.push_back(interleaving.data());
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\ndecode_envelope against the bare walk (goal: at most 2x) and against "
        "nlohmann::json::from_msgpack (goal: 5x or more ahead)\n");
    bool all_met = true;
    for (const char* name : {"depth", "trade", "snapshot_40"}) {
        const auto& times = reporter.times();
        const auto walk = times.find(std::string("bare_walk/") + name);
        const auto ours = times.find(std::string("decode_envelope/") + name);
        const auto theirs = times.find(std::string("nlohmann_from_msgpack/") + name);
        if (walk == times.end() || ours == times.end() || theirs == times.end()) {
            std::printf("  %-12s not measured\n", name);
            all_met = false;
            continue;
        }
        const double over_walk = ours->second / walk->second;
        const double ahead = theirs->second / ours->second;
        const bool met = over_walk <= 2.0 && ahead >= 5.0;
        all_met = all_met && met;
        std::printf(
            "  %-12s %5zu bytes  walk %8.1f ns  decode %8.1f ns (%4.2fx walk)  nlohmann "
            "%9.1f ns (%5.1fx)  %s\n",
            name, payload(name[0] == 's' ? "snapshot" : name).size(), walk->second, ours->second,
            over_walk, theirs->second, ahead, met ? "met" : "NOT MET");
        std::printf("RESULT decode_%s walk_ns=%.1f decode_ns=%.1f nlohmann_ns=%.1f\n", name,
                    walk->second, ours->second, theirs->second);
    }
    std::printf("  goal %s\n", all_met ? "met" : "not met");
    return 0;
}
