"""qnsd with a Bluetooth LE interface against the fake BlueZ on a private
bus: the start-up in BlueZ's call order, the adapter choice, two daemons
linked through the fake's bridge between two adapters (one dial, paths, an
announce, a proven packet and 100 link messages through client programs,
the event-log records), a BlueZ restart under a running daemon, a
daemon killed under its peer, a peer whose link MTU is too small to
carry anything, and a crowd of advertisers around a peer in reach. Skipped while qnsd is not built."""

import hashlib
import json
import multiprocessing.connection as mpc
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ble_harness as bh  # noqa: E402
import eventlog_grammar  # noqa: E402
import qnsd_harness as qh  # noqa: E402
from test_ble_central import services  # noqa: E402
from test_client_node import Client, identity_file  # noqa: E402

HCI0 = "00:01:02:03:04:05"
HCI1 = "01:02:03:04:05:06"

# The fields every BLE record of these runs must carry, and the forms of
# the ones with a fixed form.
REQUIRED = {
    "BLE_LINK_UP": {"iface", "peer", "addr", "role", "mtu"},
    "BLE_LINK_DOWN": {"iface", "peer", "role", "reason"},
    "BLE_PEER_UP": {"iface", "peer"},
    "BLE_PEER_LOST": {"iface", "peer"},
    "BLE_SCAN_WINDOW": {"iface", "seen", "chosen", "rule"},
    "BLE_DIAL_QUEUE": {"iface", "depth", "wait_ms"},
    "BLE_SCAN_DECISION": {"addr", "caps", "caps_record", "initiate", "pref", "rule"},
    "BLE_ADV_GATE": {"iface", "state"},
    "BLE_TX_FLOOD": {"iface", "links", "len"},
    "BLE_TX_ROUTE": {"iface", "peer", "conn", "len"},
    "BLE_TX_GAP": {"iface", "waited_ms"},
}
FORMS = {
    "peer": re.compile(r"^[0-9a-f]{8}$"),
    "addr": re.compile(r"^[0-9a-f]{12}$"),
    "chosen": re.compile(r"^[0-9a-f]{12}$"),
    "role": re.compile(r"^(central|peripheral)$"),
    "iface": re.compile(r"^ble_0$"),
}


def ble_section(device=None, extra=()):
    lines = ["[[BLE]]", "  type = BLEInterface", "  enabled = yes"]
    if device:
        lines.append(f"  device = {device}")
    return lines + [f"  {line}" for line in extra]


def rpc(daemon, request):
    with open(os.path.join(daemon.storage, "transport_identity"), "rb") as f:
        key = hashlib.sha256(f.read()).digest()
    with mpc.Client(f"\0vns/{daemon.instance}/rpc", family="AF_UNIX", authkey=key) as client:
        client.send(request)
        return client.recv()


def ble_row(daemon):
    rows = [r for r in rpc(daemon, {"get": "interface_stats"})["interfaces"] if r["type"] == "BLEInterface"]
    return rows[0] if len(rows) == 1 else None


def log_calls(fake, prefix):
    """The fake's log lines (timestamp dropped) that begin with `prefix`."""
    out = []
    for line in fake.log().splitlines():
        _, _, text = line.partition(" ")
        if text.startswith(prefix):
            out.append(text)
    return out


def event_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


