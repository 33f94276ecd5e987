/*
 * Builds GnuTLS credentials and per-connection sessions configured for QUIC through ngtcp2's
 * GnuTLS support. TlsCredentials wraps one certificate credentials object. Client credentials
 * trust the system store plus an optional PEM CA file; server credentials load a key pair from
 * files or make a self-signed ECDSA certificate in memory. TlsSession::client and
 * TlsSession::server each create a session, let ngtcp2_crypto configure it for QUIC, then apply
 * set_common, and the session keeps a shared_ptr to its credentials. After the handshake,
 * alpn_selected and verification_failure read results back from the session.
 */
#include "quic/quic_tls.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <ctime>
#include <utility>

namespace tessary {
namespace {

// Every failure here is one of TLS: its set-up, its credentials or its session.
tl::unexpected<Error> tls_error(std::string text) {
    return make_error(std::move(text), ErrorKind::Tls);
}

// TLS 1.3 only; QUIC has no use for the middlebox compatibility mode.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

bool is_address_literal(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

// Applies the TLS 1.3 priority string, attaches the certificate credentials and offers kQuicAlpn
// as the only protocol. GNUTLS_ALPN_MANDATORY makes the handshake fail when the peer does not
// agree on it. The first GnuTLS error stops the sequence and is returned as a Tls error.
Result<void> set_common(gnutls_session_t session, gnutls_certificate_credentials_t credentials) {
    if (int rv = gnutls_priority_set_direct(session, kPriority, nullptr); rv != 0) {
        return tls_error(fmt::format("TLS priority: {}", gnutls_error_text(rv)));
    }
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rv != 0) {
        return tls_error(fmt::format("TLS credentials: {}", gnutls_error_text(rv)));
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn.data())),
                        static_cast<unsigned>(kQuicAlpn.size())};
    if (int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
        return tls_error(fmt::format("TLS ALPN: {}", gnutls_error_text(rv)));
    }
    return {};
}

}  // namespace

// Turns a GnuTLS error code into its library message for the error texts below.
std::string gnutls_error_text(int code) {
    return gnutls_strerror(code);
}

// A TlsCredentials whose allocation failed holds null and frees nothing.
TlsCredentials::~TlsCredentials() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

// gnutls_certificate_set_x509_system_trust returns the number of certificates loaded, so only a
// negative value is an error.
Result<std::shared_ptr<TlsCredentials>> TlsCredentials::client(
    const std::optional<std::string>& extra_ca_file) {
    std::shared_ptr<TlsCredentials> result(new TlsCredentials());
    if (int rv = gnutls_certificate_allocate_credentials(&result->credentials_); rv != 0) {
        return tls_error(fmt::format("TLS credentials: {}", gnutls_error_text(rv)));
    }
    if (int rv = gnutls_certificate_set_x509_system_trust(result->credentials_); rv < 0) {
        return tls_error(fmt::format("TLS system trust store: {}", gnutls_error_text(rv)));
    }
    // The trust file call also returns a count. Zero means the file held no usable certificate and
    // is rejected as well, with "no certificate" as the text.
    if (extra_ca_file) {
        int rv = gnutls_certificate_set_x509_trust_file(
            result->credentials_, extra_ca_file->c_str(), GNUTLS_X509_FMT_PEM);
        if (rv <= 0) {
            return tls_error(fmt::format("TLS CA file {}: {}", *extra_ca_file,
                                         rv == 0 ? "no certificate" : gnutls_error_text(rv)));
        }
    }
    return result;
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::server_from_files(
    const std::string& cert_file, const std::string& key_file) {
    std::shared_ptr<TlsCredentials> result(new TlsCredentials());
    if (int rv = gnutls_certificate_allocate_credentials(&result->credentials_); rv != 0) {
        return tls_error(fmt::format("TLS credentials: {}", gnutls_error_text(rv)));
    }
    // Success is zero and errors are negative here, hence rv < 0.
    int rv = gnutls_certificate_set_x509_key_file(result->credentials_, cert_file.c_str(),
                                                  key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) {
        return tls_error(
            fmt::format("TLS key pair {} / {}: {}", cert_file, key_file, gnutls_error_text(rv)));
    }
    return result;
}

// Each step stores its status in rv and stops at the first non-zero one. fail releases whichever
// of crt and key exist and names the stage ("key", "init", "fields", "credentials").
Result<std::shared_ptr<TlsCredentials>> TlsCredentials::server_self_signed() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    auto fail = [&](const char* what, int rv) {
        if (crt != nullptr) gnutls_x509_crt_deinit(crt);
        if (key != nullptr) gnutls_x509_privkey_deinit(key);
        return tls_error(
            fmt::format("self-signed certificate ({}): {}", what, gnutls_error_text(rv)));
    };
    int rv = gnutls_x509_privkey_init(&key);
    if (rv == 0) {
        rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    }
    if (rv != 0) return fail("key", rv);
    if ((rv = gnutls_x509_crt_init(&crt)) != 0) return fail("init", rv);

    const std::time_t now = std::time(nullptr);
    // Serial: a fixed four-byte prefix followed by the low 32 bits of the current time, most
    // significant byte first.
    const std::array<unsigned char, 8> serial{0x01,
                                              0x23,
                                              0x45,
                                              0x67,
                                              static_cast<unsigned char>(now >> 24),
                                              static_cast<unsigned char>(now >> 16),
                                              static_cast<unsigned char>(now >> 8),
                                              static_cast<unsigned char>(now)};
    const std::string common_name = "relay-sim";
    const std::array<unsigned char, 4> loopback4{127, 0, 0, 1};
    std::array<unsigned char, 16> loopback6{};
    loopback6[15] = 1;
    if ((rv = gnutls_x509_crt_set_version(crt, 3)) != 0 ||
        (rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) != 0 ||
        (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) != 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(crt, now + 10L * 365 * 24 * 3600)) != 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                            common_name.size())) != 0 ||
        (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                   GNUTLS_FSAN_APPEND)) != 0 ||
        (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback4.data(),
                                                   loopback4.size(), GNUTLS_FSAN_APPEND)) != 0 ||
        (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback6.data(),
                                                   loopback6.size(), GNUTLS_FSAN_APPEND)) != 0 ||
        (rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) != 0 ||
        (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) != 0 ||
        (rv = gnutls_x509_crt_set_key(crt, key)) != 0 ||
        (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) != 0) {
        return fail("fields", rv);
    }
    std::shared_ptr<TlsCredentials> result(new TlsCredentials());
    // On failure here result's destructor frees any allocated credentials, and fail frees crt and
    // key.
    if ((rv = gnutls_certificate_allocate_credentials(&result->credentials_)) != 0 ||
        (rv = gnutls_certificate_set_x509_key(result->credentials_, &crt, 1, key)) != 0) {
        return fail("credentials", rv);
    }
    // Success path: the local certificate and key objects are released here, as fail does on error
    // paths.
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return result;
}

