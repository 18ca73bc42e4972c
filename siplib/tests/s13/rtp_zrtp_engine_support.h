#pragma once
// Helpers of the ZRTP engine tests: an engine over a stream that records
// what it sends and what it installs, two such engines joined by a wire the
// test drives, and packets of a scripted peer. Time is virtual: one tick
// of the engines' 50 ms timer is one advance of the clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_NetworkZrtpStatus.h"
#include "Rtp_Session.h"
#include "kivo_msg_loop.h"
#include "platform/clock.h"

namespace ZrtpEngineTest {

using Bytes = std::vector<uint8_t>;
using Rtp::Private::NetworkZrtp;
using State = NetworkZrtp::State;
using Type = NetworkZrtp::MessageType;

// ZRTP settings offering one key agreement ("DH_P3072", "ECDH_P256", ...),
// every cipher, auth tag and SAS; Preshared as asked.
Rtp::Settings::Srtp_::Zrtp_ settingsWith(const std::vector<std::string>& keyAgreements, bool preshared = false);

struct RecordingStream final : NetworkZrtp::IStream {
  uint32_t ssrcValue = 0x11223344;
  std::vector<Bytes> sent;
  Rtp::Session::SecurityStatus status;
  std::unique_ptr<Rtp::Private::NetworkSrtp::Keys> keys;
  int installs = 0;
  Rtp::ZrtpMultistream* shared = nullptr;

  uint32_t ssrc() override { return ssrcValue; }
  void sendPacket(kivo::bytes_ref packet) override { sent.emplace_back(packet.begin(), packet.end()); }
  void keyExchangeStarted(const uint8_t peerZid[12]) override;
  void keyExchangeFailed() override;
  void sasRelayed(uint32_t cacheFlags, const kivo::string& sas, bool verified, bool disclosed) override;
  Rtp::ZrtpMultistream* multistream() override { return shared; }
  void installZrtpKeys(const Result& result, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys> k) override;
  std::vector<Bytes> take();
};

// The message type of a ZRTP packet (Ping when unknown), its message bytes.
Type typeOf(const Bytes& packet);
Bytes messageOf(const Bytes& packet);
std::vector<Type> typesOf(const std::vector<Bytes>& packets);
// A packet around a message, CRC included.
Bytes frame(const Bytes& message, uint16_t sequence = 1, uint32_t ssrc = 0x55667788);

struct Endpoint {
  Endpoint(Rtp::Bridge::Zrtp::ICache& cache, const Rtp::Settings::Srtp_::Zrtp_& settings, uint32_t seed,
           bool audio = true, Rtp::ZrtpMultistream* shared = nullptr);
  Rtp::ZrtpTotalHashes totals;
  RecordingStream stream;
  std::unique_ptr<NetworkZrtp> engine;
  State state() { return engine->getState(); }
  void deliver(const Bytes& packet) { engine->processIncomingPacket(packet.data(), uint32_t(packet.size())); }
};

// Virtual time and the loop the engines' timers run on.
struct Clock {
  Clock();
  ~Clock();
  // One 50 ms step, then every message that became due.
  void tick(int n = 1);
  void drain();
  platform::virtual_time time;
  kivo::message_loop loop;
};

// Two engines whose sent packets reach each other at each tick, through a
// filter that may drop or change them (false drops).
struct Pair {
  using Filter = std::function<bool(int from, Bytes& packet)>;
  Pair(Clock& clock, Endpoint& a, Endpoint& b) : clock(clock), ends{&a, &b} {}
  // Starts both and ticks until both are confirmed, one fails, or limit ticks.
  bool run(int limit = 400, bool passiveB = false);
  void step();
  Clock& clock;
  Endpoint* ends[2];
  Filter filter;
  std::vector<std::pair<int, Bytes>> wire;  // everything delivered, with its sender
};

bool confirmed(State s);

}  // namespace ZrtpEngineTest
