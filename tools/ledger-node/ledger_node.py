#!/usr/bin/python3
"""Local ledger node: serves the node protocol on loopback endpoints for tests and
local runs, in place of the ledger network. Run with --help for every option."""

import argparse
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ledger_pool  # noqa: E402
import ledger_state  # noqa: E402
import node_control  # noqa: E402
import node_server  # noqa: E402

DESCRIPTION = """\
Local ledger node. Serves the node protocol (131 push, 132 is_spendable, 133 get_utxos,
134 roster) on one or more loopback endpoints. One request per connection; a request is
read whole (seal included) before it is answered; a request of unknown type or with a
payload out of bounds for its type (push at most 1048576 bytes, is_spendable exactly 32,
get_utxos exactly 36, roster 0) is dropped without an answer.

When every endpoint listens, one line is written to standard output and nothing after it:
  ready ADDR:PORT [ADDR:PORT ...] control=ADDR:PORT
(endpoints in the order given, then the control channel). Stop the node with SIGTERM or
SIGINT; it exits with status 0.
"""

EPILOG = """\
outputs and pushes:
  Outputs are created committed and freeze after --freeze-delay seconds; only frozen,
  unspent outputs are spendable (is_spendable 10; spent or not yet frozen 11; unknown -3).
  get_utxos lists the unspent outputs of a lock hash, committed first then frozen, each in
  creation order, whole outputs only, at most maxBytes (capped at 1048576) of them; when it
  had to stop early the answer's status is 2 (incomplete), else 1.
  A push is checked in this order; the first failing check answers:
    -2  malformed: payload not FF FF + a packed transaction read exactly (length, tag,
        counts 1..255, block lengths, output version 0, no trailing bytes)
    -10 two inputs spend the same output, or two outputs are equal
    -20 an output's value is below its packed size (43 + data length)
    -32 an input's locking script does not hash to its locking-script hash
    -31 outputs are worth more than inputs (no fee is charged; equal is fine)
    -33 an unlocking entry is not 'c'+key+valid signature of the target, or the
        script is not satisfied by the signing keys at the node's time
    -11 the same transaction (same target) was already applied, or an output it
        creates is already unspent on the ledger
    -34 an input is unknown, spent, or not frozen yet
     0  accepted: inputs spent and outputs created at once
  Validation and application are atomic.

funding pool:
  With --seed, the outputs of indices 1000..99999 exist from the start, frozen: version
  0, value 92233720368547, no data, locked to the owner lock of the key pair derived
  from the seed and the index. Derivation runs in worker processes (under a second on
  8 cores); --cache-dir keeps the result (keyed by a hash of the seed, never the seed).

endpoint settings (--set I:KEY=VALUE at start, or "set" on the control channel;
T is a message type 131..134):
  lag=SECONDS        reads see the ledger as it was SECONDS ago
  pin=1|0            reads see the ledger as it was at the moment of pinning, until
                     unpinned (with lag too: the older of the two views)
  delay=SECONDS      hold every answer back (after handling the request)
  delay.T=SECONDS    the same for one type ("none" clears)
  refuse=1|0         stop listening (connections are refused) / listen again on the port
  incomplete=1|0     get_utxos answers say incomplete (status 2)
  status.T=N         answer status N (push, is_spendable: the answer; push is not applied;
                     get_utxos: the status byte); "none" clears
  answer.T=HEX       answer this payload instead ("empty" for none; a push is then not
                     applied); "none" clears
  answer_type.T=N    answer with message type N
  close.T=MODE       close after reading the request, without an answer; for push MODE
                     "apply" applies it first, "discard" (or 1) does not; "none" clears
  truncate.T=N       send only the first N bytes of the answer frame, then close
                     (the request is handled as usual); "none" clears
  roster=LIST        roster answer: "all" (default: every endpoint), "empty", or a comma
                     list of endpoint indices and ADDR:PORT texts
  roster_tail=1|0    append the 8 optional bytes after the roster document
All endpoints share one ledger: a push that any endpoint applies is seen by all; lag and
pin change only what an endpoint reads, never what it validates a push against.

""" + node_control.CONTROL_HELP + """
counters (stats): "requests" counts requests read whole and within bounds, per type;
"dropped" counts connections closed without an answer because the request was out of
bounds, cut short, not complete within --read-timeout, or the answer could not be sent;
"closed_unanswered" counts close.T; "push_status" counts the statuses answered to pushes.
persistence:
  --log FILE appends each accepted push and each control change (mint, spend, freeze) as
  one JSON line, written and synced before it takes effect, and replays FILE at start.
  A torn last line is dropped; any other bad line stops the start (exit status 1).
"""


