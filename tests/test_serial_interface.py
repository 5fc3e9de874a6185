"""The radio-board serial interface in a real qnsd, over socat pty pairs
with a scripted board on the far end of each: the bring-up handshake and its
verdicts, the daemon's radio signals, duty-hold notices (a flood of broken
ones among them), unplugging, the
line settings, the low_latency call, and two daemons carrying traffic over
two boards joined on the air."""

import json
import multiprocessing.connection as mpc
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnsd_harness as qh  # noqa: E402
from fake_radio_board import FakeBoard, PtyPair, board_frame, radio_block  # noqa: E402
from interface_harness import hdlc_frame  # noqa: E402

RADIO = {"frequency": 869525000, "bandwidth": 125000, "spreading_factor": 8, "coding_rate": 5, "tx_power": 14}
CONFIG_FRAME = bytes.fromhex("A4A433D3E6080001E848080 50E001201000000 03E8".replace(" ", ""))


def section(name, port, **keys):
    return [f"[[{name}]]", "  type = SerialInterface", f"  port = {port}"] + [f"  {k} = {v}" for k, v in keys.items()]


def names_by_port(daemon, ports, timeout=10.0):
    """Interface name of each port, from the daemon's online lines."""
    out = {}
    for port in ports:
        _, line = daemon.wait(r"Serial interface serial_\d+ online on " + re.escape(port) + "$", timeout=timeout)
        out[port] = re.search(r"Serial interface (serial_\d+) online", line).group(1)
    return out


def interface_rows(daemon):
    with open(os.path.join(daemon.storage, "transport_identity"), "rb") as f:
        key = hashlib.sha256(f.read()).digest()
    with mpc.Client(f"\0vns/{daemon.instance}/rpc", family="AF_UNIX", authkey=key) as client:
        client.send({"get": "interface_stats"})
        return client.recv()["interfaces"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Rig:
    """Pty pairs, boards and daemons of one test class, torn down in reverse."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="qn-serial-")
        self.pairs, self.boards, self.daemons = [], [], []

    def pair(self, name):
        p = PtyPair(os.path.join(self.home, name + "-host"), os.path.join(self.home, name + "-board"))
        self.pairs.append(p)
        return p

    def board(self, pair, **script):
        b = FakeBoard(pair.board, **script)
        self.boards.append(b)
        return b

    def daemon(self, lines, env=None):
        d = qh.Daemon(self.home, qh.instance_name(), lines, env=env)
        self.daemons.append(d)
        return d

    def close(self):
        for d in self.daemons:
            d.stop()
        for b in self.boards:
            b.close()
        for p in self.pairs:
            p.stop()
        shutil.rmtree(self.home, ignore_errors=True)


class BringUp(unittest.TestCase):
    """One daemon, one interface per board behaviour, all brought up at once."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cases = {
            "ack2": dict(ack_on=2, radio=radio_block()),
            "silent": dict(media=None),
            "sf9": dict(ack_on=1, radio=radio_block(sf=9)),
            "dead": dict(ack_on=1, radio=("refuse", 0x08), media=b"\x02\x03"),
            "stream": dict(stream=True, ack_on=1, radio=radio_block()),
            "lost": dict(),
        }
        cls.pairs = {name: cls.rig.pair(name) for name in cases}
        cases["lost"]["on_config"] = lambda board: cls.pairs["lost"].stop()
        cls.boards = {name: cls.rig.board(cls.pairs[name], **script) for name, script in cases.items()}
        lines = []
        for name in cases:
            lines += section(name, cls.pairs[name].host, **RADIO)
        cls.daemon = cls.rig.daemon(lines)
        ports = names_by_port(cls.daemon, [p.host for p in cls.pairs.values()])
        cls.names = {name: ports[cls.pairs[name].host] for name in cases}

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def lines(self, case, pattern):
        return self.daemon.all(rf"Serial {self.names[case]}: " + pattern)

    def test_config_frame_and_ack_on_second_attempt(self):
        board = self.boards["ack2"]
        board.wait(lambda b: b.configs >= 2 and len(b.frames) >= 3)
        self.assertEqual(board.frames[0], CONFIG_FRAME)
        self.daemon.wait(rf"Serial {self.names['ack2']}: sending radio config \(attempt 2/3\)")
        self.daemon.wait(rf"Serial interface {self.names['ack2']}.*|Serial {self.names['ack2']}: radio config ACK")
        time.sleep(0.5)
        self.assertEqual(len(self.lines("ack2", r"sending radio config \(attempt")), 2)
        self.assertEqual(len(self.lines("ack2", r"radio config ACK received")), 1)
        self.assertEqual(self.daemon.all(rf"RADIO_BRINGUP iface={self.names['ack2']}"), [])

    def test_silent_board_is_refused_and_stays_registered_offline(self):
        name = self.names["silent"]
        online, _ = self.daemon.wait(rf"Serial interface {name} online on")
        refused, line = self.daemon.wait(rf"RADIO_BRINGUP iface={name} outcome=refused", timeout=30)
        self.assertGreaterEqual(refused - online, 7.9)
        self.assertLess(refused - online, 25)
        self.assertIn("config_attempts=3 config_wait_ms=2000 query_frame=0x07 query_wait_ms=2000 "
                      "requested_freq=869525000 requested_bw=125000 requested_sf=8 requested_cr=5 "
                      "requested_preamble=18", line)
        self.assertRegex(line, r"\b(ERROR|error|Error)\b")
        self.assertEqual(len(self.lines("silent", r"config ACK timeout")), 3)
        rows = [r for r in interface_rows(self.daemon) if r.get("short_name", r.get("name", "")).endswith(name)
                or name in str(r.get("name", ""))]
        self.assertEqual(len(rows), 1, interface_rows(self.daemon))
        self.assertFalse(rows[0]["status"])

    def test_board_running_another_profile(self):
        _, line = self.daemon.wait(rf"RADIO_BRINGUP iface={self.names['sf9']} outcome=running-differs", timeout=15)
        self.assertIn("requested_sf=8", line)
        self.assertIn("running_sf=9", line)

    def test_dead_radio_names_the_carriers(self):
        _, line = self.daemon.wait(rf"RADIO_BRINGUP iface={self.names['dead']} outcome=dead-radio", timeout=15)
        self.assertIn("media_answered=1 media_running_lora=0 media_running_ble=1 media_configured_lora=1 "
                      "media_configured_ble=1", line)
        self.assertIn("has LoRa on but this boot is not running it", line)
        self.assertEqual(len(self.lines("dead", r"board refused the radio query, reason 0x08")), 1)

    def test_streaming_board_is_drained_then_configured(self):
        _, line = self.daemon.wait(rf"Serial {self.names['stream']}: the port was still writing after 1000 ms of "
                                   r"draining; {18}\d+ stale bytes dropped and the radio config goes out anyway")
        self.daemon.wait(rf"Serial {self.names['stream']}: radio config ACK received")
        self.assertEqual(self.daemon.all(rf"RADIO_BRINGUP iface={self.names['stream']}"), [])

    def test_port_failing_during_bring_up_reconnects(self):
        name = self.names["lost"]
        self.daemon.wait(rf"Serial interface {name}: port lost, will reconnect", timeout=15)
        self.daemon.wait(rf"Serial interface {name}: reconnecting in 5s")
        self.assertEqual(self.daemon.all(rf"RADIO_BRINGUP iface={name}"), [])


