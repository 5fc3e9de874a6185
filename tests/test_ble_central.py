"""The Bluetooth LE central role against a fake BlueZ on a private bus:
discovery windows as the fake's log times them, what each reported device
gives, the set-up of a central connection in BlueZ's call order, its faults,
the spacing of command batches and the notification stream."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ble_harness as bh  # noqa: E402

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "ble_central")
SERVICE = "37145b00-442d-4a94-917f-8f42c5da28e3"
NOTIFY = "37145b00-442d-4a94-917f-8f42c5da28e4"
WRITE = "37145b00-442d-4a94-917f-8f42c5da28e5"
IDENT = "37145b00-442d-4a94-917f-8f42c5da28e6"
PEER = "AA:BB:CC:DD:EE:FF"
PEER_PATH = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"
PEER_IDENTITY = "00112233445566778899aabbccddeeff"
OUR_IDENTITY = "c0ffee00112233445566778899aabbcc"
LAYOUT = ("GATT services have not been resolved for that Bluetooth device: "
          "Pelora GATT layout not found on peer")


def services(notify_mtu=517, identity=PEER_IDENTITY, chars=(NOTIFY, WRITE, IDENT), uuid=SERVICE):
    values = {IDENT: identity}
    return [{"uuid": uuid, "chars": [{"uuid": c, "value": values.get(c, ""),
                                      "mtu": notify_mtu if c == NOTIFY else 517} for c in chars]}]


def log_entries(fake):
    """(milliseconds, text) of every line of the fake's log."""
    out = []
    for line in fake.log().splitlines():
        stamp, _, text = line.partition(" ")
        try:
            out.append((round(float(stamp) * 1000), text))
        except ValueError:
            continue
    return out


def calls(fake, prefix):
    return [(ms, text) for ms, text in log_entries(fake) if text.startswith(prefix)]


class CentralTest(unittest.TestCase):
    def setUp(self):
        self.fake = bh.FakeBluez()
        self.addCleanup(self.fake.close)
        self.control = self.fake.control()

    def helper(self, *args):
        helper = bh.Helper([HELPER, *args], self.fake.env)
        self.addCleanup(helper.close)
        helper.expect_prefix("ready", 20)
        return helper

    def add_peer(self, address=PEER, **spec):
        return str(self.control.AddPeer("hci0", address, json.dumps(spec)))

    def wait_log(self, predicate, what, timeout=10):
        return bh.wait_until(lambda: predicate(log_entries(self.fake)), timeout, what)

    @staticmethod
    def output(helper):
        """Everything the helper printed so far: its events and its log."""
        while True:
            try:
                helper.seen.append(helper.lines.get_nowait())
            except bh.queue.Empty:
                return "\n".join(helper.seen)

    def output_has(self, helper, pattern, timeout=10):
        bh.wait_until(lambda: re.search(pattern, self.output(helper)), timeout, pattern)


