/*
 * Drives a TWS simulator over a blocking loopback socket. Each read goes through read_exact, which
 * takes a four-byte big-endian length and then the payload, and problems are reported as gtest
 * failures rather than exceptions. The 10 s receive timeout set at construction turns a silent
 * peer into timed_out_, which at_end uses to tell a close from a stall. start() and
 * read_start_up() follow the handshake order: version, its reply, startApi, then the start-up
 * messages.
 */
#include "raw_tws_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "scripted_tws_peer.hpp"

namespace tessary {

RawTwsClient::RawTwsClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_RCVTIMEO makes a blocked recv fail with EAGAIN after 10 s, which read_exact reports as a
    // timeout.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    EXPECT_TRUE(connected_) << "cannot connect to the simulator";
}

void RawTwsClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void RawTwsClient::send_raw(const std::string& bytes) {
    // MSG_NOSIGNAL turns a closed peer into a failed send here instead of a SIGPIPE.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

void RawTwsClient::send(const Fields& fields) {
    send_raw(tws_message(fields));
}

void RawTwsClient::send_version(const std::string& text) {
    // The four bytes "API\0" go unframed, ahead of the framed version text.
    send_raw(std::string("API\0", 4) + tws_frame(text));
}

std::optional<RawTwsClient::Fields> RawTwsClient::read() {
    std::string header;
    if (!read_exact(4, header)) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    // The length is big-endian: bytes 00 00 00 05 give n = 5.
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    EXPECT_LE(n, 0xFFFFFFu);
    std::string payload;
    if (!read_exact(n, payload)) {
        ADD_FAILURE() << "end of stream inside a frame";
        return std::nullopt;
    }
    EXPECT_FALSE(payload.empty());
    EXPECT_EQ(payload.back(), '\0') << "frame without its final NUL";
    return tws_fields(payload);
}

std::optional<RawTwsClient::Fields> RawTwsClient::read_until(
    const std::function<bool(const Fields&)>& pred, int limit) {
    for (int i = 0; i < limit; ++i) {
        auto f = read();
        if (!f) {
            return std::nullopt;
        }
        if (pred(*f)) {
            return f;
        }
    }
    ADD_FAILURE() << "no such frame within " << limit << " frames";
    return std::nullopt;
}

bool RawTwsClient::at_end(int limit) {
    for (int i = 0; i < limit; ++i) {
        if (!read()) {
            // A read that ended by timeout is not an end of stream, so it gives false; reading
            // `limit` frames without an end also gives false.
            return !timed_out_;
        }
    }
    return false;
}

RawTwsClient::Fields RawTwsClient::start(int client_id, const std::string& version_text) {
    send_version(version_text);
    auto reply = read();
    EXPECT_TRUE(reply);
    // This is startApi: message id 71, version 2, the client id and an empty field.
    send({"71", "2", std::to_string(client_id), ""});
    return reply.value_or(Fields{});
}

std::vector<RawTwsClient::Fields> RawTwsClient::read_start_up() {
    std::vector<Fields> got;
    int notices = 0;
    bool next_id = false;
    bool accounts = false;
    // The loop ends only when ids 9 and 15 have both been seen and the count of id-4 notices is
    // exactly 3.
    while (!(next_id && accounts && notices == 3)) {
        auto f = read();
        if (!f) {
            ADD_FAILURE() << "end of stream during start-up";
            break;
        }
        next_id = next_id || (*f)[0] == "9";
        accounts = accounts || (*f)[0] == "15";
        notices += (*f)[0] == "4" ? 1 : 0;
        got.push_back(*f);
    }
    return got;
}

bool RawTwsClient::nothing_within(std::chrono::milliseconds time) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 only when the time passes with nothing readable; data, a close or an error
    // give false.
    return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

bool RawTwsClient::read_exact(std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        // A signal interrupting recv restarts it, keeping the bytes already read.
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            timed_out_ = true;
            ADD_FAILURE() << "no data from the simulator within 10 s";
            return false;
        }
        // A return of 0 is an orderly close by the peer; it and any other error end the read
        // without a test failure.
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace tessary
