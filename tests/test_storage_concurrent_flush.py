"""Two processes flush the same storage directory 200 times each, with records
of their own, while this process decodes `known_destinations` and
`packet_hashlist` in a loop. No read may meet an undecodable file, the final
file holds every record either process wrote, and no temporary file is left.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

import msgpack

HELPER = os.path.join(os.environ["QUONET_HELPER_DIR"], "storage_node")
COUNT = 200
TAGS = (0xA1, 0xB2)


def main():
    # On tmpfs a sync costs nothing: the test is about the renames, the
    # unique temporary files and the lock, not about the disk.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="quonet-flush-", dir=shm) as root:
        storage = os.path.join(root, "storage")
        os.makedirs(storage)
        stop = threading.Event()
        problems = []
        reads = {"known_destinations": 0, "packet_hashlist": 0}

        def reader():
            while not stop.is_set():
                for name, kind in (("known_destinations", dict), ("packet_hashlist", list)):
                    try:
                        with open(os.path.join(storage, name), "rb") as f:
                            data = f.read()
                    except FileNotFoundError:
                        continue
                    try:
                        value = msgpack.unpackb(data, raw=False, strict_map_key=False)
                    except Exception as e:  # noqa: BLE001 - any decode failure is the fault
                        problems.append(f"{name}: {e!r} ({len(data)} bytes)")
                        continue
                    if not isinstance(value, kind):
                        problems.append(f"{name}: {type(value).__name__}")
                    reads[name] += 1

        thread = threading.Thread(target=reader)
        thread.start()
        started = time.monotonic()
        procs = [
            subprocess.Popen(
                [HELPER, "flush", storage, str(tag), str(COUNT)],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                env=dict(os.environ, NO_COLOR="1"),
            )
            for tag in TAGS
        ]
        try:
            outcomes = [(lambda out: (p.returncode, out))(p.communicate(timeout=120)[0]) for p in procs]
        finally:
            stop.set()
            thread.join()
            for p in procs:
                if p.poll() is None:
                    p.kill()
        elapsed = time.monotonic() - started

        for rc, err in outcomes:
            assert rc == 0, f"flusher failed ({rc}): {err}"
            assert err == "", f"flusher logged: {err}"
        assert not problems, f"undecodable reads: {problems[:5]}"
        assert reads["known_destinations"] > 0 and reads["packet_hashlist"] > 0, reads

        with open(os.path.join(storage, "known_destinations"), "rb") as f:
            final = msgpack.unpackb(f.read(), raw=False)
        expected = {bytes([tag, i >> 8, i & 0xFF]) + bytes(13) for tag in TAGS for i in range(COUNT)}
        missing = expected - set(final)
        assert not missing, f"{len(missing)} records lost, e.g. {sorted(missing)[0].hex()}"
        assert len(final) == len(expected), len(final)
        for value in final.values():
            assert len(value) == 5 and value[4] == 0, value

        leftovers = [n for n in os.listdir(storage) if n.endswith(".tmp")]
        assert not leftovers, leftovers
        print(f"ok: {2 * COUNT} flushes in {elapsed:.1f} s, {reads} clean reads")


if __name__ == "__main__":
    main()
    sys.exit(0)
