/*
 * Checks the text of a process memory report, first against sources given as strings and then
 * against the running process. The first two tests take a CensusInputs from fixture(), change
 * single fields where needed and compare what build_memory_census makes of it, so the sums can be
 * followed by hand. The last one calls memory_census, which is handed just the function that gives
 * the estimate.
 */
#include "quonet_std/census.h"

#include <gtest/gtest.h>

namespace {

using namespace quonet_std;

// Three of the seven regions count: heap, the unnamed 64 MiB one and stack, 65536 + 67108864 +
// 4096 = 67178496 bytes. Left out are the two without write permission, the one backed by a file,
// and [vvar], which is writable here and so is dropped by its name.
const char* const MAPS_FIXTURE =
    "55d0a0000000-55d0a0010000 rw-p 00000000 00:00 0                          [heap]\n"
    "7f0000000000-7f0004000000 rw-p 00000000 00:00 0 \n"
    "7f1000000000-7f1000001000 rw-p 00000000 00:00 0                          [stack]\n"
    "7f2000000000-7f2000001000 r-xp 00000000 00:00 0                          [vdso]\n"
    "7f2000002000-7f2000003000 rw-p 00000000 00:00 0                          [vvar]\n"
    "7f3000000000-7f3000004000 rw-p 00001000 08:01 1234                       /usr/lib/libx.so\n"
    "7f4000000000-7f4000004000 r--p 00000000 00:00 0 \n";

CensusInputs fixture() {
  CensusInputs in;
  in.diagnostic = "tables: 10\n=== Total estimated: 1000 bytes ===\n";
  in.event_log_line = "event_log_sink: inactive\n";
  // The second number is the resident pages: 300 pages of 4096 bytes are the 1228800 bytes
  // reported.
  in.statm = "5000 300 20 1 0 100 0\n";
  // Swap comes in kB, so 8 becomes 8192 bytes in the gap line; the thread count is read even with
  // a plus sign.
  in.status = "Name:\tx\nVmSwap:\t       8 kB\nThreads:\t+3\n";
  in.maps = MAPS_FIXTURE;
  return in;
}

TEST(MemoryCensus, WholeReportFromGivenSources) {
  const std::string expected =
      "tables: 10\n=== Total estimated: 1000 bytes ===\n"
      "event_log_sink: inactive\n"
      "=== Process RSS: 1228800 bytes ===\n"
      "=== Census gap (RSS - estimated): 1227800 bytes ===\n"
      "=== Allocator: no mallinfo2 on this libc ===\n"
      "allocator: unavailable (musl mallocng keeps no totals; read the Mappings section)\n"
      "threads: 3\n"
      "=== Mappings: 3 anonymous writable regions, 67178496 bytes ===\n"
      "maps <64KiB: 1 regions, 4096 bytes\n"
      "maps 64KiB-1MiB: 1 regions, 65536 bytes\n"
      "maps 1MiB-8MiB: 0 regions, 0 bytes\n"
      "maps 8MiB-64MiB: 0 regions, 0 bytes\n"
      "maps >=64MiB: 1 regions, 67108864 bytes\n"
      "maps largest: 7f0000000000-7f0004000000 67108864 bytes\n"
      "maps largest: 55d0a0000000-55d0a0010000 65536 bytes [heap]\n"
      "maps largest: 7f1000000000-7f1000001000 4096 bytes [stack]\n"
      "gap: rss 1228800 + swap 8192 = 1236992; - tracked 1000 = 1235992; - live n/a; - allocator free n/a; "
      "- mmapped n/a; unaccounted 1235992\n";
  EXPECT_EQ(build_memory_census(fixture()), expected);
}

TEST(MemoryCensus, MissingAndOddSourcesAreLeftOut) {
  auto in = fixture();
  in.diagnostic = "no total here\n";
  in.status.reset();
  // The gap line's free figure is fordblks plus keepcost, 200 + 100 = 300; hblkhd gives the 500
  // for mmapped.
  in.allocator = AllocatorTotals{1, 2, 3, 500, 5, 200, 100};
  in.statm = "5000 1 0\n";  // RSS 4096, below nothing
  const std::string out = build_memory_census(in);
  EXPECT_EQ(out.find("Census gap"), std::string::npos);
  EXPECT_NE(out.find("=== Allocator: glibc mallinfo2 ===\n"
                     "allocator: arena=1 ordblks=2 hblks=3 hblkhd=500 uordblks=5 fordblks=200 keepcost=100\n"
                     "threads: unknown\n"),
            std::string::npos);
  EXPECT_NE(out.find("gap: rss 4096 + swap n/a = 4096; - tracked n/a; - live n/a; - allocator free 300 = 3796; "
                     "- mmapped 500 = 3296; unaccounted 3296\n"),
            std::string::npos)
      << out;

  // An estimate above the 4096 resident bytes gives a gap of 0, not a negative or wrapped number.
  in.diagnostic = "=== Total estimated: 999999 bytes ===\n";
  EXPECT_NE(build_memory_census(in).find("=== Census gap (RSS - estimated): 0 bytes ===\n"), std::string::npos);

  // Without a readable resident size the report ends after the two given texts, though allocator
  // totals and maps are still set.
  for (const std::optional<std::string>& statm : {std::optional<std::string>{}, std::optional<std::string>{"12 x"}}) {
    in.statm = statm;
    EXPECT_EQ(build_memory_census(in), in.diagnostic + in.event_log_line);
  }
}

TEST(MemoryCensus, OwnProcessWithoutEventLog) {
  const std::string out = memory_census([] { return std::string("=== Total estimated: 10 bytes ===\n"); });
  EXPECT_TRUE(out.starts_with("=== Total estimated: 10 bytes ===\nevent_log_sink: inactive\n=== Process RSS: "));
  EXPECT_NE(out.find("=== Allocator: glibc mallinfo2 ===\n"), std::string::npos);
  EXPECT_NE(out.find("\nthreads: "), std::string::npos);
  EXPECT_EQ(out.find("threads: unknown"), std::string::npos);
}

}  // namespace