class Signals(unittest.TestCase):
    """Two plain links to two boards: the daemon's radio signals, duty-hold
    notices and an unplugged board."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.pair_a, cls.pair_b = cls.rig.pair("a"), cls.rig.pair("b")
        # Board a also has a radio profile to bring up after every open.
        cls.board_a = cls.rig.board(cls.pair_a, stored=3, running=3, ack_on=1, radio=radio_block())
        cls.board_b = cls.rig.board(cls.pair_b, stored=3, running=3)
        cls.daemon = cls.rig.daemon(section("a", cls.pair_a.host, **RADIO) + section("b", cls.pair_b.host))
        ports = names_by_port(cls.daemon, [cls.pair_a.host, cls.pair_b.host])
        cls.name_a, cls.name_b = ports[cls.pair_a.host], ports[cls.pair_b.host]
        for board in (cls.board_a, cls.board_b):
            board.wait(lambda b: b"\x7e\xa4\xa5\x0a\x00\x00\x7e" in b.raw)
        # The duty-hold query goes out just before each interface's wait
        # loop subscribes to the daemon's commands, and nothing outside shows
        # the subscription: give the two tasks a moment to reach their loops.
        time.sleep(1.0)

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def signal(self, number, expect):
        start = self.daemon.count()
        os.kill(self.daemon.proc.pid, number)
        self.daemon.wait(expect, start=start)
        return start

    def test_1_firmware_reset_and_announce_reach_both_boards(self):
        self.signal(signal.SIGUSR2, r"Received SIGUSR2: commanded firmware reset on 2 serial interface\(s\)")
        for board in (self.board_a, self.board_b):
            board.wait(lambda b: b"\x7e\xa4\xa4\x55\xf8\x7e" in b.raw)
        self.signal(40, r"Received signal 40: commanded announce on 2 serial interface\(s\)")
        for board in (self.board_a, self.board_b):
            board.wait(lambda b: b"\x7e\xa4\xa5\x0f\x00\x00\x7e" in b.raw)

    def test_2_silence_then_restore_then_nothing_remembered(self):
        start = self.signal(41, r"Received signal 41: commanded media silence on 2 serial interface\(s\)")
        for name in (self.name_a, self.name_b):
            _, line = self.daemon.wait(rf"MEDIA_SILENCE iface={name} ", start=start)
            self.assertIn(f"MEDIA_SILENCE iface={name} outcome=applied remembered_lora=1 remembered_ble=1 "
                          "running_lora=0 running_ble=0 configured_lora=0 configured_ble=0 persist=durable", line)
        self.board_a.wait(lambda b: b"\xa4\xa5\x09\x00\x01\x00" in b.frames)
        start = self.signal(42, r"commanded media restore on 2 serial interface\(s\)")
        for name in (self.name_a, self.name_b):
            _, line = self.daemon.wait(rf"MEDIA_RESTORE iface={name} ", start=start)
            self.assertIn("outcome=restored restored_lora=1 restored_ble=1 running_lora=1 running_ble=1 "
                          "configured_lora=1 configured_ble=1 persist=durable", line)
        self.board_a.wait(lambda b: b"\xa4\xa5\x09\x00\x01\x03" in b.frames)
        written = (len(self.board_a.raw), len(self.board_b.raw))
        start = self.signal(42, r"commanded media restore on 2 serial interface\(s\)")
        for name in (self.name_a, self.name_b):
            self.daemon.wait(rf"MEDIA_RESTORE iface={name} outcome=nothing-remembered \(no silence from this daemon; "
                             r"nothing written\)", start=start)
        time.sleep(0.3)
        self.assertEqual((len(self.board_a.raw), len(self.board_b.raw)), written)

    def test_3_duty_hold_and_unplug(self):
        name = self.name_a
        held = board_frame(0x8A, b"\x01\x00\x00\x04\xb0")
        start = self.daemon.count()
        self.board_a.send(held)
        self.board_a.send(held)
        self.daemon.wait(rf"DUTY_HOLD .*iface={name}.*state=held", start=start)
        self.board_a.send(board_frame(0x8A, b"\x00\x00\x00\x04\xb0"))
        self.daemon.wait(rf"DUTY_HOLD .*iface={name}.*state=lifted", start=start)
        self.board_a.send(board_frame(0x8A, b"\x02\x00\x00\x00\x00"))
        self.daemon.wait(rf"Serial {name}: duty-hold notice with an unknown state, ignored \(5 payload bytes\)",
                         start=start)
        self.assertEqual(len(self.daemon.all(rf"DUTY_HOLD .*iface={name}.*state=held", start=start)), 1)
        self.assertEqual(len(self.daemon.all(rf"DUTY_HOLD .*iface={name}.*state=lifted", start=start)), 1)

        # Held, the daemon waits without spinning.
        self.board_a.send(held)
        self.daemon.wait(rf"DUTY_HOLD .*iface={name}.*state=held", start=self.daemon.count() - 1)
        before = cpu_seconds(self.daemon.proc.pid)
        time.sleep(1.0)
        self.assertLess(cpu_seconds(self.daemon.proc.pid) - before, 0.3)

        start = self.daemon.count()
        self.pair_a.stop()
        _, lifted = self.daemon.wait(rf"DUTY_HOLD .*iface={name}.*state=lifted", start=start)
        self.assertIn("cause=iface_down", lifted)
        self.assertIn("lt_ms=0", lifted)
        self.daemon.wait(rf"Serial interface {name}: port lost, will reconnect", start=start)
        self.board_a.close()
        self.rig.boards.remove(self.board_a)
        pair = self.rig.pair("a")
        board = self.rig.board(pair, stored=3, running=3, ack_on=1, radio=radio_block())
        self.daemon.wait(rf"Serial interface {name} online on", start=start, timeout=15)
        board.wait(lambda b: b.configs == 1 and b"\x7e\xa4\xa5\x0a\x00\x00\x7e" in b.raw)
        self.daemon.wait(r"Interface \d+ reconnected, re-announcing destinations", start=start)
        self.assertEqual(len(self.daemon.all(r"Interface \d+ reconnected, re-announcing destinations")), 1)
        # The real stty refuses low_latency on a pty: one warning per streak.
        self.assertEqual(len(self.daemon.all(rf"Serial interface {name}: could not set low_latency on")), 1)


HELD = re.compile(r" \((\d+) more since the last report\)$")


class BrokenNotices(unittest.TestCase):
    def test_a_flood_of_unknown_duty_states_costs_a_few_lines_and_notices_still_count(self):
        rig = Rig()
        try:
            pair = rig.pair("a")
            board = rig.board(pair)
            d = rig.daemon(section("a", pair.host))
            name = names_by_port(d, [pair.host])[pair.host]
            board.wait(lambda b: b"\x7e\xa4\xa5\x0a\x00\x00\x7e" in b.raw)
            # The duty-hold query goes out just before the wait loop starts.
            time.sleep(1.0)
            unknown = board_frame(0x8A, b"\x02\x00\x00\x00\x00")
            text = rf"Serial {name}: duty-hold notice with an unknown state, ignored \(5 payload bytes\)"
            start = d.count()
            flood = 5000
            # The board's end is non-blocking: written in full, a piece at a
            # time as the pty takes it.
            rest = memoryview(hdlc_frame(unknown) * flood)
            deadline = time.monotonic() + 30
            while rest:
                self.assertLess(time.monotonic(), deadline, f"{len(rest)} bytes of the flood not written")
                try:
                    rest = rest[os.write(board.fd, rest):]
                except BlockingIOError:
                    time.sleep(0.005)
            time.sleep(1.2)
            board.send(unknown)
            d.wait(text + r" \(\d+ more since the last report\)$", timeout=30, start=start)
            deadline = time.monotonic() + 30
            while True:
                lines = d.all(text, start=start)
                told = sum(1 + (int(m.group(1)) if (m := HELD.search(line)) else 0) for line in lines)
                if told >= flood + 1:
                    break
                self.assertLess(time.monotonic(), deadline, (told, lines))
                time.sleep(0.1)
            self.assertLessEqual(len(lines), 30, lines)
            self.assertEqual(told, flood + 1, lines)
            # The interface still takes the notices it knows.
            board.send(board_frame(0x8A, b"\x01\x00\x00\x04\xb0"))
            d.wait(rf"DUTY_HOLD .*iface={name}.*state=held", start=start)
            self.assertEqual(d.all(rf"Serial interface {name}: port lost", start=start), [])
        finally:
            rig.close()


class LineAndStty(unittest.TestCase):
    def test_line_settings_and_stty_arguments(self):
        rig = Rig()
        try:
            stub_dir = os.path.join(rig.home, "bin")
            os.mkdir(stub_dir)
            record = os.path.join(rig.home, "stty.json")
            stub = os.path.join(stub_dir, "stty")
            with open(stub, "w") as f:
                f.write("#!/usr/bin/python3\nimport json, os, sys\n"
                        "fds = [fd for fd in range(3, 1024) if os.path.exists(f'/proc/self/fd/{fd}')]\n"
                        f"json.dump({{'argv': sys.argv[1:], 'fds': fds}}, open({record!r}, 'w'))\n")
            os.chmod(stub, 0o755)
            odd = os.path.join(rig.home, "a b;c")
            pair = PtyPair(odd, os.path.join(rig.home, "board"))
            rig.pairs.append(pair)
            rig.board(pair)
            d = rig.daemon(section("odd", f'"{odd}"', speed=57600, databits=7, parity="odd", stopbits=2),
                           env={"PATH": stub_dir + ":" + os.environ.get("PATH", "")})
            names_by_port(d, [odd])
            with open(record) as f:
                seen = json.load(f)
            self.assertEqual(seen["argv"], ["-F", odd, "low_latency"])
            self.assertEqual(seen["fds"], [])
            shown = subprocess.run(["/usr/bin/stty", "-F", odd, "-a"], capture_output=True, text=True,
                                   timeout=10, check=True).stdout
            self.assertIn("speed 57600 baud", shown)
            for flag in ("parodd", "cstopb", "-crtscts", "-ixon"):
                self.assertRegex(shown, rf"(^|\s){re.escape(flag)}(\s|$)")
            self.assertEqual(d.all("could not set low_latency"), [])
        finally:
            rig.close()

    def test_no_serial_interfaces_reached(self):
        rig = Rig()
        try:
            d = rig.daemon([])
            d.wait(r"Out-of-band control: SIGUSR1 diagnostics")
            os.kill(d.proc.pid, signal.SIGUSR2)
            d.wait(r"Received SIGUSR2: commanded firmware reset on 0 serial interface\(s\)")
        finally:
            rig.close()


class TwoDaemons(unittest.TestCase):
    def test_traffic_over_two_boards_on_the_air(self):
        rig = Rig()
        try:
            pair_a, pair_b = rig.pair("a"), rig.pair("b")
            board_a = rig.board(pair_a)
            board_b = rig.board(pair_b, forward_to=board_a)
            board_a.script["forward_to"] = board_b
            a = rig.daemon(section("radio", pair_a.host))
            b = rig.daemon(section("radio", pair_b.host))
            # The probe responders announce once, some seconds after start;
            # each daemon learns the other's path from that announce.
            probe_a, probe_b = a.probe_hash(), b.probe_hash()
            for d in (a, b):
                d.wait(r"Out-of-band control: SIGUSR1 diagnostics")
            self.assertIsNotNone(b.wait_path(probe_a, timeout=60))
            self.assertIsNotNone(a.wait_path(probe_b, timeout=60))
        finally:
            rig.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
