"""A release qnsd, in a network namespace of its own, against peers that
dodge per-connection thinning: one address that reconnects for every
malformed link request or link proof it sends, connections opened and
closed from 256 addresses, and all three at once. However the flood is
spread, each kind of line is written a few times a second, every line held
back is told within two seconds of the flood's end, an honest peer from
another address links and moves a 1 MiB resource during the flood, and its
next connection after the flood is told at once."""

import collections
import datetime
import multiprocessing
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
from qnsd_harness import HELD, Daemon, instance_name, private_network_namespace, told, told_total  # noqa: E402
from test_client_node import Client, identity_file  # noqa: E402
from test_qnsd_peer_floods import honest_request, link_request, release_qnsd  # noqa: E402

REQUESTER = "127.0.0.2"
PROVER = "127.0.0.4"
# The honest daemon's connection comes from the loopback's own address.
HONEST = "127.0.0.1"
SPREAD = [f"127.0.1.{i}" for i in range(256)]
RECONNECTS = 5_000
# Each flood lasts at least this long, and stops by itself past the limit:
# three floods at once on a machine busy with other tests make their
# connections at a third of the pace of a quiet one.
FLOOD_S = 10.0
FLOOD_LIMIT_S = 120.0
# Of each kind of line, at most this many in any 10 s.
LINES_PER_10_S = 30
# Every held count is told within this long of the flood's end.
TOLD_WITHIN_S = 2.0
RESOURCE_SIZE = 1024 * 1024

HELD_LINE = re.compile(r": " + HELD + r"$")


def setUpModule():
    refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the reconnect flood tests")


