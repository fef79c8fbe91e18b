"""Framing, request bounds, roster documents and concurrency of the node."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

import wire_client as w
from node_process import NodeProcess


def closed_without_answer(addr, raw, wait=5.0):
    """True when the node closes the connection without sending anything."""
    with socket.create_connection(addr, timeout=wait) as s:
        s.sendall(raw)
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True


class FramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = NodeProcess(endpoints=3)
        cls.ep = cls.node.endpoints[0]

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def setUp(self):
        self.node.ctl("set", endpoint="all", values={"roster": "all", "roster_tail": False})
        self.node.ctl("reset_stats")

    def test_roster_request_and_document(self):
        raw = bytes([0, 0, 0, 0, 0x86]) + bytes(72)
        t, payload, seal = w.exchange_raw(self.ep, raw)
        self.assertEqual((t, seal), (134, bytes(72)))
        length, count = struct.unpack(">II", payload[:8])
        self.assertEqual((length, count, len(payload)), (8 + 3 * 88, 3, 8 + 3 * 88))
        self.assertEqual(sorted(w.roster(self.ep)), sorted(self.node.endpoints))

    def test_roster_settings(self):
        eps = self.node.endpoints
        cases = [
            ("empty", []),
            ("2,0", sorted([eps[2], eps[0]])),
            ("1,127.0.0.1:9,[::1]:7", sorted([eps[1], ("127.0.0.1", 9), ("::1", 7)])),
        ]
        for setting, want in cases:
            with self.subTest(setting):
                self.node.set(1, roster=setting)
                self.assertEqual(sorted(w.roster(eps[1])), want)
        self.node.set(1, roster="all", roster_tail=True)
        payload = w.exchange(eps[1], 134, b"")
        (length,) = struct.unpack(">I", payload[:4])
        self.assertEqual(len(payload), length + 8)
        self.assertEqual(sorted(w.roster(eps[1])), sorted(eps))
        # Other endpoints keep their own settings.
        self.assertEqual(len(w.roster(eps[0])), 3)

    def test_out_of_bounds_requests_are_dropped(self):
        cases = [
            ("unknown type", w.request(135, b"")),
            ("type zero", w.request(0, b"")),
            ("is_spendable 31 bytes", w.request(132, bytes(31))),
            ("is_spendable 33 bytes", w.request(132, bytes(33))),
            ("get_utxos 35 bytes", w.request(133, bytes(35))),
            ("get_utxos 37 bytes", w.request(133, bytes(37))),
            ("roster with payload", w.request(134, b"\x00")),
            # Declares more than the largest push; nothing of the payload is sent.
            ("push too long", struct.pack(">IB", 1048577, 131)),
            ("header cut short", b"\x00\x00\x00"),
            ("seal cut short", w.request(132, bytes(32))[:-1]),
        ]
        for name, raw in cases:
            with self.subTest(name):
                s = socket.create_connection(self.ep, timeout=5)
                s.sendall(raw)
                if name.endswith("cut short"):
                    s.shutdown(socket.SHUT_WR)
                try:
                    self.assertEqual(s.recv(1), b"")
                except ConnectionResetError:
                    pass
                s.close()
        time.sleep(0.1)
        stats = self.node.ctl("stats")["endpoints"][0]
        self.assertEqual(stats["dropped"], len(cases))
        self.assertEqual(stats["answered"], 0)
        self.assertEqual(sum(stats["requests"].values()), 0)

    def test_largest_push_is_read_and_answered(self):
        # A payload of exactly 1048576 bytes is within bounds: read whole, rejected as malformed.
        self.assertEqual(w.status_byte(w.exchange(self.ep, 131, b"\xff\xff" + bytes(1048574))), -2)

    def test_nothing_is_answered_before_the_seal_is_complete(self):
        raw = w.request(134, b"")
        with socket.create_connection(self.ep, timeout=5) as s:
            s.sendall(raw[:-1])
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(1)
            s.settimeout(5)
            s.sendall(raw[-1:])
            self.assertEqual(s.recv(5)[4], 134)

    def test_one_request_per_connection(self):
        raw = w.request(134, b"") + w.request(134, b"")
        with socket.create_connection(self.ep, timeout=5) as s:
            s.sendall(raw)
            data = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                data += part
        (n,) = struct.unpack(">I", data[:4])
        self.assertEqual(len(data), 5 + n + 72)

    def test_many_connections_at_once(self):
        errors = []
        held = []
        # Connections that have sent half a request stay open while others are served.
        for _ in range(20):
            s = socket.create_connection(self.ep, timeout=5)
            s.sendall(w.request(132, bytes(32))[:10])
            held.append(s)

        def worker(n):
            try:
                for i in range(10):
                    self.assertEqual(w.is_spendable(self.ep, w.h32(b"%d-%d" % (n, i))), -3)
            except Exception as err:  # noqa: BLE001 - reported below
                errors.append(err)

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for s in held:
            s.close()
        self.assertEqual(errors, [])
        self.assertEqual(self.node.requests(0)[132], 400)


if __name__ == "__main__":
    unittest.main()


class ListenAddressTest(unittest.TestCase):
    """Endpoints serve loopback, or the lab's public segment inside a test's namespace; the
    machine's own network never."""

    def test_addresses(self):
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        import node_server
        for text, want in [("127.0.0.1:0", ("127.0.0.1", 0)),
                           ("127.0.0.3:20000", ("127.0.0.3", 20000)),
                           ("[::1]:5", ("::1", 5)),
                           ("203.0.113.1:20000", ("203.0.113.1", 20000))]:
            self.assertEqual(node_server.parse_hostport(text), want)
        for text in ["192.0.2.2:20000", "198.51.100.2:1", "10.0.0.1:1", "0.0.0.0:1",
                     "[::]:1", "203.0.114.1:1"]:
            with self.assertRaises(ValueError, msg=text):
                node_server.parse_hostport(text)
