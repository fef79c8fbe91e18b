#!/usr/bin/python3
"""Measures the ledger node on this machine: start-up time with the full funding pool
(derived, and read from the cache) and requests per second on loopback.

    /usr/bin/python3 tools/ledger-node/measure.py [--seconds S] [--threads N]

Starts its own nodes on free loopback ports and stops them by process id; every loop
is bounded in time."""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = os.path.join(HERE, "ledger_node.py")
sys.path.insert(0, os.path.join(HERE, "tests"))

import wire_client as w  # noqa: E402

SEED = bytes(range(100, 132))


def start(extra):
    t0 = time.monotonic()
    p = subprocess.Popen([sys.executable, NODE, "--seed", SEED.hex()] + extra, stdout=subprocess.PIPE)
    line = p.stdout.readline().decode().split()
    elapsed = time.monotonic() - t0
    eps = []
    for word in line[1:]:
        if not word.startswith("control="):
            host, _, port = word.rpartition(":")
            eps.append((host, int(port)))
    return p, eps, elapsed


def stop(p):
    os.kill(p.pid, signal.SIGTERM)
    p.wait(10)


def rate(fn, seconds, threads):
    count = [0] * threads
    end = time.monotonic() + seconds

    def run(i):
        while time.monotonic() < end:
            fn(i, count[i])
            count[i] += 1

    ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    t0 = time.monotonic()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(count) / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    cache = tempfile.mkdtemp(prefix="ledger-node-measure-")
    try:
        for label, extra in (("start-up, pool derived, 1 worker", ["--workers", "1"]),
                             ("start-up, pool derived, default workers", []),
                             ("start-up, pool derived and cached", ["--cache-dir", cache]),
                             ("start-up, pool from cache", ["--cache-dir", cache])):
            p, _, elapsed = start(extra)
            stop(p)
            print("%-45s %6.2f s" % (label, elapsed))
        p, eps, _ = start(["--cache-dir", cache])
        ep = eps[0]
        try:
            lock = w.seed_key(SEED, 1000).lock_hash
            for threads in (1, args.threads):
                r = rate(lambda i, n: w.is_spendable(ep, struct.pack(">QQ", i, n) + bytes(16)),
                         args.seconds, threads)
                print("%-45s %6.0f /s" % ("is_spendable, %d client thread(s)" % threads, r))
                r = rate(lambda i, n: w.get_utxos(ep, lock), args.seconds, threads)
                print("%-45s %6.0f /s" % ("get_utxos (1 output), %d client thread(s)" % threads, r))
                r = rate(lambda i, n: w.roster(ep), args.seconds, threads)
                print("%-45s %6.0f /s" % ("roster, %d client thread(s)" % threads, r))
            me = w.Key(bytes(32))
            index = [2000]
            mu = threading.Lock()
            # Transactions are built before the clock runs, so only the node is timed.
            txs = []
            for k in range(1500):
                s = w.seed_key(SEED, 2000 + k)
                txs.append(w.build_tx([w.Spend(92233720368547, s.lock, [s])],
                                      [w.Out(92233720368547 - k, me.lock_hash)]))

            def push_one(i, n):
                with mu:
                    if index[0] - 2000 >= len(txs):
                        time.sleep(0.01)
                        return
                    tx = txs[index[0] - 2000]
                    index[0] += 1
                assert w.push(ep, tx) == 0

            t0 = time.monotonic()
            rate(push_one, args.seconds, args.threads)
            pushed = index[0] - 2000
            print("%-45s %6.0f /s" % ("push (1 in, 1 out), %d client threads" % args.threads,
                                      pushed / min(args.seconds, time.monotonic() - t0)))
        finally:
            stop(p)
    finally:
        shutil.rmtree(cache, ignore_errors=True)


if __name__ == "__main__":
    main()
