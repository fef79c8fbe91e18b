"""The ledger the node keeps: outputs with their lifetimes, pushes, and the log.

An output (keyed by its hash) may live more than once: a later transaction may
create an output equal to one that was spent. Each life records when it was
created, when it froze and when it was spent, so an endpoint that lags behind
can be answered with the ledger as it stood at an earlier moment.

Validation of a push and its application happen under one lock; the checks that do
not depend on the ledger's state run before it is taken.
"""

import json
import math
import os
import threading
import time

import ledger_format as fmt
import ledger_pool

# Push statuses (signed bytes) the client knows.
ACCEPTED = 0
MALFORMED = -2
INVALID_ARGUMENTS = -10
DUPLICATE = -11
OUTPUT_TOO_SMALL = -20
INSUFFICIENT_FUNDS = -31
LOCK_MISMATCH = -32
BAD_UNLOCKING = -33
NOT_SPENDABLE = -34

# is_spendable answers.
SPENDABLE = 10
NOT_SPENDABLE_NOW = 11
NOT_FOUND = -3

NEVER = math.inf


class Life:
    __slots__ = ("created", "frozen_at", "spent", "seq")

    def __init__(self, created, frozen_at, seq):
        self.created = created
        self.frozen_at = frozen_at
        self.spent = None
        self.seq = seq


class Entry:
    __slots__ = ("hash", "version", "value", "lock_hash", "data", "packed", "lives")

    def __init__(self, version, value, lock_hash, data):
        self.version = version
        self.value = value
        self.lock_hash = lock_hash
        self.data = data
        self.packed = fmt.pack_utxo(version, value, lock_hash, data)
        self.hash = fmt.utxo_hash(version, value, lock_hash, data)
        self.lives = []

    def live(self):
        """The current life when the output is unspent now, else None."""
        if self.lives and self.lives[-1].spent is None:
            return self.lives[-1]
        return None

    def life_at(self, t):
        for life in reversed(self.lives):
            if life.created <= t and (life.spent is None or life.spent > t):
                return life
        return None

    def known_at(self, t):
        return any(life.created <= t for life in self.lives)


def check_static(tx, now):
    """The checks that depend only on the transaction and the time: returns a
    rejection status or None."""
    seen = set()
    for i in tx.inputs:
        if i.hash in seen:
            return INVALID_ARGUMENTS
        seen.add(i.hash)
    seen = set()
    for o in tx.outputs:
        if o.hash in seen:
            return INVALID_ARGUMENTS
        seen.add(o.hash)
    for o in tx.outputs:
        if o.value < len(o.packed):
            return OUTPUT_TOO_SMALL
    for i in tx.inputs:
        if fmt.ledger_hash(i.script) != i.lock_hash:
            return LOCK_MISMATCH
    if sum(o.value for o in tx.outputs) > sum(i.value for i in tx.inputs):
        return INSUFFICIENT_FUNDS
    for i in tx.inputs:
        keys = fmt.verify_unlocking(i.unlocking, tx.target)
        if keys is None or not fmt.script_satisfied(i.script, keys, int(math.floor(now))):
            return BAD_UNLOCKING
    return None


class ReplayError(Exception):
    pass


