"""The daemon program from outside: its command line, exit statuses and the
example configuration it prints, compared with a transcription made by hand
of the documented table (indent, text) rather than with the program's own
constant.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

QNSD = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_cli", "qnsd")
CONFIG_DUMP = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_std", "tests", "config_dump")

# (indent, text) per line, as the example's table gives them.
EXAMPLE_TABLE = [
    (0, "# Example Varimesh configuration for qnsd."),
    (0, "# Edit to add the interfaces and settings you need."),
    (0, ""),
    (0, "[varimesh]"),
    (0, ""),
    (0, "# Enable Transport to route traffic for other peers and pass announces."),
    (0, "# Recommended for always-on, stationary transport nodes."),
    (0, "enable_transport = No"),
    (0, ""),
    (0, "# Share this instance with other local programs over a local socket."),
    (0, "share_instance = Yes"),
    (0, ""),
    (0, "[logging]"),
    (0, ""),
    (0, "# Log level 0-7: 0 critical, 1 error, 2 warning, 3 notice,"),
    (0, "# 4 info (default), 5 verbose, 6 debug, 7 extreme."),
    (0, "loglevel = 4"),
    (0, ""),
    (0, "[interfaces]"),
    (0, ""),
    (2, "# Communicate with link-local Varimesh peers over UDP/IPv6."),
    (2, "# Needs no routers or DHCP, only link-local IPv6 (on by default)."),
    (2, "[[Default Interface]]"),
    (4, "type = AutoInterface"),
    (4, "enabled = yes"),
    (0, ""),
    (2, "# Connect out to a remote TCP server interface. Uncomment and edit"),
    (2, "# target_host / target_port, then set enabled = yes."),
    (2, "# [[TCP Client Interface]]"),
    (2, "#   type = TCPClientInterface"),
    (2, "#   enabled = no"),
    (2, "#   target_host = 127.0.0.1"),
    (2, "#   target_port = 4242"),
    (0, ""),
    (2, "# Join the Pelora BLE mesh (QNode boards, phones) as a dual-role"),
    (2, "# BlueZ node. Needs bluetoothd and a BLE-capable adapter. Off by"),
    (2, "# default; uncomment and set enabled = yes to use it."),
    (2, "# [[BLE Interface]]"),
    (2, "#   type = BLEInterface"),
    (2, "#   enabled = no"),
]


def run(args, env=None, cwd=None):
    return subprocess.run([QNSD] + args, capture_output=True, env=env, cwd=cwd, timeout=30)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.env = dict(os.environ, HOME=self.home)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_exampleconfig_is_the_table_and_touches_nothing(self):
        expected = "".join(" " * indent + text + "\n" for indent, text in EXAMPLE_TABLE).encode()
        self.assertEqual(len(EXAMPLE_TABLE), 40)
        r = run(["--exampleconfig"], env=self.env, cwd=self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, expected)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(os.listdir(self.home), [])

    def test_exampleconfig_loads_as_a_config(self):
        path = os.path.join(self.home, "config")
        with open(path, "wb") as f:
            f.write(run(["--exampleconfig"], env=self.env).stdout)
        r = subprocess.run([CONFIG_DUMP, "--ini", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        loaded = json.loads(r.stdout)
        self.assertIs(loaded["varimesh"]["enable_transport"], False)
        self.assertIs(loaded["varimesh"]["shared_instance"], True)
        self.assertEqual(loaded["varimesh"]["loglevel"], 4)
        self.assertEqual(list(loaded["interfaces"]), ["Default Interface"])
        auto = loaded["interfaces"]["Default Interface"]
        self.assertEqual((auto["type"], auto["enabled"]), ("AutoInterface", True))

    def test_exit_statuses(self):
        cases = [
            (["--help"], 0, "Varimesh network daemon"),
            (["--version"], 0, "-nightly."),
            (["-V"], 0, "-nightly."),
            (["--no-such-option"], 2, ""),
            (["-c"], 2, ""),
            (["stray"], 2, ""),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = run(args, env=self.env, cwd=self.home)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, (r.stdout + r.stderr).decode())
                self.assertEqual(os.listdir(self.home), [])

    def test_texts_outside_the_log_reach_the_terminal_escaped(self):
        # A terminal title sequence and a screen clear in an interface name
        # and in an argument: stderr must show them escaped, never raw.
        config_dir = os.path.join(self.home, "cfg")
        os.mkdir(config_dir)
        with open(os.path.join(config_dir, "config"), "wb") as f:
            f.write(b"[varimesh]\n  share_instance = No\n[interfaces]\n"
                    b"  [[n\x1b]0;T\x07]]\n    type = TCPServerInterface\n"
                    b"    enabled = yes\n    listen_ip = 127.0.0.1\n    listen_port = notaport\n")
        cases = [
            (["-c", config_dir], 1, "interface 'n\\x1b]0;T\\x07'"),
            (["--no-such\x1b[2J"], 2, "--no-such\\x1b[2J"),
        ]
        for args, status, shown in cases:
            with self.subTest(args=args):
                r = run(args, env=self.env, cwd=self.home)
                self.assertEqual(r.returncode, status, r.stderr)
                err = r.stderr.decode()
                self.assertIn(shown, err)
                self.assertEqual([c for c in err if ord(c) < 0x20 and c not in "\n\t"], [])

    def test_version_line(self):
        r = run(["--version"], env=self.env)
        line = r.stdout.decode().strip()
        self.assertRegex(line, r"^qnsd \d+\.\d+\.\d+-[0-9A-Za-z.]+-nightly\.\d{8}-[0-9a-f]{7} \([0-9a-f]{40}\)$")


if __name__ == "__main__":
    unittest.main()
