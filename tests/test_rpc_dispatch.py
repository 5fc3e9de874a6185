"""The request dispatcher behind the RPC socket: a node built in memory by a
helper program, asked by Python's multiprocessing.connection in pickle and in
MessagePack."""

import json
import multiprocessing.connection as mpc
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402

NODE_SERVER = os.path.join(h.HELPER_DIR, "rpc_node_server")


class NodeServer:
    def __init__(self, instance, key_path):
        self.instance = instance
        self.address = "\0" + f"vns/{instance}/rpc"
        self.lines = queue.Queue()
        self.log = []
        self.proc = subprocess.Popen([NODE_SERVER, instance, key_path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.transport_id, self.near, self.far, self.hop = (bytes.fromhex(x) for x in ready[1:])
        self.age_at_ready = h.process_age(self.proc.pid)

    def _read(self):
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, text, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if text in line:
                return line
        raise AssertionError(f"no log line with {text!r}; log: {self.log}")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=2)
        self.proc.stdout.close()
        self.proc.stderr.close()


def close_enough(a, b):
    """Floats within half a second: the time base and the uptime are taken
    anew per request."""
    return h.close_enough(a, b, abs_tol=0.5)


class RpcDispatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = h.KeyFile()
        cls.server = NodeServer(h.unique_instance("disp"), cls.key.path)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def ask(self, request, encoding):
        with mpc.Client(self.server.address, family="AF_UNIX", authkey=self.key.key) as conn:
            if encoding == "pickle":
                conn.send(request)
                return conn.recv()
            conn.send_bytes(msgpack.packb(request))
            return msgpack.unpackb(conn.recv_bytes())

    def ask_both(self, request):
        a, b = self.ask(request, "pickle"), self.ask(request, "msgpack")
        self.assertTrue(close_enough(a, b), request)
        return a

    def refused(self, payload, raw=False):
        h.assert_refused(self, self.server.address, self.key.key, payload, raw)

    def test_read_only_requests_agree_across_encodings(self):
        s = self.server
        replies = {}
        for request in [
            {"get": "interface_stats"}, {"get": "link_count"}, {"get": "link_table"}, {"get": "path_table"},
            {"get": "transport_tables", "rows": ["path_table", "tunnels", "path_table", "local_links"]},
            {"get": "identities"}, {"get": "discovered_interfaces"}, {"get": "rate_table"},
            {"get": "next_hop", "destination_hash": s.far}, {"get": "next_hop_if_name", "destination_hash": s.near},
            {"get": "first_hop_timeout", "destination_hash": s.near}, {"get": "packet_rssi", "packet_hash": s.near},
            {"get": "packet_snr", "packet_hash": s.near}, {"get": "packet_q", "packet_hash": s.near},
            {"get": "lowest_interface_bitrate"}, {"get": "medium_path_timeout"}, {"get": "active_link_count"},
            {"get": "blackholed_identities"}, {"get": "is_blackholed", "identity_hash": s.near},
        ]:
            replies[next(iter(request.values()))] = self.ask_both(request)

        paths = replies["path_table"]
        self.assertEqual([row["hash"] for row in paths], [s.near, s.far])
        self.assertEqual(paths[1]["via"], s.hop)
        self.assertEqual(paths[0]["via"], s.near)
        self.assertEqual(set(paths[0]), {"hash", "timestamp", "via", "hops", "expires", "interface"})
        self.assertEqual(paths[0]["interface"], "tcp_client[peer]")
        tables = replies["transport_tables"]
        self.assertEqual(tables["rows_for"], ["path_table", "tunnels", "local_links"])
        self.assertEqual(tables["path_table"][0]["announce_emitted"], 0)
        self.assertEqual(tables["tunnels"], [])
        self.assertEqual([row["name"] for row in tables["table_sizes"]],
                         ["path_table", "reverse_table", "link_table", "announce_table", "announce_cache",
                          "tunnels", "local_links"])
        self.assertEqual(replies["next_hop"], s.hop)
        self.assertEqual(replies["next_hop_if_name"], "tcp_client[peer]")
        self.assertEqual(replies["first_hop_timeout"], 10.0)
        self.assertEqual(replies["lowest_interface_bitrate"], 1000)
        self.assertEqual(replies["medium_path_timeout"], 14.0)
        self.assertIsNone(replies["packet_q"])
        self.assertEqual(replies["is_blackholed"], False)
        self.assertEqual(replies["discovered_interfaces"], [])

    def test_hash_lengths_and_max_hops(self):
        s = self.server
        self.assertEqual(self.ask_both({"get": "first_hop_timeout", "destination_hash": s.near[:15]}), 6.0)
        self.assertEqual(self.ask_both({"get": "first_hop_timeout", "destination_hash": s.near + b"\x01" * 4}), 10.0)
        for max_hops, count in [(-1, 0), (0, 0), (1, 1), (1.5, 2)]:
            self.assertEqual(len(self.ask_both({"get": "path_table", "max_hops": max_hops})), count, max_hops)

    def table_query(self, name, key_path=None, instance=None):
        out = subprocess.run([h.CLIENT_CALL, "table", instance or self.server.instance, key_path or self.key.path,
                              name], capture_output=True, text=True, timeout=20)
        verdict, _, rest = out.stdout.strip().partition(" ")
        return (verdict, json.loads(rest)) if verdict == "ok" else (verdict, rest)

    def test_table_query_answers_as_json(self):
        def as_json(value):
            # bytes as hex text, dict keys as text: what the tools print.
            if isinstance(value, bytes):
                return value.hex()
            if isinstance(value, dict):
                return {(k.hex() if isinstance(k, bytes) else str(k)): as_json(v) for k, v in value.items()}
            if isinstance(value, (list, tuple)):
                return [as_json(v) for v in value]
            return value

        # "path_table" goes with max_hops None: every path, as a plain get would list them.
        for name, request in [("path_table", {"get": "path_table", "max_hops": None}),
                              ("interface_stats", {"get": "interface_stats"}), ("link_count", {"get": "link_count"}),
                              ("link_table", {"get": "link_table"})]:
            with self.subTest(name=name):
                verdict, answer = self.table_query(name)
                self.assertEqual(verdict, "ok", answer)
                self.assertTrue(close_enough(answer, as_json(self.ask(request, "msgpack"))), answer)
        verdict, answer = self.table_query("path_table")
        self.assertEqual([row["hash"] for row in answer], [self.server.near.hex(), self.server.far.hex()])

    def test_table_query_failures(self):
        wrong = h.KeyFile()
        self.assertEqual(self.table_query("path_table", key_path=wrong.path),
                         ("error", "configuration error: shared-instance RPC error: authentication failed"))
        self.server.wait_for("authentication failed")
        verdict, text = self.table_query("path_table", instance=h.unique_instance("absent"))
        self.assertEqual((verdict, text), ("error", "I/O error: Connection refused"))
        # An unknown name is refused by closing the connection: an I/O failure.
        verdict, text = self.table_query("nope")
        self.assertEqual(verdict, "error")
        self.assertTrue(text.startswith("I/O error: "), text)

    def test_zz_changes_alternate_encodings(self):
        # Runs last: it removes the paths the other tests read.
        s = self.server
        encodings = ["pickle", "msgpack"] * 2
        sequence = [{"destination_data": op, "destination_hash": s.near}
                    for op in ("retain", "used", "unretain", "used")]
        self.assertEqual([self.ask(r, e) for r, e in zip(sequence, encodings)], [True, False, True, True])

        identity = os.urandom(16)
        self.assertEqual([self.ask({"blackhole_identity": identity, "reason": "test"}, e) for e in encodings[:2]],
                         [True, None])
        holes = self.ask({"get": "blackholed_identities"}, "msgpack")
        self.assertEqual(holes[identity], {"reason": "test", "source": s.transport_id, "until": None})
        self.assertEqual([self.ask({"unblackhole_identity": identity}, e) for e in encodings[:2]], [True, None])

        self.assertEqual(self.ask({"drop": "announce_queues"}, "pickle"), True)
        self.assertEqual(self.ask({"drop": "all_via", "destination_hash": s.hop}, "msgpack"), 1)
        self.assertEqual([self.ask({"drop": "path", "destination_hash": s.near}, e) for e in encodings[:2]],
                         [True, False])
        self.assertEqual(self.ask({"get": "path_table"}, "pickle"), [])

    def test_interface_statistics(self):
        stats = self.ask_both({"get": "interface_stats"})
        names = [row["name"] for row in stats["interfaces"]]
        self.assertEqual(names[0], f"Shared Instance[vns/{self.server.instance}]")
        server = next(row for row in stats["interfaces"] if row["name"] == "tcp_server[0.0.0.0:4242]")
        self.assertEqual((server["clients"], server["rxb"]), (1, 5 + 2000))
        conn = next(row for row in stats["interfaces"] if row["name"] == "Client on tcp_server[0.0.0.0:4242]")
        import hashlib
        self.assertEqual(conn["parent_interface_name"], "tcp_server[0.0.0.0:4242]")
        self.assertEqual(conn["parent_interface_hash"], hashlib.sha256(b"tcp_server[0.0.0.0:4242]").digest())
        self.assertEqual(conn["hash"], hashlib.sha256(conn["name"].encode()).digest())
        # The local client (3000 bytes in) is left out of the totals.
        self.assertEqual(stats["rxb"], 1000 + 2000)
        self.assertEqual(len(stats), 40)
        self.assertEqual(len(server), 58)
        self.assertEqual(len(conn), 60)
        self.assertEqual(stats["transport_id"], self.server.transport_id)
        self.assertEqual(len(stats["probe_responder"]), 16)
        # The uptime counts from main; the process age from exec. A sanitized
        # program on a loaded machine may spend more than the second between
        # the two, but never more than it took to become ready.
        age = h.process_age(self.server.proc.pid)
        self.assertLessEqual(stats["transport_uptime"], age + 0.05)
        self.assertGreaterEqual(stats["transport_uptime"], age - max(1.0, self.server.age_at_ready + 0.05))

    def test_malformed_requests_close_without_reply(self):
        s = self.server
        for payload in [["get"], {"get": 5}, {"get": "nope"}, {"drop": "nope"}, {"drop": "path"},
                        {"destination_data": "nope", "destination_hash": s.near}, {"destination_data": "nope"},
                        {"get": "transport_tables", "rows": [1]}, {"get": "transport_tables", "rows": ["nope"]}]:
            with self.subTest(payload=payload):
                self.refused(payload)
        self.refused(b"", raw=True)
        self.server.wait_for("RPC connection error: invalid message format: expected dict")
        self.server.wait_for("RPC connection error: invalid message format: unknown transport table: nope")


if __name__ == "__main__":
    unittest.main()
