"""A multi-port VNode against a simulated modem on a socat pty pair: the
detect query and every vport's settings checked byte for byte against a
Python KISS encoder, vports the modem does not have, refused settings and
repeated vports, received packets routed by the modem's vport select (an
announce from Python lands on the selected vport's row of the path table),
every sent frame behind its vport's select, a vport that does not send,
access codes on both vports, floods of device errors and frames for a
vport nobody has, an unplugged and replugged modem, and vports the driver
lets go (through the interface helper)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qnsd_harness import Daemon, instance_name  # noqa: E402
from test_qnsd_operation import announce_packet  # noqa: E402
from vnode_modem import FakeModem, ModemFixture, PtyPair, kiss  # noqa: E402

MULTI_DETECT_QUERY = bytes.fromhex("c00873c05000c04800c04900c07100c0")
FREQUENCY = 915000000
NAME = "vnode_multi_0"
CONFIGURED = rf"{NAME}: multi-vport configured \(2 vports, device reported 2 chip types\)"
HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", ""), "interface_helper")


def vport_burst(vport, tx_power=17, short=None, long=None):
    """One vport's settings as the modem must get them, each frame behind
    the vport select."""
    frames = [kiss(0x01, FREQUENCY.to_bytes(4, "big")), kiss(0x02, (125000).to_bytes(4, "big")),
              kiss(0x03, bytes([tx_power])), kiss(0x04, bytes([7])), kiss(0x05, bytes([5]))]
    if short is not None:
        frames.append(kiss(0x0B, short.to_bytes(2, "big")))
    if long is not None:
        frames.append(kiss(0x0C, long.to_bytes(2, "big")))
    frames.append(kiss(0x06, b"\x01"))
    return b"".join(kiss(0x1F, bytes([vport])) + f for f in frames)


def section(port, subs, *extra):
    """A VNodeMultiInterface entry; `subs`: (name, vport, extra lines)."""
    lines = ["[[LoRa]]", "type = VNodeMultiInterface", "enabled = yes", f"port = {port}", *extra]
    for name, vport, more in subs:
        lines += [f"[[[{name}]]]", f"vport = {vport}", f"frequency = {FREQUENCY}", "bandwidth = 125000",
                  "spreading_factor = 7", "coding_rate = 5", "tx_power = 17", *more]
    return lines


HELD = re.compile(r" \((\d+) more since the last report\)$")


def told(lines):
    """How many events thinned lines stand for: each line, plus the count
    of those it says were held back."""
    return sum(1 + (int(m.group(1)) if (m := HELD.search(line)) else 0) for line in lines)


def selected_data(fake):
    """(vport, payload) of every data frame the host sent behind a select."""
    with fake.cond:
        frames = list(fake.frames)
    return [(prev[2][0], cur[2]) for prev, cur in zip(frames, frames[1:])
            if prev[1] == 0x1F and prev[2] and cur[1] == 0x00]


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {timeout} s")
        time.sleep(0.05)


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class MultiPortModem(ModemFixture, unittest.TestCase):
    modem_options = {"chip_types": 2}

    def rows(self, d):
        return {r["name"]: r for r in self.interface_stats(d)["interfaces"] if r["name"].startswith(NAME)}

    def wait_status(self, d, status):
        return wait_for(lambda: (lambda rows: rows if len(rows) == 2 and all(r["status"] is status
                                                                             for r in rows.values()) else None)(
            self.rows(d)), 20, f"both vport rows never showed status {status}")

    def test_configuration_routing_and_replug(self):
        pair, fake = self.plug()
        d = self.daemon(section(self.host, [("a", 0, []), ("b", 1, [])]))
        d.wait(CONFIGURED, timeout=45)
        expected = MULTI_DETECT_QUERY + vport_burst(0) + vport_burst(1)
        self.assertEqual(expected.count(b"\xc0\x1f"), 12)
        self.assertEqual(bytes(fake.bytes[:len(expected)]), expected)
        d.wait(rf"VNodeMulti interface on {self.host} \(2 vport subinterfaces\)")
        rows = self.wait_status(d, True)
        self.assertEqual(sorted(rows), [f"{NAME}[a]", f"{NAME}[b]"])

        # The daemon's announces leave on both vports, each behind its select.
        wait_for(lambda: {v for v, _ in selected_data(fake)} >= {0, 1}, 30, "no data behind both vport selects")

        # Received packets go to the vport selected last.
        first, first_hash = announce_packet("multi.1")
        fake.send(kiss(0x1F, b"\x01") + kiss(0x00, first))
        self.assertEqual(d.wait_path(first_hash.hex(), 20), f"{NAME}[b]")
        second, second_hash = announce_packet("multi.2")
        fake.send(kiss(0x00, second))
        self.assertEqual(d.wait_path(second_hash.hex(), 20), f"{NAME}[b]")
        third, _ = announce_packet("multi.3")
        fake.send(kiss(0x1F, b"\x07") + kiss(0x00, third))
        d.wait(rf"{NAME}: RX data for unknown vport 7 \(dropped\)$")

        # Unplugged: both vports go down until the modem is configured again,
        # then each comes back once.
        fake.stop()
        pair.stop()
        d.wait(rf"{NAME}: disconnected$")
        at = d.count()
        self.wait_status(d, False)
        d.wait(rf"{NAME}: configuration failed: serial port error: ", timeout=20, start=at)
        self.assertEqual(self.rows(d)[f"{NAME}[a]"]["status"], False)

        pair = PtyPair(self.host, self.modem_end)
        self.addCleanup(pair.stop)
        fake = FakeModem(self.modem_end, chip_types=2)
        self.addCleanup(fake.stop)
        d.wait(CONFIGURED, timeout=45, start=at)
        self.wait_status(d, True)
        notice = r"Interface (\d+) reconnected, re-announcing destinations"
        d.wait(notice, timeout=10, start=at)
        wait_for(lambda: len(d.all(notice, start=at)) >= 2, 10, "no second reconnect notice")
        lines = d.all(notice, start=at)
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(len(set(lines)), 2, lines)
        wait_for(lambda: {v for v, _ in selected_data(fake)} >= {0, 1}, 30, "nothing sent after the replug")

    def test_floods_of_device_errors_and_unknown_vports_cost_a_few_lines(self):
        _, fake = self.plug()
        d = self.daemon(section(self.host, [("a", 0, []), ("b", 1, [])]))
        d.wait(CONFIGURED, timeout=45)
        self.wait_status(d, True)
        kinds = [(kiss(0x90, b"\xab"), 10000, rf"{NAME}: device error 0xAB"),
                 (kiss(0x1F, b"\x07") + kiss(0x00, bytes(20)), 5000,
                  rf"{NAME}: RX data for unknown vport 7 \(dropped\)")]
        at = d.count()
        for frame, count, _ in kinds:
            fake.send(frame * count)
        time.sleep(1.2)
        # One more of each, past the second of the flood, tells what that
        # second held back.
        for frame, _, _ in kinds:
            fake.send(frame)
        for _, count, text in kinds:
            wait_for(lambda: told(d.all(rf"{text}( \(|$)", start=at)) >= count + 1, 30,
                     f"{count + 1} of {text!r} told")
            lines = d.all(rf"{text}( \(|$)", start=at)
            self.assertLessEqual(len(lines), 30, lines)
            self.assertEqual(told(lines), count + 1, lines)
            self.assertTrue(any(HELD.search(line) for line in lines), lines)
        # The run goes on: a packet for vport 1 is still routed to b.
        packet, destination = announce_packet("multi.after-flood")
        fake.send(kiss(0x1F, b"\x01") + kiss(0x00, packet))
        self.assertEqual(d.wait_path(destination.hex(), 20), f"{NAME}[b]")
        self.assertEqual(d.all(rf"{NAME}: disconnected$"), [])

    def test_vports_the_modem_does_not_have(self):
        _, fake = self.plug()
        d = self.daemon(section(self.host, [("a", 0, []), ("b", 1, []), ("c", 2, [])]))
        line = (rf"{NAME}: configuration failed: radio config mismatch: vport 2 for {NAME}\[c\] does not exist on "
                r"device \(2 vports reported\)$")
        d.wait(line, timeout=30)
        d.wait(line, timeout=30, start=d.count())
        with fake.cond:
            sent = bytes(fake.bytes)
        self.assertEqual(sent, MULTI_DETECT_QUERY * (len(sent) // len(MULTI_DETECT_QUERY)))

    def test_refused_entries_stop_the_daemon(self):
        cases = [
            ([("a", 0, []), ("b", 1, ["spreading_factor = 6"])],
             r"VNodeMultiInterface subinterface 'b': SF5 and SF6 "),
            ([("a", 1, []), ("b", 1, [])], r"VNodeMultiInterface subinterfaces 'a' and 'b' both use vport 1"),
        ]
        for subs, expected in cases:
            with self.subTest(expected=expected):
                d = Daemon(self.home, instance_name(), section(self.host, subs))
                try:
                    self.assertEqual(d.proc.wait(timeout=30), 1)
                finally:
                    d.stop()
                out = "\n".join(line for _, line in d.lines) + "".join(e.decode(errors="replace") for e in d.err)
                self.assertRegex(out, expected)

    def test_limits_and_a_vport_that_does_not_send(self):
        _, fake = self.plug()
        limits = ["airtime_limit_short = 1.5", "airtime_limit_long = 10"]
        subs = [("a", 0, limits), ("b", 1, limits + ["outgoing = false"])]
        d = self.daemon(section(self.host, subs), env={"QUONET_LOG": "info,quonet_std::interfaces::vnode=debug"})
        d.wait(CONFIGURED, timeout=45)
        expected = (MULTI_DETECT_QUERY + vport_burst(0, short=150, long=1000)
                    + vport_burst(1, short=150, long=1000))
        self.assertEqual(expected.count(b"\xc0\x1f"), 16)
        self.assertEqual(bytes(fake.bytes[:len(expected)]), expected)
        # The daemon announces on both vports; only a's announces go out.
        d.wait(rf"{NAME}: dropping TX on non-outgoing vport 1$", timeout=30)
        wait_for(lambda: selected_data(fake), 30, "no data frame")
        self.assertEqual({v for v, _ in selected_data(fake)}, {0})

    def test_access_codes_on_both_vports(self):
        _, fake = self.plug()
        d = self.daemon(section(self.host, [("a", 0, []), ("b", 1, [])], "networkname = valley",
                                "passphrase = not-in-the-air"))
        d.wait(CONFIGURED, timeout=45)
        rows = self.wait_status(d, True)
        for row in rows.values():
            self.assertIsNotNone(row["ifac_size"], row)
        sent = wait_for(lambda: (lambda s: s if {v for v, _ in s} >= {0, 1} else None)(selected_data(fake)), 30,
                        "no data behind both vport selects")
        for vport, payload in sent:
            self.assertTrue(payload[0] & 0x80, (vport, payload.hex()))
        # An announce without the access code is not learned.
        packet, destination = announce_packet("multi.open")
        fake.send(kiss(0x1F, b"\x01") + kiss(0x00, packet))
        self.assertIsNone(d.wait_path(destination.hex(), 3))


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class ReleasedVports(unittest.TestCase):
    """The interface helper drives the vports as the event loop would and
    lets them go one by one."""

    def test_release_deregisters_with_the_queued_count_and_the_last_ends_the_run(self):
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home, True)
        host, modem = os.path.join(home, "m"), os.path.join(home, "m.modem")
        pair = PtyPair(host, modem)
        self.addCleanup(pair.stop)
        # The modem never says it has room: with flow control, frames after
        # the first stay queued.
        fake = FakeModem(modem, chip_types=2, answer_ready=False)
        self.addCleanup(fake.stop)
        proc = subprocess.Popen([HELPER, "vnode-multi", "--port", host, "--vports", "a:0,b:1", "--flow-control",
                                 "--id", "0", "--first-id", "100", "--log", "debug"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines, cond = [], threading.Condition()

        def read():
            for line in proc.stdout:
                with cond:
                    lines.append(line.rstrip("\n"))
                    cond.notify_all()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            reader.join(timeout=5)
        self.addCleanup(stop)

        def wait_line(fragment, timeout=30):
            deadline = time.monotonic() + timeout
            with cond:
                while True:
                    for line in lines:
                        if fragment in line:
                            return line
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise AssertionError(f"no line with {fragment!r}:\n" + "\n".join(lines[-30:]))
                    cond.wait(min(left, 0.2))

        def command(text):
            """Once the helper has carried it out."""
            with cond:
                done = lines.count("DONE")
            proc.stdin.write(text + "\n")
            proc.stdin.flush()
            deadline = time.monotonic() + 20
            with cond:
                while lines.count("DONE") <= done:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise AssertionError(f"{text!r} was not carried out")
                    cond.wait(min(left, 0.2))

        wait_line("multi-vport configured (2 vports, device reported 2 chip types)")
        command("send 0 " + "01" * 30)
        for i in range(3):
            command("send 100 " + f"{i + 2:02x}" * 30)
        fake.wait_bytes(kiss(0x1F, b"\x00") + kiss(0x00, b"\x01" * 30))
        # The second ready query comes a full timeout after the first: the
        # three frames for b are queued by then.
        first = fake.wait_frame(0x0F, payload=b"\x00")
        fake.wait_frame(0x0F, payload=b"\x00", start=first + 1)

        command("release 100")
        fake.send(kiss(0x1F, b"\x01") + kiss(0x00, b"\x55" * 20))
        line = wait_line("VNODE_VPORT_DEREGISTERED")
        self.assertIn(f"vport_iface={NAME}[b] vport=1 frames=3 reason=incoming_closed", line)

        # The last release ends the run: the vports' queues close with it.
        command("release 0")
        wait_line(f"{NAME}: disconnected")
        wait_line(f"{NAME}: all vports shut down, stopping reconnect")


if __name__ == "__main__":
    unittest.main()
