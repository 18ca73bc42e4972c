// link: siplib ref::srtp2
// SRTP protect and unprotect of 172- and 1200-byte RTP packets (a 12-byte
// header and the payload) under AES_CM_128_HMAC_SHA1_80 and _32 and
// AEAD_AES_128_GCM and _256_GCM, against libsrtp2 on the same keys. The
// "portable" families first force the foundation's portable crypto paths
// (libsrtp2 keeps its own). Unprotect works through a ring of packets
// protected beforehand, in order, and starts a fresh receiver when the ring
// is used up, since a packet is accepted once.
//
// receive_path: 10^4 SRTP packets (AES_CM_128_HMAC_SHA1_80, 172 bytes)
// through the stream network's receiver into a counting packet sink, against
// srtp_unprotect plus a header parse; the allocations per packet of our path
// are reported as a counter.
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_Session.h"
#include "alloc_count.h"
#include "bench_report.h"
#include "kivo_cpu_features.h"
#include "kivo_msg_loop.h"

namespace {

using Rtp::Private::NetworkSrtp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t Ssrc = 0x12345678;
constexpr int32_t Ring = 2048;

int32_t keyLength(uint32_t suite) { return suite == 8 ? 32 : 16; }
int32_t saltLength(uint32_t suite) { return suite >= 7 ? 12 : 14; }

NetworkSrtp::Keys keysOf(uint32_t suite, bool mirrored) {
  NetworkSrtp::Keys k;
  k.suite = suite;
  auto fill = [](kivo::array<uint8_t>& a, int32_t n, uint8_t start) {
    a.resize(n);
    for (int32_t i = 0; i < n; ++i) a.mut()[i] = uint8_t(start + 13 * i);
  };
  fill(mirrored ? k.remoteKey : k.localKey, keyLength(suite), 1);
  fill(mirrored ? k.remoteSalt : k.localSalt, saltLength(suite), 2);
  fill(mirrored ? k.localKey : k.remoteKey, keyLength(suite), 3);
  fill(mirrored ? k.localSalt : k.remoteSalt, saltLength(suite), 4);
  return k;
}

srtp_t libsrtpSession(uint32_t suite, bool sending) {
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  (void)initialised;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  switch (suite) {
    case 1: srtp_crypto_policy_set_rtp_default(&policy.rtp); break;
    case 2: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp); break;
    case 7: srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp); break;
    default: srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp); break;
  }
  policy.rtcp = policy.rtp;
  const NetworkSrtp::Keys k = keysOf(suite, false);
  Bytes material(k.localKey.begin(), k.localKey.end());
  material.insert(material.end(), k.localSalt.begin(), k.localSalt.end());
  policy.key = material.data();
  policy.ssrc.type = sending ? ssrc_any_outbound : ssrc_any_inbound;
  policy.window_size = 128;
  srtp_t s = nullptr;
  srtp_create(&s, &policy);
  return s;
}

Bytes rtpPacket(uint16_t seq, int32_t size) {
  Bytes p(size_t(size), 0x33);
  p[0] = 0x80;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[8] = uint8_t(Ssrc >> 24), p[9] = uint8_t(Ssrc >> 16), p[10] = uint8_t(Ssrc >> 8), p[11] = uint8_t(Ssrc);
  return p;
}

struct Portable {
  explicit Portable(bool on) { kivo::cpu::force_portable(on); }
  ~Portable() { kivo::cpu::force_portable(false); }
};

