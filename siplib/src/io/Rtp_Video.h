#pragma once
// Video I/O: the meeting point of the engine's video device side and the
// video streams of every RTP session of one media context.
//
// Capture: the device pushes frames into VideoIo; each distinct outgoing
// codec configuration has one Dispatcher whose encoder encodes the frame once
// and fans the payloads out to the sessions using it. Sessions joined into a
// conference group get encoders of their own. Playback: the network writes
// received packets into a Session, which feeds the decoder of the payload
// number; the engine's playback thread calls videoDataSourceRead, which
// drains the decoders, schedules every frame against the audio being played
// and publishes due frames per call for the renderer.
//
// Locks, in order: the session lock, the codec lock, then a group lock or a
// session's state lock (A); a session's decoder lock (B) before its lock A;
// lock A before the RTP session's media-record and playout-anchor locks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Rtp_CodecInterfaces.h"
#include "Rtp_MediaClock.h"
#include "kivo_critical_section.h"
#include "kivo_shared_ptr.h"

namespace Rtp {
class SessionRecords;
}

namespace Rtp::Bridge {

// A video frame of the engine. Captured frames are lent to the sinks;
// decoded frames are owned by whoever holds them.
class IVideoFrame {
 public:
  struct Format {
    int32_t a = 0;
    int32_t b = 0;
    int32_t kind = 0;
    friend bool operator==(const Format&, const Format&) = default;
  };
  struct Timing {
    kivo::time::ntp_timestamp receiveTime = 0;
    uint32_t timestamp = 0;
  };
  // Frames of this kind are shown without replacing the waiting ones and
  // are never handed back for display again.
  static constexpr int32_t OverlayKind = 6;

  virtual ~IVideoFrame() = default;
  virtual Format format() const = 0;
  // Decoded frames: when the frame's last packet arrived and its RTP time.
  virtual Timing timing() const = 0;
};

class IWriteOnlyVideoPacket {
 public:
  virtual ~IWriteOnlyVideoPacket() = default;
  // The packet's bytes, for the encoder to fill.
  virtual uint8_t* data() = 0;
};

class IWriteOnlyVideoPacketSet {
 public:
  virtual ~IWriteOnlyVideoPacketSet() = default;
  // Appends a packet of `size` zeroed or reused bytes.
  virtual IWriteOnlyVideoPacket& addPacket(int32_t size) = 0;
};

class IVideoEncoder {
 public:
  virtual ~IVideoEncoder() = default;
  virtual std::pair<int32_t, int32_t> dimensions() = 0;
  virtual int32_t framesPerSecond() = 0;
  virtual bool capability() = 0;
  virtual void scaleBitRate(float factor) = 0;
  // The RTP payloads of one frame.
  virtual void encode(IWriteOnlyVideoPacketSet& packets, const IVideoFrame& frame, bool keyFrame) = 0;
  // The payloads that keep the stream alive while frames of this format
  // are not sent.
  virtual void prepareKeepAlivePackets(IWriteOnlyVideoPacketSet& packets, const IVideoFrame::Format& format) = 0;
};

class IVideoDecoder {
 public:
  // readFrame's status when the decoder cannot go on without a key frame.
  static constexpr int32_t NeedsKeyFrame = 1;
  virtual ~IVideoDecoder() = default;
  virtual void write(bool marker, uint32_t extendedSequence, kivo::time::ntp_timestamp receiveTime,
                     uint32_t timestamp, const uint8_t* payload, int32_t length) = 0;
  // Takes the next decoded frame, if any; returns the decoder's status.
  virtual int32_t readFrame(kivo::auto_ptr<IVideoFrame>& frame) = 0;
};

class IVideoCodecInfo : public ICommonCodecInfo {
 public:
  IVideoCodecInfo() = default;
  virtual kivo::auto_ptr<IVideoEncoder> createEncoder(const CodecOptions& options) const = 0;
  virtual kivo::auto_ptr<IVideoDecoder> createDecoder(const CodecOptions& options) const = 0;
};

class IVideoDataSink {
 public:
  virtual ~IVideoDataSink() = default;
  virtual std::pair<int32_t, int32_t> videoDataSinkDimensions() = 0;
  virtual int32_t videoDataSinkFramesPerSecond() = 0;
  virtual bool videoDataSinkCapability() = 0;
  virtual void videoDataSinkWrite(const IVideoFrame& frame) = 0;
  virtual void videoDataSinkWriteDTMF(int8_t code, bool isEnd, int32_t size) = 0;
};

class IVideoDataSource {
 public:
  virtual ~IVideoDataSource() = default;
  // Publishes due frames; returns when it wants to be called again.
  virtual kivo::time::ntp_timestamp videoDataSourceRead() = 0;
  // The oldest ready frame of the call, kept by the source; null when none.
  virtual IVideoFrame* videoDataSourceTakeFrame(uint32_t sessionNumber) = 0;
  virtual void videoDataSourceReturnFrame(uint32_t sessionNumber) = 0;
  virtual void videoDataSourceReleaseFrame(uint32_t sessionNumber) = 0;
};

}  // namespace Rtp::Bridge

