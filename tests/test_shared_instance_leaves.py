"""Programs attached to a daemon are leaves of it. Two real qnsd in a network
namespace of the test's own, joined over TCP on its loopback; ten
client_node programs attached to the first, one to the second. The first
hears the second's announces only from the second, never echoed by its
programs; a program's own destination is reachable from the second; across
kill -9 restarts of the first, and while the second is down, no path of the
first leads into a program for a destination that program did not announce,
even when a program sends the announces it was handed back; after each
restart the first link to the second's probe destination comes up within
3 s."""

import multiprocessing.connection as mpc
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interface_harness import Deframer, free_port, hdlc_frame  # noqa: E402
from netns_harness import QNSD, Client, Daemon, LoggedProcess, abstract_listening, enter_namespaces  # noqa: E402
from netns_harness import identity_file  # noqa: E402
import test_client_node as attached  # noqa: E402

PROGRAMS = 10
# A program's echo came at once (up to 0.5 s of jitter) and once more about
# 5 s later: watching this long after an announce sees both.
ECHO_WINDOW = 6.5
RESTARTS = 5
PEER_DOWN = 20.0
LINK_BOUND = 3.0

PROBE_LINE = re.compile(r"Probe responder at <([0-9a-f]{32})> active")


class Restartable(Daemon):
    """A daemon that can be killed and started again on its directory."""

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)
        self.close_pipes()

    def start_again(self):
        LoggedProcess.__init__(self, [QNSD, "--config", self.dir])
        end = time.monotonic() + 30
        while not abstract_listening(f"vns/{self.instance}") or not abstract_listening(f"vns/{self.instance}/rpc"):
            if time.monotonic() > end or self.proc.poll() is not None:
                raise AssertionError(f"qnsd did not come up again: {self.log[-10:]}")
            time.sleep(0.02)

    # One request keyed from the daemon's stored identity.
    rpc = attached.Daemon.rpc

    def path_rows(self):
        return {row["hash"].hex(): row for row in self.rpc({"get": "path_table", "max_hops": None})}

    def probe(self):
        return PROBE_LINE.search(self.wait_log("Probe responder at")[0]).group(1)


class PathWatch:
    """Reads the first daemon's path table every 100 ms in the background and
    keeps every row that leads into a program for a destination it did not
    announce itself (its own ones only at 0 hops)."""

    def __init__(self, daemon, own):
        self.daemon = daemon
        self.own = own
        self.bad = []
        self.reads = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.1):
            try:
                rows = self.daemon.path_rows()
            except (OSError, EOFError, mpc.AuthenticationError):
                continue  # restarting
            self.reads += 1
            for dest, row in rows.items():
                if row["interface"].startswith("Local[") and (dest not in self.own or row["hops"] != 0):
                    self.bad.append((time.monotonic(), dest, row["interface"], row["hops"]))

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        return self.bad


class Echoer:
    """A program as attached programs used to be: on the shared-instance
    socket, it keeps every announce the daemon hands it and can send them
    all back."""

    def __init__(self, instance):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"\0vns/{instance}")
        self.lock = threading.Lock()
        self.announces = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        deframer = Deframer()
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            for frame in deframer.push(data):
                if len(frame) < 19 or frame[0] & 0x03 != 1:
                    continue
                at = 18 if frame[0] & 0x40 else 2
                with self.lock:
                    self.announces.setdefault(frame[at:at + 16].hex(), []).append(frame)

    def held(self, dest):
        with self.lock:
            return list(self.announces.get(dest, []))

    def send_back(self, dests):
        for dest in dests:
            for frame in self.held(dest):
                self.sock.sendall(hdlc_frame(frame))

    def close(self):
        self.sock.close()


