// GnuTLS credentials and sessions for QUIC connections (TLS 1.3 only, one ALPN protocol).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessary {

// The one application protocol the relay speaks over QUIC.
inline constexpr std::string_view kQuicAlpn = "quorvanta-l2";

// Certificate credentials shared by every session of one side; freed with the last user.
class TlsCredentials {
  public:
    // Client: the system's trusted roots, plus one extra CA file when given (tests use it).
    static Result<std::shared_ptr<TlsCredentials>> client(
        const std::optional<std::string>& extra_ca_file);
    // Server: a certificate chain and its key in PEM files.
    static Result<std::shared_ptr<TlsCredentials>> server_from_files(const std::string& cert_file,
                                                                     const std::string& key_file);
    // Server: a fresh self-signed certificate for localhost, 127.0.0.1 and ::1.
    static Result<std::shared_ptr<TlsCredentials>> server_self_signed();

    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    gnutls_certificate_credentials_t get() const { return credentials_; }

  private:
    TlsCredentials() = default;
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

// One GnuTLS session configured for QUIC; `host` (client only) is checked against the
// server's certificate and sent as SNI when it is a name rather than an address.
class TlsSession {
  public:
    static Result<std::unique_ptr<TlsSession>> client(std::shared_ptr<TlsCredentials> credentials,
                                                      const std::string& host);
    static Result<std::unique_ptr<TlsSession>> server(std::shared_ptr<TlsCredentials> credentials);

    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    gnutls_session_t get() const { return session_; }
    // True when the negotiated protocol is exactly kQuicAlpn.
    bool alpn_selected() const;
    // Why certificate verification failed, or empty when it did not.
    std::string verification_failure() const;

  private:
    TlsSession() = default;
    std::shared_ptr<TlsCredentials> credentials_;
    std::string host_;  // GnuTLS keeps a pointer to it for verification
    gnutls_session_t session_ = nullptr;
};

std::string gnutls_error_text(int code);

}  // namespace tessary
