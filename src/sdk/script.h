// Locking scripts: postfix programs over a stack of booleans, and the unlocking bytes that
// prove a key set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "sdk/types.h"

namespace wd::sdk {

inline const Error ErrInvalid = Error::New("sdk: invalid locking script");

// Script operations.
inline constexpr std::uint8_t kOpOwner = 0x4F;  // 'O' + 32-byte key hash
inline constexpr std::uint8_t kOpTime = 0x40;   // + 8-byte signed Unix seconds, little-endian
inline constexpr std::uint8_t kOpAnd = 0x26;    // '&'
inline constexpr std::uint8_t kOpOr = 0x7C;     // '|'
inline constexpr std::uint8_t kKeyTypeEd25519 = 0x63;  // 'c'

// The hashes of the supplying keys' public keys, sorted for lookup.
class KeySet {
 public:
  KeySet() = default;
  explicit KeySet(std::vector<Hash> hashes);
  bool Contains(const Hash& h) const;

 private:
  std::vector<Hash> sorted_;
};

// A locking script. The default value is invalid, and only LockByPublicKey (or OwnerLock)
// creates a valid one: the client never locks to a script it did not make itself.
class LockingScript {
 public:
  LockingScript() = default;

  bool Valid() const { return valid_; }
  // The locking-script hash: the ledger hash of the script bytes.
  Result<sdk::Hash> Hash() const;
  // A copy of the script bytes.
  Result<Bytes> Serialize() const;
  // Whether the script holds for the key set at `now` (Unix seconds); never for an invalid one.
  bool Satisfied(const KeySet& keys, std::int64_t now) const;

  bool operator==(const LockingScript&) const = default;

 private:
  friend LockingScript OwnerLock(const sdk::Hash& keyHash);
  std::vector<std::uint8_t> postfix_;
  bool valid_ = false;
};

// The owner lock of a key hash: 'O' followed by the hash (33 bytes).
LockingScript OwnerLock(const Hash& keyHash);
// The owner lock of a public key: 'O' followed by the ledger hash of the key.
LockingScript LockByPublicKey(const PublicKey& key);

// Evaluates postfix script bytes: satisfied only if every operation is well formed and the
// stack ends holding exactly one true entry.
bool EvaluateScript(std::span<const std::uint8_t> postfix, const KeySet& keys, std::int64_t now);

// For each key in order: 'c', its public key, and its signature of the target, 97 bytes each.
// ok is false when a key's signature does not verify against its public key (halves that do
// not belong together).
struct Unlocking {
  Bytes bytes;
  bool ok = false;
};
Unlocking BuildUnlocking(std::span<const KeyPair> keys, const Hash& target);

}  // namespace wd::sdk
