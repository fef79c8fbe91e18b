/*
 * Encodes a UTXO in two forms. The hash preimage is version, value, lock hash and data. The packed
 * form puts a 2-byte big-endian total length in front of that preimage. Pack caps the data so the
 * total fits the u16. Unpack reads one packed record back and recomputes its hash over the bytes
 * after the length. DecodeAll repeats Unpack over concatenated records until the input is used up.
 */
#include "sdk/utxo.h"

#include <algorithm>

#include "base/bytes.h"
#include "sdk/keys.h"

namespace wd::sdk {

namespace {
void AppendPreimage(ByteWriter& out, std::uint8_t version, std::uint64_t value, const Hash& lock,
                    std::span<const std::uint8_t> data) {
  out.U8(version);
  out.U64BE(value);
  out.Bytes(lock);
  out.Bytes(data);
}
}  // namespace

Bytes HashBytes(std::uint8_t version, std::uint64_t value, const Hash& lockingScriptHash,
                std::span<const std::uint8_t> data) {
  ByteWriter out;
  // 41 bytes: 1 for the version, 8 for the value and 32 for the lock hash.
  out.Reserve(41 + data.size());
  AppendPreimage(out, version, value, lockingScriptHash, data);
  return out.Take();
}

Hash UTXOHash(std::uint8_t version, std::uint64_t value, const Hash& lockingScriptHash,
              std::span<const std::uint8_t> data) {
  return LedgerHash(HashBytes(version, value, lockingScriptHash, data));
}

Bytes UTXOHashBytes(const UTXO& u) {
  return HashBytes(u.version, u.value, u.lockingScriptHash, u.data);
}

Result<Bytes> Pack(std::uint8_t version, std::uint64_t value, const Hash& lockingScriptHash,
                   std::span<const std::uint8_t> data) {
  if (data.size() > kMaxUTXOData) return Fail(ErrTooLarge);
  ByteWriter out;
  out.Reserve(kPackedUTXOHeader + data.size());
  // The length field counts itself, so empty data gives 43.
  out.U16BE(static_cast<std::uint16_t>(kPackedUTXOHeader + data.size()));
  AppendPreimage(out, version, value, lockingScriptHash, data);
  return out.Take();
}

Result<Unpacked> Unpack(std::span<const std::uint8_t> in) {
  // Guards the fixed header before the length field is read and trusted.
  if (in.size() < kPackedUTXOHeader) return Fail(ErrMalformed);
  const std::size_t total = GetU16BE(in);
  // The declared length must cover the header and fit inside the input. A length past the end
  // fails instead of reading beyond it.
  if (total < kPackedUTXOHeader || total > in.size()) return Fail(ErrMalformed);
  Unpacked u;
  u.utxo.version = in[2];
  u.utxo.value = GetU64BE(in.subspan(3));
  std::copy_n(in.begin() + 11, 32, u.utxo.lockingScriptHash.begin());
  u.utxo.data.assign(in.begin() + static_cast<std::ptrdiff_t>(kPackedUTXOHeader),
                     in.begin() + static_cast<std::ptrdiff_t>(total));
  // Hashes the bytes after the 2-byte length up to total, the same preimage that UTXOHash uses.
  u.utxo.hash = LedgerHash(in.subspan(2, total - 2));
  // Any bytes past total are left for the next record.
  u.consumed = total;
  return u;
}

Result<std::vector<Decoded>> DecodeAll(std::span<const std::uint8_t> in) {
  std::vector<Decoded> out;
  // Each record consumes at least 43 bytes, so the loop ends. A trailing fragment that is not a
  // whole record fails the entire decode.
  while (!in.empty()) {
    auto u = Unpack(in);
    if (!u) return Fail(u.error());
    out.push_back(std::move(u->utxo));
    in = in.subspan(u->consumed);
  }
  return out;
}

}  // namespace wd::sdk
