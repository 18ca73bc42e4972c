#pragma once
// The faces the basic audio encoder talks to: the coder interface of a codec
// adapter, the sink of encoded payloads (towards the network sender) and the
// PCM sink it offers to the device path.
#include <cstdint>

#include "kivo_auto_ptr.h"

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
