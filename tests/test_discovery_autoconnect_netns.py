"""Interface discovery and autoconnect between real daemons in a network
namespace of the test's own: a hub advertises a discoverable TCP server, a
node stores the record, connects to it by itself, tears it down once the hub
is gone and backs off from an endpoint that never comes back; records that
carry access-code material are joined with it, a node that runs an access
code elsewhere refuses a record that offers none, and a hub whose name would
steer a terminal is shown escaped in every log."""

import hashlib
import json
import os
import re
import secrets
import stat
import subprocess
import sys
import time
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_qnsd_daemon as qd  # noqa: E402
from netns_harness import enter_new_netns  # noqa: E402

SOURCE = qd.SOURCE
sys.path.insert(0, os.path.join(SOURCE, "quonet_core", "tests", "py"))
from discovery_stamp_oracle import value as stamp_value, workblock  # noqa: E402

STAMP_ROUNDS = 20
# A hub works out its stamp (about 2^16 hashes) before it runs: seconds on
# a loaded machine, now and then many.
STAMP_WAIT = 60
# The map keys of a discovery announce record.
K_TYPE, K_TRANSPORT, K_REACHABLE_ON, K_LAT, K_LON, K_HEIGHT, K_PORT, K_NETNAME, K_NETKEY = 0, 1, 2, 3, 4, 5, 6, 7, 8
K_TRANSPORT_ID, K_NAME = 254, 255


# The node announces its management destination every 5 s (the floor) on
# every interface: what it sends across the auto-connected one.
ANNOUNCING = "  remote_management_enabled = Yes\n  mgmt_announce_interval_secs = 5\n"


def free_ports(count):
    return [qd.free_tcp_port() for _ in range(count)]


def server(name, port, extra=""):
    return (f"  [[{name}]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
            f"    listen_port = {port}\n{extra}")


def discoverable(name):
    return f"    discoverable = yes\n    discovery_name = {name}\n    discovery_announce_interval_secs = 2\n"


def client(name, port):
    return (f"  [[{name}]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
            f"    target_port = {port}\n")


def node_config(interfaces, transport=False, autoconnect=0, extra=""):
    return ("[varimesh]\n"
            f"  enable_transport = {'Yes' if transport else 'No'}\n"
            f"  share_instance = Yes\n  instance_name = d{secrets.token_hex(5)}\n"
            f"  autoconnect_discovered_interfaces = {autoconnect}\n"
            "  discovery_job_interval_secs = 1\n"
            f"{extra}\n[logging]\n  loglevel = 4\n\n[interfaces]\n{interfaces}")


def established(pid, peer_port):
    """Local ports of the process's established TCP connections to 127.0.0.1:peer_port."""
    out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True, text=True, timeout=10).stdout
    ports = []
    for line in out.splitlines():
        if f"pid={pid}," not in line:
            continue
        fields = line.split()
        local, peer = fields[2], fields[3]
        if peer == f"127.0.0.1:{peer_port}":
            ports.append(int(local.rsplit(":", 1)[1]))
    return ports


def wait_until(check, timeout, what):
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"{what} not within {timeout} s")
        time.sleep(0.05)


def record_files(storage):
    directory = os.path.join(storage, "discovery", "interfaces")
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return directory, {}
    out = {}
    for name in names:
        if not re.fullmatch(r"[0-9a-f]{64}", name):
            continue
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = msgpack.unpackb(f.read(), raw=False)
    return directory, out


def wait_record(storage, name, timeout=30):
    def find():
        directory, records = record_files(storage)
        for file_name, record in records.items():
            if record.get("name") == name:
                return directory, file_name, record
        return None
    return wait_until(find, timeout, f"a stored record named {name!r}")


def recomputed_stamp_value(record, ifac=None):
    """The stamp's value over the announce record the hub packed, rebuilt
    from the stored fields in the hub's key order."""
    fields = {K_TYPE: record["type"], K_TRANSPORT: record["transport"],
              K_TRANSPORT_ID: bytes.fromhex(record["transport_id"]), K_NAME: record["name"],
              K_LAT: None, K_LON: None, K_HEIGHT: None,
              K_REACHABLE_ON: record["reachable_on"], K_PORT: record["port"]}
    if ifac is not None:
        fields[K_NETNAME], fields[K_NETKEY] = ifac
    packed = msgpack.packb(fields, use_bin_type=True)
    return stamp_value(workblock(hashlib.sha256(packed).digest(), STAMP_ROUNDS), bytes(record["stamp"]))


class DiscoveryCase(qd.DaemonCase):
    def setUp(self):
        reason = enter_new_netns()
        if reason:
            self.skipTest(reason)
        super().setUp()

    def start_node(self, text):
        path = self.config_dir(text)
        return self.start(path, args=("-v",)), os.path.join(path, "storage")

    def assert_announce_heard(self, daemon, iface, timeout=15):
        daemon.wait_for(f"iface={iface} ", timeout=timeout)


