// Resources and channel messages between two in-process nodes over a
// lossless wire, each beside the cryptography its protocol cannot avoid,
// measured in the same run.
//
// BM_ResourceTransfer: a 16 MiB resource (compression off) from offer to the
// sender's completion. `floor_ratio` is its rate over the rate of the
// per-byte floor: AES-256-CBC encryption and decryption plus seven SHA-256
// passes (HMAC and map hashes on both sides, the frame hash on receipt, one
// payload pass per side). `aes_hmac_ratio` is its rate over one token
// encryption (AES-256-CBC + HMAC-SHA256) of the same bytes. Both references
// are timed right before and right after the transfer and the two timings
// pooled: the machine's speed drifts within a run, and a reference taken on
// one side alone carries that drift into the ratio. `floor_ratio_before` is
// the ratio against the floor before alone, and `floor_after_over_before`
// the drift itself (the floor's rate after over its rate before).
// `floor_ratio_cpu` is `floor_ratio` in this thread's processor time, which
// the machine's other work moves less. `floor_faults` and `transfer_faults`
// are the page faults each side took while timed. Every transfer of the
// process runs between the same two nodes over one link, their duplicate
// caches full as a running node's are: what is timed is a transfer, not a
// new node's first growth of its tables.
//
// BM_ChannelMessages: 64-byte channel messages sent, delivered and proven,
// beside one Ed25519 signature plus one verification (a proof per
// envelope): `sign_verify_ratio`.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/crypto/aes_cbc.h"
#include "quonet_core/crypto/hmac.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "bench/thread_cpu_time.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::node;

constexpr InterfaceId RES_BENCH_IFACE = 1;
constexpr std::size_t RES_BENCH_SIZE = 16u << 20;

std::vector<Bytes> res_bench_frames(NodeOutput& out, std::vector<NodeEvent>* events = nullptr) {
  std::vector<Bytes> frames;
  frames.reserve(out.actions.size());
  // Frames and events are moved, as a node's owner takes them: a copy of
  // every frame here is work no daemon does, and a completed segment's event
  // holds its megabytes.
  for (auto& action : out.actions) frames.push_back(std::visit([](auto& a) { return std::move(a.data); }, action));
  if (events) {
    events->insert(events->end(), std::make_move_iterator(out.events.begin()),
                   std::make_move_iterator(out.events.end()));
  }
  return frames;
}