namespace Rtp::Bridge::VideoIo::Impl {
class CaptureHandle;
class BlankCaptureHandle;
class PlaybackHandle;
}  // namespace Rtp::Bridge::VideoIo::Impl

namespace Rtp::Bridge {
class VideoControllerBase;
}

namespace Rtp::Private::VideoIo {

class VideoIo;
class Dispatcher;

class IEncoder : public Rtp::Bridge::IVideoDataSink {
 public:
  virtual void requestKeyFrame() = 0;
  virtual void scaleBitRate(float factor) = 0;
  virtual MediaClock2& mediaClock() = 0;
};

class IDecoder : public IPacketSink {
 public:
  virtual int32_t readFrame(kivo::auto_ptr<Rtp::Bridge::IVideoFrame>& frame) = 0;
};

// Encodes captured frames into recycled packets and writes them to one
// payload sink, with the stream's keep-alive payloads after each frame.
class EncoderBasic final : public IEncoder {
 public:
  class WriteOnlyVideoPacket final : public Rtp::Bridge::IWriteOnlyVideoPacket {
   public:
    uint8_t* data() override { return bytes.data(); }
    void setLength(int32_t n);
    int32_t length = 0;
    std::vector<uint8_t> bytes;  // only grows
  };
  class WriteOnlyVideoPacketSet final : public Rtp::Bridge::IWriteOnlyVideoPacketSet {
   public:
    Rtp::Bridge::IWriteOnlyVideoPacket& addPacket(int32_t size) override;
    void reset();
    std::vector<std::unique_ptr<WriteOnlyVideoPacket>> packets;
    std::vector<std::unique_ptr<WriteOnlyVideoPacket>> pool;
  };
  // Keep-alive payloads offered with force while the counter is below this.
  static constexpr int32_t ForcedKeepAlives = 40;

  EncoderBasic(IPayloadSink* output, kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> encoder);

  std::pair<int32_t, int32_t> videoDataSinkDimensions() override { return encoder_->dimensions(); }
  int32_t videoDataSinkFramesPerSecond() override { return encoder_->framesPerSecond(); }
  bool videoDataSinkCapability() override { return encoder_->capability(); }
  void videoDataSinkWrite(const Rtp::Bridge::IVideoFrame& frame) override;
  void videoDataSinkWriteDTMF(int8_t, bool, int32_t) override {}
  void requestKeyFrame() override { keyFrameRequest_ = true; }
  void scaleBitRate(float factor) override { encoder_->scaleBitRate(factor); }
  MediaClock2& mediaClock() override { return clock_; }

 private:
  IPayloadSink* output_;
  kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> encoder_;
  std::atomic<bool> keyFrameRequest_{false};
  WriteOnlyVideoPacketSet frameSet_;
  Rtp::Bridge::IVideoFrame::Format lastFormat_;
  WriteOnlyVideoPacketSet keepAliveSet_;
  int32_t keepAliveCount_ = 0;
  MediaClock2 clock_{90};
};

// The video jitter-buffer bounds of the network type in use, in ms.
struct JitterDelays {
  int32_t minimumMs = 0;
  int32_t maximumMs = 0;
};

// Feeds the codec decoder with the packets of one payload number. It keeps
// the stream's jitter-buffer bounds for decoders that buffer; this one
// passes every packet on at once.
class DecoderBasic final : public IDecoder {
 public:
  DecoderBasic(Rtp::SessionRecords* session, JitterDelays jitterDelays,
               kivo::auto_ptr<Rtp::Bridge::IVideoDecoder> decoder)
      : session_(session), jitterDelays_(jitterDelays), decoder_(std::move(decoder)) {}
  JitterDelays jitterDelays() const { return jitterDelays_; }
  void packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp, uint32_t ssrc,
                       int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                       int32_t extensionLength, const uint8_t* payload, int32_t length,
                       kivo::time::ntp_timestamp arrival) override;
  int32_t readFrame(kivo::auto_ptr<Rtp::Bridge::IVideoFrame>& frame) override { return decoder_->readFrame(frame); }

 private:
  Rtp::SessionRecords* session_;
  JitterDelays jitterDelays_;
  kivo::auto_ptr<Rtp::Bridge::IVideoDecoder> decoder_;
};

// One outgoing codec configuration: its encoder writes here, and every
// enabled session entry gets the payloads.
class Dispatcher final : public IPayloadSink {
 public:
  struct Entry {
    IPayloadSink* sink = nullptr;
    bool enabled = true;
  };
  explicit Dispatcher(kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> encoder);

