// Runs one interface from command-line settings against the recording event
// loop, for the Python tests. Every line on standard output is one record:
//   LOG <level> <target> <text>
//   ATTACHED <id> <name>            a record reached the loop
//   FRAME <id> <length> <sha256>    a frame came out of an inbound queue
//   NOTICE <kind> <id>              reconnected, lost or tunnel
//   DISCONNECTED <id> <name>        an inbound queue ended
//   LISTENING <port>                the server's bound port
//   LOCAL <socket name>             the local server's bound socket
// Modes: tcp-client, tcp-server, udp (--listen, --forward), udp-send-only
// (--forward), udp-config (the configuration keys), pipe (--command,
// --respawn-delay), local-server and local-client (--instance), auto.
// Commands on standard input, one a line, each answered by "DONE" once it
// has been carried out on the runtime's thread:
//   send <id> <hex>                 offer a frame to the outbound queue
//   fill <id> <length> <byte-hex>   the same with a frame of one byte value
//   stats                           STATS <id> rx=.. tx=.. online=.. ready=..
//   registry                        REGISTRY <id> <parent|-> <display> | <name>
//   fault on|off                    the TCP fault-injection switch
//   release <id>                    drop one record, as the event loop does
//   stop                            end the event loop
//   peers                           PEERS <n>: the auto interface's peer count
//   drain                           start taking the held channel's records
//   fail-wait                       the auto interface's next readiness wait fails
// The "auto" mode runs the auto-interface orchestrator; --hold-channel gives
// it a new-interface channel of one place that nobody takes from until
// "drain", and --time-scale shortens its periods and time-outs.
// The "delays" mode instead reads "name base_ns cap_ns n" lines and prints
// the reconnect delay of each in nanoseconds; the "split" mode reads pipe
// commands and prints each one's words, hex-encoded, separated by blanks.
// The "kiss" and "ax25kiss" modes build a configured TNC section (--port,
// --flow-control, --buffer-size, --preamble, --persistence, --callsign,
// --ssid) through the interface builder.
// The "vnode-multi" mode builds a configured multi-port VNode section
// (--port, --flow-control, --buffer-size) whose subinterfaces --vports
// lists as name:vport pairs, comma-separated, each on 915 MHz, 125 kHz,
// SF 7, CR 5; the first takes --id, the others ids from --first-id on.
// The "vnode-reports" mode opens a serial device (--port), reads it through
// a KISS deframer and stores every modem report in a statistics block until
// a reset report (0x55 0xF8) arrives, then prints the block's status row:
//   READY                                   the device is open
//   ROW <json>                              the row, as the status reply shows it
// The "kernel-addresses" mode takes a kernel interface name (--device) and
// prints what the builders' address helpers make of it:
//   ADDRESS <index|-> <address> <netmask> <broadcast|->  one per address
//   BROADCAST <address> | BROADCAST-ERROR <text>
//   LISTEN|LISTEN6 <address> <scope id|-> 4242           either preference
//   ERROR <text>                                         no addresses

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "quonet_core/bytes.h"
#include "quonet_core/framing/kiss.h"
#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/auto/orchestrator.h"
#include "quonet_std/interfaces/local/interface.h"
#include "quonet_std/interfaces/pipe/interface.h"
#include "quonet_std/interfaces/tcp/client.h"
#include "quonet_std/interfaces/tcp/server.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "quonet_std/logging.h"
#include "quonet_std/rpc/interface_stats_reply.h"
#include "quonet_std/rpc/value_json.h"

