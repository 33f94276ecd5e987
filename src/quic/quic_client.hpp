// The relay QUIC client: one feed task per mode run that keeps a QUIC connection to the relay,
// authenticates and subscribes over a control stream, and forwards every envelope it receives
// as a datagram or as the frame of a server-opened stream into the run's FeedChannels.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "feed/feed.hpp"
#include "quic/quic_url.hpp"

namespace tessary {

inline constexpr std::string_view kTargetQuicClient = "tessary::quic_client";

struct QuicClientOptions {
    // The wait between the end of a connection and the next attempt.
    std::chrono::milliseconds reconnect_delay = std::chrono::seconds(3);
    // A CA file trusted beside the system's roots (tests only; the program passes none).
    std::optional<std::string> extra_ca_file;
    // Looks the URL's host name up (tests put a stalled one here).
    QuicResolver resolver = resolve_quic_host;
};

// Everything the feed task owns; only `connected` and the channel ends are shared.
struct QuicClientTask {
    std::string symbol;
    std::string quic_url;
    std::optional<std::string> api_key;
    std::shared_ptr<std::atomic<bool>> connected;
    FeedSenders senders;
    ShutdownReceiver shutdown;
    std::uint64_t last_seq = 0;
    QuicClientOptions options;
};

// Makes the run's channels and starts run_quic_client on a strand of `executor`.
FeedChannels spawn_quic_client(boost::asio::any_io_executor executor, std::string quic_url,
                               std::string symbol, std::optional<std::string> api_key,
                               ShutdownReceiver shutdown, QuicClientOptions options = {});

// The reconnect loop; ends on the shutdown signal.
boost::asio::awaitable<void> run_quic_client(QuicClientTask task);

// The QUIC client's sequence-gap check (see check_seq_gap).
void check_seq_gap_quic(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace tessary
