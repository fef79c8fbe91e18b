"""The append-only log: what a node accepted is there again after a restart."""

import os
import shutil
import subprocess
import tempfile
import unittest

import wire_client as w
import node_process
from node_process import NODE, PYTHON, SEED, NodeProcess
from test_ledger import SEED_VALUE, key, seed_spend


class PersistenceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ledger-node-log-")
        self.log = os.path.join(self.dir, "ledger.log")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def _first_run(self):
        me = key(50)
        src = seed_spend(8000)
        out = w.Out(SEED_VALUE - 1000, me.lock_hash)
        change = w.Out(1000, me.lock_hash, b"change")
        tx = w.build_tx([src], [out, change])
        with NodeProcess("--log", self.log, "--freeze-delay", "manual") as node:
            ep = node.endpoints[0]
            self.assertEqual(w.push(ep, tx), 0)
            self.assertEqual(w.push(ep, w.build_tx([seed_spend(8001)], [w.Out(5, me.lock_hash)])), -20)
            minted = node.ctl("mint", lock=me.lock_hash.hex(), value=999, state="committed")["hash"]
            node.ctl("freeze", hash=out.hash.hex())
            node.ctl("spend", hash=minted)
        return me, src, out, change, tx

    def test_restart_replays_the_log(self):
        me, src, out, change, tx = self._first_run()
        with NodeProcess("--log", self.log, "--freeze-delay", "manual") as node:
            ep = node.endpoints[0]
            self.assertEqual(w.is_spendable(ep, src.hash), 11)
            self.assertEqual(w.is_spendable(ep, out.hash), 10)
            self.assertEqual(w.is_spendable(ep, change.hash), 11)     # still committed
            self.assertEqual(w.is_spendable(ep, seed_spend(8001).hash), 10)
            complete, committed, frozen = w.get_utxos(ep, me.lock_hash)
            self.assertEqual(([o["hash"] for o in committed], [o["hash"] for o in frozen]),
                             ([change.hash], [out.hash]))
            self.assertEqual(w.push(ep, tx), -11)
            # New changes go on being recorded after the replayed ones.
            self.assertEqual(w.push(ep, w.build_tx([w.Spend(out.value, me.lock, [me])],
                                                   [w.Out(100, key(51).lock_hash)])), 0)
        with NodeProcess("--log", self.log) as node:
            self.assertEqual(w.is_spendable(node.endpoints[0], out.hash), 11)
            self.assertEqual(w.is_spendable(node.endpoints[0], w.Out(100, key(51).lock_hash).hash), 10)

    def test_torn_last_line_is_dropped(self):
        _, src, _, _, _ = self._first_run()
        with open(self.log, "ab") as f:
            f.write(b'{"t":1,"tx":"00')
        with NodeProcess("--log", self.log) as node:
            self.assertEqual(w.is_spendable(node.endpoints[0], src.hash), 11)
            node.ctl("mint", lock=(bytes(31) + b"\x01").hex(), value=50)
        with open(self.log, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertIn(b'"mint"', lines[-2])

    def test_bad_line_stops_the_start(self):
        self._first_run()
        with open(self.log, "rb") as f:
            lines = f.read().split(b"\n")
        lines.insert(1, b'{"t":1,"tx":"0000"}')
        with open(self.log, "wb") as f:
            f.write(b"\n".join(lines))
        p = subprocess.run([PYTHON, NODE, "--seed", SEED.hex(), "--cache-dir", node_process._CACHE, "--log", self.log], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"log line 2", p.stderr)
        self.assertEqual(p.stdout, b"")


if __name__ == "__main__":
    unittest.main()
