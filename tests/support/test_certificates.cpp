/*
 * Builds a throwaway certificate authority setup for TLS tests with OpenSSL. Each TestCertificates
 * owns a temporary directory and two authorities, trusted and stranger, each with a fresh P-256
 * key and a self-signed CA certificate. The constructor writes the trusted CA to ca.pem. issue()
 * then makes a server key and certificate, signed by the chosen authority's key or by the server's
 * own key for Issuer::Itself, and writes both as PEM files named after the stem. Every OpenSSL
 * failure goes through require(), which throws runtime_error, and the directory is removed when
 * Impl is destroyed.
 */
#include "test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessary {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every path, including when require()
// throws halfway through building a certificate.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns an OpenSSL status check into an exception. The message names the step, so a failed setup
// shows which call broke.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
    // EVP_EC_gen returns null on failure, and the check below stops a null key from reaching
    // callers.
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

void add_extension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
    // X509V3_EXT_conf_nid parses `value` in OpenSSL's configuration syntax, such as
    // "critical,CA:TRUE". The context supplies the issuer and subject that values like "hash"
    // need.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "extension");
    const int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores its own duplicate, so the local extension is freed before the result is
    // checked, and it is released even when adding failed.
    X509_EXTENSION_free(extension);
    require(added == 1, "adding an extension");
}

// `issuer` null: self-signed with `key`.
Cert new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              bool ca, const std::string& alt_names, TestCertificates::Validity validity) {
    // The function-local counter is shared by all TestCertificates objects in the process. Serials
    // keep rising across CAs and servers: the first certificate gets 1, the next 2, and so on.
    static long serial = 1;
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    // Version value 2 means X.509 v3, which the extensions added below require.
    require(X509_set_version(cert.get(), 2) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) == 1, "serial");
    // A Current certificate is valid from one day back to 30 days ahead. An Expired one runs from
    // two days back to one day back, so notAfter is already past while notBefore still precedes
    // it.
    constexpr long kDay = 24 * 60 * 60;
    const bool expired = validity == TestCertificates::Validity::Expired;
    require(
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * kDay : -kDay) != nullptr,
        "not before");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -kDay : 30 * kDay) != nullptr,
            "not after");
    require(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                       -1, -1, 0) == 1,
            "subject");
    // A self-signed certificate is its own signer, so its issuer name equals its own subject name.
    // Otherwise the issuer's subject name is copied.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names `signer` as issuer and the new certificate as subject. The "hash" subject
    // key identifier reads the subject's public key, which set_pubkey has already put in place.
    X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
    // CA certificates get critical CA:TRUE and may sign certificates and CRLs. Server certificates
    // get CA:FALSE and serverAuth, and get a subjectAltName only when alt_names is non-empty.
    if (ca) {
        add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), context, NID_ext_key_usage, "serverAuth");
        if (!alt_names.empty()) {
            add_extension(cert.get(), context, NID_subject_alt_name, alt_names);
        }
    }
    add_extension(cert.get(), context, NID_subject_key_identifier, "hash");
    // The certificate is signed with the issuer's key when there is one, otherwise with its own
    // key. X509_sign returns the signature size, so any positive value means success.
    require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
            "signing");
    return cert;
}

std::unique_ptr<BIO, BioFree> open_for_writing(const std::string& path) {
    // Mode "w" creates or truncates the file. BioFree closes it when the pointer leaves scope in
    // the caller, which flushes the PEM text.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
    require(bio != nullptr, "opening a file");
    return bio;
}

void write_cert(const std::string& path, X509* cert) {
    auto bio = open_for_writing(path);
    require(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
}

void write_key(const std::string& path, EVP_PKEY* key) {
    auto bio = open_for_writing(path);
    // With a null cipher and no passphrase the key is written unencrypted, so a server loads it
    // without a password.
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing a key");
}

// A CA's key and certificate. `key` is declared before `cert`, so it is constructed first, and
// cert's initializer can read key.get().
struct Authority {
    Authority(const std::string& common_name)
        : key(new_key()),
          cert(new_cert(common_name, key.get(), nullptr, nullptr, true, "",
                        TestCertificates::Validity::Current)) {}
    Key key;
    Cert cert;
};

}  // namespace

struct TestCertificates::Impl {
    Impl() : trusted("tessary test CA"), stranger("tessary stranger CA") {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must sit in a writable
        // buffer that ends in exactly those six characters.
        std::string pattern = (std::filesystem::temp_directory_path() / "tessary-certs-XXXXXX");
        require(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
        dir = pattern;
        ca_file = (dir / "ca.pem").string();
        write_cert(ca_file, trusted.cert.get());
    }
    // Errors are collected in an error_code, so a failed cleanup never throws from the destructor.
    ~Impl() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    std::string ca_file;
    Authority trusted;
    Authority stranger;
};

TestCertificates::TestCertificates() : impl_(std::make_unique<Impl>()) {}
TestCertificates::~TestCertificates() = default;

const std::string& TestCertificates::ca_file() const {
    return impl_->ca_file;
}

TestCertificates::ServerFiles TestCertificates::issue(const std::string& stem,
                                                      const std::string& common_name,
                                                      const std::string& alt_names, Issuer issuer,
                                                      Validity validity) {
    // Issuer::Itself maps to no authority, and new_cert then self-signs with the server's own key.
    const Authority* authority = issuer == Issuer::TrustedCa    ? &impl_->trusted
                                 : issuer == Issuer::StrangerCa ? &impl_->stranger
                                                                : nullptr;
    Key key = new_key();
    Cert cert = new_cert(common_name, key.get(), authority ? authority->cert.get() : nullptr,
                         authority ? authority->key.get() : nullptr, false, alt_names, validity);
    // Both files go in the shared directory under `stem`, so reusing a stem overwrites the earlier
    // pair.
    ServerFiles files{(impl_->dir / (stem + ".pem")).string(),
                      (impl_->dir / (stem + ".key")).string()};
    write_cert(files.cert_file, cert.get());
    write_key(files.key_file, key.get());
    return files;
}

}  // namespace tessary
