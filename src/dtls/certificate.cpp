/*
 * Builds self-signed X.509 certificates with OpenSSL and checks a peer's certificate against an
 * expected Ed25519 key. SelfSignedCertificate and P256Certificate both go through BuildSelfSigned,
 * which sets the serial, name, validity and key, adds identity extensions only for Ed25519, signs,
 * and returns the DER bytes along with shared owners of the parsed X509 and its private key.
 * CertificateMatchesKey checks the key and algorithms, re-encodes the certificate, cuts out the
 * signed part with TbsOf and verifies the signature itself. OpenSSL failures become Error values
 * through OpenSSLError, which empties the thread's error queue; ToPEM also clears it.
 */
#include "dtls/certificate.h"

#include <ctime>
#include <functional>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/compare.h"
#include "crypto/random.h"

namespace wd::dtls {

void X509Deleter::operator()(X509* x) const { X509_free(x); }

namespace {

// Shared owners with OpenSSL's free functions as deleters, so a Certificate's copies release the
// object once the last copy goes.
std::shared_ptr<X509> ShareX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Reports only the earliest queued OpenSSL error, then clears the queue so stale entries cannot
// attach to a later, unrelated failure; with nothing queued the message is just "dtls: " plus
// `what`.
Error OpenSSLError(std::string what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error::New("dtls: " + what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error::New("dtls: " + what + ": " + buf);
}

// One calendar year later; 29 February becomes 1 March.
std::time_t PlusOneYear(std::time_t t) {
  // timegm normalises the out-of-range day: 2028-02-29 becomes 2029-02-29, which comes back as
  // 2029-03-01.
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += 1;
  return timegm(&tm);
}

bool AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  // No config database is attached, so `value` must be a complete inline extension string; subject
  // and issuer are both `x` because the certificate is self-signed.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  // Index -1 appends, so the call order in BuildSelfSigned fixes the extension order in the
  // encoding.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs a self-signed certificate for `key`; md is null for Ed25519.
Result<Certificate> BuildSelfSigned(std::shared_ptr<EVP_PKEY> key, const EVP_MD* md, WallTime now,
                                    bool identityExtensions) {
  X509* raw = X509_new();
  if (!raw) return Fail(OpenSSLError("allocate certificate"));
  // From here `x` owns the certificate, so each early Fail below frees it.
  std::shared_ptr<X509> x = ShareX509(raw);
  if (X509_set_version(raw, X509_VERSION_3) != 1) return Fail(OpenSSLError("set version"));

  auto serialBytes = crypto::RandomArray<16>();
  // Clearing the top bit keeps the 128-bit value positive, so it encodes as an ASN.1 INTEGER of at
  // most 16 content bytes with no sign padding.
  serialBytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr);
  if (!bn) return Fail(OpenSSLError("serial"));
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!serial) return Fail(OpenSSLError("serial"));
  int setSerial = X509_set_serialNumber(raw, serial);
  ASN1_INTEGER_free(serial);
  if (setSerial != 1) return Fail(OpenSSLError("serial"));

  X509_NAME* name = X509_NAME_new();
  if (!name) return Fail(OpenSSLError("name"));
  // The same one-entry name serves as subject and issuer; both setters copy it, so it is freed
  // right after.
  bool named = X509_NAME_add_entry_by_txt(
                   name, "CN", MBSTRING_UTF8,
                   reinterpret_cast<const unsigned char*>("wendrall drop"), -1, -1, 0) == 1 &&
               X509_set_subject_name(raw, name) == 1 && X509_set_issuer_name(raw, name) == 1;
  X509_NAME_free(name);
  if (!named) return Fail(OpenSSLError("name"));

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // notBefore sits a minute in the past, so a peer whose clock runs up to 60 s behind already
  // finds the certificate valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(raw), t - 60) ||
      !ASN1_TIME_set(X509_getm_notAfter(raw), PlusOneYear(t)))
    return Fail(OpenSSLError("validity"));

