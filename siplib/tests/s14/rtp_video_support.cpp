#include "rtp_video_support.h"

#include <deque>

#include "kivo_convert.h"
#include "kivo_incident.h"
#include "platform/message_window.h"
#include "kivo_time.h"

namespace s14video {

namespace {

class FakeEncoder final : public Rtp::Bridge::IVideoEncoder {
 public:
  FakeEncoder(std::shared_ptr<CodecLog> log, int32_t mtu) : log_(std::move(log)), mtu_(mtu) {}
  std::pair<int32_t, int32_t> dimensions() override { return log_->dimensions; }
  int32_t framesPerSecond() override { return log_->framesPerSecond; }
  bool capability() override { return log_->capability; }
  void scaleBitRate(float factor) override {
    std::lock_guard<std::mutex> g(log_->mutex);
    log_->scales.push_back(factor);
  }
  void encode(Rtp::Bridge::IWriteOnlyVideoPacketSet& packets, const IVideoFrame& frame, bool keyFrame) override {
    const auto& bytes = static_cast<const FakeFrame&>(frame).bytes;
    {
      std::lock_guard<std::mutex> g(log_->mutex);
      ++log_->encodes;
      log_->keyFrames += keyFrame;
    }
    for (size_t at = 0; at < bytes.size(); at += size_t(mtu_)) {
      const size_t n = std::min(bytes.size() - at, size_t(mtu_));
      std::copy_n(bytes.data() + at, n, packets.addPacket(int32_t(n)).data());
    }
  }
  void prepareKeepAlivePackets(Rtp::Bridge::IWriteOnlyVideoPacketSet& packets,
                               const IVideoFrame::Format& format) override {
    {
      std::lock_guard<std::mutex> g(log_->mutex);
      ++log_->keepAlivePreparations;
    }
    packets.addPacket(1).data()[0] = uint8_t(format.kind);
  }

 private:
  std::shared_ptr<CodecLog> log_;
  int32_t mtu_;
};

// The first payload byte of a frame is its format kind.
class FakeDecoder final : public Rtp::Bridge::IVideoDecoder {
 public:
  explicit FakeDecoder(std::shared_ptr<CodecLog> log) : log_(std::move(log)) {}
  void write(bool marker, uint32_t, kivo::time::ntp_timestamp receiveTime, uint32_t timestamp, const uint8_t* payload,
             int32_t length) override {
    pending_.insert(pending_.end(), payload, payload + length);
    if (!marker) return;
    const int32_t kind = pending_.empty() ? 0 : pending_[0];
    done_.push_back(kivo::auto_ptr<IVideoFrame>(
        new FakeFrame(std::move(pending_), {352, 288, kind}, {receiveTime, timestamp})));
    pending_.clear();
  }
  int32_t readFrame(kivo::auto_ptr<IVideoFrame>& frame) override {
    if (!done_.empty()) {
      frame = std::move(done_.front());
      done_.pop_front();
    }
    return log_->decoderNeedsKeyFrame.load() ? NeedsKeyFrame : 0;
  }

 private:
  std::shared_ptr<CodecLog> log_;
  std::vector<uint8_t> pending_;
  std::deque<kivo::auto_ptr<IVideoFrame>> done_;
};

}  // namespace

FakeVideoCodec::FakeVideoCodec(const char* encoding, const char* payload, std::shared_ptr<CodecLog> l, int32_t m)
    : log(std::move(l)), mtu(m) {
  encodingName = encoding;
  payloadNumber = payload;
  clockRate = 90000;
}

kivo::string FakeVideoCodec::encoderKey(const Rtp::CodecOptions& options) const {
  return kivo::string(kivo::convert::int_to_text(options.Video.FramesPerSecond).ref());
}

kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> FakeVideoCodec::createEncoder(const Rtp::CodecOptions&) const {
  std::lock_guard<std::mutex> g(log->mutex);
  ++log->encoders;
  return kivo::auto_ptr<Rtp::Bridge::IVideoEncoder>(new FakeEncoder(log, mtu));
}

kivo::auto_ptr<Rtp::Bridge::IVideoDecoder> FakeVideoCodec::createDecoder(const Rtp::CodecOptions&) const {
  std::lock_guard<std::mutex> g(log->mutex);
  ++log->decoders;
  return kivo::auto_ptr<Rtp::Bridge::IVideoDecoder>(new FakeDecoder(log));
}

void StreamSink::payloadSinkWrite(uint8_t marker, uint32_t ts, const uint8_t* p, int32_t n) {
  std::lock_guard<std::mutex> g(mutex);
  out.push_back({'V', marker != 0, ts, std::vector<uint8_t>(p, p + n)});
}
void StreamSink::payloadSinkWriteDTMF(uint32_t ts, int8_t, bool) {
  std::lock_guard<std::mutex> g(mutex);
  out.push_back({'D', false, ts, {}});
}
void StreamSink::payloadSinkWriteKeepAlive(uint8_t marker, uint32_t ts, const uint8_t* p, int32_t n, bool force) {
  std::lock_guard<std::mutex> g(mutex);
  out.push_back({'K', marker != 0, ts, std::vector<uint8_t>(p, p + n), force});
}
int StreamSink::count(char kind) { return int(of(kind).size()); }
std::vector<Written> StreamSink::of(char kind) {
  std::lock_guard<std::mutex> g(mutex);
  std::vector<Written> r;
  for (const Written& w : out)
    if (w.kind == kind) r.push_back(w);
  return r;
}
void StreamSink::clear() {
  std::lock_guard<std::mutex> g(mutex);
  out.clear();
}

namespace {
VideoIo::CodecInfos fakeCodecs(const std::shared_ptr<CodecLog>& vp8, const std::shared_ptr<CodecLog>& h264) {
  VideoIo::CodecInfos codecs;
  codecs.emplace_back(new FakeVideoCodec("VP8/90000", "107", vp8));
  codecs.emplace_back(new FakeVideoCodec("H264/90000", "109", h264));
  return codecs;
}
}  // namespace

VideoFixture::VideoFixture(bool withController) {
  Rtp::MediaContext::VideoCodecInfos infos;
  infos.emplace_back(new FakeVideoCodec("VP8/90000", "107", vp8));
  infos.emplace_back(new FakeVideoCodec("H264/90000", "109", h264));
  context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), {}, std::move(infos));
  io = std::make_unique<VideoIo>(withController ? &controller : nullptr, fakeCodecs(vp8, h264));
}

