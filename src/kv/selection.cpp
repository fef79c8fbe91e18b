/*
 * Select looks at each output once. Repeated hashes, foreign locking script hashes, undecodable or
 * foreign-key records and bad signatures go into per-kind diagnostics. Authenticated records with
 * index above 0 become candidates. Among the candidates at the greatest index, differing values
 * mean the pair is corrupted, and otherwise the greatest monetary value wins, with ties going to
 * the smaller hash. Each diagnostic keeps a count of every output of its kind and details of at
 * most MaxDiagnosticHashes, namely those with the smallest hashes.
 */
#include "kv/selection.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "base/log.h"

namespace wd::kv::selection {

namespace {

// Uses the first 8 bytes of the hash as the bucket. The set still compares whole hashes for
// equality.
struct HashKey {
  std::size_t operator()(const sdk::Hash& h) const {
    std::size_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
    return v;
  }
};

struct Detail {
  sdk::Hash hash;
  std::uint64_t value;
  int valueLength;
  bool hasValueLength;
};

struct Accumulator {
  Diagnostic diagnostic;
  std::vector<Detail> details;  // sorted by hash, distinct, at most MaxDiagnosticHashes

  // Keeps details sorted and distinct, and at most MaxDiagnosticHashes long. A new hash is dropped
  // when it is already there or would land past the cap. Otherwise it is inserted and the largest
  // one is trimmed. With 8 kept, a hash smaller than all of them pushes the 8th out.
  void Add(const Detail& d) {
    auto it = std::lower_bound(details.begin(), details.end(), d.hash,
                               [](const Detail& a, const sdk::Hash& h) { return a.hash < h; });
    if (it != details.end() && it->hash == d.hash) return;
    if (static_cast<std::size_t>(it - details.begin()) >= MaxDiagnosticHashes) return;
    details.insert(it, d);
    if (details.size() > MaxDiagnosticHashes) details.resize(MaxDiagnosticHashes);
  }
};

// This order decides the order of out.diagnostics.
constexpr std::array<DiagnosticKind, 6> kKinds = {
    DiagnosticForeignLockingScriptHash, DiagnosticMalformed,
    DiagnosticSignature,                DiagnosticDuplicateHash,
    DiagnosticIdenticalGreatestIndex,   DiagnosticDifferingGreatestIndex};

// A kind missing from kKinds falls into slot 0.
std::size_t Slot(DiagnosticKind k) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == k) return i;
  return 0;
}

Detail SingleDetail(const sdk::UTXO& u) {
  // Only data at least a header long gets a value length: the bytes past the header. Shorter data
  // gets no length at all.
  const bool has = u.data.size() >= blob::kHeaderBytes;
  return Detail{u.hash, u.value, has ? static_cast<int>(u.data.size() - blob::kHeaderBytes) : 0,
                has};
}

struct Candidate {
  const sdk::UTXO* utxo;
  blob::Record record;
};

}  // namespace

