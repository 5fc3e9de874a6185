"""Outside computations for the IPv6 auto-discovery interface, one request per
input line (fields separated by spaces, texts in hex, "-" for an empty one), one answer per line:

  group <group_hex> <temporary 0|1> <scope_hex>  -> compressed group address
  token <group_hex> <address_hex>                 -> compressed text, token hex
  name <nic> <address_hex> <port> <own_port> <group_hex> -> peer name, tag

Built from hashlib and ipaddress only."""
import hashlib
import ipaddress
import sys

SCOPES = {"link": "2", "admin": "4", "site": "5", "organisation": "8", "global": "e"}


def group_address(group: bytes, temporary: bool, scope: str) -> str:
    h = hashlib.sha256(group).digest()
    first = bytes([0xFF, ((1 if temporary else 0) << 4) | int(SCOPES.get(scope.lower(), "2"), 16), 0, 0])
    return ipaddress.IPv6Address(first + h[2:14]).compressed


def tag(group: bytes):
    if group == b"varimesh":
        return None
    return hashlib.sha256(group).hexdigest()[:8]


def unhex(field: str) -> bytes:
    return b"" if field == "-" else bytes.fromhex(field)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == "group":
        print(group_address(unhex(f[1]), f[2] == "1", unhex(f[3]).decode()))
    elif f[0] == "token":
        group = bytes.fromhex(f[1])
        text = ipaddress.IPv6Address(bytes.fromhex(f[2])).compressed
        print(text, hashlib.sha256(group + text.encode()).hexdigest())
    elif f[0] == "name":
        address = bytes.fromhex(f[2])
        name = f"auto/{f[1]}/{address[12:].hex()}"
        if f[3] != f[4]:
            name += f":{f[3]}"
        t = tag(bytes.fromhex(f[5]))
        if t is not None:
            name += f"#{t}"
        print(name, t if t is not None else "-")
    else:
        sys.exit(f"unknown request {f[0]}")
