// A hand-driven WebSocket server for tests: one connection at a time, blocking calls, every
// frame written and read by the test itself, so it can send what a well-behaved library would
// not (pings with payloads, silence after a Close, raw frames) and check the client's bytes.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessary {

class RawWsPeer {
  public:
    struct Frame {
        std::uint8_t opcode = 0;
        std::string payload;
    };
    static constexpr std::uint8_t kContinuation = 0x0;
    static constexpr std::uint8_t kText = 0x1;
    static constexpr std::uint8_t kBinary = 0x2;
    static constexpr std::uint8_t kClose = 0x8;
    static constexpr std::uint8_t kPing = 0x9;
    static constexpr std::uint8_t kPong = 0xA;

    RawWsPeer()
        : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}), socket_(context_) {}

    // A wss peer presenting this certificate chain and key (PEM files).
    RawWsPeer(const std::string& cert_file, const std::string& key_file) : RawWsPeer() {
        tls_context_ =
            std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        tls_context_->use_certificate_chain_file(cert_file);
        tls_context_->use_private_key_file(key_file, boost::asio::ssl::context::pem);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The server name (SNI) the last TLS client sent, kept even when its handshake failed.
    const std::optional<std::string>& server_name() const { return server_name_; }

    // True when a client connection is waiting to be accepted within `timeout`.
    bool connection_pending(std::chrono::milliseconds timeout) {
        return readable(acceptor_.native_handle(), timeout);
    }

    // Accepts one TCP connection without answering anything. Throws when none comes.
    void accept_tcp() {
        if (!connection_pending(kPatience)) {
            throw std::runtime_error("no client connected");
        }
        tls_.reset();
        socket_ = boost::asio::ip::tcp::socket(context_);
        acceptor_.accept(socket_);
        pending_.consume(pending_.size());
        if (tls_context_) {
            tls_ = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>(
                socket_, *tls_context_);
            boost::system::error_code ec;
            tls_->handshake(boost::asio::ssl::stream_base::server, ec);
            const char* name = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name);
            server_name_ = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
            if (ec) {
                throw std::runtime_error("TLS handshake failed: " + ec.message());
            }
        }
    }

    // Accepts a connection and completes the opening handshake; returns the request head.
    std::string accept() {
        accept_tcp();
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string byte;
            if (!read_exact(byte, 1)) {
                throw std::runtime_error("no handshake request");
            }
            head += byte;
        }
        const std::string key = header(head, "Sec-WebSocket-Key");
        std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_token(key) + "\r\n\r\n";
        send_raw(response);
        return head;
    }

    void send_raw(std::string_view bytes) {
        if (tls_) {
            boost::asio::write(*tls_, boost::asio::buffer(bytes));
        } else {
            boost::asio::write(socket_, boost::asio::buffer(bytes));
        }
    }

    // One frame; `final` false leaves the message open for kContinuation frames.
    void send_frame(std::uint8_t opcode, std::string_view payload, bool final = true) {
        std::string out;
        out.push_back(static_cast<char>((final ? 0x80 : 0x00) | opcode));
        if (payload.size() < 126) {
            out.push_back(static_cast<char>(payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            out.push_back(126);
            out.push_back(static_cast<char>(payload.size() >> 8));
            out.push_back(static_cast<char>(payload.size() & 0xFF));
        } else {
            out.push_back(127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                out.push_back(static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF));
            }
        }
        send_raw(out);
        send_raw(payload);
    }

    // The next frame from the client, unmasked; nullopt when the client ended the connection.
    std::optional<Frame> read_frame() {
        std::string head;
        if (!read_exact(head, 2)) {
            return std::nullopt;
        }
        Frame frame;
        frame.opcode = static_cast<std::uint8_t>(head[0]) & 0x0F;
        std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
        const bool masked = (static_cast<std::uint8_t>(head[1]) & 0x80) != 0;
        std::string extra;
        if (length == 126 || length == 127) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (!read_exact(extra, bytes)) {
                return std::nullopt;
            }
            length = 0;
            for (char c : extra) {
                length = (length << 8) | static_cast<std::uint8_t>(c);
            }
        }
        std::string mask;
        if (masked && !read_exact(mask, 4)) {
            return std::nullopt;
        }
        if (!read_exact(frame.payload, length)) {
            return std::nullopt;
        }
        if (masked) {
            for (std::size_t i = 0; i < frame.payload.size(); ++i) {
                frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
            }
        }
        return frame;
    }

    void close_socket() {
        tls_.reset();
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    static std::string header(const std::string& head, std::string_view name) {
        std::string wanted = "\r\n" + std::string(name) + ": ";
        auto at = head.find(wanted);
        if (at == std::string::npos) {
            return {};
        }
        at += wanted.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }

  private:
    // A broken client fails the test instead of hanging it.
    static constexpr std::chrono::milliseconds kPatience{10000};

    static bool readable(int fd, std::chrono::milliseconds timeout) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
    }

    bool read_exact(std::string& out, std::size_t size) {
        while (pending_.size() < size) {
            boost::system::error_code ec;
            std::size_t got = 0;
            if (tls_) {
                // The TLS layer may already hold the client's bytes (read from the socket along
                // with the end of the handshake), so the socket alone cannot say whether there
                // is more: try without blocking, and wait on the socket only when it says so.
                socket_.non_blocking(true, ec);
                got = tls_->read_some(pending_.prepare(4096), ec);
                boost::system::error_code ignored;
                socket_.non_blocking(false, ignored);
                if (ec == boost::asio::error::would_block) {
                    if (!readable(socket_.native_handle(), kPatience)) {
                        return false;
                    }
                    continue;
                }
            } else {
                if (!readable(socket_.native_handle(), kPatience)) {
                    return false;
                }
                got = socket_.read_some(pending_.prepare(4096), ec);
            }
            if (ec) {
                return false;
            }
            pending_.commit(got);
        }
        out.assign(static_cast<const char*>(pending_.data().data()), size);
        pending_.consume(size);
        return true;
    }

    static std::string accept_token(const std::string& key) {
        const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
        unsigned char encoded[64];
        const int size = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
        return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<boost::asio::ssl::context> tls_context_;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    boost::asio::streambuf pending_;
    std::optional<std::string> server_name_;
};

}  // namespace tessary
