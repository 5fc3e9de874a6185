"""Our RPC server and client against Python's multiprocessing.connection,
which speaks only the legacy HMAC-MD5 answers."""

import multiprocessing.connection as mpc
import os
import sys
import threading
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402

H = os.urandom(16)
REQUESTS = [
    {"get": "interface_stats"},
    {"get": "link_count"},
    {"get": "link_table"},
    {"get": "path_table", "max_hops": None},
    {"get": "path_table", "max_hops": 3},
    {"get": "transport_tables", "rows": ["path_table", "reverse_table", "link_table", "announce_table",
                                         "announce_cache", "tunnels", "local_links"]},
    {"get": "identities"},
    {"get": "discovered_interfaces"},
    {"get": "rate_table"},
    {"get": "next_hop", "destination_hash": H},
    {"get": "next_hop_if_name", "destination_hash": H},
    {"get": "first_hop_timeout", "destination_hash": H},
    {"get": "packet_rssi", "packet_hash": os.urandom(32)},
    {"get": "packet_snr", "packet_hash": os.urandom(32)},
    {"get": "packet_q", "packet_hash": os.urandom(32)},
    {"get": "lowest_interface_bitrate"},
    {"get": "medium_path_timeout"},
    {"get": "active_link_count"},
    {"get": "blackholed_identities"},
    {"get": "is_blackholed", "identity_hash": H},
    {"drop": "path", "destination_hash": H},
    {"drop": "all_via", "destination_hash": H},
    {"drop": "announce_queues"},
    {"blackhole_identity": H, "until": 1767225600.5, "reason": "spam \u00e9"},
    {"unblackhole_identity": H},
    {"destination_data": "used", "destination_hash": H},
    {"destination_data": "retain", "destination_hash": H},
    {"destination_data": "unretain", "destination_hash": H},
    {"identity_data": "retain", "identity_hash": H},
    {"identity_data": "unretain", "identity_hash": H},
]


def _in_our_order(value):
    # Keys of one type sort by value, texts before bytes in the value model's
    # order; the requests here only hold text keys.
    if isinstance(value, dict):
        return {k: _in_our_order(value[k]) for k in sorted(value)}
    return value


class PythonClientAgainstOurServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = h.KeyFile()
        cls.server = h.EchoServer(h.unique_instance("interop"), cls.key.path)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, key):
        return mpc.Client(self.server.address, family="AF_UNIX", authkey=key)

    def test_every_request_comes_back_equal_in_pickle_and_msgpack(self):
        for request in REQUESTS:
            with self.subTest(request=request):
                with self.connect(self.key.key) as c:
                    c.send(request)
                    self.assertEqual(c.recv(), request)
                packed = msgpack.packb(request, use_bin_type=True)
                with self.connect(self.key.key) as c:
                    c.send_bytes(packed)
                    # The reply is the decoded value written again: the same
                    # value, its dict keys in our order rather than Python's.
                    reply = c.recv_bytes()
                    self.assertEqual(msgpack.unpackb(reply, raw=False), request)
                    self.assertEqual(reply, msgpack.packb(_in_our_order(request), use_bin_type=True))

    def test_wrong_key_is_refused_and_logged(self):
        with self.assertRaises(mpc.AuthenticationError):
            self.connect(os.urandom(32))
        self.server.wait_for("RPC connection error: authentication failed")


class OurClientAgainstPythonListener(unittest.TestCase):
    def serve_once(self, key, reply):
        name = f"vns/{h.unique_instance('listener')}/rpc"
        listener = mpc.Listener("\0" + name, family="AF_UNIX", authkey=key)
        outcome = {}

        def run():
            try:
                with listener.accept() as conn:
                    outcome["request"] = conn.recv_bytes()
                    conn.send_bytes(reply)
            except Exception as e:  # the wrong-key case ends here
                outcome["error"] = e
            finally:
                listener.close()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return name, thread, outcome

    def test_reply_comes_back(self):
        key = h.KeyFile()
        value = {"hops": 3, "via": os.urandom(16), "list": [1.5, None, "x"]}
        reply = msgpack.packb(value, use_bin_type=True)
        name, thread, outcome = self.serve_once(key.key, reply)
        request = msgpack.packb({"get": "link_count"})
        ok, result = h.client_call(name, key.path, request)
        thread.join(5)
        self.assertTrue(ok, result)
        self.assertEqual(msgpack.unpackb(result), value)
        self.assertEqual(outcome["request"], request)

    def test_wrong_key_gives_authentication_failed(self):
        key = h.KeyFile()
        name, thread, outcome = self.serve_once(os.urandom(32), b"")
        ok, result = h.client_call(name, key.path, msgpack.packb({"get": "link_count"}))
        thread.join(5)
        self.assertFalse(ok)
        self.assertEqual(result, "authentication failed")
        self.assertIsInstance(outcome.get("error"), mpc.AuthenticationError)


if __name__ == "__main__":
    unittest.main()
