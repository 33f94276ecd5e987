// test label: concurrent
// The TWS client against the simulator and against a small scripted peer: the handshake and its
// refusals, dispatch by request id, cancellations, errors that end a request, contract details,
// and the end of every stream when the connection goes or turns malformed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "feed_test_support.hpp"
#include "log_capture.hpp"
#include "scripted_tws_peer.hpp"
#include "tws/client.hpp"
#include "tws/codec.hpp"
#include "tws_sim_process.hpp"
#include "wait.hpp"

namespace tessary::tws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace asio::experimental::awaitable_operators;

// Default bound for every wait in these tests: on simulator log lines, on captured logs, on
// `wait_until`, and the default timeout of `next`.
constexpr auto kWait = 10s;

// Builds the stock contract that every request in these tests uses: the given symbol, routed
// through SMART and priced in USD.
Contract stock(const std::string& symbol) {
    Contract c;
    c.symbol = symbol;
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Blocks the calling thread until `Client::connect` finishes on the runtime's executor. The client
// id defaults to 1100, which the expected log lines ("client_id=1100") and the `--used-ids 1100`
// refusal case depend on.
Result<Client> connect(Runtime& runtime, const std::string& address, std::int32_t id = 1100) {
    return runtime.block_on(Client::connect(runtime.executor(), address, id));
}

// Outcome of one bounded read. Each return in `next_within` sets exactly one of the three: an
// item, the end of the stream, or the timeout.
template <class Item>
struct Next {
    std::optional<Item> item;
    bool ended = false;
    bool timed_out = false;
};

template <class Item>
asio::awaitable<Next<Item>> next_within(Subscription<Item>& subscription,
                                        std::chrono::milliseconds timeout) {
    // The timer is started once, before the loop, so the timeout bounds the whole wait. Wakeups
    // that bring neither an item nor the end do not restart it.
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    for (;;) {
        // Queued items are taken before the end is checked. Items that arrived before a stream
        // ended are therefore still returned, and `drain` collects them before it sees the end.
        if (auto item = subscription.try_next()) {
            co_return Next<Item>{std::move(item), false, false};
        }
        if (subscription.ended()) {
            co_return Next<Item>{std::nullopt, true, false};
        }
        // Races the subscription's readiness against the timer; the awaitable `||` operator
        // cancels whichever loses. When readiness wins, the loop checks again, because a wakeup
        // need not carry an item.
        auto woke = co_await (subscription.ready() || timer.async_wait(asio::use_awaitable));
        // Index 1 of the variant is the timer's branch, so the full timeout passed without an item
        // or the end.
        if (woke.index() == 1) {
            co_return Next<Item>{std::nullopt, false, true};
        }
    }
}

// Blocks the calling thread on the runtime until one read finishes. The streams test calls it from
// three threads at once, each on its own subscription.
template <class Item>
Next<Item> next(Runtime& runtime, Subscription<Item>& subscription,
                std::chrono::milliseconds timeout = kWait) {
    return runtime.block_on(next_within(subscription, timeout));
}

// Reads items until the stream ends; fails the test when it does not end in time.
template <class Item>
std::vector<Item> drain(Runtime& runtime, Subscription<Item>& subscription) {
    std::vector<Item> items;
    for (;;) {
        auto got = next(runtime, subscription);
        // `ADD_FAILURE` does not abort the test, so the caller still gets the items read so far
        // and its own size checks still run.
        if (got.timed_out) {
            ADD_FAILURE() << "the stream did not end";
            return items;
        }
        if (got.ended) {
            return items;
        }
        items.push_back(std::move(*got.item));
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TwsClientHandshake, ConnectsAndReportsTheNegotiatedVersion) {
    // The simulator is capped at 177, while the client offers 100 to 178 (see the handshake line
    // below), so 177 is the version agreed on.
    TwsSimProcess sim({"--max-version", "177"});
    Runtime runtime(2);
    auto client = connect(runtime, sim.address(), 1234);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(client->server_version(), 177);
    EXPECT_EQ(client->client_id(), 1234);
    EXPECT_TRUE(client->is_open());
    ASSERT_TRUE(
        sim.wait_for_line("handshake min_version=100 max_version=178 options= conn=1", kWait));
    EXPECT_TRUE(
        sim.wait_for_line("request startApi version=2 client_id=1234 capabilities= conn=1", kWait));
    EXPECT_TRUE(sim.wait_for_line("connect client_id=1234 version=177 conn=1", kWait));

    // The signal is copied out before the client is moved into a scope and destroyed. That
    // destruction is what makes the simulator log a disconnect with reason=peer.
    const auto closed = client->closed_signal();
    { auto gone = std::move(*client); }
    EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1234 reason=peer conn=1", kWait));
    EXPECT_TRUE(wait_until([&] { return closed.should_stop(); }));
}

TEST(TwsClientHandshake, RefusalsCarryADisplayText) {
    const struct {
        std::vector<std::string> sim;
        std::vector<std::string> texts;
    } cases[] = {
        {{"--force-version", "175"}, {"175", "older than this client needs"}},
        {{"--force-version", "201"}, {"201", "does not speak"}},
        {{"--redirect", "10.1.2.3:4002"}, {"redirected", "10.1.2.3:4002"}},
        {{"--used-ids", "1100"},
         {"TWS error 326: ", "Unable to connect as the client id is already in use"}},
        {{"--close-on-start"}, {"early eof"}},
    };
    // Each case gets a fresh simulator and runtime, so one refusal cannot leak into the next.
    // Every listed text must appear in the error message.
    for (const auto& c : cases) {
        TwsSimProcess sim(c.sim);
        Runtime runtime(2);
        const auto client = connect(runtime, sim.address());
        // The first case that unexpectedly connects stops the whole test, since the error checks
        // that follow would be meaningless.
        ASSERT_FALSE(client) << c.sim.front();
        for (const auto& text : c.texts) {
            EXPECT_THAT(client.error().message, testing::HasSubstr(text)) << c.sim.front();
        }
    }
}

// No peer is involved: loopback port 1 is expected to refuse the connection, the second address
// lacks a port, and the third has a port that is not a number.
TEST(TwsClientHandshake, ConnectErrorsWithoutAPeer) {
    Runtime runtime(2);
    const struct {
        std::string address;
        std::string text;
    } cases[] = {
        {"127.0.0.1:1", "Failed to connect to TWS: "},
        {"127.0.0.1", "expected host:port"},
        {"127.0.0.1:x1", "the port is not a number"},
    };
    // One runtime serves all three cases, because each failure happens before any connection
    // exists.
    for (const auto& c : cases) {
        const auto client = connect(runtime, c.address);
        ASSERT_FALSE(client) << c.address;
        EXPECT_THAT(client.error().message, testing::HasSubstr(c.text)) << c.address;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TwsClientStreams, RequestsOverOneConnectionGetTheirOwnItemsAndCancelOnDrop) {
    // The simulator's `--rate 200` option. The runtime gets four threads because three threads
    // block in `next` at the same time.
    TwsSimProcess sim({"--rate", "200"});
    Runtime runtime(4);
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;

    // Request ids are handed out per connection in call order starting at 1, as the checks below
    // assert. The cancel lines later quote these ids.
    auto depth = client->request_market_depth(stock("ABAT"), 10, true);
    auto trades = client->request_tick_by_tick(stock("ABAT"), "AllLast", 0, false);
    auto ticks = client->request_market_data(stock("ABAT"), "233", false, false);
    ASSERT_TRUE(depth && trades && ticks);
    EXPECT_EQ(depth->request_id(), 1);
    EXPECT_EQ(trades->request_id(), 2);
    EXPECT_EQ(ticks->request_id(), 3);

    // The three are read by three threads at once; each sees only its own kind.
    std::size_t rows = 0, prints = 0, volume = 0, rt_volume = 0, other = 0;
    // A failed ASSERT inside the lambda returns only from the lambda. The thread then ends, and
    // the join below still completes.
    std::thread depth_reader([&] {
        while (rows < 50) {
            auto got = next(runtime, *depth);
            ASSERT_TRUE(got.item) << "depth";
            ASSERT_TRUE(std::holds_alternative<DepthRowL2>(*got.item));
            EXPECT_TRUE(std::get<DepthRowL2>(*got.item).smart_depth);
            ++rows;
        }
    });
    std::thread trade_reader([&] {
        while (prints < 20) {
            auto got = next(runtime, *trades);
            ASSERT_TRUE(got.item) << "trades";
            ASSERT_TRUE(std::holds_alternative<TradeTick>(*got.item));
            EXPECT_EQ(std::get<TradeTick>(*got.item).tick_type, 2);
            ++prints;
        }
    });
    // The main thread reads the third stream until it has at least three `TickSize` items of
    // tick_type 8 (counted as volume) and three `TickString` items of tick_type 48 (counted as
    // rt_volume). Every other item is counted in `other`.
    while (volume < 3 || rt_volume < 3) {
        auto got = next(runtime, *ticks);
        ASSERT_TRUE(got.item) << "ticks";
        if (const auto* size = std::get_if<TickSize>(&*got.item); size && size->tick_type == 8) {
            ++volume;
        } else if (const auto* text = std::get_if<TickString>(&*got.item);
                   text && text->tick_type == 48) {
            ++rt_volume;
        } else {
            ++other;
        }
    }
    depth_reader.join();
    trade_reader.join();
    EXPECT_GT(other, 0u) << "the ordinary ticks arrive too";

    { auto dropped = std::move(*depth); }
    // Destroying a moved-out subscription sends its cancel. The cancel quotes the request id and,
    // for depth, smart_depth=1, matching the `true` passed at request time. Each cancel is
    // confirmed before the next drop.
    ASSERT_TRUE(
        sim.wait_for_line("cancel cancelMktDepth version=1 req_id=1 smart_depth=1 conn=1", kWait));
    { auto dropped = std::move(*trades); }
    ASSERT_TRUE(sim.wait_for_line("cancel cancelTickByTickData req_id=2 conn=1", kWait));
    { auto dropped = std::move(*ticks); }
    ASSERT_TRUE(sim.wait_for_line("cancel cancelMktData version=2 req_id=3 conn=1", kWait));
    // The three cancels leave the connection itself open.
    EXPECT_TRUE(client->is_open());
}

TEST(TwsClientStreams, NoticesAndErrorsReachTheirRequestAndEndingErrorsEndIt) {
    // Simulator options that attach a notice (code 2152) to the depth stream and an error (code
    // 10189) to the trades stream. The volume option makes code 317 appear on the market-data
    // stream, as the reads below expect.
    TwsSimProcess sim({"--rate", "200", "--notice-for", "depth:2152:Exchange farm notice",
                       "--error-for", "trades:10189", "--end-stream", "volume:5:317"});
    Runtime runtime(2);
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;

    auto depth = client->request_market_depth(stock("ABAT"), 5, true);
    ASSERT_TRUE(depth);
    // The notice must be the first item, so it is queued ahead of the rows, and the depth row that
    // follows shows the notice did not end the stream.
    auto first = next(runtime, *depth);
    ASSERT_TRUE(first.item);
    ASSERT_TRUE(std::holds_alternative<Notice>(*first.item));
    EXPECT_EQ(std::get<Notice>(*first.item).code, 2152);
    EXPECT_EQ(std::get<Notice>(*first.item).message, "Exchange farm notice");
    auto row = next(runtime, *depth);
    ASSERT_TRUE(row.item);
    EXPECT_TRUE(std::holds_alternative<DepthRowL2>(*row.item)) << "the stream goes on";

    // 10189 refuses the request: the error, then the end; nothing to cancel afterwards.
    auto trades = client->request_tick_by_tick(stock("ABAT"), "AllLast", 0, false);
    ASSERT_TRUE(trades);
    // `drain` returning exactly one item means the error was delivered and then the stream ended,
    // with no data after it.
    const auto items = drain(runtime, *trades);
    ASSERT_EQ(items.size(), 1u);
    const auto& error = std::get<RequestError>(items.front());
    EXPECT_EQ(error.code, 10189);
    EXPECT_THAT(error.text, testing::StartsWith("TWS error 10189: "));
    { auto dropped = std::move(*trades); }

    // 317 is an error after which the stream continues, as far as TWS is concerned.
    auto ticks = client->request_market_data(stock("ABAT"), "233", false, false);
    ASSERT_TRUE(ticks);
    bool saw_317 = false;
    // At most 200 reads, each bounded by `kWait`, so a simulator that never sends 317 fails the
    // test instead of hanging it.
    for (int i = 0; i < 200 && !saw_317; ++i) {
        auto got = next(runtime, *ticks);
        ASSERT_TRUE(got.item);
        if (const auto* e = std::get_if<RequestError>(&*got.item)) {
            EXPECT_EQ(e->code, 317);
            saw_317 = true;
        }
    }
    EXPECT_TRUE(saw_317);
    // The stream is still open after the 317 error.
    EXPECT_FALSE(ticks->ended());
    // No cancel was sent when the trades subscription was dropped after its ending error, since
    // that request was already over.
    EXPECT_EQ(sim.count("cancel cancelTickByTickData"), 0u);
}

TEST(TwsClientStreams, ALostConnectionEndsEveryStream) {
    // With `--close-after 30`, the checks below expect at most 30 items across both streams before
    // the simulator closes the connection.
    TwsSimProcess sim({"--rate", "200", "--close-after", "30"});
    Runtime runtime(2);
    // Log capture starts before connecting, so the end-of-connection warning cannot be missed.
    LogCapture logs;
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;
    auto depth = client->request_market_depth(stock("ABAT"), 5, true);
    auto trades = client->request_tick_by_tick(stock("ABAT"), "AllLast", 0, false);
    ASSERT_TRUE(depth && trades);
    // The trades stream is drained only after depth has ended. Its items therefore have to remain
    // readable after the connection is gone.
    const auto rows = drain(runtime, *depth);
    const auto prints = drain(runtime, *trades);
    EXPECT_GT(rows.size() + prints.size(), 0u);
    EXPECT_LE(rows.size() + prints.size(), 30u);
    EXPECT_TRUE(logs.wait_for("WARN tessary::tws: TWS connection to " + sim.address() +
                                  " ended (client_id=1100): TWS closed the connection",
                              kWait));
    EXPECT_FALSE(client->is_open());
    // A request made after the connection ended fails at once with an error; no subscription is
    // created.
    const auto late = client->request_market_depth(stock("ABAT"), 5, true);
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error().message, testing::HasSubstr("Not connected to TWS"));
}

TEST(TwsClientContracts, RecordsUntilTheEndAndErrorsForUnknownSymbols) {
    // The simulator answers a contract-details request with two records.
    TwsSimProcess sim({"--two-contract-records"});
    Runtime runtime(2);
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;

    const Contract cafe = stock("CAFE");
    // Contract details are awaited as one answer that carries how many records came and the first
    // record in full.
    const auto records = runtime.block_on(client->request_contract_details(cafe));
    ASSERT_TRUE(records) << records.error().message;
    EXPECT_EQ(records->count, 2u);
    ASSERT_TRUE(records->first);
    EXPECT_EQ(records->first->symbol, "CAFE");
    EXPECT_THAT(records->first->long_name, testing::HasSubstr("\xc3\x89"));

    const Contract unknown = stock("ZZZZ");
    // An unknown symbol produces error 200 as the failure of that one request, while the
    // connection stays open.
    const auto none = runtime.block_on(client->request_contract_details(unknown));
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message, testing::StartsWith("TWS error 200: "));
    EXPECT_TRUE(client->is_open());
}

// ---------------------------------------------------------------------------------------------
// A scripted peer that answers the test's first request with the test's bytes.

ScriptedTwsPeer::Handler answer_first(std::string bytes) {
    // The flag is shared by every copy of the handler. The atomic `exchange` returns false to
    // exactly one call, even if calls overlap, so only the first request is answered with the
    // bytes; every later request gets an empty string.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [bytes = std::move(bytes), answered](const PeerRequest&) {
        return answered->exchange(true) ? std::string() : bytes;
    };
}