class DiscoveryTest(CentralTest):
    def test_devices_listed_and_added_give_their_reports(self):
        listed = {
            "C0:00:00:00:00:01": dict(AddressType="random", ManufacturerData={"65535": "abcd01", "76": "02"}),
            "40:00:00:00:00:02": dict(AddressType="random", RSSI=None, UUIDs=None),
            "00:00:00:00:00:03": dict(AddressType="random", ManufacturerData={"76": "02"}),
            "80:00:00:00:00:04": dict(AddressType="random", UUIDs=["0000180f-0000-1000-8000-00805f9b34fb"]),
            "C0:00:00:00:00:05": dict(AddressType="public", RSSI=-91),
            "C0:00:00:00:00:06": dict(AddressType="weird"),
        }
        for address, spec in listed.items():
            self.add_peer(address, **spec)
        helper = self.helper("--discover", "0")
        seen = {}
        while len(seen) < len(listed):
            line = helper.expect_prefix("AdvertSeen", 10)
            seen[line.split()[1]] = line.split(" ", 2)[2]
        self.assertEqual(seen, {
            "C0:00:00:00:00:01": "class 1 rssi -60 service true mfd abcd01",
            "40:00:00:00:00:02": "class 2 rssi none service false mfd none",
            "00:00:00:00:00:03": "class 3 rssi -60 service true mfd none",
            "80:00:00:00:00:04": "class 3 rssi -60 service false mfd none",
            "C0:00:00:00:00:05": "class 0 rssi -91 service true mfd none",
            "C0:00:00:00:00:06": "class 255 rssi -60 service true mfd none",
        })
        # One added while a window is open is reported in that window.
        self.add_peer("C0:00:00:00:00:07", AddressType="random")
        helper.expect(lambda line: line.startswith("AdvertSeen C0:00:00:00:00:07 class 1"), 10)

    def test_filter_first_then_two_second_windows(self):
        for interval_ms, low, high in ((0, 0, 150), (600, 600, 900)):
            with self.subTest(interval_ms=interval_ms):
                fake = bh.FakeBluez()
                try:
                    helper = bh.Helper([HELPER, "--discover", str(interval_ms)], fake.env)
                    try:
                        helper.expect_prefix("ready", 20)
                        bh.wait_until(lambda: len([t for _, t in log_entries(fake) if t.startswith("StopDiscovery")])
                                      >= 2, 20, "two windows")
                    finally:
                        helper.close()
                    entries = [(ms, t) for ms, t in log_entries(fake)
                               if t.split(" ")[0] in ("SetDiscoveryFilter", "StartDiscovery", "StopDiscovery")]
                    kinds = [t.split(" ")[0] for _, t in entries]
                    self.assertEqual(kinds[:5], ["SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",
                                                 "StartDiscovery", "StopDiscovery"])
                    filt = json.loads(entries[0][1].split(" ", 2)[2])
                    self.assertEqual(filt, {"UUIDs": [SERVICE], "Transport": "le"})
                    start1, stop1, start2, stop2 = (ms for ms, _ in entries[1:5])
                    for start, stop in ((start1, stop1), (start2, stop2)):
                        self.assertGreaterEqual(stop - start, 1900)
                        self.assertLessEqual(stop - start, 2100)
                    self.assertGreaterEqual(start2 - stop1, low)
                    self.assertLessEqual(start2 - stop1, high)
                finally:
                    fake.close()

    def test_rejected_filter_is_logged_and_windows_go_on(self):
        self.control.SetMode("SetDiscoveryFilter", "refuse")
        helper = self.helper("--discover", "0")
        self.output_has(helper, r"BLE ble_0: discovery filter rejected: org\.bluez\.Error\.Failed: ")
        self.wait_log(lambda e: len([t for _, t in e if t.startswith("StartDiscovery")]) >= 2, "windows")

    def test_closed_event_channel_ends_the_task_at_its_next_send(self):
        helper = self.helper("--discover", "0")
        self.wait_log(lambda e: any(t.startswith("StartDiscovery") for _, t in e), "a window")
        helper.send("close-events")
        helper.expect_prefix("events-closed")
        # Nothing to send: the windows go on.
        self.wait_log(lambda e: len([t for _, t in e if t.startswith("StartDiscovery")]) >= 2, "windows")
        self.assertNotIn("discovery-ended", helper.seen)
        self.add_peer()
        helper.expect_prefix("discovery-ended", 10)
        starts = len(calls(self.fake, "StartDiscovery"))
        time.sleep(0.5)
        self.assertEqual(len(calls(self.fake, "StartDiscovery")), starts)


