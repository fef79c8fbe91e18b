"""Fault injection, lagging views and counters, changed at run time and from the
command line."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

import wire_client as w
from node_process import NODE, PYTHON, NodeProcess
from test_ledger import SEED_VALUE, key, seed_spend
from test_protocol import closed_without_answer


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = NodeProcess(endpoints=3)
        cls.a, cls.b, cls.c = cls.node.endpoints

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def setUp(self):
        clear = {"lag": 0, "pin": False, "delay": 0, "refuse": False, "incomplete": False}
        for t in (131, 132, 133, 134):
            clear.update({"status.%d" % t: None, "answer.%d" % t: None, "answer_type.%d" % t: None,
                          "close.%d" % t: None, "delay.%d" % t: None, "truncate.%d" % t: None})
        self.node.ctl("set", endpoint="all", values=clear)
        self.node.ctl("clear_inject", endpoint="all")
        self.node.ctl("reset_stats")

    def test_counters_per_type_and_endpoint(self):
        w.is_spendable(self.b, bytes(32))
        w.get_utxos(self.a, bytes(32))
        w.get_utxos(self.a, bytes(32))
        w.roster(self.a)
        self.assertEqual(self.node.requests(0), {131: 0, 132: 0, 133: 2, 134: 1})
        self.assertEqual(self.node.requests(1), {131: 0, 132: 1, 133: 0, 134: 0})
        self.assertEqual(self.node.requests(2), {131: 0, 132: 0, 133: 0, 134: 0})
        self.node.ctl("reset_stats")
        self.assertEqual(self.node.requests(0), {131: 0, 132: 0, 133: 0, 134: 0})

    def test_status_overrides_do_not_touch_the_ledger(self):
        src = seed_spend(6000)
        self.node.set(0, **{"status.131": -4, "status.132": 12, "status.133": 2})
        tx = w.build_tx([src], [w.Out(SEED_VALUE, key(40).lock_hash)])
        self.assertEqual(w.push(self.a, tx), -4)
        self.assertEqual(w.is_spendable(self.a, src.hash), 12)
        complete, _, frozen = w.get_utxos(self.a, src.lock_hash)
        self.assertEqual((complete, len(frozen)), (False, 1))
        # The override is the first endpoint's only; the push never happened.
        self.assertEqual(w.is_spendable(self.b, src.hash), 10)
        self.assertEqual(w.push(self.b, tx), 0)
        push_stats = self.node.ctl("stats")["endpoints"]
        self.assertEqual((push_stats[0]["push_status"], push_stats[1]["push_status"]), ({"-4": 1}, {"0": 1}))

    def test_incomplete_answers(self):
        self.node.set(2, incomplete=True)
        lock = seed_spend(6001).lock_hash
        self.assertEqual(w.get_utxos(self.c, lock)[0], False)
        self.assertEqual(w.get_utxos(self.a, lock)[0], True)

    def test_close_after_reading_a_push(self):
        for mode, applied in (("apply", True), ("discard", False)):
            with self.subTest(mode):
                src = seed_spend(6010 if applied else 6011)
                out = w.Out(SEED_VALUE, key(41).lock_hash, b"apply" if applied else b"")
                self.node.set(0, **{"close.131": mode})
                raw = w.request(131, b"\xff\xff" + w.build_tx([src], [out]))
                self.assertTrue(closed_without_answer(self.a, raw))
                self.assertEqual(w.is_spendable(self.b, src.hash), 11 if applied else 10)
                self.assertEqual(w.is_spendable(self.b, out.hash), 10 if applied else -3)
        self.node.set(1, **{"close.132": 1})
        self.assertTrue(closed_without_answer(self.b, w.request(132, bytes(32))))

    def test_delay(self):
        self.node.set(0, **{"delay.132": 0.4})
        start = time.monotonic()
        w.is_spendable(self.a, bytes(32))
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        with self.assertRaises(socket.timeout):
            w.exchange(self.a, 132, bytes(32), timeout=0.1)
        # A delayed push is applied before its answer is held back.
        self.node.set(0, delay=0.5)
        src = seed_spend(6020)
        with self.assertRaises(socket.timeout):
            w.push(self.a, w.build_tx([src], [w.Out(SEED_VALUE, key(42).lock_hash)]), timeout=0.1)
        time.sleep(0.1)
        self.assertEqual(w.is_spendable(self.b, src.hash), 11)

    def test_refused_connections(self):
        self.node.set(1, refuse=True)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(self.b, timeout=2).close()
        self.assertFalse(self.node.ctl("endpoints")["endpoints"][1]["listening"])
        # Refused endpoints stay on the roster: the network still lists them.
        self.assertIn(self.b, w.roster(self.a))
        self.node.set(1, refuse=False)
        self.assertEqual(w.is_spendable(self.b, bytes(32)), -3)

    def test_answer_overrides(self):
        self.node.set(0, **{"answer.133": "010000000000000001", "answer_type.132": 131})
        self.assertEqual(w.exchange(self.a, 133, bytes(36)), bytes.fromhex("010000000000000001"))
        t, payload, _ = w.exchange_raw(self.a, w.request(132, bytes(32)))
        self.assertEqual((t, payload), (131, b"\xfd"))
        self.node.set(0, **{"answer.134": "empty"})
        self.assertEqual(w.exchange(self.a, 134, b""), b"")
        # Answers cut inside the header, the payload and the seal.
        self.node.set(0, **{"answer.133": None, "answer_type.132": None})
        for cut in (3, 6, 5 + 9 + 10):
            with self.subTest(cut=cut):
                self.node.set(0, **{"truncate.133": cut})
                with self.assertRaises(w.Closed):
                    w.get_utxos(self.a, bytes(32))

    def test_views_pin_and_lag(self):
        me = key(43)
        src = seed_spend(6030)
        out = w.Out(SEED_VALUE, me.lock_hash)
        self.node.set(1, pin=True)
        self.node.set(2, lag=2.0)
        self.assertEqual(w.push(self.a, w.build_tx([src], [out])), 0)
        for ep in (self.b, self.c):
            self.assertEqual(w.is_spendable(ep, src.hash), 10)
            self.assertEqual(w.is_spendable(ep, out.hash), -3)
            self.assertEqual(w.get_utxos(ep, me.lock_hash), (True, [], []))
            self.assertEqual(len(w.get_utxos(ep, src.lock_hash)[2]), 1)
        self.assertEqual(w.is_spendable(self.a, out.hash), 10)
        time.sleep(2.1)
        self.assertEqual(w.is_spendable(self.c, out.hash), 10)
        self.assertEqual(w.is_spendable(self.c, src.hash), 11)
        self.assertEqual(w.is_spendable(self.b, out.hash), -3)
        self.node.set(1, pin=False)
        self.assertEqual([o["hash"] for o in w.get_utxos(self.b, me.lock_hash)[2]], [out.hash])

    def test_injected_outputs_show_on_one_endpoint(self):
        lock = key(44).lock_hash
        h = self.node.ctl("inject", endpoint=2, lock=lock.hex(), value=777, data="aa", state="committed")["hash"]
        complete, committed, frozen = w.get_utxos(self.c, lock)
        self.assertEqual(([o["hash"].hex() for o in committed], frozen), ([h], []))
        self.assertEqual(w.get_utxos(self.a, lock), (True, [], []))

    def test_control_errors_are_answered(self):
        for bad in ({"cmd": "nope"}, {"cmd": "set", "endpoint": 9, "key": "lag", "value": 1},
                    {"cmd": "set", "endpoint": 0, "key": "status.131", "value": 200},
                    {"cmd": "set", "endpoint": 0, "key": "close.131", "value": "sometimes"},
                    {"cmd": "mint", "lock": "00", "value": 5}, {"cmd": "spend", "hash": "11" * 32}):
            with self.subTest(bad):
                answer = self.node.ctl_raw(bad)
                self.assertFalse(answer["ok"])
                self.assertTrue(answer["error"])
        self.assertTrue(self.node.ctl_raw({"cmd": "ping"})["ok"])


class CommandLineTest(unittest.TestCase):
    def test_settings_at_start(self):
        with NodeProcess("--set", "1:status.132=12", "--set", "all:roster=empty",
                         "--set", "0:refuse=1", endpoints=2) as node:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(node.endpoints[0], timeout=2).close()
            self.assertEqual(w.is_spendable(node.endpoints[1], bytes(32)), 12)
            self.assertEqual(w.roster(node.endpoints[1]), [])
            # SIGTERM ends the node cleanly.
            self.assertEqual(node.stop(), 0)

    def test_listen_addresses_and_ready_file(self):
        with tempfile.TemporaryDirectory() as d:
            ready_file = os.path.join(d, "ready")
            with NodeProcess("--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--endpoints", "1",
                             "--ready-file", ready_file) as node:
                with open(ready_file) as f:
                    self.assertEqual(f.read(), node.ready_line + "\n")
                self.assertEqual([h for h, _ in node.endpoints], ["127.0.0.1", "::1", "127.0.0.1"])
                self.assertEqual(sorted(w.roster(node.endpoints[1])), sorted(node.endpoints))
                self.assertEqual(w.is_spendable(node.endpoints[1], seed_spend(7000).hash), 10)

    def test_bad_arguments_exit_with_status_2(self):
        for args in (["--seed", "abcd"], ["--listen", "192.0.2.1:0"], ["--freeze-delay", "-1"],
                     ["--set", "0:bogus=1"], ["--set", "5:lag=1"], ["--control", "10.0.0.1:0"]):
            with self.subTest(args):
                p = subprocess.run([PYTHON, NODE] + args, capture_output=True, timeout=30)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(b"ledger_node", p.stderr)

    def test_help_names_every_option(self):
        p = subprocess.run([PYTHON, NODE, "--help"], capture_output=True, timeout=30, text=True)
        self.assertEqual(p.returncode, 0)
        for word in ("--seed", "--listen", "--endpoints", "--control", "--freeze-delay", "--log", "--cache-dir",
                     "--workers", "--set", "--read-timeout", "--max-connections", "--ready-file", "lag=", "pin=", "delay=", "refuse=",
                     "incomplete=", "status.T=", "answer.T=", "answer_type.T=", "close.T=", "roster=",
                     "roster_tail=", "truncate.T=", '"mint"', '"inject"', '"stats"', "ready ADDR:PORT"):
            self.assertIn(word, p.stdout)

    def test_control_from_the_shell(self):
        ctl = os.path.join(os.path.dirname(NODE), "node_ctl.py")
        with NodeProcess(seed=None) as node:
            addr = "%s:%d" % node.control_addr
            p = subprocess.run([PYTHON, ctl, addr, '{"cmd":"set","endpoint":0,"key":"status.132","value":12}',
                                '{"cmd":"ping"}'], capture_output=True, timeout=30, text=True)
            self.assertEqual((p.returncode, p.stdout.count('"ok": true')), (0, 2))
            self.assertEqual(w.is_spendable(node.endpoints[0], bytes(32)), 12)
            p = subprocess.run([PYTHON, ctl, addr, '{"cmd":"set","endpoint":0,"key":"status.134","value":1}'],
                               capture_output=True, timeout=30, text=True)
            self.assertEqual(p.returncode, 1)

    def test_seed_index_wraps_in_the_low_eight_bytes(self):
        seed = b"\xff" * 8 + bytes(range(24))
        with NodeProcess(seed=seed) as node:
            k = w.seed_key(seed, 1000)
            # 2^64 - 1 + 1000 wraps to 999 without carrying into byte 8.
            self.assertEqual(k.public, w.Key(w.h32((999).to_bytes(8, "little") + seed[8:])).public)
            self.assertEqual(w.is_spendable(node.endpoints[0], w.utxo_id(0, SEED_VALUE, k.lock_hash)), 10)

    def test_without_seed_there_is_no_pool(self):
        with NodeProcess(seed=None) as node:
            self.assertEqual(w.is_spendable(node.endpoints[0], seed_spend(1000).hash), -3)


if __name__ == "__main__":
    unittest.main()