class Ledger:
    def __init__(self, pool=None, freeze_delay=0.0, clock=time.time):
        self._mu = threading.RLock()
        self._pool = pool
        self._entries = {}
        self._by_lock = {}
        self._applied = {}            # transaction target -> time applied
        self._seq = 0
        self._log = None
        self.freeze_delay = freeze_delay   # seconds, or None: only the control channel freezes
        self.clock = clock

    # -- outputs ---------------------------------------------------------------

    def _frozen_at(self, created):
        return NEVER if self.freeze_delay is None else created + self.freeze_delay

    def _materialize_seed(self, position):
        lock_hash = self._pool.lock_of(position)
        e = Entry(ledger_pool.SEED_VERSION, ledger_pool.SEED_VALUE, lock_hash, b"")
        # Pool outputs exist from the beginning of time, already frozen.
        e.lives.append(Life(0.0, 0.0, -1))
        self._entries[e.hash] = e
        self._by_lock.setdefault(lock_hash, []).append(e)
        return e

    def _get(self, h):
        e = self._entries.get(h)
        if e is None and self._pool is not None:
            position = self._pool.by_hash.get(h)
            if position is not None:
                e = self._materialize_seed(position)
        return e

    def _for_lock(self, lock_hash):
        if self._pool is not None:
            position = self._pool.by_lock.get(lock_hash)
            if position is not None:
                seed_hash = None
                for e in self._by_lock.get(lock_hash, ()):
                    if e.lives and e.lives[0].seq == -1:
                        seed_hash = e.hash
                if seed_hash is None:
                    self._materialize_seed(position)
        return self._by_lock.get(lock_hash, [])

    def _create(self, version, value, lock_hash, data, now, frozen_at=None):
        h = fmt.utxo_hash(version, value, lock_hash, data)
        e = self._get(h)
        if e is None:
            e = Entry(version, value, lock_hash, data)
            self._entries[h] = e
            self._by_lock.setdefault(lock_hash, []).append(e)
        self._seq += 1
        e.lives.append(Life(now, self._frozen_at(now) if frozen_at is None else frozen_at, self._seq))
        return e

    # -- reads -----------------------------------------------------------------

    def is_spendable(self, h, view_time=None):
        with self._mu:
            e = self._get(h)
            if e is None:
                return NOT_FOUND
            t = self.clock() if view_time is None else view_time
            life = e.life_at(t)
            if life is None:
                return NOT_SPENDABLE_NOW if e.known_at(t) else NOT_FOUND
            return SPENDABLE if life.frozen_at <= t else NOT_SPENDABLE_NOW

    def utxos(self, lock_hash, view_time=None):
        """The outputs locked to lock_hash that are unspent at the view time:
        (committed, frozen) lists of packed outputs in creation order."""
        with self._mu:
            t = self.clock() if view_time is None else view_time
            committed, frozen = [], []
            for e in self._for_lock(lock_hash):
                life = e.life_at(t)
                if life is None:
                    continue
                (frozen if life.frozen_at <= t else committed).append((life.seq, e.packed))
            committed.sort()
            frozen.sort()
            return [p for _, p in committed], [p for _, p in frozen]

    def describe(self, h):
        with self._mu:
            e = self._get(h)
            if e is None:
                return None
            now = self.clock()
            live = e.live()
            return {
                "hash": e.hash.hex(), "version": e.version, "value": e.value,
                "lock": e.lock_hash.hex(), "data": e.data.hex(),
                "spent": live is None,
                "state": None if live is None else ("frozen" if live.frozen_at <= now else "committed"),
                "lives": len(e.lives),
            }

    # -- pushes ----------------------------------------------------------------

    def push(self, packed, now=None, replay=False):
        """Validates and applies one packed transaction; returns its status."""
        now = self.clock() if now is None else now
        try:
            tx = fmt.parse_transaction(packed)
        except fmt.Malformed:
            return MALFORMED
        status = check_static(tx, now)
        if status is not None:
            return status
        with self._mu:
            if tx.target in self._applied:
                return DUPLICATE
            for i in tx.inputs:
                e = self._get(i.hash)
                life = None if e is None else e.live()
                # A replayed push was checked when it arrived; the freeze delay
                # may differ since.
                if life is None or (life.frozen_at > now and not replay):
                    return NOT_SPENDABLE
            spent = {i.hash for i in tx.inputs}
            for o in tx.outputs:
                e = self._get(o.hash)
                # An output that is live now (and not being spent by this very
                # transaction) would exist twice.
                if e is not None and e.live() is not None and o.hash not in spent:
                    return DUPLICATE
            if not replay:
                self._append_log({"t": now, "tx": packed.hex()})
            for i in tx.inputs:
                self._entries[i.hash].live().spent = now
            for o in tx.outputs:
                self._create(o.version, o.value, o.lock_hash, o.data, now)
            self._applied[tx.target] = now
            return ACCEPTED

    # -- direct changes through the control channel ------------------------------

    def mint(self, version, value, lock_hash, data, state=None, now=None, replay=False):
        """Creates an output without a transaction (test funding). state may be
        "frozen", "committed" (until frozen by hand) or None (the freeze delay)."""
        now = self.clock() if now is None else now
        if state not in ("frozen", "committed", None):
            raise ValueError("state must be frozen or committed")
        if len(lock_hash) != fmt.HASH_SIZE or len(data) > fmt.MAX_UTXO_DATA or not 0 <= version <= 255 \
                or not 0 <= value <= fmt.U64_MASK:
            raise ValueError("invalid output")
        with self._mu:
            h = fmt.utxo_hash(version, value, lock_hash, data)
            e = self._get(h)
            if e is not None and e.live() is not None:
                raise ValueError("output already exists")
            if not replay:
                self._append_log({"t": now, "mint": {"version": version, "value": value, "lock": lock_hash.hex(),
                                                     "data": data.hex(), "state": state}})
            frozen_at = {"frozen": now, "committed": NEVER, None: None}[state]
            return self._create(version, value, lock_hash, data, now, frozen_at).hash

    def spend(self, h, now=None, replay=False):
        now = self.clock() if now is None else now
        with self._mu:
            e = self._get(h)
            if e is None or e.live() is None:
                raise ValueError("no such unspent output")
            if not replay:
                self._append_log({"t": now, "spend": h.hex()})
            e.live().spent = now

    def freeze(self, h=None, now=None, replay=False):
        """Freezes one unspent output, or every committed one when h is None."""
        now = self.clock() if now is None else now
        with self._mu:
            if h is not None:
                e = self._get(h)
                if e is None or e.live() is None:
                    raise ValueError("no such unspent output")
                targets = [e]
            else:
                targets = list(self._entries.values())
            if not replay:
                self._append_log({"t": now, "freeze": None if h is None else h.hex()})
            count = 0
            for e in targets:
                life = e.live()
                if life is not None and life.frozen_at > now:
                    life.frozen_at = now
                    count += 1
            return count

    # -- persistence -----------------------------------------------------------

    def _append_log(self, record):
        if self._log is None:
            return
        self._log.write((json.dumps(record, separators=(",", ":")) + "\n").encode())
        self._log.flush()
        os.fsync(self._log.fileno())

    def open_log(self, path):
        """Replays the log at path (if any) and then appends every change to it.
        A last line cut short by a crash is dropped; any other bad line stops the
        start, since the ledger it describes cannot be rebuilt."""
        good_end = 0
        if os.path.exists(path):
            with open(path, "rb") as f:
                raw = f.read()
            pos = 0
            line_no = 0
            while pos < len(raw):
                nl = raw.find(b"\n", pos)
                if nl < 0:
                    break          # torn final write
                line_no += 1
                self._replay(raw[pos:nl], line_no)
                pos = nl + 1
                good_end = pos
        self._log = open(path, "ab")
        self._log.truncate(good_end)

    def _replay(self, line, line_no):
        try:
            rec = json.loads(line)
            t = float(rec["t"])
            if "tx" in rec:
                status = self.push(bytes.fromhex(rec["tx"]), now=t, replay=True)
                if status != ACCEPTED:
                    raise ReplayError("transaction rejected with status %d" % status)
            elif "mint" in rec:
                m = rec["mint"]
                self.mint(int(m["version"]), int(m["value"]), bytes.fromhex(m["lock"]), bytes.fromhex(m["data"]),
                          m.get("state"), now=t, replay=True)
            elif "spend" in rec:
                self.spend(bytes.fromhex(rec["spend"]), now=t, replay=True)
            elif "freeze" in rec:
                self.freeze(None if rec["freeze"] is None else bytes.fromhex(rec["freeze"]), now=t, replay=True)
            else:
                raise ReplayError("unknown record")
        except ReplayError as err:
            raise ReplayError("log line %d: %s" % (line_no, err)) from None
        except (ValueError, KeyError, TypeError) as err:
            raise ReplayError("log line %d: %s" % (line_no, err)) from None

    def close(self):
        with self._mu:
            if self._log is not None:
                self._log.close()
                self._log = None
