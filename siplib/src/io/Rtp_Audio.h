#pragma once
// Audio I/O: the meeting point of the audio device path and the audio
// streams of every RTP session of one media context.
//
// Capture: the device pushes microphone PCM into AudioIo; it is resampled
// once per bandwidth class (8, 16, 48 kHz), encoded once per outgoing codec
// configuration by a Dispatcher and fanned out to each session using that
// configuration. Playback: the device pulls PCM; every Session's decoder is
// read at the device rate (through a DecoderResampler when the rates
// differ), the reads are summed, optionally cleaned by a noise subtractor
// and returned.
//
// Locks: the device threads take the audio I/O lock first and session locks
// inside it; engine-thread operations hold one lock at a time.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Rtp_CodecInterfaces.h"
#include "Rtp_DecoderBasic.h"
#include "Rtp_EncoderBasic.h"
#include "Rtp_SessionCommon.h"
#include "kivo_critical_section.h"
#include "kivo_dsp_resampler.h"
#include "kivo_shared_ptr.h"

namespace kivo::dsp {
class spectral_noise_subtractor3;
}

namespace Rtp::Bridge {
class ControllerBase;
namespace AudioIo::Impl {
class Handle;
}
}  // namespace Rtp::Bridge

namespace Rtp::Private::AudioIo {

// How a session's outgoing audio is produced.
enum SessionAudioMode : int32_t { Normal = 0, MusicOnHold = 1, RingBackTone = 2, InGroup = 3 };

// A payload sink that can also take the PCM block a payload was encoded
// from (for the outgoing energy meter).
class PayloadSinkWithAudioHint : public IPayloadSink {
 public:
  virtual void payloadSinkWriteWithAudioHint(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                             int32_t sampleRate, const short* samples, int32_t count) = 0;
};

// What an audio session needs of its RTP session: the log context, the call
// direction and early-media setting that gate sending, the decoder's
// statistics (the base, written under the base's lock) and where the
// playout anchor goes: the RTP session's anchor under its own lock, none
// when nothing schedules against this audio.
struct SessionOwner : DecoderOwner {
  enum Direction : int32_t { Incoming = 0, Outgoing = 1 };
  kivo::string logContext;
  int32_t callDirection = Incoming;
  bool enableLiveOutgoingDataDuringOutgoingEarlySession = false;
  kivo::critical_section* anchorLock = nullptr;
  PlayoutAnchor* anchor = nullptr;
};

// One entry of a negotiated payload map.
struct PayloadMapEntry {
  int32_t payloadType = 0;
  kivo::string payloadName;
};
using PayloadMap = std::vector<PayloadMapEntry>;

// Converts blocks at a fixed ratio (output rate / input rate); its output
// buffer only grows.
class Resampler {
 public:
  explicit Resampler(kivo::math::ratio ratio);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  kivo::math::ratio ratio() const { return converter_->ratio(); }
  // Converts the block; the result stays valid until the next call.
  const short* convert(const short* samples, int32_t count, int32_t& outCount);

 private:
  std::vector<short> output_;
  kivo::dsp::sample_rate_converter converter_;
};

// One outgoing codec configuration shared by every session that uses it:
// encodes each captured block once and hands the payloads to the
// subscribers in mode Normal; subscribers on music on hold or ring-back tone
// get their source's audio through a private clone of the encoder, stamped
// with the shared encoder's timestamps.
class Dispatcher final : public IPayloadSink {
 public:
  Dispatcher(int32_t clockRate, int32_t sampleRate, kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder);
  ~Dispatcher() override;

  int32_t sampleRate() const { return sampleRate_; }
  int32_t subscriberCount() const { return int32_t(subscribers_.size()); }
  IMediaClock& mediaClock() { return encoder_->mediaClock(); }

  void audioDataSinkWrite(const short* samples, int32_t count);
  void audioDataSinkWriteDTMF(int8_t code, bool isEnd, int32_t size);

  void addSubscriber(PayloadSinkWithAudioHint* sink);
  // Removes every entry of the sink; returns how many are left.
  int32_t removeSubscriber(PayloadSinkWithAudioHint* sink);
  void setSinkMode(PayloadSinkWithAudioHint* sink, SessionAudioMode mode);
  void setSinkMohSource(PayloadSinkWithAudioHint* sink, Rtp::Bridge::IAudioDataSource* source);
  void setSinkRbtSource(PayloadSinkWithAudioHint* sink, Rtp::Bridge::IAudioDataSource* source);

