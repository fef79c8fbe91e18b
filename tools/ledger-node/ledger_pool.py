"""The shared funding pool: one output per index 1000..99999 of the canonical seed.

Every output has version 0, the seed value and no data, and is locked to the owner
lock of the key pair derived from the seed and its index. Deriving 99,000 Ed25519
key pairs takes about two seconds on one core, so the work is spread over worker
processes and the result may be kept in a cache file keyed by a hash of the seed
(the seed itself is never written).
"""

import multiprocessing
import os
import struct
import tempfile

import ledger_format as fmt

FIRST_INDEX = 1000
LAST_INDEX = 99999
SEED_VALUE = 92233720368547
SEED_VERSION = 0
_ENTRY = 2 * fmt.HASH_SIZE     # output hash, lock hash
_MAGIC = b"WDLNPOOL1\n"


def _derive_range(args):
    seed, first, stop = args
    out = bytearray()
    head = struct.pack(">BQ", SEED_VERSION, SEED_VALUE)
    for index in range(first, stop):
        lock_hash = fmt.ledger_hash(fmt.owner_lock(fmt.derive_seed_public_key(seed, index)))
        out += fmt.ledger_hash(head + lock_hash)
        out += lock_hash
    return bytes(out)


def derive_blob(seed, workers):
    """Output hash and lock hash of every pool index, in index order."""
    count = LAST_INDEX - FIRST_INDEX + 1
    if workers <= 1:
        return _derive_range((seed, FIRST_INDEX, LAST_INDEX + 1))
    step = -(-count // (workers * 4))
    chunks = [(seed, i, min(i + step, LAST_INDEX + 1))
              for i in range(FIRST_INDEX, LAST_INDEX + 1, step)]
    # Called before the node starts any thread, so forking is safe here.
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        return b"".join(pool.map(_derive_range, chunks))


def _cache_path(cache_dir, seed):
    key = fmt.ledger_hash(b"ledger-node pool cache\0" + seed + struct.pack(">BQII", SEED_VERSION, SEED_VALUE,
                                                                           FIRST_INDEX, LAST_INDEX))
    return os.path.join(cache_dir, "pool-%s.bin" % key.hex()[:40])


def _read_cache(path, expected_len):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError:
        return None
    if len(raw) != len(_MAGIC) + expected_len + fmt.HASH_SIZE or not raw.startswith(_MAGIC):
        return None
    blob = raw[len(_MAGIC):len(_MAGIC) + expected_len]
    if fmt.ledger_hash(blob) != raw[-fmt.HASH_SIZE:]:
        return None
    return blob


def _write_cache(path, blob):
    """Best effort: a cache that cannot be written only costs the next start time."""
    directory = os.path.dirname(path)
    try:
        os.makedirs(directory, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".pool-", dir=directory)
    except OSError:
        return
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(_MAGIC + blob + fmt.ledger_hash(blob))
        os.replace(tmp, path)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass


class SeedPool:
    """Maps output hashes and lock hashes of the pool to their index."""

    def __init__(self, blob):
        count = LAST_INDEX - FIRST_INDEX + 1
        if len(blob) != count * _ENTRY:
            raise ValueError("pool blob has the wrong size")
        self.by_hash = {}
        self.by_lock = {}
        self.lock_hashes = []
        for i in range(count):
            off = i * _ENTRY
            h = blob[off:off + fmt.HASH_SIZE]
            lock_hash = blob[off + fmt.HASH_SIZE:off + _ENTRY]
            self.by_hash[h] = i
            self.by_lock[lock_hash] = i
            self.lock_hashes.append(lock_hash)

    def lock_of(self, position):
        return self.lock_hashes[position]


def build_pool(seed, cache_dir=None, workers=None):
    if workers is None:
        workers = min(os.cpu_count() or 1, 8)
    expected_len = (LAST_INDEX - FIRST_INDEX + 1) * _ENTRY
    blob = None
    path = _cache_path(cache_dir, seed) if cache_dir else None
    if path:
        blob = _read_cache(path, expected_len)
    if blob is None:
        blob = derive_blob(seed, workers)
        if path:
            _write_cache(path, blob)
    return SeedPool(blob)
