"""How every mode of qncp ends on a signal, and what a listener keeps and frees when it does."""

import os
import select
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qncp_harness import *  # noqa: E402,F401,F403


class Signals(TwoDaemons):
    def test_an_interrupted_sender_frees_the_listener_at_once(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        out = self.path("out")
        os.makedirs(out)
        # On a terminal: its progress line shows a segment under way.
        listener_key, _ = self.identity("listener")
        listener = OnTerminal(["--config", self.a_dir, "-l", "-v", "-i", listener_key, "-s", out], self.env,
                              wrap=on_tmpfs(out, 64))
        self.running.append(listener)
        listener.wait(rf"qncp listening on {HASH}")
        dest = re.search(rf"qncp listening on ({HASH})", listener.raw.decode()).group(1)
        mounted = f"/proc/{listener.pid}/root{out}"
        before = os.statvfs(mounted)
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 8 << 20)
        shed = 0
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                # A link's close is sent once and never acknowledged: a relay
                # whose queue the transfer keeps full may shed it, as it may
                # any frame it relays, and the listener then learns only from
                # its own timeouts. Such a run is tried again on a fresh
                # transfer, a few times at most; a sender that closes nothing
                # fails every one.
                for attempt in range(3):
                    start = len(listener.raw)
                    before = os.statvfs(mounted)
                    sender = Lines(["--config", self.b_dir, "-i", key, "-C", source, dest], self.env)
                    self.running.append(sender)
                    # The third segment under way, and held so by stopping
                    # its sender: the interrupt surely finds it in flight.
                    listener.wait(r"Segment 2/9 received[^\n]*\n[\s\S]*\rReceiving \.\.\. ", timeout=120, start=start)
                    os.kill(sender.pid, signal.SIGSTOP)
                    self.assertLess(os.statvfs(mounted).f_bfree, before.f_bfree, "nothing was written")
                    sender.proc.send_signal(sig)
                    os.kill(sender.pid, signal.SIGCONT)
                    stopped = time.monotonic()
                    self.assertEqual(sender.finish(), 1, sender.text())
                    self.assertEqual(sender.text().splitlines()[-1], f"Interrupted by {sig.name}")
                    # Told at once, or, right after the one before, counted
                    # and told once the thinned line's window is over.
                    cancelled = (r"Transfer cancelled by the sender: (\d of 9 segments received|"
                                 r"1 more since the last report)\r?\n")
                    try:
                        listener.wait(cancelled, timeout=10, start=start)
                    except AssertionError:
                        shed += 1
                        continue
                    at = time.monotonic()
                    seen = rendered(listener.raw[start:])
                    line = next(l for l in seen if re.match(r"^Transfer cancelled by the sender: ", l))
                    # Only the segments it said it received count: not the
                    # one under way when the sender gave up.
                    told = re.search(r"(\d) of 9", line)
                    if told:
                        received = [int(m.group(1)) for l in seen if (m := re.match(r"^Segment (\d+)/9 received", l))]
                        self.assertEqual((int(told.group(1)), max(received)), (2, 2), seen)
                    self.assertLess(at - stopped, 5, seen)
                    while os.statvfs(mounted).f_bfree != before.f_bfree and time.monotonic() < stopped + 5:
                        time.sleep(0.05)
                    self.assertEqual(os.statvfs(mounted).f_bfree, before.f_bfree,
                                     "the partial file still holds space")
                    if shed == 0:
                        self.assertEqual(os.listdir(mounted), [])
                    break
                else:
                    self.fail(f"the listener was never told of a sender's interrupt: {rendered(listener.raw)}")
        # Ready for the next transfer.
        start = len(listener.raw)
        self.send(key, source, dest)
        listener.wait(re.escape(os.path.join(out, "big.bin")), start=start)
        self.assertEqual(listener.stop(), 0)

    def storm_lane(self, lane, trials, rng, results):
        """Trials of one lane: a listener of its own, signalled at a random
        moment of a transfer, and what its sender was told."""
        listener_key = self.path(f"storm-{lane}-listener.key")
        sender_key = self.path(f"storm-{lane}-sender.key")
        for key in (listener_key, sender_key):
            done = self.run_qncp(self.a_dir, "-p", "-i", key)
            self.assertEqual(done.returncode, 0, done.stderr)
        span = 0.05
        for trial in range(trials):
            sig = (signal.SIGINT, signal.SIGTERM)[trial % 2]
            segmented = trial % 4 == 3
            out = self.path(f"storm-{lane}-{trial}")
            os.makedirs(out)
            source = self.path(f"storm-{lane}-{trial}.bin")
            write_random(source, 0xFFFFF + 8 if segmented else rng.randint(1, 40_000))
            listener = Lines(["--config", self.a_dir, "-l", "-v", "-i", listener_key, "-s", out], self.env)
            self.running.append(listener)
            dest = listener.wait(rf"qncp listening on {HASH}", timeout=60)[1].split()[-1]
            sender = Lines(["--config", self.b_dir, "-i", sender_key, "-C", source, dest], self.env)
            self.running.append(sender)
            if segmented:
                # Right after the first segment: the last one is on its way.
                listener.wait(r"^Segment 1/2 received", timeout=60)
                time.sleep(rng.uniform(0, 0.05))
            else:
                # Somewhere in the transfer, as long as the last one took on
                # this machine, or just after it.
                sending, _ = sender.wait(r"^Sending ", timeout=60)
                time.sleep(max(0, sending + rng.uniform(0, 1.5 * span) - time.monotonic()))
            os.kill(listener.pid, sig)
            where = f"lane {lane} trial {trial}, {sig.name}, {'2 segments' if segmented else 'small'}"
            try:
                listener.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                results.append(f"{where}: listener still running 10 s after the signal")
                listener.proc.kill()
            status = listener.finish()
            try:
                sender.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                # Still looking for a listener that is gone: told nothing.
                sender.proc.kill()
            told = sender.finish()
            copied = told == 0 and "copied to" in sender.text()
            if copied and not segmented:
                span = sender.wait(r" copied to ")[0] - sending
            with open(source, "rb") as f:
                sent = f.read()
            saved = os.path.join(out, os.path.basename(source))
            kept = False
            if os.path.exists(saved):
                with open(saved, "rb") as f:
                    kept = f.read() == sent
            if copied and not kept:
                results.append(f"{where}: told copied, file missing or different: {listener.text()!r}")
            if status != 0 or "Shutting down" not in listener.text():
                results.append(f"{where}: ended with {status}: {listener.text()!r}")
            if partials(out):
                results.append(f"{where}: left {partials(out)}")
            results.append(copied)

    def test_a_signalled_listener_never_loses_a_proved_file(self):
        # 8 lanes of 32 trials: a fault that shows in 2 % of the trials is
        # caught with a probability of 1 - 0.98^256 = 99.4 % (1 %: 92 %).
        lanes, trials = 8, 32
        seed = int.from_bytes(os.urandom(4), "big")
        rng = random.Random(seed)
        results = []
        workers = [threading.Thread(target=self.storm_lane, args=(lane, trials, random.Random(rng.getrandbits(32)),
                                                                  results)) for lane in range(lanes)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=600)
        self.assertFalse(any(w.is_alive() for w in workers), f"seed {seed}: a lane did not end")
        problems = [r for r in results if isinstance(r, str)]
        self.assertFalse(problems, "\n".join([f"seed {seed}: {len(problems)} problems", *problems]))
        self.assertEqual(len([r for r in results if isinstance(r, bool)]), lanes * trials,
                         f"seed {seed}: a lane failed early")

    def test_interrupt_ends_every_mode_through_its_own_way_out(self):
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        big = os.path.join(served, "big.bin")
        write_random(big, 8 << 20)
        key, _ = self.identity("peer")
        os.makedirs(self.path("out"))
        listener, dest = self.listener("-v", "-F", "-n", "-j", served, "-s", self.path("out"))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(mode="fetch", signal=sig.name):
                fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, big, dest], self.env)
                self.running.append(fetcher)
                fetcher.wait(r"^Segment 1/\d+ received", timeout=120)
                signalled = time.monotonic()
                fetcher.proc.send_signal(sig)
                self.assertEqual(fetcher.finish(), 1, fetcher.text())
                self.assertLess(time.monotonic() - signalled, 10, fetcher.text())
                self.assertEqual(fetcher.text().splitlines()[-1], f"Interrupted by {sig.name}", fetcher.text())
                self.assertEqual(partials(fetched), [])
            with self.subTest(mode="send", signal=sig.name):
                start = len(listener.lines)
                sender = Lines(["--config", self.b_dir, "-i", key, big, dest], self.env)
                self.running.append(sender)
                listener.wait(r"^Segment 1/\d+ received", timeout=120, start=start)
                signalled = time.monotonic()
                sender.proc.send_signal(sig)
                self.assertEqual(sender.finish(), 1, sender.text())
                self.assertLess(time.monotonic() - signalled, 10, sender.text())
                self.assertEqual(sender.text().splitlines()[-1], f"Interrupted by {sig.name}", sender.text())
        listener.stop()
        self.assertEqual(partials(self.path("out")), [])

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(mode="listen", signal=sig.name):
                out = self.path(f"out-{sig.name}")
                os.makedirs(out)
                receiver, dest = self.listener("-v", "-s", out)
                sender = Lines(["--config", self.b_dir, "-i", key, big, dest], self.env)
                self.running.append(sender)
                receiver.wait(r"^Segment 1/\d+ received", timeout=120)
                signalled = time.monotonic()
                receiver.proc.send_signal(sig)
                self.assertEqual(receiver.finish(), 0, receiver.text())
                self.assertLess(time.monotonic() - signalled, 10, receiver.text())
                self.assertEqual(receiver.text().splitlines()[-1], "Shutting down")
                self.assertEqual(partials(out), [])
                # Its transfer ends only by its own timeouts, later.
                sender.stop(signal.SIGKILL)

    def test_a_closed_output_ends_every_mode_as_a_signal_does(self):
        # The reader of standard error goes away mid-transfer: the next line
        # written finds no one, and the mode ends through its own way out,
        # its partial file removed, instead of being killed by SIGPIPE.
        served = self.path("served")
        fetched = self.path("fetched")
        out = self.path("out")
        for d in (served, fetched, out):
            os.makedirs(d)
        big = os.path.join(served, "big.bin")
        write_random(big, 8 << 20)
        key, _ = self.identity("peer")
        listener, dest = self.listener("-v", "-F", "-n", "-j", served, "-s", out)

        def closed_after(args, pattern, then=lambda seen: None):
            """Runs qncp, reads its standard error until `pattern`, closes
            it, calls `then` with what it read, and gives back its exit
            status."""
            proc = subprocess.Popen([QNCP, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, env=self.env)
            seen = ""
            end = time.monotonic() + 120
            try:
                while not re.search(pattern, seen):
                    left = end - time.monotonic()
                    if left <= 0 or not select.select([proc.stderr], [], [], left)[0]:
                        self.fail(f"nothing matching {pattern!r} in 120 s: {seen!r}")
                    chunk = os.read(proc.stderr.fileno(), 4096)
                    self.assertTrue(chunk, f"ended before {pattern!r}: {seen!r}")
                    seen += chunk.decode(errors="replace")
                proc.stderr.close()
                then(seen)
                return proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.fail(f"still running two minutes after its output closed: {seen!r}")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                if not proc.stderr.closed:
                    proc.stderr.close()

        with self.subTest(mode="fetch"):
            # Its next line is that of the first segment, written to disk.
            status = closed_after(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, big, dest],
                                  r"Remote has the file")
            self.assertEqual(status, 1)
            self.assertEqual(partials(fetched), [])
        with self.subTest(mode="send"):
            # Nothing more is written until its last line: the transfer may
            # have been told done by then, but no signal ends the program.
            status = closed_after(["--config", self.b_dir, "-i", key, "-v", big, dest], r"Sending ")
            self.assertIn(status, (0, 1))
        listener.stop()
        self.assertEqual(partials(out), [])

        with self.subTest(mode="listen"):
            receiver_key, _ = self.identity("receiver")

            def send_to(seen):
                # Its next line, of the link this sender opens, finds no
                # reader.
                receiver = re.search(rf"qncp listening on ({HASH})", seen).group(1)
                sender = Lines(["--config", self.b_dir, "-i", key, big, receiver], self.env)
                self.running.append(sender)

            status = closed_after(["--config", self.a_dir, "-l", "-v", "-i", receiver_key, "-s", out],
                                  rf"qncp listening on {HASH}", then=send_to)
            self.assertEqual(status, 0)
            self.assertEqual(partials(out), [])

    def test_a_vanished_sender_is_told_as_a_link_timeout(self):
        # Killed between two segments, the link's own timeout tells; killed
        # mid-segment, the transfer's timeouts mostly tell first. Both wait
        # at once, each with a listener of its own.
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 8 << 20)
        runs = []
        for moment in ("between segments", "mid-segment"):
            out = self.path(f"out-{moment}")
            os.makedirs(out)
            listener_key, _ = self.identity(f"listener-{moment}")
            listener = OnTerminal(["--config", self.a_dir, "-l", "-v", "-i", listener_key, "-s", out], self.env)
            self.running.append(listener)
            listener.wait(rf"qncp listening on {HASH}")
            dest = re.search(rf"qncp listening on ({HASH})", listener.raw.decode()).group(1)
            sender = Lines(["--config", self.b_dir, "-i", key, "-C", source, dest], self.env)
            self.running.append(sender)
            if moment == "between segments":
                listener.wait(r"Segment 2/9 received", timeout=120)
            else:
                listener.wait(r"Segment 2/9 received[^\n]*\n[\s\S]*\rReceiving \.\.\. ", timeout=120)
            sender.proc.kill()
            sender.finish()
            runs.append((moment, listener, out))
        for moment, listener, out in runs:
            with self.subTest(moment=moment):
                # Within the transfer's and the link's own timeouts, which on
                # loopback are well below this bound.
                listener.wait(r"Transfer [^\r\n]*\r?\n", timeout=400)
                time.sleep(1)
                self.assertEqual(listener.stop(), 0)
                text = listener.raw.decode(errors="replace")
                told = [l for l in rendered(listener.raw) if l.startswith("Transfer ")]
                # The verbose line of the failed transfer may come first; the
                # link's own end, when it comes, tells nothing more.
                told = [l for l in told if not re.match(r"^Transfer failed: [A-Za-z]+ \(", l)]
                self.assertEqual(told, ["Transfer failed: the link to the sender timed out: 2 of 9 segments received"],
                                 text)
                self.assertNotIn("cancelled", text)
                self.assertEqual(partials(out), [])

    def test_a_listener_closing_a_link_does_not_blame_the_sender(self):
        # A sender that identifies again, mid-file, as an identity the
        # allow-list does not hold has its link closed by the listener.
        allowed_key, allowed_hash = self.identity("allowed")
        other_key, other_hash = self.identity("other")
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-v", "-s", out, "-a", allowed_hash)
        sender, public_key = self.reaching_client(dest, "sender")
        link = step_ok(self, sender, "link", dest, public_key)["link"]
        sender.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
        step_ok(self, sender, "identify", allowed_key)
        listener.wait(rf"^Identity {allowed_hash} authorized$")
        source = self.path("big.bin")
        write_random(source, 8 << 20)
        step_ok(self, sender, "offer", source, "name=big.bin")
        listener.wait(r"^Segment 1/9 received", timeout=120)
        step_ok(self, sender, "identify", other_key)
        listener.wait(rf"^Identity {other_hash} not allowed, tearing down link$")
        listener.wait(r"^Link closed$")
        self.assertEqual(listener.stop(), 0)
        self.assertNotIn("Transfer cancelled", listener.text())
        self.assertNotIn("the link to the sender timed out", listener.text())
        self.assertEqual(partials(out), [])

    def last_segment_case(self, pause, second_signal):
        """A listener signalled while the last of two segments is on its way,
        its sender paused for `pause` seconds (None: until the listener
        ended) and, with `second_signal`, signalled again 0.3 s after the
        first: (listener's terminal output, its exit status, the signal's
        time, the end's time, whether the sender was told copied, the file
        that arrived)."""
        out = self.path(f"out-{pause}-{second_signal}")
        os.makedirs(out)
        key, _ = self.identity("sender")
        listener_key, _ = self.identity("listener")
        for attempt in range(3):
            source = self.path(f"two-{pause}-{second_signal}-{attempt}.bin")
            # Two whole segments, the second of them as long as the first.
            write_random(source, 2 * 1048576 - 100)
            listener = OnTerminal(["--config", self.a_dir, "-l", "-v", "-i", listener_key, "-s", out], self.env)
            self.running.append(listener)
            listener.wait(rf"qncp listening on {HASH}")
            dest = re.search(rf"qncp listening on ({HASH})", listener.raw.decode()).group(1)
            sender = Lines(["--config", self.b_dir, "-i", key, "-C", source, dest], self.env)
            self.running.append(sender)
            # Parts of the second segment are in.
            listener.wait(r"Segment 1/2 received[^\n]*\n[\s\S]*\rReceiving \.\.\. ", timeout=120)
            os.kill(sender.pid, signal.SIGSTOP)
            time.sleep(0.05)
            if b"Received: " in listener.raw:
                # The segment was faster than the pause: once more.
                os.kill(sender.pid, signal.SIGCONT)
                sender.stop(signal.SIGKILL)
                listener.stop()
                continue
            signalled = time.monotonic()
            listener.proc.send_signal(signal.SIGINT)
            if second_signal:
                time.sleep(0.3)
                listener.proc.send_signal(signal.SIGINT)
            try:
                if pause is not None:
                    time.sleep(pause)
                    os.kill(sender.pid, signal.SIGCONT)
                status = listener.finish(timeout=30)
                ended = time.monotonic()
            finally:
                os.kill(sender.pid, signal.SIGCONT)
            copied = sender.finish(timeout=120) == 0 and "copied to" in sender.text()
            saved = os.path.join(out, os.path.basename(source))
            with open(source, "rb") as f:
                whole = f.read()
            arrived = False
            if os.path.exists(saved):
                with open(saved, "rb") as f:
                    arrived = f.read() == whole
            return listener.raw, status, signalled, ended, copied, arrived
        self.fail("the last segment always arrived before the sender could be paused")

    def test_a_signalled_listener_finishes_the_last_segment_within_its_limit(self):
        # (the sender's pause, a second signal, the file saved, the line of
        # the end, the shortest and longest time from the first signal to
        # the listener's exit, its node's stop included)
        cases = (
            (0.5, False, True, None, 0.4, 4.5),
            # Well before the limit.
            (None, True, False, "Stopping at once: unfinished files dropped", 0.2, 2.8),
            (None, False, False, "Shutdown limit of 3 s reached: unfinished files dropped", 2.9, 6.0),
        )
        for pause, second_signal, saved, line, shortest, longest in cases:
            with self.subTest(pause=pause, second_signal=second_signal):
                raw, status, signalled, ended, copied, arrived = self.last_segment_case(pause, second_signal)
                text = raw.decode(errors="replace")
                shown = [l for l in rendered(raw) if l.strip()]
                self.assertEqual(status, 0, text)
                self.assertEqual(arrived, saved, text)
                self.assertEqual(copied, saved, text)
                self.assertIn("Shutting down", shown, text)
                for other in ("Stopping at once", "Shutdown limit"):
                    if line is None or not line.startswith(other):
                        self.assertNotIn(other, text)
                if line is not None:
                    self.assertEqual(shown[-1], line, text)
                else:
                    self.assertRegex(shown[-1], r"^Received: ", text)
                self.assertGreaterEqual(ended - signalled, shortest, text)
                self.assertLess(ended - signalled, longest, text)

    # (on the terminal, how its transfer ends, both ends clients of one daemon)
    TERMINAL_CASES = (
        ("send", "completed", False), ("send", "completed", True),
        ("fetch", "completed", False), ("fetch", "completed", True),
        ("listen", "completed", False), ("listen", "completed", True),
        ("send", "interrupted", False), ("fetch", "interrupted", False), ("listen", "interrupted", False),
        ("send", "cancelled", False), ("fetch", "cancelled", False), ("listen", "cancelled", False),
    )

    def test_the_terminal_is_left_with_a_clean_last_line(self):
        served = self.path("served")
        os.makedirs(served)
        key, _ = self.identity("peer")
        listener_key, _ = self.identity("listener")
        for side, ending, one_daemon in self.TERMINAL_CASES:
            with self.subTest(side=side, ending=ending, one_daemon=one_daemon):
                raw, last = self.terminal_case(served, key, listener_key, side, ending, one_daemon)
                text = raw.decode(errors="replace")
                shown = [l for l in rendered(raw) if l.strip()]
                self.assertRegex(shown[-1], f"^{last}$", text)
                # A progress line left on the screen is one of a file that
                # arrived; any other was erased by the line after it.
                for l in shown:
                    if (m := PROGRESS.search(l)):
                        self.assertEqual(m.group(1), "100.0", text)
                        self.assertEqual(l, l.rstrip(), text)
                percents = progress_percents(raw)
                self.assertTrue(percents, text)
                if ending == "completed":
                    self.assertEqual(percents[-1], 100.0, text)

    def terminal_case(self, served, key, listener_key, side, ending, one_daemon):
        """One transfer with `side` on a terminal, ended as `ending` says:
        (what the terminal got, a pattern of its last line)."""
        peer_dir = self.a_dir if one_daemon else self.b_dir
        tag = f"{side}-{ending}-{int(one_daemon)}"
        out = self.path(f"out-{tag}")
        fetched = self.path(f"fetched-{tag}")
        os.makedirs(out)
        os.makedirs(fetched)
        # Four segments; a longer file where the transfer is cut short.
        size = 3 * 1048576 + 7 if ending == "completed" else 16 << 20
        name = f"{tag}.bin"
        source = os.path.join(served, name)
        write_random(source, size)
        listener_args = ["-s", out, "-F", "-n", "-j", served]
        if side == "listen":
            listener = OnTerminal(["--config", self.a_dir, "-l", "-i", listener_key, *listener_args], self.env)
            self.running.append(listener)
            listener.wait(rf"qncp listening on {HASH}")
            dest = re.search(rf"qncp listening on ({HASH})", listener.raw.decode()).group(1)
            peer = Lines(["--config", peer_dir, "-i", key, "-C", source, dest], self.env)
            self.running.append(peer)
            term = listener
        else:
            listener, dest = self.listener(*listener_args)
            args = ["-f", "-s", fetched, source, dest] if side == "fetch" else [source, dest]
            term = OnTerminal(["--config", peer_dir, "-i", key, "-C", *args], self.env)
            self.running.append(term)
        if ending == "completed":
            if side == "listen":
                self.assertEqual(peer.finish(), 0, peer.text())
                term.wait(r"Received: ")
                self.assertEqual(term.stop(), 0)
                # The file's line stays above the one of the end.
                shown = [l for l in rendered(term.raw) if l.strip()]
                self.assertEqual(shown[-2], f"Received: {os.path.join(out, name)} ({size} bytes)", term.raw)
                return term.raw, "Shutting down"
            self.assertEqual(term.finish(), 0, term.raw)
            listener.stop()
            if side == "send":
                return term.raw, re.escape(f"{source} copied to {dest}")
            return term.raw, re.escape(f"Received: {os.path.join(fetched, name)} ({size} bytes)")
        term.wait(PROGRESS.pattern)
        if ending == "interrupted":
            term.proc.send_signal(signal.SIGINT)
            if side == "listen":
                self.assertEqual(term.finish(), 0, term.raw)
                peer.stop(signal.SIGKILL)
                return term.raw, "Shutting down"
            self.assertEqual(term.finish(), 1, term.raw)
            listener.stop()
            return term.raw, "Interrupted by SIGINT"
        if side == "listen":
            peer.stop(signal.SIGINT)
            ended = r"Transfer (cancelled by the sender|failed: the link to the sender timed out)"
            term.wait(ended, timeout=300)
            self.assertEqual(term.stop(), 0)
            # No progress of the file told as ended is drawn after its line.
            text = term.raw.decode(errors="replace")
            self.assertIsNone(PROGRESS.search(text[re.search(ended, text).end():]), text)
            return term.raw, "Shutting down"
        listener.stop()
        self.assertEqual(term.finish(), 1, term.raw)
        return term.raw, "The transfer failed.*" if side == "send" else "Fetch (transfer )?failed.*"

# The tests of received files once more with the named temporary forced.
SignalsNamedTemporary = with_named_temporary(Signals, {
    "test_interrupt_ends_every_mode_through_its_own_way_out",
})


if __name__ == "__main__":
    unittest.main(verbosity=2)
