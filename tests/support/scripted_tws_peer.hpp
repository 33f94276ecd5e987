// A scripted TWS on a loopback port, for tests that need a peer to misbehave in ways the
// simulator does not: it speaks the handshake (refusing with 326 a client id that one of its
// open connections holds), sends NEXT_VALID_ID, then answers each request with the bytes the
// test's handler gives and sends whatever the test pushes. Each connection has its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessary {

// One request as the peer received it: its fields, the message id first.
struct PeerRequest {
    std::vector<std::string> fields;
    std::int32_t message_id = 0;
    std::int32_t req_id = 0;  // 0 for a message without one
};

// The 4-byte big-endian length that starts a TWS frame.
std::string tws_length(std::uint32_t length);
// A payload framed as TWS frames it (4-byte big-endian length first).
std::string tws_frame(const std::string& payload);
// The fields joined into a payload, each ending in NUL, then framed.
std::string tws_message(const std::vector<std::string>& fields);
// A payload's fields, split at each NUL (a last field without its NUL is kept).
std::vector<std::string> tws_fields(const std::string& payload);

class ScriptedTwsPeer {
  public:
    // Bytes to send in answer to a request (empty: no answer).
    using Handler = std::function<std::string(const PeerRequest&)>;

    explicit ScriptedTwsPeer(Handler on_request = {}, std::string hello = {});
    ~ScriptedTwsPeer();
    ScriptedTwsPeer(const ScriptedTwsPeer&) = delete;
    ScriptedTwsPeer& operator=(const ScriptedTwsPeer&) = delete;

    std::string address() const;
    std::uint16_t port() const { return port_; }

    // How long a connect whose client id an open connection holds waits for that one to close
    // before it is refused: a client closing its old socket at once then never sees a clash.
    void set_clash_grace(std::chrono::milliseconds grace) { clash_grace_ = grace; }

    // Sends bytes to the newest connection that finished its handshake.
    void push(const std::string& bytes);

    // Connections that finished the handshake, and those of them the client has not closed.
    std::size_t sessions() const;
    std::size_t open_sessions() const;
    // The client id of every session, in the order they were made.
    std::vector<std::int32_t> session_ids() const;
    // Requests received on every connection, in order.
    std::vector<PeerRequest> requests() const;

  private:
    struct Connection;
    void accept_loop();
    void serve(const std::shared_ptr<Connection>& connection);

    Handler on_request_;
    std::string hello_;
    std::chrono::milliseconds clash_grace_{0};
    int listener_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::int32_t> session_ids_;
    std::vector<PeerRequest> requests_;
    std::shared_ptr<Connection> newest_;
    bool stopping_ = false;
    std::unique_ptr<std::thread> acceptor_;
};

}  // namespace tessary