  EncoderBasic& encoder() { return *encoder_; }
  std::vector<Entry>& entries() { return entries_; }

  bool isPayloadSinkReady() override;
  void payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) override;
  void payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) override;
  void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                 bool force) override;

 private:
  std::vector<Entry> entries_;
  std::unique_ptr<EncoderBasic> encoder_;
};

struct CodecStatus {
  kivo::string incomingCodec;  // payload-number texts, empty when unknown
  kivo::string outgoingCodec;
  bool incomingActive = false;
  bool outgoingActive = false;
};

using PayloadMap = std::map<int32_t, kivo::string>;  // payload number -> encoding name

// The video side of one RTP session's video stream.
class Session final : public IPacketSink, public IPayloadSink {
 public:
  class Group;
  // Decoded frames waiting for their time, per session.
  static constexpr size_t MaxQueuedFrames = 30;

  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void setDirections(bool incoming, bool outgoing);
  void setHoldStates(int32_t ours, int32_t theirs);
  void concludeEarlySession();
  // The dispatcher encoder's clock, which stamps our outgoing payloads.
  MediaClock2* outgoingMediaClock();
  // False, changing nothing, within 3 s of the last change.
  bool scaleBitRate(float factor);
  void collectCodecStatus(CodecStatus& status);
  void joinGroup(Session* other);
  void leaveGroup();
  kivo::shared_ptr<Group> getGroup();

  Rtp::SessionRecords* rtpSession() const { return rtp_; }
  JitterDelays jitterDelays() const { return jitterDelays_; }
  // The bounds the current decoder was made with; none without a decoder.
  std::optional<JitterDelays> decoderJitterDelays();
  uint32_t sessionNumber() const;
  // Packets dropped for a payload number that names no codec.
  uint64_t droppedPackets();
  size_t queuedFrames();
  // The display time of the earliest queued frame; 0 with none.
  kivo::time::ntp_timestamp earliestQueuedTime();

  // IPacketSink: the network's dispatcher thread.
  void packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp, uint32_t ssrc,
                       int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                       int32_t extensionLength, const uint8_t* payload, int32_t length,
                       kivo::time::ntp_timestamp arrival) override;
  // IPayloadSink: the capture path, under the codec lock.
  bool isPayloadSinkReady() override;
  void payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) override;
  void payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) override;
  void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                 bool force) override;

 private:
  friend class VideoIo;
  friend class Group;
  Session(VideoIo* videoIo, Rtp::SessionRecords* rtp, JitterDelays jitterDelays, const CodecOptions& options,
          kivo::string_ref codecName, IPayloadSink* next, PayloadMap payloadMap);
  // The reason sending is blocked (under lock A), null when it is not;
  // `early` tells whether the early session is the reason.
  const char* blockedReason(bool& early) const;
  // Queues a decoded frame at its display time (lock A not held).
  void scheduleFrame(kivo::auto_ptr<Rtp::Bridge::IVideoFrame> frame, kivo::time::ntp_timestamp now);
  void clearQueueLocked();

  VideoIo* videoIo_;
  Rtp::SessionRecords* rtp_;
  JitterDelays jitterDelays_;
  CodecOptions options_;
  kivo::string codecName_;
  IPayloadSink* next_;

  kivo::critical_section lockA_;  // state
  kivo::critical_section lockB_;  // decoder
  int32_t ourHold_ = 0;
  int32_t theirHold_ = 0;
  bool early_ = true;
  bool incomingEnabled_ = true;
  bool outgoingEnabled_ = true;
  PayloadMap payloadMap_;
  int32_t currentPayload_ = 128;
  int64_t keyFrameRequestStamp_ = 0;  // monotonic ms
  std::map<kivo::time::ntp_timestamp, kivo::auto_ptr<Rtp::Bridge::IVideoFrame>> queue_;
  kivo::time::ntp_timestamp nextPoll_ = 0;
  kivo::shared_ptr<DecoderBasic> decoder_;
  kivo::shared_ptr<Group> group_;
  uint64_t dropped_ = 0;
};

// Sessions of calls joined into one conference: each member encodes the
// captured frames with its own encoder.
class Session::Group {
 public:
  explicit Group(VideoIo* videoIo);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void activate(bool flag);
  bool isActive();
  int32_t memberCount();
  bool hasMember(const Session* s);
  // Capture path, under the codec lock.
  void videoDataSinkWrite(const Rtp::Bridge::IVideoFrame& frame);
  void add(Session* session);
  // Removes the member; returns how many remain.
  int32_t remove(Session* session);
  // Asks the member's own encoder for a key frame; false for no member.
  bool requestKeyFrame(const Session* session);
  // The only member left, if exactly one is.
  Session* lastMember();

