"""The daemon's start-up up to the node builder, through config_dump --build:
the transport and network identity files, the table limits and interface
order, known destinations written by another program, the window policy
from the environment and the search for the configuration directory.
"""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import msgpack
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

DUMP = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_std", "tests", "config_dump")
RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw
sys.path.insert(0, os.path.join(os.environ["QUONET_SOURCE_DIR"], "quonet_std", "tests", "py"))
from storage_oracle import not_a_point, public_key  # noqa: E402


def identity_hash(private):
    x = x25519.X25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(RAW, PUB)
    e = ed25519.Ed25519PrivateKey.from_private_bytes(private[32:]).public_key().public_bytes(RAW, PUB)
    return hashlib.sha256(x + e).digest()[:16].hex()


def build(config_dir, extra=(), env=None, prefix=()):
    return subprocess.run(list(prefix) + [DUMP, "--build", config_dir] + list(extra), capture_output=True,
                          text=True, env=dict(os.environ, **(env or {})), timeout=30)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.storage = os.path.join(self.root, "storage")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def config(self, text):
        with open(os.path.join(self.root, "config"), "w") as f:
            f.write(text)

    def ok(self, *args, **kw):
        r = build(self.root, *args, **kw)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout), r.stderr.splitlines()


class TransportIdentity(Fixture):
    def test_fresh_directory_then_reload(self):
        out, log = self.ok()
        self.assertEqual(stat.S_IMODE(os.stat(self.storage).st_mode), 0o700)
        path = os.path.join(self.storage, "transport_identity")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            key = f.read()
        self.assertEqual(len(key), 64)
        full = identity_hash(key)
        builder = [l for l in log if "quonet_std::driver::builder" in l]
        self.assertEqual(builder, [f"INFO quonet_std::driver::builder: Generated new transport identity: {full[:16]}",
                                   f"INFO quonet_std::driver::builder: IDENTITY node={full}"])
        self.assertEqual(out["settings"]["transport_identity"], full)
        out, log = self.ok()
        self.assertIn(f"INFO quonet_std::driver::builder: Loaded transport identity: {full[:16]}", log)
        self.assertIn(f"INFO quonet_std::driver::builder: IDENTITY node={full}", log)
        self.assertEqual(sha(path), hashlib.sha256(key).hexdigest())

    def test_strace_shows_private_no_replace_placement(self):
        trace = os.path.join(self.root, "trace")
        # LeakSanitizer cannot run under ptrace.
        r = build(self.root, env={"ASAN_OPTIONS": "detect_leaks=0"}, prefix=["strace", "-f", "-o", trace, "-e",
                                     "trace=openat,rename,renameat,renameat2,fsync,fdatasync"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        opened = [l for l in lines if "openat(" in l and "transport_identity." in l and ".tmp" in l]
        self.assertTrue(opened, lines)
        self.assertIn("O_EXCL", opened[0])
        self.assertIn("0600", opened[0])
        renamed = [l for l in lines if "renameat2(" in l and "transport_identity" in l]
        self.assertTrue(renamed and "RENAME_NOREPLACE" in renamed[0], lines)
        start = lines.index(opened[0])
        between = lines[start:lines.index(renamed[0])]
        self.assertTrue(any("fsync(" in l or "fdatasync(" in l for l in between), between)
        after = lines[lines.index(renamed[0]):]
        self.assertTrue(any("fsync(" in l for l in after), after)

    def test_unreadable_identity_stops_the_build_untouched(self):
        os.makedirs(self.storage, mode=0o700)
        path = os.path.join(self.storage, "transport_identity")
        with open(path, "wb") as f:
            f.write(os.urandom(63))
        before = sha(path)
        r = build(self.root)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"qnsd: storage error: failed to load identity: {path} has wrong size: 63 (expected 64)",
                      r.stderr)
        self.assertEqual(sha(path), before)
        os.remove(path)
        os.mkdir(path)
        r = build(self.root)
        self.assertEqual(r.returncode, 1)
        self.assertIn("qnsd: storage error: failed to load identity: ", r.stderr)
        self.assertTrue(os.path.isdir(path))

    def test_explicit_identity_never_replaces_a_file(self):
        given = os.path.join(self.root, "given")
        key = x25519.X25519PrivateKey.generate().private_bytes(RAW, serialization.PrivateFormat.Raw,
                                                                serialization.NoEncryption())
        key += ed25519.Ed25519PrivateKey.generate().private_bytes(RAW, serialization.PrivateFormat.Raw,
                                                                  serialization.NoEncryption())
        with open(given, "wb") as f:
            f.write(key)
        path = os.path.join(self.storage, "transport_identity")
        # No file yet: the given identity is written.
        out, log = self.ok(["--identity", given])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), key)
        self.assertEqual(out["settings"]["transport_identity"], identity_hash(key))
        self.assertFalse(any("IDENTITY" in l for l in log))
        # A different valid file stays byte for byte.
        os.remove(path)
        self.ok()
        before = sha(path)
        out, log = self.ok(["--identity", given])
        self.assertEqual(sha(path), before)
        self.assertIn(f"WARN quonet_std::driver::builder: failed to persist explicit identity: {path} already exists; "
                      "left unchanged", log)
        self.assertEqual(out["settings"]["transport_identity"], identity_hash(key))


