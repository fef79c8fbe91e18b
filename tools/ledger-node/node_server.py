"""Endpoints that serve the node protocol, with per-endpoint faults and counters.

Frame (request and answer): payload length u32, message type u8, payload, 72-byte
seal. One request per connection; the whole request, seal included, is read before
anything is answered. A request whose type is unknown or whose payload length is out
of bounds for its type is dropped: the connection is closed without an answer.
"""

import concurrent.futures
import copy
import ipaddress
import socket
import socketserver
import struct
import threading
import time

import ledger_format as fmt
import ledger_state

PUSH = 131
IS_SPENDABLE = 132
GET_UTXOS = 133
ROSTER = 134
TYPES = (PUSH, IS_SPENDABLE, GET_UTXOS, ROSTER)
SEAL_SIZE = 72
MAX_GET_UTXOS_BYTES = 1048576

# (smallest, largest) request payload accepted per type.
REQUEST_BOUNDS = {
    PUSH: (0, 1048576),
    IS_SPENDABLE: (32, 32),
    GET_UTXOS: (36, 36),
    ROSTER: (0, 0),
}


# The documentation range (RFC 5737) the namespace lab gives its public segment, inside
# namespaces of its own.
_LAB_NETWORKS = (ipaddress.ip_network("203.0.113.0/24"),)


def parse_hostport(text):
    """'127.0.0.1:0' or '[::1]:0' -> (ip text, port). Only loopback addresses and the
    documentation range that network-namespace tests give their public segment (no real
    network routes it): the node is a stand-in for tests and local runs and never serves
    other hosts."""
    if text.startswith("["):
        host, sep, port = text[1:].partition("]:")
        if not sep:
            raise ValueError("bad address %r" % text)
    else:
        host, sep, port = text.rpartition(":")
        if not sep:
            raise ValueError("bad address %r" % text)
    ip = ipaddress.ip_address(host)
    if not ip.is_loopback and not any(ip in net for net in _LAB_NETWORKS):
        raise ValueError("%s is not a loopback address" % host)
    port = int(port)
    if not 0 <= port <= 65535:
        raise ValueError("bad port in %r" % text)
    return str(ip), port