 private:
  struct Member {
    Session* session = nullptr;
    std::unique_ptr<EncoderBasic> encoder;
  };
  VideoIo* videoIo_;
  kivo::critical_section lock_;
  bool active_ = true;
  std::vector<Member> members_;
};

class VideoIo final : public Rtp::Bridge::IVideoDataSink, public Rtp::Bridge::IVideoDataSource {
 public:
  using CodecInfos = std::vector<kivo::auto_ptr<Rtp::Bridge::IVideoCodecInfo>>;
  // The controller receives the device handles while sessions exist.
  VideoIo(Rtp::Bridge::VideoControllerBase* controller, CodecInfos codecs);
  ~VideoIo() override;
  VideoIo(const VideoIo&) = delete;
  VideoIo& operator=(const VideoIo&) = delete;

  // None when no dispatcher can be found or made for the codec.
  kivo::auto_ptr<Session> createSession(Rtp::SessionRecords* rtp, JitterDelays jitterDelays,
                                        const CodecOptions& options, kivo::string_ref codecName, IPayloadSink* next,
                                        PayloadMap payloadMap);

  // Device side.
  std::pair<int32_t, int32_t> videoDataSinkDimensions() override;
  int32_t videoDataSinkFramesPerSecond() override;
  bool videoDataSinkCapability() override;
  void videoDataSinkWrite(const Rtp::Bridge::IVideoFrame& frame) override;
  void videoDataSinkWriteDTMF(int8_t code, bool isEnd, int32_t size) override;
  kivo::time::ntp_timestamp videoDataSourceRead() override;
  Rtp::Bridge::IVideoFrame* videoDataSourceTakeFrame(uint32_t sessionNumber) override;
  void videoDataSourceReturnFrame(uint32_t sessionNumber) override;
  void videoDataSourceReleaseFrame(uint32_t sessionNumber) override;

  // Codec lookups (the list never changes).
  const Rtp::Bridge::IVideoCodecInfo* codecByName(kivo::string_ref name, bool lastFirst) const;
  const Rtp::Bridge::IVideoCodecInfo* codecByNumber(int32_t payloadNumber) const;
  kivo::string dispatcherKey(const CodecOptions& options, kivo::string_ref codecName) const;

  // Tests and status.
  int32_t sessionCount();
  int32_t dispatcherCount();
  int32_t groupCount();
  bool hasCaptureHandle();
  bool captureHandleIsBlank();
  bool hasPlaybackHandle();
  size_t readyFrames(uint32_t sessionNumber);

 private:
  friend class Session;
  friend class Session::Group;
  void addSession(Session* s);
  void removeSession(Session* s);
  Dispatcher* forceGetDispatcher(const CodecOptions& options, kivo::string_ref codecName);
  Dispatcher* findDispatcher(const CodecOptions& options, kivo::string_ref codecName);
  void setSinkEnabled(IPayloadSink* sink, bool enabled);
  void updateVideoIoIfNecessary();
  void addGroup(Session::Group* g);
  void removeGroup(Session::Group* g);
  std::unique_ptr<EncoderBasic> makeEncoderForPayload(const CodecOptions& options, kivo::string_ref codecName,
                                                      IPayloadSink* output);
  kivo::shared_ptr<DecoderBasic> makeDecoderForPayload(Rtp::SessionRecords* rtp, JitterDelays jitterDelays,
                                                       const CodecOptions& options,
                                                       kivo::string_ref codecName);
  bool scaleBitRate(float factor);
  void deleteReadyQueuesLocked();

  Rtp::Bridge::VideoControllerBase* controller_;
  CodecInfos codecs_;
  kivo::critical_section sessionLock_;
  std::vector<Session*> sessions_;
  kivo::critical_section codecLock_;
  std::vector<Session::Group*> groups_;
  std::map<kivo::string, std::unique_ptr<Dispatcher>> dispatchers_;
  int64_t dispatcherStamp_ = 0;  // monotonic ms
  using FrameList = std::deque<kivo::auto_ptr<Rtp::Bridge::IVideoFrame>>;
  std::map<uint32_t, FrameList> inUse_;
  std::map<uint32_t, FrameList> ready_;
  std::vector<uint32_t> active_;
  kivo::auto_ptr<Rtp::Bridge::VideoIo::Impl::PlaybackHandle> playback_;
  kivo::auto_ptr<Rtp::Bridge::VideoIo::Impl::CaptureHandle> capture_;
  kivo::auto_ptr<Rtp::Bridge::VideoIo::Impl::BlankCaptureHandle> blankCapture_;
  bool captureBlank_ = false;
};

}  // namespace Rtp::Private::VideoIo
