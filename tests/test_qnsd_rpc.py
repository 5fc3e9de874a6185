"""The RPC requests of two real daemons joined over TCP on loopback, asked by
Python's multiprocessing.connection in pickle and in MessagePack.

A routes (transport on) and serves TCP; B (transport off) dials it with a
configured bitrate of 1000 bit/s. Both answer probes, so each learns the
other's probe destination from an announce. Two Python TCP clients and one
Python local client with known byte counts sit on A for the statistics.

The whole test runs in a network namespace of its own: the abstract RPC
sockets and the TCP port are then nobody else's.
"""

import hashlib
import multiprocessing.connection as mpc
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402

BUILD = os.environ["QUONET_BUILD_DIR"]
QNSD = os.path.join(BUILD, "quonet_cli", "qnsd")
IN_NAMESPACE = "QUONET_RPC_TEST_NETNS"

# The keys every interface dictionary carries, in the order they are built.
INTERFACE_KEYS = [
    "name", "short_name", "hash", "type", "rxb", "txb", "rxs", "txs", "tx_queue_drops", "tx_queue_dedup",
    "tx_stale_drops", "tx_unaccounted", "mtu", "txdrp", "txdrb", "txstalled", "txbuffered", "arxb", "atxb", "arxc",
    "atxc", "prxb", "ptxb", "prxc", "ptxc", "arxs", "atxs", "prxs", "ptxs", "burst_count", "pr_burst_count",
    "gravity", "announces_to_internal", "protocol_violations", "ifac_violations", "packet_filter_hits",
    "autoconnect_source", "status", "mode", "bitrate", "clients", "peers", "incoming_announce_frequency",
    "outgoing_announce_frequency", "incoming_pr_frequency", "outgoing_pr_frequency", "announce_rate_target",
    "announce_rate_penalty", "announce_rate_grace", "burst_active", "burst_activated", "pr_burst_active",
    "pr_burst_activated", "held_announces", "announce_queue", "ifac_signature", "ifac_size", "ifac_netname",
]
PARENT_KEYS = ["parent_interface_name", "parent_interface_hash"]
REPLY_KEYS = [
    "interfaces", "rxb", "txb", "rxs", "txs", "rss", "arxb", "atxb", "arxs", "atxs", "arxf", "atxf", "prxb", "ptxb",
    "prxs", "ptxs", "prxf", "ptxf", "rxpps", "txpps", "rxqt", "rxqd", "rxqa", "rxqp", "rxqil", "rxqtd", "rxqdd",
    "rxqad", "rxqpd", "rxqild", "tqpressure", "dqpressure", "aqpressure", "pqpressure", "ilqpressure", "txq",
]
TRANSPORT_KEYS = ["transport_id", "transport_uptime", "probe_responder", "network_id"]

# Known traffic of the Python clients on A; no flag byte, so the daemon
# counts them and frames nothing.
TCP_CLIENT_BYTES = (1000, 2000)
LOCAL_CLIENT_BYTES = 3000


def close_enough(a, b):
    """Floats within a second: times are taken anew per request."""
    return h.close_enough(a, b, abs_tol=1.0)