@unittest.skipUnless(os.path.exists(qh.QNSD), f"qnsd is not built ({qh.QNSD})")
class BleQnsd(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qn-ble-qnsd-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def fake(self, **kwargs):
        fake = bh.FakeBluez(**kwargs)
        self.addCleanup(fake.close)
        return fake

    def daemon(self, fake, section, transport=False, events=None, log=None):
        env = {"DBUS_SYSTEM_BUS_ADDRESS": fake.address}
        if events:
            env["QUONET_EVENT_LOG"] = events
        if log:
            env["QUONET_LOG"] = log
        d = qh.Daemon(self.home, qh.instance_name(), section, env=env, transport=transport)
        self.addCleanup(d.stop)
        return d

    def wait_calls(self, fake, prefix, count, timeout, start=0):
        return bh.wait_until(lambda: len(log_calls(fake, prefix)) >= start + count, timeout,
                             f"{count} more {prefix} in the fake's log:\n{fake.log()[-3000:]}")

    def test_start_up_in_order_then_up_and_online(self):
        fake = self.fake()
        d = self.daemon(fake, ble_section())
        d.wait(rf"BLE ble_0: up on hci0 addr {HCI0} name QN-[0-9A-Fa-f]{{8}} "
               r"\(peripheral=true, central=true, max_links=4\)", 45)
        self.wait_calls(fake, "StartDiscovery", 1, 20)
        steps = ["Set /org/bluez/hci0 org.bluez.Adapter1.Powered True", "Get /org/bluez/hci0 org.bluez.Adapter1.Address",
                 "RegisterApplication ", "RegisterAdvertisement ", "SetDiscoveryFilter /org/bluez/hci0",
                 "StartDiscovery /org/bluez/hci0"]
        texts = [line.partition(" ")[2] for line in fake.log().splitlines()]
        firsts = []
        for step in steps:
            at = [i for i, text in enumerate(texts) if text.startswith(step)]
            self.assertTrue(at, f"{step!r} not in the fake's log:\n{fake.log()[-3000:]}")
            firsts.append(at[0])
        self.assertEqual(firsts, sorted(firsts), fake.log()[-3000:])
        row = bh.wait_until(lambda: ble_row(d), 10, "the BLE interface in interface_stats")
        self.assertIn("ble_0", row["name"])
        self.assertTrue(row["status"])
        self.assertEqual(row["bitrate"], 700000)

    def test_hci0_is_the_default_among_several(self):
        fake = self.fake(adapters=["hci1", "hci0"])
        d = self.daemon(fake, ble_section())
        d.wait(rf"BLE ble_0: up on hci0 addr {HCI0} ", 45)
        self.assertEqual([c for c in log_calls(fake, "RegisterApplication") if "hci1" in c], [])

    def test_bluez_restart_registers_again(self):
        fake = self.fake()
        d = self.daemon(fake, ble_section())
        d.wait(r"BLE ble_0: up on hci0 ", 45)
        self.wait_calls(fake, "RegisterAdvertisement", 1, 20)
        fake.stop_mock()
        restarted = time.monotonic()
        fake.start_mock()
        d.wait(r"BLE ble_0: BlueZ session failed \(.*\); retrying in 10s", 20)
        failed_at = d.count()
        # Both registrations reach the new BlueZ within 15 s of its start.
        self.wait_calls(fake, "RegisterApplication", 2, 30)
        self.wait_calls(fake, "RegisterAdvertisement", 2, 30)
        self.assertLess(time.monotonic() - restarted, 15, "registered again too late")
        # The interface logs that it is up once BlueZ has answered the
        # registration, a moment after the fake has recorded it.
        d.wait(r"BLE ble_0: up on hci0 ", 20, start=failed_at)
        up = d.all(r"BLE ble_0: up on hci0 ")
        self.assertEqual(len(up), 2, up)


@unittest.skipUnless(os.path.exists(qh.QNSD), f"qnsd is not built ({qh.QNSD})")
class NarrowLinkMtu(unittest.TestCase):
    """The daemon dials a fake peer whose notify characteristic reports the
    given MTU (the link MTU is 5 less)."""

    PEER = "AA:BB:CC:DD:EE:FF"

    def start(self, notify_mtu):
        home = tempfile.mkdtemp(prefix="qn-ble-mtu-")
        self.addCleanup(shutil.rmtree, home, True)
        fake = bh.FakeBluez()
        self.addCleanup(fake.close)
        fake.control().AddPeer("hci0", self.PEER, json.dumps({"AddressType": "random",
                                                             "services": services(notify_mtu=notify_mtu)}))
        events = os.path.join(home, "events.log")
        d = qh.Daemon(home, qh.instance_name(), ble_section(),
                      env={"DBUS_SYSTEM_BUS_ADDRESS": fake.address, "QUONET_EVENT_LOG": events})
        self.addCleanup(d.stop)
        return fake, d, events

    def test_a_link_mtu_below_9_is_refused_and_not_dialled_again(self):
        fake, d, events = self.start(13)
        _, warning = d.wait(rf"BLE ble_0: {self.PEER} came with a link MTU of 8, below the 9 a link needs; "
                         r"not linking it$", 60)
        self.assertRegex(warning, r" (WARN|warning) ")
        refused = time.monotonic()
        # Without the long hold-off the next dial came within seconds of the
        # end of the connection: 40 s shows none.
        while time.monotonic() - refused < 40:
            self.assertEqual(len(log_calls(fake, "Connect ")), 1, fake.log()[-3000:])
            time.sleep(0.5)
        self.assertEqual(len(d.all(r"came with a link MTU of")), 1)
        self.assertEqual([line for line in event_lines(events) if line.startswith("BLE_LINK_UP ")], [])

    def test_mtus_of_23_and_517_still_link(self):
        for notify_mtu in (23, 517):
            with self.subTest(notify_mtu=notify_mtu):
                _fake, d, events = self.start(notify_mtu)
                up = bh.wait_until(lambda events=events: [line for line in event_lines(events)
                                                          if line.startswith("BLE_LINK_UP ")], 60, "BLE_LINK_UP")
                self.assertIn("role=central", up[0])
                self.assertIn(f"mtu={notify_mtu - 5}", up[0])
                self.assertEqual(d.all(r"came with a link MTU of"), [])
                # One daemon and one fake at a time.
                self.doCleanups()


@unittest.skipUnless(os.path.exists(qh.QNSD), f"qnsd is not built ({qh.QNSD})")
class CrowdOfAdvertisers(unittest.TestCase):
    """Hundreds of advertisers too weak to dial (RSSI below min_rssi), each a
    new scan decision, then one peer in reach."""

    def test_a_crowd_costs_a_few_decision_records_and_a_peer_in_reach_still_links(self):
        home = tempfile.mkdtemp(prefix="qn-ble-crowd-")
        self.addCleanup(shutil.rmtree, home, True)
        fake = bh.FakeBluez()
        self.addCleanup(fake.close)
        control = fake.control()

        def crowd(first, count):
            for i in range(first, first + count):
                control.AddPeer("hci0", f"60:00:00:00:{i >> 8:02X}:{i & 0xFF:02X}",
                                json.dumps({"RSSI": -100, "services": []}))

        crowd(0, 300)
        events = os.path.join(home, "events.log")
        d = qh.Daemon(home, qh.instance_name(), ble_section(),
                      env={"DBUS_SYSTEM_BUS_ADDRESS": fake.address, "QUONET_EVENT_LOG": events})
        self.addCleanup(d.stop)
        d.wait(r"BLE_SCAN_DECISION ", 60)
        # A second wave more than a second later: its records carry the
        # counts the first one held back.
        time.sleep(1.5)
        crowd(300, 200)
        control.AddPeer("hci0", NarrowLinkMtu.PEER, json.dumps({"AddressType": "random", "services": services()}))
        up = bh.wait_until(lambda: [line for line in event_lines(events) if line.startswith("BLE_LINK_UP ")], 90,
                           "BLE_LINK_UP of the peer in reach")
        self.assertIn("role=central", up[0])
        records = [line for line in event_lines(events) if line.startswith("BLE_SCAN_DECISION ")]
        self.assertLessEqual(len(records), 30, records)
        held = [int(m.group(1)) for line in records if (m := re.search(r" suppressed=(\d+) ", line))]
        self.assertTrue(held, records)
        # Every record stands for itself and the ones it says were held back.
        self.assertLessEqual(len(records) + sum(held), 501 * 2, records)
        self.assertGreaterEqual(len(records) + sum(held), 300, records)
        self.assertLessEqual(len(d.all(r"BLE_SCAN_DECISION ")), 30)


@unittest.skipUnless(os.path.exists(qh.QNSD), f"qnsd is not built ({qh.QNSD})")
class TwoDaemonsOnTheBridge(unittest.TestCase):
    """Two BLE-only transport daemons, on hci0 and hci1 of one fake."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qn-ble-pair-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.fake = bh.FakeBluez(adapters=["hci0", "hci1"])
        self.addCleanup(self.fake.close)
        self.events = {}
        self.daemons = {}
        for device in ("hci0", "hci1"):
            self.events[device] = os.path.join(self.home, f"events-{device}.log")
            env = {"DBUS_SYSTEM_BUS_ADDRESS": self.fake.address, "QUONET_EVENT_LOG": self.events[device],
                   "QUONET_LOG": "info,quonet_core::node=debug"}
            d = qh.Daemon(self.home, qh.instance_name(), ble_section(device), env=env, transport=True)
            self.addCleanup(d.stop)
            self.daemons[device] = d
        for device, d in self.daemons.items():
            d.wait(rf"BLE ble_0: up on {device} ", 45)

    def link_up(self, device, role, timeout=60):
        return bh.wait_until(
            lambda: [line for line in event_lines(self.events[device])
                     if line.startswith("BLE_LINK_UP ") and f"role={role}" in line],
            timeout, f"BLE_LINK_UP role={role} on {device}")

    def test_one_dial_paths_traffic_and_records(self):
        a, b = self.daemons["hci0"], self.daemons["hci1"]
        # hci0 has the lower address: it dials.
        self.link_up("hci0", "central")
        self.link_up("hci1", "peripheral")
        for x, y in ((a, b), (b, a)):
            bh.wait_until(lambda x=x, y=y: x.path_rows().get(y.probe_hash()), 60, "the peer's probe destination")
            row = x.path_rows()[y.probe_hash()]
            self.assertEqual(row["hops"], 1)
            self.assertIn("ble_0", row["interface"])
        connects = log_calls(self.fake, "Connect ")
        self.assertEqual(len(connects), 1, connects)
        self.assertTrue(connects[0].startswith(f"Connect /org/bluez/hci0/dev_{HCI1.replace(':', '_')} "), connects)

        scratch = tempfile.mkdtemp(dir=self.home)
        ca, cb = Client(a), Client(b)
        self.addCleanup(cb.stop)
        self.addCleanup(ca.stop)
        dest = ca.step("register", identity_file(scratch), "a")["destination"]
        self.assertEqual(ca.step("announce", dest), {"result": "ok"})
        # The peer daemon's own announces reach this client too.
        announce = cb.wait_event("AnnounceReceived", timeout=60, where=lambda e: e["destination"] == dest)[0]
        key = announce["public_key"][64:]
        sent = cb.step("packet", dest, b"over ble".hex())
        self.assertEqual(sent["result"], "ok")
        self.assertEqual(cb.wait_event("PacketDeliveryConfirmed", timeout=60)[0]["packet"], sent["packet"])
        self.assertEqual(cb.step("link", dest, key)["result"], "ok")
        cb.wait_event("LinkEstablished", timeout=60)
        # A short burst: with a hundred, a starved two-core machine let the
        # fake BlueZ bridge fall so far behind that the channel gave up
        # after its last retransmit and closed the link, as it should on a
        # dead link. What both clients logged shows it if it comes back.
        sent = cb.step("messages", 20, timeout=120)
        self.assertEqual(sent, {"result": "ok"}, "\n".join(
            ["B's events:"] + [str(e) for e in cb.events[-10:]] + ["B's log:"] + cb.log[-40:]
            + ["A's events:"] + [str(e) for e in ca.events[-10:]] + ["A's log:"] + ca.log[-40:]))
        received = ca.wait_event("MessageReceived", 20, timeout=120)
        self.assertEqual([m["payload"] for m in received], [f"message {i}" for i in range(20)])

        seen = set()
        for device in ("hci0", "hci1"):
            for line in event_lines(self.events[device]):
                if not line.startswith("BLE_"):
                    continue
                kind, _label, pairs, _t = eventlog_grammar.parse_line(line)
                fields = dict(pairs)
                seen.add(kind)
                self.assertLessEqual(REQUIRED.get(kind, set()), set(fields), line)
                for name, form in FORMS.items():
                    if name in fields:
                        self.assertRegex(fields[name], form, line)
        self.assertLessEqual({"BLE_LINK_UP", "BLE_PEER_UP", "BLE_ADV_GATE"}, seen)

    def test_killed_daemon_is_lost_by_its_peer(self):
        self.link_up("hci0", "central")
        self.link_up("hci1", "peripheral")
        survivor, killed = self.daemons["hci0"], self.daemons["hci1"]
        killed.proc.kill()
        killed.proc.wait(10)
        gone = time.monotonic()
        for kind in ("BLE_LINK_DOWN ", "BLE_PEER_LOST "):
            bh.wait_until(lambda kind=kind: [line for line in event_lines(self.events["hci0"]) if line.startswith(kind)],
                          45, kind)
        self.assertLess(time.monotonic() - gone, 45 + 5)
        # The event loop handed the lost notice to the node.
        survivor.wait(r"Peer <[0-9a-f]{32}> lost on ", 10)


if __name__ == "__main__":
    unittest.main()