def connection(source, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def send_and_close(source, port, data):
    """One connection that sends `data`, ends its side and waits for the
    daemon to close: by then the daemon has read the frames."""
    with connection(source, port) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass


def malformed_proof(link_id, n):
    """A link proof (proof packet to a link, context LRPROOF) of a size no
    proof has: each one new, so no duplicate check drops it first."""
    return bytes([0x0F, 0]) + link_id + bytes([0xFF]) + n.to_bytes(4, "big") + b"\x5a" * 6


def kind_of(line):
    """The text after the time stamp, with hashes, numbers and any held
    count left out."""
    text = re.sub(r" \(" + HELD + r"\)", "", line.split(" ", 1)[-1])
    return re.sub(r"[0-9a-f]{32}|\d+", "N", text)


def stamp(line):
    """When the daemon wrote the line, in seconds of the wall clock: the
    reader of its output may fall behind a busy machine, the stamp does
    not."""
    text = line.split(" ", 1)[0].rstrip("Z")
    try:
        return datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return None


def most_in_10_s(timed):
    """Kind of line -> the most lines of that kind written in any 10 s,
    held-count lines left out, of (daemon's stamp, line) pairs."""
    by_kind = collections.defaultdict(list)
    for at, line in timed:
        if not HELD_LINE.search(line):
            by_kind[kind_of(line)].append(at)
    busiest = {}
    for kind, times in by_kind.items():
        most, first = 0, 0
        for last, at in enumerate(times):
            while at - times[first] > 10.0:
                first += 1
            most = max(most, last - first + 1)
        busiest[kind] = most
    return busiest


def lines_between(daemon, start, until):
    """(daemon's stamp, line) of the daemon's lines from `start` on written
    by the wall-clock time `until`."""
    with daemon.cond:
        timed = [(stamp(line), line) for _, line in daemon.lines[start:]]
    return [(at, line) for at, line in timed if at is not None and at <= until]


def honest_transfer(sender, receiver, dest, key, path, name, results):
    """A new link from the client `sender` to `dest`, a client of
    `receiver`'s, and the file at `path` moved on it as a resource named
    `name`: when the link formed and the file was saved, and whether it
    arrived the same, go into `results` (or what went wrong)."""
    try:
        link = sender.step("link", dest, key)["link"]
        receiver.wait_event("LinkEstablished", where=lambda e: e["link"] == link, timeout=30)
        sender.wait_event("LinkEstablished", where=lambda e: e["link"] == link, timeout=30)
        results["linked_at"] = time.monotonic()
        assert receiver.step("strategy", link, 1) == {"result": "ok"}
        assert sender.step("offer", path, f"name={name}")["result"] == "ok"
        saved = receiver.wait_event("Saved", where=lambda e: e["path"].endswith(name), timeout=60)[0]
        results["saved_at"] = time.monotonic()
        with open(saved["path"], "rb") as got, open(path, "rb") as sent:
            results["same"] = got.read() == sent.read()
        sender.step("closelink", link)
    except (AssertionError, KeyError) as e:
        results["error"] = str(e)


class Flood:
    """One flood in a process of its own, so that neither the others nor the
    reader of the daemon's log slow it: `step(i)` makes the i-th
    connection, `count` of them spread over `seconds`, stopping at
    FLOOD_LIMIT_S whatever was made."""

    CONTEXT = multiprocessing.get_context("fork")

    def __init__(self, name, count, step, seconds=FLOOD_S):
        self.name, self.count, self.step, self.seconds = name, count, step, seconds
        self._made = self.CONTEXT.Value("q", 0)
        self._failed = self.CONTEXT.Value("q", 0)
        self.process = self.CONTEXT.Process(target=self.run, daemon=True)

    @property
    def made(self):
        return self._made.value

    @property
    def failed(self):
        return self._failed.value

    def start(self):
        self.process.start()

    def join(self, timeout):
        self.process.join(timeout)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    def run(self):
        start = time.monotonic()
        made = failed = 0
        for i in range(self.count):
            if time.monotonic() - start > FLOOD_LIMIT_S:
                break
            if (wait := start + i * self.seconds / max(1, self.count - 1) - time.monotonic()) > 0:
                time.sleep(wait)
            try:
                self.step(i)
            except OSError:
                failed += 1
            made += 1
            if i % 100 == 0:
                self._made.value, self._failed.value = made, failed
        self._made.value, self._failed.value = made, failed


class ReconnectFloods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = release_qnsd()
        if not binary:
            raise unittest.SkipTest("needs the release build's qnsd, which make test builds first")
        cls.home = tempfile.mkdtemp()
        cls.d = cls.h = None
        cls.clients = []
        try:
            cls.start(binary)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, binary):
        cls.d = Daemon(cls.home, instance_name(), ["[[Hub]]", "  type = TCPServerInterface", "  enabled = yes",
                                                   "  listen_ip = 127.0.0.1", "  listen_port = 0"],
                       transport=True, binary=binary)
        _, line = cls.d.wait(r"TCP server listening on 127\.0\.0\.1:\d+", timeout=20)
        cls.port = int(line.rsplit(":", 1)[1])
        cls.probe = bytes.fromhex(cls.d.probe_hash())
        cls.d.wait(r"Varimesh daemon running", timeout=20)
        # A relay: a link proof from a remote peer is checked only by a
        # node that passes links on.
        # The honest peer: a daemon of its own connected to the hub, with a
        # client that sends to a client of the hub.
        cls.h = Daemon(cls.home, instance_name(), ["[[Hub]]", "  type = TCPClientInterface", "  enabled = yes",
                                                   "  target_host = 127.0.0.1", f"  target_port = {cls.port}"],
                       binary=binary)
        cls.h.wait(r"Varimesh daemon running", timeout=20)
        cls.d.wait(r"New connection: tcp_server/127\.0\.0\.1:", timeout=20)
        cls.receiver = cls.client(cls.d)
        cls.sender = cls.client(cls.h)
        # The far end of the proof flood's links: a client of the hub that
        # takes none of them.
        cls.sink = cls.client(cls.d, max_links=1)
        cls.saved = os.path.join(cls.home, "saved")
        os.makedirs(cls.saved)
        assert cls.receiver.step("save", cls.saved) == {"result": "ok"}
        scratch = tempfile.mkdtemp(dir=cls.home)
        cls.dest = cls.receiver.step("register", identity_file(scratch), "honest")["destination"]
        scratch = tempfile.mkdtemp(dir=cls.home)
        cls.sink_dest = bytes.fromhex(cls.sink.step("register", identity_file(scratch), "sink")["destination"])
        assert cls.sink.step("announce", cls.sink_dest.hex()) == {"result": "ok"}
        assert cls.receiver.step("announce", cls.dest) == {"result": "ok"}
        announce = cls.sender.wait_event("AnnounceReceived", where=lambda e: e["destination"] == cls.dest,
                                         timeout=20)[0]
        cls.key = announce["public_key"][64:]
        cls.d.wait_path(cls.sink_dest.hex(), timeout=20)
        cls.file = os.path.join(cls.home, "honest.bin")
        with open(cls.file, "wb") as f:
            f.write(os.urandom(RESOURCE_SIZE))
        cls.transfers = 0

    @classmethod
    def client(cls, daemon, **kwargs):
        c = Client(daemon, **kwargs)
        cls.clients.append(c)
        return c

    @classmethod
    def tearDownClass(cls):
        for c in cls.clients:
            c.stop()
        for d in (cls.h, cls.d):
            if d is not None:
                d.stop()
        shutil.rmtree(cls.home, True)

    # ---- the floods ----

    def requests(self):
        def step(i):
            frame, _ = link_request(self.probe, i.to_bytes(4, "big") + b"\0" * 8)
            send_and_close(REQUESTER, self.port, ih.hdlc_frame(frame))
        return Flood("malformed link requests", RECONNECTS, step)

    def proofs(self):
        def step(i):
            # A link request the hub passes on to its client, then a proof
            # for that link of a size no proof has, from the requesting side.
            frame, link_id = honest_request(self.sink_dest)
            send_and_close(PROVER, self.port, ih.hdlc_frame(frame) + ih.hdlc_frame(malformed_proof(link_id, i)))
        return Flood("malformed link proofs", RECONNECTS, step)

    def spread(self):
        def step(i):
            connection(SPREAD[i % len(SPREAD)], self.port).close()
        return Flood("connect and close from 256 addresses", RECONNECTS, step)

    # ---- the honest peer ----

    def honest_transfer(self, results):
        """A new link to the hub's client and a 1 MiB resource on it, while
        the flood runs."""
        self.__class__.transfers += 1
        honest_transfer(self.sender, self.receiver, self.dest, self.key, self.file, f"honest-{self.transfers}.bin",
                        results)

    def honest_reconnects(self):
        """The honest address's next connection after the flood: both of its
        lines within a second."""
        start = self.d.count()
        with connection(HONEST, self.port) as s:
            name = re.escape(f"tcp_server/{HONEST}:{s.getsockname()[1]}")
            opened = time.monotonic()
            for text in ("Accepted connection: ", "New connection: "):
                at, line = self.d.wait(re.escape(text) + name, timeout=5, start=start)
                self.assertLess(at - opened, 1.0, line)
        # Its going too, so that the next flood counts none of its lines.
        closed = time.monotonic()
        at, line = self.d.wait(r"Interface \d+ \(" + name + r"\) disconnected", timeout=5, start=start)
        self.assertLess(at - closed, 1.0, line)

    # ---- what the log shows ----

    def assert_kinds_thinned(self, timed):
        """No kind of line came more than LINES_PER_10_S times in any 10 s,
        its held-count lines apart."""
        for kind, most in most_in_10_s(timed).items():
            self.assertLessEqual(most, LINES_PER_10_S, f"{most} lines in 10 s: {kind}")

    def run_floods(self, *floods):
        start = self.d.count()
        honest = {}
        began = time.monotonic()
        for f in floods:
            f.start()
        time.sleep(1.0)
        peer = threading.Thread(target=self.honest_transfer, args=(honest,), daemon=True)
        peer.start()
        for f in floods:
            f.join(FLOOD_LIMIT_S + 30)
        ended, ended_wall = time.monotonic(), time.time()
        peer.join(90)
        # Everything the flood drew, held counts included, is told by now;
        # the daemon's stamps say when.
        time.sleep(max(0.0, ended + TOLD_WITHIN_S + 1.0 - time.monotonic()))
        timed = lines_between(self.d, start, ended_wall + TOLD_WITHIN_S)
        lines = [line for _, line in timed]
        for f in floods:
            self.assertEqual(f.made, f.count, f"{f.name}: stopped at its time limit")
            self.assertEqual(f.failed, 0, f"{f.name}: connections failed")
        self.assertGreaterEqual(ended - began, FLOOD_S)
        self.assert_kinds_thinned(timed)

        # Every connection is told, as a line or in a count.
        made = sum(f.made for f in floods)
        accepted = told_total(lines, "Accepted connection")
        self.assertEqual(accepted + told_total(lines, "TCP connection"), made,
                         "\n".join(line for line in lines if "connection" in line)[-4000:])
        # And every accepted one that went, each once.
        gone = [line for line in lines if "quonet_std::driver: Interface" in line and "disconnected" in line]
        self.assertEqual(told_total(gone, "disconnected"), accepted, "\n".join(gone[-20:]))
        sent = {f.name: f.made for f in floods}
        expected = {"Dropped link request": sent.get("malformed link requests", 0),
                    "Dropped LRPROOF, malformed proof size": sent.get("malformed link proofs", 0)}
        for text, n in expected.items():
            found = [line for line in lines if text in line]
            late = [line for line in self.d.all(re.escape(text), start) if line not in found]
            self.assertEqual(told_total(found, text), n,
                             f"{text}: {told_total(late, text)} told late:\n" + "\n".join((found + late)[-20:]))
            if n:
                written, _, held_lines = told(found, text)
                self.assertGreaterEqual(held_lines, 1, f"{text}: no held count told")
                self.assertLessEqual(written, LINES_PER_10_S * (ended - began + TOLD_WITHIN_S) / 10 + 1)
                # Held counts are told with the server's name, whichever
                # connection the lines came from.
                held = [line for line in found if re.search(re.escape(text) + ": " + HELD, line)]
                self.assertTrue(all("Hub" in line for line in held), "\n".join(held[-5:]))
        if any(f.name.startswith("connect") for f in floods):
            for text in ("Accepted connection", "New connection", "disconnected"):
                self.assertTrue(any(text in line and re.search(HELD, line) for line in lines),
                                f"no held count of {text!r} told")

        self.assertNotIn("error", honest, honest)
        self.assertTrue(honest.get("same"), honest)
        self.assertLess(honest["linked_at"], ended, "the honest link formed only after the flood")
        self.honest_reconnects()
        self.assertIsNone(self.d.proc.poll())

    def test_reconnecting_malformed_link_requests(self):
        self.run_floods(self.requests())

    def test_reconnecting_malformed_link_proofs(self):
        self.run_floods(self.proofs())

    def test_connect_and_close_from_256_addresses(self):
        self.run_floods(self.spread())

    def test_all_three_at_once(self):
        self.run_floods(self.requests(), self.proofs(), self.spread())


