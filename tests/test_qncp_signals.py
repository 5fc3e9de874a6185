"""How every mode of qncp ends on a signal, and what a listener keeps and frees when it does."""

import os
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
        listener, dest = self.listener("-v", "-s", out, wrap=on_tmpfs(out, 64))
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
                    start = len(listener.lines)
                    before = os.statvfs(mounted)
                    sender = Lines(["--config", self.b_dir, "-i", key, "-C", source, dest], self.env)
                    self.running.append(sender)
                    listener.wait(r"^Segment 2/\d+ received", timeout=120, start=start)
                    self.assertLess(os.statvfs(mounted).f_bfree, before.f_bfree, "nothing was written")
                    sender.proc.send_signal(sig)
                    stopped = time.monotonic()
                    self.assertEqual(sender.finish(), 1, sender.text())
                    self.assertEqual(sender.text().splitlines()[-1], f"Interrupted by {sig.name}")
                    # Told at once, or, right after the one before, counted
                    # and told once the thinned line's window is over.
                    try:
                        at, _ = listener.wait(r"^Transfer cancelled by the sender: (\d of 9 segments received|"
                                              r"1 more since the last report)$", timeout=10, start=start)
                    except AssertionError:
                        shed += 1
                        continue
                    self.assertLess(at - stopped, 5, listener.text())
                    while os.statvfs(mounted).f_bfree != before.f_bfree and time.monotonic() < stopped + 5:
                        time.sleep(0.05)
                    self.assertEqual(os.statvfs(mounted).f_bfree, before.f_bfree,
                                     "the partial file still holds space")
                    if shed == 0:
                        self.assertEqual(os.listdir(mounted), [])
                    break
                else:
                    self.fail(f"the listener was never told of a sender's interrupt: {listener.text()}")
        # Ready for the next transfer.
        self.send(key, source, dest)
        listener.wait(re.escape(os.path.join(out, "big.bin")))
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
        for sig in (signal.SIGINT, signal.SIGTERM):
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

        for sig in (signal.SIGINT, signal.SIGTERM):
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


class SignalsNamedTemporary(Signals):
    """The tests of received files once more with the named temporary
    forced, on the sending and fetching side as on the listener's."""

    RELEVANT = {
        "test_interrupt_ends_every_mode_through_its_own_way_out",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env = dict(cls.env, **FORCE_NAMED)

    def setUp(self):
        if self._testMethodName not in self.RELEVANT:
            self.skipTest("no received file, or both namings within")
        super().setUp()


if __name__ == "__main__":
    unittest.main(verbosity=2)
