// The ledger's key and hash vocabulary and its outputs as the client sees them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace wd::sdk {

// BLAKE2b-256 digest: a UTXO hash, a locking-script hash or a transaction target.
using Hash = std::array<std::uint8_t, 32>;
// Ed25519 public key.
using PublicKey = std::array<std::uint8_t, 32>;
// Ed25519 private key in its usual form: 32-byte seed followed by the 32-byte public key.
using PrivateKey = std::array<std::uint8_t, 64>;
// Ed25519 signature.
using Signature = std::array<std::uint8_t, 64>;
// The shared seed from which the key pairs of seed-funding outputs derive.
using Seed = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

struct KeyPair {
  PublicKey Public{};
  PrivateKey Private{};
  bool operator==(const KeyPair&) const = default;
};

// Where an output's state came from: UTXOStateUnknown for outputs derived or rebuilt locally,
// the other two as a node reported them.
enum UTXOState : std::uint8_t {
  UTXOStateUnknown = 0,
  UTXOCommitted = 1,
  UTXOFrozen = 2,
};

struct UTXO {
  Hash hash{};
  std::uint8_t version = 0;
  std::uint64_t value = 0;
  Hash lockingScriptHash{};
  Bytes data;
  UTXOState state = UTXOStateUnknown;
  bool operator==(const UTXO&) const = default;
};

// Size limits of the ledger formats.
inline constexpr std::size_t kPackedUTXOHeader = 43;        // length, version, value, lock hash
inline constexpr std::size_t kMaxPackedUTXO = 65535;        // the u16 length field
inline constexpr std::size_t kMaxUTXOData = kMaxPackedUTXO - kPackedUTXOHeader;  // 65492
inline constexpr std::size_t kMaxTransactionBytes = 1048574;  // 0xFFFFE: push prefix fits 1 MiB
inline constexpr std::size_t kMaxInputsOrOutputs = 255;
inline constexpr std::size_t kMaxKeysPerInput = 10810;
inline constexpr std::size_t kUnlockingEntryBytes = 97;  // 'c', public key, signature
inline constexpr std::size_t kInputBlockHeader = 55;
inline constexpr std::size_t kTransactionHeader = 8;

}  // namespace wd::sdk
