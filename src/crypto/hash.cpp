/*
 * Computes SHA-1, SHA-256 and MD5 through OpenSSL EVP, with each algorithm object fetched once
 * into a function static by Digest, and BLAKE2b-256 through libsodium's generichash. Also defines
 * Fatal and EnsureSodium, which the other crypto files share; these print the failure and abort
 * when a library call fails. EvpHasher owns one EVP_MD_CTX. It and Blake2b256Hasher both
 * re-initialise their state inside Final, so the same object can go on to hash a new message. A
 * move hands over the context and leaves the source holding null.
 */
#include "crypto/hash.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/internal.h"

namespace wd::crypto {
namespace detail {

// OpenSSL's error queue is printed as well, so the library's reason is shown. The process then
// aborts, so no caller ever receives a partial result.
void Fatal(const char* what) {
  std::fprintf(stderr, "wd::crypto: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void EnsureSodium() {
  // As a function-local static, sodium_init runs only on the first call, and later calls just
  // check the cached result.
  static const bool ready = sodium_init() >= 0;
  if (!ready) Fatal("sodium_init");
}

namespace {

EVP_MD* FetchOrDie(const char* name) {
  // Null library context and property query, so the algorithm comes from the default providers.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) Fatal("EVP_MD_fetch");
  return md;
}

}  // namespace

const EVP_MD* Digest(DigestKind kind) {
  // Never freed: the fetched objects must outlive every static that might still hash at exit.
  static EVP_MD* const sha1 = FetchOrDie("SHA1");
  static EVP_MD* const sha256 = FetchOrDie("SHA256");
  static EVP_MD* const md5 = FetchOrDie("MD5");
  // Each enumerator returns here, so the Fatal below is reached only by a value outside the enum.
  switch (kind) {
    case DigestKind::kSha1: return sha1;
    case DigestKind::kSha256: return sha256;
    case DigestKind::kMd5: return md5;
  }
  Fatal("unknown digest kind");
}

EvpHasher::EvpHasher(DigestKind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Fatal("EVP_MD_CTX_new");
  // The context is ready once construction ends, so Update can be called at once.
  if (EVP_DigestInit_ex2(ctx_, Digest(kind_), nullptr) != 1) Fatal("EVP_DigestInit_ex2");
}

EvpHasher::~EvpHasher() { EVP_MD_CTX_free(ctx_); }

EvpHasher::EvpHasher(EvpHasher&& other) noexcept
    : kind_(other.kind_), ctx_(std::exchange(other.ctx_, nullptr)) {}

EvpHasher& EvpHasher::operator=(EvpHasher&& other) noexcept {
  // Without this guard, a self-move would free the context and then take the freed pointer back
  // from itself.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    kind_ = other.kind_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void EvpHasher::Update(std::span<const uint8_t> data) {
  // Empty pieces skip OpenSSL entirely; the tests' splits such as {3, 3} produce them.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) Fatal("EVP_DigestUpdate");
}

void EvpHasher::Final(uint8_t* out) {
  // Re-initialising with the same kind makes the next Update begin a new message. out must hold
  // the kind's digest size: 20, 32 or 16 bytes.
  if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) Fatal("EVP_DigestFinal_ex");
  if (EVP_DigestInit_ex2(ctx_, Digest(kind_), nullptr) != 1) Fatal("EVP_DigestInit_ex2");
}

}  // namespace detail

namespace {

template <size_t N>
std::array<uint8_t, N> OneShot(detail::DigestKind kind, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out;
  unsigned int size = 0;
  // The written size is checked against N, so an instantiation with the wrong N aborts instead of
  // returning a partly filled array.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, detail::Digest(kind), nullptr) != 1 ||
      size != N)
    detail::Fatal("EVP_Digest");
  return out;
}

}  // namespace

Sha1Digest Sha1(std::span<const uint8_t> data) {
  return OneShot<20>(detail::DigestKind::kSha1, data);
}
Sha256Digest Sha256(std::span<const uint8_t> data) {
  return OneShot<32>(detail::DigestKind::kSha256, data);
}
Md5Digest Md5(std::span<const uint8_t> data) { return OneShot<16>(detail::DigestKind::kMd5, data); }

Blake2b256Digest Blake2b256(std::span<const uint8_t> data) {
  detail::EnsureSodium();
  Blake2b256Digest out;
  // A null key of length 0 gives unkeyed BLAKE2b, and asking for out.size() bytes selects a
  // 32-byte output.
  if (crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0) != 0)
    detail::Fatal("crypto_generichash");
  return out;
}

void Blake2b256Hasher::StateDeleter::operator()(crypto_generichash_blake2b_state* s) const {
  // The hashing state is wiped before the memory is freed.
  sodium_memzero(s, sizeof(*s));
  delete s;
}

Blake2b256Hasher::Blake2b256Hasher() : state_(new crypto_generichash_blake2b_state) {
  detail::EnsureSodium();
  if (crypto_generichash_init(state_.get(), nullptr, 0, sizeof(Blake2b256Digest)) != 0)
    detail::Fatal("crypto_generichash_init");
}

Blake2b256Hasher::~Blake2b256Hasher() = default;
// The defaulted move hands over the unique_ptr, which leaves the source with no state.
Blake2b256Hasher::Blake2b256Hasher(Blake2b256Hasher&&) noexcept = default;
Blake2b256Hasher& Blake2b256Hasher::operator=(Blake2b256Hasher&&) noexcept = default;

Blake2b256Hasher& Blake2b256Hasher::Update(std::span<const uint8_t> data) {
  if (crypto_generichash_update(state_.get(), data.data(), data.size()) != 0)
    detail::Fatal("crypto_generichash_update");
  return *this;
}

Blake2b256Digest Blake2b256Hasher::Final() {
  Blake2b256Digest out;
  if (crypto_generichash_final(state_.get(), out.data(), out.size()) != 0)
    detail::Fatal("crypto_generichash_final");
  // Re-keyed the same way as in the constructor, so the hasher can start the next message.
  if (crypto_generichash_init(state_.get(), nullptr, 0, out.size()) != 0)
    detail::Fatal("crypto_generichash_init");
  return out;
}

}  // namespace wd::crypto