  bool isPayloadSinkReady() override;
  void payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) override;
  void payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) override;
  void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                 bool force) override;

 private:
  struct Subscriber {
    PayloadSinkWithAudioHint* sink = nullptr;
    SessionAudioMode mode = Normal;
    Rtp::Bridge::IAudioDataSource* mohSource = nullptr;
    kivo::auto_ptr<IEncoder> mohEncoder;
    Rtp::Bridge::IAudioDataSource* rbtSource = nullptr;
    kivo::auto_ptr<IEncoder> rbtEncoder;
  };
  Subscriber* find(PayloadSinkWithAudioHint* sink);
  // Feeds count samples of every private source through its encoder.
  void runPrivateEncoders(int32_t count);
  // The timestamp a private encoder's packet carries: the shared one's.
  uint32_t sharedTimestamp(std::vector<uint32_t>& list, int32_t& readIndex, uint32_t own);

  int32_t clockRate_;
  int32_t sampleRate_;
  std::vector<std::unique_ptr<Subscriber>> subscribers_;
  kivo::auto_ptr<IEncoder> encoder_;
  const short* block_ = nullptr;
  int32_t blockCount_ = 0;
  int32_t mode_ = Normal;
  Subscriber* current_ = nullptr;
  std::vector<short> scratch_;
  std::vector<uint32_t> payloadTimestamps_;
  int32_t payloadRead_ = 0;
  std::vector<uint32_t> keepAliveTimestamps_;
  int32_t keepAliveRead_ = 0;
};

class AudioIo;

// A decoder read at another rate: keeps converted samples between reads so
// each read converts only what it needs.
class DecoderResampler {
 public:
  DecoderResampler(kivo::shared_ptr<DecoderBasic> decoder, int32_t decoderBandwidth, kivo::math::ratio ratio);
  ~DecoderResampler();
  DecoderResampler(const DecoderResampler&) = delete;
  DecoderResampler& operator=(const DecoderResampler&) = delete;

  kivo::math::ratio ratio() const { return converter_->ratio(); }
  int32_t read(short* buffer, int32_t count, int32_t minimum, kivo::time::ntp_timestamp time);
  PlayoutTiming playoutTiming() const { return timing_; }

 private:
  int32_t pending_ = 0;
  kivo::shared_ptr<DecoderBasic> decoder_;
  int32_t decoderBandwidth_;
  PlayoutTiming timing_;
  std::vector<short> input_;
  std::vector<short> output_;
  kivo::dsp::sample_rate_converter converter_;
};

// A level meter over windows of floor(rate x period) samples (at least one).
class EnergyMeter {
 public:
  void update(int32_t sampleRate, const short* samples, int32_t count);
  void reset(int32_t sampleRate);
  void setPeriod(double seconds);
  float level() const { return level_; }

 private:
  int32_t window() const;
  float sum_ = 0;
  int32_t left_ = 2000;
  int32_t rate_ = 8000;
  float level_ = 0;
  double period_ = 0.25;
};

// The payload-sink faces of a session: one object carries two
// independently gated sinks, the dispatcher's and the conference group's.
class MainPayloadSink : public PayloadSinkWithAudioHint {
 public:
  bool isPayloadSinkReady() final { return mainReady(); }
  void payloadSinkWrite(uint8_t m, uint32_t t, const uint8_t* p, int32_t n) final { mainWrite(m, t, p, n); }
  void payloadSinkWriteDTMF(uint32_t t, int8_t c, bool e) final { mainDTMF(t, c, e); }
  void payloadSinkWriteKeepAlive(uint8_t m, uint32_t t, const uint8_t* p, int32_t n, bool f) final {
    mainKeepAlive(m, t, p, n, f);
  }
  void payloadSinkWriteWithAudioHint(uint8_t m, uint32_t t, const uint8_t* p, int32_t n, int32_t r, const short* s,
                                     int32_t c) final {
    mainWriteWithAudioHint(m, t, p, n, r, s, c);
  }

