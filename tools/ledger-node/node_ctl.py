#!/usr/bin/python3
"""Sends control commands to a running ledger node and prints each answer line.

    node_ctl.py ADDR:PORT '{"cmd":"stats"}' ['{"cmd":"set","endpoint":0,"key":"delay","value":1}' ...]

ADDR:PORT is the control address from the node's ready line. Exits with status 1
when any answer has "ok": false."""

import json
import socket
import sys


def main(argv):
    if len(argv) < 2 or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    host, _, port = argv[0].rpartition(":")
    failed = False
    with socket.create_connection((host.strip("[]"), int(port)), timeout=10) as s:
        f = s.makefile("rb")
        for cmd in argv[1:]:
            s.sendall((json.dumps(json.loads(cmd)) + "\n").encode())
            line = f.readline().decode().rstrip("\n")
            print(line)
            failed |= not json.loads(line).get("ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
