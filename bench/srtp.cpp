// link: siplib ref::srtp2
// SRTP protect and unprotect of 172- and 1200-byte RTP packets (a 12-byte
// header and the payload) under AES_CM_128_HMAC_SHA1_80 and _32 and
// AEAD_AES_128_GCM and _256_GCM, against libsrtp2 on the same keys. The
// "portable" families first force the foundation's portable crypto paths
// (libsrtp2 keeps its own). Unprotect works through a ring of packets
// protected beforehand, in order, and starts a fresh receiver when the ring
// is used up, since a packet is accepted once.
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_NetworkSrtp.h"
#include "bench_report.h"
#include "kivo_cpu_features.h"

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

void registerAll() {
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
