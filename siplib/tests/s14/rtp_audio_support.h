#pragma once
// The audio I/O tests' fixture: recording stream sinks, a controller that
// keeps the device handle, constant sources, real G.711 and Opus codec
// infos, and calls made through the audio I/O in virtual time.
#include <cmath>
#include <memory>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_AudioBridge.h"
#include "Rtp_Codec_Basic.h"
#include "kivo_incident_dispatch.h"
#include "platform/clock.h"

namespace s14audio {

using namespace Rtp::Private::AudioIo;

struct Written {
  char kind;  // 'A' audio, 'K' keep-alive, 'D' key event
  uint32_t timestamp;
  std::vector<uint8_t> payload;
  bool force = false;
  int8_t code = 0;
};

class StreamSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t ts, const uint8_t* p, int32_t n) override {
    out.push_back({'A', ts, std::vector<uint8_t>(p, p + n)});
  }
  void payloadSinkWriteDTMF(uint32_t ts, int8_t code, bool) override { out.push_back({'D', ts, {}, false, code}); }
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t ts, const uint8_t* p, int32_t n, bool force) override {
    out.push_back({'K', ts, std::vector<uint8_t>(p, p + n), force});
  }
  int count(char kind) const {
    int n = 0;
    for (const Written& w : out) n += w.kind == kind;
    return n;
  }
  std::vector<Written> of(char kind) const {
    std::vector<Written> r;
    for (const Written& w : out)
      if (w.kind == kind) r.push_back(w);
    return r;
  }
  std::vector<Written> out;
};

class Controller final : public Rtp::Bridge::ControllerBase {
 public:
  // The optimal bandwidth of each handle that became current, 0 for none.
  std::vector<int32_t> changes;
  Rtp::Bridge::AudioIo::Impl::Handle* handle() {
    kivo::critical_section_lock guard(lock());
    return currentHandle();
  }

 protected:
  void handleChanged() override {
    kivo::critical_section_lock guard(lock());
    changes.push_back(currentHandle() ? currentHandle()->optimalBandwidth() : 0);
  }
};

// A source that plays one constant value.
class ConstantSource final : public Rtp::Bridge::IAudioDataSource {
 public:
  explicit ConstantSource(short v) : value(v) {}
  int32_t audioDataSourceRead(int32_t, short* s, int32_t count, int32_t, kivo::time::ntp_timestamp) override {
    std::fill_n(s, count, value);
    return count;
  }
  void audioDataSourceReset() override { ++resets; }
  short value;
  int resets = 0;
};

inline AudioIo::CodecInfos codecs() {
  AudioIo::CodecInfos c;
  c.emplace_back(new Rtp::Codec::PCMU::Info);
  c.emplace_back(new Rtp::Codec::PCMA::Info);
  c.emplace_back(new Rtp::Codec::Opus::Info);
  return c;
}

inline PayloadMap map(std::initializer_list<std::pair<int32_t, const char*>> entries) {
  PayloadMap m;
  for (const auto& [type, name] : entries) m.push_back({type, kivo::string(name)});
  return m;
}

struct Call {
  SessionOwner owner;
  StreamSink stream;
  kivo::auto_ptr<Session> session;
};

struct AudioFixture {
  platform::scoped_virtual_time vt;
  Controller controller;
  AudioIo io{&controller, codecs()};
  std::vector<std::unique_ptr<Call>> calls;

  Call& call(const char* payloadName, PayloadMap payloadMap, int32_t packetTime = 20, int32_t opusBandwidth = 16000) {
    auto c = std::make_unique<Call>();
    Rtp::CodecOptions options;
    options.Audio.PacketTimeInMilliSeconds = packetTime;
    options.Opus.Bandwidth = opusBandwidth;
    c->session = io.createSession(&c->owner, {40, 500}, options, payloadName, &c->stream, std::move(payloadMap));
    if (c->session) c->session->concludeEarlySession();
    calls.push_back(std::move(c));
    return *calls.back();
  }
  void drop(Call& c) { c.session.reset(); }

  // One 10 ms capture block of a constant value at the rate.
  void capture(int32_t rate, short value, int blocks = 1) {
    std::vector<short> pcm(size_t(rate / 100), value);
    for (int i = 0; i < blocks; ++i) io.audioDataSinkWrite(rate, pcm.data(), int32_t(pcm.size()));
  }
  std::vector<short> play(int32_t rate, int32_t count) {
    std::vector<short> out(size_t(count), -1);
    const int32_t n = io.audioDataSourceRead(rate, out.data(), count, count, kivo::time::to_ntp(kivo::time::now_utc()));
    out.resize(size_t(n));
    return out;
  }
};

inline void sendPcmu(Session& s, int32_t payloadType, uint16_t seq, short value, bool alaw = false) {
  std::vector<uint8_t> payload(160, alaw ? Rtp::Codec::PCMA::encodeSample(value) : Rtp::Codec::PCMU::encodeSample(value));
  s.packetSinkWrite(false, payloadType, seq, uint32_t(seq) * 160u, 0x1234, 0, nullptr, 0, nullptr, 0, payload.data(),
                    int32_t(payload.size()), 0);
}

// Debug entries, kept in order.
class DebugLog final : public kivo::incident::consumer {
 public:
  DebugLog()
      : kivo::incident::consumer(kivo::string("audio"), kivo::make_shared<const kivo::incident::filter>(
                                                          [](const kivo::incident::filter_input& in) {
                                                            return in.severity == kivo::incident::debug_severity ? 2u : 0u;
                                                          })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }
  // Entries whose message is the text, with their field's value.
  std::vector<std::string> find(const char* message, const char* field) const {
    std::vector<std::string> r;
    for (const auto& e : entries)
      if (e->message.view() == message) {
        const kivo::stable_string* v = e->find_field(field);
        r.push_back(v ? std::string(v->view()) : "<none>");
      }
    return r;
  }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;
};

}  // namespace s14audio
