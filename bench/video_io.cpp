// link: siplib ref::glib
// Video I/O against GLib's GAsyncQueue in the same run: a captured frame
// encoded once into a 1200-byte payload and fanned out by one dispatcher to
// 1, 4 and 16 sessions (send conditions checked, payload copied out by each
// stream) against one queue per session carrying the same payloads (pooled
// buffer filled, pushed, popped and copied out); received packets through a
// session's packet sink into the decoder (reassembled into one buffer)
// against the same bytes through one queue. Reports allocations per packet
// once warm. Also the session's status refresh with two reported streams,
// which runs every 200 ms on the loop thread.
#include <glib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "Rtp_MediaContext.h"
#include "Rtp_Session.h"
#include "Rtp_Video.h"
#include "alloc_count.h"
#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "video_codec_fixture.h"

using namespace Rtp::Private::VideoIo;

namespace {

constexpr int32_t PayloadSize = 1200;

// The stream: copies each payload out, as the network sender does.
class CopySink final : public Rtp::Private::IPayloadSink {
 public:
  CopySink() : buffer(PayloadSize) {}
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t, const uint8_t* p, int32_t n) override {
    std::memcpy(buffer.data(), p, size_t(n));
    bytes += n;
  }
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override {}
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override {}
  std::vector<uint8_t> buffer;
  int64_t bytes = 0;
};

class Frame final : public Rtp::Bridge::IVideoFrame {
 public:
  Format format() const override { return {352, 288, 1}; }
  Timing timing() const override { return {}; }
};

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(PayloadSize);
    for (int i = 0; i < PayloadSize; ++i) v[size_t(i)] = uint8_t(i * 31 + 7);
    return v;
  }();
  return p;
}

class Encoder final : public Rtp::Bridge::IVideoEncoder {
 public:
  std::pair<int32_t, int32_t> dimensions() override { return {352, 288}; }
  int32_t framesPerSecond() override { return 15; }
  bool capability() override { return true; }
  void scaleBitRate(float) override {}
  void encode(Rtp::Bridge::IWriteOnlyVideoPacketSet& set, const Rtp::Bridge::IVideoFrame&, bool) override {
    std::memcpy(set.addPacket(PayloadSize).data(), payload().data(), PayloadSize);
  }
  void prepareKeepAlivePackets(Rtp::Bridge::IWriteOnlyVideoPacketSet&, const Rtp::Bridge::IVideoFrame::Format&) override {}
};

// Reassembles a frame's packets into one buffer; frames are counted only.
class Decoder final : public Rtp::Bridge::IVideoDecoder {
 public:
  Decoder() { frame_.reserve(64 * PayloadSize); }
  void write(bool marker, uint32_t, kivo::time::ntp_timestamp, uint32_t, const uint8_t* p, int32_t n) override {
    frame_.insert(frame_.end(), p, p + n);
    if (marker) {
      ++frames;
      frame_.clear();
    }
  }
  int32_t readFrame(kivo::auto_ptr<Rtp::Bridge::IVideoFrame>&) override { return 0; }
  int64_t frames = 0;

 private:
  std::vector<uint8_t> frame_;
};

using Codec = video_fixture::Codec<Encoder, Decoder>;

VideoIo::CodecInfos codecs() {
  VideoIo::CodecInfos c;
  c.emplace_back(new Codec);
  return c;
}

struct Calls {
  explicit Calls(int n) : io(nullptr, codecs()), sinks(size_t(n)) {
    for (int i = 0; i < n; ++i) {
      sessions.push_back(io.createSession(nullptr, {}, Rtp::CodecOptions(), "VP8/90000", &sinks[size_t(i)],
                                          {{107, kivo::string("VP8/90000")}}));
      sessions.back()->concludeEarlySession();
      sessions.back()->setDirections(true, true);
    }
  }
  VideoIo io;
  std::vector<CopySink> sinks;
  std::vector<kivo::auto_ptr<Session>> sessions;
};

void reportPackets(benchmark::State& state, uint64_t packets, uint64_t allocated, uint64_t counted) {
  state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] = counted ? double(allocated) / double(counted) : 0;
}

void fan_out_ours(benchmark::State& state) {
  const int n = int(state.range(0));
  Calls calls(n);
  Frame frame;
  uint64_t frames = 0, allocated = 0, counted = 0;
  for (auto _ : state) {
    const uint64_t before = bench::allocation_count();
    calls.io.videoDataSinkWrite(frame);
    if (++frames > 100) allocated += bench::allocation_count() - before, counted += uint64_t(n);
  }
  reportPackets(state, frames * uint64_t(n), allocated, counted);
}

// One queue per session; the producer fills pooled buffers, each consumer
// pops and copies out.
struct Queues {
  explicit Queues(int n) : sinks(size_t(n)) {
    for (int i = 0; i < n; ++i) {
      queues.push_back(g_async_queue_new());
      pool.push_back(std::vector<uint8_t>(PayloadSize));
    }
  }
  ~Queues() {
    for (GAsyncQueue* q : queues) g_async_queue_unref(q);
  }
  std::vector<GAsyncQueue*> queues;
  std::vector<std::vector<uint8_t>> pool;
  std::vector<CopySink> sinks;
};

