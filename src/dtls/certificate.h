// Certificates for DTLS: the self-signed Ed25519 certificate that carries an identity key, and
// the check a peer's certificate must pass (its key is the expected one and it signed itself).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/clock.h"
#include "base/error.h"
#include "crypto/ed25519.h"

namespace wd::dtls {

struct X509Deleter {
  void operator()(X509* x) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// A certificate with its private key. Shared between connections; never changed once made.
struct Certificate {
  std::vector<std::uint8_t> der;  // the certificate, DER encoded (a chain of one)
  std::shared_ptr<X509> x509;     // the parsed certificate
  std::shared_ptr<EVP_PKEY> key;  // its private key
};

// The certificate an identity presents: common name "wendrall drop" as subject and issuer,
// a 128-bit random serial with the top bit clear, valid from 60 s before `now` to one calendar
// year after it, digital-signature key usage, client then server authentication, not a CA,
// self-signed with the identity's key (seed followed by public key).
Result<Certificate> SelfSignedCertificate(
    std::span<const std::uint8_t, crypto::kEd25519PrivateKeySize> privateKey, WallTime now);

// The peer check: the certificate carries an Ed25519 key equal to `expected` (compared in
// constant time) and a valid Ed25519 self-signature under that key.
bool CertificateMatchesKey(X509* cert, std::span<const std::uint8_t, 32> expected);

// PEM text of a certificate and of its private key (for handing to other programs in tests).
std::string CertificatePEM(const Certificate& c);
std::string PrivateKeyPEM(const Certificate& c);

namespace detail {
// A process-wide P-256 certificate that a DTLS server loads beside its Ed25519 one: without an
// ECDSA-capable certificate the library offers no ECDHE-ECDSA suite over DTLS, even though the
// Ed25519 certificate is the one chosen and sent.
const Certificate& ServerCompanionCertificate();
// A fresh self-signed P-256 certificate (the companion above, and test peers).
Result<Certificate> P256Certificate(WallTime now);
}  // namespace detail

}  // namespace wd::dtls
