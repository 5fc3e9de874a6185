#!/usr/bin/env python3
"""Memory two qnsd keep after a burst of relayed transfers.

Starts two daemons joined over loopback TCP (A with transport, B without),
a listening qncp on A, and sends TRANSFERS random 64 MiB files from a qncp on
B with -C. Prints each daemon's resident memory fresh, right after the
transfers and after IDLE seconds without traffic, as JSON, and the largest
mappings each still holds. Every wait is bounded; everything is stopped and
removed at the end. Not part of the test suite: it takes a minute or more.

  bench/relay_memory.py BUILD/quonet_cli [TRANSFERS=6] [IDLE=60]
"""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def large_mappings(pid, least_kb=1024):
    found, header = [], None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                header = line.strip()
            elif fields[0] == "Rss:" and int(fields[1]) >= least_kb:
                found.append(f"{fields[1]} kB {header}")
    return found


def listening(name):
    with open("/proc/net/unix") as table:
        return any(line.rstrip().endswith(" @" + name) for line in table)


def main():
    cli = sys.argv[1]
    transfers = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    idle = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    home = tempfile.mkdtemp(prefix="relay-memory-")
    port, tag = free_port(), str(os.getpid())
    daemons, configs, listener = [], {}, None
    try:
        sections = {
            "a": ("Yes", f"[[Hop]]\n type = TCPServerInterface\n enabled = yes\n listen_ip = 127.0.0.1\n listen_port = {port}\n"),
            "b": ("No", f"[[Hop]]\n type = TCPClientInterface\n enabled = yes\n target_host = 127.0.0.1\n target_port = {port}\n"),
        }
        for name, (transport, section) in sections.items():
            config = os.path.join(home, name)
            os.makedirs(config)
            instance = f"rm{tag}{name}"
            with open(os.path.join(config, "config"), "w") as f:
                f.write(f"[varimesh]\n enable_transport = {transport}\n share_instance = Yes\n instance_name = {instance}\n"
                        f"[logging]\n loglevel = 2\n[interfaces]\n{section}")
            daemons.append(subprocess.Popen([f"{cli}/qnsd", "--config", config], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            until = time.monotonic() + 20
            while not listening("vns/" + instance):
                if time.monotonic() > until:
                    sys.exit("qnsd did not come up")
                time.sleep(0.02)
            configs[name] = config
        payload = os.path.join(home, "payload.bin")
        with open(payload, "wb") as f:
            f.write(random.Random(42).randbytes(64 << 20))
        out = os.path.join(home, "out")
        os.makedirs(out)
        listener = subprocess.Popen([f"{cli}/qncp", "--config", configs["a"], "-l", "-n", "-q", "-s", out, "-i",
                                     os.path.join(home, "listener.key")],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seen = ""
        while "qncp listening on " not in seen:
            line = listener.stderr.readline()
            if not line:
                sys.exit("listener did not start: " + seen)
            seen += line
        destination = seen.split("qncp listening on ", 1)[1][:32]
        time.sleep(2)
        fresh = [rss_mb(d.pid) for d in daemons]
        started = time.monotonic()
        for _ in range(transfers):
            sent = subprocess.run([f"{cli}/qncp", "--config", configs["b"], "-S", "-C", "-i",
                                   os.path.join(home, "sender.key"), payload, destination],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)
            if sent.returncode != 0:
                sys.exit(f"the sender failed with {sent.returncode}")
            for entry in os.listdir(out):
                os.remove(os.path.join(out, entry))
        seconds = (time.monotonic() - started) / max(transfers, 1)
        after = [rss_mb(d.pid) for d in daemons]
        time.sleep(idle)
        rested = [rss_mb(d.pid) for d in daemons]
        print(json.dumps({"fresh_MB": fresh, "after_MB": after, "idle_MB": rested,
                          "idle_over_fresh_MB": [r - f for r, f in zip(rested, fresh)], "seconds_per_transfer": seconds}))
        for name, daemon in zip(configs, daemons):
            for mapping in large_mappings(daemon.pid):
                print(name, mapping)
    finally:
        processes = daemons + ([listener] if listener else [])
        for p in processes:
            p.send_signal(signal.SIGINT if p is listener else signal.SIGTERM)
        for p in processes:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
