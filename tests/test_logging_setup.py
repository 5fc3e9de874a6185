"""Logging set-up of a real process: the filter variable, colour and the
re-entrant lock's fatal error."""

import os
import pty
import subprocess
import unittest

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "runtime_helper")


def run_helper(args, env_extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUONET_") and k != "NO_COLOR"}
    env.update(env_extra)
    return subprocess.run([HELPER] + args, env=env, capture_output=True, text=True, timeout=30)


def terminal_output(args, env_extra):
    """What the helper writes to standard output when that is a terminal."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUONET_") and k != "NO_COLOR"}
    env.update(env_extra)
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([HELPER] + args, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.DEVNULL)
        os.close(slave)
        slave = -1
        out = bytearray()
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side is gone
                break
            if not chunk:
                break
            out += chunk
        proc.wait(timeout=30)
        return out.decode(errors="replace")
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)


# Not valid UTF-8 on its way into the environment.
NOT_TEXT = os.fsdecode(b"1\xff")


class LevelFilter(unittest.TestCase):
    def test_environment_overrides_the_callers_level_only_when_valid(self):
        cases = [
            # (QUONET_LOG, caller's level, sentences expected on the console)
            (None, "warn", {"warn"}),
            ("info", "warn", {"warn", "info"}),
            ("not a level!", "warn", {"warn"}),
            ("info,=debug", "warn", {"warn"}),
            ("quonet_std::x=bogus", "info", {"warn", "info"}),
            ("warn,quonet_std::helper=debug", "error", {"warn", "debug"}),
            ("error,quonet_std=info", "warn", {"warn", "info"}),
            ("quonet_std::helper", "error", {"warn", "debug"}),
            ("off", "info", set()),
            # A value that is not text counts as unset.
            (os.fsdecode(b"info,x\xff=debug"), "warn", {"warn"}),
        ]
        for value, level, expected in cases:
            env = {"NO_COLOR": "1"}
            if value is not None:
                env["QUONET_LOG"] = value
            r = run_helper(["events", level], env)
            self.assertEqual(r.returncode, 0, r.stderr)
            seen = {w for w in ("warn", "info", "debug") if "helper %s sentence" % w in r.stdout}
            self.assertEqual(seen, expected, (value, level, r.stdout))

    def test_console_line_has_time_level_target_and_fields(self):
        r = run_helper(["events", "trace"], {"NO_COLOR": "1"})
        line = next(line for line in r.stdout.splitlines() if "PKT_DROP" in line)
        self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z debug quonet_core::transport: "
                               r"PKT_DROP reason=a b=c iface=a b=c hops=0$")


class Colour(unittest.TestCase):
    def test_colour_only_on_a_terminal_and_not_with_no_color(self):
        # (NO_COLOR, standard output a terminal, colour codes written)
        cases = [(None, False, False), ("", False, False), (None, True, True), ("", True, True),
                 ("1", True, False), ("yes", True, False), (NOT_TEXT, True, True)]
        for value, terminal, coloured in cases:
            env = {} if value is None else {"NO_COLOR": value}
            out = terminal_output(["events", "warn"], env) if terminal else run_helper(["events", "warn"], env).stdout
            self.assertIn("helper warn sentence", out)
            self.assertEqual("\x1b[" in out, coloured, (value, terminal))


class ReentrantLock(unittest.TestCase):
    def test_relocking_dies_after_the_record_with_the_message_and_a_backtrace(self):
        r = run_helper(["relock"], {"NO_COLOR": "1"})
        self.assertEqual(r.returncode, 101)
        record = [line for line in r.stdout.splitlines() if "REENTRANT_LOCK" in line]
        self.assertEqual(len(record), 1, r.stdout)
        self.assertRegex(record[0], r" error quonet_std::sync_ext: REENTRANT_LOCK mutex=0x[0-9a-f]+ held_depth=1$")
        address = record[0].split("mutex=")[1].split()[0]
        self.assertTrue(r.stderr.startswith(
            "re-entrant lock: this thread already holds the mutex at %s and is locking it again, "
            "which can never succeed" % address), r.stderr)
        self.assertIn("This thread holds 1 lock(s).", r.stderr)
        self.assertIn("The usual cause is a CoreProcessor hook calling back into the node it runs inside", r.stderr)
        head, _, trace = r.stderr.partition("\nstack backtrace:\n")
        frames = trace.splitlines()
        self.assertGreaterEqual(len(frames), 3, r.stderr)
        self.assertTrue(all(f.strip().split(":")[0].isdigit() for f in frames), frames)


if __name__ == "__main__":
    unittest.main()
