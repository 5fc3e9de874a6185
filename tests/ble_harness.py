"""A private system bus with a fake BlueZ on it, for the Bluetooth LE tests.

FakeBluez starts its own dbus-daemon (own configuration, own socket in a
temporary directory, never the machine's buses) and python-dbusmock with
tests/fake_bluez.py on it, and stops both by PID, also when the test fails.
Programs under test get `env` (DBUS_SYSTEM_BUS_ADDRESS of the private bus).
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import dbus

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "fake_bluez.py")

POLICY = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow eavesdrop="true"/>
  </policy>
  <policy context="mandatory">
    <allow send_destination="*" eavesdrop="true"/>
  </policy>
</busconfig>
"""


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def stop_process(proc, grace=3.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


class FakeBluez:
    def __init__(self, monitor=False, adapters=None):
        self.dir = tempfile.mkdtemp(prefix="qn-ble-")
        self.socket = os.path.join(self.dir, "bus")
        self.address = f"unix:path={self.socket}"
        self.log_path = os.path.join(self.dir, "fake.log")
        self.log_paths = [self.log_path]
        self.monitor_path = os.path.join(self.dir, "monitor.txt")
        self.daemon = self.mock = self.monitor = None
        self.adapters = adapters
        self._bus = None
        try:
            self._start(monitor)
        except BaseException:
            self.close()
            raise

    @property
    def env(self):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def _start(self, monitor):
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(POLICY.format(socket=self.socket))
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.daemon.stdout.readline().strip()
        if not line.startswith("unix:"):
            raise AssertionError(f"dbus-daemon printed {line!r}")
        if monitor:
            out = open(self.monitor_path, "w")
            self.monitor = subprocess.Popen(["dbus-monitor", "--address", self.address], stdout=out,
                                            stderr=subprocess.DEVNULL)
            out.close()
        self.start_mock()

    def start_mock(self):
        """Starts the fake BlueZ (again, after stop_mock) on the same bus,
        appending to the same log."""
        # Each run writes a log of its own (dbusmock truncates its file).
        if self.mock is not None:
            self.log_paths.append(os.path.join(self.dir, f"fake{len(self.log_paths)}.log"))
        argv = [PYTHON, "-m", "dbusmock", "--system", "-l", self.log_paths[-1], "--template", TEMPLATE]
        if self.adapters is not None:
            argv += ["-p", json.dumps({"adapters": self.adapters})]
        self.mock = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: self._has_owner(), 20, "the fake BlueZ on the private bus")

    def stop_mock(self):
        stop_process(self.mock)
        self.mock.stderr.close()

    def _has_owner(self):
        if self.mock.poll() is not None:
            raise AssertionError(f"fake BlueZ exited: {self.mock.stderr.read()}")
        try:
            self.control().AppObjects()
            return True
        except dbus.exceptions.DBusException:
            return False

    def bus(self):
        """This test's own connection to the private bus (not org.bluez)."""
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.address)
        return self._bus

    def control(self):
        return dbus.Interface(self.bus().get_object("org.bluez", "/"), "org.quonet.FakeBluez")

    def log(self):
        text = ""
        for path in self.log_paths:
            try:
                with open(path) as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def monitor_text(self):
        with open(self.monitor_path) as f:
            return f.read()

    def app_objects(self):
        return json.loads(str(self.control().AppObjects()))

    def kill_bus(self):
        stop_process(self.daemon)

    def close(self):
        if self._bus is not None:
            try:
                self._bus.close()
            except Exception:
                pass
            self._bus = None
        for proc in (self.mock, self.monitor, self.daemon):
            stop_process(proc)
        for proc in (self.mock, self.daemon):
            if proc is not None:
                for stream in (proc.stdout, proc.stderr):
                    if stream is not None:
                        stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Helper:
    """A test program on the private bus: lines of its stdout arrive on a
    queue, commands go to its stdin."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.stderr_lines = []
        self.seen = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines.append),
                         daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def expect(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching line; saw {self.seen[-20:]} stderr {self.stderr_lines[-20:]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if predicate(line):
                return line

    def expect_prefix(self, prefix, timeout=10.0):
        return self.expect(lambda line: line.startswith(prefix), timeout)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stderr_text(self):
        return "\n".join(self.stderr_lines)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired, OSError):
                pass
        stop_process(self.proc)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