// One depth-row message for request 1. The depth request is the first request on each scripted
// connection, so this row lands on its stream as a `DepthRowL2`.
const std::string kRow = tws_message({"13", "1", "1", "0", "NSDQ", "0", "1", "4.5", "100", "1"});

// Resident memory high-water mark of this process, in bytes, since the last reset.
std::size_t peak_resident() {
    // Reads the Linux status file. For example, "VmHWM:   20480 kB" gives `stoul("   20480 kB")` =
    // 20480, which is multiplied by 1024 to give 20971520 bytes. When no such line exists, the
    // function returns 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}
std::size_t reset_peak_resident() {
    // On Linux, writing "5" to clear_refs resets the peak resident size to the current size. The
    // value read right after is the baseline for the growth checks.
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak_resident();
}

// Memory figures mean nothing under AddressSanitizer, which keeps freed blocks in quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through `__has_feature` instead of the `__SANITIZE_*` macros that GCC
// defines.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
#else
// A compiler with neither kind of check is taken to run without a sanitizer, so memory is
// measured.
constexpr bool kMeasureMemory = true;
#endif

TEST(TwsClientMalformed, AFramingFaultEndsTheConnectionAndEveryStream) {
    const struct {
        std::string name;
        // The case bytes are built with the `s` suffix where they hold NUL bytes. A plain literal
        // would be cut short at the first NUL.
        std::string bytes;
        // Number of items the stream yields before it ends: 1 when `kRow` precedes the fault, and
        // 0 when the empty frame is the whole answer.
        std::size_t rows;
        std::string reason;
    } cases[] = {
        {"length over the limit", kRow + "\x01\0\0\0"s, 1, "more than the protocol allows"},
        {"no final NUL",
         kRow + tws_frame("9\0"
                          "1"s),
         1, "not terminated"},
        {"empty frame", tws_frame(""), 0, "empty message"},
    };
    for (const auto& c : cases) {
        // A fresh scripted peer per case answers the depth request, the first on the connection,
        // with the case's bytes.
        ScriptedTwsPeer peer(answer_first(c.bytes));
        Runtime runtime(2);
        LogCapture logs;
        auto client = connect(runtime, peer.address());
        ASSERT_TRUE(client) << c.name << ": " << client.error().message;
        auto depth = client->request_market_depth(stock("ABAT"), 5, true);
        ASSERT_TRUE(depth);
        const auto items = drain(runtime, *depth);
        EXPECT_EQ(items.size(), c.rows) << c.name;
        EXPECT_TRUE(logs.wait_for(c.reason, kWait)) << c.name;
        // Exactly one end-of-connection warning per faulty connection, whatever the fault.
        EXPECT_EQ(logs.count("WARN tessary::tws: TWS connection to " + peer.address() +
                             " ended (client_id=1100): "),
                  1u)
            << c.name;
        EXPECT_FALSE(client->is_open()) << c.name;
    }
}

TEST(TwsClientMalformed, AMessageThatDoesNotDecodeIsDroppedAndTheStreamsGoOn) {
    // A message of 200 fields with id 13, more than the 128-field limit named in the expected log
    // line.
    std::vector<std::string> many(200, "1");
    many[0] = "13";
    const struct {
        std::string name;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"a price that is not a number, for a request that is not ours",
         tws_message({"1", "6", "9999", "4", "abc", "2", "0"}),
         "WARN tessary::tws: Dropped TWS message 1 for request 9999: TWS message 1: TWS message "
         "field 3 is not a number: \"abc\""},
        {"a side that is not an integer, for our request",
         tws_message({"13", "1", "1", "0", "NSDQ", "0", "bid", "4.5", "100", "1"}),
         "WARN tessary::tws: Dropped TWS message 13 for request 1: TWS message 13: TWS message "
         "field 5 is not an integer: \"bid\""},
        {"a message cut short", tws_message({"13", "1", "1"}),
         "WARN tessary::tws: Dropped TWS message 13 for request 1: TWS message 13: TWS message "
         "ends early"},
        {"more fields than any message has", tws_message(many),
         "WARN tessary::tws: Dropped TWS message 13 for request 1: TWS sent a message of more "
         "than 128 fields"},
        {"an id that is not a number", tws_message({"x13", "1", "1"}),
         "WARN tessary::tws: Dropped TWS message (no id) for request (none): TWS sent a message "
         "whose id is not a number: \"x13\""},
    };
    for (const auto& c : cases) {
        // The bad message is followed by a good row. The row arriving proves the reader skipped
        // the bad message and kept reading on the same connection.
        ScriptedTwsPeer peer(answer_first(c.bytes + kRow));
        Runtime runtime(2);
        LogCapture logs;
        auto client = connect(runtime, peer.address());
        ASSERT_TRUE(client) << c.name << ": " << client.error().message;
        auto depth = client->request_market_depth(stock("ABAT"), 5, true);
        ASSERT_TRUE(depth);
        const auto row = next(runtime, *depth);
        ASSERT_TRUE(row.item) << c.name;
        EXPECT_TRUE(std::holds_alternative<DepthRowL2>(*row.item)) << c.name;
        EXPECT_TRUE(client->is_open()) << c.name;
        EXPECT_TRUE(logs.wait_for(c.line, kWait)) << c.name;
        // Exactly one drop line per case, and no connection-end line.
        EXPECT_EQ(logs.count("Dropped TWS message"), 1u) << c.name;
        EXPECT_EQ(logs.count("ended (client_id="), 0u) << c.name;
    }
}

