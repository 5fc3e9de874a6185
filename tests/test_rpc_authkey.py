"""The RPC key that tools read from the daemon's storage directory, against
hashlib, and the notes of every candidate file that did not serve."""

import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402


def derive(*args):
    out = subprocess.run([h.CLIENT_CALL, "derive", *args], capture_output=True, text=True, timeout=20)
    return out.stdout.rstrip("\n")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class DeriveRpcAuthkey(unittest.TestCase):
    def setUp(self):
        self.config = h.scratch_dir()
        self.default_file = os.path.join(self.config, "storage", "transport_identity")

    def test_key_is_the_sha256_of_the_identity_file(self):
        identity = os.urandom(64)
        write(self.default_file, identity)
        self.assertEqual(derive(self.config), f"ok {hashlib.sha256(identity).hexdigest()} {self.default_file}")

    def test_configured_storage_comes_first_and_the_default_serves_after_it(self):
        storage = os.path.join(h.scratch_dir(), "elsewhere")
        first, second = os.urandom(64), os.urandom(64)
        write(os.path.join(storage, "transport_identity"), first)
        write(self.default_file, second)
        self.assertEqual(derive(self.config, storage),
                         f"ok {hashlib.sha256(first).hexdigest()} {storage}/transport_identity")
        os.unlink(os.path.join(storage, "transport_identity"))
        self.assertEqual(derive(self.config, storage), f"ok {hashlib.sha256(second).hexdigest()} {self.default_file}")

    def test_every_failed_candidate_is_noted_in_order(self):
        storage = os.path.join(h.scratch_dir(), "absent")
        write(self.default_file, os.urandom(65))
        self.assertEqual(
            derive(self.config, storage),
            f"error {storage}/transport_identity: No such file or directory; "
            f"{self.default_file}: unexpected size 65 (expected 64)")

    def test_default_storage_is_tried_once(self):
        for same in ["storage", "storage/", "./storage"]:
            storage = os.path.join(self.config, same)
            self.assertEqual(derive(self.config, storage),
                             f"error {storage.rstrip('/')}/transport_identity: No such file or directory")
        self.assertEqual(derive(self.config), f"error {self.default_file}: No such file or directory")


if __name__ == "__main__":
    unittest.main()
