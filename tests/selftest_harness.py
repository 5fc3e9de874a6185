"""A fake daemon for qnstest's link sizing: a configuration directory with
an instance name and a transport identity, and a listener on that
instance's RPC socket, keyed as the daemon's would be, that answers each
request with the "interface_stats" reply it was given."""

import hashlib
import multiprocessing.connection as mpc
import os
import tempfile
import threading

import msgpack

import qnsd_harness as h


def config_dir(home, instance, identity):
    """A configuration directory naming `instance`, with `identity` as its
    transport identity (none: no identity file)."""
    path = tempfile.mkdtemp(dir=home)
    with open(os.path.join(path, "config"), "w") as f:
        f.write(f"[varimesh]\n  instance_name = {instance}\n")
    if identity is not None:
        os.mkdir(os.path.join(path, "storage"))
        with open(os.path.join(path, "storage", "transport_identity"), "wb") as f:
            f.write(identity)
    return path


class FakeDaemon:
    """Answers up to `answers` requests with `reply`; `requests` keeps what
    was asked. `config` is the directory to hand to `-c`."""

    def __init__(self, home, reply, answers=1):
        identity = os.urandom(64)
        self.instance = h.instance_name()
        self.config = config_dir(home, self.instance, identity)
        self.listener = mpc.Listener("\0" + f"vns/{self.instance}/rpc", family="AF_UNIX",
                                     authkey=hashlib.sha256(identity).digest())
        self.requests = []
        self.thread = threading.Thread(target=self._serve, args=(reply, answers), daemon=True)
        self.thread.start()

    def _serve(self, reply, answers):
        try:
            for _ in range(answers):
                with self.listener.accept() as conn:
                    self.requests.append(msgpack.unpackb(conn.recv_bytes()))
                    conn.send_bytes(msgpack.packb(reply))
        except OSError:
            pass
        finally:
            self.listener.close()

    def stop(self):
        self.listener.close()


def radio(name, bitrate, **timing):
    """One interface_stats entry of a radio: it has airtime figures."""
    return {"name": name, "airtime_short": 0.0, "bitrate": bitrate, **timing}
