// Saving a received file the safe way (a unique temporary created
// exclusively, synced, then placed only where no file is) beside the plain
// way a program would write the same bytes: create, write, fsync, rename,
// sync the directory. Both write 256 MiB into one directory, taking turns so
// that the disk's state affects them alike. `save_over_plain` is the best
// save rate over the best plain rate; the target is at least 0.8.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "quonet_cli/qncp/wire_records.h"
#include "quonet_core/bytes.h"

namespace {

namespace fs = std::filesystem;
using quonet_core::Bytes;

constexpr std::size_t FILE_SIZE = 256u << 20;
constexpr int ROUNDS = 3;

bool plain_write(const fs::path& target, const Bytes& data) {
  const fs::path temp = target.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(temp.c_str(), target.c_str()) != 0) return false;
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool dir_synced = ::fsync(dir) == 0;
  ::close(dir);
  return dir_synced;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SaveReceivedFile(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "qncp_save_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path directory = pattern;
  Bytes data(FILE_SIZE);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const Bytes metadata = quonet_cli::qncp::encode_transfer_metadata(quonet_core::as_bytes("received.bin"));
  quonet_cli::qncp::SaveOptions options;
  options.directory = directory;
  options.quiet = true;

  double best_save = 0;
  double best_plain = 0;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto saved = quonet_cli::qncp::save_received_file(data, quonet_core::ByteView(metadata), options);
      const double save_s = seconds_since(start);
      if (!saved) {
        state.SkipWithError(saved.error().text().c_str());
        break;
      }
      fs::remove(*saved);

      const fs::path plain = directory / "plain.bin";
      start = std::chrono::steady_clock::now();
      if (!plain_write(plain, data)) {
        state.SkipWithError("plain write failed");
        break;
      }
      const double plain_s = seconds_since(start);
      fs::remove(plain);
      best_save = std::max(best_save, static_cast<double>(FILE_SIZE) / save_s);
      best_plain = std::max(best_plain, static_cast<double>(FILE_SIZE) / plain_s);
    }
  }
  fs::remove_all(directory);
  state.counters["save_mib_per_s"] = best_save / (1 << 20);
  state.counters["plain_mib_per_s"] = best_plain / (1 << 20);
  state.counters["save_over_plain"] = best_plain > 0 ? best_save / best_plain : 0;
}

}  // namespace

BENCHMARK(BM_SaveReceivedFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
