"""bzip2 from outside the core: Python's bz2 module and the `bzip2` command.

  bzip2_oracle.py decompress   stdin: a bzip2 stream; prints, for Python's bz2
                               and then for `bzip2 -dc`, one line
                               "LENGTH SHA256_HEX" of what it decompressed to
                               (or "FAILED")
  bzip2_oracle.py compress     stdin: data; writes it to a temporary file, runs
                               `bzip2 -9` on that file and prints the .bz2
                               file's bytes
"""

import bz2
import hashlib
import os
import subprocess
import sys
import tempfile


def summary(data):
    return "%d %s" % (len(data), hashlib.sha256(data).hexdigest())


def decompress(stream):
    try:
        print(summary(bz2.decompress(stream)))
    except (OSError, ValueError, EOFError):
        print("FAILED")
    run = subprocess.run(["bzip2", "-dc"], input=stream, capture_output=True)
    print(summary(run.stdout) if run.returncode == 0 else "FAILED")


def compress(data):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["bzip2", "-9", path], check=True)
        with open(path + ".bz2", "rb") as f:
            sys.stdout.buffer.write(f.read())


data = sys.stdin.buffer.read()
{"decompress": decompress, "compress": compress}[sys.argv[1]](data)
