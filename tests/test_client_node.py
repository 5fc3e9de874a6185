"""Client programs attached to a running qnsd: two clients on the daemon's
storage directory open a link and exchange channel messages and single
packets through it, a client asks the daemon for first-hop timeouts, and the
link cap and a key off the curve are refused. Skipped while qnsd is not
built."""

import hashlib
import json
import multiprocessing.connection as mpc
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("QUONET_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "quonet_std", "tests", "py"))
import single_packet_oracle as oracle  # noqa: E402

BUILD_DIR = os.environ.get("QUONET_BUILD_DIR", "build/dev")
HELPER_DIR = os.environ.get("QUONET_HELPER_DIR", os.path.join(BUILD_DIR, "tests"))
QNSD = os.path.join(BUILD_DIR, "quonet_cli", "qnsd")
CLIENT = os.path.join(HELPER_DIR, "client_node")

# Set in the copy of this program that runs inside its own network namespace.
IN_NETNS = "QUONET_CLIENT_NODE_NETNS"

# y = 2 encodes no point of the Ed25519 curve.
OFF_CURVE_KEY = "02" + "00" * 31


def abstract_listening(name):
    wanted = "@" + name
    with open("/proc/net/unix") as f:
        return any(line.split()[-1] == wanted for line in f.readlines()[1:] if len(line.split()) >= 8)


class Daemon:
    def __init__(self, instance, transport=True, interfaces=""):
        self.dir = tempfile.mkdtemp()
        self.instance = instance
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("[varimesh]\n"
                    f"enable_transport = {'Yes' if transport else 'No'}\n"
                    "share_instance = Yes\n"
                    f"instance_name = {instance}\n"
                    "[logging]\nloglevel = 6\n[interfaces]\n" + interfaces)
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

    def rpc(self, request):
        """One request on the daemon's RPC socket, keyed from its stored
        transport identity as every client of the host is."""
        with open(os.path.join(self.storage, "transport_identity"), "rb") as f:
            key = hashlib.sha256(f.read()).digest()
        with mpc.Client(f"\0vns/{self.instance}/rpc", family="AF_UNIX", authkey=key) as c:
            c.send(request)
            return c.recv()


    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """One client_node process: steps in, JSON lines out (results and events
    apart), log lines kept."""

    def __init__(self, daemon, storage=None, max_links=None):
        args = [CLIENT, daemon.instance, storage or daemon.storage]
        if max_links is not None:
            args.append(str(max_links))
        # The shared instance's socket is the daemon's network namespace's.
        if getattr(daemon, "ns", None):
            args = ["ip", "netns", "exec", daemon.ns] + args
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

    def wait_event(self, kind, count=1, timeout=15, where=lambda e: True):
        """The events of `kind` that `where` accepts, once there are `count`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [e for e in self.events if e["event"] == kind and where(e)]
            if len(found) >= count:
                return found
            time.sleep(0.02)
        raise AssertionError(f"no {count} {kind} events: {self.events[-5:]}")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.step("stop")
                self.proc.wait(10)
            except (queue.Empty, BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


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
        announce = b.wait_event("AnnounceReceived", where=lambda e: e["destination"] == dest)[0]
        return dest, announce["public_key"][64:]

    def test_link_messages_close_and_packets(self):
        a, b = self.client(), self.client()
        dest, key = self.announced(a, b)
        self.assertEqual(b.step("link", dest, key)["result"], "ok")
        b.wait_event("LinkEstablished")
        a.wait_event("LinkEstablished")
        asked = [line for line in b.log if "FIRST_HOP_TIMEOUT" in line and f"dest={dest}" in line]
        self.assertEqual(len(asked), 1, asked)
        reply = self.daemon.rpc({"get": "first_hop_timeout", "destination_hash": bytes.fromhex(dest)})
        self.assertIn(f"source=shared_instance first_hop_ms={int(reply * 1000)}", asked[0])

        self.assertEqual(b.step("messages", 1000, timeout=120), {"result": "ok"})
        received = a.wait_event("MessageReceived", 1000, timeout=60)
        self.assertEqual([m["payload"] for m in received], [f"message {i}" for i in range(1000)])

        self.assertEqual(b.step("close"), {"result": "ok"})
        self.assertEqual(b.step("close"), {"result": "ok"})
        a.wait_event("LinkClosed")
        self.assertEqual(b.step("send", "late"), {"error": "node event loop is not running"})
        time.sleep(0.3)
        self.assertEqual(len([e for e in a.events if e["event"] == "LinkClosed"]), 1)

        sent = b.step("packet", dest, b"ping".hex())
        self.assertEqual(sent["result"], "ok")
        # The proof names the packet hash the send returned.
        self.assertEqual(b.wait_event("PacketDeliveryConfirmed")[0]["packet"], sent["packet"])
        self.assertEqual(b.step("packet", "ee" * 16, "01"),
                         {"error": "send error: encryption failed", "refused": "EncryptionFailed"})
        self.assertEqual(b.step("packet", dest, "00" * 600)["refused"], "TooLarge")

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
        # The daemon relays link requests between its clients and keeps an
        # entry for each in its link table.
        self.assertEqual(b.step("link", dest, OFF_CURVE_KEY), {"error": "link error: invalid link request data"})
        time.sleep(0.3)
        self.assertEqual(self.daemon.rpc({"get": "link_count"}), 0)
        self.assertEqual(b.step("link", dest, key)["result"], "ok")
        end = time.monotonic() + 5
        while self.daemon.rpc({"get": "link_count"}) == 0:
            self.assertLess(time.monotonic(), end, "the daemon never relayed the link request")
            time.sleep(0.05)
        self.assertEqual(b.step("link", dest, key)["result"], "ok")
        self.assertEqual(b.step("link", dest, key),
                         {"error": "link error: link table at its configured cap of 2"})
        refused = b.wait_event("LinkRefused")
        self.assertEqual(refused[0]["limit"], 2)
        self.assertTrue(any(f"LINK_REFUSED reason=budget links=2 max=2 dest={dest}" in line for line in b.log))

        # The stop returns once the node's thread has ended, so a program
        # may exit right after it with nothing of the node left to report.
        for c in (a, b):
            self.assertEqual(c.step("stop"), {"stopped": True, "node_threads": 0})
            self.assertEqual(c.proc.wait(10), 0)
        time.sleep(0.2)
        for c in (a, b):
            self.assertFalse([line for line in c.log if "Sanitizer" in line], c.log[-20:])


class Relay:
    """A TCP relay on loopback: each accepted connection is joined to a new
    connection to `upstream`, and the bytes going upstream are recorded."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.upstream_bytes = bytearray()
        self.joined = threading.Event()
        self.sockets = [self.listener]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
                up = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
            except OSError:
                return
            up.settimeout(None)
            with self.lock:
                self.sockets += [down, up]
            threading.Thread(target=self._pump, args=(down, up, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, down, False), daemon=True).start()
            self.joined.set()

    def _pump(self, source, sink, record):
        while True:
            try:
                data = source.recv(65536)
                if not data:
                    break
                if record:
                    with self.lock:
                        self.upstream_bytes += data
                sink.sendall(data)
            except OSError:
                break
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def recorded(self):
        with self.lock:
            return bytes(self.upstream_bytes)

    def stop(self):
        with self.lock:
            for s in self.sockets:
                s.close()


def step_ok(case, c, *words, timeout=30):
    """The reply of a step that the test case requires to succeed."""
    reply = c.step(*words, timeout=timeout)
    case.assertEqual(reply.get("result"), "ok", (words, reply))
    return reply


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


@unittest.skipUnless(os.path.exists(QNSD), f"qnsd is not built ({QNSD}): the client programs need a daemon")
class TcpHop(unittest.TestCase):
    """Two daemons joined over TCP through a recording relay, in a network
    namespace of the test's own: a SINGLE packet from a client of the second
    daemon to a client of the first is opened from the recorded stream."""

    def test_single_packets_through_a_recorded_tcp_hop(self):
        if os.environ.get(IN_NETNS) != "1":
            if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
                self.skipTest("unshare -n refused: the TCP hop needs a network namespace of its own")
            # Its own session, so that a copy that hangs is ended together
            # with the daemons and clients it started.
            inner = subprocess.Popen(["unshare", "-n", sys.executable, os.path.abspath(__file__), "TcpHop"],
                                     env=dict(os.environ, **{IN_NETNS: "1"}), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
            try:
                output, _ = inner.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(inner.pid, signal.SIGKILL)
                output, _ = inner.communicate()
            self.assertEqual(inner.returncode, 0, output)
            self.assertNotIn("skipped", output, output)
            return
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        self.started = []
        self.scratch = tempfile.mkdtemp()
        try:
            self.run_hop()
        finally:
            for item in reversed(self.started):
                item.stop()
            shutil.rmtree(self.scratch, ignore_errors=True)

    def start(self, item):
        self.started.append(item)
        return item

    def run_hop(self):
        server_port = free_port()
        first = self.start(Daemon("hop-first", interfaces=(
            "  [[Hop]]\n    type = TCPServerInterface\n    enabled = yes\n"
            f"    listen_ip = 127.0.0.1\n    listen_port = {server_port}\n")))
        relay = self.start(Relay(server_port))
        second = self.start(Daemon("hop-second", transport=False, interfaces=(
            "  [[Hop]]\n    type = TCPClientInterface\n    enabled = yes\n"
            f"    target_host = 127.0.0.1\n    target_port = {relay.port}\n")))
        self.assertTrue(relay.joined.wait(15), "the second daemon never reached the relay")

        a = self.start(Client(first))
        c = self.start(Client(second))
        private = os.urandom(64)
        path = os.path.join(self.scratch, "identity")
        with open(path, "wb") as f:
            f.write(private)
        x25519_private, identity_hash = oracle.identity_keys(private)
        dest = a.step("register", path, "hop")["destination"]
        self.assertEqual(a.step("announce", dest), {"result": "ok"})
        announced_second = int(time.time())
        c.wait_event("AnnounceReceived", timeout=20)
        announces = [e for e in c.events if e["event"] == "AnnounceReceived" and e["destination"] == dest]
        self.assertTrue(announces, c.events)
        self.assertNotIn("ratchet", announces[0])

        # 37 bytes: two whole blocks and a part one, so the padding fills 11.
        first_payload = os.urandom(37)
        self.assertEqual(c.step("packet", dest, first_payload.hex())["result"], "ok")
        c.wait_event("PacketDeliveryConfirmed", timeout=20)
        sent = oracle.single_data_payloads(relay.recorded(), bytes.fromhex(dest))
        self.assertEqual(len(sent), 1)
        self.assertEqual(len(sent[0]), 37 // 16 * 16 + 96)
        self.assertEqual(oracle.open_for_identity(sent[0], x25519_private, identity_hash), first_payload)

        rotated = a.step("rotate", dest)
        ratchet_private = bytes.fromhex(rotated["ratchet_private"])
        # Relays judge announces by their emission second: one of the same
        # second over the same hops is no news and goes no further.
        while int(time.time()) <= announced_second:
            time.sleep(0.05)
        self.assertEqual(a.step("announce", dest), {"result": "ok"})
        ratchet_public = oracle.x25519_public(ratchet_private).hex()
        end = time.monotonic() + 20
        while not any(e.get("ratchet") == ratchet_public for e in list(c.events)):
            self.assertLess(time.monotonic(), end, f"no announce with the new ratchet: {c.events[-5:]}")
            time.sleep(0.02)

        # A whole number of blocks gains a whole block of padding.
        second_payload = os.urandom(48)
        self.assertEqual(c.step("packet", dest, second_payload.hex())["result"], "ok")
        c.wait_event("PacketDeliveryConfirmed", count=2, timeout=20)
        sent = oracle.single_data_payloads(relay.recorded(), bytes.fromhex(dest))
        self.assertEqual(len(sent), 2)
        self.assertEqual(len(sent[1]), 48 + 96)
        self.assertEqual(oracle.open_for_identity(sent[1], ratchet_private, identity_hash), second_payload)
        self.assertIsNone(oracle.open_for_identity(sent[1], x25519_private, identity_hash))


if __name__ == "__main__":
    unittest.main(verbosity=2)
