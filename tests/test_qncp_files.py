"""The files a listener makes: its save directory, its temporaries in both namings, failed writes,
attackers in a shared directory, and nothing left behind."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qncp_harness import *  # noqa: E402,F401,F403


class Files(TwoDaemons):
    def test_save_directory_is_made_or_refused_by_name(self):
        # The README's example: -s names a directory that is not there yet.
        incoming = self.path("home", "incoming")
        listener, dest = self.listener("-s", incoming)
        self.assertEqual(stat.S_IMODE(os.stat(incoming).st_mode), 0o700)
        key, _ = self.identity("sender")
        source = self.path("notes.txt")
        write_random(source, 3000)
        done = self.send(key, source, dest)
        self.assertIn(f"{source} copied to {dest}", done.stderr)
        listener.wait(re.escape(os.path.join(incoming, "notes.txt")))
        subprocess.run(["cmp", source, os.path.join(incoming, "notes.txt")], check=True)
        self.assertEqual(os.listdir(incoming), ["notes.txt"])
        listener.stop()

        plain = self.path("plain")
        write_random(plain, 10)
        key, _ = self.identity("refused")
        # Paths that cannot hold a file whoever runs the listener (a file in
        # the way, a directory under a file, /proc); the reason /proc gives
        # depends on the kernel.
        for given, error in ((plain, f"save directory {plain} is not a directory"),
                             (os.path.join(plain, "sub"),
                              f"cannot use save directory {plain}/sub: Not a directory (os error 20)"),
                             ("/proc", "cannot save files in /proc: ")):
            with self.subTest(given=given):
                done = self.run_qncp(self.a_dir, "-l", "-i", key, "-s", given, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertTrue(done.stderr.splitlines()[-1].startswith(error), done.stderr)
                self.assertNotIn("qncp listening on", done.stderr)

    def test_a_directory_that_cannot_hold_the_file_refuses_the_offer(self):
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-s", out)
        # Gone once the listener serves, and a file in its place: no file can
        # be made there, whoever runs the listener.
        os.rmdir(out)
        write_random(out, 10)
        key, _ = self.identity("sender")
        source = self.path("notes.txt")
        write_random(source, 3000)
        done = self.send(key, source, dest, expect=1)
        self.assertEqual(done.stderr.splitlines()[-1], "The transfer failed: the remote rejected the transfer")
        self.assertNotIn("copied", done.stderr)
        listener.wait(re.escape(f"Transfer rejected: Failed to write temp file: {out}: Not a directory (os error 20)"))

        # A peer that offers again and again costs about a line a second;
        # every refusal is told, written or counted.
        sender = self.linked_sender(dest)
        offers = 30
        for n in range(1, offers + 1):
            step_ok(self, sender, "offer", source, "name=again.txt")
            sender.wait_event("ResourceFailed", count=n, timeout=30, where=lambda e: e["outgoing"])
        time.sleep(1.2)
        step_ok(self, sender, "offer", source, "name=again.txt")
        # Counted ones are told with the next line, or in a line of their
        # own once their second is over.
        held = re.compile(r"^Transfer rejected: (\d+) more since the last report$")
        rejected = re.compile(r"^Transfer rejected: .*?(?: \((\d+) more since the last report\))?$")

        def count(line):
            if m := held.match(line):
                return int(m.group(1))
            return 1 + int(rejected.match(line).group(1) or 0)

        def told():
            found = [(at, line) for at, line in listener.lines if rejected.match(line)]
            return found, sum(count(line) for _, line in found)

        # The sender's offer and its one retry, the flood, the last offer.
        refusals = 2 + offers + 1
        end = time.monotonic() + 30
        while told()[1] < refusals and time.monotonic() < end:
            time.sleep(0.05)
        found, total = told()
        self.assertEqual(total, refusals, listener.text())
        # A line opens a window of a second; the count held in it is told
        # with the next line or in one of its own when the window ends.
        span = found[-1][0] - found[0][0]
        opening = [line for _, line in found if not held.match(line)]
        self.assertLessEqual(len(opening), 1 + span, listener.text())
        self.assertLessEqual(len(found) - len(opening), len(opening), listener.text())
        self.assertTrue(os.path.isfile(out))
        listener.stop()

    def test_a_shared_directory_offers_no_temporary_to_swap(self):
        # World-writable and not sticky: any user may rename or replace what
        # is in it. An attacker swaps every name but the final one for a
        # link or a FIFO as soon as it shows.
        shared = self.path("shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"keep me")
        seen = []
        stop = threading.Event()

        def attacker():
            while not stop.is_set():
                for name in os.listdir(shared):
                    if name == "big.bin" or name in seen:
                        continue
                    seen.append(name)
                    where = os.path.join(shared, name)
                    try:
                        os.unlink(where)
                        if len(seen) % 2:
                            os.symlink(target, where)
                        else:
                            os.mkfifo(where)
                    except OSError:
                        pass
                time.sleep(0.001)

        listener, dest = self.listener("-v", "-s", shared)
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 3 * 1048576 + 7)
        watching = threading.Thread(target=attacker, daemon=True)
        watching.start()
        try:
            self.send(key, source, dest)
            listener.wait(re.escape(os.path.join(shared, "big.bin")))
        finally:
            stop.set()
            watching.join(timeout=10)
        # The transfer ran in four segments while the attacker looked.
        self.assertIn("Segment 3/4 received", listener.text())
        self.assertEqual(seen, [])
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(shared, "big.bin")).st_mode))
        subprocess.run(["cmp", source, os.path.join(shared, "big.bin")], check=True)
        self.assertEqual(os.listdir(shared), ["big.bin"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        listener.stop()

    def test_a_failed_write_ends_the_transfer_and_says_why(self):
        out = self.path("out")
        os.makedirs(out)
        # Writes past 1.5 MiB fail as on a full disk: the second segment of
        # four fails part-way.
        limit = 3 << 19
        wrap = ["/usr/bin/python3", "-c",
                "import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit})); os.execv(sys.argv[1], sys.argv[1:])"]
        listener, dest = self.listener("-s", out, wrap=wrap)
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 3 * 1048576 + 7)
        done = self.send(key, source, dest, "-C", expect=1)
        self.assertEqual(done.stderr.splitlines()[-1], "The transfer failed: the remote rejected the transfer")
        self.assertNotIn("copied", done.stderr)
        why = f"Failed to write temp file: {out}: File too large (os error 27)"
        listener.wait(re.escape(f"Error saving file: {why}"))
        # The segment that could not be written is refused in place of its
        # proof: the sender offers none after it.
        self.assertNotIn("segment 3/4", listener.text())
        self.assertNotIn("belongs to no transfer", listener.text())
        self.assertEqual(os.listdir(out), [])
        listener.stop()

    def test_a_last_segment_that_cannot_be_kept_is_never_proved(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        key, _ = self.identity("sender")
        segment = 0xFFFFF
        # (file size, the listener's file size limit): the only segment, and
        # the last of two, fail part-way, as on a full disk.
        cases = ((200_000, 100_000), (segment + 8, segment + 4))
        for size, limit in cases:
            with self.subTest(size=size):
                out = self.path(f"out-{size}")
                os.makedirs(out)
                limited = ["/usr/bin/python3", "-c",
                           "import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                           f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit})); "
                           "os.execv(sys.argv[1], sys.argv[1:])"]
                listener, dest = self.listener("-s", out, wrap=[*on_tmpfs(out, 64), *limited])
                mounted = f"/proc/{listener.pid}/root{out}"
                before = os.statvfs(mounted)
                source = self.path(f"last-{size}.bin")
                write_random(source, size)
                done = self.send(key, source, dest, "-C", expect=1)
                self.assertEqual(done.stderr.splitlines()[-1],
                                 "The transfer failed: the remote rejected the transfer", done.stderr)
                self.assertNotIn("copied", done.stderr)
                listener.wait(re.escape(f"Error saving file: Failed to write temp file: {out}: "
                                        "File too large (os error 27)"))
                self.assertEqual(os.listdir(mounted), [])
                after = os.statvfs(mounted)
                self.assertEqual(after.f_bfree, before.f_bfree, "the partial file still holds space")
                self.assertEqual(listener.stop(), 0)

    def test_link_planted_under_the_incoming_name(self):
        out = self.path("out")
        os.makedirs(out)
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"keep me")
        os.symlink(target, os.path.join(out, "planted.bin"))
        listener, dest = self.listener("-s", out)
        key, _ = self.identity("sender")
        source = self.path("planted.bin")
        write_random(source, 4096)
        self.send(key, source, dest)
        listener.wait("planted.bin.1")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        subprocess.run(["cmp", source, os.path.join(out, "planted.bin.1")], check=True)
        listener.stop()

    def test_nothing_is_left_behind_on_a_file_system_of_its_own(self):
        # What the file system holds tells, not only the names in the
        # directory: a partial file without a name, or a private directory
        # left behind, still takes an inode and blocks.
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        small = self.path("small.bin")
        big = self.path("big.bin")
        write_random(small, 5000)
        write_random(big, 3 * 1048576 + 7)
        for named in (False, True):
            with self.subTest(named=named):
                out = self.path(f"out-{named}")
                os.makedirs(out)
                env = dict(self.env, **FORCE_NAMED) if named else self.env
                listener, dest = self.listener("-v", "-s", out, wrap=on_tmpfs(out, 64), env=env)
                # The listener's view of its own mount.
                seen = f"/proc/{listener.pid}/root{out}"
                before = used(seen)
                sender, public_key = self.reaching_client(dest, f"sender-{named}")
                link = step_ok(self, sender, "link", dest, public_key)["link"]
                sender.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
                step_ok(self, sender, "identify", identity_file(self.path()))
                for n, (source, name) in enumerate(((small, "small.bin"), (small, "small.bin"), (big, "big.bin"))):
                    step_ok(self, sender, "offer", source, f"name={name}", link)
                    sender.wait_event("ResourceCompleted", count=n + 1, timeout=60, where=lambda e: e["outgoing"])
                listener.wait_count(r"^Received: ", 3)
                self.assertEqual(sorted(os.listdir(seen)), ["big.bin", "small.bin", "small.bin.1"])
                subprocess.run(["cmp", big, os.path.join(seen, "big.bin")], check=True)
                for name in os.listdir(seen):
                    os.unlink(os.path.join(seen, name))
                self.assertEqual(used(seen), before)

                # A transfer dropped part-way, its link closed: its partial
                # file goes at once.
                start = len(listener.lines)
                step_ok(self, sender, "offer", big, "name=dropped.bin", link)
                listener.wait(r"^Segment 1/4 received", start=start)
                step_ok(self, sender, "closelink", link)
                listener.wait(r"^Link closed", start=start)
                self.assertEqual((os.listdir(seen), used(seen)), ([], before))

                # And one the listener is interrupted in.
                link = step_ok(self, sender, "link", dest, public_key)["link"]
                sender.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
                step_ok(self, sender, "identify", identity_file(self.path()))
                start = len(listener.lines)
                step_ok(self, sender, "offer", big, "name=interrupted.bin", link)
                listener.wait(r"^Segment 1/4 received", start=start)
                signalled = time.monotonic()
                self.assertEqual(listener.stop(), 0, listener.text())
                self.assertLess(time.monotonic() - signalled, 10, listener.text())
                # What the tmpfs held when the listener had ended (its log
                # lines go there too).
                left = [line for line in listener.proc_stdout.splitlines() if not re.match(r"\d{4}-\d\d-\d\dT", line)]
                self.assertEqual(left, [], listener.proc_stdout)
                sender.stop()
                self.clients.remove(sender)

    def test_a_shared_directory_gives_an_attacker_no_name_that_is_placed(self):
        # World-writable and not sticky, with the named temporary forced:
        # an attacker swaps every name but the final ones, in a tight loop,
        # with a link, a FIFO and a regular file of someone else's. No
        # transfer places any of them, and a refusal says why.
        shared = self.path("shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"keep me")
        decoys = self.path("decoys")
        os.makedirs(decoys)
        foreign = os.path.join(decoys, "foreign")
        with open(foreign, "wb") as f:
            f.write(b"foreign")
        try:
            os.chown(foreign, 65534, 65534)
        except OSError:
            pass  # one user only in this namespace: a file not written by qncp still
        os.symlink(target, os.path.join(decoys, "link"))
        os.mkfifo(os.path.join(decoys, "fifo"))
        # In the shared directory too, so that an exchange stays within it.
        kinds = []
        for name in ("foreign", "link", "fifo"):
            os.rename(os.path.join(decoys, name), os.path.join(shared, f"decoy-{name}"))
            kinds.append(os.path.join(shared, f"decoy-{name}"))
        final = re.compile(r"^x\.bin(\.\d+)?$")
        swaps = [0]
        stop = threading.Event()

        def attacker():
            end = time.monotonic() + 120
            while not stop.is_set() and time.monotonic() < end and swaps[0] < 5_000_000:
                for name in os.listdir(shared):
                    if final.match(name) or name.startswith("decoy-"):
                        continue
                    where = os.path.join(shared, name)
                    decoy = kinds[swaps[0] % len(kinds)]
                    for _ in range(20):
                        if not exchange(where, decoy):
                            break
                        swaps[0] += 1
                        exchange(where, decoy)

        listener, dest = self.listener("-v", "-s", shared, env=dict(self.env, **FORCE_NAMED))
        source = self.path("x.bin")
        write_random(source, 400000)
        sender = self.linked_sender(dest)
        watching = threading.Thread(target=attacker, daemon=True)
        watching.start()
        transfers = 30
        try:
            for n in range(1, transfers + 1):
                step_ok(self, sender, "offer", source, "name=x.bin")
                sender.wait_event("ResourceCompleted", count=n, timeout=60, where=lambda e: e["outgoing"])
            placed = listener.wait_count(r"^(Received: |Error saving file: )", transfers, timeout=60)
        finally:
            stop.set()
            watching.join(timeout=10)
        self.assertGreater(swaps[0], 0, "the attacker never saw a name to swap")
        received = [line for line in placed if line.startswith("Received: ")]
        for line in placed:
            if not line.startswith("Received: "):
                self.assertRegex(line, r"^Error saving file: .*(no longer holds the file written|\(os error \d+\))")
        self.assertGreater(len(received), 0, placed)
        for line in received:
            saved = line.split("Received: ")[1].rsplit(" (", 1)[0]
            self.assertRegex(os.path.basename(saved), final)
            self.assertTrue(stat.S_ISREG(os.lstat(saved).st_mode), saved)
            self.assertNotEqual(os.lstat(saved).st_uid, 65534, saved)
            subprocess.run(["cmp", source, saved], check=True)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        listener.stop()


class FilesNamedTemporary(Files):
    """The tests of received files once more with the named temporary
    forced, on the sending and fetching side as on the listener's."""

    RELEVANT = {
        "test_a_directory_that_cannot_hold_the_file_refuses_the_offer",
        "test_a_failed_write_ends_the_transfer_and_says_why",
        "test_link_planted_under_the_incoming_name",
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
