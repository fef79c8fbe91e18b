/*
 * Exercises the certificate builder and the peer check. Certificates are re-parsed from their DER,
 * as a peer would receive them, and their name, serial, validity and extensions are compared with
 * what the header promises. Further tests cover a leap-day start, a private key whose two halves
 * disagree, and a table of certificates the peer check must accept or refuse.
 */
#include "dtls/certificate.h"

#include <ctime>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/ed25519.h"

namespace wd::dtls {
namespace {

// A failed conversion is recorded as a test failure, but the zeroed tm is still converted and
// returned.
std::time_t ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// Noon UTC on the given date, so the one-year arithmetic is checked away from midnight.
WallTime At(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Returns a null X509Ptr when the bytes do not parse.
X509Ptr Parse(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(Certificate, CarriesTheIdentityKeyAndTheFixedFields) {
  auto kp = crypto::GenerateKeyPair();
  WallTime now = At(2026, 3, 10);
  auto cert = SelfSignedCertificate(kp.privateKey, now);
  ASSERT_TRUE(cert) << cert.error().Message();
  X509Ptr x = Parse(cert->der);  // what a peer sees on the wire
  ASSERT_TRUE(x);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "wendrall drop");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  // With the top bit of 16 bytes cleared, the serial has at most 127 bits.
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  EXPECT_EQ(ToTime(X509_get0_notBefore(x.get())), t - 60);
  // 2026-03-10 12:00 plus one calendar year gives 2027-03-10 12:00.
  EXPECT_EQ(ToTime(X509_get0_notAfter(x.get())), std::chrono::system_clock::to_time_t(At(2027, 3, 10)));

  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<std::uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  // The order checked here follows the "clientAuth,serverAuth" string in BuildSelfSigned.
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  EXPECT_TRUE(CertificateMatchesKey(x.get(), kp.publicKey));
}

TEST(Certificate, ValidForOneCalendarYearFromALeapDay) {
  auto kp = crypto::GenerateKeyPair();
  // 2029 has no 29 February, so the expected end is 2029-03-01 at noon.
  auto cert = SelfSignedCertificate(kp.privateKey, At(2028, 2, 29));
  ASSERT_TRUE(cert);
  EXPECT_EQ(ToTime(X509_get0_notAfter(cert->x509.get())),
            std::chrono::system_clock::to_time_t(At(2029, 3, 1)));
}

TEST(Certificate, RefusesAPrivateKeyWhosePublicHalfDoesNotMatch) {
  auto kp = crypto::GenerateKeyPair();
  // Byte 40 lies in the public-key half after the 32-byte seed, so the pair no longer matches.
  kp.privateKey[40] ^= 1;
  auto cert = SelfSignedCertificate(kp.privateKey, std::chrono::system_clock::now());
  ASSERT_FALSE(cert);
  EXPECT_TRUE(Is(cert.error(), crypto::ErrKeyMismatch));
}

TEST(Certificate, PeerCheckRefusesOtherKeysAndBrokenSignatures) {
  auto kp = crypto::GenerateKeyPair();
  auto other = crypto::GenerateKeyPair();
  auto cert = SelfSignedCertificate(kp.privateKey, std::chrono::system_clock::now());
  ASSERT_TRUE(cert);
  auto p256 = detail::P256Certificate(std::chrono::system_clock::now());
  ASSERT_TRUE(p256);

  // The same certificate with one bit of the signed part changed, and with one bit of the
  // signature changed: the key still matches but the self-signature does not.
  auto tbsFlipped = cert->der;
  auto sigFlipped = cert->der;
  // The subject's "wendrall drop" sits in the signed part; the signature is the last 64 bytes.
  std::string_view text(reinterpret_cast<const char*>(tbsFlipped.data()), tbsFlipped.size());
  auto at = text.find("wendrall drop");
  ASSERT_NE(at, std::string_view::npos);
  // 0x20 is the ASCII case bit, so the text still parses but the signed bytes change.
  tbsFlipped[at] ^= 0x20;
  // Five bytes from the end falls inside the trailing 64-byte signature.
  sigFlipped[sigFlipped.size() - 5] ^= 1;

  struct Case {
    const char* name;
    X509Ptr cert;
    std::array<std::uint8_t, 32> expected;
    bool ok;
  } cases[] = {
      {"own key", Parse(cert->der), kp.publicKey, true},
      {"another key expected", Parse(cert->der), other.publicKey, false},
      {"signed part changed", Parse(tbsFlipped), kp.publicKey, false},
      {"signature changed", Parse(sigFlipped), kp.publicKey, false},
      {"not an Ed25519 key", Parse(p256->der), kp.publicKey, false},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.cert) << c.name;
    EXPECT_EQ(CertificateMatchesKey(c.cert.get(), c.expected), c.ok) << c.name;
  }
  // A null certificate is refused rather than dereferenced.
  EXPECT_FALSE(CertificateMatchesKey(nullptr, kp.publicKey));
}

}  // namespace
}  // namespace wd::dtls