class Leaves(unittest.TestCase):
    """The tests share the daemons and programs; the one that takes the
    second daemon down sorts last."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.started = []
        try:
            cls.build()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def build(cls):
        port = free_port()
        varimesh = "enable_transport = Yes\nrespond_to_probes = Yes\n"
        cls.second = cls.keep(Restartable(
            "leaves-second", varimesh=varimesh, loglevel=4,
            interfaces=("  [[Peer]]\n    type = TCPServerInterface\n    enabled = yes\n"
                        f"    listen_ip = 127.0.0.1\n    listen_port = {port}\n")))
        cls.first = cls.keep(Restartable(
            "leaves-first", varimesh=varimesh, loglevel=6,
            interfaces=("  [[Peer]]\n    type = TCPClientInterface\n    enabled = yes\n"
                        f"    target_host = 127.0.0.1\n    target_port = {port}\n")))
        cls.first.wait_log(": connected to 127.0.0.1", timeout=30)
        with ThreadPoolExecutor(PROGRAMS) as pool:
            cls.programs = [cls.keep(c) for c in pool.map(lambda _: Client(cls.first), range(PROGRAMS))]
        cls.remote = cls.keep(Client(cls.second))
        cls.own = {}
        for i, program in enumerate(cls.programs[:2]):
            directory = os.path.join(cls.scratch, f"own-{i}")
            os.makedirs(directory)
            dest = program.step("register", identity_file(directory), f"own{i}")["destination"]
            assert program.step("announce", dest) == {"result": "ok"}
            cls.own[dest] = program
        cls.probe_first = cls.first.probe()
        cls.probe_second = cls.second.probe()

    @classmethod
    def keep(cls, item):
        cls.started.append(item)
        return item

    @classmethod
    def tearDownClass(cls):
        for item in reversed(cls.started):
            item.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def announce_from_remote(self, aspect):
        directory = tempfile.mkdtemp(dir=self.scratch)
        dest = self.remote.step("register", identity_file(directory), aspect)["destination"]
        self.assertEqual(self.remote.step("announce", dest), {"result": "ok"})
        return dest

    def test_announces_of_the_second_come_only_from_the_second(self):
        # Built without a configuration, whose default routes.
        for program in self.programs:
            program.wait_log("Node started with 0 interface(s), transport disabled")
        start = len(self.first.log)
        dest = self.announce_from_remote("heard")
        for program in self.programs:
            program.wait_event(lambda e: e["event"] == "AnnounceReceived" and e["destination"] == dest, timeout=20)
        time.sleep(ECHO_WINDOW)
        arrivals = {}
        for line in self.first.log[start:]:
            found = re.search(r"PKT_RX .*iface=(\S+) type=Announce dst=" + dest, line)
            if found:
                arrivals[found.group(1)] = arrivals.get(found.group(1), 0) + 1
        self.assertEqual([iface for iface in arrivals if iface.startswith("Local[")], [], arrivals)
        self.assertEqual(len(arrivals), 1, arrivals)
        self.assertEqual([line for line in self.first.log[start:] if "passed back by a local client" in line], [])

    def test_a_program_destination_is_reachable_from_the_second(self):
        dest, program = next(iter(self.own.items()))
        end = time.monotonic() + 20
        while True:
            rows = self.second.path_rows()
            if dest in rows and self.probe_first in rows:
                break
            if time.monotonic() > end:
                # The first's own probe announce may have gone out before the
                # TCP link was up: ask for it.
                self.fail(f"the second daemon has no path to the program's destination: {sorted(rows)}")
            if self.probe_first not in rows:
                self.remote.step("path", self.probe_first)
            time.sleep(0.2)
        # The first passes its program's announce on as it came, at 0 hops:
        # the second counts it as far away as the first's own.
        self.assertEqual(rows[dest]["hops"], rows[self.probe_first]["hops"], rows)
        key = self.remote.wait_event(lambda e: e["event"] == "AnnounceReceived" and e["destination"] == dest,
                                     timeout=20)["public_key"][64:]
        links = len([e for e in self.remote.events if e["event"] == "LinkEstablished"])
        self.assertEqual(self.remote.step("link", dest, key)["result"], "ok")
        self.remote.wait_event(lambda e: e["event"] == "LinkEstablished"
                               and len([x for x in self.remote.events if x["event"] == "LinkEstablished"]) > links,
                               timeout=20)
        self.assertEqual(self.remote.step("close"), {"result": "ok"})

    def test_kill_restarts_route_nothing_into_programs(self):
        watch = PathWatch(self.first, set(self.own))
        timings = []
        try:
            for cycle in range(RESTARTS):
                # A program asks for a path to one destination at most every
                # 20 s: each restart has a linker of its own.
                linker = self.programs[-1 - cycle]
                reconnects = len([line for line in linker.log if "reconnected to the shared instance" in line])
                self.first.kill()
                killed = time.monotonic()
                self.first.start_again()
                self.first.wait_log(": connected to 127.0.0.1", timeout=30)
                end = time.monotonic() + 30
                while len([line for line in linker.log if "reconnected to the shared instance" in line]) <= reconnects:
                    self.assertLess(time.monotonic(), end, "the program did not come back")
                    time.sleep(0.02)
                ready = time.monotonic()
                seen = len(linker.events)
                self.assertEqual(linker.step("path", self.probe_second), {"result": "ok"})
                announce = self.wait_new(linker, seen, lambda e: e["event"] == "AnnounceReceived"
                                         and e["destination"] == self.probe_second)
                answered = time.monotonic()
                self.assertEqual(linker.step("link", self.probe_second, announce["public_key"][64:])["result"], "ok")
                self.wait_new(linker, seen, lambda e: e["event"] == "LinkEstablished")
                linked = time.monotonic()
                timings.append((round(ready - killed, 2), round(answered - ready, 2), round(linked - ready, 2)))
                self.assertLessEqual(linked - ready, LINK_BOUND, f"cycle {cycle}: {timings}")
                self.assertEqual(linker.step("close"), {"result": "ok"})
                left = killed + ECHO_WINDOW - time.monotonic()
                if left > 0:
                    time.sleep(left)
        finally:
            bad = watch.stop()
        print(f"restarts (back after kill, path, link; s): {timings}; path table read {watch.reads} times",
              file=sys.stderr)
        self.assertGreater(watch.reads, RESTARTS * 10)
        self.assertEqual(bad, [])

    def test_peer_down_leaves_no_path_into_programs(self):
        echoer = Echoer(self.first.instance)
        watch = None
        try:
            dest = self.announce_from_remote("down")
            end = time.monotonic() + 20
            while not echoer.held(dest):
                self.assertLess(time.monotonic(), end, "the daemon handed the new program no announce")
                time.sleep(0.05)
            rows = self.first.path_rows()
            self.assertIn(dest, rows)
            tcp = rows[dest]["interface"]
            self.assertFalse(tcp.startswith("Local["), tcp)
            lost = len([line for line in self.first.log if ": connection lost" in line])
            self.second.kill()
            end = time.monotonic() + 20
            while len([line for line in self.first.log if ": connection lost" in line]) <= lost:
                self.assertLess(time.monotonic(), end, "the first daemon never noticed the second was gone")
                time.sleep(0.02)
            watch = PathWatch(self.first, set(self.own))
            # What programs used to do: their copies, and their answers for
            # the destinations they had heard of.
            echoer.send_back([dest, self.probe_second])
            self.assertEqual(self.programs[0].step("path", dest), {"result": "ok"})
            time.sleep(PEER_DOWN / 2)
            echoer.send_back([dest, self.probe_second])
            time.sleep(PEER_DOWN / 2)
            bad = watch.stop()
            refused = [line for line in self.first.log if "passed back by a local client" in line and dest in line]
            self.assertTrue(refused, "the copies sent back never reached the daemon")
            print(f"peer down: {len(echoer.held(dest))} copies sent back twice, {len(refused)} refused; "
                  f"path table read {watch.reads} times", file=sys.stderr)
            rows = self.first.path_rows()
            for gone in (dest, self.probe_second):
                if gone in rows:
                    self.assertEqual(rows[gone]["interface"], tcp, rows[gone])
            self.assertEqual(bad, [])
            self.assertGreater(watch.reads, PEER_DOWN * 2)
        finally:
            if watch:
                watch.stop()
            echoer.close()

    def wait_new(self, program, seen, match, timeout=LINK_BOUND + 10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for item in program.events[seen:]:
                if match(item):
                    return item
            time.sleep(0.01)
        raise AssertionError(f"no matching event; last events: {program.events[-5:]}")


if __name__ == "__main__":
    enter_namespaces()
    unittest.main(verbosity=2)
