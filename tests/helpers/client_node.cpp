// A client program for the process tests: a node attached to a running
// daemon's named instance, built on that daemon's storage directory. It runs
// the steps given on standard input, one per line, and prints every result
// and every node event as one JSON line on standard output. Log lines go to
// standard error as "level target: text".
//
//   client_node INSTANCE STORAGE_DIR [MAX_LINKS]
//
// Steps (hashes, keys and payloads in hex):
//   register IDENTITY_FILE ASPECT [APP]
//                                   a destination that proves every packet,
//                                   "quonet.client.ASPECT" or APP.ASPECT
//   announce DEST [APP_DATA]        APP_DATA in hex
//   link DEST ED25519_KEY           opens the link that later steps use
//   messages COUNT                  "message 0" .. on the link, in order
//   close                           closes the link (again: nothing is sent)
//   send TEXT                       one message on the link
//   packet DEST PAYLOAD             prints the packet hash, or the node's
//                                   refusal by name
//   rotate DEST                     a new ratchet; prints its private key
//   identify IDENTITY_FILE          proves that identity to the link's peer
//   request PATH BODY TIMEOUT_MS [LINK]
//                                   a request on the link, or on LINK (BODY
//                                   hex, "-" for none); prints its id, the
//                                   answer follows as ResponseReceived or
//                                   RequestTimedOut
//   handle DEST PATH                answers requests for PATH to DEST: each
//                                   shows as RequestReceived
//   respond LINK REQUEST BODY       the answer (BODY hex) to a request
//   save DIR                        incoming resources are joined per link
//                                   and saved into DIR as qncp saves them;
//                                   {"event": "Saved", "path": ...} follows
//                                   each whole file, and the
//                                   ResourceCompleted lines carry the data's
//                                   size instead of the data
//   offer FILE META [LINK]          the file as a resource on the link, or
//                                   on LINK (META hex, "-" for none, or
//                                   name=NAME for qncp's metadata naming
//                                   NAME); prints the resource hash
//   claim SEGMENTS META [LINK]      like offer, of SEGMENTS whole segments of
//                                   zeros read as the transfer goes (never
//                                   held whole): a peer's claim to send a
//                                   file as large as that
//   stall SEGMENTS META [LINK]      like claim, but only the first segment
//                                   can be read: a sender that falls silent
//                                   between segments, its link kept alive
//   path DEST                       asks the network for a path
//   has_path DEST | hops DEST       the path queries
//   remember DEST PUBLIC_KEY        stores that identity for DEST
//   recall DEST                     prints the identity known for DEST
//   active LINK | closelink LINK    queries and closes any link by id
//   sendlink LINK PAYLOAD           one message on any link by id, also
//                                   one the peer opened
//   strategy LINK N                 how LINK takes advertised resources
//   accept LINK | reject LINK       settles the advertisement LINK holds
//   halt                            stops the node and goes on reading steps
//   stop                            stops the node; the events left follow,
//                                   and {"stopped": true, "node_threads": N}
//                                   with the node threads still alive then

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "quonet_cli/qncp/receive_buffer.h"
#include "quonet_cli/qncp/wire_records.h"
#include "quonet_core/destination.h"
#include "quonet_core/log.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/storage/identity_file.h"
#include "support/helper_output.h"

namespace {

namespace log = quonet_core::log;

// Threads of this process named "varimesh-node", from /proc.
int node_threads() {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "varimesh-node") ++count;
  }
  return count;
}
namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;
using nlohmann::json;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_helpers::print_json_line;

