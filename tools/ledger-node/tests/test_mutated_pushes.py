"""Damaged pushes: whatever bytes arrive, the ledger answers one of the push statuses
and accepts nothing it should not."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import ledger_state  # noqa: E402
import wire_client as w  # noqa: E402

STATUSES = {0, -2, -10, -11, -20, -31, -32, -33, -34}


class MutatedPushTest(unittest.TestCase):
    def test_damaged_transactions_are_rejected_without_errors(self):
        rng = random.Random(1234)
        ledger = ledger_state.Ledger(pool=None, freeze_delay=0.0)
        k = w.Key(bytes(range(32)))
        h = ledger.mint(0, 10000, k.lock_hash, b"", "frozen")
        self.assertEqual(h, w.utxo_id(0, 10000, k.lock_hash))
        spend = w.Spend(10000, k.lock, [k])
        good = w.build_tx([spend], [w.Out(4000, k.lock_hash, b"d1"), w.Out(6000, w.h32(b"x"))])
        seen = set()
        for _ in range(3000):
            raw = bytearray(good)
            for _ in range(rng.randint(1, 4)):
                op = rng.randrange(3)
                pos = rng.randrange(len(raw))
                if op == 0:
                    raw[pos] ^= 1 << rng.randrange(8)
                elif op == 1:
                    del raw[pos:pos + rng.randint(1, 8)]
                else:
                    raw[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            if rng.random() < 0.7 and len(raw) >= 4:
                # Keep the declared length right so that the damage reaches the blocks.
                raw[0:4] = len(raw).to_bytes(4, "big")
            status = ledger.push(bytes(raw))
            self.assertIn(status, STATUSES)
            seen.add(status)
            # Only the intact transaction may spend the output.
            self.assertEqual(status == 0, bytes(raw) == good)
        self.assertTrue({-2, -33}.issubset(seen), seen)
        self.assertEqual(ledger.push(good), 0)
        self.assertEqual(ledger.push(good), -11)


if __name__ == "__main__":
    unittest.main()