class FourServers(unittest.TestCase):
    """Connections opened and closed from 256 addresses, spread over four
    TCP servers of one daemon: the servers share one budget a window, so
    configuring more of them does not let a flood write more."""

    SERVERS = 4

    def setUp(self):
        binary = release_qnsd()
        if not binary:
            self.skipTest("needs the release build's qnsd, which make test builds first")
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        sections = []
        for n in range(self.SERVERS):
            sections += [f"[[Hub {n}]]", "  type = TCPServerInterface", "  enabled = yes",
                         "  listen_ip = 127.0.0.1", "  listen_port = 0"]
        self.d = Daemon(self.home, instance_name(), sections, binary=binary)
        self.addCleanup(self.d.stop)
        self.d.wait(r"Varimesh daemon running", timeout=20)
        self.ports = [int(line.rsplit(":", 1)[1]) for line in self.d.all(r"TCP server listening on 127\.0\.0\.1:\d+")]
        self.assertEqual(len(self.ports), self.SERVERS)

    def test_accepted_connections_of_every_server_share_one_budget(self):
        start = self.d.count()

        def step(i):
            connection(SPREAD[i % len(SPREAD)], self.ports[i % self.SERVERS]).close()

        flood = Flood("connect and close to four servers", RECONNECTS, step)
        began = time.monotonic()
        flood.start()
        flood.join(FLOOD_LIMIT_S + 30)
        ended, ended_wall = time.monotonic(), time.time()
        time.sleep(TOLD_WITHIN_S + 1.0)
        timed = lines_between(self.d, start, ended_wall + TOLD_WITHIN_S)
        lines = [line for _, line in timed]
        self.assertEqual(flood.made, flood.count, "stopped at its time limit")
        self.assertEqual(flood.failed, 0, "connections failed")
        self.assertGreaterEqual(ended - began, FLOOD_S)
        busiest = most_in_10_s(timed)
        accepted_kinds = {kind: most for kind, most in busiest.items() if "Accepted connection" in kind}
        self.assertTrue(accepted_kinds, "no connection told")
        for kind, most in busiest.items():
            self.assertLessEqual(most, LINES_PER_10_S, f"{most} lines in 10 s: {kind}")
        # Every connection is told, as a line or in a count, by then.
        self.assertEqual(told_total(lines, "Accepted connection") + told_total(lines, "TCP connection"), flood.made,
                         "\n".join(line for line in lines if "connection" in line)[-4000:])
        self.assertTrue(any("Accepted connection" in line and re.search(HELD, line) for line in lines),
                        "no held count of accepted connections told")
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
