// The sandbox's own certificate authority and the server certificate of its HTTPS ports, made
// fresh at every start so that no key is ever kept or shipped.
#pragma once

#include <expected>
#include <string>

namespace sandbox {

// A CA certificate and a server certificate signed by it, both with EC P-256 keys, as PEM texts.
// The server certificate names 127.0.0.1, ::1 and localhost, is valid from a day before it was
// made for 30 days, and may only serve TLS servers. The CA's key is dropped once it has signed.
struct Certificates {
    std::string CaPem;
    std::string ServerCertPem;  // the server certificate followed by the CA (the chain)
    std::string ServerKeyPem;
};

// Makes a new CA and server certificate; the error text names the OpenSSL step that failed.
std::expected<Certificates, std::string> MakeCertificates();

}  // namespace sandbox
