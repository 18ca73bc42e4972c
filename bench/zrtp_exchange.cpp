// link: siplib ref::bzrtp
// One whole ZRTP key agreement in DH3k, Hello to confirmation, between two
// of our engines against the same between two libbzrtp contexts, in the
// same run. Both pairs exchange their packets in process, the timer ticks
// driven by hand, so that only the protocol work is timed. Counters:
// max_packet_ms, the longest time one received packet kept the calling
// (socket-group) thread, which includes the DH step run with the engine's
// lock released; exchange_ms, the time of one exchange.
#include <bzrtp/bzrtp.h>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_NetworkZrtpCache.h"
#include "bench_report.h"

namespace {

using Rtp::Private::NetworkZrtp;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Stream final : NetworkZrtp::IStream {
  std::vector<std::vector<uint8_t>> sent;
  bool keyed = false;
  uint32_t ssrc() override { return 0x0A0B0C0D; }
  void sendPacket(kivo::bytes_ref p) override { sent.emplace_back(p.begin(), p.end()); }
  void keyExchangeStarted(const uint8_t[12]) override {}
  void keyExchangeFailed() override {}
  void sasRelayed(uint32_t, const kivo::string&, bool, bool) override {}
  Rtp::ZrtpMultistream* multistream() override { return nullptr; }
  void installZrtpKeys(const Result&, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys>) override { keyed = true; }
};

struct Ours {
  Ours() {
    Rtp::Settings::Srtp_::Zrtp_ settings;
    settings.KeyAgreements.clear();
    kivo::choice& c = settings.KeyAgreements.emplace_back();
    c.name = "DH_P3072";
    c.enabled = true;
    // AES-128, as the library's first choice: the DH exponent length
    // follows the cipher, so both pairs do the same modular work.
    for (kivo::choice& cipher : settings.Ciphers) cipher.enabled = cipher.name == "AES_128_CM";
    NetworkZrtp::Dependencies d;
    d.cache = &cache;
    d.totalHashes = &totals;
    engine = std::make_unique<NetworkZrtp>(settings, true, std::move(d));
    engine->attach(stream);
  }
  Rtp::Bridge::Zrtp::MemoryCache cache;
  Rtp::ZrtpTotalHashes totals;
  Stream stream;
  std::unique_ptr<NetworkZrtp> engine;
};

bool finished(NetworkZrtp::State s) {
  return s == NetworkZrtp::State::Confirmed1 || s == NetworkZrtp::State::Confirmed2;
}

void BM_exchange_ours(benchmark::State& state) {
  double longest = 0, total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Ours a, b;
    state.ResumeTiming();
    const auto start = Clock::now();
    a.engine->reset().start(false);
    b.engine->reset().start(false);
    Ours* ends[2] = {&a, &b};
    for (int i = 0; i < 400 && !(finished(a.engine->getState()) && finished(b.engine->getState())); ++i) {
      for (int from = 0; from < 2; ++from) {
        ends[from]->engine->retransmissionTick();
        std::vector<std::vector<uint8_t>> packets;
        packets.swap(ends[from]->stream.sent);
        for (const auto& p : packets) {
          const auto t = Clock::now();
          ends[1 - from]->engine->processIncomingPacket(p.data(), uint32_t(p.size()));
          const double held = msSince(t);
          if (held > longest) longest = held;
        }
      }
    }
    if (!a.stream.keyed || !b.stream.keyed) state.SkipWithError("no agreement");
    total += msSince(start);
    ++runs;
    state.PauseTiming();
    a.engine->reset();
    b.engine->reset();
    state.ResumeTiming();
  }
  state.counters["max_packet_ms"] = longest;
  state.counters["exchange_ms"] = runs ? total / double(runs) : 0;
}
BENCHMARK(BM_exchange_ours)->Name("exchange/ours")->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct Library {
  struct End {
    Library* owner = nullptr;
    int index = 0;
    bzrtpContext_t* context = nullptr;
    uint32_t ssrc = 0;
    bool secure = false;
  };
  End ends[2];
  std::deque<std::pair<int, std::vector<uint8_t>>> queue;
  double longest = 0;

  static int send(void* data, const uint8_t* packet, uint16_t length) {
    End* e = static_cast<End*>(data);
    e->owner->queue.emplace_back(1 - e->index, std::vector<uint8_t>(packet, packet + length));
    return 0;
  }
  static int secrets(void*, const bzrtpSrtpSecrets_t*, uint8_t) { return 0; }
  static int started(void* data, const bzrtpSrtpSecrets_t*, int32_t) {
    static_cast<End*>(data)->secure = true;
    return 0;
  }
  Library() {
    for (int i = 0; i < 2; ++i) {
      End& e = ends[i];
      e.owner = this;
      e.index = i;
      e.ssrc = 0x2000u + uint32_t(i);
      e.context = bzrtp_createBzrtpContext();
      bzrtpCallbacks_t cbs{};
      cbs.bzrtp_sendData = send;
      cbs.bzrtp_srtpSecretsAvailable = secrets;
      cbs.bzrtp_startSrtpSession = started;
      bzrtp_setCallbacks(e.context, &cbs);
      uint8_t agreements[1] = {ZRTP_KEYAGREEMENT_DH3k};
      bzrtp_setSupportedCryptoTypes(e.context, ZRTP_KEYAGREEMENT_TYPE, agreements, 1);
      bzrtp_initBzrtpContext(e.context, e.ssrc);
      bzrtp_setClientData(e.context, e.ssrc, &e);
    }
  }
  ~Library() {
    for (End& e : ends) bzrtp_destroyBzrtpContext(e.context, e.ssrc);
  }
  bool run() {
    for (End& e : ends) bzrtp_startChannelEngine(e.context, e.ssrc);
    uint64_t now = 1000;
    for (int step = 0; step < 400 && !(ends[0].secure && ends[1].secure); ++step) {
      while (!queue.empty()) {
        auto [to, bytes] = std::move(queue.front());
        queue.pop_front();
        const auto t = Clock::now();
        bzrtp_processMessage(ends[to].context, ends[to].ssrc, bytes.data(), uint16_t(bytes.size()));
        const double held = msSince(t);
        if (held > longest) longest = held;
      }
      now += 50;
      for (End& e : ends) bzrtp_iterate(e.context, e.ssrc, now);
    }
    return ends[0].secure && ends[1].secure;
  }
};

void BM_exchange_bzrtp(benchmark::State& state) {
  double longest = 0, total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!lib->run()) state.SkipWithError("no agreement");
    total += msSince(start);
    ++runs;
    if (lib->longest > longest) longest = lib->longest;
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["max_packet_ms"] = longest;
  state.counters["exchange_ms"] = runs ? total / double(runs) : 0;
}
BENCHMARK(BM_exchange_bzrtp)->Name("exchange/bzrtp")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

SOFTPHONE_BENCH_MAIN()
