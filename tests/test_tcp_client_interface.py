"""The TCP client interface against Python listeners and a scripted SOCKS5
proxy: queued packets across connections, reconnection and its notices, the
attempt limit, the jittered back-off against a model written from the rules,
and the proxy handshake with its failures."""

import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
from loopback import require_loopback  # noqa: E402


def setUpModule():
    require_loopback()


SECOND = 10**9


def client(target, *extra):
    return ih.Helper("tcp-client", "--target", target, "--id", "0", *extra)


def listener(port=0, backlog=8):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    s.settimeout(10)
    return s


class ReconnectDelay(unittest.TestCase):
    def test_delays_agree_with_the_model(self):
        cases = [("tcp_client_0", 5 * SECOND, 60 * SECOND, n) for n in range(1, 9)]
        rng = random.Random(29)
        for _ in range(300):
            name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz_0123456789/[]:.") for _ in range(rng.randint(0, 30)))
            base = rng.choice([0, 1, rng.randint(1, 10**10), rng.randint(1, 2**64 - 1)])
            cap = rng.choice([0, rng.randint(1, 10**11), 2**64 - 1])
            n = rng.choice([rng.randint(0, 12), rng.randint(13, 200), 2**64 - 1])
            cases.append((name, base, cap, n))
        cases += [("x", 7 * SECOND, 3 * SECOND, 9), ("y", 10**18, 2**64 - 1, 131), ("z", 1, 2**64 - 1, 128)]
        text = "".join(f"{c[0] or '-'} {c[1]} {c[2]} {c[3]}\n" for c in cases)
        out = subprocess.run([ih.HELPER, "delays"], input=text, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stderr, "")
        got = [int(x) for x in out.stdout.split()]
        want = [ih.reconnect_delay_model(c[0] or "-", c[1], c[2], c[3]) for c in cases]
        self.assertEqual(got, want)
        # The published figures for tcp_client_0 with the defaults.
        self.assertEqual(got[:8], [4974600000, 5595050000, 4721550000, 10684000000, 17874000000,
                                   40711600000, 50585400000, 60610800000])