 protected:
  virtual bool mainReady() = 0;
  virtual void mainWriteWithAudioHint(uint8_t, uint32_t, const uint8_t*, int32_t, int32_t, const short*, int32_t) = 0;
  virtual void mainWrite(uint8_t, uint32_t, const uint8_t*, int32_t) = 0;
  virtual void mainDTMF(uint32_t, int8_t, bool) = 0;
  virtual void mainKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) = 0;
};

class GroupPayloadSink : public PayloadSinkWithAudioHint {
 public:
  bool isPayloadSinkReady() final { return groupReady(); }
  void payloadSinkWrite(uint8_t m, uint32_t t, const uint8_t* p, int32_t n) final { groupWrite(m, t, p, n); }
  void payloadSinkWriteDTMF(uint32_t t, int8_t c, bool e) final { groupDTMF(t, c, e); }
  void payloadSinkWriteKeepAlive(uint8_t m, uint32_t t, const uint8_t* p, int32_t n, bool f) final {
    groupKeepAlive(m, t, p, n, f);
  }
  void payloadSinkWriteWithAudioHint(uint8_t m, uint32_t t, const uint8_t* p, int32_t n, int32_t r, const short* s,
                                     int32_t c) final {
    groupWriteWithAudioHint(m, t, p, n, r, s, c);
  }

 protected:
  virtual bool groupReady() = 0;
  virtual void groupWriteWithAudioHint(uint8_t, uint32_t, const uint8_t*, int32_t, int32_t, const short*, int32_t) = 0;
  virtual void groupWrite(uint8_t, uint32_t, const uint8_t*, int32_t) = 0;
  virtual void groupDTMF(uint32_t, int8_t, bool) = 0;
  virtual void groupKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) = 0;
};

struct CodecStatus {
  bool incomingValid = false;
  bool outgoingValid = false;
  kivo::string incomingCodec;
  kivo::string outgoingCodec;
};

// The audio side of one RTP session: picks the decoder for the received
// payload type, delivers its audio at the device rate, gates what the
// dispatcher sends by mode, hold and early-media rules, and meters both
// directions.
class Session final : public IPacketSink, public MainPayloadSink, public GroupPayloadSink {
 public:
  using Delays = DecoderBasic::Delays;
  Session(AudioIo* audioIo, SessionOwner* owner, Delays jitterDelays, const CodecOptions& configuration,
          kivo::string sinkPayloadName, IPayloadSink* streamSink, PayloadMap payloadMap);
  ~Session() override;

  void setHoldStates(int32_t holdState, int32_t remoteHold);
  void concludeEarlySession();
  void setMohSource(Rtp::Bridge::IAudioDataSource* source);
  void setRbtSource(Rtp::Bridge::IAudioDataSource* source);
  void setIncomingAudioEnergyUpdatePeriod(double seconds);
  void setOutgoingAudioEnergyUpdatePeriod(double seconds);
  float incomingAudioEnergy();
  float outgoingAudioEnergy();
  IMediaClock* outgoingMediaClock();
  void collectCodecStatus(CodecStatus& status);
  SessionAudioMode mode();
  // Packets dropped for a payload type that names no audio decoder.
  uint64_t droppedPackets();

