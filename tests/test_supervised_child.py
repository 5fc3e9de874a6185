"""A supervised child dies with its parent, also when the parent is killed,
and runs with only its standard descriptors."""

import os
import signal
import subprocess
import time
import unittest

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "runtime_helper")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


class SupervisedChild(unittest.TestCase):
    def test_child_has_only_standard_descriptors_and_dies_with_a_killed_parent(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUONET_")}
        # An extra inherited descriptor that must not reach the child.
        extra_r, extra_w = os.pipe()
        proc = subprocess.Popen([HELPER, "spawn"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, pass_fds=(extra_w,))
        try:
            line = proc.stdout.readline().decode()
            self.assertTrue(line.startswith("child="), line)
            child = int(line.split("=")[1])
            self.assertTrue(alive(child))
            with open("/proc/%d/cmdline" % child, "rb") as f:
                self.assertEqual(f.read().split(b"\0")[:2], [b"sleep", b"100"])
            # Right after the exec the child's dynamic loader may still hold
            # a library open for a moment: wait for it to settle.
            deadline = time.monotonic() + 2.0
            while True:
                fds = sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % child))
                if fds == [0, 1, 2] or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            self.assertEqual(fds, [0, 1, 2])
            names = set()
            for tid in os.listdir("/proc/%d/task" % proc.pid):
                with open("/proc/%d/task/%s/comm" % (proc.pid, tid)) as f:
                    names.add(f.read().strip())
            self.assertIn("pdeathsig-spawn", names)

            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=5)
            deadline = time.monotonic() + 1.0
            while alive(child) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertFalse(alive(child), "child outlived its killed parent by more than 1 s")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
            os.close(extra_r)
            os.close(extra_w)


if __name__ == "__main__":
    unittest.main()
