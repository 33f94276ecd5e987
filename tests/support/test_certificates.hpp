// Certificates for the wss tests, made at run time with OpenSSL into a temporary directory that
// goes with the object: a test authority that the client is told to trust, a stranger authority
// that nothing trusts, and server certificates issued by either or by themselves.
#pragma once

#include <memory>
#include <string>

namespace tessary {

class TestCertificates {
  public:
    enum class Issuer { TrustedCa, StrangerCa, Itself };
    enum class Validity { Current, Expired };

    struct ServerFiles {
        // The server certificate alone (PEM): the client must know its issuer, as with a relay
        // that sends no chain.
        std::string cert_file;
        std::string key_file;
    };

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // The trusted authority's certificate, for WebSocketOptions::extra_ca_file.
    const std::string& ca_file() const;

    // A server certificate with the subject CN `common_name` and `alt_names` in OpenSSL's
    // configuration syntax ("DNS:localhost,IP:127.0.0.1"; empty for none). `stem` names its
    // files and must differ between calls.
    ServerFiles issue(const std::string& stem, const std::string& common_name,
                      const std::string& alt_names, Issuer issuer = Issuer::TrustedCa,
                      Validity validity = Validity::Current);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary
