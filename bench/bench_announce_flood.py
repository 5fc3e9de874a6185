#!/usr/bin/python3
"""Announces a real qnsd verifies per second under a flood: one TCP peer
sends fresh names of one identity, and an attached client counts the
distinct destinations passed on to it. The figure stands beside the Ed25519
verify rate of this machine measured in the same run; with
QUONET_BASELINE_QNSD set, a second daemon (an earlier build) runs the same
announces, alternating, and the ratio is shown.

The build links this file into build/<preset>/bench; the daemon is the one
beside it (quonet_cli/qnsd) unless QUONET_QNSD names another.
QUONET_FLOOD_ANNOUNCES sets the count (20,000), QUONET_FLOOD_ROUNDS the
rounds per daemon (2). Google Benchmark's arguments are ignored."""

import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
os.environ.setdefault("QUONET_BUILD_DIR", os.path.dirname(HERE))

import interface_harness as ih  # noqa: E402
import qnsd_harness as qh  # noqa: E402
from test_qnsd_hostile import AnnounceSource, config_text, drain, free_port  # noqa: E402

QUIET_SECONDS = 3.0
LONGEST_ROUND = 600.0


class Observer:
    """An attached client collecting the destinations of announces passed
    on to it."""

    def __init__(self, instance):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"\0vns/{instance}")
        self.seen = set()
        self.last_new = time.monotonic()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        tail = b""
        try:
            while True:
                data = self.sock.recv(1 << 20)
                if not data:
                    return
                frames = (tail + data).split(b"\x7e")
                tail = frames.pop()
                found = set()
                for frame in frames:
                    if len(frame) < 40:
                        continue
                    frame = frame.replace(b"\x7d\x5e", b"\x7e").replace(b"\x7d\x5d", b"\x7d")
                    if frame[0] & 0x03 == 1:
                        found.add(frame[18:34] if frame[0] & 0x40 else frame[2:18])
                with self.lock:
                    before = len(self.seen)
                    self.seen |= found
                    if len(self.seen) > before:
                        self.last_new = time.monotonic()
        except OSError:
            pass

    def count(self):
        with self.lock:
            return len(self.seen), self.last_new

    def close(self):
        self.sock.close()


def flood_rate(qnsd, packets):
    """Verified announces per second of one fresh daemon."""
    qh.QNSD = qnsd
    home = tempfile.mkdtemp()
    try:
        instance = qh.instance_name()
        port = free_port()
        config_dir = tempfile.mkdtemp(dir=home)
        with open(os.path.join(config_dir, "config"), "w") as f:
            f.write(config_text(instance, ["enable_transport = Yes"],
                                ["[[Server]]", "  type = TCPServerInterface", "  listen_ip = 127.0.0.1",
                                 f"  listen_port = {port}", "  ingress_control = No"]))
        daemon = qh.Daemon(home, instance, [], config_dir=config_dir)
        try:
            daemon.wait(r"Varimesh daemon running", timeout=60)
            observer = Observer(instance)
            frames = [ih.hdlc_frame(p) for p in packets]
            with socket.create_connection(("127.0.0.1", port), timeout=60) as peer:
                # The daemon passes the announces on to the peer too.
                threading.Thread(target=lambda: drain(peer), daemon=True).start()
                start = time.monotonic()
                # Blocks while the daemon's inbound queue is full.
                peer.sendall(b"".join(frames))
                while True:
                    seen, last_new = observer.count()
                    now = time.monotonic()
                    if seen >= len(packets) or now - last_new > QUIET_SECONDS or now - start > LONGEST_ROUND:
                        break
                    time.sleep(0.05)
            observer.close()
            # What the observer's queue shed while it was behind was verified
            # all the same.
            shed = shed_frames(daemon)
            if seen + shed < len(packets) * 0.9:
                raise RuntimeError(f"{qnsd}: only {seen} (and {shed} shed) of {len(packets)} announces came through")
            return min(len(packets), seen + shed) / (last_new - start)
        finally:
            daemon.stop()
    finally:
        shutil.rmtree(home, True)


def shed_frames(daemon):
    """Frames the daemon dropped from its local clients' queues."""
    import hashlib
    import multiprocessing.connection as mpc
    with open(os.path.join(daemon.storage, "transport_identity"), "rb") as f:
        key = hashlib.sha256(f.read()).digest()
    with mpc.Client(f"\0vns/{daemon.instance}/rpc", family="AF_UNIX", authkey=key) as c:
        c.send({"get": "interface_stats"})
        stats = c.recv()
    return sum(i.get("tx_queue_drops") or 0 for i in stats.get("interfaces", []) if "Local" in str(i.get("name")))


def ed25519_verify_rate(packets):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    key = Ed25519PublicKey.from_public_bytes(packets[0][2 + 16 + 1 + 32:2 + 16 + 1 + 64])
    signed = [p[2:18] + p[19:19 + 64 + 10 + 10] for p in packets[:2000]]
    signatures = [p[19 + 84:19 + 84 + 64] for p in packets[:2000]]
    start = time.monotonic()
    for message, signature in zip(signed, signatures):
        key.verify(signature, message)
    return len(signed) / (time.monotonic() - start)


def main():
    if os.geteuid() == 0 and not qh.private_network_namespace():
        where = "a private network namespace"
    else:
        where = "this host's loopback"
    count = int(os.environ.get("QUONET_FLOOD_ANNOUNCES", "20000"))
    rounds = int(os.environ.get("QUONET_FLOOD_ROUNDS", "2"))
    daemons = {"this build": os.environ.get("QUONET_QNSD", qh.QNSD)}
    if os.environ.get("QUONET_BASELINE_QNSD"):
        daemons["baseline"] = os.environ["QUONET_BASELINE_QNSD"]
    source = AnnounceSource()
    packets = [source.announce(f"bench.{i}") for i in range(count)]
    limit = ed25519_verify_rate(packets)
    rates = {name: [] for name in daemons}
    for _ in range(rounds):
        for name, qnsd in daemons.items():
            rates[name].append(flood_rate(qnsd, packets))
    print(f"announce flood, {count} fresh names of one identity over TCP, {where}:")
    print(f"  Ed25519 verify (Python, one core): {limit:,.0f}/s")
    for name, values in rates.items():
        median = statistics.median(values)
        print(f"  {name}: {median:,.0f} announces/s (median of {len(values)}), "
              f"{median / limit:.2f} of the verify rate")
    if "baseline" in rates:
        ratio = statistics.median(rates["this build"]) / statistics.median(rates["baseline"])
        print(f"  this build / baseline: {ratio:.2f}")


if __name__ == "__main__":
    main()
