"""qnstest selftest up to its link sizing and relay probe, in a network
namespace of the test's own: option checks, relay addresses and the header, and the link
profile asked of a fake daemon (a 1200 bps radio, described as a Python
rendering of the written rules expects), of a real qnsd (no radio), of a
stopped one and of a directory without an identity."""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402
import qnsd_harness as h  # noqa: E402
import selftest_harness as sh  # noqa: E402

QNSTEST = os.path.join(os.environ.get("QUONET_BUILD_DIR", "build/dev"), "quonet_cli", "qnstest")
NOT_ASKED = "[selftest] Link sizing: no -c/--config given, so the daemon that owns the radio was not asked\n"
# Nothing listens on the relay addresses these runs name: each ends at the
# connectivity probe that follows link sizing.
REFUSED = r'^Error: "cannot connect to [^ ]+: Connection refused"\n$'


def selftest(*args):
    out = subprocess.run([QNSTEST, *args], capture_output=True, timeout=60, env=dict(os.environ, NO_COLOR="1"))
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def selftests(arg_lists):
    """Each run's (status, stdout, stderr), run side by side: a sanitized
    start-up takes a second or two."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda args: selftest(*args), arg_lists))


class Options(unittest.TestCase):
    def test_refusals(self):
        cases = [
            (["selftest"], "at least one target address required"),
            (["selftest", "--mode", "bogus", "127.0.0.1:1"],
             "invalid --mode 'bogus': expected all, link, packet, ratchet-basic, ratchet-enforced, bulk-transfer, "
             "or ratchet-rotation"),
            (["selftest", "--mode", "Link", "127.0.0.1:1"], None),
            (["selftest", "--messages", "0", "--mode", "ratchet-basic", "127.0.0.1:1"],
             "invalid --messages 0: at least one message per direction"),
            (["selftest", "--messages", "0", "127.0.0.1:1"],
             "invalid --messages 0: at least one message per direction"),
            (["selftest", "nosuch.invalid:1"], None),
            (["selftest", "127.0.0.1"], "cannot resolve '127.0.0.1': invalid socket address"),
            (["selftest", "127.0.0.1:65536"], "cannot resolve '127.0.0.1:65536': invalid port value"),
        ]
        results = selftests([args for args, _ in cases])
        for (args, message), (status, out, err) in zip(cases, results):
            with self.subTest(args=args):
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                if message is not None:
                    self.assertEqual(err, f'Error: "{message}"\n')
        self.assertTrue(results[2][2].startswith("Error: \"invalid --mode 'Link'"), results[2][2])
        self.assertRegex(results[5][2], r"^Error: \"cannot resolve 'nosuch.invalid:1': .+\"\n$")

    def test_headers(self):
        cases = [
            (["127.0.0.1:4000"], "[selftest] Both clients -> 127.0.0.1:4000 (mode: all)\n"),
            (["127.0.0.1:4000", "127.0.0.1:4000"], "[selftest] Both clients -> 127.0.0.1:4000 (mode: all)\n"),
            (["[::1]:4000", "127.0.0.1:4001"],
             "[selftest] Client A -> [::1]:4000 / Client B -> 127.0.0.1:4001 (mode: all)\n"),
            (["localhost:4000", "127.0.0.1:4000"], None),
        ]
        results = selftests([["selftest", *targets] for targets, _ in cases])
        for (targets, header), (status, out, err) in zip(cases, results):
            with self.subTest(targets=targets):
                self.assertEqual(status, 1)
                self.assertRegex(err, REFUSED)
                lines = out.splitlines(keepends=True)
                self.assertEqual(len(lines), 2, out)
                if header is not None:
                    self.assertEqual(lines[0], header)
                self.assertEqual(lines[1], NOT_ASKED)

    def test_messages_note_and_deferred_fault_injection(self):
        (status, out, err), (_, other_out, _) = selftests([
            ["selftest", "--messages", "5", "--corrupt-every", "9", "127.0.0.1:4000"],
            ["selftest", "--messages", "5", "--mode", "ratchet-enforced", "127.0.0.1:4000"]])
        self.assertEqual(status, 1)
        self.assertEqual(out, "[selftest] --messages sizes --mode ratchet-basic and ratchet-enforced only; all keeps "
                              "its own counts\n"
                              "[selftest] Both clients -> 127.0.0.1:4000 (mode: all)\n"
                              "[selftest] Fault injection: --corrupt-every 9 (deferred until after Phase 2)\n"
                         + NOT_ASKED)
        self.assertTrue(err.startswith("WARNING: Fault injection active: corrupting ~1 byte per 9 bytes\n"), err)
        self.assertRegex(err.split("\n", 1)[1], REFUSED)
        self.assertNotIn("--messages sizes", other_out)


def described(name, bitrate, note, jitter, spread, acquisition):
    """The profile's description, from the written rules."""
    if jitter is None:
        return (f"the daemon's `{name}` ({bitrate} bps {note}; it reports no pre-TX jitter ceiling, so the handover "
                "goes unaccounted)")
    spread_part = f" of which {spread} ms is the per-frame spread" if spread is not None else ", all of it contention"
    acq = ""
    if acquisition and acquisition[0] == "fixed":
        acq = f", acquisition {acquisition[1]} ms"
    elif acquisition:
        acq = f", acquisition {acquisition[1]} slots of one frame's airtime, at least {acquisition[2]} ms"
    return f"the daemon's `{name}` ({bitrate} bps {note}, jitter ceiling {jitter} ms{spread_part}{acq})"


