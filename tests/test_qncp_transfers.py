"""Transfers between a listener and a sender on two daemons: whole files of every size, names,
allow-lists, time-outs and path waits, and the progress line on a terminal."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qncp_harness import *  # noqa: E402,F401,F403


class Transfers(TwoDaemons):
    def test_sends_files_of_every_size_whole(self):
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-s", out)
        key, _ = self.identity("sender")
        sizes = [0, 1, 431, 1048572, 1048575, 1048576, 3 * 1024 * 1024 + 7]
        for size in sizes:
            with self.subTest(size=size):
                source = self.path(f"file-{size}.bin")
                write_random(source, size)
                done = self.send(key, source, dest)
                self.assertIn(f"{source} copied to {dest}", done.stderr)
                listener.wait(re.escape(os.path.join(out, f"file-{size}.bin")))
                subprocess.run(["cmp", source, os.path.join(out, f"file-{size}.bin")], check=True)
        for size, flags in ((431, ["-C"]), (1048577, ["-C"]), (2000, ["-S"])):
            with self.subTest(size=size, flags=flags):
                source = self.path(f"extra-{size}.bin")
                write_random(source, size)
                done = self.send(key, source, dest, *flags)
                if "-S" in flags:
                    self.assertEqual(done.stderr, "")
                listener.wait(re.escape(os.path.join(out, f"extra-{size}.bin")))
                subprocess.run(["cmp", source, os.path.join(out, f"extra-{size}.bin")], check=True)
        self.assertIn("Warning: no -a given: any sender that identifies may send files", listener.text())
        self.assertEqual(listener.stop(), 0)
        self.assertIn("Shutting down", listener.text())

    def test_files_arrive_whole_both_ways_with_segment_lines(self):
        out = self.path("out")
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (out, served, fetched):
            os.makedirs(d)
        listener, dest = self.listener("-v", "-s", out, "-F", "-n", "-j", served)
        key, _ = self.identity("peer")
        for size in (0, 1, 1000000, 3 * 1048576 + 7):
            name = f"both-{size}.bin"
            write_random(os.path.join(served, name), size)
            # The segments the resource layer cuts: the metadata map and its
            # 3-byte length ride in front of the data of the first one.
            carried = size + len(name) + 11
            count = (carried - 1) // 1048575 + 1
            lines = [f"Segment {k}/{count} received ({(1048575 if k > 1 else 1048575 - len(name) - 11)} bytes)"
                     for k in range(1, count)]
            with self.subTest(size=size, direction="send"):
                start = len(listener.lines)
                self.send(key, os.path.join(served, name), dest)
                listener.wait(re.escape(os.path.join(out, name)))
                subprocess.run(["cmp", os.path.join(served, name), os.path.join(out, name)], check=True)
                got = [line for _, line in listener.lines[start:] if line.startswith("Segment ")]
                self.assertEqual(got, lines)
            with self.subTest(size=size, direction="fetch"):
                done = self.run_qncp(self.b_dir, "-f", "-v", "-i", key, "-s", fetched, os.path.join(served, name),
                                     dest)
                self.assertEqual(done.returncode, 0, done.stderr)
                subprocess.run(["cmp", os.path.join(served, name), os.path.join(fetched, name)], check=True)
                got = [line.strip("\r") for line in done.stderr.splitlines() if "Segment " in line]
                self.assertEqual(got, lines)
        self.assertEqual([n for n in os.listdir(out) + os.listdir(fetched) if n.startswith(".")], [])
        listener.stop()

    def test_long_and_foreign_names_arrive(self):
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-s", out)
        key, _ = self.identity("sender")
        for length in (240, 255):
            name = "n" * (length - 4) + ".bin"
            source = os.path.join(self.path(), name)
            write_random(source, 3000)
            with self.subTest(length=length):
                self.send(key, source, dest)
                listener.wait(re.escape(name[-20:]))
                subprocess.run(["cmp", source, os.path.join(out, name)], check=True)
        # Taken already: the counter makes it longer than the file system
        # allows, so the name before the extension gives way.
        self.send(key, os.path.join(self.path(), "n" * 251 + ".bin"), dest)
        again = "n" * 249 + ".bin.1"
        listener.wait(re.escape(again))
        self.assertTrue(os.path.isfile(os.path.join(out, again)))

        # Bytes that are no UTF-8 travel as replacement characters.
        foreign = os.path.join(os.fsencode(self.path()), b"caf\xe9.txt")
        with open(foreign, "wb") as f:
            f.write(b"latin-1 name")
        done = subprocess.run([QNCP, "--config", self.b_dir, "-i", key, foreign, dest], capture_output=True,
                              env=self.env, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        listener.wait("caf\ufffd.txt")
        with open(os.path.join(out, "caf\ufffd.txt"), "rb") as f:
            self.assertEqual(f.read(), b"latin-1 name")

        # Only another program can name a file longer than the file system
        # takes: it arrives shortened, with its extension.
        sender = self.linked_sender(dest)
        source = self.path("long-source")
        write_random(source, 5000)
        step_ok(self, sender, "offer", source, "name=" + "x" * 296 + ".dat")
        _, line = listener.wait(r"Received: .*\.dat ")
        saved = line.split("Received: ")[1].rsplit(" (", 1)[0]
        self.assertEqual(os.path.basename(saved), "x" * 251 + ".dat")
        subprocess.run(["cmp", source, saved], check=True)
        self.assertEqual([n for n in os.listdir(out) if n.startswith(".")], [])
        listener.stop()

    def test_allow_list_tears_down_other_senders(self):
        out = self.path("out")
        os.makedirs(out)
        _, other = self.identity("other")
        key, sender = self.identity("sender")
        source = self.path("doc.txt")
        write_random(source, 5000)
        listener, dest = self.listener("-s", out, "-a", other)
        done = self.send(key, source, dest, expect=1)
        self.assertIn(f"Identity {sender} not allowed, tearing down link", listener.text())
        self.assertEqual(os.listdir(out), [])
        self.assertNotIn("copied to", done.stderr)
        listener.stop()

        open_listener, dest = self.listener("-s", out, "-a", other, "-n")
        self.assertIn("Warning: -n/--no-auth overrides -a (accepting all identities)", open_listener.text())
        self.send(key, source, dest)
        open_listener.wait("doc.txt")
        subprocess.run(["cmp", source, os.path.join(out, "doc.txt")], check=True)
        open_listener.stop()

    def test_timeout_counts_from_the_offer(self):
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 2 * 1024 * 1024)
        listener, dest = self.listener("-v", "-s", self.dir)

        def timed_out_after(timeout):
            """From the "Sending" line to the timeout, with a listener that
            never completes."""
            start = len(listener.lines)
            # Uncompressed: the deadline is set once the offer is made, and
            # compressing 2 MiB first would only stretch the gap.
            sender = Lines(["--config", self.b_dir, "-i", key, "-C", "-w", timeout, source, dest], self.env)
            self.running.append(sender)
            listener.wait("Link established", start=start)
            listener.proc.send_signal(signal.SIGSTOP)
            try:
                sent_at, _ = sender.wait("^Sending ")
                self.assertEqual(sender.finish(), 1)
                timed_out_at, line = sender.wait("The transfer timed out")
                self.assertEqual(line, "The transfer timed out")
            finally:
                listener.proc.send_signal(signal.SIGCONT)
            return timed_out_at - sent_at

        # What the offer itself takes, measured here with no time to wait:
        # the gap of -w 0.5 holds that and the half second, however loaded
        # the machine (and nothing of the path and link set-up before it).
        offer = timed_out_after("0")
        gap = timed_out_after("0.5")
        self.assertGreaterEqual(gap, 0.45, (gap, offer))
        self.assertLess(gap, 0.5 + max(1.0, 4 * offer), (gap, offer))
        listener.stop()

    def test_path_answer_ends_the_path_wait(self):
        # The daemon answers a path request in about a millisecond; a sender
        # that only looks again after its 200 ms poll interval idles for
        # all of it. Each sender is a fresh client that asks again, so the
        # fastest of a few gaps tells the two apart. The link set-up that
        # follows is a round trip through both daemons and the listener,
        # more work than the path answer: the fastest of those, in the same
        # runs, tells how much the machine's load stretches such a trip.
        key, _ = self.identity("sender")
        source = self.path("small.bin")
        write_random(source, 100)
        listener, dest = self.listener("-s", self.path())
        path_gaps = []
        link_gaps = []
        for _ in range(3):
            sender = Lines(["--config", self.b_dir, "-i", key, source, dest], self.env)
            self.running.append(sender)
            asked_at, _ = sender.wait("^Path to .* requested$")
            linking_at, _ = sender.wait("^Establishing link with ")
            sending_at, _ = sender.wait("^Sending ")
            self.assertEqual(sender.finish(), 0, sender.text())
            path_gaps.append(linking_at - asked_at)
            link_gaps.append(sending_at - linking_at)
        self.assertLess(min(path_gaps), max(0.15, 2 * min(link_gaps)), (path_gaps, link_gaps))
        listener.stop()

    def test_two_clients_of_one_daemon_count_the_same_hops(self):
        # The listener and the sender both attached to daemon A, which counts
        # the listener's destination 0 hops away: the sender asks A for the
        # path, and the link's proof must come back over the hop count that
        # answer gave, or the sender warns of an asymmetry and rebalances on
        # every transfer.
        key, _ = self.identity("sender")
        source = self.path("near.bin")
        write_random(source, 1048576)
        out = self.path("near-out")
        os.makedirs(out)
        listener, dest = self.listener("-s", out)
        daemon = self.daemons[0]
        # Once A holds the path, a sender that attaches later gets the
        # listener's announce only as A's answer to its path request.
        daemon.wait_path(dest, timeout=30)
        self.assertEqual(daemon.path_rows()[dest]["hops"], 0)
        start = daemon.count()
        done = self.run_qncp(self.a_dir, "-i", key, source, dest)
        self.assertEqual(done.returncode, 0, (done.stdout, done.stderr))
        self.assertIn(f"Path to {dest} requested", done.stderr)
        self.assertIn(f"{source} copied to {dest}", done.stderr)
        listener.wait(re.escape(os.path.join(out, "near.bin")))
        subprocess.run(["cmp", source, os.path.join(out, "near.bin")], check=True)
        self.assertEqual(listener.stop(), 0)
        # The programs' log lines go to standard output, their messages to
        # standard error.
        for who, text in (("sender", done.stdout + done.stderr), ("listener", listener.proc_stdout + listener.text()),
                          ("daemon", "\n".join(daemon.all("", start)))):
            self.assertNotIn("hop asymmetry", text, who)

    def test_progress_only_on_a_terminal(self):
        key, _ = self.identity("sender")
        source = self.path("progress.bin")
        write_random(source, 600000)
        listener, dest = self.listener("-s", self.path())
        piped = self.send(key, source, dest, "-C")
        self.assertNotIn("\r", piped.stderr)
        seen = self.on_terminal([QNCP, "--config", self.b_dir, "-i", key, "-C", source, dest])
        self.assertRegex(seen.decode(errors="replace"), r"\rSending .* \.\.\. [0-9.]+[KM]?B / 585\.9KB \([0-9.]+%\)")
        listener.stop()

    def test_progress_of_a_file_in_segments_only_grows(self):
        # Sent and fetched on a terminal, a file of four segments: the
        # percentage of the whole file never falls back as a segment ends.
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        source = os.path.join(served, "segments.bin")
        write_random(source, 3 * 1048576 + 7)
        key, _ = self.identity("peer")
        listener, dest = self.listener("-s", self.path(), "-F", "-n", "-j", served)
        for mode, args, shown in (("send", [source, dest], "Sending"),
                                  ("fetch", ["-f", "-s", fetched, source, dest], "Fetching")):
            with self.subTest(mode=mode):
                seen = self.on_terminal([QNCP, "--config", self.b_dir, "-i", key, "-C", *args])
                text = seen.decode(errors="replace")
                percents = [float(p) for p in re.findall(rf"\r{shown} [^\r]* \.\.\. [0-9.]+[KM]?B / 3\.0MB \(([0-9.]+)%\)",
                                                         text)]
                self.assertGreater(len(percents), 4, text)
                self.assertEqual(percents, sorted(percents), text)
                self.assertGreater(percents[-1], 50, text)
        listener.stop()

    def test_a_compressing_sender_builds_on_a_few_threads_and_stops_them(self):
        """By default the sender tries to compress every segment, on a few builder threads while the link
        carries the segments before: a file that bzip2 cannot shorten arrives as it was, and a sender
        interrupted while its builders work exits at once."""
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-v", "-s", out)
        key, _ = self.identity("sender")
        source = self.path("noise.bin")
        write_random(source, 12 << 20)

        def builders(pid):
            count = 0
            for task in os.listdir(f"/proc/{pid}/task"):
                try:
                    with open(f"/proc/{pid}/task/{task}/comm") as f:
                        count += f.read().strip() == "quonet-segment"
                except OSError:
                    pass
            return count

        sender = Lines(["--config", self.b_dir, "-i", key, source, dest], self.env)
        self.running.append(sender)
        most = 0
        end = time.monotonic() + 300
        while sender.proc.poll() is None and time.monotonic() < end:
            try:
                most = max(most, builders(sender.pid))
            except OSError:
                break
            time.sleep(0.01)
        self.assertEqual(sender.finish(), 0, sender.text())
        listener.wait(re.escape(os.path.join(out, "noise.bin")))
        subprocess.run(["cmp", source, os.path.join(out, "noise.bin")], check=True)
        # One builder per processor the sender may run on, six at most.
        self.assertEqual(most, min(len(os.sched_getaffinity(0)), 6))

        start = len(listener.lines)
        sender = Lines(["--config", self.b_dir, "-i", key, source, dest], self.env)
        self.running.append(sender)
        listener.wait(r"^Segment 2/\d+ received", timeout=120, start=start)
        self.assertGreater(builders(sender.pid), 0, "the builders work while the transfer goes on")
        sender.proc.send_signal(signal.SIGINT)
        stopped = time.monotonic()
        self.assertEqual(sender.finish(), 1, sender.text())
        self.assertLess(time.monotonic() - stopped, 5, "the sender waited long for its builders")
        self.assertEqual(sender.text().splitlines()[-1], "Interrupted by SIGINT")

    def test_interrupt_warnings_and_argument_order(self):
        key, _ = self.identity("listener-s")
        silent = Lines(["--config", self.a_dir, "-l", "-S", "-i", key, "-b", "-1"], self.env)
        self.running.append(silent)
        silent.wait("qncp listening on")
        self.assertEqual(silent.stop(), 0)
        self.assertEqual(silent.text().splitlines()[-1], "Shutting down")

        done = self.run_qncp(self.b_dir, "-F", "-i", self.path("never.key"), "nothing.bin")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "Warning: -F/--allow-fetch only applies in listen mode (-l)\n"
                                      "destination argument required in send mode\n")
        done = self.run_qncp(self.b_dir, "-f", "-j", self.dir, "-i", self.path("never.key"))
        self.assertEqual(done.stderr, "Warning: -j/--jail only applies with -F/--allow-fetch\n"
                                      "remote file path required in fetch mode\n")
        self.assertFalse(os.path.exists(self.path("never.key")))

        done = self.run_qncp(self.path("nowhere"), "-i", self.path("never.key"), "x", "00" * 16)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "Could not connect to a running Varimesh daemon on vns/default.\n"
                                      "Start qnsd first.\n")
        done = self.run_qncp(self.b_dir, "-i", self.path("s.key"), self.path("missing"), "00" * 16)
        self.assertEqual(done.stderr.splitlines()[-1], f"file not found: {self.path('missing')}")
        done = self.run_qncp(self.b_dir, "-i", self.path("s.key"), __file__, "00" * 15)
        self.assertEqual(done.stderr.splitlines()[-1], "destination must be 32 hex characters (16 bytes), got 15")
        done = self.run_qncp(self.a_dir, "-l", "-i", self.path("s.key"), "-a", "0" * 31)
        self.assertEqual(done.stderr.splitlines()[-1], f"-a: invalid hex '{'0' * 31}': hex string has odd length")


# The tests of received files once more with the named temporary forced.
TransfersNamedTemporary = with_named_temporary(Transfers, {
    "test_files_arrive_whole_both_ways_with_segment_lines",
    "test_long_and_foreign_names_arrive",
})


class IdentityFile(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)

    def test_print_identity_creates_a_private_file_once(self):
        config = os.path.join(self.home, "fresh")
        trace = os.path.join(self.home, "trace")
        command = [QNCP, "--config", config, "-p"]
        first = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,renameat2,link,linkat", "-o", trace,
                                *command], capture_output=True, text=True,
                               env=dict(environment(self.home), ASAN_OPTIONS="detect_leaks=0"),
                               umask=0, timeout=60)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stderr, "")
        identities = os.path.join(config, "identities")
        key_file = os.path.join(identities, "qncp")
        self.assertEqual(stat.S_IMODE(os.stat(identities).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        with open(trace) as f:
            calls = f.read()
        self.assertRegex(calls, r"openat\(.*identities/qncp[^\"]*\.tmp\".*O_EXCL")
        self.assertRegex(calls, r"(RENAME_NOREPLACE|linkat?\()")
        with open(key_file, "rb") as f:
            identity, destination = identity_hashes(f.read())
        self.assertEqual(first.stdout, f"{destination}\nIdentity  : {identity}\n")
        again = subprocess.run(command, capture_output=True, text=True, env=environment(self.home), timeout=60)
        self.assertEqual(again.stdout, first.stdout)

    def test_bad_identity_file_is_left_alone(self):
        key_file = os.path.join(self.home, "short.key")
        with open(key_file, "wb") as f:
            f.write(b"\x01" * 63)
        done = subprocess.run([QNCP, "--config", self.home, "-p", "-i", key_file], capture_output=True,
                              text=True, env=environment(self.home), timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith("bad identity file: "), done.stderr)
        with open(key_file, "rb") as f:
            self.assertEqual(f.read(), b"\x01" * 63)



if __name__ == "__main__":
    unittest.main(verbosity=2)
