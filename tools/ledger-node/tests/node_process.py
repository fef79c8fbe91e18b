"""Starts the ledger node as a child process on free loopback ports and talks to its
control channel. The node is stopped by its process id."""

import atexit
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

NODE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ledger_node.py")
PYTHON = "/usr/bin/python3"
SEED = bytes(range(1, 33))

# The funding pool is derived once per test run and kept here for later starts.
_CACHE = tempfile.mkdtemp(prefix="ledger-node-test-cache-")
atexit.register(shutil.rmtree, _CACHE, True)


def _addr(text):
    if text.startswith("["):
        host, _, port = text[1:].partition("]:")
    else:
        host, _, port = text.rpartition(":")
    return host, int(port)


class NodeProcess:
    def __init__(self, *args, seed=SEED, endpoints=1, ready_timeout=60.0):
        cmd = [PYTHON, NODE, "--cache-dir", _CACHE]
        if seed is not None:
            cmd += ["--seed", seed.hex()]
        if endpoints and not any(a == "--listen" for a in args):
            cmd += ["--endpoints", str(endpoints)]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        line = self._read_ready(ready_timeout)
        self.ready_line = line
        words = line.split()
        assert words[0] == "ready", line
        self.endpoints = [_addr(w) for w in words[1:] if not w.startswith("control=")]
        self.control_addr = _addr([w for w in words if w.startswith("control=")][0][len("control="):])
        self._ctl = socket.create_connection(self.control_addr, timeout=10)
        self._ctl_file = self._ctl.makefile("rb")

    def _read_ready(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                raise AssertionError("node not ready in %.0f s" % timeout)
            r, _, _ = select.select([fd], [], [], left)
            if r:
                chunk = os.read(fd, 4096)
                if not chunk:
                    err = self.proc.stderr.read().decode(errors="replace")
                    self.stop()
                    raise AssertionError("node exited before ready: %s" % err)
                buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    def ctl(self, cmd, **kw):
        """Sends one control command; returns its answer, failing on ok=false."""
        answer = self.ctl_raw(dict(kw, cmd=cmd))
        if not answer.get("ok"):
            raise AssertionError("control %s failed: %s" % (cmd, answer.get("error")))
        return answer

    def ctl_raw(self, obj):
        self._ctl.sendall((json.dumps(obj) + "\n").encode())
        return json.loads(self._ctl_file.readline())

    def set(self, endpoint, **values):
        return self.ctl("set", endpoint=endpoint, values=values)

    def requests(self, endpoint):
        return {int(k): v for k, v in self.ctl("stats")["endpoints"][endpoint]["requests"].items()}

    def stop(self):
        """Stops the node by its process id; returns its exit status."""
        try:
            self._ctl_file.close()
            self._ctl.close()
        except AttributeError:
            pass
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
