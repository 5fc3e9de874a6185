"""The Bluetooth LE peripheral role against a fake BlueZ on a private bus:
the GATT application and advertisement as BlueZ reads them, reads, write
sockets and notifications called from the org.bluez connection, strangers
refused, and the faults (refused registration, a BlueZ that never answers,
a bad device path, the bus going away)."""

import json
import os
import socket
import sys
import time
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ble_harness as bh  # noqa: E402

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "ble_peripheral")
IDENTITY = bytes.fromhex("c0ffee00112233445566778899aabbcc")
SERVICE = "37145b00-442d-4a94-917f-8f42c5da28e3"
NOTIFY = "37145b00-442d-4a94-917f-8f42c5da28e4"
WRITE = "37145b00-442d-4a94-917f-8f42c5da28e5"
IDENT = "37145b00-442d-4a94-917f-8f42c5da28e6"
DEVICE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"
CHRC = "org.bluez.GattCharacteristic1"


class PeripheralTest(unittest.TestCase):
    monitor = False

    def setUp(self):
        self.fake = bh.FakeBluez(monitor=self.monitor)
        self.addCleanup(self.fake.close)

    def start(self, *extra, registered=True):
        helper = bh.Helper([HELPER, "--identity", IDENTITY.hex(), *extra], self.fake.env)
        self.addCleanup(helper.close)
        if registered:
            helper.expect_prefix("advert-registered" if "--no-advert" not in extra else "app-registered", 20)
        return helper

    def program(self):
        """The helper's unique name, as BlueZ saw it register."""
        for line in self.fake.log().splitlines():
            if " RegisterApplication " in line:
                return line.rsplit(" from ", 1)[1]
        self.fail("no RegisterApplication in the fake's log")

    def chrc_paths(self):
        return {v[CHRC]["UUID"]: k for k, v in self.fake.app_objects().items() if CHRC in v}

    def signals(self):
        return json.loads(str(self.fake.control().Signals()))

    def acquire(self, device=DEVICE, mtu=185):
        fd, got = self.fake.control().AcquireWrite(device, mtu)
        sock = socket.socket(fileno=fd.take())
        self.addCleanup(sock.close)
        return sock, int(got)


class RegistrationTest(PeripheralTest):
    monitor = True

    def test_application_and_advertisement_as_bluez_sees_them(self):
        helper = self.start("--free-slots", "2")
        self.assertEqual(
            {path.rsplit("/", 2)[-2:][-1]: v for path, v in self.fake.app_objects().items()},
            {
                "service0": {"org.bluez.GattService1": {"UUID": SERVICE, "Primary": True}},
                "char0": {CHRC: {"UUID": NOTIFY, "Flags": ["read", "notify"], "Service": self.service_path()}},
                "char1": {CHRC: {"UUID": WRITE, "Flags": ["write-without-response", "write"],
                                 "Service": self.service_path(), "WriteAcquired": True}},
                "char2": {CHRC: {"UUID": IDENT, "Flags": ["read"], "Service": self.service_path()}},
            })
        log = self.fake.log()
        self.assertRegex(log, r"RegisterApplication /org/quonet/ble/app\d+ \{\} from :")
        self.assertRegex(log, r"RegisterAdvertisement /org/quonet/ble/adv\d+ \{\} from :")
        advert = json.loads(str(self.fake.control().AdvertProps()))
        hint = IDENTITY[:4]
        self.assertEqual(advert, {
            "Type": "peripheral",
            "ServiceUUIDs": [SERVICE],
            # version 3, caps 0x18 | 2 free slots << 1, the hint bytes
            "ManufacturerData": {"65535": "031c" + hint.hex()},
            "LocalName": "QN-" + hint.hex(),
            "Discoverable": True,
        })
        wanted = (f"BLE ble_test: advertising as QN-{hint.hex()} (service {SERVICE}, dual-role record present, "
                  f"identity hint {hint.hex()}, free incoming slots 2)")
        self.assertTrue(any(line.endswith(wanted) for line in helper.seen), helper.seen)
        # What went over the bus, seen by a third party.
        monitor = bh.wait_until(lambda: "RegisterAdvertisement" in self.fake.monitor_text()
                                and self.fake.monitor_text(), 5, "the monitor's record")
        self.assertRegex(monitor, r"path=/org/bluez/hci0; interface=org.bluez.GattManager1; "
                                  r"member=RegisterApplication")
        self.assertRegex(monitor, r"interface=org.freedesktop.DBus.ObjectManager; member=GetManagedObjects")

    def service_path(self):
        return next(p for p in self.fake.app_objects() if p.endswith("/service0"))

    def test_dropping_the_handles_unregisters_and_readers_run_on(self):
        helper = self.start()
        sock, _ = self.acquire()
        helper.send("drop")
        helper.expect_prefix("dropped")
        bh.wait_until(lambda: "UnregisterApplication" in self.fake.log()
                      and "UnregisterAdvertisement" in self.fake.log(), 5, "both unregistrations")
        # The objects are gone from the bus ...
        with self.assertRaises(dbus.exceptions.DBusException):
            self.fake.bus().call_blocking(self.program(), "/org/quonet/ble/app1",
                                          "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", ())
        # ... while the reader of an accepted socket runs until its socket ends.
        sock.send(b"\x01\x02\x03")
        helper.expect_prefix("PeripheralData AA:BB:CC:DD:EE:FF 185 010203")
        sock.close()
        helper.expect_prefix("PeripheralClosed AA:BB:CC:DD:EE:FF")
        helper.expect_prefix("events-ended")


