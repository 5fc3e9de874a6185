"""Senders, fetchers and listeners that ask too much: disk margins, serving caps and repeated refusals."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qncp_harness import *  # noqa: E402,F401,F403


class Floods(TwoDaemons):
    def jail_and_fetcher(self):
        """An empty jail to serve fetches from, and the identity file and
        hash of the fetcher allowed to ask."""
        served = self.path("served")
        os.makedirs(served)
        key = identity_file(self.path())
        with open(key, "rb") as f:
            fetcher_hash, _ = identity_hashes(f.read())
        return served, key, fetcher_hash

    def test_flooding_sender_is_refused_at_the_disk_margin(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        out = self.path("flood")
        os.makedirs(out)
        listener, dest = self.listener("-v", "-s", out, wrap=on_tmpfs(out, 64), env=measured(self.env))
        sender = self.linked_sender(dest)
        base = rss_kib(listener.pid)
        peak = base
        claims = 0
        start = time.monotonic()
        # A sender that claims 100000 segments of 1 MiB and, refused, claims
        # again, for 20 s, and on a machine too busy to fill the disk by then
        # until it has been refused, for at most 120 s.
        while time.monotonic() < start + 120 and (claims < 2 or time.monotonic() < start + 20):
            failed = [e for e in sender.events if e["event"] == "ResourceFailed" and e["outgoing"]]
            if len(failed) == claims:
                if claims:
                    self.assertEqual(failed[-1]["error"], "RejectedByRemote")
                step_ok(self, sender, "claim", 100000, "name=flood.bin")
                claims += 1
            peak = max(peak, rss_kib(listener.pid))
            time.sleep(0.1)
        step_ok(self, sender, "close")
        listener.wait("Link closed")
        self.assertGreater(claims, 1, "the disk margin never refused a segment")
        listener.wait(rf"Transfer rejected: not enough free space in {re.escape(out)} for segment \d+/100000")
        self.assertLess(peak - base, 8 * 1024, f"RSS {base} KiB at start, {peak} KiB at most")
        self.assertEqual(os.listdir(f"/proc/{listener.pid}/root{out}"), [], "a partial file was left")
        self.assertEqual(listener.stop(), 0)

    def test_lying_listener_is_refused_at_the_disk_margin(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        liar = self.client(self.daemons[0], "liar")
        dest = step_ok(self, liar, "register", identity_file(self.path()), "receive", "vncp")["destination"]
        step_ok(self, liar, "handle", dest, "fetch_file")
        step_ok(self, liar, "announce", dest)
        out = self.path("fetched")
        os.makedirs(out)
        key, _ = self.identity("fetcher")
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-s", out, "flood.bin", dest], measured(self.env),
                        wrap=on_tmpfs(out, 128))
        self.running.append(fetcher)
        request = liar.wait_event("RequestReceived", timeout=60)[0]
        base = rss_kib(fetcher.pid)
        peak = base
        step_ok(self, liar, "claim", 100000, "name=flood.bin", request["link"])
        step_ok(self, liar, "respond", request["link"], request["request"], "c3")
        end = time.monotonic() + 60
        while fetcher.proc.poll() is None and time.monotonic() < end:
            peak = max(peak, rss_kib(fetcher.pid))
            time.sleep(0.1)
        left = fetcher.proc.stdout.read().decode()
        self.assertEqual(fetcher.finish(), 1)
        self.assertRegex(fetcher.text().splitlines()[-1],
                         rf"^Fetch transfer refused: not enough free space in {re.escape(out)} for segment \d+/100000$")
        # Kept in memory, the 112 MiB it fetched before the disk margin would
        # all be here; on disk, a few segments in flight are, and the
        # sanitizer's allocator keeps more of them on a loaded machine (up to
        # 45 MiB seen).
        self.assertLess(peak - base, 64 * 1024, f"RSS {base} KiB at start, {peak} KiB at most")
        self.assertEqual(left, "", "a partial file was left")

    def test_refusals_a_peer_repeats_are_thinned_and_counted(self):
        # 50 offers on a link that never identified and 50 fetches the jail
        # denies: a few lines each, every refusal told, the last count in a
        # line of its own once the flood has stopped.
        served, key, fetcher_hash = self.jail_and_fetcher()
        listener, dest = self.listener("-F", "-a", fetcher_hash, "-j", served)
        client, public_key = self.reaching_client(dest, "flooder")
        offers = step_ok(self, client, "link", dest, public_key)["link"]
        fetches = step_ok(self, client, "link", dest, public_key)["link"]
        client.wait_event("LinkEstablished", 2, timeout=30, where=lambda e: e["link"] in (offers, fetches))
        step_ok(self, client, "identify", key, fetches)
        source = self.path("offered.bin")
        write_random(source, 1000)
        flood = 50
        started = time.monotonic()
        for n in range(1, flood + 1):
            step_ok(self, client, "offer", source, "name=offered.bin", offers)
            client.wait_event("ResourceFailed", count=n, timeout=30, where=lambda e: e["outgoing"])
        for _ in range(flood):
            step_ok(self, client, "request", "fetch_file", fetch_body("/etc/passwd"), 60000, fetches)
        client.wait_event("ResponseReceived", flood, timeout=60)
        flooded = time.monotonic() - started
        cases = (
            ("Transfer offered by an unidentified sender, rejecting",
             r"Transfer offered by an unidentified sender, rejecting"),
            ("Fetch denied", r"Fetch denied \(outside jail\): /etc/passwd"),
        )
        for what, line in cases:
            with self.subTest(line=what):
                shape = re.compile(rf"^(?:{line}(?: \((\d+) more since the last report\))?"
                                   rf"|{re.escape(what)}: (\d+) more since the last report)$")

                def told():
                    found = [shape.match(text) for _, text in listener.lines if shape.match(text)]
                    return found, sum(int(m.group(2)) if m.group(2) else 1 + int(m.group(1) or 0) for m in found)

                # Told within the periodic wake after the flood's last second.
                end = time.monotonic() + 10
                while told()[1] < flood and time.monotonic() < end:
                    time.sleep(0.05)
                found, total = told()
                self.assertEqual(total, flood, listener.text())
                self.assertLessEqual(len(found), 3 + 2 * flooded, listener.text())
                self.assertIsNotNone(found[-1].group(2), f"the last count is not told on its own: {found[-1].group(0)}")
        listener.stop()

    def test_a_listener_that_stops_tells_the_counts_it_holds(self):
        # Denials in a burst, the listener stopped within the second the
        # first opened: the count held is told before it exits. Where the
        # machine was so slow that the periodic wake told it first, the
        # burst is tried again on a fresh listener, a few times at most.
        served, key, fetcher_hash = self.jail_and_fetcher()
        burst = 5
        denied = re.compile(r"^Fetch denied \(outside jail\): /etc/passwd(?: \((\d+) more since the last report\))?$")
        held = re.compile(r"^Fetch denied: (\d+) more since the last report$")
        for attempt in range(3):
            listener, dest = self.listener_as(f"stopping-{attempt}", "-F", "-a", fetcher_hash, "-j", served)
            client, public_key = self.reaching_client(dest, f"denied-{attempt}")
            link = step_ok(self, client, "link", dest, public_key)["link"]
            client.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
            step_ok(self, client, "identify", key, link)
            for _ in range(burst):
                step_ok(self, client, "request", "fetch_file", fetch_body("/etc/passwd"), 60000, link)
            client.wait_event("ResponseReceived", burst, timeout=60)
            self.assertEqual(listener.stop(), 0, listener.text())
            lines = [line for _, line in listener.lines]
            total = 0
            for line in lines:
                if m := denied.match(line):
                    total += 1 + int(m.group(1) or 0)
                elif m := held.match(line):
                    total += int(m.group(1))
            self.assertEqual(total, burst, listener.text())
            told = [n for n, line in enumerate(lines) if held.match(line)]
            self.assertTrue(told, listener.text())
            if told[-1] > lines.index("Shutting down"):
                break
            client.stop()
            self.clients.remove(client)
        else:
            self.fail("the listener never stopped within the second of a denial")

    def test_fetches_over_the_serving_cap_are_told_by_the_link_closing(self):
        served = self.path("served")
        held = self.path("held")
        fetched = self.path("fetched")
        for d in (served, held, fetched):
            os.makedirs(d)
        big = os.path.join(served, "big.bin")
        write_random(big, 32 << 20)
        listener, dest = self.listener("-F", "-n", "-j", served)
        # Sixteen fetches of a big file on links of one client, which then
        # stops: the listener serves all sixteen until its timeouts end them.
        holder, public_key = self.reaching_client(dest, "holder")
        step_ok(self, holder, "save", held)
        for _ in range(16):
            link = step_ok(self, holder, "link", dest, public_key)["link"]
            holder.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
            step_ok(self, holder, "strategy", link, 1)
            step_ok(self, holder, "request", "fetch_file", fetch_body(big), 60000, link)
        listener.wait_count(rf"^Sending {re.escape(big)} ", 16)
        holder.proc.send_signal(signal.SIGSTOP)
        try:
            key, _ = self.identity("late")
            done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, big, dest, timeout=120)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertEqual(done.stderr.strip().splitlines()[-1], "Fetch failed: link closed")
            self.assertEqual(os.listdir(fetched), [])

            crowd, _ = self.reaching_client(dest, "crowd")
            links = [step_ok(self, crowd, "link", dest, public_key)["link"] for _ in range(50)]
            crowd.wait_event("LinkEstablished", 50, timeout=60, where=lambda e: e["link"] in links)
            for link in links:
                step_ok(self, crowd, "request", "fetch_file", fetch_body(big), 60000, link)
            crowd.wait_event("LinkClosed", 50, timeout=60, where=lambda e: e["link"] in links)
            # One more after a pause: its line tells how many were counted
            # since the last one.
            time.sleep(1.5)
            last = step_ok(self, crowd, "link", dest, public_key)["link"]
            crowd.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == last)
            step_ok(self, crowd, "request", "fetch_file", fetch_body(big), 60000, last)
            crowd.wait_event("LinkClosed", timeout=30, where=lambda e: e["link"] == last)
        finally:
            holder.proc.send_signal(signal.SIGCONT)
        # 52 refusals: a few lines, the rest counted in them.
        listener.wait_count("fetches are being served already.* more since the last report", 1, timeout=10)
        lines = [line for _, line in listener.lines if "fetches are being served already" in line]
        held_back = []
        for line in lines:
            told = re.fullmatch(r"Fetch error: 16 fetches are being served already"
                                r"(?: \((\d+) more since the last report\))?", line)
            # Or the count held once the second is over, told on its own.
            alone = re.fullmatch(r"Fetch error: 16 fetches are being served already: (\d+) more since the last report",
                                 line)
            self.assertTrue(told or alone, line)
            held_back.append(int(alone.group(1)) - 1 if alone else int(told.group(1) or 0))
        self.assertLess(len(lines), 26, lines)
        self.assertEqual(len(lines) + sum(held_back), 52, lines)
        listener.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
