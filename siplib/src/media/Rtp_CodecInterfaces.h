#pragma once
// The faces of the audio path: codec descriptors and the coders they make,
// the sink of encoded payloads (towards the network sender), the sink of
// received RTP packets (towards the decoders) and the PCM faces offered to
// the device path.
#include <cstdint>

#include "RtpSettings.h"
#include "kivo_auto_ptr.h"
#include "kivo_string.h"
#include "kivo_time.h"

namespace kivo::sdp {
struct media_description;
}

namespace Rtp {
using CodecOptions = Settings::CodecOptions_;
}

namespace Rtp::Bridge {

class IAudioEncoder;
class IAudioDecoder;

// A codec descriptor: names a codec, presents it in SDP and adapts the codec
// options to the peer's format parameters. Shared by every session, never
// changed after construction.
class ICommonCodecInfo {
 public:
  ICommonCodecInfo() = default;
  ICommonCodecInfo(const ICommonCodecInfo&) = delete;
  ICommonCodecInfo& operator=(const ICommonCodecInfo&) = delete;
  virtual ~ICommonCodecInfo() = default;

  // Our format parameters for the payload, replacing an earlier entry.
  virtual void writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                            const CodecOptions& options) const;
  // Adjusts the options to the peer's format parameters of the payload.
  virtual void readTheirFmtp(CodecOptions& options, const kivo::sdp::media_description& media,
                             kivo::string_ref payload) const;
  // May rewrite the peer's encoding text that matched this codec.
  virtual void vetTheirFormat(kivo::string& encodingName, const kivo::sdp::media_description& media,
                              kivo::string_ref payload) const;
  // The packet time to announce for a wanted one.
  virtual int32_t packetTimeFor(int32_t packetTimeInMilliSeconds) const { return packetTimeInMilliSeconds; }
  // Tells apart encoder configurations.
  virtual kivo::string encoderKey(const CodecOptions& options) const;

  kivo::wstring displayName;
  kivo::wstring displayNameShort;
  kivo::string encodingName;
  kivo::string payloadNumber;
  int32_t bitsPerSecond = 0;
  // The decimal number after the first "/" of encodingName; 0 without one.
  int32_t clockRate = 0;

 protected:
  ICommonCodecInfo(const char16_t* display, const char16_t* displayShort, const char* encoding, const char* payload,
                   int32_t bits);
};

class IAudioCodecInfo : public ICommonCodecInfo {
 public:
  IAudioCodecInfo() = default;
  // "P/E": packet time in ms and the enforce flag as 0 or 1.
  kivo::string encoderKey(const CodecOptions& options) const override;
  // The rate of the PCM the coders made for these options take and give.
  virtual int32_t sampleRateFor(const CodecOptions&) const { return sampleRate; }
  virtual kivo::auto_ptr<IAudioEncoder> createEncoder(const CodecOptions& options) const = 0;
  virtual kivo::auto_ptr<IAudioDecoder> createDecoder(const CodecOptions& options) const = 0;

  int32_t sampleRate = 0;

 protected:
  IAudioCodecInfo(const char16_t* display, const char16_t* displayShort, const char* encoding, const char* payload,
                  int32_t bits, int32_t rate)
      : ICommonCodecInfo(display, displayShort, encoding, payload, bits), sampleRate(rate) {}
};

class IAudioEncoder {
 public:
  IAudioEncoder() = default;
  IAudioEncoder(const IAudioEncoder&) = delete;
  IAudioEncoder& operator=(const IAudioEncoder&) = delete;
  virtual ~IAudioEncoder() = default;
  // A new encoder with the same configuration and its own codec state.
  virtual kivo::auto_ptr<IAudioEncoder> clone() = 0;
  // Encodes exactly samplesPerPacket samples into at least maxPayloadSize
  // bytes; returns the payload length.
  virtual int encode(uint8_t* payload, const short* pcm) = 0;

  int32_t samplesPerPacket = 0;
  int32_t maxPayloadSize = 0;
};

class IAudioDecoder {
 public:
  IAudioDecoder() = default;
  IAudioDecoder(const IAudioDecoder&) = delete;
  IAudioDecoder& operator=(const IAudioDecoder&) = delete;
  virtual ~IAudioDecoder() = default;
  // PCM samples the payload decodes to; 0 when it cannot be decoded.
  virtual int samplesInPayload(const uint8_t* payload, int32_t length) = 0;
  // Fills count samples for a lost payload; false when it cannot.
  virtual bool conceal(short* pcm, int32_t count) = 0;
  // The caller sized pcm by samplesInPayload.
  virtual void decode(short* pcm, const uint8_t* payload, int32_t length) = 0;
  // Samples the payload can restore for the packet before it.
  virtual int samplesRecoverable(const uint8_t*, int32_t) { return 0; }
  virtual bool decodeRecovered(short*, const uint8_t*, int32_t) { return false; }
};

class IAudioDataSource {
 public:
  virtual ~IAudioDataSource() = default;
  // Fills up to count samples, at least minimum when it can; returns how many.
  virtual int32_t audioDataSourceRead(int32_t sampleRate, short* samples, int32_t count, int32_t minimum,
                                      kivo::time::ntp_timestamp readTime) = 0;
  virtual void audioDataSourceReset() = 0;
};

class IAudioDataSink {
 public:
  virtual ~IAudioDataSink() = default;
  virtual void audioDataSinkWrite(int32_t sampleRate, const short* samples, int32_t count) = 0;
  virtual void audioDataSinkWriteDTMF(int32_t sampleRate, int8_t code, bool isEnd, int32_t sizeInSamples) = 0;
};

}  // namespace Rtp::Bridge

namespace Rtp::Private {

// Received RTP packets, as the network receiver delivers them: the header's
// values (the sequence number extended by the wrap count in its upper 16
// bits), the header extension, the payload and the arrival time as NTP.
class IPacketSink {
 public:
  virtual ~IPacketSink() = default;
  virtual void packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp,
                               uint32_t ssrc, int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount,
                               const uint8_t* extension, int32_t extensionLength, const uint8_t* payload,
                               int32_t length, kivo::time::ntp_timestamp arrival) = 0;
};

class IPayloadSink {
 public:
  virtual ~IPayloadSink() = default;
  virtual bool isPayloadSinkReady() = 0;
  virtual void payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) = 0;
  virtual void payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) = 0;
  virtual void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                         bool force) = 0;
};

}  // namespace Rtp::Private
