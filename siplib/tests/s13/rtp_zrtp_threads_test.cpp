// The ZRTP engine's threads: received packets on a socket thread per
// engine (the DH steps run there with the lock released), the tick on the
// test thread as the loop would run it, readers of the state and errors on
// another thread, and resets racing the computation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Rtp_NetworkZrtpCache.h"
#include "Rtp_NetworkZrtpStatus.h"
#include "Rtp_Session.h"

namespace rtp_zrtp_threads_test {

using Rtp::Private::NetworkZrtp;
using State = NetworkZrtp::State;
using Bytes = std::vector<uint8_t>;

// Where one engine's packets wait for the other's socket thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Bytes> packets;
  bool closed = false;
  bool inFlight = false;  // a packet taken and not yet handled
  void put(Bytes b) {
    {
      std::lock_guard<std::mutex> l(mutex);
      packets.push_back(std::move(b));
    }
    wake.notify_one();
  }
  bool take(Bytes& out) {
    std::unique_lock<std::mutex> l(mutex);
    wake.wait(l, [&] { return closed || !packets.empty(); });
    if (packets.empty()) return false;
    out = std::move(packets.front());
    packets.pop_front();
    inFlight = true;
    return true;
  }
  void handled() {
    std::lock_guard<std::mutex> l(mutex);
    inFlight = false;
  }
  // Nothing waits and nothing is being handled (a DH step included).
  bool idle() {
    std::lock_guard<std::mutex> l(mutex);
    return packets.empty() && !inFlight;
  }
  void close() {
    {
      std::lock_guard<std::mutex> l(mutex);
      closed = true;
    }
    wake.notify_all();
  }
};

struct Stream final : NetworkZrtp::IStream {
  Inbox* peer = nullptr;
  std::mutex lock;  // the media record's
  Rtp::Session::SecurityStatus status;
  std::atomic<int> installs{0};
  uint32_t ssrc() override { return 0x01020304; }
  void sendPacket(kivo::bytes_ref p) override { peer->put(Bytes(p.begin(), p.end())); }
  void keyExchangeStarted(const uint8_t zid[12]) override {
    std::lock_guard<std::mutex> l(lock);
    status.reset();
    std::memcpy(status.remoteZid, zid, 12);
  }
  void keyExchangeFailed() override {
    std::lock_guard<std::mutex> l(lock);
    status.reset();
  }
  void sasRelayed(uint32_t, const kivo::string&, bool, bool) override {}
  Rtp::ZrtpMultistream* multistream() override { return nullptr; }
  void installZrtpKeys(const Result& r, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys>) override {
    std::lock_guard<std::mutex> l(lock);
    Rtp::Private::writeZrtpSecurityStatus(status, r);
    ++installs;
  }
};

struct End {
  explicit End(const char* keyAgreement) {
    Rtp::Settings::Srtp_::Zrtp_ settings;
    settings.KeyAgreements.clear();
    kivo::choice& c = settings.KeyAgreements.emplace_back();
    c.name = keyAgreement;
    c.enabled = true;
    NetworkZrtp::Dependencies d;
    d.cache = &cache;
    d.totalHashes = &totals;
    engine = std::make_unique<NetworkZrtp>(settings, true, std::move(d));
    engine->attach(stream);
  }
  void startReceiving() {
    receiver = std::thread([this] {
      Bytes p;
      while (inbox.take(p)) {
        engine->processIncomingPacket(p.data(), uint32_t(p.size()));
        inbox.handled();
      }
    });
  }
  void stopReceiving() {
    inbox.close();
    receiver.join();
  }
  Rtp::Bridge::Zrtp::MemoryCache cache;
  Rtp::ZrtpTotalHashes totals;
  Inbox inbox;
  Stream stream;
  std::unique_ptr<NetworkZrtp> engine;
  std::thread receiver;
};

bool confirmed(State s) { return s == State::Confirmed1 || s == State::Confirmed2; }

TEST(RtpZrtpThreads, PacketsOnSocketThreadsTicksOnTheLoopAndResetsRacingTheDhSteps) {
  End a("DH_P2048"), b("DH_P2048");
  a.stream.peer = &b.inbox;
  b.stream.peer = &a.inbox;
  a.startReceiving();
  b.startReceiving();
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      a.engine->getState();
      kivo::error_stack e;
      b.engine->copyErrors(e);
      a.engine->retransmissionCount();
    }
  });
  // Some rounds are cut short by resets at varying points of the exchange;
  // the last one runs to its end.
  for (int round = 0; round < 6; ++round) {
    a.engine->reset().start(false);
    b.engine->reset().start(false);
    const int resetAt = round < 5 ? 2 + 3 * round : -1;
    bool done = false;
    const int limit = resetAt < 0 ? 20000 : resetAt + 30;
    // Protocol time moves only while both sides are idle: however slowly a
    // loaded machine computes a DH step, no time-out fires meanwhile. The
    // reset does not wait: it races whatever runs at that moment.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool resetDone = false;
    for (int tick = 0; tick < limit && !done && std::chrono::steady_clock::now() < giveUp;) {
      if (tick == resetAt && !resetDone) {
        a.engine->reset().start(false);
        resetDone = true;
      }
      if (!a.inbox.idle() || !b.inbox.idle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      a.engine->retransmissionTick();
      b.engine->retransmissionTick();
      done = confirmed(a.engine->getState()) && confirmed(b.engine->getState());
      ++tick;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (round == 5) {
      EXPECT_TRUE(done) << NetworkZrtp::stateName(int32_t(a.engine->getState())) << " "
                        << NetworkZrtp::stateName(int32_t(b.engine->getState()));
    }
  }
  reading = false;
  reader.join();
  a.stopReceiving();
  b.stopReceiving();
  EXPECT_GE(a.stream.installs.load(), 1);
  std::lock_guard<std::mutex> la(a.stream.lock), lb(b.stream.lock);
  EXPECT_TRUE(a.stream.status.confirmInfo.text == b.stream.status.confirmInfo.text);
}

}  // namespace rtp_zrtp_threads_test