def format_hostport(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


# -- configuration of one endpoint ---------------------------------------------------

class EndpointConfig:
    """Faults and views of one endpoint. Keys (see --help of the node):
    lag, pin, delay, delay.T, refuse, incomplete, status.T, answer.T, answer_type.T,
    close.T, truncate.T, roster, roster_tail. T is a message type (131..134)."""

    def __init__(self):
        self.lag = 0.0
        self.pinned = None           # view time fixed by "pin"
        self.delay = 0.0
        self.type_delay = {}
        self.refuse = False
        self.incomplete = False
        self.status = {}
        self.answer = {}
        self.answer_type = {}
        self.close = {}
        self.truncate = {}           # type -> bytes of the answer frame sent before closing
        self.roster = None           # None: every endpoint; else a list of entries
        self.roster_tail = False
        self.inject = []             # (lock hash, packed, frozen) extra outputs in get_utxos answers

    def view_time(self, now):
        t = now - self.lag if self.lag else None
        if self.pinned is not None:
            t = self.pinned if t is None else min(t, self.pinned)
        return t

    def delay_for(self, msg_type):
        return self.type_delay.get(msg_type, self.delay)


def _as_bool(v):
    if isinstance(v, bool):
        return v
    if isinstance(v, (int, float)):
        return v != 0
    s = str(v).strip().lower()
    if s in ("1", "true", "yes", "on"):
        return True
    if s in ("0", "false", "no", "off", ""):
        return False
    raise ValueError("not a boolean: %r" % v)


def _as_seconds(v):
    x = float(v)
    if not 0 <= x < 1e6:
        raise ValueError("seconds out of range: %r" % v)
    return x


def _cleared(v):
    return v is None or (isinstance(v, str) and v.strip().lower() in ("", "none", "off"))


def _split_type(key):
    name, _, t = key.partition(".")
    if not t:
        return name, None
    t = int(t)
    if t not in TYPES:
        raise ValueError("unknown message type %d" % t)
    return name, t


def apply_setting(cfg, key, value, now):
    """Sets one key of cfg from a command-line text or a JSON value."""
    name, t = _split_type(key)
    if t is None:
        if name == "lag":
            cfg.lag = _as_seconds(value)
        elif name == "pin":
            cfg.pinned = now if _as_bool(value) else None
        elif name == "delay":
            cfg.delay = _as_seconds(value)
        elif name == "refuse":
            cfg.refuse = _as_bool(value)
        elif name == "incomplete":
            cfg.incomplete = _as_bool(value)
        elif name == "roster_tail":
            cfg.roster_tail = _as_bool(value)
        elif name == "roster":
            cfg.roster = _parse_roster_setting(value)
        else:
            raise ValueError("unknown key %r" % key)
        return
    if name == "delay":
        if _cleared(value):
            cfg.type_delay.pop(t, None)
        else:
            cfg.type_delay[t] = _as_seconds(value)
    elif name == "status":
        if _cleared(value):
            cfg.status.pop(t, None)
        elif t == ROSTER:
            raise ValueError("the roster answer has no status; use answer.134")
        else:
            s = int(value)
            if not -128 <= s <= 127:
                raise ValueError("status out of range")
            cfg.status[t] = s
    elif name == "answer":
        if _cleared(value):
            cfg.answer.pop(t, None)
        else:
            cfg.answer[t] = bytes.fromhex(str(value)) if value != "empty" else b""
    elif name == "answer_type":
        if _cleared(value):
            cfg.answer_type.pop(t, None)
        else:
            a = int(value)
            if not 0 <= a <= 255:
                raise ValueError("type out of range")
            cfg.answer_type[t] = a
    elif name == "truncate":
        if _cleared(value):
            cfg.truncate.pop(t, None)
        else:
            n = int(value)
            if n < 0:
                raise ValueError("truncate takes a byte count")
            cfg.truncate[t] = n
    elif name == "close":
        if _cleared(value) or value is False:
            cfg.close.pop(t, None)
        else:
            mode = "discard" if value is True else str(value).strip().lower()
            if mode in ("1", "true", "yes", "on"):
                mode = "discard"
            if mode not in ("apply", "discard"):
                raise ValueError("close takes apply or discard")
            cfg.close[t] = mode
    else:
        raise ValueError("unknown key %r" % key)


def _parse_roster_setting(value):
    if isinstance(value, list):
        items = value
    else:
        text = str(value).strip()
        if text.lower() in ("", "all", "none"):
            return None
        if text.lower() == "empty":
            return []
        items = [x for x in text.split(",") if x.strip()]
    out = []
    for item in items:
        if isinstance(item, int) or (isinstance(item, str) and item.strip().isdigit()):
            out.append(int(item))
        else:
            host, port = parse_hostport(str(item).strip())
            if port == 0:
                raise ValueError("roster address needs a port")
            out.append((host, port))
    return out


# -- counters ---------------------------------------------------------------------------

class Stats:
    def __init__(self):
        self._mu = threading.Lock()
        self.reset()

    def reset(self):
        with self._mu:
            self.connections = 0
            self.requests = {t: 0 for t in TYPES}
            self.dropped = 0
            self.closed_unanswered = 0
            self.answered = 0
            self.push_status = {}

    def add(self, field, key=None):
        with self._mu:
            if key is None:
                setattr(self, field, getattr(self, field) + 1)
            else:
                d = getattr(self, field)
                d[key] = d.get(key, 0) + 1

    def snapshot(self):
        with self._mu:
            return {
                "connections": self.connections,
                "requests": {str(t): n for t, n in self.requests.items()},
                "dropped": self.dropped,
                "closed_unanswered": self.closed_unanswered,
                "answered": self.answered,
                "push_status": {str(s): n for s, n in sorted(self.push_status.items())},
            }


# -- the node ------------------------------------------------------------------------------

class _Server(socketserver.TCPServer):
    """Serves each connection on a thread of a shared pool: starting a thread per
    connection cost more than the request itself."""
    allow_reuse_address = True
    request_queue_size = 512

    def __init__(self, address, family, handler, endpoint):
        self.address_family = family
        self.endpoint = endpoint
        super().__init__(address, handler)

    def process_request(self, request, client_address):
        self.endpoint.node.workers.submit(self._serve, request, client_address)

    def _serve(self, request, client_address):
        try:
            self.finish_request(request, client_address)
        except Exception:  # noqa: BLE001 - a fault in one connection must not stop the node
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.endpoint.node.serve_connection(self.server.endpoint, self.request)


class Endpoint:
    def __init__(self, node, index, host, port):
        self.node = node
        self.index = index
        self.host = host
        self.port = port
        self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.config = EndpointConfig()
        self.stats = Stats()
        self._server = None
        self._thread = None
        self._mu = threading.Lock()
        self._listen_mu = threading.Lock()     # orders listening changes of concurrent "set"s

    @property
    def address(self):
        return format_hostport(self.host, self.port)

    def config_snapshot(self):
        # Settings are replaced whole, never changed in place, so the current
        # object can be handed out as it is.
        with self._mu:
            return self.config

    def start_listening(self):
        server = _Server((self.host, self.port), self.family, _Handler, self)
        self.port = server.server_address[1]
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="endpoint-%d" % self.index, daemon=True)
        self._thread.start()

    def stop_listening(self):
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()
            self._thread.join()
            self._thread = None

    def listening(self):
        return self._server is not None

    def set(self, values):
        """Changes settings (a dict of key to value) all at once or not at all;
        refusing connections closes the listening socket so that connecting fails
        outright, and lifting it listens again on the same port."""
        with self._mu:
            cfg = copy.deepcopy(self.config)
            for key, value in values.items():
                apply_setting(cfg, key, value, self.node.ledger.clock())
            self.config = cfg
            refuse = cfg.refuse
        with self._listen_mu:
            if refuse and self.listening():
                self.stop_listening()
            elif not refuse and not self.listening() and self.node.started:
                self.start_listening()

    def inject(self, lock_hash, packed, frozen):
        with self._mu:
            cfg = copy.deepcopy(self.config)
            cfg.inject.append((lock_hash, packed, frozen))
            self.config = cfg

    def clear_inject(self):
        with self._mu:
            cfg = copy.deepcopy(self.config)
            cfg.inject = []
            self.config = cfg


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def frame(msg_type, payload):
    return struct.pack(">IB", len(payload), msg_type) + payload + bytes(SEAL_SIZE)