class NetworkIdentity(Fixture):
    def test_missing_file_created_then_loaded(self):
        self.config('[varimesh]\nnetwork_identity = "net/id"\n')
        path = os.path.join(self.storage, "net", "id")
        out, log = self.ok()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            short = identity_hash(f.read())[:16]
        lines = [l for l in log if "etwork identity" in l]
        self.assertEqual(lines, [
            f"INFO quonet_std::driver::builder: Network identity generated and persisted to {path}",
            f"INFO quonet_std::driver::builder: Discovery network identity loaded: {short} ({path})"])
        self.assertEqual(out["network_identity"][:16], short)
        out, log = self.ok()
        self.assertEqual([l for l in log if "etwork identity" in l], lines[1:])

    def test_wrong_size_falls_back_and_stays(self):
        self.config('[varimesh]\nnetwork_identity = "id"\n')
        os.makedirs(self.storage, mode=0o700)
        path = os.path.join(self.storage, "id")
        with open(path, "wb") as f:
            f.write(os.urandom(65))
        before = sha(path)
        out, log = self.ok()
        self.assertIn(f"ERROR quonet_std::driver::builder: Failed to load discovery network identity from {path}: "
                      "network identity file has wrong size: 65 (expected 64); falling back to plaintext discovery",
                      log)
        self.assertIsNone(out["network_identity"])
        self.assertEqual(sha(path), before)

    def test_tilde_uses_home(self):
        home = os.path.join(self.root, "home")
        os.mkdir(home)
        self.config('[varimesh]\nnetwork_identity = "~/n"\n')
        self.ok(env={"HOME": home})
        self.assertEqual(os.path.getsize(os.path.join(home, "n")), 64)


class TablesAndInterfaces(Fixture):
    def test_compact_caps_and_name_order(self):
        iface = '[interfaces.{k}]\nname = "{n}"\ntype = "TCPClientInterface"\ntarget_host = "127.0.0.1"\n' \
                'target_port = 4242\n'
        self.config('[varimesh]\nstorage_profile = "compact"\npath_table_cap = 100\n' +
                    iface.format(k="x", n="b") + iface.format(k="y", n="a") + iface.format(k="z", n="B"))
        out, _ = self.ok()
        self.assertEqual(out["caps"], [10000, 1000, 100, 16384, 1024, 2048, 4096, 1024, 1024])
        self.assertEqual([i["name"] for i in out["interfaces"]], ["B", "a", "b"])

    def test_known_destinations_from_python(self):
        os.makedirs(self.storage, mode=0o700)
        bad = os.urandom(32) + not_a_point()
        entries = {bytes([i]) * 16: [1700000000.0 + i, bytes([i]) * 32, key, None, 0]
                   for i, key in ((1, public_key()), (2, public_key()), (3, bad))}
        with open(os.path.join(self.storage, "known_destinations"), "wb") as f:
            f.write(msgpack.packb(entries, use_bin_type=True))
        allowed = "a" * 32
        self.config(f'[varimesh]\nremote_management_allowed = ["{allowed}", "  {"B" * 32} ", "{"c" * 31}"]\n')
        out, log = self.ok()
        self.assertTrue(any(l.endswith(": Loaded 3 known destinations from storage") for l in log), log)
        self.assertEqual(out["known_identities"], 2)
        self.assertEqual(out["settings"]["remote_management_allowed"], [allowed, "b" * 32])
        self.assertFalse(out["settings"]["remote_management_enabled"])
        self.assertIn(f'WARN quonet_std::driver::builder: ignoring invalid remote_management_allowed identity hash: '
                      f'"{"c" * 31}"', log)


class WindowPolicy(unittest.TestCase):
    CASES = [
        (None, 0, None),
        (" Adaptive ", 2, None),
        ("ZorVathLike", 1, None),
        ("current", 0, None),
        ("", 0, '""'),
        (" fast\t", 0, '" fast\\t"'),
    ]

    def test_policy_table(self):
        root = tempfile.mkdtemp()
        try:
            for value, policy, shown in self.CASES:
                env = dict(os.environ)
                env.pop("QUONET_RESOURCE_WINDOW_POLICY", None)
                if value is not None:
                    env["QUONET_RESOURCE_WINDOW_POLICY"] = value
                r = subprocess.run([DUMP, "--build", root], capture_output=True, text=True, env=env, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["settings"]["window_policy"], policy, value)
                warnings = [l for l in r.stderr.splitlines() if "resource_policy" in l]
                expected = [] if shown is None else [
                    f'WARN quonet_std::resource_policy: unknown QUONET_RESOURCE_WINDOW_POLICY value {shown}, '
                    'using "current"']
                self.assertEqual(warnings, expected, value)
        finally:
            shutil.rmtree(root, ignore_errors=True)


class ConfigDirectory(unittest.TestCase):
    def run_in_namespace(self, script, home):
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        if home is not None:
            env["HOME"] = home
        return subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /etc && " + script + " && " +
                               DUMP + " --resolve-dir"], capture_output=True, text=True, env=env, timeout=30,
                              cwd=self.root)

    def setUp(self):
        self.root = tempfile.mkdtemp()
        probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /etc"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_search_order(self):
        home = os.path.join(self.root, "h")
        os.makedirs(os.path.join(home, ".config", "varimesh"))
        with open(os.path.join(home, ".config", "varimesh", "config"), "w") as f:
            f.write("")
        bare = os.path.join(self.root, "bare")
        os.mkdir(bare)
        cases = [
            ("mkdir /etc/varimesh && touch /etc/varimesh/config", home, "/etc/varimesh"),
            ("mkdir -p /etc/varimesh/config", home, home + "/.config/varimesh"),
            ("true", bare, bare + "/.varimesh"),
            ("true", None, "./.varimesh"),
            ("true", "", ".varimesh"),
        ]
        for script, home_value, expected in cases:
            r = self.run_in_namespace(script, home_value)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), expected, (script, home_value))


if __name__ == "__main__":
    unittest.main()
