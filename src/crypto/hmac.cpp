#include "crypto/hmac.h"

#include <utility>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/internal.h"

namespace wd::crypto {
namespace detail {
namespace {

EVP_MAC* HmacAlgorithm() {
  // Fetched once and never freed, like the digests.
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) Fatal("EVP_MAC_fetch");
    return m;
  }();
  return mac;
}

const char* DigestName(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1: return "SHA1";
    case DigestKind::kSha256: return "SHA256";
    case DigestKind::kMd5: return "MD5";
  }
  Fatal("unknown digest kind");
}

EVP_MAC_CTX* NewUnkeyed(DigestKind kind) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacAlgorithm());
  if (ctx == nullptr) Fatal("EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(kind)),
                                       0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) Fatal("EVP_MAC_CTX_set_params");
  return ctx;
}

void SetKey(EVP_MAC_CTX* ctx, std::span<const uint8_t> key) {
  // An empty key is a valid HMAC key, but OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  const uint8_t* keyData = key.empty() ? &kEmpty : key.data();
  if (EVP_MAC_init(ctx, keyData, key.size(), nullptr) != 1) Fatal("EVP_MAC_init");
}

// One context per digest and thread, with the digest already chosen: naming the digest looks it
// up again, which costs more than the MAC of a STUN message. Keying a context resets it whole.
EVP_MAC_CTX* ThreadContext(DigestKind kind) {
  struct Owned {
    EVP_MAC_CTX* ctx;
    ~Owned() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Owned sha1{NewUnkeyed(DigestKind::kSha1)};
  thread_local Owned sha256{NewUnkeyed(DigestKind::kSha256)};
  thread_local Owned md5{NewUnkeyed(DigestKind::kMd5)};
  switch (kind) {
    case DigestKind::kSha1: return sha1.ctx;
    case DigestKind::kSha256: return sha256.ctx;
    case DigestKind::kMd5: return md5.ctx;
  }
  Fatal("unknown digest kind");
}

EVP_MAC_CTX* NewKeyed(DigestKind kind, std::span<const uint8_t> key) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(ThreadContext(kind));
  if (ctx == nullptr) Fatal("EVP_MAC_CTX_dup");
  SetKey(ctx, key);
  return ctx;
}

void Finish(EVP_MAC_CTX* ctx, uint8_t* out, size_t size) {
  size_t written = 0;
  if (EVP_MAC_final(ctx, out, &written, size) != 1 || written != size) Fatal("EVP_MAC_final");
}

template <size_t N>
std::array<uint8_t, N> OneShot(DigestKind kind, std::span<const uint8_t> key,
                               std::span<const uint8_t> data) {
  EVP_MAC_CTX* ctx = ThreadContext(kind);
  SetKey(ctx, key);
  if (!data.empty() && EVP_MAC_update(ctx, data.data(), data.size()) != 1)
    Fatal("EVP_MAC_update");
  std::array<uint8_t, N> out;
  Finish(ctx, out.data(), N);
  return out;
}

}  // namespace

EvpHmac::EvpHmac(DigestKind kind, std::span<const uint8_t> key) : fresh_(NewKeyed(kind, key)) {
  ctx_ = EVP_MAC_CTX_dup(fresh_);
  if (ctx_ == nullptr) Fatal("EVP_MAC_CTX_dup");
}

EvpHmac::~EvpHmac() {
  EVP_MAC_CTX_free(ctx_);
  EVP_MAC_CTX_free(fresh_);
}

EvpHmac::EvpHmac(EvpHmac&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), fresh_(std::exchange(other.fresh_, nullptr)) {}

EvpHmac& EvpHmac::operator=(EvpHmac&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_CTX_free(fresh_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    fresh_ = std::exchange(other.fresh_, nullptr);
  }
  return *this;
}

void EvpHmac::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (EVP_MAC_update(ctx_, data.data(), data.size()) != 1) Fatal("EVP_MAC_update");
}

void EvpHmac::Final(uint8_t* out, size_t size) {
  Finish(ctx_, out, size);
  // Restart from the keyed copy rather than re-initialising with a null key, whose meaning has
  // varied between OpenSSL releases.
  EVP_MAC_CTX_free(ctx_);
  ctx_ = EVP_MAC_CTX_dup(fresh_);
  if (ctx_ == nullptr) Fatal("EVP_MAC_CTX_dup");
}

}  // namespace detail

HmacSha1Tag HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return detail::OneShot<20>(detail::DigestKind::kSha1, key, data);
}

HmacSha256Tag HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return detail::OneShot<32>(detail::DigestKind::kSha256, key, data);
}

}  // namespace wd::crypto
