"""A simulated KISS TNC on one end of a socat pty pair, for process tests.

It records every byte and every frame the host writes and answers nothing
by itself: the test sends CMD_READY (C0 0F 01 C0) and received frames when
it wants them, or sets `auto_ready` to have every data frame answered with
CMD_READY at once. Killing its socat is a pulled cable; a new socat with the
same link names is the TNC plugged in again."""

from vnode_modem import FakeModem, PtyPair, kiss  # noqa: F401

READY = kiss(0x0F, b"\x01")


def tnc_config(preamble=350, txtail=20, persistence=64, slottime=20):
    """The five frames a host sends to set the TNC's channel access."""
    return (kiss(0x01, bytes([min(preamble // 10, 255)])) + kiss(0x04, bytes([min(txtail // 10, 255)]))
            + kiss(0x02, bytes([min(persistence, 255)])) + kiss(0x03, bytes([min(slottime // 10, 255)]))
            + kiss(0x0F, b"\x01"))


def ax25_address(callsign: str, ssid: int, last: bool) -> bytes:
    padded = callsign.upper().ljust(6)
    return bytes(ord(c) << 1 for c in padded) + bytes([0x60 | (ssid << 1) | (1 if last else 0)])


def ax25_header(callsign: str, ssid: int) -> bytes:
    """A UI frame's header from this station to APZVNS, no layer 3."""
    return ax25_address("APZVNS", 0, False) + ax25_address(callsign, ssid, True) + b"\x03\xf0"


class FakeTnc(FakeModem):
    def __init__(self, path, auto_ready=False, on_frame=None):
        self.auto_ready = auto_ready
        super().__init__(path, on_frame=on_frame)

    def _answer(self, command, payload):
        if command == 0x00 and self.auto_ready:
            self.send(READY)

    def data_frames(self):
        with self.cond:
            return [(at, payload) for at, command, payload in self.frames if command == 0x00]
