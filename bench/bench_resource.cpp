// The payload path of a resource on 1 MiB of data, each figure beside its
// ceiling on this machine measured in the same run: streaming token
// encryption into parts beside one-shot token encryption into one buffer,
// and our bzip2 calls beside the `bzip2` command on the same bytes (the
// command's time includes starting the process, about a millisecond).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quonet_core/crypto/token.h"
#include "quonet_core/resource/payload.h"

// Benchmarks that put a 1 MiB payload through token encryption and bzip2, each in two ways. The
// inputs come from fixed seeds and are built before the timed loops, so both sides of a pair work
// on the same bytes. Each benchmark counts payload_size bytes per iteration, which makes the rates
// within a pair directly comparable. The command benchmarks reach bzip2 through a temporary file
// and a child process that inherits `environ`.
extern char** environ;

namespace {

using quonet_core::Bytes;
using namespace quonet_core::resource;

constexpr std::size_t payload_size = std::size_t{1} << 20;
// A link MDU's worth of ciphertext per part.
constexpr std::size_t part_size = 464;
// What the resource code hands the stream at a time.
constexpr std::size_t feed_size = 65536;

Bytes bench_pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Log-like text: repeated lines with a few random bytes after each, which
// bzip2 squeezes to about a twelfth.
Bytes compressible_payload() {
  static const std::string lines[] = {
      "path response received on interface tcp0 for destination 4fa9 hops 3\n",
      "resource transfer window grew to 10 parts after 4 rounds\n",
      "announce rebroadcast scheduled with jitter 1200 ms\n",
  };
  std::mt19937 rng(42);
  Bytes out;
  out.reserve(payload_size);
  // Whole lines are appended, so the last one may run past payload_size; the resize below cuts it
  // to the exact length.
  while (out.size() < payload_size) {
    const std::string& line = lines[rng() % 3];
    out.insert(out.end(), line.begin(), line.end());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(rng()));
  }
  out.resize(payload_size);
  return out;
}

// 64 bytes hold two keys: the first 32 sign, the last 32 encrypt.
const Bytes key = bench_pattern(64, 1);
const Bytes iv = bench_pattern(16, 2);

void BM_TokenOneShot(benchmark::State& state) {
  const Bytes plain = bench_pattern(payload_size, 3);
  // Allocated once and overwritten by each iteration, so the loop times no allocation, unlike the
  // streaming benchmark, which makes a new part list every time.
  Bytes out(quonet_core::crypto::token_size(plain.size()));
  for (auto _ : state) {
    auto len = quonet_core::crypto::token_encrypt(key, iv, plain, out);
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

void BM_TokenStreamIntoParts(benchmark::State& state) {
  const Bytes plain = bench_pattern(payload_size, 3);
  const std::size_t token_len = quonet_core::crypto::token_size(plain.size());
  for (auto _ : state) {
    // The part list is sized from the whole token's length before any byte is encrypted. Stream
    // and list are made anew each time because finishing moves the stream away.
    auto stream = token_stream_init(key, iv, new_part_list(part_size, token_len)).value();
    // 1 MiB in pieces of 65536 gives exactly 16 updates; the std::min matters only if payload_size
    // stops being a multiple of feed_size.
    for (std::size_t off = 0; off < plain.size(); off += feed_size) {
      token_stream_update(stream, quonet_core::ByteView(plain).subspan(off, std::min(feed_size, plain.size() - off)));
    }
    PartList parts = token_stream_finish(std::move(stream));
    benchmark::DoNotOptimize(parts.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

void BM_Bzip2Compress(benchmark::State& state) {
  const Bytes data = compressible_payload();
  std::size_t compressed_size = 0;
  for (auto _ : state) {
    auto out = bzip2_compress(data);
    compressed_size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
  // Compressed size over original, so lower is better: a twelfth shows as about 0.083.
  state.counters["ratio"] = static_cast<double>(compressed_size) / payload_size;
}

void BM_Bzip2Decompress(benchmark::State& state) {
  const Bytes data = compressible_payload();
  const Bytes compressed = bzip2_compress(data).value();
  for (auto _ : state) {
    auto out = bzip2_decompress(compressed, data.size());
    if (!out || out->size() != data.size()) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out->data());
  }
  // Counts the bytes that come out, not the smaller compressed input, so the rate compares with
  // that of compression.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

// ---- The bzip2 command ---------------------------------------------------------

struct BenchTempFile {
  std::string path;
  explicit BenchTempFile(const Bytes& content) {
    char name[] = "/tmp/quonet-bench-bzip2-XXXXXX";
    int fd = mkstemp(name);
    // Copied only after mkstemp has replaced the X's in `name` with the real suffix.
    path = name;
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::perror("temporary file");
    }
    if (fd >= 0) close(fd);
  }
  ~BenchTempFile() { unlink(path.c_str()); }
};

// Runs `bzip2 <flag> -c <path>` with its output thrown away; false on failure.
bool run_bzip2_command(const char* flag, const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // With -c bzip2 writes to standard output and keeps its input file. Without it the first run
  // would replace the file, and the next iteration would find nothing at `path`.
  std::vector<char*> argv{const_cast<char*>("bzip2"), const_cast<char*>(flag), const_cast<char*>("-c"),
                          const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "bzip2", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code means something only after a normal exit, so a child ended by a signal counts as
  // failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Bzip2CommandCompress(benchmark::State& state) {
  const BenchTempFile input(compressible_payload());
  for (auto _ : state) {
    if (!run_bzip2_command("-9", input.path)) state.SkipWithError("bzip2 failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

void BM_Bzip2CommandDecompress(benchmark::State& state) {
  // Compressed by our own call, so the command unpacks the same stream as BM_Bzip2Decompress.
  const BenchTempFile input(bzip2_compress(compressible_payload()).value());
  for (auto _ : state) {
    if (!run_bzip2_command("-d", input.path)) state.SkipWithError("bzip2 failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

}  // namespace

BENCHMARK(BM_TokenOneShot)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TokenStreamIntoParts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Bzip2Compress)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is essential for the command: the work happens in a child, whose processor time is not
// counted in this process's own.
BENCHMARK(BM_Bzip2CommandCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2CommandDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();
