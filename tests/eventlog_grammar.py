"""Grammar of event-log lines, written from the line format alone.

A record line: TYPE node=LABEL, then name=value pairs in ascending byte order
of their names, then t=MILLISECONDS. Values hold only the characters "!" to
"~" without "=". Three lines of the log's own have fixed shapes.
"""

import re

_VALUE = r"[!-<>-~]*"
_TYPE = re.compile(r"^[A-Z][A-Z0-9_]*$")
_PAIR = re.compile(r"^([^=\s]+)=(" + _VALUE + r")$")
_FIXED = {
    "EVENT_LOG_DROPPED": re.compile(r"^EVENT_LOG_DROPPED node=[!-<>-~]+ n=\d+ t=\d+$"),
    "EVENT_LOG_WRITE_SLOW": re.compile(r"^EVENT_LOG_WRITE_SLOW node=[!-<>-~]+ lines=\d+ ms=\d+ t=\d+$"),
    "EVENT_FIELD_VIOLATION": re.compile(
        r"^EVENT_FIELD_VIOLATION event=[A-Z][A-Z0-9_]* field=[^=\s]+ "
        r"value_problem=(whitespace|equals|non_printable) caller=([^\s/:=]+:\d+|\?) t=\d+$"),
}


class GrammarError(ValueError):
    pass


def parse_line(line):
    """Returns (type, label, [(name, value)...], t) or raises GrammarError."""
    if line.endswith("\n"):
        raise GrammarError("line feed inside the line: %r" % line)
    parts = line.split(" ")
    if not parts or not _TYPE.match(parts[0]):
        raise GrammarError("bad record type: %r" % line)
    kind = parts[0]
    if kind in _FIXED:
        if not _FIXED[kind].match(line):
            raise GrammarError("bad %s line: %r" % (kind, line))
        pairs = [tuple(p.split("=", 1)) for p in parts[1:]]
        return kind, dict(pairs).get("node"), pairs[:-1], int(pairs[-1][1])
    if len(parts) < 3 or not parts[1].startswith("node="):
        raise GrammarError("no node label: %r" % line)
    label = parts[1][len("node="):]
    if not re.match("^" + _VALUE + "$", label) or not label:
        raise GrammarError("bad label: %r" % line)
    pairs = []
    for p in parts[2:]:
        m = _PAIR.match(p)
        if not m:
            raise GrammarError("bad pair %r in %r" % (p, line))
        pairs.append((m.group(1), m.group(2)))
    name, t = pairs[-1]
    if name != "t" or not t.isdigit():
        raise GrammarError("no trailing time: %r" % line)
    fields = pairs[:-1]
    names = [n.encode() for n, _ in fields]
    if names != sorted(names):
        raise GrammarError("fields out of order: %r" % line)
    if len(set(names)) != len(names):
        raise GrammarError("field repeated: %r" % line)
    if b"node" in names:
        raise GrammarError("record's own node field written: %r" % line)
    return kind, label, fields, int(t)


def parse_log(text):
    if text and not text.endswith("\n"):
        raise GrammarError("last line not ended")
    return [parse_line(line) for line in text.split("\n")[:-1]]
