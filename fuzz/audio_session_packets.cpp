// fuzz-label: s14
// link: siplib
// Arbitrary payload types, sequence numbers, timestamps and payloads into an
// audio session with a negotiated map (PCMU, PCMA, a telephone event and a
// type naming a codec this context lacks), interleaved with device reads at
// changing rates, hold changes and device resets: nothing crashes, reads
// never report more than asked.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"

namespace {

class NullSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t, const uint8_t*, int32_t) override {}
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override {}
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Rtp::Private::AudioIo;
  if (size > 1 << 16) return 0;
  AudioIo::CodecInfos codecs;
  codecs.emplace_back(new Rtp::Codec::PCMU::Info);
  codecs.emplace_back(new Rtp::Codec::PCMA::Info);
  AudioIo io(nullptr, std::move(codecs));
  SessionOwner owner;
  NullSink sink;
  PayloadMap map;
  map.push_back({0, kivo::string("PCMU/8000")});
  map.push_back({8, kivo::string("PCMA/8000")});
  map.push_back({9, kivo::string("G722/8000")});
  map.push_back({101, kivo::string("telephone-event/8000")});
  kivo::auto_ptr<Session> session = io.createSession(&owner, {40, 500}, Rtp::CodecOptions(), "PCMU/8000", &sink, map);
  if (!session) std::abort();
  size_t at = 0;
  auto take = [&](int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && at < size; ++i) v = v << 8 | data[at++];
    return v;
  };
  static constexpr int32_t rates[4] = {8000, 16000, 48000, 44100};
  std::vector<short> out(2048);
  int64_t now = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op % 4) {
      case 0:
      case 1: {
        const int32_t type = int32_t(take(1) & 0x7F);
        const uint32_t sequence = take(2);
        const uint32_t timestamp = take(4);
        const int32_t length = int32_t(take(1)) * 2;
        std::vector<uint8_t> payload(static_cast<size_t>(length));
        for (int32_t i = 0; i < length; ++i) payload[size_t(i)] = uint8_t(take(1));
        session->packetSinkWrite(op & 0x80, type, sequence, timestamp, 0x55, 0, nullptr, 0, nullptr, 0,
                                 payload.data(), length, kivo::time::to_ntp(now));
        break;
      }
      case 2: {
        const int32_t rate = rates[take(1) % 4];
        const int32_t count = int32_t(take(2) % 2048);
        now += 10000;
        const int32_t n = io.audioDataSourceRead(rate, out.data(), count, count / 2, kivo::time::to_ntp(now));
        if (n < 0 || n > count) std::abort();
        break;
      }
      case 3: {
        const uint32_t v = take(1);
        if (v & 1) io.audioDataSourceReset();
        else session->setHoldStates(int32_t(v >> 1 & 1), int32_t(v >> 2 & 1));
        break;
      }
    }
  }
  return 0;
}
