"""qnstest diag against a real qnsd with a TCP server interface, in a
network namespace of the test's own: the daemon-view blocks agree with what
Python's own RPC client reads from the same daemon."""

import hashlib
import multiprocessing.connection as mpc
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402
import qnsd_harness as h  # noqa: E402

QNSTEST = os.path.join(os.environ.get("QUONET_BUILD_DIR", "build/dev"), "quonet_cli", "qnstest")


class RealDaemon(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.daemon = h.Daemon(self.home.name, h.instance_name(),
                               ["[[TCP Server Interface]]", "  type = TCPServerInterface", "  enabled = yes",
                                "  listen_ip = 127.0.0.1", "  listen_port = 4242"])
        self.addCleanup(self.home.cleanup)
        self.addCleanup(self.daemon.stop)
        self.daemon.wait(r"Varimesh daemon running", timeout=60)

    def ask(self, request):
        with open(os.path.join(self.daemon.storage, "transport_identity"), "rb") as f:
            key = hashlib.sha256(f.read()).digest()
        with mpc.Client(f"\0vns/{self.daemon.instance}/rpc", family="AF_UNIX", authkey=key) as client:
            client.send(request)
            return client.recv()

    def test_daemon_view_matches_the_rpc(self):
        stats = self.ask({"get": "interface_stats"})
        paths_before = len(self.ask({"get": "path_table", "max_hops": None}))
        out = subprocess.run([QNSTEST, "diag", "-c", self.daemon.config_dir], capture_output=True, timeout=120,
                             env=dict(os.environ, NO_COLOR="1"))
        paths_after = len(self.ask({"get": "path_table", "max_hops": None}))
        self.assertEqual(out.returncode, 0, out.stderr)
        text = out.stdout.decode()
        view = text.split("----- Daemon view (shared-instance RPC) -----\n", 1)[1].split("\n----- System", 1)[0]
        self.assertEqual(re.findall(r"^## (\w+)$", view, flags=re.M),
                         ["interface_stats", "path_table", "link_count", "link_table"])
        self.assertNotIn("<unavailable", view)
        self.assertIn(f"instance name: {self.daemon.instance}\n", view)
        known = int(re.search(r"^known paths: (\d+)$", view, flags=re.M).group(1))
        self.assertIn(known, {paths_before, paths_after})
        if "transport_id" in stats:
            self.assertIn(f"transport id: {stats['transport_id'].hex()}\n", view)
        else:
            self.assertNotIn("transport id:", view)
        self.assertIn(f"interfaces ({len(stats['interfaces'])}):\n", view)
        for interface in stats["interfaces"]:
            self.assertRegex(view, rf"\n  - {re.escape(interface['name'])}  type={re.escape(interface['type'])} "
                                   rf"status=(up|down) ")
        self.assertRegex(view, r"## link_count\nrelayed links: \d+\n")
        self.assertIn("## link_table\nlinks (0):\n", view)
        self.assertIn("    listen: 127.0.0.1:4242\n", text)


if __name__ == "__main__":
    nh.enter_namespaces()
    unittest.main()
