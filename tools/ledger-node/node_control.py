"""Control channel: JSON lines over a loopback TCP connection.

Each line is one object with a "cmd" member; each gets one answer line, an object
with "ok": true and the command's results, or "ok": false and "error". A connection
may carry any number of commands. The commands are listed in CONTROL_HELP.
"""

import copy
import json
import socketserver
import threading

import ledger_format as fmt
import node_server

CONTROL_HELP = """\
control channel (JSON lines on the control address; every answer has "ok"):
  {"cmd":"ping"}
  {"cmd":"endpoints"}                          -> "endpoints": [{endpoint, address, listening}]
  {"cmd":"set","endpoint":I,"key":K,"value":V} set one endpoint setting (keys as for --set);
  {"cmd":"set","endpoint":I,"values":{K:V,..}} I may be "all"
  {"cmd":"config","endpoint":I}                 -> "config": the endpoint's settings
  {"cmd":"stats"}                               -> "endpoints": per endpoint connections,
                                                   requests per type, dropped, answered,
                                                   closed_unanswered, push_status counts
  {"cmd":"reset_stats"}
  {"cmd":"mint","lock":HEX,"value":N[,"data":HEX][,"version":N][,"state":"frozen"|"committed"]}
                                                -> "hash": a new output without a transaction;
                                                   no state: the freeze delay applies;
                                                   "committed": stays so until frozen by hand
  {"cmd":"spend","hash":HEX}                    spend an output without a transaction
  {"cmd":"freeze"[,"hash":HEX]}                 freeze one committed output, or all -> "count"
  {"cmd":"utxo","hash":HEX}                     -> "utxo": null or {hash, version, value, lock,
                                                   data, spent, state, lives}
  {"cmd":"inject","endpoint":I,"lock":HEX,"value":N[,"data":HEX][,"version":N][,"state":S]}
                                                add an output that only this endpoint's get_utxos
                                                answers list (to make nodes disagree) -> "hash"
  {"cmd":"clear_inject","endpoint":I}
  {"cmd":"freeze_delay","seconds":X|null}       change the freeze delay of outputs created later
"""


def _hex(req, key, size=None, default=None):
    if key not in req:
        if default is not None:
            return default
        raise ValueError("missing %s" % key)
    raw = bytes.fromhex(req[key])
    if size is not None and len(raw) != size:
        raise ValueError("%s must be %d bytes" % (key, size))
    return raw


def _u(req, key, default=None, limit=fmt.U64_MASK):
    if key not in req:
        if default is None:
            raise ValueError("missing %s" % key)
        return default
    v = req[key]
    if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= limit:
        raise ValueError("%s must be an integer in 0..%d" % (key, limit))
    return v


class Control:
    def __init__(self, node):
        self.node = node
        self._server = None

    def _endpoints(self, req):
        which = req.get("endpoint")
        if which == "all":
            return self.node.endpoints
        if isinstance(which, bool) or not isinstance(which, int) or not 0 <= which < len(self.node.endpoints):
            raise ValueError("endpoint must be an index or \"all\"")
        return [self.node.endpoints[which]]

    def execute(self, req):
        if not isinstance(req, dict):
            raise ValueError("a command is a JSON object")
        cmd = req.get("cmd")
        node = self.node
        ledger = node.ledger
        if cmd == "ping":
            return {}
        if cmd == "endpoints":
            return {"endpoints": [{"endpoint": ep.index, "address": ep.address, "listening": ep.listening()}
                                  for ep in node.endpoints]}
        if cmd == "set":
            values = req.get("values")
            if values is None:
                values = {req["key"]: req.get("value")}
            if not isinstance(values, dict):
                raise ValueError("values must be an object")
            endpoints = self._endpoints(req)
            for ep in endpoints:
                # Check every setting on a scratch copy first, so that a bad
                # one leaves all endpoints as they were.
                probe = copy.deepcopy(ep.config_snapshot())
                for k, v in values.items():
                    node_server.apply_setting(probe, k, v, ledger.clock())
            for ep in endpoints:
                ep.set(values)
            return {}
        if cmd == "config":
            (ep,) = self._endpoints(req)
            c = ep.config_snapshot()
            return {"config": {
                "lag": c.lag, "pinned": c.pinned, "delay": c.delay,
                "type_delay": {str(k): v for k, v in c.type_delay.items()},
                "refuse": c.refuse, "incomplete": c.incomplete,
                "status": {str(k): v for k, v in c.status.items()},
                "answer": {str(k): v.hex() for k, v in c.answer.items()},
                "answer_type": {str(k): v for k, v in c.answer_type.items()},
                "close": {str(k): v for k, v in c.close.items()},
                "truncate": {str(k): v for k, v in c.truncate.items()},
                "roster": None if c.roster is None else [x if isinstance(x, int) else "%s:%d" % x
                                                         for x in c.roster],
                "roster_tail": c.roster_tail, "injected": len(c.inject)}}
        if cmd == "stats":
            return {"endpoints": node.stats()}
        if cmd == "reset_stats":
            for ep in node.endpoints:
                ep.stats.reset()
            return {}
        if cmd in ("mint", "inject"):
            version = _u(req, "version", 0, 255)
            value = _u(req, "value")
            lock = _hex(req, "lock", 32)
            data = _hex(req, "data", default=b"")
            state = req.get("state")
            if cmd == "mint":
                return {"hash": ledger.mint(version, value, lock, data, state).hex()}
            if state not in (None, "frozen", "committed"):
                raise ValueError("state must be frozen or committed")
            (ep,) = self._endpoints(req)
            ep.inject(lock, fmt.pack_utxo(version, value, lock, data), state != "committed")
            return {"hash": fmt.utxo_hash(version, value, lock, data).hex()}
        if cmd == "clear_inject":
            for ep in self._endpoints(req):
                ep.clear_inject()
            return {}
        if cmd == "spend":
            ledger.spend(_hex(req, "hash", 32))
            return {}
        if cmd == "freeze":
            h = _hex(req, "hash", 32) if "hash" in req else None
            return {"count": ledger.freeze(h)}
        if cmd == "utxo":
            return {"utxo": ledger.describe(_hex(req, "hash", 32))}
        if cmd == "freeze_delay":
            seconds = req.get("seconds")
            if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))
                                        or seconds < 0):
                raise ValueError("seconds must be a non-negative number or null")
            ledger.freeze_delay = None if seconds is None else float(seconds)
            return {}
        raise ValueError("unknown command %r" % cmd)

    def handle_line(self, line):
        try:
            req = json.loads(line)
            result = self.execute(req)
            return dict({"ok": True}, **result)
        except (ValueError, KeyError, TypeError) as err:
            return {"ok": False, "error": str(err)}

    def start(self, host, port, family):
        control = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                for line in self.rfile:
                    if not line.strip():
                        continue
                    answer = control.handle_line(line)
                    self.wfile.write((json.dumps(answer) + "\n").encode())
                    self.wfile.flush()

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True
            address_family = family

        self._server = Server((host, port), Handler)
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                         name="control", daemon=True).start()
        return self._server.server_address[1]

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
