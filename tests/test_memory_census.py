"""The memory census of a running process beside Python's own reading of the
same /proc files."""

import os
import re
import subprocess
import unittest

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "runtime_helper")
CLASSES = [("<64KiB", 65536), ("64KiB-1MiB", 1048576), ("1MiB-8MiB", 8388608), ("8MiB-64MiB", 67108864),
           (">=64MiB", None)]


def anonymous_writable(maps_text):
    regions = []
    for line in maps_text.splitlines():
        parts = line.split()
        if len(parts) < 5:
            continue
        start, end = (int(x, 16) for x in parts[0].split("-"))
        path = " ".join(parts[5:])
        if parts[4] != "0" or parts[1][1] != "w":
            continue
        if path and not (path.startswith("[") and path.endswith("]")):
            continue
        if path in ("[vvar]", "[vdso]", "[vsyscall]"):
            continue
        regions.append(max(end - start, 0))
    return regions


class MemoryCensus(unittest.TestCase):
    def test_census_agrees_with_proc(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUONET_")}
        # Freed memory is reused at once, as without the address sanitiser.
        env["ASAN_OPTIONS"] = "quarantine_size_mb=0"
        proc = subprocess.Popen([HELPER, "census"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            lines = []
            while True:
                line = proc.stdout.readline()
                self.assertTrue(line, "census ended early: " + "".join(lines))
                if line == "END\n":
                    break
                lines.append(line)
            with open("/proc/%d/statm" % proc.pid) as f:
                rss = int(f.read().split()[1]) * 4096
            with open("/proc/%d/maps" % proc.pid) as f:
                regions = anonymous_writable(f.read())
            with open("/proc/%d/status" % proc.pid) as f:
                threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
            proc.stdin.write("done\n")
            proc.stdin.flush()
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                stream.close()
        report = "".join(lines)
        self.assertTrue(report.startswith("diagnostic\n=== Total estimated: 4096 bytes ===\n"
                                          "event_log_sink: inactive\n"), report)
        census_rss = int(re.search(r"^=== Process RSS: (\d+) bytes ===$", report, re.M).group(1))
        # The address sanitiser's allocator still takes a few dozen pages
        # while the report is printed; an optimised build moves a few.
        self.assertLessEqual(abs(census_rss - rss), 64 * 4096)
        self.assertIn("=== Census gap (RSS - estimated): %d bytes ===\n" % (census_rss - 4096), report)
        self.assertIn("threads: %d\n" % threads, report)
        self.assertIn("=== Allocator: glibc mallinfo2 ===\n", report)
        m = re.search(r"^=== Mappings: (\d+) anonymous writable regions, (\d+) bytes ===$", report, re.M)
        self.assertEqual(int(m.group(1)), len(regions))
        previous = 0
        for name, below in CLASSES:
            count = sum(1 for r in regions if r >= previous and (below is None or r < below))
            got = re.search(r"^maps %s: (\d+) regions, (\d+) bytes$" % re.escape(name), report, re.M)
            self.assertEqual(int(got.group(1)), count, name)
            previous = below or 0
        largest = re.findall(r"^maps largest: ([0-9a-f]+)-([0-9a-f]+) (\d+) bytes", report, re.M)
        self.assertEqual(len(largest), min(10, len(regions)))
        sizes = [int(s) for _, _, s in largest]
        self.assertEqual(sizes, sorted(regions, reverse=True)[:10])
        self.assertRegex(report, r"gap: rss %d \+ swap \d+ = \d+; - tracked 4096 = \d+; - live n/a; "
                                 r"- allocator free \d+ = \d+; - mmapped \d+ = \d+; unaccounted \d+\n$" % census_rss)


if __name__ == "__main__":
    unittest.main()