VideoFixture::~VideoFixture() {
  calls.clear();
  io.reset();
  context->releaseUse();
}

Rtp::Session& VideoFixture::call(int32_t number, int32_t direction, bool liveEarly, int32_t ourHold,
                                 int32_t theirHold, const std::function<void(Rtp::Settings&)>& configure) {
  kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
  settings->Srtp.Incoming.Dtls.Mode = Rtp::Settings::SecurityMode::Disabled;
  settings->Srtp.Outgoing.Dtls.Mode = Rtp::Settings::SecurityMode::Disabled;
  settings->EnableLiveOutgoingDataDuringOutgoingEarlySession = liveEarly;
  if (configure) configure(*settings);
  calls.push_back(Rtp::Session::create(*context, number, settings, direction, ourHold, theirHold,
                                       Rtp::Session::Media::Audio | Rtp::Session::Media::IncomingVideo |
                                           Rtp::Session::Media::OutgoingVideo,
                                       nullptr, "Video"));
  return *calls.back();
}

kivo::auto_ptr<Session> VideoFixture::open(Rtp::Session& rtp, StreamSink& sink, int32_t fps, PayloadMap map) {
  Rtp::CodecOptions options;
  options.Video.FramesPerSecond = fps;
  return io->createSession(&rtp, {}, options, "VP8/90000", &sink, std::move(map));
}

Log::Log()
    : kivo::incident::consumer(kivo::string("video"),
                               kivo::make_shared<const kivo::incident::filter>(
                                   [](const kivo::incident::filter_input&) { return 2u; })) {}

void Log::consume(const kivo::shared_ptr<const kivo::incident::entry>& e) {
  std::string text(e->message.view());
  for (const auto& f : e->fields) text += "|" + std::string(f.name.view()) + "=" + std::string(f.value.view());
  std::lock_guard<std::mutex> g(mutex_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> Log::matching(const std::string& needle) {
  const std::string marker = "video log marker " + std::to_string(++markers_);
  kivo::incident::report::debug(KIVO_HERE).append_message(kivo::string_ref(marker.c_str()));
  platform::pump_run_until(
      [&] {
        std::lock_guard<std::mutex> g(mutex_);
        return std::find(texts_.begin(), texts_.end(), marker) != texts_.end();
      },
      20000);
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> r;
  for (const std::string& t : texts_)
    if (t.find(needle) != std::string::npos) r.push_back(t);
  return r;
}

bool Log::has(const std::string& needle) { return !matching(needle).empty(); }

void deliver(Session& s, int32_t payloadType, uint32_t sequence, uint32_t timestamp, const std::vector<uint8_t>& bytes,
             bool marker) {
  s.packetSinkWrite(marker, payloadType, sequence, timestamp, 0x1234, 0, nullptr, 0, nullptr, 0, bytes.data(),
                    int32_t(bytes.size()), kivo::time::to_ntp(kivo::time::now_utc()));
}

FakeFrame capturedFrame(int32_t size, uint8_t fill, int32_t kind) {
  return FakeFrame(std::vector<uint8_t>(size_t(size), fill), {352, 288, kind});
}

}  // namespace s14video
