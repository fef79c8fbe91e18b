/*
 * Turns a Transaction into the checked, signed, packed bytes. Build works in a fixed order. It
 * checks the counts, builds each output, checks each input's script against its recorded lock
 * hash, checks the value balance, and computes TargetHash over the input hashes and then the
 * output hashes. It then checks and signs with each input's keys. The packed size is known before
 * any signing, so an oversized transaction writes no input blocks but still reports key errors
 * first. DeriveOutputUTXO and ReconstructSeedUTXO reuse the same hashing to predict a UTXO without
 * building a transaction.
 */
#include "sdk/transaction.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "sdk/keys.h"

namespace wd::sdk {

namespace {

// Adds v to total and returns false on overflow. On overflow, total holds the wrapped sum and
// every caller stops at once.
bool AddChecked(std::uint64_t& total, std::uint64_t v) {
  return !__builtin_add_overflow(total, v, &total);
}

// The leading length covers kInputBlockHeader (55) plus data, script and unlocking. The 55 matches
// the 4+4+4+2+1+8+32 fixed bytes written before the data.
void AppendInputBlock(ByteWriter& out, const UTXO& u, std::span<const std::uint8_t> script,
                      std::span<const std::uint8_t> unlocking) {
  const std::size_t d = u.data.size();
  out.U32BE(static_cast<std::uint32_t>(kInputBlockHeader + d + script.size() + unlocking.size()));
  out.U32BE(static_cast<std::uint32_t>(script.size()));
  out.U32BE(static_cast<std::uint32_t>(unlocking.size()));
  out.U16BE(static_cast<std::uint16_t>(d));
  out.U8(u.version);
  out.U64BE(u.value);
  out.Bytes(u.lockingScriptHash);
  out.Bytes(u.data);
  out.Bytes(script);
  out.Bytes(unlocking);
}

}  // namespace

Result<BuiltOutput> BuildOutput(const TransactionOutput& out) {
  auto lockHash = out.lockingScript.Hash();
  if (!lockHash) return Fail(lockHash.error());
  auto packed = Pack(0, out.value, *lockHash, out.data);
  if (!packed) return Fail(packed.error());
  // An output's value must cover its own packed size. An output with empty data packs to 43 bytes,
  // so a value of 42 fails.
  if (out.value < packed->size()) return Fail(ErrOutputValueTooSmall);
  BuiltOutput b;
  b.utxo.version = 0;
  b.utxo.value = out.value;
  b.utxo.lockingScriptHash = *lockHash;
  b.utxo.data = out.data;
  // Skips the 2-byte length prefix, so the hash covers version, value, lock hash and data, the
  // same preimage that UTXOHash hashes.
  b.utxo.hash = LedgerHash(std::span<const std::uint8_t>(*packed).subspan(2));
  b.packed = std::move(*packed);
  return b;
}

Hash TargetHash(std::span<const Hash> inputHashes, std::span<const Hash> outputHashes) {
  // Starts at all zeros. Each fold hashes 64 bytes: the next hash, then the accumulator.
  Hash acc{};
  std::array<std::uint8_t, 64> buf;
  auto fold = [&](const Hash& h) {
    std::copy(h.begin(), h.end(), buf.begin());
    std::copy(acc.begin(), acc.end(), buf.begin() + 32);
    acc = LedgerHash(buf);
  };
  for (const Hash& h : inputHashes) fold(h);
  for (const Hash& h : outputHashes) fold(h);
  return acc;
}

Result<BuiltTransaction> Build(const Transaction& tx, std::int64_t now) {
  if (tx.inputs.empty() || tx.inputs.size() > kMaxInputsOrOutputs) return Fail(ErrInputCount);
  if (tx.outputs.empty() || tx.outputs.size() > kMaxInputsOrOutputs) return Fail(ErrOutputCount);
  for (const TransactionInput& in : tx.inputs)
    if (in.keys.size() > kMaxKeysPerInput) return Fail(ErrKeyCount);

  std::vector<BuiltOutput> outputs;
  std::vector<Hash> outputHashes;
  outputs.reserve(tx.outputs.size());
  std::uint64_t outTotal = 0;
  for (const TransactionOutput& o : tx.outputs) {
    auto b = BuildOutput(o);
    if (!b) return Fail(b.error());
    if (!AddChecked(outTotal, o.value)) return Fail(ErrValueOverflow);
    outputHashes.push_back(b->utxo.hash);
    outputs.push_back(std::move(*b));
  }

  std::vector<Bytes> scripts;
  std::vector<Hash> inputHashes;
  std::uint64_t inTotal = 0;
  for (const TransactionInput& in : tx.inputs) {
    if (in.utxo.data.size() > kMaxUTXOData) return Fail(ErrInputDataTooLarge);
    auto script = in.lockingScript.Serialize();
    if (!script) return Fail(script.error());
    // The supplied script must hash to the lock hash recorded in the UTXO being spent.
    if (LedgerHash(*script) != in.utxo.lockingScriptHash) return Fail(ErrLockingScriptMismatch);
    if (!AddChecked(inTotal, in.utxo.value)) return Fail(ErrValueOverflow);
    inputHashes.push_back(
        UTXOHash(in.utxo.version, in.utxo.value, in.utxo.lockingScriptHash, in.utxo.data));
    scripts.push_back(std::move(*script));
  }
  // Equal totals pass, so the inputs may exactly cover the outputs.
  if (inTotal < outTotal) return Fail(ErrInsufficientFunds);

  const Hash target = TargetHash(inputHashes, outputHashes);

  // The packed size is known before signing; a transaction over the limit still reports the
  // key errors first, but never accumulates its oversized bytes.
  std::size_t total = kTransactionHeader;
  // Each input adds 55 bytes, its data, its script and 97 bytes per key. One owner lock (33 bytes)
  // with one key and no data gives 55+33+97 = 185.
  for (std::size_t i = 0; i < tx.inputs.size(); ++i)
    total += kInputBlockHeader + tx.inputs[i].utxo.data.size() + scripts[i].size() +
             tx.inputs[i].keys.size() * kUnlockingEntryBytes;
  for (const BuiltOutput& o : outputs) total += o.packed.size();
  const bool tooLarge = total > kMaxTransactionBytes;

  ByteWriter packed;
  if (!tooLarge) {
    packed.Reserve(total);
    // The 8-byte header holds the total length, a zero byte, 'T', and the input and output counts.
    // Each count fits one byte because both are at most 255.
    packed.U32BE(static_cast<std::uint32_t>(total));
    packed.U8(0x00);
    packed.U8('T');
    packed.U8(static_cast<std::uint8_t>(tx.inputs.size()));
    packed.U8(static_cast<std::uint8_t>(tx.outputs.size()));
  }
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TransactionInput& in = tx.inputs[i];
    std::vector<Hash> keyHashes;
    keyHashes.reserve(in.keys.size());
    for (const KeyPair& k : in.keys) keyHashes.push_back(LedgerHash(k.Public));
    // The lock is tested against exactly the supplied keys, and each supplied key then gets an
    // unlocking entry.
    if (!in.lockingScript.Satisfied(KeySet(std::move(keyHashes)), now))
      return Fail(ErrUnsatisfiable);
    Unlocking unlocking = BuildUnlocking(in.keys, target);
    if (!unlocking.ok) return Fail(ErrBadKey);
    if (!tooLarge) AppendInputBlock(packed, in.utxo, scripts[i], unlocking.bytes);
  }
  // The size error is returned only here, after every input's key checks have passed.
  if (tooLarge) return Fail(ErrTransactionTooLarge);
  // Output records follow all the input blocks.
  for (const BuiltOutput& o : outputs) packed.Bytes(o.packed);