struct ResourceBench {
  ManualClock clock{10'000'000, 1'800'000'000};
  SeededRandom random_a{17};
  SeededRandom random_b{18};
  std::unique_ptr<NodeCore> a;
  std::unique_ptr<NodeCore> b;
  LinkId link_id;
  std::vector<NodeEvent> events_a;
  std::vector<NodeEvent> events_b;

  static transport::Transport make(const Clock& clock, RandomSource& random) {
    return transport::Transport({}, clock, transport::new_embedded_storage(transport::StorageCaps::default_caps()),
                                generate_identity(random));
  }

  ResourceBench() {
    NodeSettings settings;
    settings.resource_size_limit = 2u << 20;
    a = std::make_unique<NodeCore>(make(clock, random_a), settings, random_a);
    b = std::make_unique<NodeCore>(make(clock, random_b), settings, random_b);
    a->transport.register_interface(RES_BENCH_IFACE, "ab");
    b->transport.register_interface(RES_BENCH_IFACE, "ba");
    auto d = create_destination(b->transport.identity, Direction::In, DestinationType::Single, "bench", {"res"})
                 .value();
    d.resource_strategy = RESOURCE_ACCEPT_ALL;
    const Hash16 destination = d.destination_hash;
    b->register_destination(std::move(d));
    auto opened = a->initiate_link(destination, b->transport.identity.ed25519_public_key()).value();
    link_id = opened.link_id;
    exchange(res_bench_frames(opened.output));
  }

  // Carries frames both ways until the wire is quiet.
  void exchange(std::vector<Bytes> to_b) {
    std::vector<Bytes> to_a;
    while (!to_b.empty() || !to_a.empty()) {
      std::vector<Bytes> next_a;
      for (const Bytes& f : to_b) {
        auto out = b->handle_packet(RES_BENCH_IFACE, f, {});
        auto frames = res_bench_frames(out, &events_b);
        next_a.insert(next_a.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
      }
      to_b.clear();
      clock.advance_ms(1);
      for (const Bytes& f : to_a) {
        auto out = a->handle_packet(RES_BENCH_IFACE, f, {});
        auto frames = res_bench_frames(out, &events_a);
        to_b.insert(to_b.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
      }
      to_a = std::move(next_a);
    }
  }

  bool active() const {
    auto it = b->links.find(link_id);
    return it != b->links.end() && it->second.status == LinkStatus::Active;
  }
};

// Wall-clock and this thread's processor seconds of `work`, and the page
// faults it took; processor time does not count the time the scheduler gives
// to others on a shared machine.
struct ResBenchTimes {
  double wall = 0;
  double cpu = 0;
  long faults = 0;
};

long res_bench_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

ResBenchTimes res_bench_times(auto&& work) {
  const long faults_start = res_bench_faults();
  const double cpu_start = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          thread_cpu_seconds() - cpu_start, res_bench_faults() - faults_start};
}

double res_bench_seconds(auto&& work) { return res_bench_times(work).wall; }

// Made once per process and shared with every offer, as the daemon's
// client path hands its bytes over: an offer of a plain `Bytes` would copy
// 16 MiB inside the timed part, work no daemon does.
const std::shared_ptr<const Bytes>& res_bench_payload() {
  static const auto data = [] {
    SeededRandom random(3);
    auto bytes = std::make_shared<Bytes>(RES_BENCH_SIZE);
    for (std::size_t i = 0; i < bytes->size(); i += 8) {
      const auto word = random.bytes<8>();
      std::copy(word.begin(), word.end(), bytes->begin() + static_cast<std::ptrdiff_t>(i));
    }
    return std::shared_ptr<const Bytes>(std::move(bytes));
  }();
  return data;
}

// Both generations of a node's duplicate cache at their size, in huge
// pages, as a node that has been running has them. Every part frame a
// receiver takes is recorded there; on a fresh node those records grew the
// set from 64 to 131,072 slots during the transfer (about 9 MiB of fresh
// arrays, a page fault per 4 KiB), a cost a node pays once in its life, not
// per transfer. Warming the nodes with one transfer would not be enough: the
// set would double again inside the second, fourth and eighth timed
// transfers. The forwarding bench measures with its cache full for the same
// reason. A full cache is 34 MiB of arrays per node, more than this
// machine's last-level cache, so each record may wait for memory, and the
// transfer's figure moves with what the machine's other work does to that
// cache; that too is what a running node sees.
void res_bench_fill_duplicate_cache(transport::Transport& transport, std::uint8_t node) {
  const std::uint64_t cap = transport::StorageCaps::default_caps().packet_cache;
  for (std::uint64_t i = 0; i < cap; ++i) {
    // Never a SHA-256 of a frame: the last bytes mark the hash as made here.
    Hash32 hash{};
    std::memcpy(hash.data(), &i, sizeof i);
    hash[8] = node;
    std::fill(hash.begin() + 24, hash.end(), std::uint8_t{0xb5});
    transport.storage.add_packet_hash(hash);
  }
  transport.storage.collapse_packet_cache_pages();
}

// The one node pair and link every transfer of the process runs over, made
// on first use with both duplicate caches full.
ResourceBench& res_bench_nodes() {
  static const std::unique_ptr<ResourceBench> bench = [] {
    auto made = std::make_unique<ResourceBench>();
    res_bench_fill_duplicate_cache(made->a->transport, 1);
    res_bench_fill_duplicate_cache(made->b->transport, 2);
    return made;
  }();
  return *bench;
}

// One offer of `data` over the shared link, timed from the offer to the
// sender's completion; false when the link or the transfer failed.
bool res_bench_transfer(const std::shared_ptr<const Bytes>& data, ResBenchTimes& took) {
  ResourceBench& bench = res_bench_nodes();
  if (!bench.active()) return false;
  bench.events_a.clear();
  bench.events_b.clear();
  took = res_bench_times([&] {
    auto snapshot = bench.a->prepare_resource_offer(bench.link_id).value();
    auto built = NodeCore::build_resource_offer(snapshot, data, std::nullopt, false, bench.random_a).value();
    auto committed = bench.a->commit_resource_offer(std::move(built)).value();
    bench.exchange(res_bench_frames(committed.second, &bench.events_a));
  });
  bool completed = false;
  for (const auto& e : bench.events_a) {
    if (const auto* c = std::get_if<event::ResourceCompleted>(&e); c && c->outgoing) completed = true;
  }
  // The received megabytes are the application's; they go before the next
  // transfer, outside the timed part, as a daemon hands them over.
  bench.events_a.clear();
  bench.events_b.clear();
  return completed;
}

void BM_ResourceTransfer(benchmark::State& state) {
  // glibc moves its thresholds for mapping and giving back memory up to the
  // largest block freed so far, so whether a segment's megabyte came from
  // memory already faulted in or from fresh pages depended on what the floor
  // or an earlier repetition happened to free first: the transfer's page
  // faults went from 2,400 to 7,300 between builds that differ in nothing
  // the transfer does. They are pinned where glibc's own rule ends up in a
  // process that has freed large blocks before (32 MiB, trimming above
  // twice that), the state of a daemon that has moved files before.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const auto& shared = res_bench_payload();
  const Bytes& data = *shared;
  const Bytes key(64, 0x21);
  const Bytes iv(16, 0x12);
  // The floor writes into buffers made once, so it is the cryptography
  // alone: a 16 MiB buffer made afresh came from a new mapping (4,096 page
  // faults) or from memory the allocator already had, as what was freed
  // before decided, and that moved the floor between runs and builds.
  static Bytes token(crypto::token_size(data.size()));
  static Bytes plain(token.size());
  const ByteView signing_key = ByteView(key).first(32);
  const ByteView encryption_key = ByteView(key).subspan(32);
  const auto aes_hmac = [&] { benchmark::DoNotOptimize(crypto::token_encrypt(key, iv, data, token)); };
  const auto floor_work = [&] {
    // The token's decryption as token_decrypt does it: the MAC, then the cipher.
    const std::size_t len = crypto::token_encrypt(key, iv, data, token).value();
    const std::size_t signed_len = len - crypto::TOKEN_MAC_SIZE;
    const ByteView sealed(token.data(), len);
    benchmark::DoNotOptimize(crypto::hmac_verify(signing_key, sealed.first(signed_len), sealed.subspan(signed_len)));
    const ByteView ciphertext = sealed.subspan(crypto::TOKEN_IV_SIZE, signed_len - crypto::TOKEN_IV_SIZE);
    benchmark::DoNotOptimize(
        crypto::aes_cbc_decrypt(encryption_key, sealed.first(crypto::TOKEN_IV_SIZE), ciphertext, plain));
    for (int pass = 0; pass < 5; ++pass) benchmark::DoNotOptimize(full_hash(data));
  };
  // Each side runs once untimed before it is timed, in every repetition. A
  // side's first run in a process pays for memory not handed out before
  // (fresh mappings, a page fault per 4 KiB), a cost that fell on whichever
  // side came first: the floor, taken cold at the top of the first
  // repetition, read slow there and the ratio high, and later repetitions
  // read lower. What a transfer still faults in after its warm-up is counted
  // in `transfer_faults`.
  aes_hmac();
  floor_work();
  const double aes_hmac_before_s = res_bench_seconds(aes_hmac);
  const ResBenchTimes floor_before = res_bench_times(floor_work);
  ResBenchTimes took;
  if (!res_bench_transfer(shared, took)) {
    state.SkipWithError("warm-up transfer did not complete");
    return;
  }

  double transfer_s = 0;
  double transfer_cpu_s = 0;
  long transfer_faults = 0;
  for (auto _ : state) {
    if (!res_bench_transfer(shared, took)) {
      state.SkipWithError("transfer did not complete");
      return;
    }
    transfer_s += took.wall;
    transfer_cpu_s += took.cpu;
    transfer_faults += took.faults;
  }
  // The references again, in the same order, right after the transfer.
  const double aes_hmac_after_s = res_bench_seconds(aes_hmac);
  const ResBenchTimes floor_after = res_bench_times(floor_work);
  // Pooled, each run weighing by the time it took: the floor's seconds over
  // both runs, per run.
  const double floor_s = (floor_before.wall + floor_after.wall) / 2;
  const double floor_cpu_s = (floor_before.cpu + floor_after.cpu) / 2;
  const double aes_hmac_s = (aes_hmac_before_s + aes_hmac_after_s) / 2;
  const auto runs = static_cast<double>(state.iterations());
  const double per_transfer = transfer_s / runs;
  state.counters["MiB_per_s"] = 16.0 / per_transfer;
  state.counters["floor_ratio"] = floor_s / per_transfer;
  state.counters["floor_ratio_before"] = floor_before.wall / per_transfer;
  state.counters["floor_after_over_before"] = floor_before.wall / floor_after.wall;
  state.counters["floor_ratio_cpu"] = floor_cpu_s * runs / transfer_cpu_s;
  state.counters["aes_hmac_ratio"] = aes_hmac_s / per_transfer;
  state.counters["floor_faults"] = static_cast<double>(floor_before.faults + floor_after.faults);
  state.counters["transfer_faults"] = static_cast<double>(transfer_faults) / runs;
}

void BM_ChannelMessages(benchmark::State& state) {
  ResourceBench bench;
  if (!bench.active()) {
    state.SkipWithError("link not established");
    return;
  }
  const Identity signer = generate_identity(bench.random_a);
  const SigningKey key = signing_key_of(signer).value();
  const Hash32 message = full_hash(Bytes(64, 1));
  constexpr int SIGN_ROUNDS = 2000;
  const double sign_s = res_bench_seconds([&] {
    for (int i = 0; i < SIGN_ROUNDS; ++i) {
      const Signature sig = sign_with(key, message);
      benchmark::DoNotOptimize(verify_signature(signer, message, sig));
    }
  });

  const Bytes payload(64, 0x42);
  std::int64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = bench.a->send_on_link(bench.link_id, payload);
    while (!out) {
      bench.clock.advance_ms(1);
      out = bench.a->send_on_link(bench.link_id, payload);
    }
    bench.exchange(res_bench_frames(*out, &bench.events_a));
    ++sent;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(sent) / took;
  const double sign_rate = SIGN_ROUNDS / sign_s;
  state.counters["messages_per_s"] = rate;
  state.counters["sign_verify_per_s"] = sign_rate;
  state.counters["sign_verify_ratio"] = rate / sign_rate;
}

}  // namespace

BENCHMARK(BM_ResourceTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ChannelMessages)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
