// A blocking TWS client on a plain socket, for tests of the simulator: frames written and read
// with the test support's own framing (scripted_tws_peer.hpp), sharing no code with the
// project's TWS client or with the simulator's codec. Reads give up after 10 s instead of
// hanging the test, and record a test failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

class RawTwsClient {
  public:
    using Fields = std::vector<std::string>;

    explicit RawTwsClient(std::uint16_t port);
    ~RawTwsClient() { close(); }
    RawTwsClient(const RawTwsClient&) = delete;
    RawTwsClient& operator=(const RawTwsClient&) = delete;

    void close();

    void send_raw(const std::string& bytes);
    void send(const Fields& fields);
    // The handshake's first bytes: "API\0" and the version text, framed.
    void send_version(const std::string& text);

    // The next frame's fields; nullopt at the end of the stream (a timeout fails the test).
    std::optional<Fields> read();
    // Reads frames until one satisfies `pred` (returned) or `limit` frames went by.
    std::optional<Fields> read_until(const std::function<bool(const Fields&)>& pred,
                                     int limit = 1000000);
    // True when the peer closed the connection (after any frames still queued).
    bool at_end(int limit = 2000);

    // Handshake and startApi; returns the version reply.
    Fields start(int client_id, const std::string& version_text = "v100..178");
    // Reads the start-up messages up to NEXT_VALID_ID, MANAGED_ACCTS and the three notices.
    std::vector<Fields> read_start_up();

    bool timed_out() const { return timed_out_; }
    // True when no byte arrives within `time`.
    bool nothing_within(std::chrono::milliseconds time);

  private:
    bool read_exact(std::size_t n, std::string& out);

    int fd_ = -1;
    bool connected_ = false;
    bool timed_out_ = false;
};

}  // namespace tessary