class SetupTest(CentralTest):
    def connect(self, *extra):
        return self.helper("--connect", PEER, "--identity", OUR_IDENTITY, *extra)

    def closed(self, helper, address=PEER):
        """CentralClosed is the last event, after BlueZ was asked to disconnect.
        The connection's task may end before the event is read or after."""
        wanted = ["CentralClosed " + address, "connection-ended"]
        while wanted:
            line = helper.expect(lambda line: any(line.startswith(w) for w in wanted), 30)
            wanted = [w for w in wanted if not line.startswith(w)]
        self.assertTrue(calls(self.fake, "Disconnect /org/bluez/hci0/dev_" + address.replace(":", "_")))
        self.assertEqual([l for l in helper.seen if l.startswith("Central")][-1], "CentralClosed " + address)

    def test_calls_in_order_and_the_link_mtu(self):
        cases = {"AA:BB:CC:DD:EE:FF": (517, 512), "AA:BB:CC:DD:EE:01": (23, 18),
                 "AA:BB:CC:DD:EE:02": (3, 0), "AA:BB:CC:DD:EE:03": (None, 23)}
        helpers = {}
        for address, (mtu, _) in cases.items():
            self.add_peer(address, services=services(notify_mtu=mtu))
            helpers[address] = self.helper("--connect", address, "--identity", OUR_IDENTITY)
        for address, (mtu, expected) in cases.items():
            with self.subTest(mtu=mtu):
                helpers[address].expect_prefix(f"CentralReady {address} {PEER_IDENTITY} {expected}")
                path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
                self.wait_log(lambda e: any(t.startswith("WriteValue " + path) for _, t in e), "the identity write")
                steps = [t for _, t in log_entries(self.fake)
                         if re.match(rf"(Get|Connect|ReadValue|StartNotify|WriteValue) {path}", t)]
                chrc = path + "/service0000/char000"
                self.assertEqual(steps, [
                    f"Get {path} org.bluez.Device1.Connected",
                    f"Connect {path}",
                    f"Get {path} org.bluez.Device1.ServicesResolved",
                    f"Get {path}/service0000 org.bluez.GattService1.UUID",
                    f"Get {chrc}0 org.bluez.GattCharacteristic1.UUID",
                    f"Get {chrc}1 org.bluez.GattCharacteristic1.UUID",
                    f"Get {chrc}2 org.bluez.GattCharacteristic1.UUID",
                    f'ReadValue {chrc}2 {{"offset": 0}}',
                    f"Get {chrc}0 org.bluez.GattCharacteristic1.MTU",
                    f"StartNotify {chrc}0",
                    f'WriteValue {chrc}1 {OUR_IDENTITY} {{"offset": 0, "prepare-authorize": false, "type": "request"}}',
                ])

    def test_a_connected_peer_gets_no_connect(self):
        self.add_peer(Connected=True, ServicesResolved=True)
        helper = self.connect()
        helper.expect_prefix("CentralReady")
        self.wait_log(lambda e: any(t.startswith("WriteValue") for _, t in e), "the identity write")
        self.assertFalse(calls(self.fake, "Connect "))

    def test_layout_faults(self):
        cases = {
            "AA:BB:CC:DD:EE:01": ("no identity characteristic", services(chars=(NOTIFY, WRITE))),
            "AA:BB:CC:DD:EE:02": ("a 15-byte identity", services(identity=PEER_IDENTITY[:30])),
            "AA:BB:CC:DD:EE:03": ("a 17-byte identity", services(identity=PEER_IDENTITY + "00")),
            "AA:BB:CC:DD:EE:04": ("no service", services(uuid="0000180f-0000-1000-8000-00805f9b34fb")),
        }
        helpers = {}
        for address, (_, layout) in cases.items():
            self.add_peer(address, services=layout)
            helpers[address] = self.helper("--connect", address, "--identity", OUR_IDENTITY)
        for address, (what, _) in cases.items():
            with self.subTest(what):
                self.closed(helpers[address], address)
                self.assertIn(f"BLE ble_0: central {address} failed: {LAYOUT}", self.output(helpers[address]))
                self.assertFalse([l for l in helpers[address].seen if l.startswith("CentralReady")])

    def test_refusal_disconnects_without_a_line_and_never_subscribes(self):
        self.add_peer()
        helper = self.connect("--verdict", "no")
        helper.expect_prefix("CentralReady")
        self.closed(helper)
        self.assertNotIn(f"central {PEER}", self.output(helper))
        self.assertFalse(calls(self.fake, "StartNotify"))
        self.assertFalse(calls(self.fake, "WriteValue"))

    def test_start_notify_failing_after_admission(self):
        self.add_peer()
        self.control.SetMode("StartNotify", "refuse")
        helper = self.connect()
        helper.expect_prefix("CentralReady")
        self.closed(helper)
        self.assertRegex(self.output(helper), rf"BLE ble_0: central {PEER} failed: org\.bluez\.Error\.Failed: ")
        self.assertFalse([l for l in helper.seen if l.startswith("CentralData")])

    def test_setup_deadline(self):
        """Slow: a peer whose services never resolve and one whose Connect
        never answers both end after 20 s; the late Connect answer is
        dropped."""
        self.add_peer(resolve=False)
        stalled = "AA:BB:CC:DD:EE:01"
        self.add_peer(stalled)
        self.control.SetMode("Connect", "refuse-at:2")
        never = self.connect()
        self.wait_log(lambda e: any(t.startswith("Connect " + PEER_PATH) for _, t in e), "the first Connect")
        self.control.SetMode("Connect", "hang")
        hung = self.helper("--connect", stalled, "--identity", OUR_IDENTITY)
        started = time.monotonic()
        for helper, address in ((never, PEER), (hung, stalled)):
            helper.expect_prefix("CentralClosed " + address, 30)
            self.assertIn(f"BLE ble_0: central {address} setup timed out", self.output(helper))
        self.assertGreater(time.monotonic() - started, 18)
        self.control.Release()
        # Printed once the setup gave up; output() above may have read it.
        self.output_has(hung, r"(?m)^connection-ended$")
        time.sleep(0.3)
        self.assertIsNone(hung.proc.poll(), "a late Connect answer ended the helper")
        self.assertFalse([l for l in hung.seen if l.startswith("CentralReady")])


