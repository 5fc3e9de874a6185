"""The daemon's start roles and its shared-instance socket under pressure,
each test in a network namespace of its own (abstract socket names and
ports belong to the namespace): AutoInterface port clashes and the
both-roles refusal stop the start before any socket exists; a served name
shows both sockets and turns a second daemon away; an attached program has
the one interface to its daemon; another user's connection is closed; and a
daemon out of descriptors neither spins nor stops serving."""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_qnsd_daemon as qd  # noqa: E402
from netns_harness import enter_new_netns  # noqa: E402

NOBODY = qd.NOBODY


def sockets_of_any_kind():
    """Every socket of the namespace that listens or is bound (Unix, TCP, UDP)."""
    out = subprocess.run(["ss", "-Haxtu"], capture_output=True, text=True, timeout=10).stdout
    return [line for line in out.splitlines() if line.strip()]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def served_by(pid, client):
    """Whether the daemon holds the accepted end of `client`'s connection."""
    inode = os.fstat(client.fileno()).st_ino
    out = subprocess.run(["ss", "-xpH"], capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        fields = line.split()
        if f"pid={pid}," in line and str(inode) in fields:
            return True
    return False


class NamespaceCase(qd.DaemonCase):
    def setUp(self):
        reason = enter_new_netns()
        if reason:
            self.skipTest(reason)
        super().setUp()

    def client(self, instance, serve=None):
        storage = tempfile.mkdtemp(dir=self.home)
        command = [qd.CLIENT, instance, storage] + ([serve] if serve else [])
        c = qd.Daemon(None, env=self.env, command=command, stdin=subprocess.PIPE)
        self.daemons.append(c)
        return c


AUTO = "  [[{name}]]\n    type = AutoInterface\n    enabled = yes\n{extra}"


class Roles(NamespaceCase):
    def test_auto_interface_port_clashes_stop_the_start_before_any_socket(self):
        cases = [
            (AUTO.format(name="First", extra="") + AUTO.format(name="Second", extra=""),
             "AutoInterface: discovery_port 29716 is used by more than one AutoInterface section; each section needs "
             "a distinct discovery_port (its unicast port 29717 would otherwise be split between sections by "
             "SO_REUSEPORT)"),
            (AUTO.format(name="First", extra="    discovery_port = 30000\n")
             + AUTO.format(name="Second", extra="    discovery_port = 30010\n"),
             "AutoInterface: data_port 42671 is used by more than one AutoInterface section; each section needs a "
             "distinct data_port (it would otherwise be split between sections by SO_REUSEPORT)"),
        ]
        for extra, text in cases:
            with self.subTest(text=text[:40]):
                n = qd.instance_name()
                d = self.start(self.config_dir(qd.config_text(n, extra)))
                while d.proc.poll() is None:
                    self.assertEqual(sockets_of_any_kind(), [])
                    time.sleep(0.005)
                self.assertEqual(d.finish(), 1)
                self.assertEqual("".join(d.err), f"qnsd: configuration error: {text}\n")
                self.assertEqual(sockets_of_any_kind(), [])
                self.assertFalse(any("Local server listening" in line for line in d.log), d.log)

    def test_served_name_second_daemon_attached_client_and_both_roles(self):
        n = qd.instance_name()
        first = self.start(self.config_dir(qd.config_text(n)))
        first.wait_for("Varimesh daemon running")
        self.assertEqual(qd.unix_listeners(first.proc.pid), {f"vns/{n}", f"vns/{n}/rpc"})

        second = self.start(self.config_dir(qd.config_text(n)))
        self.assertEqual(second.finish(), 1)
        self.assertEqual("".join(second.err),
                         f'qnsd: shared-instance name "{n}" is already served by another Varimesh daemon on this '
                         "host. Stop that daemon, or give this one a different instance_name in "
                         "its config.\n")

        other = qd.instance_name()
        third = self.start(self.config_dir(qd.config_text(other)))
        third.wait_for("Varimesh daemon running")
        self.assertEqual(qd.unix_listeners(third.proc.pid), {f"vns/{other}", f"vns/{other}/rpc"})

        # An attached program's node has exactly one interface: the daemon.
        c = self.client(n)
        c.wait_for("READY")
        self.assertEqual([line for line in c.log if line.startswith("INTERFACE ")], [f"INTERFACE LocalClient[vns/{n}]"])
        first.wait_for(f"Local client connected: Local[vns/{n}]/0 (")
        c.proc.stdin.close()
        self.assertEqual(c.finish(), 0, c.err)

        # Asked to serve and to attach at once, a node refuses before it
        # binds its name or reaches the daemon.
        served = qd.instance_name()
        both = self.client(n, serve=served)
        self.assertEqual(both.finish(), 1)
        self.assertEqual("".join(both.err),
                         "ERROR configuration error: cannot both share_instance and connect_to_shared_instance\n")
        self.assertNotIn(f"vns/{served}", qd.unix_listeners())
        time.sleep(0.2)
        self.assertFalse(any(f"Local[vns/{n}]/1" in line for line in first.log), first.log)


class SharedInstanceSocket(NamespaceCase):
    def test_another_user_is_closed_and_the_daemons_own_user_is_served(self):
        if subprocess.run(NOBODY + ["true"], capture_output=True).returncode != 0:
            self.skipTest("setpriv cannot switch to uid 65534 here")
        n = qd.instance_name()
        d = self.start(self.config_dir(qd.config_text(n)))
        d.wait_for("Varimesh daemon running")

        # socat's standard input stays open: only the daemon can end it.
        stranger = subprocess.Popen(NOBODY + ["socat", f"ABSTRACT-CONNECT:vns/{n}", "-"], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.assertEqual(stranger.wait(timeout=10), 0)
        finally:
            if stranger.poll() is None:
                stranger.kill()
                stranger.wait()
            stranger.stdin.close()
            stranger.stderr.close()
        d.wait_for(f"Local client refused on vns/{n}: uid 65534 (pid {stranger.pid}) is neither this daemon's user "
                   "nor root")
        self.assertFalse(any("Local client connected" in line for line in d.log), d.log)

        own = subprocess.Popen(["socat", f"ABSTRACT-CONNECT:vns/{n}", "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            d.wait_for(f"Local client connected: Local[vns/{n}]/0 (")
            time.sleep(0.5)
            self.assertIsNone(own.poll())
        finally:
            own.kill()
            own.wait()
            own.stdin.close()

    def test_at_the_descriptor_reserve_the_daemon_waits_quietly_and_serves_again(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        n = qd.instance_name()
        d = self.start(self.config_dir(qd.config_text(n)))
        # Its signal pipe is open once this line is out: every descriptor
        # of its own is counted below.
        d.wait_for("Out-of-band control")
        pid = d.proc.pid
        # Twice what it holds: local clients may take descriptors up to the
        # reserve kept for the RPC socket (a quarter of a limit this small),
        # and a few of them are accepted before the pause.
        limit = 2 * len(os.listdir(f"/proc/{pid}/fd")) + 8
        subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={limit}:{limit}"], check=True, timeout=10)

        clients = []
        try:
            for _ in range(2000):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(f"\0vns/{n}")
                except (BlockingIOError, ConnectionRefusedError) as e:
                    s.close()
                    refusal = e
                    break
                clients.append(s)
            else:
                self.fail("2000 connections and none refused")
            self.assertGreater(len(clients), 4, f"refused early: {refusal!r}")
            d.wait_for("Local accept paused: ")
            start = cpu_seconds(pid)
            time.sleep(2)
            used = cpu_seconds(pid) - start
            self.assertLess(used / 2, 0.05, f"{used:.3f} s of CPU in 2 s")
            self.assertFalse([line for line in d.log if "Too many open files" in line])
        finally:
            for s in clients:
                s.close()

        # The backlog's dead connections come first, a few at a time as the
        # accepted ones close; on a loaded machine each batch may meet the
        # accept loop's longest back-off (1 s). Quiet, it all takes under a
        # second.
        fresh = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            fresh.connect(f"\0vns/{n}")
            deadline = time.monotonic() + 10 + len(clients) / 4
            while not served_by(pid, fresh):
                self.assertLess(time.monotonic(), deadline, "the daemon never took the new client")
                time.sleep(0.05)
        finally:
            fresh.close()
        self.assertIsNone(d.proc.poll())


if __name__ == "__main__":
    unittest.main()