Outcome Select(const sdk::UTXOSet& set, const sdk::PublicKey& publicKey) {
  const sdk::Hash lock = blob::LockingScriptHash(publicKey);
  std::array<Accumulator, kKinds.size()> acc;
  for (std::size_t i = 0; i < kKinds.size(); ++i) acc[i].diagnostic.kind = kKinds[i];
  auto single = [&](DiagnosticKind k, const sdk::UTXO& u) {
    Accumulator& a = acc[Slot(k)];
    ++a.diagnostic.count;
    a.Add(SingleDetail(u));
  };

  std::unordered_set<sdk::Hash, HashKey> seen;
  seen.reserve(set.utxos.size());
  std::vector<Candidate> candidates;
  for (const sdk::UTXO& u : set.utxos) {
    // The first output with a hash is handled normally. Each later copy is only counted as a
    // duplicate.
    if (!seen.insert(u.hash).second) {
      single(DiagnosticDuplicateHash, u);
      continue;
    }
    if (u.lockingScriptHash != lock) {
      single(DiagnosticForeignLockingScriptHash, u);
      continue;
    }
    blob::Decoded d = blob::Decode(u, publicKey, lock);
    switch (d.condition) {
      case blob::ConditionMalformed:
      // A record under another key is reported as malformed.
      case blob::ConditionForeignKey:
        single(DiagnosticMalformed, u);
        break;
      case blob::ConditionSignature:
        single(DiagnosticSignature, u);
        break;
      case blob::ConditionAuthenticated:
        // An index-0 record is never a candidate, so a set holding only that record has no
        // candidate.
        if (d.record.index > 0) candidates.push_back(Candidate{&u, std::move(d.record)});
        break;
    }
  }

  Outcome out;
  if (!candidates.empty()) {
    std::uint64_t g = 0;
    // g is the greatest candidate index. Only the candidates at g are compared.
    for (const Candidate& c : candidates) g = std::max(g, c.record.index);
    std::vector<const Candidate*> group;
    for (const Candidate& c : candidates)
      if (c.record.index == g) group.push_back(&c);
    out.index = g;
    bool differ = false;
    for (const Candidate* c : group)
      if (c->record.value != group.front()->record.value) differ = true;
    auto groupDiagnostic = [&](DiagnosticKind k) {
      Accumulator& a = acc[Slot(k)];
      // The count is set to the group size rather than added to, so a group diagnostic is written
      // once with index g.
      a.diagnostic.count = static_cast<int>(group.size());
      a.diagnostic.index = g;
      a.diagnostic.hasIndex = true;
      for (const Candidate* c : group)
        a.Add(Detail{c->utxo->hash, c->utxo->value, static_cast<int>(c->record.value.size()),
                     true});
    };
    // A corrupted outcome keeps index g but has no output or record. Lower indexes are never used
    // as a fallback.
    if (differ) {
      groupDiagnostic(DiagnosticDifferingGreatestIndex);
      out.kind = KindCorrupted;
    } else {
      if (group.size() > 1) groupDiagnostic(DiagnosticIdenticalGreatestIndex);
      const Candidate* best = group.front();
      // Greatest monetary value first, then the smaller hash. For example, values 200 and 300 at
      // index 5 pick 300, and two outputs worth 400 each pick the smaller hash, whatever their
      // order.
      for (const Candidate* c : group) {
        if (c->utxo->value > best->utxo->value ||
            (c->utxo->value == best->utxo->value && c->utxo->hash < best->utxo->hash))
          best = c;
      }
      out.kind = KindSelected;
      out.utxo = *best->utxo;
      out.record = best->record;
    }
  }

  for (Accumulator& a : acc) {
    // Only kinds that occurred are reported.
    if (a.diagnostic.count <= 0) continue;
    Diagnostic d = std::move(a.diagnostic);
    for (const Detail& det : a.details) {
      d.hashes.push_back(det.hash);
      d.values.push_back(det.value);
      // valueLengths can be shorter than hashes, because details without a length add nothing
      // here.
      if (det.hasValueLength) d.valueLengths.push_back(det.valueLength);
    }
    out.diagnostics.push_back(std::move(d));
  }
  return out;
}

std::string_view DiagnosticMessage(DiagnosticKind kind) {
  switch (kind) {
    case DiagnosticForeignLockingScriptHash:
      return "UTXO has a foreign locking script hash";
    case DiagnosticMalformed:
      return "UTXO record is malformed";
    case DiagnosticSignature:
      return "UTXO record has an invalid signature";
    case DiagnosticDuplicateHash:
      return "UTXO hash is duplicated";
    case DiagnosticIdenticalGreatestIndex:
      return "multiple UTXOs carry the same value at the greatest index";
    case DiagnosticDifferingGreatestIndex:
      return "UTXOs carry different values at the greatest index";
  }
  return "UTXO diagnostic";
}

Level DiagnosticLevel(DiagnosticKind kind) {
  // Kinds from DiagnosticDuplicateHash upward are warnings. Foreign, malformed and bad-signature
  // outputs are debug entries.
  return kind >= DiagnosticDuplicateHash ? Level::kWarn : Level::kDebug;
}

}  // namespace wd::kv::selection