class LinkTest(CentralTest):
    def setUp(self):
        super().setUp()
        self.add_peer()
        self.link = self.helper("--connect", PEER, "--identity", OUR_IDENTITY)
        self.link.expect_prefix("CentralReady")
        self.wait_log(lambda e: any(t.startswith("WriteValue") for _, t in e), "the identity write")

    def writes(self):
        return [(ms, t.split(" ")[2]) for ms, t in calls(self.fake, "WriteValue") if '"command"' in t]

    def batch(self, items, count):
        """Sends a batch and returns the fake's times of its writes."""
        before = len(self.writes())
        self.link.send("batch " + ",".join(items))
        self.link.expect_prefix("batch sent")
        bh.wait_until(lambda: len(self.writes()) >= before + count, 10, "the batch's writes")
        return [ms for ms, _ in self.writes()[before:before + count]]

    def gaps(self):
        return [int(m) for m in re.findall(r"BLE_TX_GAP .*waited_ms=(\d+)", self.output(self.link))]

    def test_batches_are_spaced_from_the_last_batch_end(self):
        first = self.batch(["0101010101", "0202020202"], 2)
        self.assertEqual(self.gaps(), [], "the first batch waits for nothing")
        time.sleep(0.03)
        second = self.batch(["0303030303"], 1)
        self.assertGreaterEqual(second[0] - first[-1], 90)
        self.assertEqual(len(self.gaps()), 1)
        self.assertTrue(0 < self.gaps()[0] <= 70, self.gaps())
        self.assertRegex(self.output(self.link), r"BLE_TX_GAP iface=ble_0 addr=aabbccddeeff waited_ms=\d+")
        time.sleep(0.15)
        third = self.batch(["0404040404"], 1)
        self.assertEqual(len(self.gaps()), 1, "a batch 100 ms later waits for nothing")
        keepalive = self.batch(["00"], 1)
        self.assertLess(keepalive[0] - third[-1], 90)
        five = self.batch(["0505050505"], 1)
        self.assertGreaterEqual(five[0] - third[-1], 90, "a short batch moved the mark")
        pair = self.batch(["06", "07"], 2)
        self.assertGreaterEqual(pair[0] - five[-1], 90)
        self.assertEqual(len(self.gaps()), 3)

    def test_a_failed_write_ends_the_link_and_its_batch(self):
        self.control.SetMode("WriteValue", "refuse-at:2")
        self.link.send("batch 0101010101,0202020202,0303030303,0404040404")
        self.link.expect_prefix("CentralClosed " + PEER)
        self.assertEqual([v for _, v in self.writes()], ["0101010101", "0202020202"])
        self.assertEqual(len(re.findall(rf"BLE ble_0: write to {PEER} failed: ", self.output(self.link))), 1)
        self.assertTrue(calls(self.fake, "Disconnect " + PEER_PATH))

    def test_notifications_and_the_end_of_the_command_channel(self):
        chrc = PEER_PATH + "/service0000/char0000"
        self.control.Notify(chrc, "beef")
        self.control.Notify(chrc, "")
        self.link.expect_prefix(f"CentralData {PEER} beef")
        self.assertEqual(self.link.expect_prefix("CentralData"), f"CentralData {PEER} ")
        for k in range(20):
            self.control.Notify(chrc, f"{k:02x}")
        self.link.send("drop-commands")
        self.link.expect_prefix("CentralClosed " + PEER)
        self.assertTrue(calls(self.fake, "Disconnect " + PEER_PATH))

    def test_a_disconnecting_peer_ends_the_link(self):
        self.control.SetDeviceProps(PEER_PATH, json.dumps({"Connected": False}))
        self.link.expect_prefix("CentralClosed " + PEER)


if __name__ == "__main__":
    unittest.main()
