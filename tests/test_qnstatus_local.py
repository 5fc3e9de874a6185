"""qnstatus against a fake daemon: Python's multiprocessing.connection
listener on the RPC socket, keyed from a transport identity the test writes,
answering canned MessagePack replies and recording every request. Checks
what the program prints, on which stream, and its exit status."""

import hashlib
import json
import math
import multiprocessing.connection as mpc
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest

import msgpack

BUILD_DIR = os.environ.get("QUONET_BUILD_DIR", "build/dev")
QNSTATUS = os.path.join(BUILD_DIR, "quonet_cli", "qnstatus")

ESC = "\x1b"
ALL_TABLES = ["path_table", "reverse_table", "link_table", "announce_table", "announce_cache", "tunnels",
              "local_links"]


def interface(name, **extra):
    record = {"name": name, "short_name": name, "status": True, "mode": 1, "bitrate": 10_000_000,
              "rxb": 1200, "txb": 3400, "rxs": 0.0, "txs": 0.0, "clients": None}
    record.update(extra)
    return record


def stats(*interfaces, **extra):
    record = {"interfaces": list(interfaces), "rxb": 1200, "txb": 3400, "rxs": 0.0, "txs": 0.0,
              "transport_id": b"\x01" * 16, "transport_uptime": 100.0}
    record.update(extra)
    return record


REFUSE = object()


class Packed(bytes):
    """A reply already in MessagePack, sent as it is."""


# What a remote node might call its interfaces to steer the terminal that
# shows them: C0, DEL and C1 controls, and the bidirectional controls.
STEERING_NAMES = ["TCPInterface[evil\x1b[2J\x1b]0;title\x07]", "del\x7fx", "c1\x9b31m\x85",
                  "txt\u202eexe.cod", "iso\u2066late\u2069 lre\u202a pdf\u202c", "marks\u200e\u200f\u061c"]
# Unicode's Bidi_Control characters (PropList.txt).
BIDI_CONTROL = {0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}


def steering(text, kept="\n"):
    """The characters of `text` that would steer a terminal."""
    return [c for c in text if c not in kept and (unicodedata.category(c) == "Cc" or ord(c) in BIDI_CONTROL)]


class FakeDaemon:
    """The daemon's RPC socket: `replies` maps a request's "get" to its
    answer (or to a function of the request giving it), REFUSE (or a missing
    name) closes the connection instead. Once the event `stop_after_reply`
    is set, the daemon stops after the exchange in hand."""

    def __init__(self, instance, key, replies):
        self.replies = replies
        self.requests = []
        self.lock = threading.Lock()
        self.closing = False
        self.stop_after_reply = None
        self.listener = mpc.Listener(f"\0vns/{instance}/rpc", family="AF_UNIX", authkey=key)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.closing:
            try:
                conn = self.listener.accept()
            except (OSError, mpc.AuthenticationError, EOFError):
                continue
            with conn:
                try:
                    request = msgpack.unpackb(conn.recv_bytes(), raw=False)
                except (EOFError, OSError):
                    continue
                with self.lock:
                    self.requests.append((time.monotonic(), request))
                reply = self.replies.get(request.get("get"), REFUSE)
                if callable(reply):
                    reply = reply(request)
                if isinstance(reply, Packed):
                    conn.send_bytes(reply)
                elif reply is not REFUSE:
                    conn.send_bytes(msgpack.packb(reply, use_bin_type=True))
            if self.stop_after_reply is not None and self.stop_after_reply.is_set():
                # The daemon is gone: its socket name with it.
                self.listener.close()
                return

    def asked(self, name=None):
        with self.lock:
            return [r for _, r in self.requests if name is None or r.get("get") == name]

    def times(self, name):
        with self.lock:
            return [t for t, r in self.requests if r.get("get") == name]

    def close(self):
        self.closing = True
        # Wakes the blocked accept; closing alone would leave the name bound.
        try:
            self.listener._listener._socket.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass  # stopped by itself: the socket is closed already
        self.thread.join(timeout=5)
        self.listener.close()
        self.thread.join(timeout=5)