std::optional<Bytes> client_from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    try {
      out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> client_fixed(const std::string& text) {
  auto bytes = client_from_hex(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The next word of a step as N bytes of hex; a word that is not is
// reported as `refusal` and gives none.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> next_fixed(std::istringstream& words, const char* refusal) {
  std::string text;
  words >> text;
  auto fixed = client_fixed<N>(text);
  if (!fixed) print_json_line(json{{"error", refusal}});
  return fixed;
}

// Where the pump saves incoming files, when a step asked for it.
std::mutex save_mutex;
std::optional<std::filesystem::path> save_directory;
quonet_cli::qncp::ReceiveBuffers save_buffers;

// Joins an incoming resource into its link's file and saves the file once
// whole; also drops what a failure or a closed link ends.
void save_if_asked(const drv::NodeEvent& event) {
  std::lock_guard lock(save_mutex);
  if (!save_directory) return;
  save_buffers.on_event(event);
  const auto* done = std::get_if<quonet_core::node::event::ResourceCompleted>(&event);
  if (!done || done->outgoing) return;
  auto joined = save_buffers.add(*done);
  if (!joined.file) return;
  quonet_cli::qncp::SaveOptions options;
  options.directory = *save_directory;
  options.quiet = true;
  std::optional<quonet_core::ByteView> metadata;
  if (joined.file->metadata) metadata = quonet_core::ByteView(*joined.file->metadata);
  auto saved = quonet_cli::qncp::save_received_file(joined.file->data, metadata, options);
  print_json_line(saved ? json{{"event", "Saved"}, {"path", saved->string()}}
                        : json{{"event", "SaveFailed"}, {"error", saved.error().text()}});
}

json client_event_json(const drv::NodeEvent& event) {
  namespace ev = quonet_core::node::event;
  json line{{"event", std::string(drv::event_kind_name(event))}};
  if (const auto* e = std::get_if<ev::AnnounceReceived>(&event)) {
    line["destination"] = quonet_core::to_hex(e->announce.destination_hash);
    line["public_key"] = quonet_core::to_hex(e->announce.public_key);
    if (e->announce.ratchet_public_key) line["ratchet"] = quonet_core::to_hex(*e->announce.ratchet_public_key);
  } else if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
    line["initiator"] = e->initiator;
  } else if (const auto* e = std::get_if<ev::LinkClosed>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
  } else if (const auto* e = std::get_if<ev::MessageReceived>(&event)) {
    line["payload"] = std::string(e->payload.begin(), e->payload.end());
    line["sequence"] = e->sequence;
  } else if (const auto* e = std::get_if<ev::PacketReceived>(&event)) {
    line["payload"] = quonet_core::to_hex(e->data);
  } else if (const auto* e = std::get_if<ev::PacketDeliveryConfirmed>(&event)) {
    line["packet"] = quonet_core::to_hex(e->packet_hash);
  } else if (const auto* e = std::get_if<ev::LinkRefused>(&event)) {
    line["destination"] = quonet_core::to_hex(e->destination_hash);
    line["limit"] = e->limit;
  } else if (const auto* e = std::get_if<ev::ResponseReceived>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
    line["request"] = quonet_core::to_hex(e->request_id);
    line["data"] = quonet_core::to_hex(e->data);
  } else if (const auto* e = std::get_if<ev::RequestReceived>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
    line["request"] = quonet_core::to_hex(e->request_id);
    line["path"] = e->path;
    line["data"] = quonet_core::to_hex(e->data);
  } else if (const auto* e = std::get_if<ev::RequestTimedOut>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
    line["request"] = quonet_core::to_hex(e->request_id);
  } else if (const auto* e = std::get_if<ev::ControlPlaneOverflow>(&event)) {
    line["dropped_count"] = e->dropped_count;
  } else if (const auto* e = std::get_if<ev::ResourceAdvertised>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
    line["resource"] = quonet_core::to_hex(e->resource_hash);
    line["data_size"] = e->data_size;
  } else if (const auto* e = std::get_if<ev::ResourceCompleted>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
    line["resource"] = quonet_core::to_hex(e->resource_hash);
    line["outgoing"] = e->outgoing;
    line["segment"] = e->segment_index;
    line["segments"] = e->total_segments;
    std::lock_guard lock(save_mutex);
    if (save_directory) {
      line["size"] = e->data.size();
    } else {
      line["data"] = quonet_core::to_hex(e->data);
    }
    if (e->metadata) line["metadata"] = quonet_core::to_hex(*e->metadata);
  } else if (const auto* e = std::get_if<ev::ResourceFailed>(&event)) {
    line["link"] = quonet_core::to_hex(e->link_id.bytes);
    line["resource"] = quonet_core::to_hex(e->resource_hash);
    line["outgoing"] = e->outgoing;
    line["error"] = quonet_core::debug_text(e->error);
  }
  return line;
}

asio::awaitable<void> client_pump(std::shared_ptr<drv::EventReceiver> receiver) {
  while (auto event = co_await receiver->next_event()) {
    print_json_line(client_event_json(*event));
    save_if_asked(*event);
  }
  print_json_line(json{{"event", "end"}});
}

// Data of any length that costs no memory: zeros, made as they are read.
class Zeros final : public quonet_core::resource::SegmentReader {
 public:
  // Bytes past `readable` cannot be read: a sender that falls silent once
  // the segments before them are through, its link alive.
  explicit Zeros(std::uint64_t size, std::uint64_t readable = UINT64_MAX) : size_(size), readable_(readable) {}
  std::uint64_t size() const override { return size_; }
  std::expected<void, quonet_core::SourceError> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset + out.size() > readable_) return std::unexpected(quonet_core::SourceError::Unavailable);
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return {};
  }

 private:
  std::uint64_t size_;
  std::uint64_t readable_;
};

