// HMAC (RFC 2104) with SHA-1 and SHA-256 through OpenSSL. This is the standard HMAC; libsodium's
// crypto_auth is a different construction and never stands in for it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <openssl/types.h>

#include "crypto/hash.h"

namespace wd::crypto {

using HmacSha1Tag = std::array<uint8_t, 20>;
using HmacSha256Tag = std::array<uint8_t, 32>;

HmacSha1Tag HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
HmacSha256Tag HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

namespace detail {

// The OpenSSL MAC context shared by the typed HMACs below.
class EvpHmac {
 public:
  EvpHmac(DigestKind kind, std::span<const uint8_t> key);
  ~EvpHmac();
  EvpHmac(EvpHmac&& other) noexcept;
  EvpHmac& operator=(EvpHmac&& other) noexcept;
  EvpHmac(const EvpHmac&) = delete;
  EvpHmac& operator=(const EvpHmac&) = delete;

  void Update(std::span<const uint8_t> data);
  // Writes the tag and restarts the context under the same key.
  void Final(uint8_t* out, size_t size);

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  EVP_MAC_CTX* fresh_ = nullptr;  // keyed and unused; copied to restart after Final
};

template <DigestKind K, size_t N>
class TypedHmac {
 public:
  explicit TypedHmac(std::span<const uint8_t> key) : impl_(K, key) {}
  TypedHmac& Update(std::span<const uint8_t> data) {
    impl_.Update(data);
    return *this;
  }
  std::array<uint8_t, N> Final() {
    std::array<uint8_t, N> out;
    impl_.Final(out.data(), N);
    return out;
  }

 private:
  EvpHmac impl_;
};

}  // namespace detail

// Incremental HMACs: construct with the key, Update in pieces, Final for the tag. After Final
// the object computes a new tag under the same key.
using HmacSha1Hasher = detail::TypedHmac<detail::DigestKind::kSha1, 20>;
using HmacSha256Hasher = detail::TypedHmac<detail::DigestKind::kSha256, 32>;

}  // namespace wd::crypto