class ClientConnections(unittest.TestCase):
    def test_queued_packets_leave_in_order_then_reconnect_with_notices(self):
        port = ih.free_port()
        with client(f"127.0.0.1:{port}", "--reconnect-interval", "0.2") as helper:
            helper.wait(r"^ATTACHED 0 tcp_client_0$")
            helper.wait(rf"tcp_client_0: connect to 127.0.0.1:{port} failed: Connection refused \(attempt 1\)")
            packets = [bytes([i]) * (i + 1) + b"\x7e" for i in range(6)]
            for p in packets:
                helper.command(f"send 0 {p.hex()}")
            self.assertEqual(helper.stats(0)[2:], (0, 0))
            srv = listener(port)
            try:
                conn, _ = srv.accept()
                with conn:
                    frames, _ = ih.recv_frames(conn, len(packets))
                    self.assertEqual(frames, packets)
                    line = helper.wait(rf"tcp_client_0: reconnected to 127.0.0.1:{port} after (\d+) attempt\(s\), "
                                       r"\d+\.\d(s|ms)$")
                    attempts = int(re.search(r"after (\d+) attempt", line).group(1))
                    self.assertGreaterEqual(attempts, 1)
                    self.assertEqual(helper.stats(0)[2:], (1, 1))
                    # First connection: a tunnel notice, no reconnected one.
                    helper.wait(r"^NOTICE tunnel 0$")
                    self.assertEqual(helper.all(r"^NOTICE reconnected"), [])
                    conn.sendall(ih.hdlc_frame(b"from the server"))
                    helper.wait(rf"^FRAME 0 15 {ih.sha(b'from the server')}$")
                # Lost: counted, back-off with attempt 1, then back again.
                helper.wait(r"TCP interface tcp_client_0 disconnected \(EOF\)")
                helper.wait(r"tcp_client_0: connection lost, will reconnect")
                delay = ih.duration_text(ih.reconnect_delay_model("tcp_client_0", SECOND // 5, 60 * SECOND, 1))
                helper.wait(rf"tcp_client_0: reconnecting in {re.escape(delay)} \(attempt 1\)")
                conn, _ = srv.accept()
                with conn:
                    helper.wait(rf"tcp_client_0: reconnected to 127.0.0.1:{port} after 1 attempt\(s\), ")
                    helper.wait(r"^NOTICE reconnected 0$")
                    deadline = time.monotonic() + 5
                    while len(helper.all(r"^NOTICE tunnel 0$")) < 2 and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertEqual(len(helper.all(r"^NOTICE tunnel 0$")), 2)
            finally:
                srv.close()

    def test_attempt_limit_against_a_closed_port(self):
        port = ih.free_port()
        with client(f"127.0.0.1:{port}", "--reconnect-interval", "0.1", "--max-reconnect-tries", "3") as helper:
            helper.wait(r"^DISCONNECTED 0 tcp_client_0$")
            warnings = helper.all(r"tcp_client_0: connect to .* failed")
            self.assertEqual(warnings, [
                f"LOG warn quonet_std::interfaces::tcp::client tcp_client_0: connect to 127.0.0.1:{port} failed: "
                f"Connection refused (attempt {n})" for n in (1, 2, 3)])
            backoffs = helper.all(r"reconnecting in")
            self.assertEqual(backoffs, [
                f"LOG debug quonet_std::interfaces::tcp::client tcp_client_0: reconnecting in "
                f"{ih.duration_text(ih.reconnect_delay_model('tcp_client_0', SECOND // 10, 60 * SECOND, n))} "
                f"(attempt {n})" for n in (1, 2)])
            self.assertEqual(helper.all(r"max reconnect attempts"),
                             ["LOG error quonet_std::interfaces::tcp::client tcp_client_0: max reconnect attempts (3) "
                              "reached"])

    def test_released_interface_stops_the_client(self):
        srv = listener()
        port = srv.getsockname()[1]
        with srv, client(f"127.0.0.1:{port}") as helper:
            conn, _ = srv.accept()
            with conn:
                helper.wait(r"tcp_client_0: connected to 127.0.0.1:\d+$")
                helper.command("release 0")
                helper.wait(r"TCP interface tcp_client_0 outgoing channel closed")
                helper.wait(r"tcp_client_0: event loop shut down, stopping reconnect")
                conn.settimeout(5)
                self.assertEqual(conn.recv(10), b"")


class Socks5Proxy:
    """A scripted proxy on loopback: records what the client sends and plays
    the given replies; `after` is written once the reply has gone."""

    def __init__(self, choice=b"\x05\x00", reply=None, after=b"", silent=False, close_after=None):
        self.sock = listener()
        self.port = self.sock.getsockname()[1]
        self.choice, self.reply, self.after = choice, reply, after
        self.silent, self.close_after = silent, close_after
        self.received = bytearray()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read(self, conn, n):
        data = ih.recv_exact(conn, n)
        self.received += data
        return data

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            try:
                if self.silent:
                    self.done.wait(10)
                    return
                conn.settimeout(3)
                greeting = self._read(conn, 3)
                if len(greeting) < 3:
                    return
                conn.sendall(self.choice)
                if self.choice != b"\x05\x00":
                    self.received += conn.recv(100)
                    return
                head = self._read(conn, 5)
                self._read(conn, head[4] + 2)
                if self.close_after is not None:
                    conn.sendall(self.reply[: self.close_after])
                    return
                conn.sendall(self.reply + self.after)
                self.done.wait(10)
            except OSError:
                pass

    def close(self):
        self.done.set()
        self.sock.close()
        self.thread.join(5)


class Socks5(unittest.TestCase):
    def run_proxy(self, proxy, host="example.org", timeout="2", extra=()):
        helper = client(f"127.0.0.1:{proxy.port}", "--socks5", f"{host}:4242", "--connect-timeout", timeout,
                        "--max-reconnect-tries", "1", *extra)
        return helper

    def test_success_for_each_address_type_and_the_frame_after_the_reply(self):
        payload = b"\x01through the proxy\x7e\x7d"
        for atyp, bound in ((1, bytes([127, 0, 0, 1, 0x10, 0x92])),
                            (3, bytes([9]) + b"proxy.lan" + b"\x10\x92"),
                            (4, bytes(15) + b"\x01" + b"\x10\x92")):
            with self.subTest(atyp=atyp):
                # A version byte other than 5 in the reply is accepted.
                reply = bytes([0x04, 0x00, 0x00, atyp]) + bound
                proxy = Socks5Proxy(reply=reply, after=ih.hdlc_frame(payload))
                try:
                    with self.run_proxy(proxy) as helper:
                        helper.wait(rf"^FRAME 0 {len(payload)} {ih.sha(payload)}$")
                        helper.wait(rf"tcp_client_0: connected to 127.0.0.1:{proxy.port}$")
                        host = b"example.org"
                        self.assertEqual(bytes(proxy.received),
                                         b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(host)]) + host +
                                         (4242).to_bytes(2, "big"))
                finally:
                    proxy.close()

    def test_failures_and_their_texts(self):
        ok_head = b"\x05\x00\x00"
        cases = [
            ("rejected", dict(choice=b"\x05\xff"), "SOCKS5 proxy rejected no-auth"),
            ("wrong version", dict(choice=b"\x04\x00"), "SOCKS5 proxy rejected no-auth"),
            ("reply 5", dict(reply=b"\x05\x05\x00\x01" + bytes(6)), r"SOCKS5 CONNECT failed \(reply 0x05\)"),
            ("atyp 7", dict(reply=ok_head + b"\x07" + bytes(6)), "SOCKS5 reply has unknown ATYP 0x07"),
            ("eof mid-reply", dict(reply=ok_head + b"\x01" + bytes(6), close_after=6), "End of file"),
            ("silent", dict(silent=True), "SOCKS5 handshake timed out"),
        ]
        for label, kwargs, text in cases:
            with self.subTest(label):
                proxy = Socks5Proxy(**kwargs)
                try:
                    with self.run_proxy(proxy, timeout="0.5") as helper:
                        helper.wait(rf"tcp_client_0: connect to 127.0.0.1:{proxy.port} failed: {text} \(attempt 1\)")
                        helper.wait(r"max reconnect attempts \(1\) reached")
                finally:
                    proxy.close()

    def test_host_of_255_bytes_goes_and_256_bytes_sends_nothing(self):
        proxy = Socks5Proxy(reply=b"\x05\x00\x00\x01" + bytes(6))
        try:
            with self.run_proxy(proxy, host="h" * 255) as helper:
                helper.wait(r"tcp_client_0: connected to")
                self.assertEqual(bytes(proxy.received[3:9]), b"\x05\x01\x00\x03\xff" + b"h")
                self.assertEqual(len(proxy.received), 3 + 7 + 255)
        finally:
            proxy.close()
        proxy = Socks5Proxy(reply=b"\x05\x00\x00\x01" + bytes(6))
        try:
            with self.run_proxy(proxy, host="h" * 256) as helper:
                helper.wait(r"failed: SOCKS5 host too long \(attempt 1\)")
                time.sleep(0.2)
                self.assertEqual(bytes(proxy.received), b"")
        finally:
            proxy.close()

    def test_listener_that_never_accepts(self):
        srv = listener(backlog=0)
        port = srv.getsockname()[1]
        fillers = []
        try:
            # Fill the accept queue; later handshakes then get no answer.
            for _ in range(8):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                fillers.append(s)
            time.sleep(0.2)
            with client(f"127.0.0.1:{port}", "--connect-timeout", "0.5", "--max-reconnect-tries", "1") as helper:
                helper.wait(rf"tcp_client_0: connect to 127.0.0.1:{port} failed: connect attempt timed out "
                            r"\(attempt 1\)")
        finally:
            for s in fillers:
                s.close()
            srv.close()


class SocketHook(unittest.TestCase):
    def test_hook_sees_one_new_socket_per_attempt(self):
        port = ih.free_port()
        with client(f"127.0.0.1:{port}", "--socket-hook", "--reconnect-interval", "0.05",
                    "--max-reconnect-tries", "3") as helper:
            helper.wait(r"^DISCONNECTED 0 ")
            lines = [l for l in helper.lines if l and (l.startswith("HOOK ") or "failed:" in l)]
            kinds = ["hook" if l.startswith("HOOK ") else "fail" for l in lines]
            self.assertEqual(kinds, ["hook", "fail"] * 3)


if __name__ == "__main__":
    unittest.main()
