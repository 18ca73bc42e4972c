#pragma once
// Codec descriptors: what the offer/answer code and the audio path know of a
// codec. The engine makes one descriptor per codec it enables and hands the
// lists to the media context; the session asks them for names, payload
// numbers and format parameters, the audio path asks them for coders.
#include <cstdint>

#include "RtpSettings.h"
#include "Rtp_CodecInterfaces.h"
#include "kivo_auto_ptr.h"
#include "kivo_string.h"

namespace kivo::sdp {
struct media_description;
}

namespace Rtp::Bridge {

class ICommonCodecInfo {
 public:
  ICommonCodecInfo() = default;
  ICommonCodecInfo(const ICommonCodecInfo&) = delete;
  ICommonCodecInfo& operator=(const ICommonCodecInfo&) = delete;
  virtual ~ICommonCodecInfo() = default;

  // Our format parameters for the payload number.
  virtual void writeOurFmtp(kivo::sdp::media_description&, kivo::string_ref /*payload*/,
                            const Settings::CodecOptions_&) const {}
  // Adjusts the options to the peer's format parameters.
  virtual void readTheirFmtp(Settings::CodecOptions_&, const kivo::sdp::media_description&,
                             kivo::string_ref /*payload*/) const {}
  // May rewrite the encoding name that matched this codec.
  virtual void vetTheirFormat(kivo::string& /*encodingName*/, const kivo::sdp::media_description&,
                              kivo::string_ref /*payload*/) const {}
  // The packet time to announce for a wanted one.
  virtual int32_t packetTimeFor(int32_t packetTimeMs) const { return packetTimeMs; }
  virtual kivo::string encoderKey(const Settings::CodecOptions_&) const { return kivo::string(); }

  kivo::wstring displayName;
  kivo::wstring displayNameShort;
  kivo::string encodingName;  // "PCMU/8000"
  kivo::string payloadNumber;  // "0"
  int32_t bitsPerSecond = 0;
  int32_t clockRate = 0;  // the number after the first "/" of encodingName
};

class IAudioCodecInfo : public ICommonCodecInfo {
 public:
  virtual int32_t sampleRateFor(const Settings::CodecOptions_&) const { return sampleRate; }
  virtual kivo::auto_ptr<IAudioEncoder> createEncoder(const Settings::CodecOptions_&) const = 0;
  virtual kivo::auto_ptr<IAudioDecoder> createDecoder(const Settings::CodecOptions_&) const = 0;

  int32_t sampleRate = 0;
};

// The clock rate of an encoding name: the decimal after its first "/", 0
// when there is none or it is not a whole 32-bit number.
int32_t clockRateOf(kivo::string_ref encodingName) noexcept;

}  // namespace Rtp::Bridge