  void packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp, uint32_t ssrc,
                       int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                       int32_t extensionLength, const uint8_t* payload, int32_t length,
                       kivo::time::ntp_timestamp arrival) override;

  // Render thread, under the audio I/O lock.
  int32_t audioDataSourceRead(int32_t sampleRate, short* buffer, int32_t count, int32_t minimum,
                              kivo::time::ntp_timestamp time);
  void resetDecoder();
  PlayoutTiming playoutTiming();
  SessionOwner* owner() const { return owner_; }
  MainPayloadSink* mainSink() { return this; }

  // Conference: the group this session mixes in, if any. Engine thread.
  class Group;
  // Moves this session into other's group, making one when other has none.
  void joinGroup(Session* other);
  kivo::shared_ptr<Group> getGroup();

 protected:
  bool mainReady() override;
  void mainWriteWithAudioHint(uint8_t, uint32_t, const uint8_t*, int32_t, int32_t, const short*, int32_t) override;
  void mainWrite(uint8_t, uint32_t, const uint8_t*, int32_t) override;
  void mainDTMF(uint32_t, int8_t, bool) override;
  void mainKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override;
  bool groupReady() override;
  void groupWriteWithAudioHint(uint8_t, uint32_t, const uint8_t*, int32_t, int32_t, const short*, int32_t) override;
  void groupWrite(uint8_t, uint32_t, const uint8_t*, int32_t) override;
  void groupDTMF(uint32_t, int8_t, bool) override;
  void groupKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override;

 private:
  // Whether the main face may send now; sets force when the early rule
  // holds payloads back. Called under the lock.
  bool mainAllowed(bool& earlyBlocked) const;
  bool groupAllowed() const;
  SessionAudioMode computeMode() const;
  // Recomputes the mode under the lock and hands it to the dispatchers.
  void applyMode();
  const kivo::string* payloadNameFor(int32_t payloadType) const;
  using SourceStore = void (AudioIo::*)(PayloadSinkWithAudioHint*, Rtp::Bridge::IAudioDataSource*);
  void setSource(bool Session::*isSet, SourceStore store, Rtp::Bridge::IAudioDataSource* source);

  AudioIo* audioIo_;
  SessionOwner* owner_;
  Delays jitterDelays_;
  CodecOptions configuration_;
  kivo::string sinkPayloadName_;
  IPayloadSink* streamSink_;
  PayloadMap payloadMap_;

  kivo::critical_section lock_;
  SessionAudioMode mode_ = Normal;
  int32_t holdState_ = 0;
  int32_t remoteHold_ = 0;
  int32_t incomingPayloadType_ = 128;
  PlayoutTiming timing_;
  int32_t decoderBandwidth_ = 8000;
  kivo::shared_ptr<DecoderBasic> decoder_;
  kivo::auto_ptr<DecoderResampler> decoderResampler_;
  EnergyMeter incoming_;
  EnergyMeter outgoing_;
  bool mohSet_ = false;
  bool rbtSet_ = false;
  bool early_ = true;
  kivo::shared_ptr<Group> group_;
  uint64_t dropped_ = 0;
};

// The audio I/O of one media context: device faces, capture fan-out,
// playback sum, session registry and the device handle.
class AudioIo final : public Rtp::Bridge::IAudioDataSink, public Rtp::Bridge::IAudioDataSource {
 public:
  using CodecInfos = std::vector<kivo::auto_ptr<Rtp::Bridge::IAudioCodecInfo>>;
  // The controller receives the device handle while sessions exist.
  AudioIo(Rtp::Bridge::ControllerBase* controller, CodecInfos codecs);
  ~AudioIo() override;
  AudioIo(const AudioIo&) = delete;
  AudioIo& operator=(const AudioIo&) = delete;

  // Device side.
  void audioDataSinkWrite(int32_t sampleRate, const short* samples, int32_t count) override;
  void audioDataSinkWriteDTMF(int32_t sampleRate, int8_t code, bool isEnd, int32_t size) override;
  int32_t audioDataSourceRead(int32_t sampleRate, short* buffer, int32_t count, int32_t minimum,
                              kivo::time::ntp_timestamp time) override;
  void audioDataSourceReset() override;

  // Engine side.
  kivo::auto_ptr<Session> createSession(SessionOwner* owner, Session::Delays jitterDelays,
                                        const CodecOptions& configuration, kivo::string_ref sinkPayloadName,
                                        IPayloadSink* streamSink, PayloadMap payloadMap);
  void addSession(Session* session, const CodecOptions& configuration, kivo::string_ref name,
                  PayloadSinkWithAudioHint* mainSink);
  void removeSession(Session* session, const CodecOptions& configuration, kivo::string_ref name,
                     PayloadSinkWithAudioHint* mainSink);
  Dispatcher* forceGetDispatcher(const CodecOptions& configuration, kivo::string_ref payloadName);
  Dispatcher* findDispatcher(const CodecOptions& configuration, kivo::string_ref payloadName);
  void removeDispatcher(const CodecOptions& configuration, kivo::string_ref payloadName);
  void updateAudioIoIfNecessary();
  void setSessionMode(PayloadSinkWithAudioHint* mainSink, SessionAudioMode mode);
  void setSessionMohSource(PayloadSinkWithAudioHint* mainSink, Rtp::Bridge::IAudioDataSource* source);
  void setSessionRbtSource(PayloadSinkWithAudioHint* mainSink, Rtp::Bridge::IAudioDataSource* source);
  void setNoiseSubtraction(bool enabled);
  // Conference groups register themselves for the captured blocks.
  void addGroup(Session::Group* group);
  void removeGroup(Session::Group* group);
  int32_t groupCount();
  kivo::auto_ptr<EncoderBasic> makeEncoderForPayload(const CodecOptions& configuration, kivo::string_ref payloadName,
                                                     IPayloadSink* target);
  kivo::auto_ptr<DecoderBasic> makeDecoderForPayload(SessionOwner* owner, Session::Delays jitterDelays,
                                                     const CodecOptions& configuration, kivo::string_ref payloadName);
  static int32_t quantizeToAllBandwidths(double x);

