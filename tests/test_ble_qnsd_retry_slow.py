"""qnsd's Bluetooth LE interface while BlueZ cannot give it its adapter: the
failed session is retried every 10 s with nothing registered, and an
adapter that appears later brings the interface up. Slow: it waits out the
retry delay several times."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ble_harness as bh  # noqa: E402
import qnsd_harness as qh  # noqa: E402
from test_ble_qnsd import ble_section, log_calls  # noqa: E402

RETRY = r"BLE ble_0: BlueZ session failed \((.*)\); retrying in 10s"


@unittest.skipUnless(os.path.exists(qh.QNSD), f"qnsd is not built ({qh.QNSD})")
class BleRetry(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qn-ble-retry-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def start(self, adapters, device=None):
        fake = bh.FakeBluez(adapters=adapters)
        self.addCleanup(fake.close)
        d = qh.Daemon(self.home, qh.instance_name(), ble_section(device),
                      env={"DBUS_SYSTEM_BUS_ADDRESS": fake.address})
        self.addCleanup(d.stop)
        return fake, d

    @staticmethod
    def retries(d, count):
        """The arrival times of the first `count` retry lines, once there."""
        with d.cond:
            stamps = [at for at, line in d.lines if re.search(RETRY, line)]
        return stamps[:count] if len(stamps) >= count else None

    def test_missing_adapter_is_retried_every_10_s(self):
        for adapters, device in ((["hci0"], "hci9"), ([], None)):
            with self.subTest(adapters=adapters, device=device):
                fake, d = self.start(adapters, device)
                stamps = bh.wait_until(lambda d=d: self.retries(d, 3), 45, "three retries")
                gaps = [b - a for a, b in zip(stamps, stamps[1:])]
                for gap in gaps:
                    self.assertAlmostEqual(gap, 10.0, delta=1.0, msg=gaps)
                self.assertEqual(log_calls(fake, "RegisterApplication"), [])
                self.assertEqual(log_calls(fake, "RegisterAdvertisement"), [])
                self.assertEqual(d.all(r"BLE ble_0: up on "), [])

    def test_adapter_added_later_brings_it_up(self):
        fake, d = self.start([])
        d.wait(RETRY, 45)
        fake.control().AddBluezAdapter("hci0")
        d.wait(r"BLE ble_0: up on hci0 addr 00:01:02:03:04:05 ", 15)
        bh.wait_until(lambda: log_calls(fake, "RegisterAdvertisement"), 10, "the advertisement")


if __name__ == "__main__":
    unittest.main()
