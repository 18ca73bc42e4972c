// link: siplib spandsp
// Loss concealment over 60 s of 8 kHz voiced audio with one packet in ten
// lost (20 ms packets), against the reference library's concealer on the
// same input and loss pattern.
#include <spandsp.h>

#include <cmath>
#include <vector>

#include "RtpPacketLossConcealer.h"
#include "bench_report.h"

namespace {

constexpr int rate = 8000, packet = 160, seconds = 60;

const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> s = [] {
    std::vector<int16_t> out(rate * seconds);
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = double(i) / rate;
      const double pitch = 110 + 30 * std::sin(2 * M_PI * 0.7 * t);  // a gliding voice
      out[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * pitch * t) + 2500 * std::sin(4 * M_PI * pitch * t + 1));
    }
    return out;
  }();
  return s;
}

bool lost(size_t packetIndex) { return packetIndex % 10 == 7; }

void conceal_ours(benchmark::State& st) {
  const auto& in = speech();
  std::vector<int16_t> block(packet);
  for (auto _ : st) {
    Rtp::Codec::PacketLossConcealer plc(rate);
    for (size_t p = 0; p * packet < in.size(); ++p) {
      if (lost(p)) {
        plc.conceal(block.data(), packet);
      } else {
        std::copy(in.begin() + p * packet, in.begin() + (p + 1) * packet, block.begin());
        plc.addToHistory(block.data(), packet);
      }
      benchmark::DoNotOptimize(block.data());
    }
  }
  st.SetItemsProcessed(st.iterations() * in.size());
}

void conceal_spandsp(benchmark::State& st) {
  const auto& in = speech();
  std::vector<int16_t> block(packet);
  for (auto _ : st) {
    plc_state_t* plc = plc_init(nullptr);
    for (size_t p = 0; p * packet < in.size(); ++p) {
      if (lost(p)) {
        plc_fillin(plc, block.data(), packet);
      } else {
        std::copy(in.begin() + p * packet, in.begin() + (p + 1) * packet, block.begin());
        plc_rx(plc, block.data(), packet);
      }
      benchmark::DoNotOptimize(block.data());
    }
    plc_free(plc);
  }
  st.SetItemsProcessed(st.iterations() * in.size());
}

}  // namespace

BENCHMARK(conceal_ours)->Name("conceal_60s/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(conceal_spandsp)->Name("conceal_60s/spandsp")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