  BuiltTransaction result;
  result.packed = packed.Take();
  result.outputs.reserve(outputs.size());
  // Moves out each output's UTXO in output order. The packed forms are already in the buffer.
  for (BuiltOutput& o : outputs) result.outputs.push_back(std::move(o.utxo));
  return result;
}

Result<UTXO> DeriveOutputUTXO(const TransactionOutput& out) {
  auto b = BuildOutput(out);
  if (!b) return Fail(b.error());
  UTXO u;
  u.hash = b->utxo.hash;
  u.version = 0;
  u.value = b->utxo.value;
  u.lockingScriptHash = b->utxo.lockingScriptHash;
  u.data = std::move(b->utxo.data);
  u.state = UTXOStateUnknown;
  return u;
}

Result<SeedUTXO> ReconstructSeedUTXO(const Seed& seed, std::uint32_t index,
                                     const SeedUTXOParams& params) {
  // Checked here because this path does not call Pack.
  if (params.data.size() > kMaxUTXOData) return Fail(ErrTooLarge);
  const std::uint64_t packedLength = kPackedUTXOHeader + params.data.size();
  // The value must cover 43 plus the data length. With 10 data bytes, a value of 52 fails and 53
  // passes.
  if (params.value < packedLength)
    return Fail(fmt::format("sdk: seed UTXO value {} is below the packed length {}", params.value,
                            packedLength));
  SeedUTXO s;
  s.keyPair = DeriveKeyPair(seed, index);
  s.lockingScript = LockByPublicKey(s.keyPair.Public);
  // LockByPublicKey goes through OwnerLock, which marks the script valid, so Hash cannot fail
  // here.
  s.lockingScriptHash = *s.lockingScript.Hash();
  s.utxo.version = params.version;
  s.utxo.value = params.value;
  s.utxo.lockingScriptHash = s.lockingScriptHash;
  s.utxo.data = params.data;
  s.utxo.hash = UTXOHash(params.version, params.value, s.lockingScriptHash, params.data);
  s.utxo.state = UTXOStateUnknown;
  return s;
}

}  // namespace wd::sdk
