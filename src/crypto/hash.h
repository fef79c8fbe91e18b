// Message digests: SHA-1, SHA-256 and MD5 through OpenSSL, BLAKE2b-256 through libsodium
// (OpenSSL 3.0 cannot produce a 32-byte BLAKE2b). One-shot functions and incremental hashers
// for callers that hash in pieces. A hasher's Final() returns the digest and leaves the hasher
// ready to hash a new message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/types.h>

struct crypto_generichash_blake2b_state;

namespace wd::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;
using Blake2b256Digest = std::array<uint8_t, 32>;

// The bytes of a text, for hashing and MACs over strings.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Sha1Digest Sha1(std::span<const uint8_t> data);
Sha256Digest Sha256(std::span<const uint8_t> data);
Md5Digest Md5(std::span<const uint8_t> data);
Blake2b256Digest Blake2b256(std::span<const uint8_t> data);

namespace detail {

enum class DigestKind { kSha1, kSha256, kMd5 };

// The OpenSSL digest context shared by the typed hashers below.
class EvpHasher {
 public:
  explicit EvpHasher(DigestKind kind);
  ~EvpHasher();
  EvpHasher(EvpHasher&& other) noexcept;
  EvpHasher& operator=(EvpHasher&& other) noexcept;
  EvpHasher(const EvpHasher&) = delete;
  EvpHasher& operator=(const EvpHasher&) = delete;

  void Update(std::span<const uint8_t> data);
  // Writes the digest (its size is the kind's) and restarts the context.
  void Final(uint8_t* out);

 private:
  DigestKind kind_;
  EVP_MD_CTX* ctx_ = nullptr;
};

template <DigestKind K, size_t N>
class TypedEvpHasher {
 public:
  TypedEvpHasher() : impl_(K) {}
  TypedEvpHasher& Update(std::span<const uint8_t> data) {
    impl_.Update(data);
    return *this;
  }
  std::array<uint8_t, N> Final() {
    std::array<uint8_t, N> out;
    impl_.Final(out.data());
    return out;
  }

 private:
  EvpHasher impl_;
};

}  // namespace detail

using Sha1Hasher = detail::TypedEvpHasher<detail::DigestKind::kSha1, 20>;
using Sha256Hasher = detail::TypedEvpHasher<detail::DigestKind::kSha256, 32>;
using Md5Hasher = detail::TypedEvpHasher<detail::DigestKind::kMd5, 16>;

class Blake2b256Hasher {
 public:
  Blake2b256Hasher();
  ~Blake2b256Hasher();
  Blake2b256Hasher(Blake2b256Hasher&&) noexcept;
  Blake2b256Hasher& operator=(Blake2b256Hasher&&) noexcept;
  Blake2b256Hasher(const Blake2b256Hasher&) = delete;
  Blake2b256Hasher& operator=(const Blake2b256Hasher&) = delete;

  Blake2b256Hasher& Update(std::span<const uint8_t> data);
  Blake2b256Digest Final();

 private:
  struct StateDeleter {
    void operator()(crypto_generichash_blake2b_state* s) const;
  };
  std::unique_ptr<crypto_generichash_blake2b_state, StateDeleter> state_;
};

}  // namespace wd::crypto