void fan_out_gasyncqueue(benchmark::State& state) {
  const int n = int(state.range(0));
  Queues q(n);
  uint64_t frames = 0, allocated = 0, counted = 0;
  for (auto _ : state) {
    const uint64_t before = bench::allocation_count();
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t>& buffer = q.pool[size_t(i)];
      std::memcpy(buffer.data(), payload().data(), PayloadSize);
      g_async_queue_push(q.queues[size_t(i)], &buffer);
    }
    for (int i = 0; i < n; ++i) {
      auto* buffer = static_cast<std::vector<uint8_t>*>(g_async_queue_try_pop(q.queues[size_t(i)]));
      q.sinks[size_t(i)].payloadSinkWrite(1, 0, buffer->data(), PayloadSize);
    }
    if (++frames > 100) allocated += bench::allocation_count() - before, counted += uint64_t(n);
  }
  reportPackets(state, frames * uint64_t(n), allocated, counted);
}

void receive_ours(benchmark::State& state) {
  Calls calls(1);
  Session& s = *calls.sessions[0];
  const std::vector<uint8_t>& p = payload();
  uint32_t sequence = 0;
  uint64_t allocated = 0, counted = 0;
  for (auto _ : state) {
    const uint64_t before = bench::allocation_count();
    s.packetSinkWrite(sequence % 4 == 3, 107, sequence, sequence / 4 * 6000, 1, 0, nullptr, 0, nullptr, 0, p.data(),
                      PayloadSize, 0);
    if (++sequence > 100) allocated += bench::allocation_count() - before, ++counted;
  }
  reportPackets(state, sequence, allocated, counted);
}

void receive_gasyncqueue(benchmark::State& state) {
  GAsyncQueue* queue = g_async_queue_new();
  std::vector<uint8_t> buffer(PayloadSize);
  Decoder decoder;
  const std::vector<uint8_t>& p = payload();
  uint32_t sequence = 0;
  uint64_t allocated = 0, counted = 0;
  for (auto _ : state) {
    const uint64_t before = bench::allocation_count();
    std::memcpy(buffer.data(), p.data(), PayloadSize);
    g_async_queue_push(queue, &buffer);
    auto* b = static_cast<std::vector<uint8_t>*>(g_async_queue_try_pop(queue));
    decoder.write(sequence % 4 == 3, sequence, 0, sequence / 4 * 6000, b->data(), PayloadSize);
    if (++sequence > 100) allocated += bench::allocation_count() - before, ++counted;
  }
  g_async_queue_unref(queue);
  reportPackets(state, sequence, allocated, counted);
}

class Network final : public Rtp::Private::IStreamNetwork {
 public:
  int32_t networkTypeOf(const kivo::network::address&) override { return 0; }
  kivo::network::address defaultLocalRtpAddress() override { return {}; }
  kivo::network::address defaultLocalRtcpAddress() override { return {}; }
  kivo::sdp::fingerprint localDtlsFingerprint() override { return {}; }
  kivo::string zrtpHashAttribute() override { return {}; }
  int32_t dtlsEndpointRole() override { return 0; }
  Rtp::Private::StreamNatValues natTraversalValues() override {
    Rtp::Private::StreamNatValues v;
    v.localAddress.ipv4 = 0xC0000201;
    v.interfaceName = "eth0";
    return v;
  }
};

void refresh_statuses_ours(benchmark::State& state) {
  kivo::message_loop loop;
  Rtp::MediaContext* context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), {}, {});
  Rtp::Private::AudioIo::AudioIo::CodecInfos audioCodecs;
  audioCodecs.emplace_back(new Rtp::Codec::PCMU::Info);
  Rtp::Private::AudioIo::AudioIo audioIo(nullptr, std::move(audioCodecs));
  Rtp::Private::AudioIo::SessionOwner owner;
  VideoIo videoIo(nullptr, codecs());
  CopySink sink;
  {
    kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
    kivo::auto_ptr<Rtp::Session> s = Rtp::Session::create(*context, 1, settings, 0, 0, 0, 7, nullptr, "Bench");
    s->audio.ioSession = audioIo.createSession(&owner, {40, 500}, Rtp::CodecOptions(), "PCMU/8000", &sink,
                                               {{0, kivo::string("PCMU/8000")}});
    s->video.ioSession = videoIo.createSession(s.get(), {}, Rtp::CodecOptions(), "VP8/90000", &sink,
                                               {{107, kivo::string("VP8/90000")}});
    for (Rtp::Session::MediaStream* m : {static_cast<Rtp::Session::MediaStream*>(&s->audio),
                                         static_cast<Rtp::Session::MediaStream*>(&s->video)}) {
      m->network.reset(new Network);
      m->info.reset(new Rtp::Session::StreamInfo);
      m->info->theirDirection = int32_t(kivo::sdp::direction::sendrecv);
    }
    s->notifyStatusChanged(kivo::make_fun_message(KIVO_HERE, [] {}));
    for (auto _ : state) s->refreshStatuses();
  }
  context->releaseUse();
}

}  // namespace

BENCHMARK(fan_out_ours)->Name("fan_out/ours")->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(fan_out_gasyncqueue)->Name("fan_out/gasyncqueue")->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(receive_ours)->Name("receive/ours");
BENCHMARK(receive_gasyncqueue)->Name("receive/gasyncqueue");
BENCHMARK(refresh_statuses_ours)->Name("refresh_statuses/ours");

SOFTPHONE_BENCH_MAIN()
