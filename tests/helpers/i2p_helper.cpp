// Builds one I2PInterface entry with the real builder and runs what it
// starts against the recording event loop, for the Python tests. The bridge
// address comes from I2P_SAM_ADDRESS as in the daemon.
//
//   i2p_helper --index N --storage DIR [--connectable] [--peer TEXT]...
//              [--reconnect SECS] [--passphrase TEXT] [--first-id N]
//
// Every line on standard output is one record:
//   LOG <level> <target> <text>
//   BUILT <id> <name>               an entry the build returned
//   ATTACHED <id> <name>            a record reached the loop
//   FRAME <id> <length> <sha256>    a frame came out of an inbound queue
//   NOTICE <kind> <id>              reconnected, lost or tunnel
//   DISCONNECTED <id> <name>        an inbound queue ended
//   ERROR <text>                    the build failed
// Commands on standard input, one a line, each answered by "DONE":
//   send <id> <hex>                 offer a frame to the outbound queue
//   stats                           STATS <id> rx=.. tx=.. online=.. ready=..
//   stop                            end the event loop

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/logging.h"
#include "quonet_std/iface/testing/recording_loop.h"

namespace {

namespace qlog = quonet_core::log;
using quonet_std::testing::RecordingLoop;
using quonet_std::testing::RuntimeThread;

std::mutex i2p_output_mutex;

void emit(const std::string& line) {
  std::lock_guard lock(i2p_output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class LineSink final : public qlog::Sink {
 public:
  bool enabled(std::string_view, qlog::Level) const override { return true; }
  void write(const qlog::Record& record) override {
    emit("LOG " + std::string(qlog::level_name(record.level)) + " " + std::string(record.target) + " " +
         std::string(record.message));
  }
};

bool read_command(std::string& line) {
  static std::string pending;
  for (;;) {
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return true;
    }
    char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

int run(int argc, char** argv) {
  quonet_std::config::InterfaceConfig config;
  config.name = "i2p";
  config.type = "I2PInterface";
  std::uint64_t index = 0;
  std::uint64_t first_id = 1000;
  std::optional<std::filesystem::path> storage;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + key);
      return argv[++i];
    };
    if (key == "--index") {
      index = std::stoull(value());
    } else if (key == "--storage") {
      storage = value();
    } else if (key == "--connectable") {
      config.connectable = true;
    } else if (key == "--peer") {
      if (!config.peers) config.peers.emplace();
      config.peers->push_back(value());
    } else if (key == "--reconnect") {
      config.reconnect_interval_secs = std::stoull(value());
    } else if (key == "--passphrase") {
      config.passphrase = value();
    } else if (key == "--first-id") {
      first_id = std::stoull(value());
    } else {
      throw std::invalid_argument("unexpected argument " + key);
    }
  }

  RuntimeThread runtime;
  RecordingLoop::Listener listener;
  listener.attached = [](std::uint64_t id, const std::string& name) {
    emit("ATTACHED " + std::to_string(id) + " " + name);
  };
  listener.frame = [](std::uint64_t id, const quonet_core::Bytes& frame) {
    emit("FRAME " + std::to_string(id) + " " + std::to_string(frame.size()) + " " +
         quonet_core::to_hex(quonet_core::full_hash(frame)));
  };
  listener.notice = [](const RecordingLoop::Notice& n) { emit("NOTICE " + n.kind + " " + std::to_string(n.id)); };
  listener.disconnected = [](std::uint64_t id, const std::string& name) {
    emit("DISCONNECTED " + std::to_string(id) + " " + name);
  };
  RecordingLoop loop(runtime, listener, first_id);

  quonet_std::driver::InterfaceBuildContext context;
  context.storage_dir = storage;
  context.executor = runtime.executor();
  context.next_interface_id = loop.next_interface_id;
  context.new_interface_tx = loop.new_interfaces;
  context.reconnected_tx = loop.reconnect_notices;
  context.interface_notice_tx = loop.tunnel_notices;
  context.registry = loop.registry;
  auto built = quonet_std::driver::build_interface(index, config, context);
  if (!built) {
    emit("ERROR " + built.error().text());
    return 1;
  }
  for (auto& entry : *built) {
    emit("BUILT " + std::to_string(entry.interface_id) + " " + entry.name_text);
    loop.attach(std::move(entry));
  }

  std::string line;
  while (read_command(line)) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t j = std::min(line.find(' ', i), line.size());
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    if (words.empty()) continue;
    if (words[0] == "send" && words.size() == 3) {
      loop.send(std::stoull(words[1]), quonet_core::from_hex(words[2]).value_or(quonet_core::Bytes{}));
    } else if (words[0] == "stats") {
      runtime.call([] {});
      for (const auto& [id, blocks] : loop.blocks()) {
        const auto& [stats, flags] = blocks;
        emit("STATS " + std::to_string(id) + " rx=" + std::to_string(stats->rx_bytes.load()) +
             " tx=" + std::to_string(stats->tx_bytes.load()) + " online=" + std::to_string(stats->online.load()) +
             " ready=" + std::to_string(flags && flags->ready.load() ? 1 : 0));
      }
    } else if (words[0] == "stop") {
      loop.stop();
    }
    runtime.call([] {});
    emit("DONE");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LineSink sink;
  qlog::set_sink(&sink);
  int status = 0;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    emit(std::string("ERROR ") + e.what());
    status = 2;
  }
  qlog::set_sink(nullptr);
  return status;
}
