"""qnstest diag: the configuration with its secrets replaced (read back with
tomllib), a fake daemon speaking the RPC with Python's
multiprocessing.connection and MessagePack, the event-log tail, the output
file, and the daemon process found in a PID namespace of the test's own."""

import concurrent.futures
import hashlib
import json
import math
import multiprocessing.connection as mpc
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_qnstatus_local import STEERING_NAMES, Packed, steering  # noqa: E402

BUILD_DIR = os.environ.get("QUONET_BUILD_DIR", "build/dev")
QNSTEST = os.path.join(BUILD_DIR, "quonet_cli", "qnstest")
HEADERS = ["Versions / build", "Config", "Interfaces (configured)", "Daemon view (shared-instance RPC)", "System",
           "Recent events"]
CLOSE = object()


def diag(*args, env=None):
    return subprocess.run([QNSTEST, "diag", *args], capture_output=True, timeout=120,
                          env=dict(os.environ, NO_COLOR="1", **(env or {})))


def sections(text):
    """Section title -> its text (without the header line)."""
    parts = re.split(r"^----- (.+) -----\n", text, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def unique_instance():
    return f"diag-{os.getpid()}-{time.monotonic_ns() % 10**9}"


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def config_dir(self, config_text=None, identity=None):
        path = tempfile.mkdtemp(dir=self.dir)
        if config_text is not None:
            with open(os.path.join(path, "config"), "w") as f:
                f.write(config_text)
        if identity is not None:
            os.mkdir(os.path.join(path, "storage"))
            with open(os.path.join(path, "storage", "transport_identity"), "wb") as f:
                f.write(identity)
        return path


TOML_CONFIG = """
[varimesh]
instance_name = "from-toml"
enable_transport = false
loglevel = 5
shared_instance = true
respond_to_probes = true
flush_interval_secs = 120
remote_management_allowed = ["00112233445566778899aabbccddeeff"]
path_choice = "hops_and_loss"

[interfaces.'a "b".c']
type = "TCPServerInterface"
listen_ip = "127.0.0.1"
listen_port = 4242
passphrase = "hunter2-passphrase"
networkname = "secret-network-name"
bitrate = 10000000

[interfaces.radio]
type = "KISSInterface"
enabled = false
port = "/dev/ttyUSB7"
speed = 115200
flow_control = true
frequency = 868100000
bandwidth = 125000
spreading_factor = 9
coding_rate = 5
tx_power = -3
csma_enabled = false
airtime_limit_short = 12.5
peers = ["x", "y"]

[interfaces.plain]
type = "UDPInterface"
listen_port = 4243
forward_ip = "127.0.0.255"
forward_port = 4244
"""

INI_CONFIG = """
[varimesh]
  instance_name = from-ini
  enable_transport = No
  share_instance = Yes
  respond_to_probes = Yes

[interfaces]
  [[Secret TCP]]
    type = TCPClientInterface
    target_host = 127.0.0.1
    target_port = 4242
    passphrase = ini-passphrase-value
    networkname = ini-network-value

  [[Auto]]
    type = AutoInterface
    enabled = no
    group_id = quonet-test
    discovery_scope = link
    multicast_address_type = temporary
    devices = lo
"""

INI_EXPECTED = ({"instance_name": "from-ini", "enable_transport": False, "shared_instance": True,
                 "respond_to_probes": True},
                {"Secret TCP": {"type": "TCPClientInterface", "target_host": "127.0.0.1", "target_port": 4242,
                                "passphrase": "<redacted>", "networkname": "<redacted>"},
                 "Auto": {"type": "AutoInterface", "enabled": False, "group_id": "quonet-test",
                          "discovery_scope": "link", "multicast_address_type": "temporary", "devices": "lo"}})


class ConfigSections(Scratch):
    def bundle(self, config_text):
        out = diag("--no-rpc", "-c", self.config_dir(config_text))
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.decode()

    def check_common(self, text, secrets):
        self.assertTrue(text.startswith("===== Quonet diagnostic bundle =====\n\n"))
        self.assertTrue(text.endswith("\n\n===== end of diagnostic bundle =====\n"))
        self.assertEqual(re.findall(r"^----- (.+) -----$", text, flags=re.M), HEADERS)
        for secret in secrets:
            self.assertNotIn(secret, text)
        parts = sections(text)
        self.assertIn("(skipped: --no-rpc)\n", parts["Daemon view (shared-instance RPC)"])
        self.assertNotIn("## ", text)
        config = parts["Config"]
        self.assertIn("config file: present, parsed OK\n", config)
        block = config.split("may contain secrets):\n", 1)[1]
        return parts, tomllib.loads(block)

    def test_toml_config(self):
        text = self.bundle(TOML_CONFIG)
        parts, effective = self.check_common(text, ["hunter2-passphrase", "secret-network-name"])
        written = tomllib.loads(TOML_CONFIG)
        for key, value in written["varimesh"].items():
            self.assertEqual(effective["varimesh"][key], value, key)
        self.assertEqual(set(effective["interfaces"]), set(written["interfaces"]))
        for name, settings in written["interfaces"].items():
            for key, value in settings.items():
                expected = "<redacted>" if key in ("passphrase", "networkname") else value
                self.assertEqual(effective["interfaces"][name][key], expected, (name, key))
        self.assertEqual(parts["Interfaces (configured)"],
                         '- a "b".c\n'
                         "    type:    TCPServerInterface\n    enabled: true\n    listen: 127.0.0.1:4242\n"
                         "    ifac: configured (passphrase/networkname redacted)\n"
                         "- plain\n"
                         "    type:    UDPInterface\n    enabled: true\n    listen_port: 4243\n"
                         "    forward: 127.0.0.255:4244\n"
                         "- radio\n"
                         "    type:    KISSInterface\n    enabled: false\n    serial port: /dev/ttyUSB7\n"
                         "    serial speed: 115200\n    frequency_hz: 868100000\n    bandwidth_hz: 125000\n"
                         "    spreading_factor: 9\n    coding_rate: 5\n    tx_power_dbm: -3\n"
                         "    flow_control: true\n    csma_enabled: false\n\n")
        self.assertIn("instance name: from-toml\nRPC socket:    \\0vns/from-toml/rpc\n",
                      parts["Daemon view (shared-instance RPC)"])

    def test_ini_config(self):
        text = self.bundle(INI_CONFIG)
        parts, effective = self.check_common(text, ["ini-passphrase-value", "ini-network-value"])
        varimesh, interfaces = INI_EXPECTED
        for key, value in varimesh.items():
            self.assertEqual(effective["varimesh"][key], value, key)
        for name, settings in interfaces.items():
            for key, value in settings.items():
                self.assertEqual(effective["interfaces"][name][key], value, (name, key))
        self.assertIn("- Auto\n    type:    AutoInterface\n    enabled: false\n    group_id: quonet-test\n"
                      "    discovery_scope: link\n    multicast_address_type: temporary\n    devices: lo\n",
                      parts["Interfaces (configured)"])

    def test_missing_and_broken_config(self):
        for config_text, line in ((None, "config file: NOT present — daemon is using built-in defaults\n"),
                                  ("[varimesh]\n  instance_name = ignored\n  mgmt_announce_interval_secs = 1\n",
                                   "config file: present but FAILED to parse: configuration error: ")):
            with self.subTest(config=config_text):
                out = diag("--no-rpc", "-c", self.config_dir(config_text))
                text = out.stdout.decode()
                parts = sections(text)
                self.assertIn(line, parts["Config"])
                effective = tomllib.loads(parts["Config"].split("may contain secrets):\n", 1)[1])
                self.assertEqual(effective["interfaces"], {})
                self.assertEqual(effective["varimesh"]["instance_name"], "default")
                self.assertEqual(parts["Interfaces (configured)"], "(none configured)\n\n")
                self.assertIn("instance name: default\n", parts["Daemon view (shared-instance RPC)"])
        named = diag("--no-rpc", "--instance-name", "other", "-c", self.config_dir(TOML_CONFIG))
        self.assertIn(b"instance name: other\n", named.stdout)


class FakeDaemon:
    """A Listener on the instance's RPC socket that answers each "get" from
    `answers` (CLOSE: read the request and close without a reply)."""

    def __init__(self, instance, key, answers, connections=4):
        self.answers = answers
        self.requests = []
        self.listener = mpc.Listener("\0" + f"vns/{instance}/rpc", family="AF_UNIX", authkey=key)
        self.thread = threading.Thread(target=self.serve, args=(connections,), daemon=True)
        self.thread.start()

    def serve(self, connections):
        try:
            for _ in range(connections):
                with self.listener.accept() as conn:
                    request = msgpack.unpackb(conn.recv_bytes())
                    self.requests.append(request)
                    answer = self.answers.get(request.get("get"), CLOSE)
                    if isinstance(answer, Packed):
                        conn.send_bytes(answer)
                    elif answer is not CLOSE:
                        conn.send_bytes(msgpack.packb(answer))
        finally:
            self.listener.close()

    def join(self):
        self.thread.join(20)


def stats(uptime, interfaces=None):
    return {"transport_id": bytes.fromhex("00112233445566778899aabbccddeeff"), "transport_uptime": uptime,
            "interfaces": interfaces if interfaces is not None else [
                {"name": "tcp\x1b[31m", "type": "TCPServerInterface", "status": True, "rxb": 5, "txb": 7,
                 "peers": 2},
                {"name": "lo-auto", "type": "AutoInterface", "status": False, "rxb": 0, "txb": 9, "clients": 3}]}


LINKS = [{"link_id": "ab" * 16, "state": "ACTIVE", "destination_hash": "cd" * 16, "age": 12.0,
          "interface": "tcp"},
         {"link_id": "ef" * 16, "state": "PENDING", "destination_hash": "01" * 16, "age": 0.25,
          "interface": "tcp"}]


class WithFakeDaemon(Scratch):
    def run_against(self, answers_list):
        """One diag run per answers dict, in parallel, each against its own
        fake daemon; their daemon-view sections and the daemons."""
        identity = os.urandom(64)
        key = hashlib.sha256(identity).digest()
        config = self.config_dir(None, identity)
        runs = []
        for answers in answers_list:
            instance = unique_instance()
            daemon = FakeDaemon(instance, key, answers) if answers is not None else None
            runs.append((instance, daemon))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outs = list(pool.map(lambda run: diag("-c", config, "--instance-name", run[0]), runs))
        results = []
        for (instance, daemon), out in zip(runs, outs):
            if daemon is not None:
                daemon.join()
            self.assertEqual(out.returncode, 0, out.stderr)
            text = out.stdout.decode()
            self.assertNotIn("\x1b", text)
            self.assertIn(f"authkey:       derived from {config}/storage/transport_identity (not shown)\n", text)
            self.assertNotIn(key.hex(), text)
            self.assertNotIn(identity.hex(), text)
            results.append((sections(text)["Daemon view (shared-instance RPC)"], daemon))
        return results

    def test_uptimes_and_summaries(self):
        uptimes = [(3725, "1h 2m 5s (3725s)"), (86405, "1d 0h 0m 5s (86405s)"), (42, "42s (42s)"),
                   (-1, "? (-1s)"), (math.nan, "? (NaNs)"), (59.9, "59s (60s)")]
        answers = [{"interface_stats": stats(uptime), "path_table": [{"hash": b"\x01" * 16}] * 3, "link_count": 4,
                    "link_table": LINKS} for uptime, _ in uptimes]
        for (uptime, line), (view, daemon) in zip(uptimes, self.run_against(answers)):
            with self.subTest(uptime=uptime):
                self.assertEqual(re.findall(r"^## (\w+)$", view, flags=re.M),
                                 ["interface_stats", "path_table", "link_count", "link_table"])
                self.assertIn("## interface_stats\ntransport id: 00112233445566778899aabbccddeeff\n"
                              f"daemon uptime: {line}\ninterfaces (2):\n"
                              "  - tcp\\u{1b}[31m  type=TCPServerInterface status=up rxb=5 txb=7 peers=2\n"
                              "  - lo-auto  type=AutoInterface status=down rxb=0 txb=9 clients=3\n\nraw:\n{\n",
                              view)
                self.assertIn('"name": "tcp\\u001b[31m"', view)
                self.assertIn("## path_table\nknown paths: 3\n[\n", view)
                self.assertIn("## link_count\nrelayed links: 4\n\n", view)
                self.assertIn(f"links (2):\n  - {'ab' * 16}  state=ACTIVE  peer={'cd' * 16}  age=12s  iface=tcp\n"
                              f"  - {'ef' * 16}  state=PENDING  peer={'01' * 16}  age=0.25s  iface=tcp\n\nraw:\n",
                              view)
                self.assertEqual([r["get"] for r in daemon.requests],
                                 ["interface_stats", "path_table", "link_count", "link_table"])
                self.assertEqual(daemon.requests[1], {"get": "path_table", "max_hops": None})
                raw = view.split("## link_table\n", 1)[1].split("raw:\n", 1)[1]
                self.assertEqual(json.loads(raw), LINKS)

    def test_missing_and_mistyped_keys(self):
        answers = [
            {"interface_stats": {"transport_id": 5, "transport_uptime": "long",
                                 "interfaces": [{"name": 1, "type": None, "status": 1, "rxb": "5", "txb": 7.5,
                                                 "peers": 1.5, "clients": -3}, {}]},
             "path_table": {"not": "a list"}, "link_count": None,
             "link_table": [{"link_id": 7, "age": "old"}, {"age": True}]},
            {"interface_stats": {"interfaces": {}}, "path_table": [], "link_count": [1, 2], "link_table": {"x": 1}},
        ]
        (first, _), (second, _) = self.run_against(answers)
        self.assertIn("## interface_stats\ninterfaces (2):\n  - ?  type=? status=? rxb=0 txb=0 clients=-3\n"
                      "  - ?  type=? status=? rxb=0 txb=0\n\nraw:\n", first)
        self.assertIn("## path_table\nknown paths: 0\n", first)
        self.assertIn("## link_count\nrelayed links: null\n", first)
        self.assertIn("links (2):\n  - ?  state=?  peer=?  age=n/a  iface=\n  - ?  state=?  peer=?  age=n/a  iface=\n",
                      first)
        self.assertIn("## interface_stats\n(no `interfaces` array in response)\n", second)
        self.assertIn("## link_table\n(no link_table array in response)\n", second)
        self.assertIn('relayed links: [\n  1,\n  2\n]\n', second)

    def test_unanswered_queries_and_no_daemon(self):
        answers = [{"interface_stats": CLOSE, "path_table": [{"hash": b"x"}], "link_count": CLOSE,
                    "link_table": []}, None]
        (partial, _), (absent, _) = self.run_against(answers)
        self.assertRegex(partial, r"## interface_stats\n<unavailable: [^\n]+>\n\(is qnsd running with "
                                  r"`shared_instance = true`, and is this the right --instance-name / -c config "
                                  r"dir\?\)\n\n## path_table\nknown paths: 1\n")
        self.assertRegex(partial, r"## link_count\n<unavailable: [^\n]+>\n\n## link_table\nlinks \(0\):\n")
        self.assertEqual(absent.count("<unavailable: I/O error: "), 4)
        self.assertEqual(absent.count("(is qnsd running"), 1)
        self.assertRegex(absent, r"## link_table\n<unavailable: [^\n]+>  \(Quonet-only RPC; [^\n]+\)\n\n$")

    def test_names_that_would_steer_the_terminal_and_counts_beyond_range(self):
        interfaces = [{"name": name, "type": name, "status": True, "rxb": 2**63, "txb": 2**64 - 1}
                      for name in STEERING_NAMES]
        links = [{"link_id": name, "state": name, "destination_hash": name, "age": 1.5, "interface": name}
                 for name in STEERING_NAMES]
        # A text whose bytes are no UTF-8 makes its reply unreadable.
        unreadable = Packed(b"\x81\xaainterfaces\x91\x81\xa4name\xa7bad\xff\x1b[J")
        answers = [{"interface_stats": stats(1, interfaces), "path_table": [{"interface": n} for n in STEERING_NAMES],
                    "link_count": STEERING_NAMES[0], "link_table": links},
                   {"interface_stats": unreadable, "path_table": unreadable, "link_count": unreadable,
                    "link_table": unreadable}]
        (view, _), (refused, _) = self.run_against(answers)
        self.assertEqual(steering(view), [], view)
        self.assertIn("  - txt\\u{202e}exe.cod  type=txt\\u{202e}exe.cod status=up rxb=0 txb=0\n", view)
        self.assertEqual(view.count(" rxb=0 txb=0\n"), len(STEERING_NAMES))
        # Each raw view is JSON that gives every name back as it was sent.
        raws = re.findall(r"^raw:\n(.*?)\n\n(?:## |$)", view, flags=re.M | re.S)
        self.assertEqual([i["name"] for i in json.loads(raws[0])["interfaces"]], STEERING_NAMES)
        self.assertEqual([link["state"] for link in json.loads(raws[1])], STEERING_NAMES)
        paths = view.split("## path_table\nknown paths: 6\n", 1)[1].split("\n\n## link_count", 1)[0]
        self.assertEqual(json.loads(paths), [{"interface": n} for n in STEERING_NAMES])
        self.assertEqual(steering(refused), [], refused)
        self.assertEqual(refused.count("<unavailable: "), 4, refused)

    def test_no_identity(self):
        out = diag("-c", self.config_dir(None))
        view = sections(out.stdout.decode())["Daemon view (shared-instance RPC)"]
        self.assertRegex(view, r"\ncannot derive RPC authkey: [^\n]*storage/transport_identity: No such file or "
                               r"directory\n\(daemon queries skipped\)\n\n$")


class EventLogAndOutput(Scratch):
    def events(self, content):
        path = os.path.join(self.dir, "events.log")
        with open(path, "wb") as f:
            f.write(content)
        out = diag("--no-rpc", "-c", self.config_dir(None), "--event-log", path)
        self.assertEqual(out.returncode, 0, out.stderr)
        return path, sections(out.stdout.decode())["Recent events"]

    def test_tail(self):
        lines = [f"line {i:04d} event=X" for i in range(1, 1201)]
        long_lines = [f"{i:06d} " + "y" * (90 + i % 37) for i in range(40000)]
        cases = [
            ("LF", "\n".join(lines).encode() + b"\n", 1200, lines[700:]),
            ("CRLF without a final line end", "\r\n".join(lines).encode(), 1200, lines[700:]),
            ("bare CR stays", b"a\rb\nc\r\n\n", 3, ["a\\rb", "c", ""]),
            ("several MiB", "\n".join(long_lines).encode(), 40000, long_lines[-500:]),
            ("escape", b"plain\n\x1b[31mred\xc3\xa9\n", 2, ["plain", "\\u{1b}[31mred\u00e9"]),
            ("empty", b"", 0, []),
        ]
        for name, content, total, kept in cases:
            with self.subTest(name):
                path, text = self.events(content)
                self.assertEqual(text, f"event log: {path} (last {len(kept)} of {total} lines)\n"
                                 + "\n".join(kept) + "\n\n===== end of diagnostic bundle =====\n")

    def test_unreadable(self):
        for content in (b"ok\n\xff\xfe\n", b"ok\n\xe2\x82"):
            path, text = self.events(content)
            self.assertTrue(text.startswith(f"event log: {path} — could not read: "), text)
        missing = os.path.join(self.dir, "missing.log")
        out = diag("--no-rpc", "-c", self.config_dir(None), "--event-log", missing)
        self.assertIn(f"event log: {missing} — could not read: {os.strerror(2)}", out.stdout.decode())
        self.assertIn("No structured event-log file specified",
                      sections(diag("--no-rpc", "-c", self.config_dir(None)).stdout.decode())["Recent events"])

    def test_output_file(self):
        config = self.config_dir(TOML_CONFIG)
        target = os.path.join(self.dir, "bundle.txt")
        to_stdout = diag("--no-rpc", "-c", config)
        to_file = diag("--no-rpc", "-c", config, "--output", target)
        self.assertEqual((to_file.returncode, to_file.stdout), (0, b""))
        with open(target, "rb") as f:
            written = f.read()
        # Other tests' daemons may come and go between the two runs, and
        # with them one line ("not found") or up to three about a daemon.
        mask = re.compile(rb"^qnsd .*\n", re.M)
        self.assertEqual(mask.sub(b"", written), mask.sub(b"", to_stdout.stdout))
        self.assertEqual(to_file.stderr.decode(), f"wrote diagnostic bundle to {target} ({len(written)} bytes)\n")
        missing = diag("--no-rpc", "-c", config, "--output", os.path.join(self.dir, "no", "bundle.txt"))
        self.assertEqual((missing.returncode, missing.stdout), (1, b""))
        self.assertIn(b"Error: Os { code: 2", missing.stderr)


class DaemonProcess(unittest.TestCase):
    def test_found_in_a_pid_namespace(self):
        probe = subprocess.run(["unshare", "-n", "-p", "-f", "--mount-proc", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make PID and mount namespaces (needs root)")
        for count in (1, 2):
            with self.subTest(count=count):
                inner = subprocess.run(["unshare", "-n", "-p", "-f", "--mount-proc", "--", sys.executable,
                                        os.path.abspath(__file__), "--dummy-daemons", str(count)],
                                       capture_output=True, text=True, timeout=120)
                self.assertEqual(inner.returncode, 0, inner.stderr)
                result = json.loads(inner.stdout)
                lines = [line for line in result["system"].splitlines() if line.startswith("qnsd ")]
                if count == 1:
                    self.assertEqual(lines, [f"qnsd pid: {result['pids'][0]}", f"qnsd VmRSS: {result['rss']}",
                                             f"qnsd open fds: {result['fds']}"])
                else:
                    self.assertEqual(lines, ["qnsd pid: not found (no /proc match for an `qnsd` process — daemon "
                                             "down, running under a different name, or not visible to this user)"])
                self.assertRegex(result["system"], r"^os: linux  kernel: \S+\n")


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith(name)), "")


def dummy_daemons(count):
    """Inside fresh PID and mount namespaces: `count` copies of sleep named
    qnsd, and the System section as diag sees it."""
    scratch = tempfile.mkdtemp()
    try:
        program = os.path.join(scratch, "qnsd")
        shutil.copy("/bin/sleep", program)
        procs = [subprocess.Popen([program, "60"], stdin=subprocess.DEVNULL) for _ in range(count)]
        try:
            pid = procs[0].pid
            # Facts once the dummy sleeps: its memory no longer changes.
            deadline = time.monotonic() + 20
            while status_field(pid, "State:")[0] != "S" and time.monotonic() < deadline:
                time.sleep(0.01)
            rss = status_field(pid, "VmRSS:")
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            out = diag("--no-rpc", "-c", scratch)
            system = sections(out.stdout.decode())["System"]
            print(json.dumps({"pids": [p.pid for p in procs], "rss": rss, "fds": fds, "system": system}))
        finally:
            for proc in procs:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--dummy-daemons":
        dummy_daemons(int(sys.argv[2]))
        sys.exit(0)
    unittest.main()
