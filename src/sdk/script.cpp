/*
 * Implements locking scripts as postfix byte programs over a stack of booleans. OwnerLock builds
 * the owner script and marks it valid, and Hash, Serialize and Satisfied each refuse a script that
 * is not valid. EvaluateScript reads the bytes once. Each owner or time operation pushes one test
 * result, and each And or Or operation combines the top two entries. KeySet lets it look up key
 * hashes by binary search over a sorted vector. BuildUnlocking signs one target with each key in
 * turn and emits one fixed-size entry per key.
 */
#include "sdk/script.h"

#include <algorithm>

#include "sdk/keys.h"

namespace wd::sdk {

// Sorting once here lets Contains use binary search. Duplicate hashes are kept and do not change
// any lookup.
KeySet::KeySet(std::vector<Hash> hashes) : sorted_(std::move(hashes)) {
  std::sort(sorted_.begin(), sorted_.end());
}

bool KeySet::Contains(const Hash& h) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), h);
}

Result<Hash> LockingScript::Hash() const {
  if (!valid_) return Fail(ErrInvalid);
  return LedgerHash(postfix_);
}

Result<Bytes> LockingScript::Serialize() const {
  if (!valid_) return Fail(ErrInvalid);
  return postfix_;
}

bool LockingScript::Satisfied(const KeySet& keys, std::int64_t now) const {
  return valid_ && EvaluateScript(postfix_, keys, now);
}

LockingScript OwnerLock(const Hash& keyHash) {
  LockingScript s;
  s.postfix_.reserve(1 + keyHash.size());
  s.postfix_.push_back(kOpOwner);
  s.postfix_.insert(s.postfix_.end(), keyHash.begin(), keyHash.end());
  s.valid_ = true;
  return s;
}

LockingScript LockByPublicKey(const PublicKey& key) { return OwnerLock(LedgerHash(key)); }

bool EvaluateScript(std::span<const std::uint8_t> postfix, const KeySet& keys, std::int64_t now) {
  std::vector<bool> stack;
  std::size_t pc = 0;
  while (pc < postfix.size()) {
    const std::uint8_t op = postfix[pc++];
    switch (op) {
      case kOpOwner: {
        // An owner operation needs 32 operand bytes, and a truncated operand fails the whole
        // script. Here pc is at most the size, so the subtraction cannot wrap.
        if (postfix.size() - pc < 32) return false;
        Hash h;
        std::copy_n(postfix.begin() + static_cast<std::ptrdiff_t>(pc), 32, h.begin());
        pc += 32;
        stack.push_back(keys.Contains(h));
        break;
      }
      case kOpTime: {
        if (postfix.size() - pc < 8) return false;
        std::uint64_t raw = 0;
        // Reads the 8 operand bytes little-endian, so the bytes 01 00 00 00 00 00 00 00 give 1.
        for (int i = 7; i >= 0; --i) raw = (raw << 8) | postfix[pc + static_cast<std::size_t>(i)];
        pc += 8;
        // True only when the lock time is strictly before now. When now equals the lock time, the
        // test is false.
        stack.push_back(static_cast<std::int64_t>(raw) < now);
        break;
      }
      case kOpAnd:
      case kOpOr: {
        // And and Or both need two operands. The result overwrites the lower one, so the stack
        // shrinks by one.
        if (stack.size() < 2) return false;
        const bool b = stack.back();
        stack.pop_back();
        const bool a = stack.back();
        stack.back() = op == kOpAnd ? (a && b) : (a || b);
        break;
      }
      default:
        return false;
    }
  }
  // A script that leaves extra entries fails even when they are all true, for example two owner
  // operations with no combining operation.
  return stack.size() == 1 && stack.front();
}

Unlocking BuildUnlocking(std::span<const KeyPair> keys, const Hash& target) {
  Unlocking out;
  out.bytes.reserve(keys.size() * kUnlockingEntryBytes);
  for (const KeyPair& kp : keys) {
    // Each signature is checked right after it is made. A key pair whose halves do not match gives
    // an empty result that is not ok, instead of emitting bad bytes.
    const Signature sig = Sign(kp.Private, target);
    if (!Verify(kp.Public, target, sig)) return Unlocking{};
    out.bytes.push_back(kKeyTypeEd25519);
    out.bytes.insert(out.bytes.end(), kp.Public.begin(), kp.Public.end());
    out.bytes.insert(out.bytes.end(), sig.begin(), sig.end());
  }
  out.ok = true;
  return out;
}

}  // namespace wd::sdk
