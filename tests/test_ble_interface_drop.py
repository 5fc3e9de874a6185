"""A Bluetooth LE interface dropped the way the driver drops it, against the
fake BlueZ: its advertisement and GATT application are unregistered and its
task ends for good."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ble_harness as bh  # noqa: E402

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "ble_interface")


def calls(fake, prefix):
    return [line for line in fake.log().splitlines() if line.partition(" ")[2].startswith(prefix)]


@unittest.skipUnless(os.path.exists(HELPER), f"{HELPER} is not built")
class DropTest(unittest.TestCase):
    def test_drop_unregisters_and_ends(self):
        with bh.FakeBluez() as fake, bh.Helper([HELPER], fake.env) as helper:
            helper.expect_prefix("ready", 20)
            helper.expect_prefix("up", 45)
            bh.wait_until(lambda: calls(fake, "StartDiscovery"), 20, "the discovery")
            helper.send("drop")
            helper.expect_prefix("ended", 20)
            for call in ("UnregisterAdvertisement /org/quonet/", "UnregisterApplication /"):
                bh.wait_until(lambda call=call: calls(fake, call), 10, call)
            registered = len(calls(fake, "RegisterApplication"))
            # The discovery went with the session: no window opens later.
            windows = len(calls(fake, "StartDiscovery"))
            time.sleep(3)
            self.assertEqual(len(calls(fake, "RegisterApplication")), registered)
            self.assertEqual(len(calls(fake, "StartDiscovery")), windows, fake.log()[-2000:])
            self.assertIsNone(helper.proc.poll())


if __name__ == "__main__":
    unittest.main()
