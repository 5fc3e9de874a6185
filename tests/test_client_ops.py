"""The client node's queries and link operations between two client_node
programs A and B attached to one real qnsd, inside a network namespace of
this test's own: path queries against the daemon's path table read over
RPC, an identity remembered and found in the stored known destinations by
Python's msgpack, resources offered, accepted and rejected under the
application's decision, a file of several segments joined and saved the way
the file transfer tool saves it, requests answered, and every operation
refused once the node has stopped."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from qnsd_harness import Daemon, instance_name, private_network_namespace  # noqa: E402
from test_client_node import Client, identity_file, step_ok  # noqa: E402

NOT_RUNNING = {"error": "node event loop is not running"}
OK = {"result": "ok"}


def setUpModule():
    refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the client operation tests")


class OwnStorage:
    """B's storage directory: its own tables, the daemon's identity (so that
    its RPC key is the daemon's)."""

    def __init__(self, daemon, home):
        self.instance = daemon.instance
        self.storage = os.path.join(home, "b-storage")
        os.makedirs(self.storage)
        shutil.copy(os.path.join(daemon.storage, "transport_identity"), self.storage)


class ClientOperations(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        config_dir = os.path.join(self.home, "daemon")
        os.makedirs(config_dir)
        instance = instance_name()
        with open(os.path.join(config_dir, "config"), "w") as f:
            f.write("[varimesh]\n  enable_transport = Yes\n  share_instance = Yes\n"
                    f"  instance_name = {instance}\n\n[logging]\n  loglevel = 4\n\n[interfaces]\n")
        self.daemon = Daemon(self.home, instance, [], config_dir=config_dir)
        self.addCleanup(self.daemon.stop)
        self.daemon.wait(r"Varimesh daemon running", timeout=20)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.stop()

    def client(self, daemon):
        c = Client(daemon)
        self.clients.append(c)
        return c

    def events_of(self, c, kind, **fields):
        return [e for e in c.events if e["event"] == kind and all(e.get(k) == v for k, v in fields.items())]

    def wait_for(self, c, kind, count=1, timeout=30, **fields):
        """The count-th event of that kind whose fields match."""
        end = time.monotonic() + timeout
        while len(self.events_of(c, kind, **fields)) < count:
            self.assertLess(time.monotonic(), end, f"no {count} {kind} {fields}: {c.events[-3:]}")
            time.sleep(0.02)
        return self.events_of(c, kind, **fields)[count - 1]

    def test_queries_resources_and_the_stopped_node(self):
        a = self.client(self.daemon)
        b_storage = OwnStorage(self.daemon, self.home)
        b = self.client(b_storage)

        dest = step_ok(self, a, "register", identity_file(self.home), "ops")["destination"]
        step_ok(self, a, "announce", dest)
        announce = self.wait_for(b, "AnnounceReceived", destination=dest)
        key = announce["public_key"][64:]

        # Path queries against the daemon's own table.
        self.assertEqual(b.step("has_path", dest), {"result": True})
        row = self.daemon.path_rows()[dest]
        self.assertEqual(b.step("hops", dest), {"result": row["hops"]})
        made_up = os.urandom(16).hex()
        self.assertEqual(b.step("has_path", made_up), {"result": False})
        self.assertEqual(b.step("hops", made_up), {"result": None})
        self.assertEqual(b.step("path", made_up), OK)
        self.assertEqual(b.step("recall", made_up), {"result": None})
        step_ok(self, b, "remember", made_up, announce["public_key"])
        self.assertEqual(b.step("recall", made_up), {"result": announce["public_key"]})
        self.assertEqual(b.step("recall", dest), {"result": announce["public_key"]}, "learned from the announce")

        # A link, identified; A decides on each offered resource.
        l1 = step_ok(self, b, "link", dest, key)["link"]
        self.wait_for(a, "LinkEstablished", link=l1)
        self.wait_for(b, "LinkEstablished", link=l1)
        self.assertEqual(b.step("active", l1), {"result": True})
        self.assertEqual(a.step("active", l1), {"result": True})
        self.assertEqual(a.step("active", made_up), {"result": False})
        step_ok(self, b, "identify", identity_file(self.home))
        self.wait_for(a, "LinkIdentified")
        step_ok(self, a, "strategy", l1, 2)
        self.assertEqual(a.step("strategy", made_up, 2), {"error": "resource error: invalid resource request"})

        data = os.urandom(20000)
        path = os.path.join(self.home, "twenty")
        with open(path, "wb") as f:
            f.write(data)
        meta = msgpack.packb({"name": "twenty"}).hex()
        first = step_ok(self, b, "offer", path, meta)["resource"]
        advertised = self.wait_for(a, "ResourceAdvertised", resource=first)
        self.assertEqual(advertised["link"], l1)
        step_ok(self, a, "accept", l1)
        got = self.wait_for(a, "ResourceCompleted", resource=first)
        self.assertEqual(bytes.fromhex(got["data"]), data)
        self.assertEqual(got["metadata"], meta)
        self.wait_for(b, "ResourceCompleted", resource=first, outgoing=True)

        second = step_ok(self, b, "offer", path, "-")["resource"]
        self.wait_for(a, "ResourceAdvertised", resource=second)
        # While A has not decided, the link's one outgoing slot is taken.
        self.assertEqual(b.step("offer", path, "-"),
                         {"error": "resource error: resource transfer already in progress"})
        step_ok(self, a, "reject", l1)
        failed = self.wait_for(b, "ResourceFailed", resource=second)
        self.assertEqual((failed["outgoing"], failed["error"]), (True, "RejectedByRemote"))
        self.assertEqual(a.step("reject", l1), {"error": "resource error: no pending resource advertisement"})

        # Two more held offers on two links, and a third idle link, for the
        # stopped nodes to refuse.
        third = step_ok(self, b, "offer", path, "-", l1)["resource"]
        self.wait_for(a, "ResourceAdvertised", resource=third)
        l2 = step_ok(self, b, "link", dest, key)["link"]
        self.wait_for(a, "LinkEstablished", link=l2)
        step_ok(self, a, "strategy", l2, 2)
        fourth = step_ok(self, b, "offer", path, "-", l2)["resource"]
        self.wait_for(a, "ResourceAdvertised", resource=fourth)
        l3 = step_ok(self, b, "link", dest, key)["link"]
        self.wait_for(b, "LinkEstablished", link=l3)

        step_ok(self, a, "halt")
        for words in (("accept", l1), ("reject", l2), ("path", made_up), ("closelink", l1)):
            self.assertEqual(a.step(*words), NOT_RUNNING, words)
        step_ok(self, b, "halt")
        for words in (("path", made_up), ("request", "/x", "-", 5000), ("identify", identity_file(self.home)),
                      ("offer", path, "-", l3), ("closelink", l2)):
            self.assertEqual(b.step(*words), NOT_RUNNING, words)

        # The remembered identity was written with B's tables when it stopped.
        with open(os.path.join(b_storage.storage, "known_destinations"), "rb") as f:
            known = msgpack.unpackb(f.read(), strict_map_key=False)
        self.assertIn(bytes.fromhex(made_up), known)
        self.assertIn(bytes.fromhex(announce["public_key"]), known[bytes.fromhex(made_up)])

    def test_segmented_file_and_answered_requests(self):
        a = self.client(self.daemon)
        b = self.client(OwnStorage(self.daemon, self.home))
        dest = step_ok(self, a, "register", identity_file(self.home), "files")["destination"]
        step_ok(self, a, "handle", dest, "fetch_file")
        step_ok(self, a, "announce", dest)
        key = self.wait_for(b, "AnnounceReceived", destination=dest)["public_key"][64:]
        l1 = step_ok(self, b, "link", dest, key)["link"]
        self.wait_for(a, "LinkEstablished", link=l1)
        self.wait_for(b, "LinkEstablished", link=l1)
        step_ok(self, a, "strategy", l1, 1)
        saved_dir = os.path.join(self.home, "saved")
        os.makedirs(saved_dir)
        step_ok(self, a, "save", saved_dir)

        # Segments hold 1048575 bytes of data and metadata (behind its 3-byte
        # length): 3 MiB and 7 bytes with this name make four.
        path = os.path.join(self.home, "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 7))
        carried = 3 * 1024 * 1024 + 7 + len(msgpack.packb({"name": b"big.bin"})) + 3
        segments = (carried - 1) // 1048575 + 1
        step_ok(self, b, "offer", path, "name=big.bin")
        saved = self.wait_for(a, "Saved", timeout=240)
        completed = self.events_of(a, "ResourceCompleted", link=l1)
        self.assertEqual(segments, 4)
        self.assertEqual([(e["segment"], e["segments"]) for e in completed],
                         [(i, segments) for i in range(1, segments + 1)])
        self.assertEqual(saved["path"], os.path.join(saved_dir, "big.bin"))
        subprocess.run(["cmp", path, saved["path"]], check=True)
        self.assertEqual(msgpack.unpackb(bytes.fromhex(completed[0]["metadata"])), {"name": b"big.bin"})

        # A request answered by A; the answer reaches B unchanged.
        body = msgpack.packb("some/remote/file").hex()
        request = step_ok(self, b, "request", "fetch_file", body, 10000)["request"]
        received = self.wait_for(a, "RequestReceived", request=request)
        self.assertEqual((received["path"], received["data"], received["link"]), ("fetch_file", body, l1))
        step_ok(self, a, "respond", l1, request, "c3")
        self.assertEqual(self.wait_for(b, "ResponseReceived", request=request)["data"], "c3")

        # Answering on a link that has closed, and on a stopped node.
        step_ok(self, b, "closelink", l1)
        self.wait_for(a, "LinkClosed", link=l1)
        self.assertEqual(a.step("respond", l1, request, "c3"), {"error": "request error: link not found"})
        l2 = step_ok(self, b, "link", dest, key)["link"]
        self.wait_for(a, "LinkEstablished", link=l2)
        self.wait_for(b, "LinkEstablished", link=l2)
        step_ok(self, a, "halt")
        self.assertEqual(a.step("respond", l2, request, "c3"), NOT_RUNNING)
        step_ok(self, b, "halt")
        self.assertEqual(b.step("identify", identity_file(self.home)), NOT_RUNNING)
        self.assertEqual(b.step("offer", path, "name=big.bin", l2), NOT_RUNNING)


if __name__ == "__main__":
    unittest.main(verbosity=2)