class ServingTest(PeripheralTest):
    def test_reads(self):
        self.start()
        control = self.fake.control()
        self.assertEqual(bytes(control.ReadValue(IDENT, 5)), IDENTITY)
        self.assertEqual(bytes(control.ReadValue(NOTIFY, 0)), b"")

    def test_write_socket_packets_and_end(self):
        helper = self.start()
        sock, mtu = self.acquire(mtu=185)
        self.assertEqual((mtu, sock.type), (185, socket.SOCK_SEQPACKET))
        whole = bytes(range(185))
        sock.send(whole)
        sock.send(b"\xaa")
        helper.expect_prefix(f"PeripheralData AA:BB:CC:DD:EE:FF 185 {whole.hex()}")
        helper.expect_prefix("PeripheralData AA:BB:CC:DD:EE:FF 185 aa")
        sock.close()
        helper.expect_prefix("PeripheralClosed AA:BB:CC:DD:EE:FF")
        # A central that writes nothing and goes: one end, nothing else.
        quiet, _ = self.acquire(device="/org/bluez/hci0/dev_11_22_33_44_55_66", mtu=23)
        quiet.close()
        helper.expect_prefix("PeripheralClosed 11:22:33:44:55:66")
        helper.send("cpu")
        helper.expect_prefix("cpu ")
        self.assertEqual(sum(line.startswith("PeripheralClosed") for line in helper.seen), 2)

    def test_notifications_through_subscriptions(self):
        helper = self.start()
        control = self.fake.control()
        control.StartNotify()
        control.StartNotify()
        helper.expect_prefix("NotifySubscribed")
        helper.expect_prefix("NotifySubscribed")
        notify_path = self.chrc_paths()[NOTIFY]
        # (command, answer, signals seen afterwards)
        steps = [("notify 0102", "notify true 2", 1), ("stop", None, 1), ("notify 03", "notify true 1", 2),
                 ("stop", None, 2), ("notify 04", "notify false 0", 2)]
        for command, answer, signals in steps:
            if command == "stop":
                control.StopNotify()
                continue
            helper.send(command)
            self.assertEqual(helper.expect_prefix("notify "), answer)
            seen = bh.wait_until(lambda: len(self.signals()) >= signals and self.signals(), 5, "the signal")
            time.sleep(0.1)
            self.assertEqual(len(self.signals()), signals, command)
        self.assertEqual(seen[0], {"path": notify_path, "sender": self.program(), "interface": CHRC,
                                   "changed": {"Value": "0102"}, "invalidated": []})

    def test_strangers_are_refused(self):
        self.start()
        paths = self.chrc_paths()
        bus = self.fake.bus()
        options = {"device": dbus.ObjectPath(DEVICE), "mtu": dbus.UInt16(185)}
        for uuid, method, signature, args in [(IDENT, "ReadValue", "a{sv}", (options,)),
                                              (WRITE, "AcquireWrite", "a{sv}", (options,)),
                                              (NOTIFY, "StartNotify", "", ()), (NOTIFY, "StopNotify", "", ())]:
            with self.subTest(method=method):
                with self.assertRaises(dbus.exceptions.DBusException) as caught:
                    bus.call_blocking(self.program(), paths[uuid], CHRC, method, signature, args, timeout=5)
                self.assertEqual(caught.exception.get_dbus_name(), "org.bluez.Error.NotAuthorized")

    def test_calls_follow_the_owner_of_org_bluez(self):
        self.start()
        bus = self.fake.bus()
        fake = bus.get_name_owner("org.bluez")
        path = self.chrc_paths()[IDENT]

        def read_as_test():
            try:
                return bytes(bus.call_blocking(self.program(), path, CHRC, "ReadValue", "a{sv}", ({},), timeout=5))
            except dbus.exceptions.DBusException as e:
                self.assertEqual(e.get_dbus_name(), "org.bluez.Error.NotAuthorized")
                return None

        self.assertIsNone(read_as_test())
        # This test's connection takes org.bluez over: from now on its calls
        # are BlueZ's, and the old owner's are a stranger's.
        self.assertEqual(bus.request_name("org.bluez", dbus.bus.NAME_FLAG_REPLACE_EXISTING),
                         dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)
        self.assertEqual(bh.wait_until(read_as_test, 5, "the program to follow the new owner"), IDENTITY)
        with self.assertRaises(dbus.exceptions.DBusException) as caught:
            bus.call_blocking(fake, "/", "org.quonet.FakeBluez", "ReadValue", "sq", (IDENT, 0), timeout=10)
        self.assertIn("NotAuthorized", str(caught.exception))

    def test_bad_device_path(self):
        helper = self.start()
        with self.assertRaises(dbus.exceptions.DBusException):
            self.fake.control().AcquireWrite("/org/bluez/hci0/dev_AA_BB", 185)
        helper.expect(lambda line: line.endswith(
            "BLE ble_test: write socket for /org/bluez/hci0/dev_AA_BB not created: "
            "the device path names no Bluetooth address"))