  // Codec lookups: by payload name (ignoring ASCII case) or number text.
  const Rtp::Bridge::IAudioCodecInfo* codecByName(kivo::string_ref payloadName) const;
  const Rtp::Bridge::IAudioCodecInfo* codecByNumber(kivo::string_ref payloadNumber) const;
  kivo::string encoderKey(const CodecOptions& configuration, kivo::string_ref payloadName) const;

  // For tests and status.
  int32_t sessionCount();
  int32_t dispatcherCount();
  int32_t optimalBandwidth();
  bool hasHandle();
  bool noiseSubtraction();

 private:
  struct DispatcherEntry {
    kivo::string key;
    std::unique_ptr<Dispatcher> dispatcher;
  };
  using DispatcherMap = std::vector<DispatcherEntry>;
  DispatcherMap* mapFor(int32_t sampleRate);
  static Dispatcher* lookup(DispatcherMap& map, kivo::string_ref key);
  kivo::string existingDispatchers() const;
  int32_t accumulate(int32_t sampleRate, int32_t* sums, short* scratch, int32_t count, int32_t minimum,
                     kivo::time::ntp_timestamp time);
  void publishPlayoutTiming();

  Rtp::Bridge::ControllerBase* controller_;
  CodecInfos codecs_;
  kivo::critical_section lock_;
  std::vector<Session*> sessions_;
  std::vector<Session::Group*> groups_;
  DispatcherMap narrowband_, wideband_, fullband_;
  kivo::auto_ptr<Resampler> narrowbandResampler_, widebandResampler_, fullbandResampler_;
  kivo::auto_ptr<kivo::dsp::spectral_noise_subtractor3> subtractor_;
  int32_t subtractorRate_ = 8000;
  kivo::auto_ptr<Rtp::Bridge::AudioIo::Impl::Handle> handle_;
  int32_t optimalBandwidth_ = 8000;
  // Render thread only.
  std::vector<short> fifo_;
  int32_t read_ = 0, ready_ = 0, write_ = 0;
  std::vector<int32_t> accumulator_;
  bool warmUp_ = false;
  int32_t largestRequest_ = 0;
};

// A conference of calls: every member hears the microphone (while the
// group is active) and every other member, never itself. Each captured
// block is summed once; each member's encoder gets the sum minus the
// member's own incoming audio. Runs on the device threads under the audio
// I/O lock; members join and leave on the engine thread.
class Session::Group {
 public:
  explicit Group(AudioIo* audioIo);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void activate(bool active);
  bool isActive();
  int32_t memberCount();
  void add(Session* session);
  // Takes the session out of its group; a group left with one member
  // dissolves.
  static void remove(Session* session);

  // Capture thread (rate: the device capture rate, the mixing rate).
  void audioDataSinkWrite(int32_t rate, const short* block, int32_t count);
  void audioDataSinkWriteDTMF(int32_t rate, int8_t code, bool isEnd, int32_t size);
  // Render thread, inside the session's lock: the session's decoded audio
  // at the device playback rate.
  void writeIncomingData(Session* session, int32_t rate, const short* block, int32_t count);

  class SessionInfo;

 private:
  AudioIo* audioIo_;
  kivo::string tag_;
  kivo::critical_section lock_;
  bool active_ = true;
  std::vector<int32_t> accumulator_;
  std::vector<short> scratch_;
  std::vector<std::unique_ptr<SessionInfo>> members_;
};

}  // namespace Rtp::Private::AudioIo