json client_result(const std::expected<void, quonet_std::RuntimeError>& r) {
  if (r) return json{{"result", "ok"}};
  return json{{"error", r.error().text()}};
}

asio::awaitable<std::expected<void, quonet_std::RuntimeError>> client_messages(assembly::LinkStream& stream,
                                                                               std::size_t count) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < count;) {
    const std::string text = "message " + std::to_string(i);
    Bytes payload(text.begin(), text.end());
    auto sent = co_await stream.send(std::move(payload));
    if (sent) {
      ++i;
      continue;
    }
    const std::string& why = sent.error().detail;
    if (why != "busy" && !why.starts_with("pacing delay until ")) co_return sent;
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::expected<void, quonet_std::RuntimeError>{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: client_node INSTANCE STORAGE_DIR [MAX_LINKS]\n");
    return 2;
  }
  quonet_helpers::StderrLogSink sink(log::Level::Debug);
  log::set_sink(&sink);

  drv::NodeBuilder builder;
  assembly::with_storage_path(builder, argv[2]);
  assembly::connect_to_shared_instance(builder, argv[1]);
  if (argc == 4) builder.max_links = std::stoull(argv[3]);
  auto built = assembly::build_node(std::move(builder));
  if (!built) {
    print_json_line(json{{"error", built.error().text()}});
    return 1;
  }
  drv::VarimeshNode& node = **built;
  if (auto started = node.start_driver(); !started) {
    print_json_line(json{{"error", started.error().text()}});
    return 1;
  }

  asio::io_context program;
  auto work = asio::make_work_guard(program);
  std::thread runner([&] { program.run(); });
  auto run = [&](auto operation) { return asio::co_spawn(program, std::move(operation), asio::use_future).get(); };
  auto receiver = std::make_shared<drv::EventReceiver>(*node.take_event_receiver());
  asio::co_spawn(program, client_pump(receiver), asio::detached);
  print_json_line(json{{"ready", quonet_core::to_hex(node.transport_identity_hash())}});

  std::optional<assembly::LinkStream> stream;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string step;
    words >> step;
    if (step == "register") {
      std::string path, aspect, app = "quonet";
      words >> path >> aspect >> app;
      auto identity = quonet_std::storage::read_identity_file(path);
      if (!identity || !*identity) {
        print_json_line(json{{"error", "identity file unreadable"}});
        continue;
      }
      auto destination = quonet_core::create_destination(
          **identity, quonet_core::Direction::In, quonet_core::DestinationType::Single, app,
          app == "quonet" ? std::vector<std::string>{"client", aspect} : std::vector<std::string>{aspect});
      if (!destination) {
        print_json_line(json{{"error", std::string(quonet_core::display_text(destination.error()))}});
        continue;
      }
      destination->proof_strategy = quonet_core::PROVE_ALL;
      const Hash16 hash = destination->destination_hash;
      quonet_std::lock_or_recover(*node.core())->register_destination(std::move(*destination));
      print_json_line(json{{"result", "ok"}, {"destination", quonet_core::to_hex(hash)}});
    } else if (step == "announce") {
      std::string dest, app_data_text;
      words >> dest >> app_data_text;
      auto hash = client_fixed<16>(dest);
      std::optional<Bytes> app_data;
      if (!app_data_text.empty()) app_data = client_from_hex(app_data_text);
      if (!hash || (!app_data_text.empty() && !app_data)) {
        print_json_line(json{{"error", "bad arguments"}});
        continue;
      }
      print_json_line(client_result(run(assembly::announce_destination(node, *hash, std::move(app_data)))));
    } else if (step == "link") {
      std::string dest, key;
      words >> dest >> key;
      auto hash = client_fixed<16>(dest);
      auto ed = client_fixed<32>(key);
      if (!hash || !ed) {
        print_json_line(json{{"error", "bad arguments"}});
        continue;
      }
      auto opened = run(assembly::create_link(node, *hash, *ed));
      if (!opened) {
        print_json_line(json{{"error", opened.error().text()}});
        continue;
      }
      print_json_line(json{{"result", "ok"}, {"link", quonet_core::to_hex(opened->link_id().bytes)}});
      stream.emplace(std::move(*opened));
    } else if (step == "messages" || step == "send" || step == "close") {
      if (!stream) {
        print_json_line(json{{"error", "no link"}});
      } else if (step == "messages") {
        std::size_t count = 0;
        words >> count;
        print_json_line(client_result(run(client_messages(*stream, count))));
      } else if (step == "send") {
        std::string text;
        words >> text;
        print_json_line(client_result(run(stream->send(Bytes(text.begin(), text.end())))));
      } else {
        print_json_line(client_result(run(stream->close_stream())));
      }
    } else if (step == "packet") {
      std::string dest, payload;
      words >> dest >> payload;
      auto hash = client_fixed<16>(dest);
      auto bytes = client_from_hex(payload);
      if (!hash || !bytes) {
        print_json_line(json{{"error", "bad arguments"}});
        continue;
      }
      assembly::PacketSender sender = assembly::new_sender(node, *hash);
      auto sent = run(sender.send(std::move(*bytes)));
      if (sent) {
        print_json_line(json{{"result", "ok"}, {"packet", quonet_core::to_hex(sent->packet_hash)}});
      } else {
        json line{{"error", sent.error().text()}};
        if (sent.error().refused) line["refused"] = quonet_core::debug_text(*sent.error().refused);
        print_json_line(line);
      }
    } else if (step == "rotate") {
      std::string dest;
      words >> dest;
      auto hash = client_fixed<16>(dest);
      auto core = quonet_std::lock_or_recover(*node.core());
      auto found = hash ? core->destinations.find(*hash) : core->destinations.end();
      if (found == core->destinations.end()) {
        print_json_line(json{{"error", "unknown destination"}});
        continue;
      }
      auto rotated = quonet_core::rotate_ratchet(found->second, core->random, core->transport.clock.now_ms());
      if (!rotated) {
        print_json_line(json{{"error", std::string(quonet_core::display_text(rotated.error()))}});
        continue;
      }
      print_json_line(
          json{{"result", "ok"}, {"ratchet_private", quonet_core::to_hex(found->second.ratchets.front().private_key)}});
    } else if (step == "identify" || step == "request") {
      if (!stream) {
        print_json_line(json{{"error", "no link"}});
        continue;
      }
      if (step == "identify") {
        std::string path;
        words >> path;
        auto identity = quonet_std::storage::read_identity_file(path);
        if (!identity || !*identity) {
          print_json_line(json{{"error", "identity file unreadable"}});
          continue;
        }
        print_json_line(client_result(run(assembly::identify_link(node, stream->link_id(), std::move(**identity)))));
        continue;
      }
      std::string path, body_text, link_text;
      std::uint64_t timeout_ms = 0;
      words >> path >> body_text >> timeout_ms >> link_text;
      std::optional<Bytes> body;
      if (body_text != "-") body = client_from_hex(body_text);
      // On the link named last, or on one given by its id.
      std::optional<Hash16> link = stream->link_id().bytes;
      if (!link_text.empty()) link = client_fixed<16>(link_text);
      if (path.empty() || (body_text != "-" && !body) || timeout_ms == 0 || !link) {
        print_json_line(json{{"error", "bad arguments"}});
        continue;
      }
      auto sent =
          run(assembly::send_link_request(node, quonet_core::link::LinkId{*link}, path, std::move(body), timeout_ms));
      print_json_line(sent ? json{{"result", "ok"}, {"request", quonet_core::to_hex(*sent)}}
                           : json{{"error", sent.error().text()}});
    } else if (step == "handle") {
      auto dest = next_fixed<16>(words, "bad hash");
      std::string path;
      words >> path;
      if (!dest || path.empty()) continue;
      quonet_std::lock_or_recover(*node.core())
          ->register_request_handler(*dest, path, quonet_core::node::RequestPolicy::AllowAll);
      print_json_line(json{{"result", "ok"}});
    } else if (step == "respond") {
      auto link = next_fixed<16>(words, "bad link id");
      if (!link) continue;
      auto request = next_fixed<16>(words, "bad request id");
      if (!request) continue;
      std::string body_text;
      words >> body_text;
      auto body = client_from_hex(body_text);
      if (!body) {
        print_json_line(json{{"error", "bad arguments"}});
        continue;
      }
      print_json_line(client_result(
          run(assembly::respond_to_request(node, quonet_core::link::LinkId{*link}, *request, std::move(*body)))));
    } else if (step == "save") {
      std::string directory;
      words >> directory;
      std::lock_guard lock(save_mutex);
      save_directory = directory;
      print_json_line(json{{"result", "ok"}});
    } else if (step == "offer" || step == "claim" || step == "stall") {
      std::string file, meta, link_text;
      words >> file >> meta >> link_text;
      std::ifstream in;
      if (step == "offer") in.open(file, std::ios::binary);
      std::optional<Bytes> metadata;
      if (meta.starts_with("name=")) {
        metadata = quonet_cli::qncp::encode_transfer_metadata(quonet_core::as_bytes(meta.substr(5)));
      } else if (meta != "-") {
        metadata = client_from_hex(meta);
      }
      std::optional<Hash16> link;
      if (!link_text.empty()) {
        link = client_fixed<16>(link_text);
      } else if (stream) {
        link = stream->link_id().bytes;
      }
      std::uint64_t segments = 0;
      if (step != "offer") segments = std::strtoull(file.c_str(), nullptr, 10);
      if (!link || (step == "offer" ? !in : segments == 0) || meta.empty() || (meta != "-" && !metadata)) {
        print_json_line(json{{"error", "bad arguments"}});
        continue;
      }
      std::expected<quonet_core::Hash32, quonet_std::RuntimeError> offered;
      if (step != "offer") {
        const std::uint64_t overhead = metadata ? metadata->size() + 3 : 0;
        const std::uint64_t size = segments * quonet_core::resource::RESOURCE_SEGMENT_SIZE - overhead;
        // A stalled one has its first segment only.
        const std::uint64_t readable =
            step == "stall" ? quonet_core::resource::RESOURCE_SEGMENT_SIZE - overhead : UINT64_MAX;
        offered = run(assembly::send_resource_with_metadata(node, quonet_core::link::LinkId{*link},
                                                            std::make_shared<const Zeros>(size, readable),
                                                            std::move(metadata), true));
      } else {
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offered = run(assembly::send_resource_with_metadata(node, quonet_core::link::LinkId{*link}, std::move(data),
                                                            std::move(metadata), true));
      }
      print_json_line(offered ? json{{"result", "ok"}, {"resource", quonet_core::to_hex(*offered)}}
                              : json{{"error", offered.error().text()}});
    } else if (step == "path" || step == "has_path" || step == "hops" || step == "recall" || step == "remember") {
      auto hash = next_fixed<16>(words, "bad hash");
      if (!hash) continue;
      if (step == "path") {
        print_json_line(client_result(run(assembly::request_path(node, *hash))));
      } else if (step == "has_path") {
        print_json_line(json{{"result", assembly::has_path(node, *hash)}});
      } else if (step == "hops") {
        const auto hops = assembly::hops_to(node, *hash);
        print_json_line(json{{"result", hops ? json(*hops) : json(nullptr)}});
      } else if (step == "recall") {
        const auto identity = assembly::recall_identity(node, *hash);
        print_json_line(json{
            {"result", identity ? json(quonet_core::to_hex(quonet_core::get_public_key(*identity))) : json(nullptr)}});
      } else {
        std::string key;
        words >> key;
        auto bytes = client_from_hex(key);
        auto identity = bytes ? quonet_core::identity_from_public_key(*bytes)
                              : std::expected<quonet_core::Identity, quonet_core::IdentityError>(
                                    std::unexpected(quonet_core::IdentityError::InvalidKeyLength));
        if (!identity) {
          print_json_line(json{{"error", "bad public key"}});
          continue;
        }
        assembly::remember_identity(node, *hash, *identity);
        print_json_line(json{{"result", "ok"}});
      }
    } else if (step == "active" || step == "closelink" || step == "strategy" || step == "accept" || step == "reject" ||
               step == "sendlink") {
      auto link = next_fixed<16>(words, "bad link id");
      if (!link) continue;
      const quonet_core::link::LinkId id{*link};
      if (step == "sendlink") {
        std::string payload;
        words >> payload;
        auto bytes = client_from_hex(payload);
        if (!bytes) {
          print_json_line(json{{"error", "bad arguments"}});
          continue;
        }
        assembly::LinkStream any(node.core(), node.dispatch_sender(), id);
        print_json_line(client_result(run(any.send(std::move(*bytes)))));
      } else if (step == "active") {
        print_json_line(json{{"result", assembly::link_is_active(node, id)}});
      } else if (step == "closelink") {
        print_json_line(client_result(run(assembly::close_link(node, id))));
      } else if (step == "strategy") {
        unsigned strategy = 0;
        words >> strategy;
        print_json_line(client_result(assembly::set_resource_strategy(node, id, static_cast<std::uint8_t>(strategy))));
      } else if (step == "accept") {
        print_json_line(client_result(run(assembly::accept_resource(node, id))));
      } else {
        print_json_line(client_result(run(assembly::reject_resource(node, id))));
      }
    } else if (step == "halt") {
      auto halted = node.stop_node();
      print_json_line(halted ? json{{"result", "ok"}} : json{{"error", halted.error().text()}});
    } else if (step == "stop") {
      break;
    } else if (!step.empty()) {
      print_json_line(json{{"error", "unknown step " + step}});
    }
  }
  auto stopped = node.stop_node();
  print_json_line(stopped ? json{{"stopped", true}, {"node_threads", node_threads()}}
                          : json{{"error", stopped.error().text()}});
  work.reset();
  runner.join();
  return stopped ? 0 : 1;
}
