"""The event-log file of a real process, checked against its line grammar."""

import fcntl
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eventlog_grammar import GrammarError, parse_line, parse_log  # noqa: E402

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "runtime_helper")
# The helper's burst: more than twice the event queue's cap of 8192, so some
# lines are dropped however the writer's batches fall.
BURST_TICKS = 20000


def run_helper(args, env_extra, unset=(), timeout=30, **kw):
    env = {k: v for k, v in os.environ.items() if k not in unset and not k.startswith("QUONET_EVENT")}
    env.pop("QUONET_LOG", None)
    env.update(env_extra)
    return subprocess.run([HELPER] + args, env=env, capture_output=True, text=True, timeout=timeout, **kw)


class GrammarCheckerSelfTest(unittest.TestCase):
    def test_rejects_broken_lines(self):
        for bad in ["PKT_RX node=a b=1 a=2 t=1", "PKT_RX node=a x=a=b t=1", "PKT_RX node=a t=1 x=2",
                    "PKT_RX x=1 t=2", "pkt node=a t=1", "PKT_RX node=a node=b t=1",
                    "EVENT_FIELD_VIOLATION event=X field=f value_problem=blank caller=? t=1"]:
            with self.assertRaises(GrammarError, msg=bad):
                parse_line(bad)
        self.assertEqual(parse_line("X node=n a=1 t=2 t=3"), ("X", "n", [("a", "1"), ("t", "2")], 3))


class EventLogFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "events.log")

    def tearDown(self):
        self.dir.cleanup()

    def test_lines_follow_the_grammar_with_label_order_and_violations(self):
        r = run_helper(["events", "warn"], {"QUONET_EVENT_LOG": self.path, "QUONET_EVENT_NODE": "a b"})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path) as f:
            text = f.read()
        records = parse_log(text)
        kinds = [k for k, _, _, _ in records]
        self.assertEqual(kinds, ["PKT_RX", "EVENT_FIELD_VIOLATION", "PKT_DROP", "IDENTITY"])
        lines = text.split("\n")
        self.assertTrue(all(label == "a_b" for k, label, _, _ in records if k != "EVENT_FIELD_VIOLATION"))
        pkt_rx = dict(records[0][2])
        self.assertEqual([n for n, _ in records[0][2]], ["dst", "hops", "iface", "len", "ph", "type"])
        self.assertEqual(pkt_rx["iface"], "TCPInterface[Client_on_a/1.2.3.4:5]")
        # The violation names the sanitised field, comes first, and none is
        # written for the interface field.
        self.assertRegex(lines[1], r"^EVENT_FIELD_VIOLATION event=PKT_DROP field=reason value_problem=whitespace "
                                   r"caller=runtime_helper\.cpp:\d+ t=\d+$")
        self.assertEqual(dict(records[2][2]), {"hops": "0", "iface": "a_b_c", "reason": "a_b_c"})
        self.assertEqual(sum(1 for line in lines if "field=iface" in line), 0)
        # A record's own `t` is kept in its place and the time still follows.
        self.assertRegex(lines[3], r"^IDENTITY node=a_b t=9 t=\d+$")
        # The console at warn shows the sentence but not the trace record.
        self.assertIn("helper warn sentence", r.stdout)
        self.assertNotIn("PKT_RX", r.stdout)
        self.assertNotIn("IDENTITY", r.stdout)
        times = [t for _, _, _, t in records]
        self.assertEqual(times[1], times[2])
        self.assertEqual(times[:1] + times[2:], sorted(times[:1] + times[2:]))

    def test_label_defaults_to_local(self):
        r = run_helper(["events", "warn"], {"QUONET_EVENT_LOG": self.path})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path) as f:
            self.assertTrue(f.readline().startswith("PKT_RX node=local "))

    def test_sync_variable_selects_the_sink(self):
        cases = [(None, "queued"), ("0", "queued"), ("", "blocking"), ("1", "blocking")]
        for value, kind in cases:
            env = {"QUONET_EVENT_LOG": self.path}
            if value is not None:
                env["QUONET_EVENT_LOG_SYNC"] = value
            r = run_helper(["events", "warn"], env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("sink=%s\n" % kind, r.stderr, value)
        with open(self.path) as f:
            self.assertEqual(sum(1 for line in f if line.startswith("PKT_RX ")), 4)

    def test_unset_variable_means_no_event_log(self):
        r = run_helper(["events", "warn"], {})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("sink=none\n", r.stderr)

    def test_unwritable_path_gives_one_message_and_no_file(self):
        path = os.path.join(self.dir.name, "missing", "events.log")
        r = run_helper(["events", "warn", "50"], {"QUONET_EVENT_LOG": path})
        self.assertEqual(r.returncode, 0, r.stderr)
        messages = [line for line in r.stderr.splitlines() if "cannot open event log" in line]
        self.assertEqual(messages, ["QUONET_EVENT_LOG=%s: cannot open event log: No such file or directory "
                                    "\u2014 event logging disabled for this process" % path])
        self.assertFalse(os.path.exists(path))
        self.assertIn("sink=disabled\n", r.stderr)
        self.assertIn("helper warn sentence", r.stdout)

    def test_queued_lines_are_written_before_a_normal_exit(self):
        started = time.monotonic()
        r = run_helper(["events", "warn", "6000"], {"QUONET_EVENT_LOG": self.path})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - started, 10)
        with open(self.path) as f:
            records = parse_log(f.read())
        ticks = [dict(fields)["i"] for k, _, fields, _ in records if k == "HELPER_TICK"]
        self.assertEqual(ticks, [str(i) for i in range(6000)])

    def test_burst_beyond_the_queue_reports_the_dropped_total_the_census_shows(self):
        # A pipe that nobody reads yet stands for a disk slower than the
        # producer: the writer blocks and the queue fills.
        fifo = os.path.join(self.dir.name, "events.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(reader, 1031, 4096)  # F_SETPIPE_SZ: the smallest pipe
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUONET_")}
        env["QUONET_EVENT_LOG"] = fifo
        proc = subprocess.Popen([HELPER, "burst"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            census = proc.stderr.readline()
            self.assertRegex(census, r"^event_log_sink: \d+ pending lines, \d+ dropped, estimated \d+ bytes "
                                     r"\(queue cap 8192\)\n$")
            dropped = int(census.split(", ")[1].split()[0])
            self.assertGreater(dropped, 0)
            chunks = []

            def drain():
                os.set_blocking(reader, True)
                while True:
                    data = os.read(reader, 65536)
                    if not data:
                        return
                    chunks.append(data)

            t = threading.Thread(target=drain)
            t.start()
            proc.stdin.write("go\n")
            proc.stdin.flush()
            self.assertEqual(proc.wait(timeout=20), 0)
            t.join(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(reader)
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                stream.close()
        records = parse_log(b"".join(chunks).decode())
        reports = [(i, dict(f)) for i, (k, _, f, _) in enumerate(records) if k == "EVENT_LOG_DROPPED"]
        self.assertEqual(len(reports), 1)
        self.assertEqual(int(reports[0][1]["n"]), dropped)
        ticks = [int(dict(f)["i"]) for k, _, f, _ in records if k == "HELPER_TICK"]
        self.assertEqual(len(ticks), BURST_TICKS - dropped + 1)
        self.assertEqual(ticks, sorted(ticks))
        self.assertEqual(ticks[-1], BURST_TICKS)


if __name__ == "__main__":
    unittest.main()