def parse_args(argv):
    p = argparse.ArgumentParser(prog="ledger_node.py", description=DESCRIPTION, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", metavar="HEX",
                   help="canonical seed (64 hexadecimal characters): creates the shared funding pool")
    p.add_argument("--listen", metavar="ADDR:PORT", action="append", default=[],
                   help="serve an endpoint here (loopback, or 203.0.113.0/24 inside a test's "
                        "network namespace; port 0 picks a free port; IPv6 as [::1]:PORT); "
                        "repeat for more endpoints")
    p.add_argument("--endpoints", metavar="N", type=int, default=0,
                   help="add N endpoints on 127.0.0.1 with free ports (after those of --listen); "
                        "default: one when no --listen is given")
    p.add_argument("--control", metavar="ADDR:PORT", default="127.0.0.1:0",
                   help="control channel address (loopback only; default 127.0.0.1:0)")
    p.add_argument("--freeze-delay", metavar="SECONDS", default="0",
                   help="seconds after which a new output turns from committed to frozen (default 0); "
                        "'manual': only the control channel freezes")
    p.add_argument("--log", metavar="FILE", help="append-only log of accepted changes, replayed at start")
    p.add_argument("--cache-dir", metavar="DIR", help="keep the derived funding pool in DIR for faster starts")
    p.add_argument("--workers", metavar="N", type=int, default=None,
                   help="processes deriving the funding pool (default: the number of CPUs, at most 8)")
    p.add_argument("--set", metavar="I:KEY=VALUE", action="append", default=[], dest="settings",
                   help="endpoint setting at start (I: endpoint index or 'all'); see below")
    p.add_argument("--read-timeout", metavar="SECONDS", type=float, default=10.0,
                   help="drop a connection whose request is not complete in this time (default 10)")
    p.add_argument("--max-connections", metavar="N", type=int, default=256,
                   help="connections served at once over all endpoints; more wait (default 256)")
    p.add_argument("--ready-file", metavar="FILE", help="also write the ready line to FILE")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        seed = None
        if args.seed is not None:
            seed = bytes.fromhex(args.seed)
            if len(seed) != 32:
                raise ValueError("--seed must be 32 bytes (64 hexadecimal characters)")
        if args.freeze_delay == "manual":
            freeze_delay = None
        else:
            freeze_delay = float(args.freeze_delay)
            if not 0 <= freeze_delay < 1e9:
                raise ValueError("--freeze-delay must be a non-negative number or 'manual'")
        listen = [node_server.parse_hostport(a) for a in args.listen]
        count = args.endpoints if (args.endpoints or listen) else 1
        if count < 0 or count > 64:
            raise ValueError("--endpoints must be 0..64")
        if not 1 <= args.max_connections <= 10000:
            raise ValueError("--max-connections must be 1..10000")
        listen += [("127.0.0.1", 0)] * count
        control_host, control_port = node_server.parse_hostport(args.control)
        settings = []
        for s in args.settings:
            which, sep, kv = s.partition(":")
            key, sep2, value = kv.partition("=")
            if not sep or not sep2:
                raise ValueError("--set takes I:KEY=VALUE, got %r" % s)
            settings.append((which, key, value))
    except ValueError as err:
        print("ledger_node: %s" % err, file=sys.stderr)
        return 2

    # The pool is derived in forked workers, so before any thread starts.
    pool = ledger_pool.build_pool(seed, args.cache_dir, args.workers) if seed is not None else None
    ledger = ledger_state.Ledger(pool, freeze_delay)
    if args.log:
        try:
            ledger.open_log(args.log)
        except (ledger_state.ReplayError, OSError) as err:
            print("ledger_node: %s: %s" % (args.log, err), file=sys.stderr)
            return 1

    node = node_server.Node(ledger, read_timeout=args.read_timeout, max_connections=args.max_connections)
    for host, port in listen:
        node.add_endpoint(host, port)
    try:
        for which, key, value in settings:
            targets = node.endpoints if which == "all" else [node.endpoints[int(which)]]
            for ep in targets:
                ep.set({key: value})
    except (ValueError, IndexError) as err:
        print("ledger_node: --set: %s" % err, file=sys.stderr)
        return 2

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        node.start()
        control = node_control.Control(node)
        cport = control.start(control_host, control_port,
                              socket.AF_INET6 if ":" in control_host else socket.AF_INET)
    except OSError as err:
        print("ledger_node: listen: %s" % err, file=sys.stderr)
        return 1
    line = "ready %s control=%s" % (" ".join(ep.address for ep in node.endpoints),
                                    node_server.format_hostport(control_host, cport))
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.ready_file)
    print(line, flush=True)
    while not stop.wait(0.5):
        pass
    control.stop()
    node.stop()
    ledger.close()
    sys.stdout.flush()
    # Connection threads may sit in a read for up to --read-timeout; the ledger's log
    # is closed, so nothing is lost by not waiting for them.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