TEST(TwsClientMalformed, DropsAreReportedOncePerIntervalWithACountOfTheRest) {
    const std::string bad = tws_message({"1", "6", "9999", "4", "abc", "2", "0"});
    const std::string other = tws_message({"2", "6", "9999", "8", "many"});
    // The order is: message 1 dropped, dropped again, message 2 dropped, message 1 dropped a third
    // time, then a row. Within the 300 ms interval, the first drop of each message id is logged,
    // and the second and third drops of message 1 are only counted, giving 2.
    ScriptedTwsPeer peer(answer_first(bad + bad + other + bad + kRow));
    Runtime runtime(2);
    LogCapture logs;
    ClientOptions options;
    options.drop_report_interval = 300ms;
    auto client =
        runtime.block_on(Client::connect(runtime.executor(), peer.address(), 1100, options));
    ASSERT_TRUE(client) << client.error().message;
    auto depth = client->request_market_depth(stock("ABAT"), 5, true);
    ASSERT_TRUE(depth);
    ASSERT_TRUE(next(runtime, *depth).item);
    // One line per message id; the two later drops of message 1 are only counted.
    EXPECT_EQ(logs.count("Dropped TWS message 1 for request 9999"), 1u);
    EXPECT_EQ(logs.count("Dropped TWS message 2 for request 9999"), 1u);

    // The sleep outlasts the 300 ms interval by 50 ms, so the next drop of message 1 is logged
    // again and carries the count of 2 held since the last report.
    std::this_thread::sleep_for(350ms);
    peer.push(bad + kRow);
    ASSERT_TRUE(next(runtime, *depth).item);
    EXPECT_TRUE(logs.wait_for("(2 more of message 1 dropped since the last report)", kWait));
    // Two lines for message 1 in all: the first report and this one.
    EXPECT_EQ(logs.count("Dropped TWS message 1 for request 9999"), 2u);
}

