// tws-sim: a TWS / IB Gateway simulator on 127.0.0.1 for the direct-mode tests and the demo.
// It speaks the text API protocol (versions up to 200) with an encoder and decoder of its own,
// so that a fault in the client's codec is not mirrored here, and serves several connections at
// once from one thread.
//
// Command line
//   tws-sim [--bind ADDR] [--port N] [options]
//   --bind ADDR              address to listen on (127.0.0.1)
//   --port N                 port, 0 = any free port (0)
//   --min-version N          refuse a client whose maximum version is below N: the socket is
//                            closed after the handshake is read, no reply (100)
//   --max-version N          highest version the simulator speaks; the answer is
//                            min(client max, N) (178)
//   --force-version N        answer N whatever the client asked (a client's refusal of a version
//                            of 201 and above can be tested only this way: the client asks 178)
//   --redirect HOST:PORT     answer the handshake with the redirect reply (version -1 and
//                            HOST:PORT), then close
//   --used-ids LIST          comma-separated client ids that are always "in use": startApi with
//                            one of them gets ERR_MSG -1 326 and the socket is closed. Ids of
//                            live connections are in use too.
//   --accounts LIST          MANAGED_ACCTS text (DU1234567)
//   --next-valid-id N        NEXT_VALID_ID order id (1)
//   --notices-first          send the farm notices 2104/2106/2158 before MANAGED_ACCTS and
//                            NEXT_VALID_ID (default: after them)
//   --close-on-start         close the socket as soon as startApi arrives, sending nothing
//                            (the client sees an early end of stream)
//   --symbols LIST           extra known symbols (generic contract data) besides the built-in
//                            ones: ABAT, MSFT, AAPL, CAFE (CAFE's long name holds a \u00c9)
//   --two-contract-records   answer reqContractDetails with two CONTRACT_DATA records (the
//                            second with primary exchange ARCA and conId + 1), then the end
//   --rate N                 data messages per second per stream; 0 = as fast as the socket
//                            takes them (20)
//   --seed N                 seed of the random-walk market (1)
//   --fractional-sizes       some sizes are fractional decimal text (e.g. "12.5")
//   --error-for KIND:CODE[:TEXT]   answer a request of KIND with ERR_MSG(req id, CODE, TEXT)
//                            instead of data; the stream never starts (repeatable)
//   --notice-for KIND:CODE[:TEXT]  send ERR_MSG(req id, CODE, TEXT) right after the request,
//                            then serve it normally (repeatable)
//   --end-stream KIND:N[:CODE[:TEXT]]  after N data messages of a stream of KIND, stop it; with
//                            CODE, send ERR_MSG(req id, CODE, TEXT) at that point (repeatable)
//   --refuse-depth           answer every reqMktDepth with ERR_MSG(req id, 309, ...)
//   --close-after N          close a connection after N data messages on it (all its streams
//                            together; start-up messages, replies and errors not counted)
//   --stall-after N          after N data messages on a connection, send nothing more on it
//                            (requests are still read and logged, but not answered)
//   --parent-pid PID         end when PID ends (PR_SET_PDEATHSIG; for test harnesses)
//   KIND is depth (reqMktDepth), trades (reqTickByTickData), volume (reqMktData) or contract
//   (reqContractDetails; --error-for and --notice-for only). Without TEXT a code gets its usual
//   TWS text where the simulator knows one (200, 309, 316, 317, 322, 354, 10089, 10189, ...),
//   otherwise "Simulated error CODE".
//
// Event lines (stdout, one per line, flushed each)
//   The first line is "listening tws ADDR:PORT". Every later line is an event word, then
//   name=value tokens separated by one space, and, for every line about a connection, the
//   connection number as the LAST token " conn=N" (1, 2, ... in accept order). Values are the
//   raw field bytes with every byte outside 0x21..0x7E and every backslash written as \xHH (so a
//   space is \x20 and an empty field is "name="). Request and cancellation lines list every
//   field the client sent after the message id, in order, with its name.
//
//   listening tws 127.0.0.1:PORT
//   accept peer=127.0.0.1:PORT conn=N
//   handshake min_version=100 max_version=178 options= conn=N
//       options: what followed the version range after one space (e.g. +PACEAPI)
//   version answer=178 time=20240102\x2009:30:00\x20UTC conn=N
//   redirect to=HOST:PORT conn=N                     (then disconnect reason=redirect)
//   refused version max_version=N min_supported=N conn=N   (then disconnect reason=version)
//   request startApi version=2 client_id=1100 capabilities= conn=N
//   connect client_id=1100 version=178 conn=N        (startApi accepted; the start-up
//                                                    messages follow)
//   sent error id=-1 code=326 conn=N, then refused client_id=1100 code=326 conn=N, then
//       disconnect client_id=none reason=refused conn=N   (a client id in use)
//   request reqMktData version=11 req_id=5 C delta_neutral=0 generic_ticks=233 snapshot=0
//       regulatory_snapshot=0 options= conn=N
//   request reqContractDetails version=8 req_id=6 C include_expired=0 sec_id_type= sec_id=
//       issuer_id= conn=N
//   request reqMktDepth version=5 req_id=3 C rows=10 smart_depth=1 options= conn=N
//   request reqTickByTickData req_id=4 C tick_type=AllLast number_of_ticks=0 ignore_size=0
//       conn=N
//     where C is the twelve contract fields: con_id=0 symbol=ABAT sec_type=STK
//       last_trade_date= strike=0 right= multiplier= exchange=SMART primary_exchange=
//       currency=USD local_symbol= trading_class=
//   cancel cancelMktData version=2 req_id=5 conn=N
//   cancel cancelMktDepth version=1 req_id=3 smart_depth=1 conn=N
//   cancel cancelTickByTickData req_id=4 conn=N
//   request unknown msg_id=NN f1=... f2=... conn=N   (any other message id; not answered)
//   malformed WHAT reason=REASON [details] conn=N, where
//       malformed handshake reason=bad-prefix prefix=...     (then closed)
//       malformed handshake reason=bad-version-text text=... (then closed)
//       malformed handshake reason=too-long length=N         (a version text over 4096 bytes)
//       malformed frame reason=too-long length=N             (over 0xFFFFFF; then closed)
//       malformed frame reason=no-final-nul                  (then closed)
//       malformed NAME reason=field-count fields=GOT expected=WANT f1=... fGOT=...
//           (NAME: startApi or a request/cancel name; answered with ERR_MSG -1 320, not served)
//       malformed NAME reason=bad-integer field=client_id|req_id|rows   (ERR_MSG 320 or 321)
//       malformed NAME reason=before-start-api   (after its request line; the request is
//           ignored)
//       malformed startApi reason=repeated       (a second startApi; ignored)
//   stream start kind=depth|trades|volume req_id=N conn=N
//   stream end kind=depth|trades|volume req_id=N reason=cancel|end-stream conn=N
//   sent error id=N code=N conn=N                    (every ERR_MSG sent, notices included)
//   sent contract req_id=N records=N conn=N          (after the records and CONTRACT_DATA_END)
//   stall conn=N                                     (--stall-after reached)
//   disconnect client_id=ID|none reason=peer|close-after|close-on-start|refused|redirect|
//       version|malformed|write-error conn=N         (client_id: the accepted startApi's id)
//
// Answers that are not data
//   An unknown symbol or a sec_type other than STK: ERR_MSG(req id, 200) and nothing more (no
//   CONTRACT_DATA_END). A request id already streaming on the connection: 322. A fourth depth
//   stream on one connection: 309. cancelMktDepth of an unknown id, or with a smart_depth flag
//   other than the request's: 310 and the stream goes on. Other cancels of unknown ids: nothing.
//   "Data messages" (counted by --end-stream, --close-after, --stall-after) are all messages of
//   the streams: the depth stream's initial rows and the volume stream's 81 and 58 included.
//
// Messages sent (text protocol; "ver" fields as TWS sends them)
//   handshake reply: version, connection time "YYYYMMDD HH:MM:SS UTC"
//   4 ERR_MSG 2,id,code,text[,advancedOrderRejectJson "" from 166]; from 194 no ver field and
//     errorTime (Unix ms) appended
//   15 MANAGED_ACCTS 1,accounts; 9 NEXT_VALID_ID 1,id
//   10 CONTRACT_DATA (164..181 layout, lastTradeDate added from 182), 52 CONTRACT_DATA_END 1,id
//   depth: 13 MARKET_DEPTH_L2 1,id,position,marketMaker,operation,side,price,size,1 for
//     smart_depth=1; 12 MARKET_DEPTH 1,id,position,operation,side,price,size for smart_depth=0.
//     Insert (0) and delete (2) shift the lower rows; a full side gets a delete of its last row
//     before an insert. At most `rows` rows per side.
//   trades: 99 TICK_BY_TICK id,1|2,unix s,price,size,attrMask,exchange,specialConditions
//     (Last / AllLast); BidAsk (3) and MidPoint (4) layouts too; any other tick type: 10189
//   volume: 81 TICK_REQ_PARAMS and 58 MARKET_DATA_TYPE first, then TICK_PRICE 1/2/4, TICK_SIZE
//     0/3/5 and 8 (volume), TICK_STRING 45 (last time) and, with generic tick 233, TICK_STRING
//     48 "price;size;unix ms;totalVolume;vwap;true" (sometimes with empty price and size 0)
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "codec.hpp"
#include "server.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = std::min(text.find(',', start), text.size());
        if (comma > start) {
            items.push_back(text.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    tws_sim::Options options;
    std::string used_ids;
    std::string symbols;
    std::vector<std::string> error_for;
    std::vector<std::string> notice_for;
    std::vector<std::string> end_stream;
    long long parent_pid = 0;
    int force_version = 0;

    CLI::App app(
        "TWS simulator: the TWS API text protocol over a random-walk market.\n"
        "Events are printed on standard output, one line each.");
    app.add_option("--bind", options.bind, "IPv4 address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "Port (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--min-version", options.min_version,
                   "Refuse clients whose highest version is below this")
        ->capture_default_str();
    app.add_option("--max-version", options.max_version, "Highest version spoken")
        ->capture_default_str();
    auto* force = app.add_option("--force-version", force_version,
                                 "Answer this version whatever the client asked");
    app.add_option("--redirect", options.redirect, "Answer the handshake with a redirect");
    app.add_option("--used-ids", used_ids, "Comma-separated client ids always in use");
    app.add_option("--accounts", options.accounts, "MANAGED_ACCTS text")->capture_default_str();
    app.add_option("--next-valid-id", options.next_valid_id, "NEXT_VALID_ID order id")
        ->capture_default_str();
    app.add_flag("--notices-first", options.notices_first,
                 "Farm notices before MANAGED_ACCTS and NEXT_VALID_ID");
    app.add_flag("--close-on-start", options.close_on_start,
                 "Close the socket when startApi arrives");
    app.add_option("--symbols", symbols, "Extra known symbols, comma-separated");
    app.add_flag("--two-contract-records", options.two_contract_records,
                 "Two CONTRACT_DATA records per contract details request");
    app.add_option("--rate", options.rate, "Data messages per second per stream (0: unlimited)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--seed", options.seed, "Seed of the market")->capture_default_str();
    app.add_flag("--fractional-sizes", options.fractional_sizes, "Some sizes are fractional");
    app.add_option("--error-for", error_for, "KIND:CODE[:TEXT]: answer the request with an error")
        ->allow_extra_args(false);
    app.add_option("--notice-for", notice_for, "KIND:CODE[:TEXT]: a notice after the request")
        ->allow_extra_args(false);
    app.add_option("--end-stream", end_stream,
                   "KIND:N[:CODE[:TEXT]]: end a stream after N data messages")
        ->allow_extra_args(false);
    app.add_flag("--refuse-depth", options.refuse_depth, "Answer reqMktDepth with error 309");
    app.add_option("--close-after", options.close_after, "Close a connection after N data messages")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--stall-after", options.stall_after,
                   "Send nothing more after N data messages on a connection")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--parent-pid", parent_pid, "End when this process ends");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "tws-sim: %s\n", e.what());
        return 2;
    }
    if (force->count() > 0) {
        options.force_version = force_version;
    }
    for (const auto& item : split_list(used_ids)) {
        const auto id = tws_sim::parse_integer(item);
        if (!id) {
            std::fprintf(stderr, "tws-sim: --used-ids: not an integer: %s\n", item.c_str());
            return 2;
        }
        options.used_ids.insert(*id);
    }
    options.symbols = split_list(symbols);
    const auto rules = [](const std::vector<std::string>& texts, bool with_count,
                          std::vector<tws_sim::FaultRule>& out, const char* name) {
        for (const auto& text : texts) {
            std::string error;
            auto rule = tws_sim::parse_fault_rule(text, with_count, error);
            if (!rule) {
                std::fprintf(stderr, "tws-sim: %s: %s\n", name, error.c_str());
                return false;
            }
            out.push_back(*rule);
        }
        return true;
    };
    if (!rules(error_for, false, options.error_for, "--error-for") ||
        !rules(notice_for, false, options.notice_for, "--notice-for") ||
        !rules(end_stream, true, options.end_stream, "--end-stream")) {
        return 2;
    }

    if (parent_pid > 0) {
        // The test that started us may die without cleaning up: follow it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != static_cast<pid_t>(parent_pid)) {
            return 1;
        }
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        tws_sim::Server server(options);
        std::string error;
        if (!server.listen(error)) {
            std::fprintf(stderr, "tws-sim: %s\n", error.c_str());
            return 1;
        }
        server.run(g_stop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tws-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