class DiscoveryAndAutoconnect(DiscoveryCase):
    def test_record_store_autoconnect_teardown_and_back_off(self):
        p_adv, p_carrier = free_ports(2)
        hub, _ = self.start_node(node_config(
            server("Advertised", p_adv, discoverable("hub-a")) + server("Carrier", p_carrier), transport=True))
        hub.wait_for("discovery: self-advertising 1 interface(s) on vnstransport.discovery.interface every 1s",
                      timeout=STAMP_WAIT)
        hub.wait_for("Varimesh daemon running")
        node, storage = self.start_node(node_config(client("To hub", p_carrier), autoconnect=1, extra=ANNOUNCING))

        directory, file_name, record = wait_record(storage, "hub-a")
        self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(directory, file_name)).st_mode), 0o600)
        self.assertEqual((record["type"], record["reachable_on"], record["port"], record["transport"]),
                         ("TCPServerInterface", "127.0.0.1", p_adv, True))
        self.assertEqual(recomputed_stamp_value(record), record["value"])
        self.assertGreaterEqual(record["value"], 14)
        self.assertEqual(bytes(record["discovery_hash"]).hex(), file_name)

        node.wait_for(f'discovery: auto-connecting TCPServerInterface "hub-a" at 127.0.0.1:{p_adv}')
        local_port = wait_until(lambda: established(node.proc.pid, p_adv), 10, "the auto-connected TCP connection")[0]
        # Announces cross the new interface both ways.
        self.assert_announce_heard(node, "autoconnect/hub-a")
        self.assert_announce_heard(hub, f"tcp_server/127.0.0.1:{local_port}")

        # Once a job has seen the interface online, its loss is not held
        # against the endpoint.
        time.sleep(2)
        hub.proc.kill()
        killed = time.monotonic()
        hub.finish()
        teardown = "discovery: tearing down auto-connected interface "
        attempt = f'discovery: auto-connecting TCPServerInterface "hub-a" at 127.0.0.1:{p_adv}'
        first_down, down_at = node.wait_for_timed(teardown, timeout=26)
        self.assertIn("(autoconnect/hub-a)", first_down)
        # A TCP client stays online through its first reconnect wait (about
        # 5 s), so the 12 s of downtime start once that wait is over.
        self.assertTrue(11.5 <= down_at - killed <= 21, (down_at - killed, first_down))

        # The endpoint no longer answers: each new attempt stays down for 12
        # s and the next one waits 12 s, then 24 s after that teardown.
        node.wait_for(attempt, timeout=5)
        for wait in (12, 24):
            down, down_at = node.wait_for_timed(teardown, timeout=20)
            again, again_at = node.wait_for_timed(attempt, timeout=wait + 5)
            gap = again_at - down_at
            self.assertTrue(wait - 0.5 <= gap <= wait + 2.5, (wait, down, again))


class AccessCodes(DiscoveryCase):
    def test_advertised_access_code_is_joined_and_a_bare_record_is_refused(self):
        p_adv, p_carrier, q_adv, q_carrier, q_guarded = free_ports(5)
        network_identity = os.path.join(self.home, "network_identity")
        with_identity = f"  network_identity = {network_identity}\n"

        # Row 1: the record publishes the hub's access code (encrypted for
        # the shared network identity); the node joins with it.
        hub, _ = self.start_node(node_config(
            server("Advertised", p_adv, discoverable("hub-ifac") + "    networkname = meshnet\n"
                   "    passphrase = s3cret\n    publish_ifac = yes\n    discovery_encrypt = yes\n")
            + server("Carrier", p_carrier), transport=True, extra=with_identity))
        hub.wait_for("Varimesh daemon running", timeout=STAMP_WAIT)
        # Row 2: a plain hub, heard on a plain interface of a node whose
        # other interface (a client that never connects) runs an access code.
        plain_hub, _ = self.start_node(node_config(
            server("Advertised", q_adv, discoverable("hub-plain")) + server("Carrier", q_carrier), transport=True))
        plain_hub.wait_for("Varimesh daemon running", timeout=STAMP_WAIT)

        node, storage = self.start_node(node_config(client("To hub", p_carrier), autoconnect=1,
                                                    extra=with_identity + ANNOUNCING))
        guarded, guarded_storage = self.start_node(node_config(
            client("To hub", q_carrier) + client("Guarded", q_guarded) + "    networkname = othernet\n",
            autoconnect=1))

        _, _, record = wait_record(storage, "hub-ifac")
        self.assertEqual((record["ifac_netname"], record["ifac_netkey"]), ("meshnet", "s3cret"))
        self.assertEqual(recomputed_stamp_value(record, ("meshnet", "s3cret")), record["value"])
        node.wait_for('discovery: auto-connect "hub-ifac" carries IFAC (advertised by the discovered peer)')
        local_port = wait_until(lambda: established(node.proc.pid, p_adv), 10, "the auto-connected connection")[0]
        self.assert_announce_heard(node, "autoconnect/hub-ifac")
        self.assert_announce_heard(hub, f"tcp_server/127.0.0.1:{local_port}")

        wait_record(guarded_storage, "hub-plain")
        refusal = (f'discovery: NOT auto-connecting TCPServerInterface "hub-plain" at 127.0.0.1:{q_adv}: this node '
                   "runs IFAC, but the record advertises none and the announce was not heard on an IFAC-protected "
                   "interface (fail closed)")
        guarded.wait_for(refusal)
        # Later jobs refuse again, silently.
        time.sleep(3)
        self.assertEqual(sum(refusal in line for line in guarded.log), 1)
        self.assertEqual(established(guarded.proc.pid, q_adv), [])
        self.assertFalse(any("auto-connecting" in line and "NOT" not in line for line in guarded.log))


