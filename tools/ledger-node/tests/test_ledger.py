"""Outputs, pushes and reads of the node, through the protocol."""

import struct
import threading
import time
import unittest

import wire_client as w
from node_process import SEED, NodeProcess

SEED_VALUE = 92233720368547


def key(n):
    return w.Key(w.h32(b"test key %d" % n))


def seed_spend(index):
    k = w.seed_key(SEED, index)
    return w.Spend(SEED_VALUE, k.lock, [k])


class PoolAndPushTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = NodeProcess()
        cls.ep = cls.node.endpoints[0]

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_pool_holds_every_seed_index_frozen(self):
        for index in (1000, 1001, 54321, 99999):
            s = seed_spend(index)
            self.assertEqual(w.is_spendable(self.ep, s.hash), 10, index)
        complete, committed, frozen = w.get_utxos(self.ep, w.seed_key(SEED, 99999).lock_hash)
        self.assertTrue(complete)
        self.assertEqual(committed, [])
        self.assertEqual([(o["version"], o["value"], o["data"]) for o in frozen], [(0, SEED_VALUE, b"")])
        for index in (999, 100000):
            self.assertEqual(w.is_spendable(self.ep, seed_spend(index).hash), -3, index)
            self.assertEqual(w.get_utxos(self.ep, w.seed_key(SEED, index).lock_hash), (True, [], []))

    def test_funding_moves_a_seed_output_once(self):
        me = key(1)
        src = seed_spend(2000)
        out = w.Out(SEED_VALUE, me.lock_hash)
        tx = w.build_tx([src], [out])
        self.assertEqual(w.push(self.ep, tx), 0)
        self.assertEqual(w.is_spendable(self.ep, src.hash), 11)
        self.assertEqual(w.is_spendable(self.ep, out.hash), 10)
        self.assertEqual(w.get_utxos(self.ep, src.lock_hash), (True, [], []))
        complete, committed, frozen = w.get_utxos(self.ep, me.lock_hash)
        self.assertEqual((complete, committed), (True, []))
        self.assertEqual([o["hash"] for o in frozen], [out.hash])
        # The same transaction again, then a different one over the spent input.
        self.assertEqual(w.push(self.ep, tx), -11)
        self.assertEqual(w.push(self.ep, w.build_tx([src], [w.Out(1000, me.lock_hash)])), -34)
        # The new output can be spent on, with change going nowhere (no fee, no change).
        nxt = w.Spend(SEED_VALUE, me.lock, [me])
        self.assertEqual(w.push(self.ep, w.build_tx([nxt], [w.Out(500, key(2).lock_hash)])), 0)
        self.assertEqual(w.get_utxos(self.ep, me.lock_hash), (True, [], []))

    def test_rejections(self):
        me = key(3)
        live = seed_spend(3000)                 # exists and is spendable
        ghost = w.Spend(5000, me.lock, [me])    # exists nowhere
        good_out = w.Out(1000, me.lock_hash)

        def tx_with(raw_edit):
            return raw_edit(w.build_tx([live], [good_out]))

        bad_prefix = w.request(131, b"\xff\xfe" + w.build_tx([live], [good_out]))
        cases = [
            # Malformed packings.
            ("trailing byte", tx_with(lambda t: struct.pack(">I", len(t) + 1) + t[4:] + b"\x00"), -2),
            ("declared length", tx_with(lambda t: struct.pack(">I", len(t) - 1) + t[4:]), -2),
            ("bad tag", tx_with(lambda t: t[:5] + b"X" + t[6:]), -2),
            ("no outputs", tx_with(lambda t: t[:7] + b"\x00" + t[8:]), -2),
            ("cut short", tx_with(lambda t: struct.pack(">I", len(t) - 10) + t[4:-10]), -2),
            ("empty", b"", -2),
            # State-independent faults, reported even for inputs that do not exist.
            ("duplicate input", w.build_tx([ghost, ghost], [good_out]), -10),
            ("duplicate output", w.build_tx([ghost], [good_out, good_out]), -10),
            ("output below packed size", w.build_tx([ghost], [w.Out(42, me.lock_hash)]), -20),
            ("output with data below packed size", w.build_tx([ghost], [w.Out(45, me.lock_hash, b"abc")]), -20),
            ("script does not hash to lock",
             w.build_tx([w.Spend(5000, me.lock, [me], lock_hash=key(4).lock_hash)], [good_out]), -32),
            ("outputs worth more", w.build_tx([ghost], [w.Out(5001, me.lock_hash)]), -31),
            ("signature over another target", w.build_tx([ghost], [good_out], target=bytes(32)), -33),
            ("wrong key", w.build_tx([w.Spend(5000, me.lock, [key(5)])], [good_out]), -33),
            ("no key", w.build_tx([w.Spend(5000, me.lock, [])], [good_out]), -33),
            # State faults.
            ("missing input", w.build_tx([ghost], [good_out]), -34),
        ]
        for name, tx, want in cases:
            with self.subTest(name):
                self.assertEqual(w.push(self.ep, tx), want)
        t, payload, _ = w.exchange_raw(self.ep, bad_prefix)
        self.assertEqual((t, payload), (131, b"\xfe"))
        # None of the above touched the live input.
        self.assertEqual(w.is_spendable(self.ep, live.hash), 10)

    def test_boundary_values_are_accepted(self):
        me = key(6)
        src = seed_spend(3001)
        outs = [w.Out(43, me.lock_hash), w.Out(46, me.lock_hash, b"xyz"), w.Out(SEED_VALUE - 89, key(7).lock_hash)]
        self.assertEqual(w.push(self.ep, w.build_tx([src], outs)), 0)
        complete, _, frozen = w.get_utxos(self.ep, me.lock_hash)
        self.assertEqual(sorted(o["value"] for o in frozen), [43, 46])
        # Extra keys beyond what the lock needs are fine.
        two = w.Spend(43, me.lock, [key(8), me])
        self.assertEqual(w.push(self.ep, w.build_tx([two], [w.Out(43, key(9).lock_hash)])), 0)

    def test_time_lock(self):
        me = key(10)
        now = int(time.time())
        for offset, want in ((-30, 0), (3600, -33)):
            script = me.lock + b"\x40" + struct.pack("<q", now + offset) + b"&"
            value = 1000 + offset + 100000
            self.node.ctl("mint", lock=w.h32(script).hex(), value=value, state="frozen")
            spend = w.Spend(value, script, [me])
            with self.subTest(offset=offset):
                self.assertEqual(w.push(self.ep, w.build_tx([spend], [w.Out(100, me.lock_hash)])), want)

    def test_get_utxos_byte_limit(self):
        lock = key(11).lock_hash
        hashes = [self.node.ctl("mint", lock=lock.hex(), value=100 + i, state="frozen")["hash"] for i in range(4)]
        data_hash = self.node.ctl("mint", lock=lock.hex(), value=200, data="00" * 10, state="committed")["hash"]
        complete, committed, frozen = w.get_utxos(self.ep, lock)
        self.assertTrue(complete)
        self.assertEqual([o["hash"].hex() for o in committed], [data_hash])
        self.assertEqual([o["hash"].hex() for o in frozen], hashes)
        total = 53 + 4 * 43
        for limit, want_complete, want_count in ((total, True, 5), (total - 1, False, 4), (53, False, 1),
                                                 (52, False, 0), (0, False, 0), (2000000, True, 5)):
            with self.subTest(limit=limit):
                complete, committed, frozen = w.get_utxos(self.ep, lock, limit)
                self.assertEqual((complete, len(committed) + len(frozen)), (want_complete, want_count))
        # Spent outputs leave the answer.
        self.node.ctl("spend", hash=hashes[1])
        _, _, frozen = w.get_utxos(self.ep, lock)
        self.assertEqual([o["hash"].hex() for o in frozen], [hashes[0]] + hashes[2:])
        self.assertEqual(w.is_spendable(self.ep, bytes.fromhex(hashes[1])), 11)

    def test_double_spends_race_one_winner(self):
        for index in range(4000, 4010):
            src = seed_spend(index)
            txs = [w.build_tx([src], [w.Out(SEED_VALUE - 10 * index - n, key(20).lock_hash)]) for n in range(6)]
            results = []
            barrier = threading.Barrier(len(txs))

            def send(tx):
                barrier.wait()
                results.append(w.push(self.ep, tx))

            threads = [threading.Thread(target=send, args=(tx,)) for tx in txs]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(sorted(results), [-34] * 5 + [0], index)


