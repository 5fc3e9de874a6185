// HDLC framing and deframing of MTU-sized packets, each beside a plain copy
// of the same bytes: the copy is this machine's ceiling, so the ratio of the
// two is the figure to watch, not the absolute rate. Bytes processed are
// packet (unescaped) bytes in every case, so the rates compare directly.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "quonet_core/framing/hdlc.h"

namespace {

using quonet_core::Bytes;
using namespace quonet_core::framing;

constexpr std::size_t packet_size = 500;
constexpr std::size_t packets_per_stream = 64;
// What one read from a TCP socket typically hands the deframer.
constexpr std::size_t read_size = 1024;

enum PacketKind { RandomContent = 0, AllEscapes = 1 };

Bytes make_packet(int kind, unsigned seed) {
  Bytes p(packet_size);
  std::mt19937 rng(seed);
  for (auto& b : p) {
    b = kind == AllEscapes ? (rng() & 1 ? HDLC_FLAG : HDLC_ESCAPE) : static_cast<std::uint8_t>(rng());
  }
  return p;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == AllEscapes ? "all-escape" : "random"); }

void BM_CopyPacket(benchmark::State& state) {
  Bytes packet = make_packet(static_cast<int>(state.range(0)), 1);
  Bytes out(packet.size());
  for (auto _ : state) {
    std::memcpy(out.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  label(state);
}

void BM_HdlcFrame(benchmark::State& state) {
  Bytes packet = make_packet(static_cast<int>(state.range(0)), 1);
  Bytes out;
  for (auto _ : state) {
    hdlc_frame(packet, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  label(state);
}

// A stream of framed packets fed in socket-sized reads; each delivered frame
// is a fresh buffer, as the interfaces receive it.
void BM_HdlcDeframe(benchmark::State& state) {
  Bytes stream, framed;
  for (unsigned i = 0; i < packets_per_stream; ++i) {
    hdlc_frame(make_packet(static_cast<int>(state.range(0)), i), framed);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  HdlcDeframer deframer(16384);
  std::vector<HdlcOutcome> outcomes;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
      std::size_t n = std::min(read_size, stream.size() - at);
      outcomes.clear();
      hdlc_deframer_push(deframer, quonet_core::ByteView(stream).subspan(at, n), outcomes);
      benchmark::DoNotOptimize(outcomes.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets_per_stream * packet_size));
  label(state);
}

// The copy a deframer cannot avoid: the same packets copied out one by one
// into fresh buffers.
void BM_CopyPacketsOut(benchmark::State& state) {
  std::vector<Bytes> packets;
  for (unsigned i = 0; i < packets_per_stream; ++i) packets.push_back(make_packet(static_cast<int>(state.range(0)), i));
  for (auto _ : state) {
    for (const auto& p : packets) {
      Bytes copy(p.begin(), p.end());
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets_per_stream * packet_size));
  label(state);
}

BENCHMARK(BM_CopyPacket)->Arg(RandomContent)->Arg(AllEscapes);
BENCHMARK(BM_HdlcFrame)->Arg(RandomContent)->Arg(AllEscapes);
BENCHMARK(BM_CopyPacketsOut)->Arg(RandomContent)->Arg(AllEscapes);
BENCHMARK(BM_HdlcDeframe)->Arg(RandomContent)->Arg(AllEscapes);

}  // namespace
