"""Fetches from a listener with -F: streaming, the jail, files that change and listeners that fall silent."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qncp_harness import *  # noqa: E402,F401,F403


class Fetch(TwoDaemons):
    def test_fetch_of_a_sparse_2_gib_file_streams_it(self):
        served = self.path("served")
        os.makedirs(served)
        big = os.path.join(served, "sparse.bin")
        with open(big, "wb") as f:
            f.truncate(2 << 30)
        fetched = self.path("fetched")
        os.makedirs(fetched)
        key, _ = self.identity("fetcher")
        listener, dest = self.listener("-F", "-n", "-j", served, env=measured(self.env))
        base = rss_kib(listener.pid)
        peak = base
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-s", fetched, big, dest], self.env)
        self.running.append(fetcher)
        while fetcher.proc.poll() is None:
            peak = max(peak, rss_kib(listener.pid))
            time.sleep(0.1)
        self.assertEqual(fetcher.finish(), 0, fetcher.text())
        self.assertLess(peak - base, 64 * 1024, f"RSS {base} KiB at start, {peak} KiB at most")
        digests = []
        for path in (big, os.path.join(fetched, "sparse.bin")):
            h = hashlib.sha256()
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    h.update(chunk)
            digests.append(h.hexdigest())
        self.assertEqual(digests[0], digests[1])
        listener.stop()

    def test_fetch_stays_inside_the_jail(self):
        served = self.path("served")
        jail = os.path.join(served, "jail")
        os.makedirs(os.path.join(jail, "sub"))
        inside = os.path.join(jail, "sub", "inside.bin")
        write_random(inside, 70000)
        write_random(os.path.join(served, "outside"), 10)
        os.symlink(os.path.join(served, "outside"), os.path.join(jail, "link-out"))
        fetched = self.path("fetched")
        os.makedirs(fetched)
        key, fetcher = self.identity("fetcher")
        listener, dest = self.listener("-F", "-a", fetcher, "-j", jail, "-v", cwd=served)
        self.assertIn(f"Fetch jail: {os.path.realpath(jail)}", listener.text())

        for remote in ("jail/sub/inside.bin", inside):
            with self.subTest(remote=remote):
                done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, "-O", remote, dest)
                self.assertEqual(done.returncode, 0, done.stderr)
                subprocess.run(["cmp", inside, os.path.join(fetched, "inside.bin")], check=True)
        cases = [
            ("jail/../outside", "Fetch failed: not allowed by remote"),
            (os.path.join(served, "outside"), "Fetch failed: not allowed by remote"),
            ("jail/link-out", "Fetch failed: not allowed by remote"),
            ("/etc/passwd", "Fetch failed: not allowed by remote"),
            # What does not resolve cannot be in the jail; what resolves to no
            # regular file inside it is not found.
            ("jail/missing", "Fetch failed: not allowed by remote"),
            ("jail/\x1b[2Jx", "Fetch failed: not allowed by remote"),
            ("jail/sub", "Fetch failed: file not found on remote: jail/sub"),
        ]
        for remote, message in cases:
            with self.subTest(remote=remote):
                if "\x1b" in remote:
                    # Denials a second apart at least are each written; the
                    # ones closer are counted.
                    time.sleep(1.1)
                done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, remote, dest)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.strip().splitlines()[-1], message)
        self.assertEqual(sorted(os.listdir(fetched)), ["inside.bin"])
        self.assertIn("Fetch denied (not in jail): jail/\ufffd[2Jx", listener.text())
        self.assertIn("Fetch: file not found: jail/sub", listener.text())
        self.assertNotIn("\x1b", listener.text())

        stranger, _ = self.identity("stranger")
        done = self.run_qncp(self.b_dir, "-f", "-i", stranger, "-s", fetched, inside, dest)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("Fetch failed: link closed", done.stderr)
        self.assertEqual(sorted(os.listdir(fetched)), ["inside.bin"])
        listener.stop()

    def test_fetch_jail_defaults_to_the_save_directory(self):
        out = self.path("out")
        os.makedirs(out)
        write_random(os.path.join(out, "kept.bin"), 3000)
        write_random(self.path("cwd.bin"), 3000)
        fetched = self.path("fetched")
        os.makedirs(fetched)
        key, _ = self.identity("fetcher")

        refused = Lines(["--config", self.a_dir, "-l", "-F", "-i", self.identity("l0")[0]], self.env)
        self.running.append(refused)
        self.assertEqual(refused.finish(), 1)
        self.assertEqual(refused.text().splitlines()[-1], "-F/--allow-fetch needs -a IDENTITY_HASH or -n")
        self.assertNotIn("qncp listening on", refused.text())

        listener, dest = self.listener("-F", "-n", "-s", out, cwd=self.dir)
        done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, os.path.join(out, "kept.bin"), dest)
        self.assertEqual(done.returncode, 0, done.stderr)
        subprocess.run(["cmp", os.path.join(out, "kept.bin"), os.path.join(fetched, "kept.bin")], check=True)
        done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, "cwd.bin", dest)
        self.assertEqual(done.stderr.strip().splitlines()[-1], "Fetch failed: not allowed by remote")
        missing = os.path.join(out, "missing.bin")
        done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, missing, dest)
        self.assertEqual(done.stderr.strip().splitlines()[-1], f"Fetch failed: file not found on remote: {missing}")
        listener.stop()

    def test_fetch_of_a_file_that_shrinks_fails_at_once(self):
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        big = os.path.join(served, "shrinks.bin")
        write_random(big, 24 << 20)
        key, _ = self.identity("fetcher")
        listener, dest = self.listener("-F", "-n", "-j", served, cwd=served)
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, big, dest], self.env)
        self.running.append(fetcher)
        fetcher.wait(r"^Segment 1/\d+ received", timeout=120)
        os.truncate(big, 100_000)
        # Ended by the listener closing the link at once, not by a timeout
        # of the fetcher's (which would say so) nor never.
        self.assertEqual(fetcher.finish(timeout=120), 1, fetcher.text())
        self.assertEqual(fetcher.text().splitlines()[-1], "Fetch failed: link closed during transfer")
        listener.wait(rf"^Fetch error: cannot read {re.escape(big)}: the file shrank below the {24 << 20} bytes "
                      "it had when the fetch began$")
        self.assertEqual(partials(fetched) + partials(served), [])
        listener.stop()

    def test_fetch_ends_when_the_listener_falls_silent(self):
        # A listener that says the file follows and sends nothing: past the
        # time its own timeouts would have kept a transfer going, none can
        # come, and the fetcher ends.
        liar = self.client(self.daemons[0], "liar")
        dest = step_ok(self, liar, "register", identity_file(self.path()), "receive", "vncp")["destination"]
        step_ok(self, liar, "handle", dest, "fetch_file")
        step_ok(self, liar, "announce", dest)
        key, _ = self.identity("fetcher")
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-s", self.path(), "never.bin", dest], self.env)
        self.running.append(fetcher)
        request = liar.wait_event("RequestReceived", timeout=60)[0]
        step_ok(self, liar, "respond", request["link"], request["request"], "c3")
        self.assertEqual(fetcher.finish(timeout=180), 1, fetcher.text())
        self.assertEqual(fetcher.text().splitlines()[-1], "Fetch transfer failed: Timeout (resource transfer timed out)")

    def test_fetch_ends_when_the_listener_falls_silent_between_segments(self):
        # A listener whose next segment never comes while its link stays
        # alive: no segment is under way, so none of the node's own
        # timeouts runs, and only the fetcher's bound on the gap ends the
        # wait, within that bound.
        liar = self.client(self.daemons[0], "stalling")
        dest = step_ok(self, liar, "register", identity_file(self.path()), "receive", "vncp")["destination"]
        step_ok(self, liar, "handle", dest, "fetch_file")
        step_ok(self, liar, "announce", dest)
        key, _ = self.identity("fetcher")
        fetched = self.path("fetched-stalled")
        os.makedirs(fetched)
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, "stalled.bin", dest], self.env)
        self.running.append(fetcher)
        request = liar.wait_event("RequestReceived", timeout=60)[0]
        step_ok(self, liar, "respond", request["link"], request["request"], "c3")
        step_ok(self, liar, "stall", 3, "name=stalled.bin", request["link"])
        segment_at, _ = fetcher.wait(r"^Segment 1/3 received", timeout=60)
        self.assertEqual(fetcher.finish(timeout=GAP_BOUND + 30), 1, fetcher.text())
        ended_at, last = fetcher.lines[-1]
        self.assertEqual(last, "Fetch transfer failed: Timeout (resource transfer timed out)", fetcher.text())
        self.assertLess(ended_at - segment_at, GAP_BOUND, fetcher.text())
        self.assertEqual(partials(fetched), [])

        # The listener itself stopped (SIGSTOP) once the first of four
        # segments is in: its link goes stale, and the fetcher ends within
        # the same bound.
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        big = os.path.join(served, "gap.bin")
        write_random(big, 3 * 1048576 + 7)
        key, _ = self.identity("fetcher")
        listener, dest = self.listener("-F", "-n", "-j", served)
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, big, dest], self.env)
        self.running.append(fetcher)
        fetcher.wait(r"^Segment 1/4 received", timeout=120)
        listener.proc.send_signal(signal.SIGSTOP)
        stopped_at = time.monotonic()
        try:
            self.assertEqual(fetcher.finish(timeout=GAP_BOUND + 30), 1, fetcher.text())
            ended_at, last = fetcher.lines[-1]
        finally:
            listener.proc.send_signal(signal.SIGCONT)
        # Segment 2 is built while segment 1 is in flight, so its
        # advertisement may have left before the stop: that segment then
        # ends with the link as well.
        self.assertIn(last, ("Fetch transfer failed: Timeout (resource transfer timed out)",
                             "Fetch transfer failed: LinkClosed (link closed during resource transfer)",
                             "Fetch failed: link closed during transfer"), fetcher.text())
        self.assertNotIn("Segment 2/4", fetcher.text())
        self.assertLess(ended_at - stopped_at, GAP_BOUND, fetcher.text())
        self.assertEqual(partials(fetched), [])
        listener.stop()


# The tests of received files once more with the named temporary forced.
FetchNamedTemporary = with_named_temporary(Fetch, {
    "test_fetch_of_a_file_that_shrinks_fails_at_once",
})


if __name__ == "__main__":
    unittest.main(verbosity=2)