class LinkSizing(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)

    def sizing_line(self, config):
        status, out, err = selftest("-c", config, "selftest", "127.0.0.1:4000")
        self.assertEqual(status, 1)
        self.assertRegex(err, REFUSED)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, out)
        prefix = "[selftest] Link sizing: "
        self.assertTrue(lines[1].startswith(prefix), lines[1])
        return lines[1][len(prefix):]

    def test_fake_daemon_radio(self):
        radios = [{"name": "tcp", "type": "TCPServerInterface", "bitrate": 10000000},
                  {"name": "lora-fast", "airtime_short": 0.0, "bitrate": 9600, "tx_jitter_max": 0.5},
                  {"name": "lora-868", "airtime_short": 1.5, "bitrate": 1200.0, "tx_jitter_max": 1.5,
                   "tx_hold_spread_max": 0.3, "tx_acquisition_max": 0.1, "tx_acquisition_frame_slots": 3},
                  {"name": "lora-twin", "airtime_short": 1.5, "bitrate": 1200}]
        daemon = sh.FakeDaemon(self.home.name, {"interfaces": radios})
        self.addCleanup(daemon.stop)
        line = self.sizing_line(daemon.config)
        daemon.thread.join(10)
        self.assertEqual(daemon.requests, [{"get": "interface_stats"}])
        self.assertEqual(line, described("lora-868", 1200, "reported as the float 1200", 1500, 300,
                                         ("per_frame", 3, 100)))

    def test_without_identity_and_with_a_stopped_daemon(self):
        instance = h.instance_name()
        config = sh.config_dir(self.home.name, instance, None)
        self.assertEqual(self.sizing_line(config),
                         f"cannot reach the daemon's shared instance under {config}: "
                         f"{config}/storage/transport_identity: No such file or directory")
        config = sh.config_dir(self.home.name, instance, os.urandom(64))
        self.assertRegex(self.sizing_line(config), rf"^interface_stats query to instance `{instance}` failed: .+")

    def test_real_daemon_without_a_radio(self):
        daemon = h.Daemon(self.home.name, h.instance_name(),
                          ["[[TCP Server Interface]]", "  type = TCPServerInterface", "  enabled = yes",
                           "  listen_ip = 127.0.0.1", "  listen_port = 4242"])
        self.addCleanup(daemon.stop)
        daemon.wait(r"Varimesh daemon running", timeout=60)
        self.assertEqual(self.sizing_line(daemon.config_dir),
                         f"instance `{daemon.instance}` answered, but the daemon reports no radio interface with a "
                         "usable bitrate")
        daemon.stop()
        self.assertRegex(self.sizing_line(daemon.config_dir),
                         rf"^interface_stats query to instance `{daemon.instance}` failed: .+")


if __name__ == "__main__":
    nh.enter_namespaces()
    unittest.main()