# A hub's name made to steer an operator's terminal: colour, a window title,
# bell, backspace, vertical tab, DEL, two C1 controls (NEL and the 8-bit
# CSI) and a right-to-left override.
HOSTILE = "hub\x1b[31mRED\x1b]0;TITLE\x07\x08\x0b\x7f\u0085\u009b\u202eevil"
RAW = set("\x1b\x07\x08\x0b\x7f\u0085\u009b\u202e")
QNSTATUS = os.path.join(qd.BUILD, "quonet_cli", "qnstatus")


def shown_in_log(text):
    """The log's escapes, written out here: \\xHH below U+0100, \\uHHHH above."""
    out = ""
    for c in text:
        if c in RAW or ord(c) < 0x20:
            out += f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}"
        else:
            out += c
    return out


def raw_in(lines):
    return [line for line in lines if RAW & set(line)]


class HostileName(DiscoveryCase):
    def test_a_name_that_steers_terminals_is_shown_escaped_and_listed_as_before(self):
        events = {"hub": os.path.join(self.home, "hub-events.log"), "node": os.path.join(self.home, "node-events.log")}
        p_adv, p_carrier = free_ports(2)
        self.env["QUONET_EVENT_LOG"] = events["hub"]
        hub, _ = self.start_node(node_config(
            server("Advertised", p_adv, discoverable(HOSTILE)) + server("Carrier", p_carrier), transport=True))
        hub.wait_for("Varimesh daemon running", timeout=STAMP_WAIT)
        self.env["QUONET_EVENT_LOG"] = events["node"]
        node_dir = self.config_dir(node_config(client("To hub", p_carrier), autoconnect=1, extra=ANNOUNCING))
        node = self.start(node_dir, args=("-v",))

        # What the node keeps is the name as the discovered-name rule makes
        # it (ASCII, controls and all), hashed as every peer hashes it.
        stored = "".join(c for c in HOSTILE if ord(c) < 0x80)
        _, file_name, record = wait_record(os.path.join(node_dir, "storage"), stored)
        self.assertEqual(hashlib.sha256((record["transport_id"] + stored).encode()).hexdigest(), file_name)
        escaped = shown_in_log(stored)
        node.wait_for(f'discovery: auto-connecting TCPServerInterface "{escaped}" at 127.0.0.1:{p_adv}')
        self.assert_announce_heard(node, f"autoconnect/{escaped}", timeout=20)
        advertised = f'discovery: self-advertised interface "{shown_in_log(HOSTILE)}" ('
        wait_until(lambda: any(advertised in line for line in hub.log), 20, "the hub's escaped name")
        time.sleep(1)
        # The logs and event logs of both hold the name escaped, none raw.
        for daemon in (hub, node):
            self.assertEqual(raw_in(daemon.log), [])
            self.assertFalse(any("\ufffd" in line for line in daemon.log))
        self.assertTrue(any(f"New connection: autoconnect/{escaped}" in line for line in node.log), node.log)
        for who, path in events.items():
            with open(path, "rb") as f:
                text = f.read().decode("utf-8")
            self.assertEqual(raw_in(text.splitlines()), [], who)
        with open(events["node"]) as f:
            self.assertIn(f" iface=autoconnect/{escaped} ", f.read())

        # The tools show it as they always have: the discovered list with
        # the stand-in for every control, its JSON escaped and read back.
        listing = subprocess.run([QNSTATUS, "--config", node_dir, "-D"], capture_output=True, timeout=30,
                                 env=self.env, stdin=subprocess.DEVNULL)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        text = listing.stdout.decode("utf-8")
        self.assertEqual(raw_in([text]), [])
        self.assertIn("".join("\ufffd" if c in RAW else c for c in stored), text)
        as_json = subprocess.run([QNSTATUS, "--config", node_dir, "-d", "-j"], capture_output=True, timeout=30,
                                 env=self.env, stdin=subprocess.DEVNULL)
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        self.assertEqual(raw_in([as_json.stdout.decode("utf-8")]), [])
        self.assertIn(stored, [r["name"] for r in json.loads(as_json.stdout)])
        # The interface made from it carries the escaped name.
        interfaces = subprocess.run([QNSTATUS, "--config", node_dir, "-j"], capture_output=True, timeout=30,
                                    env=self.env, stdin=subprocess.DEVNULL)
        self.assertEqual(interfaces.returncode, 0, interfaces.stderr)
        names = [i["name"] for i in json.loads(interfaces.stdout)["interfaces"]]
        self.assertTrue(any(f"autoconnect/{escaped}" in name for name in names), names)


if __name__ == "__main__":
    unittest.main()