TlsSession::~TlsSession() {
    if (session_ != nullptr) gnutls_deinit(session_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::client(std::shared_ptr<TlsCredentials> credentials,
                                                       const std::string& host) {
    // result keeps the credentials alive for as long as the session, which refers to them after
    // set_common. GNUTLS_NO_END_OF_EARLY_DATA is set because QUIC carries no EndOfEarlyData
    // message.
    std::unique_ptr<TlsSession> result(new TlsSession());
    result->credentials_ = std::move(credentials);
    if (int rv = gnutls_init(&result->session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
        rv != 0) {
        return tls_error(fmt::format("TLS session: {}", gnutls_error_text(rv)));
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(result->session_) != 0) {
        return tls_error("TLS session: QUIC cannot use this TLS configuration");
    }
    if (auto ok = set_common(result->session_, result->credentials_->get()); !ok) {
        return tl::unexpected(ok.error());
    }
    // SNI carries names only; an address is matched against the certificate's IP entries.
    if (!is_address_literal(host)) {
        if (int rv =
                gnutls_server_name_set(result->session_, GNUTLS_NAME_DNS, host.data(), host.size());
            rv != 0) {
            return tls_error(fmt::format("TLS server name '{}': {}", host, gnutls_error_text(rv)));
        }
    }
    result->host_ = host;
    // During the handshake GnuTLS checks the peer's chain against the credentials' trust and its
    // identity against host_. A failure leaves a status that verification_failure can print.
    gnutls_session_set_verify_cert(result->session_, result->host_.c_str(), 0);
    return result;
}

Result<std::unique_ptr<TlsSession>> TlsSession::server(
    std::shared_ptr<TlsCredentials> credentials) {
    std::unique_ptr<TlsSession> result(new TlsSession());
    result->credentials_ = std::move(credentials);
    // GNUTLS_NO_AUTO_SEND_TICKET stops GnuTLS from sending a session ticket on its own after the
    // handshake.
    if (int rv = gnutls_init(&result->session_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                                    GNUTLS_NO_END_OF_EARLY_DATA);
        rv != 0) {
        return tls_error(fmt::format("TLS session: {}", gnutls_error_text(rv)));
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(result->session_) != 0) {
        return tls_error("TLS session: QUIC cannot use this TLS configuration");
    }
    if (auto ok = set_common(result->session_, result->credentials_->get()); !ok) {
        return tl::unexpected(ok.error());
    }
    return result;
}

// False both when no protocol was negotiated and when the negotiated one differs from kQuicAlpn.
bool TlsSession::alpn_selected() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0) return false;
    return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) ==
           kQuicAlpn;
}

// A status of 0 gives an empty string. Otherwise the status is printed into a buffer GnuTLS
// allocates and this code frees. If printing fails, the raw bits come back in hex, e.g. "status
// 0x42".
std::string TlsSession::verification_failure() const {
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status == 0) return {};
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) != 0) {
        return fmt::format("status {:#x}", status);
    }
    std::string result(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
    return result;
}

}  // namespace tessary