class Daemon:
    """One qnsd at -v with its log collected in the background."""

    def __init__(self, home, name, text):
        self.instance = f"{name}{os.getpid()}"
        self.config_dir = os.path.join(home, name)
        os.makedirs(self.config_dir)
        with open(os.path.join(self.config_dir, "config"), "w") as f:
            f.write(text.format(instance=self.instance))
        self.lines = queue.Queue()
        self.log = []
        env = dict(os.environ, HOME=home, NO_COLOR="1")
        env.pop("QUONET_LOG", None)
        env.pop("RUST_LOG", None)
        self.proc = subprocess.Popen([QNSD, "-v", "-c", self.config_dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.address = f"\0vns/{self.instance}/rpc"

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.log.append(line)
            self.lines.put(line)

    def wait_for(self, pattern, timeout=15.0):
        """The first unread line matching the regular expression; lines read
        on the way are used up."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            found = re.search(pattern, line)
            if found:
                return found
        raise AssertionError(f"no log line matching {pattern!r} within {timeout} s; log tail: {self.log[-40:]}")

    def key(self):
        with open(os.path.join(self.config_dir, "storage", "transport_identity"), "rb") as f:
            return hashlib.sha256(f.read()).digest()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=2)
        self.proc.stdout.close()


A_CONFIG = """[varimesh]
  enable_transport = Yes
  share_instance = Yes
  instance_name = {instance}
  respond_to_probes = Yes

[logging]
  loglevel = 4

[interfaces]
  [[A Server]]
    type = TCPServerInterface
    enabled = yes
    listen_ip = 127.0.0.1
    listen_port = 0
"""

B_CONFIG = """[varimesh]
  enable_transport = No
  share_instance = Yes
  instance_name = {instance}
  respond_to_probes = Yes

[logging]
  loglevel = 4

[interfaces]
  [[B Client]]
    type = TCPClientInterface
    enabled = yes
    target_host = 127.0.0.1
    target_port = {port}
    bitrate = 1000
"""


class TwoDaemons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp()
        cls.daemons = []
        cls.sockets = []
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        a = Daemon(cls.home, "A", A_CONFIG)
        cls.daemons.append(a)
        a.probe = bytes.fromhex(a.wait_for(r"Probe responder at <([0-9a-f]{32})> active").group(1))
        a.wait_for("RPC server listening on socket")
        a.age_at_rpc = h.process_age(a.proc.pid)
        cls.port = int(a.wait_for(r"TCP server listening on 127\.0\.0\.1:(\d+)").group(1))
        a.wait_for("Varimesh daemon running")
        a.rpc_key = a.key()
        b = Daemon(cls.home, "B", B_CONFIG.replace("{port}", str(cls.port)))
        cls.daemons.append(b)
        b.probe = bytes.fromhex(b.wait_for(r"Probe responder at <([0-9a-f]{32})> active").group(1))
        b.wait_for("Varimesh daemon running")
        b.rpc_key = b.key()
        cls.a, cls.b = a, b

        # B hears A's probe destination at once: A announces its own
        # destinations on every connection it accepts. A hears B's with B's
        # first service announce, 15 to 20 s after B started (B's announces
        # at start went out before its TCP connection was up).
        end = time.monotonic() + 40
        while True:
            a_paths = {row["hash"] for row in cls.ask(a, {"get": "path_table"}, "msgpack")}
            b_paths = {row["hash"] for row in cls.ask(b, {"get": "path_table"}, "msgpack")}
            if b.probe in a_paths and a.probe in b_paths:
                break
            if time.monotonic() > end:
                raise AssertionError(f"paths not learned: A {a_paths}, B {b_paths}")
            time.sleep(0.1)

        cls.tcp_ports = []
        for count in TCP_CLIENT_BYTES:
            s = socket.create_connection(("127.0.0.1", cls.port), timeout=5)
            cls.sockets.append(s)
            cls.tcp_ports.append(s.getsockname()[1])
            s.sendall(b"\x01" * count)
        local = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        local.connect(f"\0vns/{a.instance}")
        cls.sockets.append(local)
        local.sendall(b"\x01" * LOCAL_CLIENT_BYTES)
        # The daemon has counted them once the statistics show them.
        end = time.monotonic() + 10
        while True:
            stats = cls.ask(a, {"get": "interface_stats"}, "msgpack")
            server = [row for row in stats["interfaces"] if row["type"] == "TCPServerInterface"]
            local_server = stats["interfaces"][0]
            if (server and server[0]["clients"] == 3 and server[0]["rxb"] >= sum(TCP_CLIENT_BYTES)
                    and local_server.get("rxb", 0) >= LOCAL_CLIENT_BYTES):
                break
            if time.monotonic() > end:
                raise AssertionError(f"the clients' traffic never showed: {stats['interfaces']}")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        for s in cls.sockets:
            s.close()
        for d in cls.daemons:
            d.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    @staticmethod
    def ask(daemon, request, encoding):
        with mpc.Client(daemon.address, family="AF_UNIX", authkey=daemon.rpc_key) as conn:
            if encoding == "pickle":
                conn.send(request)
                return conn.recv()
            conn.send_bytes(msgpack.packb(request, use_bin_type=True))
            return msgpack.unpackb(conn.recv_bytes(), raw=False, strict_map_key=False)

    def ask_both(self, daemon, request):
        """The pickle and the MessagePack reply, which must agree; traffic
        between the two may move a counter, so a differing pair is asked
        again a few times."""
        for _ in range(5):
            first, second = self.ask(daemon, request, "pickle"), self.ask(daemon, request, "msgpack")
            if close_enough(first, second):
                return first
            time.sleep(0.2)
        self.fail(f"pickle and MessagePack replies differ for {request}: {first} / {second}")

    def refused(self, daemon, payload, raw=False):
        h.assert_refused(self, daemon.address, daemon.rpc_key, payload, raw)

    # ---- read-only requests ----

    def test_read_only_requests_agree_and_match(self):
        a, b = self.a, self.b
        for daemon, other in ((a, b), (b, a)):
            replies = {}
            for request in [
                {"get": "interface_stats"}, {"get": "link_count"}, {"get": "link_table"}, {"get": "path_table"},
                {"get": "transport_tables", "rows": ["tunnels", "path_table", "tunnels", "announce_cache"]},
                {"get": "identities"}, {"get": "discovered_interfaces"}, {"get": "rate_table"},
                {"get": "next_hop", "destination_hash": other.probe},
                {"get": "next_hop_if_name", "destination_hash": other.probe},
                {"get": "first_hop_timeout", "destination_hash": other.probe},
                {"get": "packet_rssi", "packet_hash": os.urandom(32)},
                {"get": "packet_snr", "packet_hash": os.urandom(32)},
                {"get": "packet_q", "packet_hash": os.urandom(32)},
                {"get": "lowest_interface_bitrate"}, {"get": "medium_path_timeout"}, {"get": "active_link_count"},
                {"get": "blackholed_identities"}, {"get": "is_blackholed", "identity_hash": os.urandom(16)},
            ]:
                replies[request["get"]] = self.ask_both(daemon, request)
            with self.subTest(daemon=daemon.instance):
                paths = {row["hash"]: row for row in replies["path_table"]}
                self.assertIn(other.probe, paths)
                row = paths[other.probe]
                self.assertEqual(set(row), {"hash", "timestamp", "via", "hops", "expires", "interface"})
                self.assertEqual(row["hops"], 1)
                self.assertEqual(replies["next_hop_if_name"], row["interface"])
                self.assertEqual(replies["next_hop"], row["via"])
                # Times are wall-clock seconds: the path was learned moments ago.
                self.assertLess(abs(row["timestamp"] - time.time()), 120)
                tables = replies["transport_tables"]
                self.assertEqual(tables["rows_for"], ["tunnels", "path_table", "announce_cache"])
                self.assertEqual(set(tables),
                                 {"collections", "table_sizes", "rows_for", "tunnels", "path_table", "announce_cache"})
                self.assertIn(other.probe, [r["hash"] for r in tables["path_table"]])
                self.assertIn(other.probe, [r["hash"] for r in tables["announce_cache"]])
                identities = {r["destination_hash"]: r for r in replies["identities"]}
                self.assertIn(other.probe, identities)
                self.assertEqual((replies["link_count"], replies["active_link_count"]), (0, 0))
                self.assertEqual(replies["link_table"], [])
                self.assertEqual(replies["discovered_interfaces"], [])
                # A routes and keeps the rates of the announces it heard.
                for rate in replies["rate_table"]:
                    self.assertIn(rate["hash"], paths)
                    self.assertEqual((rate["timestamps"], rate["blocked_until"], rate["rate_violations"]),
                                     ([], 0.0, 0))
                    self.assertLess(abs(rate["last"] - time.time()), 120)
                self.assertEqual(replies["blackholed_identities"], {})
                self.assertIs(replies["is_blackholed"], False)
                for name in ("packet_rssi", "packet_snr", "packet_q"):
                    self.assertIsNone(replies[name])
                if daemon is b:
                    # B's only path leaves on its 1000 bit/s TCP client.
                    self.assertEqual(replies["first_hop_timeout"], 10.0)
                    self.assertEqual(replies["lowest_interface_bitrate"], 1000)
                    self.assertEqual(replies["medium_path_timeout"], 14.0)
                    self.assertEqual(row["interface"], "tcp_client_0")

    def test_hash_lengths_and_max_hops(self):
        a, b = self.a, self.b
        ask = self.ask_both
        self.assertEqual(ask(b, {"get": "first_hop_timeout", "destination_hash": a.probe[:15]}), 6.0)
        self.assertEqual(ask(b, {"get": "first_hop_timeout", "destination_hash": a.probe + os.urandom(4)}), 10.0)
        self.assertEqual(ask(b, {"get": "next_hop_if_name", "destination_hash": a.probe[:15]}), "unknown")
        self.assertIsNone(ask(b, {"get": "next_hop", "destination_hash": os.urandom(16)}))
        for daemon, other in ((a, b), (b, a)):
            everything = ask(daemon, {"get": "path_table"})
            self.assertTrue(all(row["hops"] >= 1 for row in everything), everything)
            cases = [(-1, []), (0, []), (1.5, everything)]
            for max_hops, expected in cases:
                with self.subTest(daemon=daemon.instance, max_hops=max_hops):
                    got = ask(daemon, {"get": "path_table", "max_hops": max_hops})
                    self.assertTrue(close_enough(got, expected), got)
            within_one = ask(daemon, {"get": "path_table", "max_hops": 1})
            self.assertIn(other.probe, [row["hash"] for row in within_one])

    # ---- statistics ----

    def interface_keys_expected(self, row):
        keys = list(INTERFACE_KEYS)
        if "parent_interface_name" in row:
            keys += PARENT_KEYS
        return set(keys)

    def test_statistics_of_a(self):
        a = self.a
        stats = self.ask_both(a, {"get": "interface_stats"})
        rows = stats["interfaces"]
        self.assertEqual(set(stats), set(REPLY_KEYS + TRANSPORT_KEYS))
        self.assertEqual(len(stats), 40)
        self.assertEqual(rows[0]["name"], f"Shared Instance[vns/{a.instance}]")
        self.assertEqual(stats["probe_responder"], a.probe)
        self.assertIsNone(stats["network_id"])

        servers = [row for row in rows if row["type"] == "TCPServerInterface"]
        self.assertEqual(len(servers), 1, [row["name"] for row in rows])
        server = servers[0]
        self.assertTrue(server["name"].startswith("TCPServerInterface[A Server/127.0.0.1:"), server["name"])
        self.assertEqual(server["short_name"], "A Server")
        connections = [row for row in rows if row.get("parent_interface_name") == server["name"]]
        self.assertEqual(server["clients"], 3)
        self.assertEqual(len(connections), 3, [row["name"] for row in rows])
        for conn in connections:
            self.assertEqual(conn["parent_interface_hash"], hashlib.sha256(server["name"].encode()).digest())
            self.assertEqual(conn["hash"], hashlib.sha256(conn["name"].encode()).digest())
            self.assertEqual(conn["type"], "TCPClientInterface")
            self.assertTrue(conn["name"].startswith("TCPInterface[Client on A Server/127.0.0.1:"), conn["name"])
            self.assertIsNone(conn["clients"])
        self.assertEqual(server["rxb"], sum(conn["rxb"] for conn in connections))
        self.assertEqual(server["txb"], sum(conn["txb"] for conn in connections))
        # Each Python connection is told by its port; it received exactly
        # what its client sent.
        for port, count in zip(self.tcp_ports, TCP_CLIENT_BYTES):
            mine = [conn for conn in connections if conn["name"].endswith(f"/127.0.0.1:{port}]")]
            self.assertEqual(len(mine), 1, [conn["name"] for conn in connections])
            self.assertEqual(mine[0]["rxb"], count)

        local_server = rows[0]
        self.assertEqual(local_server["clients"], 1)
        local_connections = [row for row in rows if row.get("parent_interface_name") == local_server["name"]]
        self.assertEqual(len(local_connections), 1)
        local = local_connections[0]
        self.assertEqual(local["rxb"], LOCAL_CLIENT_BYTES)
        self.assertEqual(local_server["rxb"], LOCAL_CLIENT_BYTES)
        self.assertEqual(local["parent_interface_hash"], hashlib.sha256(local_server["name"].encode()).digest())
        # The totals hold the TCP connections and leave the local client out.
        self.assertEqual(stats["rxb"], server["rxb"])
        self.assertEqual(stats["txb"], server["txb"])

        self.assertEqual(len(rows), 2 + 3 + 1)
        for row in rows:
            with self.subTest(name=row["name"]):
                self.assertEqual(set(row), self.interface_keys_expected(row))
                self.assertTrue(row["status"])
                # With transport on, unconfigured values read as the defaults;
                # the local server's record was given none.
                rates = (None, None, None) if row is local_server else (3600, 0, 5)
                self.assertEqual(
                    (row["announce_rate_target"], row["announce_rate_penalty"], row["announce_rate_grace"]), rates)
        self.assertEqual(len(server), 58)
        self.assertTrue(all(len(conn) == 60 for conn in connections + [local]))

        # Counted from the driver's start, which follows the exec shortly. A
        # sanitized program on a loaded machine may spend more than the second
        # before its main runs, but never more than it took to serve RPC.
        before = h.process_age(a.proc.pid)
        uptime = self.ask(a, {"get": "interface_stats"}, "pickle")["transport_uptime"]
        after = h.process_age(a.proc.pid)
        self.assertLessEqual(uptime, after + 0.05)
        self.assertGreaterEqual(uptime, before - max(1.0, a.age_at_rpc + 0.05))

    def test_statistics_of_b(self):
        b = self.b
        stats = self.ask_both(b, {"get": "interface_stats"})
        self.assertEqual(set(stats), set(REPLY_KEYS))
        self.assertEqual(len(stats), 36)
        rows = stats["interfaces"]
        self.assertEqual([row["name"] for row in rows], [f"Shared Instance[vns/{b.instance}]", "tcp_client_0"])
        local_server, client = rows
        self.assertEqual((local_server["clients"], local_server["bitrate"]), (0, 1000000000))
        self.assertEqual((client["type"], client["bitrate"], client["clients"]), ("TCPClientInterface", 1000, None))
        self.assertGreater(client["rxb"], 0)
        self.assertGreater(client["txb"], 0)
        self.assertEqual((stats["rxb"], stats["txb"]), (client["rxb"], client["txb"]))
        for row in rows:
            with self.subTest(name=row["name"]):
                self.assertEqual(set(row), set(INTERFACE_KEYS))
                self.assertEqual(
                    (row["announce_rate_target"], row["announce_rate_penalty"], row["announce_rate_grace"]),
                    (None, None, None))

    # ---- malformed requests ----

    def test_malformed_requests_close_without_reply(self):
        a = self.a
        cases = [
            (["get"], "expected dict"),
            ({"get": 5}, "unrecognized request"),
            ({"get": "nope"}, "unknown get command: nope"),
            ({"drop": "nope"}, "unknown drop command: nope"),
            ({"drop": "path"}, "missing destination_hash"),
            ({"destination_data": "nope", "destination_hash": a.probe}, "unknown destination_data operation: nope"),
            ({"destination_data": "nope"}, "missing destination_hash"),
            ({"get": "transport_tables", "rows": [1]}, "transport_tables rows must be strings"),
            ({"get": "transport_tables", "rows": ["nope"]}, "unknown transport table: nope"),
        ]
        for encoding in ("pickle", "msgpack"):
            for payload, text in cases:
                with self.subTest(payload=payload, encoding=encoding):
                    if encoding == "pickle":
                        self.refused(a, payload)
                    else:
                        self.refused(a, msgpack.packb(payload), raw=True)
                    a.wait_for("RPC connection error: invalid message format: " + re.escape(text) + "$")
        self.refused(a, b"", raw=True)
        a.wait_for("RPC connection error: invalid message format: ")
        # The daemon still answers.
        self.assertEqual(self.ask(a, {"get": "link_count"}, "pickle"), 0)

    def test_changes_of_unknown_things_reply_neutrally(self):
        for daemon in (self.a, self.b):
            for encoding in ("pickle", "msgpack"):
                unknown = os.urandom(16)
                cases = [
                    ({"drop": "path", "destination_hash": unknown}, False),
                    ({"drop": "all_via", "destination_hash": unknown}, 0),
                    ({"drop": "announce_queues"}, True),
                    ({"destination_data": "used", "destination_hash": unknown}, False),
                    ({"destination_data": "retain", "destination_hash": unknown}, False),
                    ({"destination_data": "unretain", "destination_hash": unknown}, False),
                    ({"identity_data": "retain", "identity_hash": unknown}, False),
                    ({"identity_data": "unretain", "identity_hash": unknown}, False),
                    ({"blackhole_identity": unknown, "until": 5}, True),
                ]
                with self.subTest(daemon=daemon.instance, encoding=encoding):
                    self.assertEqual([self.ask(daemon, request, encoding) for request, _ in cases],
                                     [reply for _, reply in cases])
                    # "until" given as an integer is no end time.
                    holes = self.ask(daemon, {"get": "blackholed_identities"}, encoding)
                    self.assertEqual(holes, {unknown: {"reason": None, "source": holes[unknown]["source"],
                                                       "until": None}})
                    if daemon is self.a:
                        # Listed by the node itself.
                        own = self.ask(daemon, {"get": "interface_stats"}, encoding)["transport_id"]
                        self.assertEqual(holes[unknown]["source"], own)
                    self.assertEqual([self.ask(daemon, {"unblackhole_identity": unknown}, encoding)
                                      for _ in range(2)], [True, None])
                    self.assertEqual(self.ask(daemon, {"get": "blackholed_identities"}, encoding), {})

    # ---- changes: run last, they remove paths the other tests read ----

    def test_zz_changes_alternate_encodings(self):
        a, b = self.a, self.b
        encodings = ["pickle", "msgpack"] * 2
        sequence = [{"destination_data": op, "destination_hash": a.probe}
                    for op in ("retain", "used", "unretain", "used")]
        self.assertEqual([self.ask(b, r, e) for r, e in zip(sequence, encodings)], [True, False, True, True])
        short = {"destination_data": "retain", "destination_hash": a.probe[:15]}
        self.assertEqual(self.ask(b, short, "msgpack"), False)

        a_identity = self.ask(a, {"get": "interface_stats"}, "msgpack")["transport_id"]
        known = {r["destination_hash"]: r for r in self.ask(b, {"get": "identities"}, "pickle")}
        self.assertEqual(known[a.probe]["identity"], a_identity)
        self.assertEqual([self.ask(b, {"identity_data": op, "identity_hash": a_identity}, e)
                          for op, e in (("retain", "msgpack"), ("unretain", "pickle"))], [True, True])
        self.assertEqual(self.ask(b, {"identity_data": "retain", "identity_hash": os.urandom(16)}, "pickle"), False)
        self.assertEqual(self.ask(a, {"drop": "announce_queues"}, "pickle"), True)
        self.assertEqual(self.ask(b, {"drop": "announce_queues"}, "msgpack"), True)
        self.assertEqual(self.ask(a, {"drop": "all_via", "destination_hash": os.urandom(16)}, "msgpack"), 0)

        self.assertEqual([self.ask(b, {"blackhole_identity": a_identity, "reason": "test"}, e)
                          for e in encodings[:2]], [True, None])
        self.assertIs(self.ask(b, {"get": "is_blackholed", "identity_hash": a_identity}, "pickle"), True)
        holes = self.ask(b, {"get": "blackholed_identities"}, "msgpack")
        self.assertEqual(set(holes), {a_identity})
        self.assertEqual(holes[a_identity]["reason"], "test")
        self.assertIsNone(holes[a_identity]["until"])
        self.assertNotIn(a.probe, [row["hash"] for row in self.ask(b, {"get": "path_table"}, "pickle")])
        self.assertEqual([self.ask(b, {"unblackhole_identity": a_identity}, e) for e in encodings[:2]],
                         [True, None])
        self.assertEqual(self.ask(b, {"get": "blackholed_identities"}, "pickle"), {})

        self.assertEqual([self.ask(a, {"drop": "path", "destination_hash": b.probe}, e) for e in encodings[:2]],
                         [True, False])
        self.assertNotIn(b.probe, [row["hash"] for row in self.ask(a, {"get": "path_table"}, "msgpack")])


def main():
    if os.environ.get(IN_NAMESPACE) != "1":
        try:
            refused = subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0
        except OSError:
            refused = True
        if refused:
            print("skipped: unshare -n refused, no network namespace of our own for the two daemons")
            return 0
        env = dict(os.environ, **{IN_NAMESPACE: "1"})
        return subprocess.run(["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    program = unittest.main(exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