class FreezeTest(unittest.TestCase):
    def test_outputs_stay_committed_until_frozen(self):
        with NodeProcess("--freeze-delay", "manual") as node:
            ep = node.endpoints[0]
            me = key(30)
            src = seed_spend(5000)
            out = w.Out(SEED_VALUE, me.lock_hash)
            self.assertEqual(w.push(ep, w.build_tx([src], [out])), 0)
            self.assertEqual(w.is_spendable(ep, out.hash), 11)
            complete, committed, frozen = w.get_utxos(ep, me.lock_hash)
            self.assertEqual(([o["hash"] for o in committed], frozen), ([out.hash], []))
            spend_it = w.build_tx([w.Spend(SEED_VALUE, me.lock, [me])], [w.Out(100, me.lock_hash)])
            self.assertEqual(w.push(ep, spend_it), -34)
            self.assertEqual(node.ctl("freeze")["count"], 1)
            self.assertEqual(w.is_spendable(ep, out.hash), 10)
            self.assertEqual(w.push(ep, spend_it), 0)

    def test_freeze_delay(self):
        with NodeProcess("--freeze-delay", "0.5") as node:
            ep = node.endpoints[0]
            out = w.Out(SEED_VALUE, key(31).lock_hash)
            self.assertEqual(w.push(ep, w.build_tx([seed_spend(5001)], [out])), 0)
            self.assertEqual(w.is_spendable(ep, out.hash), 11)
            time.sleep(0.7)
            self.assertEqual(w.is_spendable(ep, out.hash), 10)
            _, committed, frozen = w.get_utxos(ep, key(31).lock_hash)
            self.assertEqual((len(committed), len(frozen)), (0, 1))


if __name__ == "__main__":
    unittest.main()