def expected_json(value):
    """The JSON a reply converts to, computed independently: bytes as hex,
    non-finite floats as null."""
    if isinstance(value, dict):
        return {str(k): expected_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [expected_json(v) for v in value]
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def keys_in_order(pairs, seen):
    seen.append([k for k, _ in pairs])
    return dict(pairs)


class QnstatusLocal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.instance = "st" + secrets.token_hex(6)
        self.config = os.path.join(self.dir, "config_dir")
        os.makedirs(os.path.join(self.config, "storage"))
        with open(os.path.join(self.config, "config"), "w") as f:
            f.write(f"[varimesh]\n  instance_name = {self.instance}\n")
        identity = os.urandom(64)
        with open(os.path.join(self.config, "storage", "transport_identity"), "wb") as f:
            f.write(identity)
        self.key = hashlib.sha256(identity).digest()
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, replies):
        self.daemon = FakeDaemon(self.instance, self.key, replies)
        return self.daemon

    def qnstatus(self, *args, config=None, timeout=30):
        run = subprocess.run([QNSTATUS, "--config", config or self.config, *args], capture_output=True,
                             timeout=timeout, stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")

    def test_failures_to_reach_the_daemon(self):
        bare = os.path.join(self.dir, "bare")
        os.makedirs(bare)
        cases = [
            ("no transport identity", ["-a"], bare, 1,
             "No shared VNS instance available to get status from\n(cannot derive RPC authkey: "),
            ("no transport identity, -N", ["-N"], bare, 1,
             "No shared VNS instance available to get status from\n(cannot derive RPC authkey: "),
            ("a key but no listener", [], None, 2, "Could not get VNS status\n("),
            ("a key but no listener, -d", ["-d"], None, 2, "Could not get VNS status\n("),
            ("a key but no listener, -N", ["-N"], None, 2, "Could not get identity list from the daemon\n("),
        ]
        for name, args, config, status, err in cases:
            with self.subTest(name):
                code, out, stderr = self.qnstatus(*args, config=config)
                self.assertEqual(code, status, stderr)
                self.assertEqual(out, "")
                self.assertTrue(stderr.startswith(err), stderr)
                self.assertTrue(stderr.endswith(")\n"), stderr)

    def test_link_count_and_refused_tables(self):
        canned = stats(interface("TCPInterface[Server/127.0.0.1:4242]"))
        link_count_refused = "(daemon did not answer the link_count query, showing no link count: "
        cases = [
            ("link count as text", {"interface_stats": canned, "link_count": "17"}, ["-l"], True, 0, ""),
            # The report still shows; the run does not pass for a whole one.
            ("link count refused", {"interface_stats": canned}, ["-l"], False, 2, link_count_refused),
        ]
        for name, replies, args, counted, status, told in cases:
            with self.subTest(name):
                daemon = self.serve(replies)
                code, out, err = self.qnstatus(*args)
                self.assertEqual(code, status, err)
                self.assertTrue(err.startswith(told) and err.endswith(")\n") if told else err == "", err)
                self.assertIn("TCPInterface[Server/127.0.0.1:4242]", out)
                self.assertEqual(", 17 entries in link table" in out, counted, out)
                self.assertEqual([r["get"] for r in daemon.asked()], ["interface_stats", "link_count"])
                daemon.close()
                self.daemon = None

        self.serve({"interface_stats": canned})
        code, out, err = self.qnstatus("-j", "--tables")
        self.assertEqual(code, 2, err)
        self.assertEqual(err, "(daemon did not answer the transport_tables query, omitting \"transport_tables\" "
                              "from the output: " + err.split(": ", 1)[1])
        self.assertTrue(err.endswith(")\n"))
        document = json.loads(out)
        self.assertNotIn("transport_tables", document)
        self.assertEqual(document["interfaces"][0]["name"], "TCPInterface[Server/127.0.0.1:4242]")

    def test_daemon_stopped_mid_query(self):
        """The daemon answers the statistics and is gone before the next
        query: what was answered is shown, and the run fails."""
        canned = stats(interface("TCPInterface[Server/127.0.0.1:4242]"))
        cases = [
            (["-j", "--tables", "--table-rows", "all"], "(daemon did not answer the transport_tables query, "),
            (["-l"], "(daemon did not answer the link_count query, "),
        ]
        for args, told in cases:
            with self.subTest(args=args):
                stopped = threading.Event()

                def answer_then_stop(request):
                    stopped.set()
                    return canned

                daemon = self.serve({"interface_stats": answer_then_stop})
                daemon.stop_after_reply = stopped
                code, out, err = self.qnstatus(*args)
                self.assertNotEqual(code, 0, err)
                self.assertEqual(code, 2, err)
                self.assertTrue(err.startswith(told), err)
                self.assertIn("TCPInterface[Server/127.0.0.1:4242]", out)
                self.assertEqual([r["get"] for r in daemon.asked()], ["interface_stats"])
                daemon.close()
                self.daemon = None

    def test_table_rows_asked_for(self):
        daemon = self.serve({"interface_stats": stats(), "transport_tables": {"table_sizes": {"path_table": 0}}})
        cases = [
            (["--table-rows", "path_table,tunnels"], ["path_table", "tunnels"]),
            (["--table-rows", "tunnels", "--table-rows", "all"], ALL_TABLES),
            (["--table-rows", "local_links,path_table,local_links"], ["local_links", "path_table", "local_links"]),
            ([], None),
        ]
        for args, rows in cases:
            with self.subTest(args=args):
                before = len(daemon.asked("transport_tables"))
                code, out, err = self.qnstatus("-j", "--tables", *args)
                self.assertEqual((code, err), (0, ""))
                request = daemon.asked("transport_tables")[before]
                if rows is None:
                    self.assertEqual(request, {"get": "transport_tables"})
                else:
                    self.assertEqual(request, {"get": "transport_tables", "rows": rows})
                self.assertIn("transport_tables", json.loads(out))

    def test_json_equals_the_reply_converted_independently(self):
        canned = stats(interface("UDPInterface[b]", ifac_signature=b"\xff\x00\x10", rxs=float("inf"),
                                 txs=float("nan")),
                       interface("AutoInterface[a]", peers=3, noise_floor=-112.5),
                       zeta={"\u00e9": 1, "Z": 2, "a": [True, None, -7, 2**63 - 1]},
                       Alpha="x")
        self.serve({"interface_stats": canned})
        code, out, err = self.qnstatus("-j")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.endswith("}\n"))
        orders = []
        document = json.loads(out, object_pairs_hook=lambda pairs: keys_in_order(pairs, orders))
        self.maxDiff = None
        self.assertEqual(document, expected_json(canned))
        for keys in orders:
            self.assertEqual(keys, sorted(keys, key=lambda k: k.encode()), keys)

    def test_control_characters_from_the_daemon(self):
        self.serve({"interface_stats": stats(interface(f"TCPInterface[evil{ESC}[2J]"))})
        code, out, err = self.qnstatus()
        self.assertEqual((code, err), (0, ""))
        self.assertIn("TCPInterface[evil", out)
        self.assertNotIn(ESC, out)
        code, out, err = self.qnstatus("-j")
        self.assertEqual(code, 0)
        self.assertNotIn(ESC, out)
        self.assertIn("\\u001b[2J", out)

    def test_unknown_table_names_are_refused_before_asking(self):
        daemon = self.serve({"interface_stats": stats(), "transport_tables": {"table_sizes": {}}})
        cases = [(["bogus"], "bogus"), (["path_table,bogus"], "bogus"), (["tunnels", "--table-rows", "ALL"], "ALL"),
                 ([""], "")]
        for rows, named in cases:
            with self.subTest(rows=rows):
                code, out, err = self.qnstatus("-j", "--tables", "--table-rows", *rows)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertIn(f"unknown transport table: {named}", err)
        self.assertEqual(daemon.asked(), [])

    def test_names_that_would_steer_the_terminal(self):
        canned = stats(*[interface(name) for name in STEERING_NAMES])
        self.serve({"interface_stats": canned, "discovered_interfaces": [
            {"name": name, "type": name, "status": "available", "config_entry": f"[[{name}]]\n\ttype = x\u202e"}
            for name in STEERING_NAMES]})
        for args in [[], ["-a", "-A", "-P", "-t"], ["-D"], ["-d"]]:
            with self.subTest(args=args):
                code, out, err = self.qnstatus(*args)
                self.assertEqual((code, err), (0, ""))
                # The configuration entry's indent is the one tab kept.
                self.assertEqual(steering(out, kept="\n\t" if "-D" in args else "\n"), [], out)
                self.assertIn("\ufffd", out)
                self.assertIn("txt\ufffdexe.cod", out)
        code, out, err = self.qnstatus("-j")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(steering(out), [], out)
        # Escaped, not lost: a parser gets every name back as it was sent.
        run = subprocess.run([sys.executable, "-c", "import json,sys; json.dump([i['name'] for i in "
                              "json.load(sys.stdin)['interfaces']], sys.stdout)"], input=out.encode(),
                             capture_output=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout), STEERING_NAMES)
        self.assertIn("\\u202e", out)
        self.assertIn("\\u009b", out)

        # Bytes that are no UTF-8 in a text make the reply unreadable; what
        # is told of it holds none of them.
        bad = Packed(b"\x81\xaainterfaces\x91\x81\xa4name\xa7bad\xff\x1b[J")
        self.daemon.close()
        self.serve({"interface_stats": bad})
        run = subprocess.run([QNSTATUS, "--config", self.config, "-j"], capture_output=True, timeout=30,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout, b"")
        text = run.stderr.decode("utf-8")
        self.assertTrue(text.startswith("Could not get VNS status\n("), text)
        self.assertEqual(steering(text), [], text)

    def test_usage_errors(self):
        cases = [
            ["-N", "-R", "00" * 16], ["-N", "-d"], ["-N", "-D"], ["-N", "-j", "--tables"], ["-N", "-m"],
            ["--tables"], ["-j", "--tables", "-R", "00" * 16], ["-j", "--tables", "-d"], ["-j", "--tables", "-D"],
            ["--table-rows", "tunnels"], ["-a", "-a"], ["-s", "rx", "-s", "tx"], ["-w", "soon"], ["-w", "1e10"],
            ["-I", "nan"], ["-I", "2e9"], ["--bogus"], ["one", "two"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, out, err = self.qnstatus(*args)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertNotEqual(err, "")

    def test_monitor_refreshes_at_the_least_interval_and_ends_on_signal(self):
        daemon = self.serve({"interface_stats": stats(interface("TCPInterface[Server/0.0.0.0:4242]"))})
        proc = subprocess.Popen([QNSTATUS, "--config", self.config, "-m", "-I", "0.05"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while len(daemon.times("interface_stats")) < 6 and time.monotonic() < deadline:
                time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=15)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        times = daemon.times("interface_stats")
        self.assertGreaterEqual(len(times), 6)
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Each gap is the 0.2 s sleep plus one exchange; a loaded machine
        # stretches it, nothing shortens it.
        self.assertGreaterEqual(min(gaps), 0.19, gaps)
        self.assertLess(sorted(gaps)[len(gaps) // 2], 1.5, gaps)
        screens = out.decode().split(f"{ESC}[H{ESC}[2J")
        self.assertEqual(screens[0], "")
        self.assertGreaterEqual(len(screens) - 1, len(times) - 1)
        self.assertIn("TCPInterface[Server/0.0.0.0:4242]", screens[1])


if __name__ == "__main__":
    unittest.main()
