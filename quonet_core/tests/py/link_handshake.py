"""The other end of a link handshake, written from the wire formats alone.

Keys are given as hex secrets so that every output is reproducible.

  request <dest hash> <x25519 secret> <ed25519 seed> <mtu|none> [<transport id>]
      an initiator's link request; prints the packet and the link id.
  finish <dest ed25519 public> <x25519 secret> <link id> <proof packet> <data packet> <rtt seconds> <iv>
      checks the responder's proof (exit 3 when the signature fails), derives
      the link key and opens the responder's data packet; prints the key, the
      proven MTU, the data plaintext, an RTT packet and a close packet sealed
      with the given IV.
  respond <request packet> <dest identity private key> <x25519 secret> <mtu|none> <plaintext> <iv>
      a responder's answer to a request; prints the link id, the proof packet
      (99-byte payload, or 96 bytes with 'none'), the link key and a data
      packet carrying the plaintext.
"""
import hashlib
import hmac
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def signalling(mtu):
    return bytes([0x20 | ((mtu >> 16) & 0x1F), (mtu >> 8) & 0xFF, mtu & 0xFF])


def link_id_of(packet):
    header2 = (packet[0] >> 6) & 1
    hashable = bytes([packet[0] & 0x0F]) + packet[18 if header2 else 2:]
    return hashlib.sha256(hashable[:82]).digest()[:16]


def link_key(x25519_secret, peer_public, link_id):
    shared = X25519PrivateKey.from_private_bytes(x25519_secret).exchange(X25519PublicKey.from_public_bytes(peer_public))
    return HKDF(algorithm=hashes.SHA256(), length=64, salt=link_id, info=None).derive(shared)


def seal(key, iv, plain):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    return body + hmac.new(key[:32], body, hashlib.sha256).digest()


def open_token(key, token):
    body, tag = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], body, hashlib.sha256).digest(), tag):
        sys.exit(4)
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(body[:16])).decryptor()
    padded = dec.update(body[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def link_packet(flags, link_id, context, payload):
    return bytes([flags, 0]) + link_id + bytes([context]) + payload


def request(dest, x_secret, ed_seed, mtu, transport_id):
    keys = raw_public(X25519PrivateKey.from_private_bytes(x_secret)) + raw_public(
        Ed25519PrivateKey.from_private_bytes(ed_seed))
    tail = dest + b"\x00" + keys + signalling(500 if mtu is None else mtu)
    packet = (b"\x52\x00" + transport_id if transport_id else b"\x02\x00") + tail
    print(packet.hex())
    print(link_id_of(packet).hex())


def finish(dest_ed_public, x_secret, link_id, proof, data, rtt, iv):
    if proof[0] != 0x0F or proof[2:18] != link_id or proof[18] != 0xFF:
        sys.exit(2)
    payload = proof[19:]
    signature, responder_x = payload[:64], payload[64:96]
    try:
        Ed25519PublicKey.from_public_bytes(dest_ed_public).verify(
            signature, link_id + responder_x + dest_ed_public + payload[96:])
    except InvalidSignature:
        sys.exit(3)
    key = link_key(x_secret, responder_x, link_id)
    mtu = 500
    if len(payload) == 99:
        mtu = ((payload[96] & 0x1F) << 16) | (payload[97] << 8) | payload[98]
    if data[2:18] != link_id:
        sys.exit(2)
    print(key.hex())
    print(mtu)
    print(open_token(key, data[19:]).hex())
    print(link_packet(0x0C, link_id, 0xFE, seal(key, iv, b"\xcb" + struct.pack(">d", rtt))).hex())
    print(link_packet(0x0C, link_id, 0xFC, seal(key, iv, link_id)).hex())


def respond(request_packet, dest_private, x_secret, mtu, plain, iv):
    link_id = link_id_of(request_packet)
    header = 35 if (request_packet[0] >> 6) & 1 else 19
    initiator_x = request_packet[header:header + 32]
    responder_x = raw_public(X25519PrivateKey.from_private_bytes(x_secret))
    signer = Ed25519PrivateKey.from_private_bytes(dest_private[32:])
    tail = b"" if mtu is None else signalling(mtu)
    signature = signer.sign(link_id + responder_x + raw_public(signer) + tail)
    key = link_key(x_secret, initiator_x, link_id)
    print(link_id.hex())
    print(link_packet(0x0F, link_id, 0xFF, signature + responder_x + tail).hex())
    print(key.hex())
    print(link_packet(0x0C, link_id, 0x00, seal(key, iv, plain)).hex())


def main():
    args = sys.argv[2:]
    h = bytes.fromhex
    mtu = lambda text: None if text == "none" else int(text)
    cmd = sys.argv[1]
    if cmd == "request":
        request(h(args[0]), h(args[1]), h(args[2]), mtu(args[3]), h(args[4]) if len(args) > 4 else None)
    elif cmd == "finish":
        finish(h(args[0]), h(args[1]), h(args[2]), h(args[3]), h(args[4]), float(args[5]), h(args[6]))
    elif cmd == "respond":
        respond(h(args[0]), h(args[1]), h(args[2]), mtu(args[3]), h(args[4]), h(args[5]))
    else:
        sys.exit(2)


main()
