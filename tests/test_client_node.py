"""Client programs attached to a running qnsd: two clients on the daemon's
storage directory open a link and exchange channel messages and single
packets through it, a client asks the daemon for first-hop timeouts, and the
link cap and a key off the curve are refused. Skipped while qnsd is not
built."""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD_DIR = os.environ.get("QUONET_BUILD_DIR", "build/dev")
HELPER_DIR = os.environ.get("QUONET_HELPER_DIR", os.path.join(BUILD_DIR, "tests"))
QNSD = os.path.join(BUILD_DIR, "quonet_cli", "qnsd")
CLIENT = os.path.join(HELPER_DIR, "client_node")

# y = 2 encodes no point of the Ed25519 curve.
OFF_CURVE_KEY = "02" + "00" * 31


def abstract_listening(name):
    wanted = "@" + name
    with open("/proc/net/unix") as f:
        return any(line.split()[-1] == wanted for line in f.readlines()[1:] if len(line.split()) >= 8)


class Daemon:
    def __init__(self, instance, transport=True):
        self.dir = tempfile.mkdtemp()
        self.instance = instance
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("[varimesh]\n"
                    f"enable_transport = {'Yes' if transport else 'No'}\n"
                    "share_instance = Yes\n"
                    f"instance_name = {instance}\n"
                    "[logging]\nloglevel = 6\n[interfaces]\n")
        self.proc = subprocess.Popen([QNSD, "--config", self.dir], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not abstract_listening(f"vns/{instance}") or not abstract_listening(f"vns/{instance}/rpc"):
            if time.monotonic() > end or self.proc.poll() is not None:
                raise AssertionError("qnsd did not come up")
            time.sleep(0.05)

    @property
    def storage(self):
        return os.path.join(self.dir, "storage")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """One client_node process: steps in, JSON lines out (results and events
    apart), log lines kept."""

    def __init__(self, daemon, storage=None, max_links=None):
        args = [CLIENT, daemon.instance, storage or daemon.storage]
        if max_links is not None:
            args.append(str(max_links))
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.results = queue.Queue()
        self.events = []
        self.log = []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.ready = self.results.get(timeout=10)

    def _read_out(self):
        for line in self.proc.stdout:
            item = json.loads(line)
            if "event" in item:
                self.events.append(item)
            else:
                self.results.put(item)

    def _read_err(self):
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))

    def step(self, *words, timeout=30):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        return self.results.get(timeout=timeout)

    def wait_event(self, kind, count=1, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [e for e in self.events if e["event"] == kind]
            if len(found) >= count:
                return found
            time.sleep(0.02)
        raise AssertionError(f"no {count} {kind} events: {self.events[-5:]}")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.step("stop")
            except (queue.Empty, BrokenPipeError):
                pass
            self.proc.wait(10)


def identity_file(directory):
    path = os.path.join(directory, "identity")
    with open(path, "wb") as f:
        f.write(os.urandom(64))
    return path


@unittest.skipUnless(os.path.exists(QNSD), f"qnsd is not built ({QNSD}): the client programs need a daemon")
class AttachedClients(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(f"cl-{os.getpid()}-{time.monotonic_ns() % 100000}")
        self.clients = []
        self.scratch = tempfile.mkdtemp()

    def tearDown(self):
        for c in self.clients:
            c.stop()
        self.daemon.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def client(self, **kwargs):
        c = Client(self.daemon, **kwargs)
        self.clients.append(c)
        return c

    def announced(self, a, b):
        dest = a.step("register", identity_file(self.scratch), "a")["destination"]
        self.assertEqual(a.step("announce", dest), {"result": "ok"})
        announce = [e for e in b.wait_event("AnnounceReceived") if e["destination"] == dest][0]
        return dest, announce["public_key"][64:]

    def test_link_messages_close_and_packets(self):
        a, b = self.client(), self.client()
        dest, key = self.announced(a, b)
        self.assertEqual(b.step("link", dest, key)["result"], "ok")
        b.wait_event("LinkEstablished")
        a.wait_event("LinkEstablished")
        asked = [line for line in b.log if "FIRST_HOP_TIMEOUT" in line and f"dest={dest}" in line]
        self.assertEqual(len(asked), 1, asked)
        self.assertIn("source=shared_instance first_hop_ms=", asked[0])

        self.assertEqual(b.step("messages", 1000, timeout=120), {"result": "ok"})
        received = a.wait_event("MessageReceived", 1000, timeout=60)
        self.assertEqual([m["payload"] for m in received], [f"message {i}" for i in range(1000)])

        self.assertEqual(b.step("close"), {"result": "ok"})
        self.assertEqual(b.step("close"), {"result": "ok"})
        a.wait_event("LinkClosed")
        self.assertEqual(b.step("send", "late"), {"error": "node event loop is not running"})
        time.sleep(0.3)
        self.assertEqual(len([e for e in a.events if e["event"] == "LinkClosed"]), 1)

        self.assertEqual(b.step("packet", dest, b"ping".hex()), {"result": "ok"})
        b.wait_event("PacketDeliveryConfirmed")
        self.assertEqual(b.step("packet", "ee" * 16, "01"), {"error": "send error: encryption failed"})

    def test_another_storage_falls_back_and_still_links(self):
        a = self.client()
        other = os.path.join(self.scratch, "other-storage")
        os.makedirs(other)
        c = self.client(storage=other)
        dest, key = self.announced(a, c)
        self.assertEqual(c.step("link", dest, key)["result"], "ok")
        c.wait_event("LinkEstablished")
        fallback = [line for line in c.log if "FIRST_HOP_TIMEOUT" in line and "source=fallback" in line]
        self.assertEqual(len(fallback), 1, c.log[-10:])
        self.assertIn("authentication failed", fallback[0])

    def test_link_cap_and_key_off_the_curve(self):
        a, b = self.client(), self.client(max_links=2)
        dest, key = self.announced(a, b)
        self.assertEqual(b.step("link", dest, OFF_CURVE_KEY), {"error": "link error: invalid link request data"})
        self.assertEqual(b.step("link", dest, key)["result"], "ok")
        self.assertEqual(b.step("link", dest, key)["result"], "ok")
        self.assertEqual(b.step("link", dest, key),
                         {"error": "link error: link table at its configured cap of 2"})
        refused = b.wait_event("LinkRefused")
        self.assertEqual(refused[0]["limit"], 2)
        self.assertTrue(any(f"LINK_REFUSED reason=budget links=2 max=2 dest={dest}" in line for line in b.log))


if __name__ == "__main__":
    unittest.main(verbosity=2)