class FaultTest(PeripheralTest):
    def test_refused_registration_leaves_nothing_exported(self):
        self.fake.control().SetMode("RegisterApplication", "refuse")
        helper = self.start(registered=False)
        self.assertEqual(helper.expect_prefix("app-failed"), "app-failed org.bluez.Error.Failed: application refused")
        xml = self.fake.bus().call_blocking(self.program(), "/org/quonet/ble", "org.freedesktop.DBus.Introspectable",
                                            "Introspect", "", ())
        self.assertNotIn("app", str(xml))

    def test_silent_bluez_fails_the_call_at_its_timeout_while_timers_run(self):
        self.fake.control().SetMode("RegisterApplication", "hang")
        helper = self.start("--timeout-ms", "1500", "--tick-ms", "100", registered=False)
        line = helper.expect_prefix("app-failed", 15)
        self.assertTrue(line.startswith("app-failed org.freedesktop.DBus.Error.NoReply"), line)
        ticks = [int(seen.split()[1]) for seen in helper.seen if seen.startswith("tick ")]
        # The timer kept firing all through the wait: no gap near the
        # timeout's length.
        self.assertGreaterEqual(len(ticks), 5, helper.seen)
        self.assertGreaterEqual(ticks[-1], 1200, ticks)
        self.assertLess(max(b - a for a, b in zip([0] + ticks, ticks)), 1000, ticks)

    def test_bus_gone_ends_the_waits_without_spinning(self):
        helper = self.start()
        helper.send("cpu")
        before = int(helper.expect_prefix("cpu ").split()[1])
        self.fake.kill_bus()
        helper.expect_prefix("disconnected")
        time.sleep(1.0)
        helper.send("cpu")
        after = int(helper.expect_prefix("cpu ").split()[1])
        # A loop on a dead socket would burn the whole second.
        self.assertLess(after - before, 400)
        helper.send("quit")
        self.assertEqual(helper.proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