class Node:
    def __init__(self, ledger, read_timeout=10.0, max_connections=256):
        self.ledger = ledger
        self.read_timeout = read_timeout
        self.endpoints = []
        self.started = False
        # Connections beyond this many at once wait for a free thread.
        self.workers = concurrent.futures.ThreadPoolExecutor(max_workers=max_connections,
                                                             thread_name_prefix="conn")

    def add_endpoint(self, host, port):
        ep = Endpoint(self, len(self.endpoints), host, port)
        self.endpoints.append(ep)
        return ep

    def start(self):
        for ep in self.endpoints:
            ep.start_listening()
        self.started = True
        for ep in self.endpoints:
            # Settings given before start may ask to refuse from the outset.
            if ep.config.refuse:
                ep.stop_listening()

    def stop(self):
        self.started = False
        for ep in self.endpoints:
            ep.stop_listening()

    # -- one connection ---------------------------------------------------------------

    def serve_connection(self, ep, sock):
        ep.stats.add("connections")
        try:
            sock.settimeout(self.read_timeout)
            header = _recv_exact(sock, 5)
            if header is None:
                ep.stats.add("dropped")
                return
            length, msg_type = struct.unpack(">IB", header)
            bounds = REQUEST_BOUNDS.get(msg_type)
            if bounds is None or not bounds[0] <= length <= bounds[1]:
                ep.stats.add("dropped")
                return
            rest = _recv_exact(sock, length + SEAL_SIZE)
            if rest is None:
                ep.stats.add("dropped")
                return
            payload = rest[:length]
            ep.stats.add("requests", msg_type)
            cfg = ep.config_snapshot()
            mode = cfg.close.get(msg_type)
            if mode is not None:
                if msg_type == PUSH and mode == "apply" and msg_type not in cfg.status:
                    self._push(ep, payload)
                ep.stats.add("closed_unanswered")
                return
            answer_type = cfg.answer_type.get(msg_type, msg_type)
            if msg_type in cfg.answer:
                answer = cfg.answer[msg_type]
            else:
                answer = self._answer(ep, cfg, msg_type, payload)
            delay = cfg.delay_for(msg_type)
            if delay:
                time.sleep(delay)
            out = frame(answer_type, answer)
            if msg_type in cfg.truncate:
                out = out[:cfg.truncate[msg_type]]
            sock.sendall(out)
            ep.stats.add("answered")
        except (OSError, socket.timeout):
            ep.stats.add("dropped")
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _answer(self, ep, cfg, msg_type, payload):
        now = self.ledger.clock()
        if msg_type == PUSH:
            if PUSH in cfg.status:
                status = cfg.status[PUSH]
                ep.stats.add("push_status", status)
            else:
                status = self._push(ep, payload)
            return struct.pack(">b", status)
        if msg_type == IS_SPENDABLE:
            if IS_SPENDABLE in cfg.status:
                return struct.pack(">b", cfg.status[IS_SPENDABLE])
            return struct.pack(">b", self.ledger.is_spendable(payload, cfg.view_time(now)))
        if msg_type == GET_UTXOS:
            return self._get_utxos(cfg, payload, now)
        return self.roster_document(cfg)

    def _push(self, ep, payload):
        if len(payload) < 2 or payload[0] != 0xFF or payload[1] != 0xFF:
            status = ledger_state.MALFORMED
        else:
            status = self.ledger.push(payload[2:])
        ep.stats.add("push_status", status)
        return status

    def _get_utxos(self, cfg, payload, now):
        lock_hash = payload[:32]
        (max_bytes,) = struct.unpack(">I", payload[32:36])
        # The client reads at most 1 MiB of outputs whatever it asks for.
        max_bytes = min(max_bytes, MAX_GET_UTXOS_BYTES)
        committed, frozen = self.ledger.utxos(lock_hash, cfg.view_time(now))
        for lock, packed, is_frozen in cfg.inject:
            if lock == lock_hash:
                (frozen if is_frozen else committed).append(packed)
        complete = not cfg.incomplete
        body = bytearray()
        counts = [0, 0]
        # Outputs go in whole and in order, committed before frozen; the first one
        # that does not fit ends the answer, which then says it is incomplete.
        for which, packed in [(0, p) for p in committed] + [(1, p) for p in frozen]:
            if len(body) + len(packed) > max_bytes:
                complete = False
                break
            body += packed
            counts[which] += 1
        status = 1 if complete else 2
        if GET_UTXOS in cfg.status:
            status = cfg.status[GET_UTXOS] & 0xFF
        return struct.pack(">BII", status, counts[0], counts[1]) + bytes(body)

    # -- roster -------------------------------------------------------------------------

    def roster_document(self, cfg):
        if cfg.roster is None:
            addrs = [(ep.host, ep.port) for ep in self.endpoints]
        else:
            addrs = []
            for item in cfg.roster:
                if isinstance(item, int):
                    if 0 <= item < len(self.endpoints):
                        addrs.append((self.endpoints[item].host, self.endpoints[item].port))
                else:
                    addrs.append(item)
        records = []
        seen = set()
        for host, port in addrs:
            if (host, port) in seen:
                continue
            seen.add((host, port))
            text = format_hostport(host, port).encode()
            identity = fmt.ledger_hash(b"ledger-node identity\0" + text)
            public_key = fmt.ledger_hash(b"ledger-node key\0" + text)
            v6 = ":" in host
            field = 46 if v6 else 16
            ip_text = host.encode()
            record = struct.pack(">I", 72 + field) + identity + bytes([0x63, ord("6" if v6 else "4")]) \
                + struct.pack(">H", port) + public_key + ip_text + bytes(field - len(ip_text))
            records.append((identity, record))
        records.sort()
        body = b"".join(r for _, r in records)
        doc = struct.pack(">II", 8 + len(body), len(records)) + body
        if cfg.roster_tail:
            doc += bytes(8)
        return doc

    def stats(self):
        return [dict(ep.stats.snapshot(), endpoint=ep.index, address=ep.address) for ep in self.endpoints]
