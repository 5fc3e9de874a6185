"""The transport identity on disk: two processes starting together on an
empty directory end with one identity on disk and in both memories; a file
of the wrong size or a directory in its place stops the start and stays
untouched; what is created is private whatever the umask.
"""
import hashlib
import os
import stat
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

HELPER = os.path.join(os.environ["QUONET_HELPER_DIR"], "storage_node")
RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw


def identity_hash(private):
    """First 16 bytes of SHA-256 over the X25519 and Ed25519 public keys."""
    assert len(private) == 64
    x = x25519.X25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(RAW, PUB)
    e = ed25519.Ed25519PrivateKey.from_private_bytes(private[32:]).public_key().public_bytes(RAW, PUB)
    return hashlib.sha256(x + e).digest()[:16].hex()


def start(storage, gate=False, umask=None):
    return subprocess.Popen(
        [HELPER, "identity", storage] + (["gate"] if gate else []),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, NO_COLOR="1"),
        preexec_fn=(lambda: os.umask(umask)) if umask is not None else None,
    )


def finish(proc):
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out.strip(), err


def sha256sum(path):
    return subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True).stdout.split()[0]


def race(root):
    for round_ in range(3):
        storage = os.path.join(root, f"race{round_}")
        procs = [start(storage, gate=True), start(storage, gate=True)]
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        # Both are released at once, after their start-up costs are paid.
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        results = [finish(p) for p in procs]
        for rc, out, err in results:
            assert rc == 0, err
        with open(os.path.join(storage, "transport_identity"), "rb") as f:
            on_disk = identity_hash(f.read())
        assert results[0][1] == results[1][1] == on_disk, (results, on_disk)
        leftovers = [n for n in os.listdir(storage) if n.endswith(".tmp")]
        assert not leftovers, leftovers


def refused(root):
    storage = os.path.join(root, "short")
    os.makedirs(storage)
    path = os.path.join(storage, "transport_identity")
    with open(path, "wb") as f:
        f.write(os.urandom(63))
    before = sha256sum(path)
    rc, out, err = finish(start(storage))
    assert rc == 1 and out == "", (rc, out)
    assert f"failed to load identity: {path} has wrong size: 63 (expected 64); refusing to replace it" in err, err
    assert sha256sum(path) == before

    storage = os.path.join(root, "dir")
    os.makedirs(os.path.join(storage, "transport_identity"))
    names = sorted(os.listdir(storage))
    rc, out, err = finish(start(storage))
    assert rc == 1 and "failed to load identity: Is a directory" in err, (rc, err)
    assert sorted(os.listdir(storage)) == names
    assert os.listdir(os.path.join(storage, "transport_identity")) == []


def private_modes(root):
    storage = os.path.join(root, "config", "storage")
    rc, out, err = finish(start(storage, umask=0o022))
    assert rc == 0, err
    for d in (os.path.join(root, "config"), storage):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700, (d, oct(os.stat(d).st_mode))
    path = os.path.join(storage, "transport_identity")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, oct(os.stat(path).st_mode)


def main():
    with tempfile.TemporaryDirectory(prefix="quonet-identity-") as root:
        race(root)
        refused(root)
        private_modes(root)
    print("ok")


if __name__ == "__main__":
    main()
    sys.exit(0)
