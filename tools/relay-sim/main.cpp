// relay-sim: a relay simulator for tests and demos. See --help.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "quic_endpoint.hpp"
#include "ws_server.hpp"

int main(int argc, char** argv) {
    relay_sim::WsOptions ws;
    std::string api_key;
    CLI::App app(
        "Relay simulator: Level II and LULD WebSocket endpoints over a synthetic market.\n"
        "Events are printed on standard output, one line each.");
    app.add_option("--bind", ws.bind, "Address to listen on")->capture_default_str();
    app.add_option("--port", ws.port, "Port (0: any free port)")->capture_default_str();
    app.add_option("--tls-cert", ws.tls_cert, "PEM certificate chain: serve wss")
        ->check(CLI::ExistingFile);
    app.add_option("--tls-key", ws.tls_key, "PEM private key of the certificate")
        ->check(CLI::ExistingFile);
    // Kept so the code below can tell whether the option was given at all.
    auto* key_option =
        app.add_option("--api-key", api_key, "Refuse handshakes without this api_key (401)");
    app.add_option("--rate", ws.rate, "Level II envelopes per second (0: as fast as possible)")
        ->capture_default_str();
    app.add_option("--ping-interval-ms", ws.ping_interval_ms, "Interval of the JSON Ping texts")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--luld-interval-ms", ws.luld_interval_ms, "Interval of the band updates")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--close-after", ws.close_after,
                   "Send a Close frame after N data messages (envelopes or band texts)");
    app.add_option("--bad-frame-every", ws.bad_frame_every,
                   "Follow every Nth envelope with an undecodable binary frame");
    app.add_option("--skip-seq-every", ws.market.skip_seq_every,
                   "Skip one sequence number at every Nth envelope");
    app.add_option("--restart-seq-every", ws.market.restart_seq_every,
                   "Restart the sequence numbers at 1 at every Nth envelope");
    app.add_option("--seed", ws.market.seed, "Seed of the synthetic market")->capture_default_str();
    app.add_flag("--stamp-trade-times", ws.market.stamp_trade_times,
                 "Trade times carry the steady clock in nanoseconds (latency measurements)");
    relay_sim::QuicEndpointOptions quic;
    // The QUIC options join the same parser and must be added before parse.
    relay_sim::add_quic_options(app, quic);
    // Exit codes: 0 after printing help, 2 for a bad command line, 1 for any failure after
    // parsing.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "relay-sim: %s\n", e.what());
        return 2;
    }
    // Only a given --api-key reaches ws.api_key. An absent option leaves the WsOptions default in
    // place, while an explicitly empty value is still copied.
    if (key_option->count() > 0) {
        ws.api_key = api_key;
    }

    try {
        // Concurrency hint 1: everything registered on this context runs on the thread that calls
        // io.run below.
        boost::asio::io_context io(1);
        relay_sim::WsServer server(io, ws);
        server.start();
        std::shared_ptr<relay_sim::QuicEndpoint> quic_endpoint;
        // The QUIC endpoint starts only when quic.port tests true. It shares the bind address,
        // key, rate and market settings with the WebSocket server, and a start failure ends the
        // program with status 1.
        if (quic.port) {
            auto started = relay_sim::start_quic_endpoint(
                io.get_executor(), quic, {ws.bind, ws.api_key, ws.rate, ws.market});
            if (!started) throw std::runtime_error(started.error().message);
            quic_endpoint = *started;
        }
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // The handler captures server and quic_endpoint by reference, and both live in this try
        // block until io.run returns. A nonzero ec means the wait ended without a signal, and
        // nothing is stopped then.
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) {
                server.stop();
                if (quic_endpoint) quic_endpoint->stop();
            }
        });
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
