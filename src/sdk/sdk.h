// The ledger client in one include: keys and hashes, locking scripts, packed outputs and
// transactions (offline), the node protocol and its exchange, the voted roster, and the reads
// and push with failover.
#pragma once

#include "sdk/keys.h"         // LedgerHash, KeyPairFromSeed, DeriveKeyPair, Sign, Verify
#include "sdk/ops.h"          // GetUTXOs, CheckSpendable, PushTransaction and their results
#include "sdk/roster.h"       // Roster, NewRoster, FixedRoster, NodeAttemptContext
#include "sdk/round_trip.h"   // NodeExchange, RoundTrip
#include "sdk/script.h"       // LockingScript, LockByPublicKey
#include "sdk/transaction.h"  // Transaction, Build, DeriveOutputUTXO, ReconstructSeedUTXO
#include "sdk/types.h"        // Hash, PublicKey, PrivateKey, KeyPair, Seed, UTXO
#include "sdk/utxo.h"         // UTXOHashBytes, Pack, Unpack, DecodeAll
#include "sdk/wire.h"         // frames, ErrProtocol, ErrTransport
