"""A small client of the node protocol for the tests, written apart from the node's
own code so that a mistake in one shows up against the other."""

import hashlib
import socket
import struct

import nacl.signing

SEAL = bytes(72)


def h32(data):
    return hashlib.blake2b(data, digest_size=32).digest()


# -- frames ------------------------------------------------------------------------


class Closed(Exception):
    """The node closed the connection without a (whole) answer."""


def _read_n(sock, n):
    out = b""
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            raise Closed("closed after %d of %d bytes" % (len(out), n))
        out += part
    return out


def exchange_raw(addr, raw, timeout=5.0):
    """Sends raw bytes; returns (type, payload, seal) of the answer or raises Closed."""
    with socket.create_connection(addr, timeout=timeout) as s:
        s.sendall(raw)
        head = _read_n(s, 5)
        n, t = struct.unpack(">IB", head)
        payload = _read_n(s, n)
        seal = _read_n(s, 72)
        return t, payload, seal


def request(msg_type, payload):
    return struct.pack(">I", len(payload)) + bytes([msg_type]) + payload + SEAL


def exchange(addr, msg_type, payload, timeout=5.0):
    t, answer, seal = exchange_raw(addr, request(msg_type, payload), timeout)
    if t != msg_type:
        raise AssertionError("answer type %d to request type %d" % (t, msg_type))
    if seal != SEAL:
        raise AssertionError("seal is not zero")
    return answer


def status_byte(payload):
    if len(payload) != 1:
        raise AssertionError("status payload of %d bytes" % len(payload))
    return struct.unpack("b", payload)[0]


def push(addr, packed_tx, timeout=5.0):
    return status_byte(exchange(addr, 131, b"\xff\xff" + packed_tx, timeout))


def is_spendable(addr, utxo_hash):
    return status_byte(exchange(addr, 132, utxo_hash))


def get_utxos(addr, lock_hash, max_bytes=1048576):
    """-> (complete, committed list, frozen list); each output a dict."""
    a = exchange(addr, 133, lock_hash + struct.pack(">I", max_bytes))
    assert len(a) >= 9, "short get_utxos answer"
    status, committed, frozen = struct.unpack(">BII", a[:9])
    assert status in (1, 2), "get_utxos status %d" % status
    outs = []
    off = 9
    while off < len(a):
        (total,) = struct.unpack(">H", a[off:off + 2])
        assert 43 <= total <= len(a) - off, "bad packed output"
        version = a[off + 2]
        (value,) = struct.unpack(">Q", a[off + 3:off + 11])
        lock = a[off + 11:off + 43]
        data = a[off + 43:off + total]
        outs.append({"version": version, "value": value, "lock": lock, "data": data,
                     "hash": h32(a[off + 2:off + total]), "packed_len": total})
        off += total
    assert committed + frozen == len(outs), "counts %d+%d for %d outputs" % (committed, frozen, len(outs))
    return status == 1, outs[:committed], outs[committed:]


def roster(addr):
    """-> list of (ip text, port) in document order, after checking the document's form."""
    a = exchange(addr, 134, b"")
    length, count = struct.unpack(">II", a[:8])
    assert len(a) in (length, length + 8), "roster payload %d for document %d" % (len(a), length)
    off = 8
    out = []
    last_identity = None
    for _ in range(count):
        (rlen,) = struct.unpack(">I", a[off:off + 4])
        identity = a[off + 4:off + 36]
        assert a[off + 36] == 0x63
        ip_type = chr(a[off + 37])
        assert rlen == {"4": 88, "6": 118}[ip_type]
        (port,) = struct.unpack(">H", a[off + 38:off + 40])
        text = a[off + 72:off + rlen]
        assert 0 in text and text[0] != 0
        ip = text[:text.index(0)].decode()
        assert port != 0
        assert last_identity is None or identity > last_identity
        last_identity = identity
        out.append((ip, port))
        off += rlen
    assert off == length, "records use %d of %d bytes" % (off, length)
    return out


# -- outputs, keys and transactions --------------------------------------------------------------


class Key:
    def __init__(self, seed32):
        self.signing = nacl.signing.SigningKey(seed32)
        self.public = bytes(self.signing.verify_key)

    @property
    def lock(self):
        return b"O" + h32(self.public)

    @property
    def lock_hash(self):
        return h32(self.lock)

    def sign(self, msg):
        return self.signing.sign(msg).signature


def seed_key(seed, index):
    low = (int.from_bytes(seed[:8], "little") + index) % (1 << 64)
    return Key(h32(low.to_bytes(8, "little") + seed[8:]))


def utxo_id(version, value, lock_hash, data=b""):
    return h32(bytes([version]) + struct.pack(">Q", value) + lock_hash + data)


def packed_utxo(version, value, lock_hash, data=b""):
    return struct.pack(">H", 43 + len(data)) + bytes([version]) + struct.pack(">Q", value) + lock_hash + data


class Spend:
    """An output being spent: its fields, the script that locks it and the signing keys."""

    def __init__(self, value, script, keys, data=b"", version=0, lock_hash=None):
        self.value = value
        self.script = script
        self.keys = keys
        self.data = data
        self.version = version
        self.lock_hash = h32(script) if lock_hash is None else lock_hash

    @property
    def hash(self):
        return utxo_id(self.version, self.value, self.lock_hash, self.data)


class Out:
    def __init__(self, value, lock_hash, data=b""):
        self.value = value
        self.lock_hash = lock_hash
        self.data = data

    @property
    def hash(self):
        return utxo_id(0, self.value, self.lock_hash, self.data)


def tx_target(spends, outs):
    acc = bytes(32)
    for h in [s.hash for s in spends] + [o.hash for o in outs]:
        acc = h32(h + acc)
    return acc


def build_tx(spends, outs, target=None):
    """Packs and signs a transaction. target overrides what the keys sign."""
    target = tx_target(spends, outs) if target is None else target
    blocks = b""
    for s in spends:
        unlocking = b"".join(b"c" + k.public + k.sign(target) for k in s.keys)
        blocks += struct.pack(">IIIH", 55 + len(s.data) + len(s.script) + len(unlocking), len(s.script),
                              len(unlocking), len(s.data))
        blocks += bytes([s.version]) + struct.pack(">Q", s.value) + s.lock_hash + s.data + s.script + unlocking
    body = blocks + b"".join(packed_utxo(0, o.value, o.lock_hash, o.data) for o in outs)
    return struct.pack(">I", 8 + len(body)) + b"\x00T" + bytes([len(spends), len(outs)]) + body
