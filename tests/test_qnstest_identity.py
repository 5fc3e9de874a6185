"""qnstest's command line and its identity files: usage errors and help,
global options on either side of the command, and identity files checked
against Python's cryptography (keys, hash, mode, and what a failed write
leaves behind)."""

import concurrent.futures
import hashlib
import os
import stat
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

BUILD_DIR = os.environ.get("QUONET_BUILD_DIR", "build/dev")
QNSTEST = os.path.join(BUILD_DIR, "quonet_cli", "qnstest")
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def qnstest(*args, env=None):
    return subprocess.run([QNSTEST, *args], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, NO_COLOR="1", **(env or {})))


def expected_identity(key):
    """(hash hex, public key hex) of a 64-byte identity file, computed here."""
    x_pub = x25519.X25519PrivateKey.from_private_bytes(key[:32]).public_key().public_bytes(**RAW)
    ed_pub = ed25519.Ed25519PrivateKey.from_private_bytes(key[32:]).public_key().public_bytes(**RAW)
    public = x_pub + ed_pub
    return hashlib.sha256(public).digest()[:16].hex(), public.hex()


class CommandLine(unittest.TestCase):
    def test_usage_errors_and_help(self):
        cases = [
            ([], 2, "stderr", "Usage: qnstest"),
            (["identity"], 2, "stderr", "Usage: qnstest identity"),
            (["-v", "-v", "identity", "generate"], 2, "stderr", "--verbose"),
            (["-v", "identity", "generate", "-v"], 2, "stderr", "--verbose"),
            (["--corrupt-every", "-5", "identity", "generate"], 2, "stderr", "-5"),
            (["--corrupt-every", "x", "identity", "generate"], 2, "stderr", "'x'"),
            (["--corrupt-every", "0x10", "identity", "generate"], 2, "stderr", "0x10"),
            (["--corrupt-every", "18446744073709551616", "identity", "generate"], 2, "stderr", "18446744073709551616"),
            (["--corrupt-every", "1", "identity", "generate", "--corrupt-every", "1"], 2, "stderr", "corrupt-every"),
            (["selftest", "a:1", "b:2", "c:3"], 2, "stderr", "targets"),
            (["selftest", "--rate", "fast"], 2, "stderr", "rate"),
            # An empty value is malformed, not absent; -V belongs to the program only.
            (["selftest", "--rate", ""], 2, "stderr", "--rate"),
            (["selftest", "--rate", "0x1p3"], 2, "stderr", "--rate"),
            (["identity", "-V"], 2, "stderr", "--version"),
            (["identity", "show", "x", "--version"], 2, "stderr", "--version"),
            (["connect"], 2, "stderr", "addr"),
            (["identity", "show"], 2, "stderr", "path"),
            (["diag", "--no-rpc=0"], 2, "stderr", "no-rpc"),
            (["bogus"], 2, "stderr", "bogus"),
            (["--help"], 0, "stdout", "Usage: qnstest"),
            (["help"], 0, "stdout", "Usage: qnstest"),
            (["help", "identity", "show"], 0, "stdout", "Usage: qnstest identity show"),
            (["help", "nothing"], 2, "stderr", "nothing"),
            (["diag", "--help"], 0, "stdout", "the identity key is read only to derive the RPC key"),
            (["identity", "generate", "--help"], 0, "stdout", "--output"),
        ]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outs = list(pool.map(lambda case: qnstest(*case[0]), cases))
        for (args, status, stream, needle), out in zip(cases, outs):
            with self.subTest(args=args):
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(needle, getattr(out, stream))
                self.assertEqual(getattr(out, "stdout" if stream == "stderr" else "stderr"), "")

    def test_version(self):
        for args in (["-V"], ["--version"], ["-V", "identity", "generate"]):
            with self.subTest(args=args):
                out = qnstest(*args)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertRegex(out.stdout, r"^qnstest \S+[^\n]*\n$")

    def test_rate_takes_the_floating_point_syntax(self):
        """Each value parses; the run then stops at the missing target."""
        values = ["0.5", "2", "1e-1", "+3", ".5", "-1", "inf", "-Infinity", "nan", "1e999"]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outs = list(pool.map(lambda value: qnstest("selftest", "--rate", value), values))
        for value, out in zip(values, outs):
            with self.subTest(rate=value):
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn("at least one target address required", out.stderr)

    def test_global_options_after_the_command(self):
        before = qnstest("-v", "--corrupt-every", "1000", "identity", "generate")
        after = qnstest("identity", "generate", "-v", "--corrupt-every", "+1000")
        for out in (before, after):
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stderr, "WARNING: Fault injection active: corrupting ~1 byte per 1000 bytes\n")
            self.assertEqual([line.split(":")[0] for line in out.stdout.splitlines()],
                             ["Generated new identity", "Hash", "Public key"])
        zero = qnstest("--corrupt-every", "0", "identity", "generate")
        self.assertEqual(zero.returncode, 0)
        self.assertEqual(zero.stderr, "WARNING: Fault injection active: corrupting ~1 byte per 0 bytes\n")


class IdentityFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "k")

    def tearDown(self):
        self.dir.cleanup()

    def test_generate_then_show(self):
        generated = qnstest("identity", "generate", "-o", self.path)
        self.assertEqual(generated.returncode, 0, generated.stderr)
        shown = qnstest("identity", "show", self.path)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        gen_lines, show_lines = generated.stdout.splitlines(), shown.stdout.splitlines()
        self.assertEqual(gen_lines[0], "Generated new identity")
        self.assertEqual(gen_lines[2], f"Saved to: {self.path}")
        self.assertEqual(gen_lines[1], show_lines[1])
        with open(self.path, "rb") as f:
            key = f.read()
        self.assertEqual(len(key), 64)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        digest, public = expected_identity(key)
        self.assertEqual(show_lines, [f"Identity: {self.path}", f"Hash: {digest}", f"Public key: {public}"])

    def test_generate_without_output_prints_a_consistent_public_key(self):
        out = qnstest("identity", "generate")
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), 3)
        public = bytes.fromhex(lines[2].removeprefix("Public key: "))
        self.assertEqual(lines[1], "Hash: " + hashlib.sha256(public).digest()[:16].hex())
        ed25519.Ed25519PublicKey.from_public_bytes(public[32:])

    def test_generate_replaces_an_old_readable_file(self):
        with open(self.path, "wb") as f:
            f.write(b"old content that is longer than sixty-four bytes, readable by everyone" * 2)
        os.chmod(self.path, 0o644)
        out = qnstest("identity", "generate", "--output", self.path)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        with open(self.path, "rb") as f:
            key = f.read()
        self.assertEqual(len(key), 64)
        self.assertEqual(out.stdout.splitlines()[1], "Hash: " + expected_identity(key)[0])
        self.assertEqual(os.listdir(self.dir.name), ["k"])

    def test_show_of_any_64_bytes(self):
        with open(self.path, "wb") as f:
            f.write(bytes(64))
        out = qnstest("identity", "show", self.path)
        self.assertEqual(out.returncode, 0)
        self.assertEqual(out.stdout.splitlines()[1], "Hash: " + expected_identity(bytes(64))[0])

    def test_show_refusals(self):
        for size in (0, 63, 65, 4096):
            with self.subTest(size=size):
                with open(self.path, "wb") as f:
                    f.write(os.urandom(size))
                out = qnstest("identity", "show", self.path)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (1, "", 'Error: "Invalid key length"\n'))
        missing = qnstest("identity", "show", os.path.join(self.dir.name, "missing"))
        self.assertEqual((missing.returncode, missing.stdout), (1, ""))
        self.assertEqual(len(missing.stderr.splitlines()), 1)
        self.assertIn("code: 2", missing.stderr)
        self.assertIn(f'"{os.strerror(2)}"', missing.stderr)
        directory = qnstest("identity", "show", self.dir.name)
        self.assertEqual(directory.returncode, 1)
        self.assertIn(f'"{os.strerror(21)}"', directory.stderr)

    def test_generate_into_a_missing_directory(self):
        out = qnstest("identity", "generate", "-o", os.path.join(self.dir.name, "no", "k"))
        self.assertEqual(out.returncode, 1)
        self.assertEqual([line.split(":")[0] for line in out.stdout.splitlines()], ["Generated new identity", "Hash"])
        self.assertIn(f'"{os.strerror(2)}"', out.stderr)

    def test_full_filesystem_keeps_the_old_key(self):
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a mount namespace (needs root)")
        inner = subprocess.run(["unshare", "-m", "--", sys.executable, os.path.abspath(__file__), "--full-tmpfs",
                                self.dir.name], capture_output=True, text=True, timeout=60)
        self.assertEqual(inner.returncode, 0, inner.stdout + inner.stderr)
        status, stderr, old, after = inner.stdout.split("\0")
        self.assertEqual(status, "1")
        self.assertIn("code: 28", stderr)
        self.assertIn(f'"{os.strerror(28)}"', stderr)
        self.assertEqual(old, after)


def full_tmpfs(directory):
    """Inside a mount namespace: a 4 KiB tmpfs whose one page holds an old
    identity file; generate over it, then report what is left."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "quonet-full", directory], check=True)
    try:
        path = os.path.join(directory, "k")
        old = os.urandom(64)
        with open(path, "wb") as f:
            f.write(old)
        out = qnstest("identity", "generate", "-o", path)
        with open(path, "rb") as f:
            after = f.read()
        leftovers = sorted(os.listdir(directory))
        if leftovers != ["k"]:
            after += repr(leftovers).encode()
        sys.stdout.write("\0".join([str(out.returncode), out.stderr, old.hex(), after.hex()]))
    finally:
        subprocess.run(["umount", directory], check=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--full-tmpfs":
        full_tmpfs(sys.argv[2])
        sys.exit(0)
    unittest.main()