TEST(TwsClientMalformed, AHugeFrameOfEmptyFieldsCostsAboutItsOwnSize) {
    // A frame of 16 MiB of NUL bytes, then a message this client does not read, as large (skipped
    // whole, without a line), then a row. Made before the measurement starts, and pushed without
    // a copy.
    std::string bytes = tws_frame(std::string(0xFFFFFF, '\0'));
    // A message with id 77, padded with NULs to the same 0xFFFFFF length as the first frame. The
    // test expects it to be skipped without a log line.
    std::string unused = "77";
    unused.append(0xFFFFFF - unused.size(), '\0');
    bytes += tws_frame(unused) + kRow;
    ScriptedTwsPeer peer;
    Runtime runtime(2);
    LogCapture logs;
    auto client = connect(runtime, peer.address());
    ASSERT_TRUE(client) << client.error().message;
    auto depth = client->request_market_depth(stock("ABAT"), 5, true);
    ASSERT_TRUE(depth);
    // The peer has no handler, so the bytes are pushed by hand. That happens only after the depth
    // request has arrived, so the row goes to a live request and the baseline is taken after
    // connection setup.
    ASSERT_TRUE(wait_until([&] { return !peer.requests().empty(); }, kWait));
    const std::size_t before = reset_peak_resident();
    peer.push(bytes);
    const auto row = next(runtime, *depth);
    ASSERT_TRUE(row.item);
    EXPECT_TRUE(std::holds_alternative<DepthRowL2>(*row.item));
    EXPECT_TRUE(client->is_open());
    // Only the all-NUL frame, whose empty first field is no number, produces a drop line.
    EXPECT_EQ(logs.count("Dropped TWS message (no id)"), 1u);
    EXPECT_EQ(logs.count("Dropped TWS message"), 1u);
    if (kMeasureMemory) {
        // Splitting the frame into one entry per field took about 300 MB.
        const std::size_t grown = peak_resident() - before;
        // The limit is 4 × 0xFFFFFF = 67108860 bytes, about four times the size of one frame.
        EXPECT_LT(grown, std::size_t{4} * 0xFFFFFF) << grown << " bytes";
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TwsClientFailure, AReaderThatThrowsEndsTheConnectionAndEveryStream) {
    ScriptedTwsPeer peer;
    Runtime runtime(2);
    LogCapture logs;
    ClientOptions options;
    // Throws from the hook for every depth message, so the first row makes the reader fail.
    options.before_dispatch = [](const Incoming& message) {
        if (std::holds_alternative<MarketDepthL2>(message)) {
            throw std::runtime_error("out of memory, say");
        }
    };
    auto client =
        runtime.block_on(Client::connect(runtime.executor(), peer.address(), 1100, options));
    ASSERT_TRUE(client) << client.error().message;
    const auto closed = client->closed_signal();
    auto depth = client->request_market_depth(stock("ABAT"), 5, true);
    auto trades = client->request_tick_by_tick(stock("ABAT"), "AllLast", 0, false);
    ASSERT_TRUE(depth && trades);
    // The rows that make the reader throw come only once both requests are out: answered at the
    // first, they could end the connection before the second is made.
    ASSERT_TRUE(wait_until([&] { return peer.requests().size() >= 2; }, kWait));
    // Two rows are pushed; the first one throws inside the reader.
    peer.push(kRow + kRow);
    // Both streams end with no items, including trades, which never received a row.
    EXPECT_TRUE(drain(runtime, *depth).empty());
    EXPECT_TRUE(drain(runtime, *trades).empty());
    EXPECT_FALSE(client->is_open());
    EXPECT_TRUE(wait_until([&] { return closed.should_stop(); }, kWait));
    // The client also closed its socket, so the peer sees no session left open.
    EXPECT_TRUE(wait_until([&] { return peer.open_sessions() == 0; }, kWait));
    // The failure produces exactly one ERROR line in all.
    EXPECT_EQ(logs.count("ERROR"), 1u);
    EXPECT_EQ(logs.count("ERROR tessary::tws: TWS reader task failed: out of memory, say"), 1u);
    EXPECT_EQ(logs.count("ended (client_id=1100): the reader failed: out of memory, say"), 1u);
}

// ---------------------------------------------------------------------------------------------

std::string contract_record(std::int32_t req_id, std::int64_t con_id) {
    // A contract-details record for the given request. Only the con_id varies between calls, which
    // lets the test tell the first record from the rest.
    return tws_message({"10",
                        std::to_string(req_id),
                        "ABAT",
                        "STK",
                        "",
                        "0",
                        "",
                        "SMART",
                        "USD",
                        "ABAT",
                        "NMS",
                        "NMS",
                        std::to_string(con_id),
                        "0.01",
                        "",
                        "ACTIVETIM,LMT",
                        "SMART,NASDAQ",
                        "1",
                        "0",
                        "AMERICAN BATTERY TECHNOLOGY CO",
                        "NASDAQ",
                        "",
                        "Industrial",
                        "Environmental Control",
                        "Pollution Control",
                        "US/Eastern",
                        "",
                        "",
                        "",
                        "",
                        "0",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "COMMON",
                        "0.0001",
                        "0.0001",
                        "100"});
}

TEST(TwsClientContracts, AFloodOfRecordsKeepsTheFirstAndCountsTheRest) {
    // With 200000 records of con_id 1000 + i, the first record has con_id 1000.
    constexpr std::int64_t kRecords = 200000;
    // The first request of a connection has id 1. The answer is made before the measurement.
    std::string answer_bytes;
    for (std::int64_t i = 0; i < kRecords; ++i) {
        answer_bytes += contract_record(1, 1000 + i);
    }
    // A closing message for request 1, after which the awaited answer is expected to complete.
    answer_bytes += tws_message({"52", "1", "1"});
    ScriptedTwsPeer peer;
    Runtime runtime(2);
    auto client = connect(runtime, peer.address());
    ASSERT_TRUE(client) << client.error().message;
    // The baseline is taken after the roughly 200000-message answer is already built, so only what
    // the client allocates counts as growth.
    const std::size_t before = reset_peak_resident();
    // The main thread blocks on the request, so a second thread waits for the request to reach the
    // peer and then pushes the whole answer.
    std::thread answering([&] {
        if (wait_until([&] { return !peer.requests().empty(); }, kWait)) {
            peer.push(answer_bytes);
        }
    });
    const auto answer = runtime.block_on(client->request_contract_details(stock("ABAT")));
    answering.join();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->count, static_cast<std::size_t>(kRecords));
    ASSERT_TRUE(answer->first);
    EXPECT_EQ(answer->first->con_id, 1000);
    EXPECT_EQ(answer->first->long_name, "AMERICAN BATTERY TECHNOLOGY CO");
    if (kMeasureMemory) {
        // Keeping every record took 78 MB.
        const std::size_t grown = peak_resident() - before;
        // 20 << 20 is 20971520 bytes (20 MiB), far below what keeping every record would take.
        EXPECT_LT(grown, std::size_t{20} << 20) << grown << " bytes";
    }
}

TEST(TwsClientMalformed, AFaultyHandshakeIsAConnectError) {
    const struct {
        std::string name;
        std::string hello;
        std::string text;
    } cases[] = {
        {"not a version", encode_frame("v178\0"s), "something other than a version"},
        {"oversized", "\xff\0\0\0"s, "more than the protocol allows"},
        {"unterminated", encode_frame("178"s), "not terminated"},
    };
    for (const auto& c : cases) {
        // The peer has no handler and uses the case's bytes as its handshake reply, so the connect
        // fails before any request is made.
        ScriptedTwsPeer peer({}, c.hello);
        Runtime runtime(2);
        const auto client = connect(runtime, peer.address());
        ASSERT_FALSE(client) << c.name;
        EXPECT_THAT(client.error().message, testing::HasSubstr(c.text)) << c.name;
    }
}

}  // namespace
}  // namespace tessary::tws
