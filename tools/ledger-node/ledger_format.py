"""Byte forms of the ledger: hashes, packed outputs, locking scripts, transactions.

Everything here is a pure function of its arguments. The node uses it to read what
clients push and to write what it answers; nothing here touches sockets or state.
All integers are big-endian except the time operand of a locking script.
"""

import hashlib
import struct

import nacl.bindings
import nacl.exceptions

HASH_SIZE = 32
UTXO_HEADER_SIZE = 43          # length (2) + version (1) + value (8) + lock hash (32)
MAX_UTXO_DATA = 65492          # 43 + 65492 = 65535, the largest packed length
MAX_TRANSACTION_SIZE = 1048574
INPUT_BLOCK_HEADER_SIZE = 55
UNLOCK_ENTRY_SIZE = 97         # key type 'c', public key, signature
KEY_TYPE_ED25519 = 0x63        # 'c'
OP_OWNER = 0x4F                # 'O'
OP_TIME = 0x40
OP_AND = 0x26                  # '&'
OP_OR = 0x7C                   # '|'
U64_MASK = (1 << 64) - 1


def ledger_hash(data):
    return hashlib.blake2b(data, digest_size=HASH_SIZE).digest()


def utxo_preimage(version, value, lock_hash, data):
    return struct.pack(">BQ", version, value) + lock_hash + data


def utxo_hash(version, value, lock_hash, data):
    return ledger_hash(utxo_preimage(version, value, lock_hash, data))


def pack_utxo(version, value, lock_hash, data):
    if len(data) > MAX_UTXO_DATA:
        raise ValueError("utxo data too large")
    return struct.pack(">H", UTXO_HEADER_SIZE + len(data)) + utxo_preimage(version, value, lock_hash, data)


def owner_lock(public_key):
    return bytes([OP_OWNER]) + ledger_hash(public_key)


def derive_seed_public_key(seed, index):
    """Public key of the seed output at this index: the index is added to the
    little-endian number in the seed's first 8 bytes (wrapping, no carry out)."""
    low = (int.from_bytes(seed[:8], "little") + index) & U64_MASK
    derived = low.to_bytes(8, "little") + seed[8:]
    public_key, _ = nacl.bindings.crypto_sign_seed_keypair(ledger_hash(derived))
    return public_key


class Malformed(Exception):
    """The push cannot be read as a transaction."""


class Input:
    __slots__ = ("version", "value", "lock_hash", "data", "script", "unlocking", "hash")

    def __init__(self, version, value, lock_hash, data, script, unlocking):
        self.version = version
        self.value = value
        self.lock_hash = lock_hash
        self.data = data
        self.script = script
        self.unlocking = unlocking
        self.hash = utxo_hash(version, value, lock_hash, data)


class Output:
    __slots__ = ("version", "value", "lock_hash", "data", "packed", "hash")

    def __init__(self, version, value, lock_hash, data, packed):
        self.version = version
        self.value = value
        self.lock_hash = lock_hash
        self.data = data
        self.packed = packed
        self.hash = utxo_hash(version, value, lock_hash, data)


class Transaction:
    __slots__ = ("inputs", "outputs", "target")

    def __init__(self, inputs, outputs):
        self.inputs = inputs
        self.outputs = outputs
        self.target = target_hash([i.hash for i in inputs], [o.hash for o in outputs])


def target_hash(input_hashes, output_hashes):
    acc = bytes(HASH_SIZE)
    for h in list(input_hashes) + list(output_hashes):
        acc = ledger_hash(h + acc)
    return acc


def parse_transaction(packed):
    """Reads a packed transaction; raises Malformed for anything that does not
    follow the layout exactly (trailing bytes included)."""
    n = len(packed)
    if n < 8:
        raise Malformed("short transaction header")
    total, zero, tag, n_in, n_out = struct.unpack_from(">IBBBB", packed, 0)
    if total != n:
        raise Malformed("declared length %d but %d bytes" % (total, n))
    if total > MAX_TRANSACTION_SIZE:
        raise Malformed("transaction larger than %d" % MAX_TRANSACTION_SIZE)
    if zero != 0 or tag != ord("T"):
        raise Malformed("bad transaction tag")
    if n_in == 0 or n_out == 0:
        raise Malformed("no inputs or no outputs")
    off = 8
    inputs = []
    for i in range(n_in):
        if n - off < INPUT_BLOCK_HEADER_SIZE:
            raise Malformed("short input block %d" % i)
        block_len, s, u, d, version, value = struct.unpack_from(">IIIHBQ", packed, off)
        lock_hash = packed[off + 23:off + 55]
        if d > MAX_UTXO_DATA:
            raise Malformed("input %d data too large" % i)
        if block_len != INPUT_BLOCK_HEADER_SIZE + d + s + u or block_len > n - off:
            raise Malformed("input block %d length" % i)
        p = off + INPUT_BLOCK_HEADER_SIZE
        data = packed[p:p + d]
        script = packed[p + d:p + d + s]
        unlocking = packed[p + d + s:p + d + s + u]
        inputs.append(Input(version, value, lock_hash, data, script, unlocking))
        off += block_len
    outputs = []
    for i in range(n_out):
        if n - off < UTXO_HEADER_SIZE:
            raise Malformed("short output %d" % i)
        (length,) = struct.unpack_from(">H", packed, off)
        if length < UTXO_HEADER_SIZE or length > n - off:
            raise Malformed("output %d length" % i)
        version = packed[off + 2]
        (value,) = struct.unpack_from(">Q", packed, off + 3)
        if version != 0:
            raise Malformed("output %d version %d" % (i, version))
        lock_hash = packed[off + 11:off + 43]
        data = packed[off + 43:off + length]
        outputs.append(Output(version, value, lock_hash, data, packed[off:off + length]))
        off += length
    if off != n:
        raise Malformed("%d trailing bytes" % (n - off))
    return Transaction(inputs, outputs)


def script_satisfied(script, key_hashes, now):
    """Evaluates a postfix locking script for a set of key hashes at time now
    (signed Unix seconds)."""
    stack = []
    i = 0
    n = len(script)
    while i < n:
        op = script[i]
        i += 1
        if op == OP_OWNER:
            if n - i < HASH_SIZE:
                return False
            stack.append(script[i:i + HASH_SIZE] in key_hashes)
            i += HASH_SIZE
        elif op == OP_TIME:
            if n - i < 8:
                return False
            (t,) = struct.unpack_from("<q", script, i)
            stack.append(t < now)
            i += 8
        elif op in (OP_AND, OP_OR):
            if len(stack) < 2:
                return False
            b = stack.pop()
            a = stack.pop()
            stack.append((a and b) if op == OP_AND else (a or b))
        else:
            return False
    return len(stack) == 1 and stack[0] is True


def verify_unlocking(unlocking, target):
    """Checks every unlocking entry's signature over the target; returns the set
    of key hashes it proves, or None when an entry is bad."""
    if len(unlocking) % UNLOCK_ENTRY_SIZE != 0:
        return None
    keys = set()
    for off in range(0, len(unlocking), UNLOCK_ENTRY_SIZE):
        if unlocking[off] != KEY_TYPE_ED25519:
            return None
        public_key = unlocking[off + 1:off + 33]
        signature = unlocking[off + 33:off + 97]
        try:
            nacl.bindings.crypto_sign_open(signature + target, public_key)
        except (nacl.exceptions.CryptoError, ValueError, TypeError):
            return None
        keys.add(ledger_hash(public_key))
    return keys