namespace {

namespace qlog = quonet_core::log;
namespace qi = quonet_std::interfaces;
using quonet_std::testing::RecordingLoop;
using quonet_std::testing::RuntimeThread;

std::mutex output_mutex;

void emit(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class LineSink final : public qlog::Sink {
 public:
  explicit LineSink(quonet_std::LogFilter filter) : filter_(std::move(filter)) {}
  bool enabled(std::string_view target, qlog::Level level) const override { return filter_.enabled(target, level); }
  void write(const qlog::Record& record) override {
    std::string line = "LOG ";
    line += qlog::level_name(record.level);
    line += ' ';
    line += record.target;
    line += ' ';
    if (!record.event.empty()) {
      line += record.event;
      for (const auto& f : record.fields) {
        line += ' ';
        line += f.key;
        line += '=';
        line += f.value;
      }
    } else {
      line += record.message;
    }
    emit(line);
  }

 private:
  quonet_std::LogFilter filter_;
};

struct Options {
  std::string mode;
  std::map<std::string, std::string> values;

  std::optional<std::string> get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> number(const std::string& key) const {
    auto v = get(key);
    if (!v) return std::nullopt;
    return std::stoull(*v);
  }
  std::chrono::nanoseconds seconds(const std::string& key, double fallback) const {
    auto v = get(key);
    const double s = v ? std::stod(*v) : fallback;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
  }
};

// "127.0.0.1:4242" or "[::1]:4242".
asio::ip::tcp::endpoint parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("address without port: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

bool read_line(std::string& line) {
  static std::string pending;
  for (;;) {
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return true;
    }
    char buffer[65536];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (pending.empty()) return false;
      line = std::move(pending);
      pending.clear();
      return true;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

int run_delays() {
  std::string line;
  while (read_line(line)) {
    const auto words = split_words(line);
    if (words.size() != 4) continue;
    const auto delay =
        qi::tcp::reconnect_delay(words[0], std::stoull(words[1]), std::stoull(words[2]), std::stoull(words[3]));
    std::printf("%llu\n", static_cast<unsigned long long>(delay));
  }
  return 0;
}

int run_split() {
  std::string line;
  while (read_line(line)) {
    std::string out;
    for (const std::string& word : qi::pipe::split_pipe_command(line)) {
      out += quonet_core::to_hex(quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
      out += word.empty() ? "- " : " ";
    }
    std::printf("%s\n", out.c_str());
  }
  return 0;
}

int run_vnode_reports(const std::string& port) {
  namespace vnode = quonet_std::interfaces::vnode;
  const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    emit("ERROR open " + port + ": " + std::strerror(errno));
    return 1;
  }
  emit("READY");
  quonet_core::framing::KissDeframer deframer(508);
  quonet_std::InterfaceStats stats;
  std::vector<quonet_core::framing::KissFrame> frames;
  bool reset = false;
  while (!reset) {
    std::uint8_t buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    frames.clear();
    quonet_core::framing::kiss_deframer_push(deframer, quonet_core::ByteView(buffer, static_cast<std::size_t>(n)),
                                             frames);
    for (const auto& f : frames) {
      if (f.command == static_cast<std::uint8_t>(vnode::VNodeCommand::Reset) && !f.payload.empty() &&
          f.payload[0] == vnode::VNODE_RESET_REPORT) {
        reset = true;
        break;
      }
      vnode::handle_vnode_report("vnode", f.command, f.payload, stats);
    }
  }
  ::close(fd);
  quonet_std::rpc::InterfaceStatsRecord record;
  record.name = "vnode";
  record.radio = quonet_std::rpc::stats_radio_block(quonet_std::lock_and_read_vnode_state(stats));
  emit("ROW " + quonet_std::rpc::value_to_json(quonet_std::rpc::interface_stats_row(record, 0.0)).dump());
  return reset ? 0 : 1;
}

int run_kernel_addresses(const std::string& device) {
  namespace qd = quonet_std::driver;
  auto addresses = qd::kernel_interface_addresses(device);
  if (!addresses) {
    emit("ERROR " + addresses.error().detail);
    return 0;
  }
  for (const qd::KernelAddress& k : *addresses) {
    emit("ADDRESS " + (k.index ? std::to_string(*k.index) : std::string("-")) + " " + k.address.to_string() + " " +
         k.netmask.to_string() + " " + (k.broadcast ? k.broadcast->to_string() : std::string("-")));
  }
  auto broadcast = qd::kernel_interface_broadcast_address(device);
  emit(broadcast ? "BROADCAST " + broadcast->to_string() : "BROADCAST-ERROR " + broadcast.error().detail);
  for (const bool prefer_ipv6 : {false, true}) {
    auto listen = qd::kernel_interface_listen_address(device, 4242, prefer_ipv6);
    std::string text;
    if (!listen) {
      text = "error " + listen.error().detail;
    } else if (listen->address().is_v6()) {
      // The scope goes apart: the address text would name the interface.
      asio::ip::address_v6 plain = listen->address().to_v6();
      const unsigned long scope = plain.scope_id();
      plain.scope_id(0);
      text = plain.to_string() + " " + std::to_string(scope) + " " + std::to_string(listen->port());
    } else {
      text = listen->address().to_string() + " - " + std::to_string(listen->port());
    }
    emit((prefer_ipv6 ? "LISTEN6 " : "LISTEN ") + text);
  }
  return 0;
}

void print_stats(RecordingLoop& loop) {
  for (const auto& [id, blocks] : loop.blocks()) {
    const auto& [stats, flags] = blocks;
    emit("STATS " + std::to_string(id) + " rx=" + std::to_string(stats->rx_bytes.load()) +
         " tx=" + std::to_string(stats->tx_bytes.load()) + " online=" + std::to_string(stats->online.load()) +
         " ready=" + std::to_string(flags && flags->ready.load() ? 1 : 0));
  }
}

void print_registry(RecordingLoop& loop, const std::vector<qi::InterfaceId>& ids) {
  for (const auto& [id, info] : loop.registry->all_interfaces()) {
    emit("REGISTRY " + std::to_string(id) + " - " + info.display + " | " + info.name);
  }
  for (const auto id : ids) {
    if (auto spawned = loop.registry->spawned_interface(id)) {
      emit("REGISTRY " + std::to_string(id) + " " + (spawned->parent ? std::to_string(*spawned->parent) : "-") +
           " " + spawned->display + " | " + spawned->name);
    }
  }
}

int run_interface(const Options& options) {
  RuntimeThread runtime;
  RecordingLoop::Listener listener;
  listener.attached = [](qi::InterfaceId id, const std::string& name) {
    emit("ATTACHED " + std::to_string(id) + " " + name);
  };
  listener.frame = [](qi::InterfaceId id, const quonet_core::Bytes& frame) {
    emit("FRAME " + std::to_string(id) + " " + std::to_string(frame.size()) + " " +
         quonet_core::to_hex(quonet_core::full_hash(frame)));
  };
  listener.notice = [](const RecordingLoop::Notice& n) { emit("NOTICE " + n.kind + " " + std::to_string(n.id)); };
  listener.disconnected = [](qi::InterfaceId id, const std::string& name) {
    emit("DISCONNECTED " + std::to_string(id) + " " + name);
  };
  RecordingLoop loop(runtime, listener, options.number("first-id").value_or(1000));

  std::optional<qi::AutoPeerCountReader> auto_peers;
  std::shared_ptr<quonet_std::driver::QueueReceiver<qi::InterfaceEntry>> held;
  bool draining = false;

  const auto corrupt_every = options.number("corrupt-every");
  const auto buffer_size = options.number("buffer-size").value_or(256);
  const qi::InterfaceId id = options.number("id").value_or(0);
  if (options.mode == "tcp-client") {
    qi::tcp::TcpClientSettings s;
    s.corrupt_every = corrupt_every;
    s.max_reconnect_tries = options.number("max-reconnect-tries");
    s.name = options.get("name").value_or("tcp_client_" + std::to_string(id));
    if (auto socks = options.get("socks5")) {
      const auto colon = socks->rfind(':');
      s.socks5_target = qi::tcp::Socks5Target{socks->substr(0, colon),
                                              static_cast<std::uint16_t>(std::stoul(socks->substr(colon + 1)))};
    }
    s.reconnect_interval = options.seconds("reconnect-interval", 5);
    s.max_reconnect_delay = options.seconds("max-reconnect-delay", 60);
    s.connect_timeout = options.seconds("connect-timeout", 5);
    s.target = parse_endpoint(options.get("target").value_or(""));
    s.id = id;
    s.buffer_size = buffer_size;
    s.reconnect_notices = loop.reconnect_notices;
    if (!options.get("no-tunnel-notices")) s.tunnel_notices = loop.tunnel_notices;
    if (options.get("socket-hook")) {
      s.socket_hook = std::make_shared<const qi::SocketHookFn>([](int fd, const asio::ip::tcp::endpoint& to) {
        emit("HOOK " + std::to_string(fd) + " " + qi::tcp::endpoint_text(to));
      });
    }
    auto record = runtime.call([&] { return qi::tcp::spawn_tcp_client(runtime.executor(), std::move(s)); });
    if (!record) {
      emit("ERROR " + record.error().text());
      return 1;
    }
    loop.attach(std::move(*record));
  } else if (options.mode == "tcp-server") {
    qi::tcp::TcpServerSettings s;
    s.corrupt_every = corrupt_every;
    s.name = options.get("name").value_or("Hub");
    s.listen_address = parse_endpoint(options.get("listen").value_or("127.0.0.1:0"));
    s.next_interface_id = loop.next_interface_id;
    s.new_interfaces = loop.new_interfaces;
    s.registry = loop.registry;
    s.buffer_size = buffer_size;
    s.id = id;
    auto bound = runtime.call([&] { return qi::tcp::bind_tcp_server(runtime.executor(), std::move(s)); });
    if (!bound) {
      emit("ERROR " + bound.error().message());
      return 1;
    }
    emit("LISTENING " + std::to_string(bound->port()));
  } else if (options.mode == "auto") {
    qi::auto_::AutoInterfaceSettings s;
    if (auto v = options.get("group-id")) s.group_id = *v;
    if (auto v = options.get("scope")) s.discovery_scope = *v;
    s.devices = options.get("devices");
    s.ignored_devices = options.get("ignored-devices");
    if (auto v = options.number("discovery-port")) s.discovery_port = static_cast<std::uint16_t>(*v);
    if (auto v = options.number("data-port")) s.data_port = static_cast<std::uint16_t>(*v);
    if (options.get("no-loopback")) s.multicast_loopback = false;
    qi::auto_::AutoTimings timings;
    if (auto v = options.get("time-scale")) timings = timings.scaled(std::stod(*v));
    qi::NewInterfaceSender channel = loop.new_interfaces;
    if (options.get("hold-channel")) {
      auto [sender, receiver] = quonet_std::driver::make_bounded_queue<qi::InterfaceEntry>(
          quonet_std::driver::long_lived_queue_executor(), 1);
      channel = sender;
      held = std::make_shared<quonet_std::driver::QueueReceiver<qi::InterfaceEntry>>(std::move(receiver));
    }
    auto_peers = runtime.call([&] {
      return qi::auto_::start_auto_interface(runtime.executor(), loop.next_interface_id, channel, std::move(s),
                                             timings);
    });
  } else if (options.mode == "local-server") {
    qi::local::LocalServerSettings s;
    s.instance_name = options.get("instance").value_or("default");
    s.next_interface_id = loop.next_interface_id;
    s.new_interfaces = loop.new_interfaces;
    s.registry = loop.registry;
    s.id = id;
    auto bound = runtime.call([&] { return qi::local::bind_local_server(runtime.executor(), std::move(s)); });
    if (!bound) {
      emit("ERROR " + bound.error().text());
      return 1;
    }
    emit("LOCAL " + *bound);
  } else if (options.mode == "local-client") {
    qi::local::LocalClientSettings s;
    s.instance_name = options.get("instance").value_or("default");
    s.id = id;
    s.reconnect_notices = loop.reconnect_notices;
    s.lost_notices = loop.lost_notices;
    auto record = runtime.call([&] { return qi::local::start_local_client(runtime.executor(), std::move(s)); });
    if (!record) {
      emit("ERROR " + record.error().text());
      return 1;
    }
    loop.attach(std::move(*record));
  } else if (options.mode == "udp" || options.mode == "udp-send-only") {
    std::vector<qi::udp::ForwardTarget> targets;
    if (auto forward = options.get("forward")) {
      auto parsed = qi::udp::resolve_forward_addresses(*forward, std::nullopt);
      if (!parsed) {
        emit("ERROR bad forward list " + *forward);
        return 1;
      }
      targets = std::move(*parsed);
    }
    const std::string name = options.get("name").value_or("udp_" + std::to_string(id));
    auto record = runtime.call([&] {
      if (options.mode == "udp-send-only")
        return qi::udp::new_udp_send_only_interface(runtime.executor(), id, name, targets);
      const auto listen = parse_endpoint(options.get("listen").value_or("127.0.0.1:0"));
      return qi::udp::new_udp_interface(runtime.executor(), id, name, {listen.address(), listen.port()}, targets);
    });
    if (!record) {
      emit("ERROR " + record.error().text());
      return 1;
    }
    loop.attach(std::move(*record));
  } else if (options.mode == "udp-config") {
    // Through the configuration builder, as a configured UDPInterface.
    quonet_std::config::InterfaceConfig c;
    c.name = "udp";
    c.type = "UDPInterface";
    c.device = options.get("device");
    c.port = options.get("port");
    c.listen_ip = options.get("listen-ip");
    c.forward_ip = options.get("forward-ip");
    if (auto p = options.number("listen-port")) c.listen_port = static_cast<std::uint16_t>(*p);
    if (auto p = options.number("forward-port")) c.forward_port = static_cast<std::uint16_t>(*p);
    quonet_std::driver::InterfaceBuildContext context;
    context.executor = runtime.executor();
    auto built = runtime.call([&] { return quonet_std::driver::build_interface(id, c, context); });
    if (!built) {
      emit("ERROR " + built.error().text());
      return 1;
    }
    for (auto& record : *built) loop.attach(std::move(record));
  } else if (options.mode == "kiss" || options.mode == "ax25kiss") {
    // Through the configuration builder, as a configured TNC section.
    quonet_std::config::InterfaceConfig c;
    c.name = "tnc";
    c.type = options.mode == "kiss" ? "KISSInterface" : "AX25KISSInterface";
    c.port = options.get("port");
    c.callsign = options.get("callsign");
    if (auto v = options.number("ssid")) c.ssid = static_cast<std::uint8_t>(*v);
    if (auto v = options.number("preamble")) c.preamble = static_cast<std::uint32_t>(*v);
    if (auto v = options.number("persistence")) c.persistence = static_cast<std::uint32_t>(*v);
    if (auto v = options.number("buffer-size")) c.buffer_size = *v;
    if (options.get("flow-control")) c.flow_control = true;
    quonet_std::driver::InterfaceBuildContext context;
    context.executor = runtime.executor();
    context.reconnected_tx = loop.reconnect_notices;
    auto built = runtime.call([&] { return quonet_std::driver::build_interface(id, c, context); });
    if (!built) {
      emit("ERROR " + built.error().text());
      return 1;
    }
    for (auto& record : *built) loop.attach(std::move(record));
  } else if (options.mode == "vnode-multi") {
    quonet_std::config::InterfaceConfig c;
    c.name = "lora";
    c.type = "VNodeMultiInterface";
    c.port = options.get("port");
    if (auto v = options.number("buffer-size")) c.buffer_size = *v;
    if (options.get("flow-control")) c.flow_control = true;
    const std::string vports = options.get("vports").value_or("a:0");
    for (std::size_t at = 0; at < vports.size();) {
      std::size_t end = vports.find(',', at);
      if (end == std::string::npos) end = vports.size();
      const std::string pair = vports.substr(at, end - at);
      const std::size_t colon = pair.find(':');
      quonet_std::config::SubinterfaceConfig sub;
      sub.name = pair.substr(0, colon);
      sub.vport = static_cast<std::uint8_t>(std::stoul(pair.substr(colon + 1)));
      sub.frequency = 915000000;
      sub.bandwidth = 125000;
      sub.spreading_factor = 7;
      sub.coding_rate = 5;
      c.subinterfaces.push_back(std::move(sub));
      at = end + 1;
    }
    quonet_std::driver::InterfaceBuildContext context;
    context.executor = runtime.executor();
    context.reconnected_tx = loop.reconnect_notices;
    context.next_interface_id = loop.next_interface_id;
    auto built = runtime.call([&] { return quonet_std::driver::build_interface(id, c, context); });
    if (!built) {
      emit("ERROR " + built.error().text());
      return 1;
    }
    for (auto& record : *built) loop.attach(std::move(record));
  } else if (options.mode == "pipe") {
    qi::pipe::PipeSettings s;
    s.name = options.get("name").value_or("pipe_" + std::to_string(id));
    s.command = options.get("command").value_or("");
    s.respawn_delay = options.seconds("respawn-delay", 5);
    s.reconnect_notices = loop.reconnect_notices;
    s.buffer_size = options.number("buffer-size").value_or(64);
    s.id = id;
    auto record = runtime.call([&] { return qi::pipe::spawn_pipe_interface(runtime.executor(), std::move(s)); });
    if (!record) {
      emit("ERROR " + record.error().text());
      return 1;
    }
    loop.attach(std::move(*record));
  } else {
    emit("ERROR unknown mode " + options.mode);
    return 2;
  }

  // Plain reads and no streams: the tests run this helper out of
  // descriptors, where the sanitizers' checks of virtual calls fail.
  std::string line;
  while (read_line(line)) {
    const std::vector<std::string> words = split_words(line);
    const std::string command = words.empty() ? std::string() : words[0];
    const auto word = [&words](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (command == "send" || command == "fill") {
      const qi::InterfaceId target = std::stoull(word(1));
      quonet_core::Bytes frame;
      if (command == "send") {
        frame = quonet_core::from_hex(word(2)).value_or(quonet_core::Bytes{});
      } else {
        frame.assign(std::stoull(word(2)), static_cast<std::uint8_t>(std::stoul(word(3), nullptr, 16)));
      }
      loop.send(target, std::move(frame));
    } else if (command == "stats") {
      runtime.call([] {});
      print_stats(loop);
    } else if (command == "registry") {
      print_registry(loop, loop.attached());
    } else if (command == "fault") {
      if (word(1) == "on") {
        qi::tcp::enable_tcp_fault_injection();
      } else {
        qi::tcp::disable_tcp_fault_injection();
      }
    } else if (command == "release") {
      loop.release(std::stoull(word(1)));
    } else if (command == "stop") {
      loop.stop();
      // The held channel ends with the loop, as the node's does.
      if (held) runtime.call([&] { held->queue().close(); });
    } else if (command == "peers") {
      // After whatever the runtime is in the middle of.
      runtime.call([] {});
      emit("PEERS " + std::to_string(auto_peers ? auto_peers->value() : 0));
    } else if (command == "fail-wait") {
      qi::auto_::fail_next_auto_readiness_wait();
    } else if (command == "drain") {
      if (held && !draining) {
        draining = true;
        asio::co_spawn(
            runtime.executor(),
            [](std::shared_ptr<quonet_std::driver::QueueReceiver<qi::InterfaceEntry>> from,
               RecordingLoop& to) -> asio::awaitable<void> {
              for (;;) {
                auto record = co_await from->receive();
                if (!record) co_return;
                to.attach(std::move(*record));
              }
            }(held, loop),
            asio::detached);
      }
    } else if (command.empty()) {
      continue;
    }
    runtime.call([] {});
    emit("DONE");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: interface_helper tcp-client|tcp-server|udp|udp-send-only|udp-config|kiss|ax25kiss|vnode-multi|pipe|local-server|"
                 "local-client|auto|delays|split|vnode-reports|kernel-addresses [--key value]...\n");
    return 2;
  }
  options.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    key = key.substr(2);
    std::string value = "1";
    if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
    options.values[key] = value;
  }
  if (options.mode == "delays") return run_delays();
  if (options.mode == "split") return run_split();
  if (options.mode == "vnode-reports") return run_vnode_reports(options.get("port").value_or(""));
  if (options.mode == "kernel-addresses") return run_kernel_addresses(options.get("device").value_or(""));

  auto filter = quonet_std::LogFilter::parse(options.get("log").value_or("trace"));
  if (!filter) {
    std::fprintf(stderr, "bad log filter\n");
    return 2;
  }
  LineSink sink(*filter);
  qlog::set_sink(&sink);
  if (options.get("fault-injection").value_or("on") == "off") qi::tcp::disable_tcp_fault_injection();
  int status = 0;
  try {
    status = run_interface(options);
  } catch (const std::exception& e) {
    emit(std::string("ERROR ") + e.what());
    status = 1;
  }
  qlog::set_sink(nullptr);
  return status;
}