  if (X509_set_pubkey(raw, key.get()) != 1) return Fail(OpenSSLError("public key"));
  // Only the Ed25519 identity path asks for these; the P-256 certificate carries no extensions.
  if (identityExtensions) {
    if (!AddExtension(raw, NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(raw, NID_ext_key_usage, "clientAuth,serverAuth") ||
        !AddExtension(raw, NID_basic_constraints, "critical,CA:FALSE"))
      return Fail(OpenSSLError("extensions"));
  }
  // A null digest is what OpenSSL expects for Ed25519, which signs the whole message without a
  // separate hash.
  if (X509_sign(raw, key.get(), md) <= 0) return Fail(OpenSSLError("sign certificate"));

  Certificate c;
  // The first call only measures the encoding; the second writes into the buffer sized from it.
  int len = i2d_X509(raw, nullptr);
  if (len <= 0) return Fail(OpenSSLError("encode certificate"));
  c.der.resize(static_cast<std::size_t>(len));
  unsigned char* p = c.der.data();
  i2d_X509(raw, &p);
  c.x509 = std::move(x);
  c.key = std::move(key);
  return c;
}

// The TBSCertificate element of a DER certificate: the first element inside the outer SEQUENCE.
std::span<const std::uint8_t> TbsOf(std::span<const std::uint8_t> der) {
  // Reads one DER header at `at`; returns the header length and sets `len` to the content length.
  auto header = [&](std::size_t at, std::size_t& len) -> std::size_t {
    // Only a SEQUENCE tag (0x30) is accepted; returning 0 marks any failure.
    if (at + 2 > der.size() || der[at] != 0x30) return 0;
    std::uint8_t first = der[at + 1];
    if (first < 0x80) {
      len = first;
      return 2;
    }
    std::size_t n = first & 0x7f;
    // n == 0 is the indefinite form, which DER forbids; more than four length bytes is refused.
    if (n == 0 || n > 4 || at + 2 + n > der.size()) return 0;
    len = 0;
    // Example: bytes 30 82 01 2A give n = 2, len = 0x012A = 298 and a header of 4.
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der[at + 2 + i];
    return 2 + n;
  };
  std::size_t outerLen = 0, tbsLen = 0;
  std::size_t outerHdr = header(0, outerLen);
  // The outer SEQUENCE must span the buffer exactly: with the example above the DER must be 302
  // bytes.
  if (outerHdr == 0 || outerHdr + outerLen != der.size()) return {};
  std::size_t tbsHdr = header(outerHdr, tbsLen);
  if (tbsHdr == 0 || outerHdr + tbsHdr + tbsLen > der.size()) return {};
  return der.subspan(outerHdr, tbsHdr + tbsLen);
}

}  // namespace

Result<Certificate> SelfSignedCertificate(
    std::span<const std::uint8_t, crypto::kEd25519PrivateKeySize> privateKey, WallTime now) {
  auto key = crypto::ToEvpPrivateKey(privateKey);
  if (!key) return Fail(key.error());
  // A public half in `privateKey` that does not match its seed fails in ToEvpPrivateKey and
  // surfaces as crypto::ErrKeyMismatch.
  return BuildSelfSigned(SharePkey(key->release()), nullptr, now, true);
}

bool CertificateMatchesKey(X509* cert, std::span<const std::uint8_t, 32> expected) {
  if (!cert) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519) return false;
  auto raw = crypto::PublicKeyFromEvp(pub);
  if (!raw || !crypto::ConstantTimeEqual(*raw, expected)) return false;

  // The outer signature algorithm must be Ed25519 and agree with the one inside the signed part.
  if (X509_get_signature_nid(cert) != NID_ED25519) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* outerAlg = nullptr;
  X509_get0_signature(&sig, &outerAlg, cert);
  // X509_ALGOR_cmp returns 0 only when the outer algorithm equals the one inside the signed part.
  if (!sig || !outerAlg || X509_ALGOR_cmp(outerAlg, X509_get0_tbs_sigalg(cert)) != 0) return false;
  // Ed25519 signatures are exactly 64 bytes, so a shorter bit string cannot be read past its end
  // below.
  if (ASN1_STRING_length(sig) != static_cast<int>(crypto::kEd25519SignatureSize)) return false;

  int len = i2d_X509(cert, nullptr);
  if (len <= 0) {
    // Leaves the error queue empty on this path too, as the function reports only a bool.
    ERR_clear_error();
    return false;
  }
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  auto tbs = TbsOf(der);
  if (tbs.empty()) return false;
  // The signature is checked over the re-encoded TBS bytes with `expected`, which has already
  // matched the certificate's key.
  return crypto::VerifyBytes(expected, tbs,
                             std::span<const std::uint8_t>(ASN1_STRING_get0_data(sig),
                                                           crypto::kEd25519SignatureSize));
}

namespace {
// Returns an empty string if the BIO cannot be made or the writer does not return 1.
std::string ToPEM(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  if (write(bio) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}
}  // namespace

std::string CertificatePEM(const Certificate& c) {
  return ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, c.x509.get()); });
}
std::string PrivateKeyPEM(const Certificate& c) {
  return ToPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

namespace detail {

Result<Certificate> P256Certificate(WallTime now) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return Fail(OpenSSLError("generate P-256 key"));
  return BuildSelfSigned(SharePkey(k), EVP_sha256(), now, false);
}

const Certificate& ServerCompanionCertificate() {
  // A function-local static is built once, on first call, and thread-safely under C++11.
  static const Certificate cert = [] {
    auto c = P256Certificate(std::chrono::system_clock::now());
    if (!c) std::abort();  // only when memory runs out or the library is broken
    return *c;
  }();
  return cert;
}

}  // namespace detail
}  // namespace wd::dtls
