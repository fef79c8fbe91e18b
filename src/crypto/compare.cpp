/*
 * Rejects spans of different sizes outright. Otherwise it compares them with OpenSSL's
 * CRYPTO_memcmp.
 */
#include "crypto/compare.h"

#include <openssl/crypto.h>

namespace wd::crypto {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wd::crypto
