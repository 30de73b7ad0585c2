/*
 * Uses OpenSSL to make, in memory, a self-signed CA and a server certificate signed by it, and
 * returns them as PEM text. MakeCertificates runs the steps in order: both keys, then for each
 * certificate newCert, the issuer name, the extensions and last the signature. The CA is completed
 * first because the server certificate takes its issuer name and authority key identifier from it.
 * Smart pointers own the keys and certificates, so an early return frees them.
 */
#include "sandbox/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sandbox {

namespace {

// Free must return void to fit this template; BIO_free_all does, while BIO_free returns an int.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Builds the error text from the oldest entry in the calling thread's OpenSSL error queue and
// removes that entry.
std::unexpected<std::string> failed(const std::string& step) {
    char reason[256] = {0};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(step + ": " + reason);
}

Key newKey() {
    return Key(EVP_EC_gen("P-256"));
}

// Adds one extension given in OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. The certificate must already hold its public key when value is "hash", which is
// computed from that key.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer and subject let OpenSSL work out key identifiers; for the CA both are the same
    // certificate.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    // X509_add_ext stores a copy, so ext is freed here whether or not it succeeded; -1 appends it
    // at the end.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, named commonName, not yet signed and without extensions.
Cert newCert(EVP_PKEY* key, const char* commonName, long validDays) {
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    X509_set_version(cert.get(), 2);  // X.509 v3
    // Random bytes give each certificate its own serial number without a counter kept between
    // runs.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (bn == nullptr)
        return nullptr;
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // A day of slack before now, so that a clock a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    // Counted in seconds from now: the CA's 3650 days make 315360000, which still fits a 32-bit
    // long.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24L * 3600);
    // Points into the certificate, so the entries added below change it directly and there is
    // nothing to free.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("wa-sandbox"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    if (X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    return cert;
}

std::string pemOf(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return "";
    char* data = nullptr;
    // data points into the BIO's own memory, is not null-terminated and dies with bio, hence the
    // copy by length.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Neither cipher nor passphrase is given, so the key text is unencrypted; BackendServer loads it
// without a password callback.
std::string pemOf(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return "";
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<Certificates, std::string> MakeCertificates() {
    Key caKey = newKey();
    Key serverKey = newKey();
    if (!caKey || !serverKey)
        return failed("EC P-256 key generation");

    Cert ca = newCert(caKey.get(), "wa-sandbox test CA", 3650);
    if (!ca)
        return failed("CA certificate");
    // The CA is its own issuer. Signing comes last because the signature covers the name and
    // extensions, and a later change would invalidate it.
    if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
        !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
        return failed("CA certificate");
    }

    Cert server = newCert(serverKey.get(), "localhost", 30);
    if (!server)
        return failed("server certificate");
    // "keyid:always" copies the CA's subject key identifier and fails if there is none, so the CA
    // must have that extension by now. In the alternative names the wildcard stands for one label:
    // a.oss.localhost matches, a.b.oss.localhost does not.
    if (X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
        !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(server.get(), ca.get(), NID_subject_alt_name,
                      "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:oss.localhost,DNS:*.oss.localhost") ||
        !addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        return failed("server certificate");
    }

    Certificates out;
    out.CaPem = pemOf(ca.get());
    // The server's own certificate must come first, as TLS expects the chain to run from it
    // towards the CA.
    out.ServerCertPem = pemOf(server.get()) + out.CaPem;
    out.ServerKeyPem = pemOf(serverKey.get());
    if (out.CaPem.empty() || out.ServerCertPem.empty() || out.ServerKeyPem.empty())
        return failed("PEM encoding");
    return out;
}

}  // namespace sandbox
