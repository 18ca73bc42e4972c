#pragma once
// The faces the basic audio encoder talks to: the coder interface of a codec
// adapter, the sink of encoded payloads (towards the network sender) and the
// PCM sink it offers to the device path.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_time.h"

namespace Rtp::Bridge {

class IAudioEncoder {
 public:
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
