"""Syntax oracle for the TOML reading: for every file in the directory given,
prints "<name> accept" or "<name> refuse" as Python's tomllib reads it, with
one rule added that the configuration reader keeps: every integer must fit in
a signed 64-bit number."""

import os
import sys
import tomllib

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def integers_fit(value):
    if isinstance(value, bool):
        return True
    if isinstance(value, int):
        return INT64_MIN <= value <= INT64_MAX
    if isinstance(value, dict):
        return all(integers_fit(v) for v in value.values())
    if isinstance(value, list):
        return all(integers_fit(v) for v in value)
    return True


def accepts(data):
    try:
        document = tomllib.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError, ValueError):
        return False
    return integers_fit(document)


def main():
    directory = sys.argv[1]
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            verdict = "accept" if accepts(f.read()) else "refuse"
        print(name, verdict)


if __name__ == "__main__":
    main()
