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

    def identified_link(self, dest, name):
        """A client on B with an identified link to the listener, and the link."""
        sender, public_key = self.reaching_client(dest, name)
        link = step_ok(self, sender, "link", dest, public_key)["link"]
        sender.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
        step_ok(self, sender, "identify", identity_file(self.path()))
        return sender, link

    def test_nothing_is_left_behind_on_fuse_nor_with_the_named_temporary(self):
        # FUSE (bindfs here, sshfs alike) has no unnamed files, and keeps a
        # removed file that is still open under a hidden name, which kept
        # the private directories from going; tmpfs, with the named
        # temporary forced, drops such a name at once. The directory is
        # listed as it is, hidden names included.
        kinds = []
        refused = bindfs_refused()
        if refused:
            print(f"not on FUSE: {refused}", file=sys.stderr)
        else:
            kinds.append("fuse")
        refused = tmpfs_refused()
        if refused:
            print(f"not on tmpfs: {refused}", file=sys.stderr)
        else:
            kinds.append("tmpfs")
        if not kinds:
            self.skipTest("neither a FUSE file system nor a tmpfs can be mounted here")
        big = self.path("big.bin")
        write_random(big, 3 * 1048576 + 7)
        for kind in kinds:
            # SIGHUP: the terminal closed, the ssh session dropped.
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(kind=kind, signal=sig.name):
                    out = self.path(f"out-{kind}-{sig.name}")
                    os.makedirs(out)
                    if kind == "fuse":
                        source = self.path(f"disk-{kind}-{sig.name}")
                        os.makedirs(source)
                        listener, dest = self.listener("-v", "-s", out, wrap=on_bindfs(out, source))
                        seen = source
                    else:
                        listener, dest = self.listener("-v", "-s", out, wrap=on_tmpfs(out, 64),
                                                       env=dict(self.env, **FORCE_NAMED))
                        seen = f"/proc/{listener.pid}/root{out}"
                    # Its check of the directory at start-up, which left
                    # nothing for its own clean-up of killed listeners either.
                    self.assertEqual(os.listdir(seen), [])
                    self.assertNotRegex(listener.text(), r"(?m)^(Removed|Left) ")
                    # A file of that name is there already: kept, and the
                    # received one beside it.
                    with open(os.path.join(seen, "big.bin"), "wb") as f:
                        f.write(b"keep me")
                    sender, link = self.identified_link(dest, f"sender-{kind}-{sig.name}")
                    step_ok(self, sender, "offer", big, "name=big.bin", link)
                    _, line = listener.wait(r"^Received: ")
                    self.assertIn(f"{os.path.join(out, 'big.bin.1')} ", line)
                    self.assertEqual(sorted(os.listdir(seen)), ["big.bin", "big.bin.1"])
                    subprocess.run(["cmp", big, os.path.join(seen, "big.bin.1")], check=True)
                    with open(os.path.join(seen, "big.bin"), "rb") as f:
                        self.assertEqual(f.read(), b"keep me")

                    # Cancelled by its sender part-way.
                    start = len(listener.lines)
                    step_ok(self, sender, "offer", big, "name=dropped.bin", link)
                    listener.wait(r"^Segment 1/4 received", start=start)
                    step_ok(self, sender, "closelink", link)
                    listener.wait(r"^Link closed", start=start)
                    self.assertEqual(sorted(os.listdir(seen)), ["big.bin", "big.bin.1"])

                    # And one the listener is ended in by the signal.
                    sender.stop()
                    self.clients.remove(sender)
                    sender, link = self.identified_link(dest, f"sender-{kind}-{sig.name}-2")
                    start = len(listener.lines)
                    step_ok(self, sender, "offer", big, "name=interrupted.bin", link)
                    listener.wait(r"^Segment 1/4 received", start=start)
                    status = listener.stop(sig)
                    if kind == "fuse":
                        left = os.listdir(seen)
                    else:
                        # What the tmpfs held once the listener had ended
                        # (its log lines come the same way).
                        left = [line for line in listener.proc_stdout.splitlines()
                                if not re.match(r"\d{4}-\d\d-\d\dT", line)]
                    self.assertEqual((status, sorted(left)), (0, ["big.bin", "big.bin.1"]), listener.text())
                    sender.stop()
                    self.clients.remove(sender)

    def test_a_killed_listeners_temporaries_go_with_the_next_and_a_running_ones_stay(self):
        out = self.path("out")
        os.makedirs(out)
        named = dict(self.env, **FORCE_NAMED)
        big = self.path("big.bin")
        write_random(big, 8 * 1048576 + 7)
        private = re.compile(r"^\.qncp-[0-9a-f]{16}$")

        killed, dest = self.listener_as("killed", "-v", "-s", out, env=named)
        sender, link = self.identified_link(dest, "to-killed")
        step_ok(self, sender, "offer", big, "name=killed.bin", link)
        killed.wait(r"^Segment 2/9 received")
        os.kill(killed.pid, signal.SIGKILL)
        killed.finish()
        sender.stop()
        self.clients.remove(sender)
        left = os.listdir(out)
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], private)
        inside = os.listdir(os.path.join(out, left[0]))
        self.assertEqual(len(inside), 1, inside)
        self.assertRegex(inside[0], r"^\.qncp-[0-9a-f]{16}\.part$")
        partial = os.lstat(os.path.join(out, left[0], inside[0]))
        self.assertGreaterEqual(partial.st_size, 1048576)
        freed = partial.st_blocks * 512
        # Untouched for longer than a running listener ever leaves them.
        old = time.time() - 16 * 60
        for path in (os.path.join(out, left[0], inside[0]), os.path.join(out, left[0])):
            os.utime(path, (old, old), follow_symlinks=False)

        # The next listener there clears it, and says so in one line.
        running, dest = self.listener_as("running", "-v", "-s", out, env=named)
        removed = [line for line in running.text().splitlines() if line.startswith(("Removed ", "Left "))]
        self.assertEqual(removed, [f"Removed 1 temporary directory left in {out} by listeners that ended: "
                                   f"1 partial file, {freed / 1048576:.1f}MB freed"], running.text())
        self.assertEqual(os.listdir(out), [])

        # One whose listener runs is held: a third listener starting there
        # while the transfer is under way (its sender stopped) leaves it.
        sender, link = self.identified_link(dest, "to-running")
        step_ok(self, sender, "offer", big, "name=held.bin", link)
        running.wait(r"^Segment 1/9 received")
        os.kill(sender.proc.pid, signal.SIGSTOP)
        try:
            self.assertNotIn("Received: ", running.text())
            held = os.listdir(out)
            self.assertEqual(len(held), 1, held)
            self.assertRegex(held[0], private)
            third, _ = self.listener_as("third", "-v", "-s", out, env=named)
            self.assertEqual(os.listdir(out), held)
            self.assertEqual(len(os.listdir(os.path.join(out, held[0]))), 1)
        finally:
            os.kill(sender.proc.pid, signal.SIGCONT)
        running.wait(re.escape(f"Received: {os.path.join(out, 'held.bin')} "))
        subprocess.run(["cmp", big, os.path.join(out, "held.bin")], check=True)
        self.assertEqual(os.listdir(out), ["held.bin"])
        self.assertEqual(third.stop(), 0)
        self.assertNotRegex(third.text(), r"(?m)^(Removed|Left) ")
        self.assertEqual(running.stop(), 0)

    def test_a_listener_reaching_the_directory_through_another_mount_takes_no_live_transfer(self):
        # A FUSE mount that does not forward locks (bindfs by default, sshfs)
        # keeps them per mount: a listener on another mount of the same
        # directory takes every lock the first holds. The first on a bindfs
        # mount and the second on another, or the first on the directory
        # itself (its temporary named, as on FUSE) and the second on a
        # bindfs view of it.
        refused = bindfs_refused()
        if refused:
            self.skipTest(refused)
        big = self.path("big.bin")
        write_random(big, 40 << 20)
        key, _ = self.identity("sender")
        for first_on in ("bindfs", "plain"):
            with self.subTest(first=first_on):
                disk = self.path(f"disk-{first_on}")
                os.makedirs(disk)
                if first_on == "bindfs":
                    out = self.path(f"first-{first_on}")
                    os.makedirs(out)
                    first, dest = self.listener_as(f"first-{first_on}", "-v", "-s", out,
                                                   wrap=on_bindfs(out, disk))
                else:
                    out = disk
                    first, dest = self.listener_as(f"first-{first_on}", "-v", "-s", out,
                                                   env=dict(self.env, **FORCE_NAMED))
                sender = Lines(["--config", self.b_dir, "-i", key, "-C", big, dest], self.env)
                self.running.append(sender)
                # Once the first's partial file holds a few MiB.
                part = None
                end = time.monotonic() + 120
                while time.monotonic() < end:
                    found = [os.path.join(root, name) for root, _, names in os.walk(disk) for name in names
                             if name.endswith(".part")]
                    if found and os.lstat(found[0]).st_size >= 3 << 20:
                        part = found[0]
                        break
                    time.sleep(0.02)
                self.assertIsNotNone(part, first.text())
                # Its sender held meanwhile, so that the transfer is surely
                # under way while the second starts.
                os.kill(sender.pid, signal.SIGSTOP)
                try:
                    view = self.path(f"second-{first_on}")
                    os.makedirs(view)
                    second, _ = self.listener_as(f"second-{first_on}", "-v", "-s", view, wrap=on_bindfs(view, disk))
                    self.assertTrue(os.path.exists(part), "the live partial file was removed")
                finally:
                    os.kill(sender.pid, signal.SIGCONT)
                told = [line for line in second.text().splitlines() if line.startswith(("Removed ", "Left "))]
                self.assertEqual(told, [f"Left {os.path.join(view, os.path.basename(os.path.dirname(part)))} as it "
                                        "is: it changed less than 15 minutes ago, so a listener may still be writing "
                                        "there"], second.text())
                self.assertEqual(sender.finish(), 0, sender.text())
                first.wait(re.escape(f"Received: {os.path.join(out, 'big.bin')} "))
                subprocess.run(["cmp", big, os.path.join(disk, "big.bin")], check=True)
                self.assertEqual(os.listdir(disk), ["big.bin"])
                self.assertEqual(second.stop(), 0, second.text())
                self.assertEqual(first.stop(), 0, first.text())

    def test_a_file_that_cannot_be_placed_is_never_proved(self):
        # Its sender is told it was refused, never "copied": a sync that
        # fails (as on a failing disk, through the test seam) in either
        # naming, or a rename that fails (a directory where -O would
        # replace the file).
        key, _ = self.identity("sender")
        source = self.path("x.bin")
        write_random(source, 3000)
        sync_fails = {"QNCP_TEST_FAIL_BACKGROUND_SYNC": "1"}
        cases = (("sync", sync_fails, (), "Failed to write temp file: {out}: Input/output error (os error 5)"),
                 ("sync-named", dict(sync_fails, **FORCE_NAMED), (),
                  "Failed to write temp file: {out}: Input/output error (os error 5)"),
                 ("rename", {}, ("-O",), "Failed to rename temp file: {out}/x.bin: Is a directory (os error 21)"))
        for name, extra, args, error in cases:
            with self.subTest(case=name):
                out = self.path(f"out-{name}")
                os.makedirs(out)
                if name == "rename":
                    os.makedirs(os.path.join(out, "x.bin", "inside"))
                listener, dest = self.listener_as(f"listener-{name}", "-s", out, *args,
                                                  env=dict(self.env, **extra))
                done = self.send(key, source, dest, expect=1)
                self.assertEqual(done.stderr.splitlines()[-1],
                                 "The transfer failed: the remote rejected the transfer", done.stderr)
                self.assertNotIn("copied", done.stderr)
                listener.wait(re.escape("Error saving file: " + error.format(out=out)))
                self.assertEqual(os.listdir(out), ["x.bin"] if name == "rename" else [])
                self.assertEqual(listener.stop(), 0)

    def test_a_save_directory_that_hides_who_may_enter_is_refused(self):
        # A FUSE mount that shows every file open to all, or another user's:
        # the private directory made there cannot be told from one an
        # attacker put in its place, so nothing is saved there at all.
        refused = bindfs_refused()
        if refused:
            self.skipTest(refused)
        key, _ = self.identity("listener")
        for n, options in enumerate((("--perms=a+rwx",), ("--force-user=65534",))):
            with self.subTest(options=options):
                with open("/proc/self/uid_map") as f:
                    every_user = f.read().split() == ["0", "0", "4294967295"]
                if "--force-user=65534" in options and not every_user:
                    self.skipTest("only root of the whole system makes a FUSE mount show another owner")
                out = self.path(f"out-{n}")
                source = self.path(f"disk-{n}")
                os.makedirs(out)
                os.makedirs(source)
                listener = Lines(["--config", self.a_dir, "-l", "-i", key, "-s", out], self.env,
                                 wrap=on_bindfs(out, source, *options))
                self.running.append(listener)
                _, line = listener.wait(r"^(qncp listening on|cannot save files in)")
                status = listener.stop() if line.startswith("qncp listening on") else listener.finish(timeout=30)
                self.assertEqual(status, 1, listener.text())
                self.assertEqual(listener.lines[-1][1],
                                 f"cannot save files in {out}: the file system there does not show the owner or "
                                 "mode that qncp needs to keep its temporary files private")
                self.assertEqual(os.listdir(source), [])


# The tests of received files once more with the named temporary forced.
FilesNamedTemporary = with_named_temporary(Files, {
    "test_a_directory_that_cannot_hold_the_file_refuses_the_offer",
    "test_a_failed_write_ends_the_transfer_and_says_why",
    "test_link_planted_under_the_incoming_name",
})


if __name__ == "__main__":
    unittest.main(verbosity=2)
