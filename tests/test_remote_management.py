"""Remote management of a real qnsd: a client program attached to it links
to the daemon's management destination, identifies and asks "/status". The
destination hash is computed here from the daemon's identity file, and
Python's msgpack decodes the replies. Runs in a network namespace of its
own."""

import hashlib
import os
import secrets
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import netns_harness as nh  # noqa: E402

# Enough quiet interfaces that the statistics record outgrows one link
# packet, so the reply has to travel as a resource.
QUIET_INTERFACES = 12


def public_keys(private):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
    raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    x = x25519.X25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(*raw)
    e = ed25519.Ed25519PrivateKey.from_private_bytes(private[32:]).public_key().public_bytes(*raw)
    return x, e


def identity_hash(private):
    x, e = public_keys(private)
    return hashlib.sha256(x + e).digest()[:16]


def management_destination(private):
    name_hash = hashlib.sha256(b"vnstransport.remote.management").digest()[:10]
    return hashlib.sha256(name_hash + identity_hash(private)).digest()[:16]


def quiet_udp_interfaces(count):
    ports = []
    for _ in range(count):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            ports.append(s.getsockname()[1])
    return "".join(f"  [[Quiet {i}]]\n    type = UDPInterface\n    enabled = yes\n"
                   f"    listen_ip = 127.0.0.1\n    listen_port = {port}\n" for i, port in enumerate(ports))


class RemoteManagement(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.allowed = nh.identity_file(self.dir)
        stranger_dir = os.path.join(self.dir, "stranger")
        os.mkdir(stranger_dir)
        self.stranger = nh.identity_file(stranger_dir)
        with open(self.allowed, "rb") as f:
            allowed_hash = identity_hash(f.read()).hex()
        self.daemon = nh.Daemon(f"mgmt-{secrets.token_hex(4)}",
                                varimesh="enable_transport = Yes\nremote_management_enabled = Yes\n"
                                         f"remote_management_allowed = {allowed_hash}\n",
                                interfaces=quiet_udp_interfaces(QUIET_INTERFACES))
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.stop()
        self.daemon.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, path, body, timeout_ms):
        sent = self.client.step("request", path, body, timeout_ms)
        self.assertEqual(sent.get("result"), "ok", sent)
        request = sent["request"]
        return self.client.wait_event(
            lambda e: e.get("request") == request and e["event"] in ("ResponseReceived", "RequestTimedOut"),
            timeout=timeout_ms / 1000 + 10)

    def link_as(self, identity, destination, signing_key):
        opened = self.client.step("link", destination, signing_key)
        self.assertEqual(opened.get("result"), "ok", opened)
        link = opened["link"]
        self.client.wait_event(lambda e: e["event"] == "LinkEstablished" and e.get("link") == link)
        self.assertEqual(self.client.step("identify", identity), {"result": "ok"})

    def test_allowed_identity_reads_the_status_others_get_nothing(self):
        import msgpack
        with open(os.path.join(self.daemon.storage, "transport_identity"), "rb") as f:
            private = f.read()
        destination = management_destination(private).hex()
        self.daemon.wait_log(f"Remote management responder at <{destination}> active")
        signing_key = public_keys(private)[1].hex()
        self.client = nh.Client(self.daemon)

        self.link_as(self.allowed, destination, signing_key)
        replies = {}
        for name, body in (("with links", "91c3"), ("without", "90")):
            reply = self.request("/status", body, 8000)
            self.assertEqual(reply["event"], "ResponseReceived", f"{name}: {reply}")
            replies[name] = bytes.fromhex(reply["data"])

        for name, length in (("with links", 2), ("without", 1)):
            value = msgpack.unpackb(replies[name], raw=False, strict_map_key=False)
            self.assertIsInstance(value, list)
            self.assertEqual(len(value), length, name)
            stats = value[0]
            self.assertIsInstance(stats, dict)
            names = {row.get("short_name") for row in stats["interfaces"]}
            self.assertLessEqual({f"udp_{i}" for i in range(QUIET_INTERFACES)}, names)
            # The record cannot have fitted one link packet.
            self.assertGreater(len(replies[name]), 1000)
        links = msgpack.unpackb(replies["with links"], raw=False, strict_map_key=False)[1]
        self.assertIsInstance(links, int)
        self.assertEqual(links, 0)

        other = self.request("/other", "90", 1500)
        self.assertEqual(other["event"], "RequestTimedOut", other)

        self.link_as(self.stranger, destination, signing_key)
        refused = self.request("/status", "91c3", 1500)
        self.assertEqual(refused["event"], "RequestTimedOut", refused)


if __name__ == "__main__":
    nh.enter_namespaces()
    unittest.main()