void protectOurs(benchmark::State& state, uint32_t suite, bool portable) {
  Portable mode(portable);
  NetworkSrtp srtp(keysOf(suite, false), false, "bench");
  const int32_t size = int32_t(state.range(0));
  const Bytes plain = rtpPacket(0, size);
  kivo::array<uint8_t> packet;
  packet.reserve(size + 32);
  uint16_t seq = 0;
  for (auto _ : state) {
    packet.assign(kivo::bytes_ref(plain.data(), size));
    srtp.protectRtp(packet, seq++, Ssrc, size - 12);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void protectLibsrtp(benchmark::State& state, uint32_t suite) {
  srtp_t s = libsrtpSession(suite, true);
  const int32_t size = int32_t(state.range(0));
  Bytes plain = rtpPacket(0, size);
  Bytes packet(size_t(size) + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  for (auto _ : state) {
    plain[2] = uint8_t(seq >> 8), plain[3] = uint8_t(seq);
    ++seq;
    std::memcpy(packet.data(), plain.data(), size_t(size));
    int len = size;
    srtp_protect(s, packet.data(), &len);
    benchmark::DoNotOptimize(packet.data());
  }
  srtp_dealloc(s);
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// Ring of packets protected in order by our sender (byte-identical to
// libsrtp2's for these suites).
std::vector<Bytes> protectedRing(uint32_t suite, int32_t size) {
  NetworkSrtp sender(keysOf(suite, false), false, "bench");
  std::vector<Bytes> ring;
  for (int32_t i = 0; i < Ring; ++i) {
    const Bytes plain = rtpPacket(uint16_t(i), size);
    kivo::array<uint8_t> a;
    a.append(kivo::bytes_ref(plain.data(), size));
    sender.protectRtp(a, uint16_t(i), Ssrc, size - 12);
    ring.emplace_back(a.begin(), a.end());
  }
  return ring;
}

void unprotectOurs(benchmark::State& state, uint32_t suite, bool portable) {
  Portable mode(portable);
  const int32_t size = int32_t(state.range(0));
  const std::vector<Bytes> ring = protectedRing(suite, size);
  auto receiver = std::make_unique<NetworkSrtp>(keysOf(suite, true), false, "bench");
  kivo::array<uint8_t> payload;
  payload.reserve(size + 32);
  int32_t at = 0;
  for (auto _ : state) {
    if (at == Ring) {
      state.PauseTiming();
      receiver = std::make_unique<NetworkSrtp>(keysOf(suite, true), false, "bench");
      at = 0;
      state.ResumeTiming();
    }
    const Bytes& p = ring[size_t(at)];
    payload.assign(kivo::bytes_ref(p.data() + 12, int32_t(p.size()) - 12));
    NetworkSrtp::Result result;
    receiver->unprotectRtp(result, payload, uint16_t(at), Ssrc, kivo::bytes_ref(p.data(), int32_t(p.size())));
    if (result != NetworkSrtp::Decrypted) state.SkipWithError("not decrypted");
    ++at;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void unprotectLibsrtp(benchmark::State& state, uint32_t suite) {
  const int32_t size = int32_t(state.range(0));
  const std::vector<Bytes> ring = protectedRing(suite, size);
  srtp_t s = libsrtpSession(suite, false);
  Bytes packet(size_t(size) + SRTP_MAX_TRAILER_LEN);
  int32_t at = 0;
  for (auto _ : state) {
    if (at == Ring) {
      state.PauseTiming();
      srtp_dealloc(s);
      s = libsrtpSession(suite, false);
      at = 0;
      state.ResumeTiming();
    }
    const Bytes& p = ring[size_t(at)];
    std::memcpy(packet.data(), p.data(), p.size());
    int len = int(p.size());
    if (srtp_unprotect(s, packet.data(), &len) != srtp_err_status_ok) state.SkipWithError("not decrypted");
    ++at;
  }
  srtp_dealloc(s);
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// ---- the receive path

constexpr int32_t ReceivePackets = 10000;

struct CountingSink final : Rtp::Private::IPacketSink {
  void packetSinkWrite(bool, int32_t, uint32_t, uint32_t, uint32_t, int32_t, const uint32_t*, int32_t, const uint8_t*,
                       int32_t, const uint8_t*, int32_t length, kivo::time::ntp_timestamp) override {
    ++count;
    bytes += uint64_t(length);
  }
  uint64_t count = 0;
  uint64_t bytes = 0;
};

const std::vector<Bytes>& receivedPackets() {
  static const std::vector<Bytes> packets = [] {
    std::vector<Bytes> out;
    NetworkSrtp sender(keysOf(1, false), false, "bench");
    for (int32_t i = 0; i < ReceivePackets; ++i) {
      Bytes p = rtpPacket(uint16_t(i), 172);
      kivo::array<uint8_t> a(kivo::array_const_ref<uint8_t>(p.data(), int32_t(p.size())));
      sender.protectRtp(a, uint16_t(i), Ssrc, 160);
      out.emplace_back(a.begin(), a.end());
    }
    return out;
  }();
  return packets;
}

void receiveOurs(benchmark::State& state) {
  kivo::message_loop loop;
  Rtp::MediaContext* context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), {}, {});
  kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
  kivo::auto_ptr<Rtp::Session> session = Rtp::Session::create(*context, 1, settings, 1, 0, 0, 1, nullptr, "Bench");
  {
    Rtp::Private::NetworkShared shared(*session, session->audioRecord);
    shared.ctrl.state = Rtp::Private::Network::Started;
    CountingSink sink;
    Rtp::Private::NetworkReceiver receiver(shared, {}, &sink);
    const std::vector<Bytes>& packets = receivedPackets();
    kivo::network::address local, remote;
    local.ipv4 = 0x7F000001;
    local.port = 30000;
    remote.ipv4 = 0x7F000001;
    remote.port = 40000;
    uint64_t allocations = 0;
    for (auto _ : state) {
      state.PauseTiming();
      receiver.reset();
      session->audioRecord.srtp.reset(new NetworkSrtp(keysOf(1, true), false, "bench"));
      state.ResumeTiming();
      const uint64_t before = bench::allocation_count();
      for (const Bytes& p : packets) receiver.incomingUdpDataSinkWrite(local, remote, p.data(), uint32_t(p.size()));
      allocations += bench::allocation_count() - before;
    }
    if (sink.count != uint64_t(state.iterations()) * ReceivePackets) state.SkipWithError("not all delivered");
    // Each run's first packet is held and its source made: two allocations.
    state.counters["allocs_per_packet"] =
        double(allocations) / double(uint64_t(state.iterations()) * ReceivePackets);
    session->audioRecord.srtp.reset();
  }
  session.reset();
  context->releaseUse();
  state.SetItemsProcessed(int64_t(state.iterations()) * ReceivePackets);
}

void receiveLibsrtp(benchmark::State& state) {
  const std::vector<Bytes>& packets = receivedPackets();
  Bytes buffer(2048);
  uint64_t parsed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    srtp_t s = libsrtpSession(1, false);
    state.ResumeTiming();
    for (const Bytes& p : packets) {
      std::memcpy(buffer.data(), p.data(), p.size());
      int len = int(p.size());
      if (srtp_unprotect(s, buffer.data(), &len) != srtp_err_status_ok) state.SkipWithError("not decrypted");
      Rtp::Private::NetworkReceiver::Parsed header;
      if (Rtp::Private::NetworkReceiver::parseRtp(buffer.data(), uint32_t(len), header)) ++parsed;
    }
    state.PauseTiming();
    srtp_dealloc(s);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(parsed);
  state.SetItemsProcessed(int64_t(state.iterations()) * ReceivePackets);
}

void registerAll() {
  benchmark::RegisterBenchmark("receive_path/ours", receiveOurs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("receive_path/libsrtp2", receiveLibsrtp)->Unit(benchmark::kMillisecond);
  for (uint32_t suite : {1u, 2u, 7u, 8u}) {
    for (bool portable : {false, true}) {
      const std::string p = std::to_string(suite) + (portable ? "_portable" : "");
      benchmark::RegisterBenchmark(("protect_suite" + p + "/ours").c_str(),
                                   [=](benchmark::State& s) { protectOurs(s, suite, portable); })
          ->Arg(172)
          ->Arg(1200);
      benchmark::RegisterBenchmark(("protect_suite" + p + "/libsrtp2").c_str(),
                                   [=](benchmark::State& s) { protectLibsrtp(s, suite); })
          ->Arg(172)
          ->Arg(1200);
      benchmark::RegisterBenchmark(("unprotect_suite" + p + "/ours").c_str(),
                                   [=](benchmark::State& s) { unprotectOurs(s, suite, portable); })
          ->Arg(172)
          ->Arg(1200);
      benchmark::RegisterBenchmark(("unprotect_suite" + p + "/libsrtp2").c_str(),
                                   [=](benchmark::State& s) { unprotectLibsrtp(s, suite); })
          ->Arg(172)
          ->Arg(1200);
    }
  }
}

const bool registered = (registerAll(), true);

}  // namespace

SOFTPHONE_BENCH_MAIN()
