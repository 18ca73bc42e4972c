#pragma once
// The audio codecs behind the codec descriptors: one namespace per codec
// with its Info (names, SDP presentation, coder factory). The coders wrap
// the codec libraries (Opus, G.729A, GSM, AMR-WB, G.722) or, for G.711, our
// own tables; G.711, GSM and G.722 hide losses with the shared concealer.
// Packet times that come from outside are taken as at most 200 ms, so no
// size derived from them can overflow or grow without bound.
#include <cstdint>

#include "Rtp_CodecInterfaces.h"

namespace Rtp::Codec {

// The largest packet time a coder is sized for.
constexpr int32_t MaximumPacketTimeInMilliSeconds = 200;
// The configured packet time within 0..200 ms (a larger one with a warning).
int32_t boundedPacketTime(const CodecOptions& options);

namespace PCMA {
class Info final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  Info();
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const CodecOptions& options) const override;
};
uint8_t encodeSample(int16_t sample) noexcept;
int16_t decodeSample(uint8_t code) noexcept;
}  // namespace PCMA

namespace PCMU {
class Info final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  Info();
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const CodecOptions& options) const override;
};
uint8_t encodeSample(int16_t sample) noexcept;
int16_t decodeSample(uint8_t code) noexcept;
}  // namespace PCMU

namespace GSM {
class Info final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  Info();
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const CodecOptions& options) const override;
};
}  // namespace GSM

namespace G729a {
class Info final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  Info();
  void writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                    const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const CodecOptions& options) const override;
};
}  // namespace G729a

namespace G722 {
class Info final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  Info();
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const CodecOptions& options) const override;
};

// The 59-tap linear-phase low-pass at 7 kHz the decoder's output passes
// through. Its state grows to the largest block seen and is then reused.
class LowPassFilter {
 public:
  LowPassFilter();
  void filter(int16_t* pcm, int32_t count);

 private:
  kivo::array<float> line_;  // the last 59 inputs, then the block's inputs
  kivo::array<float> sums_;  // the block's outputs before rounding
};
}  // namespace G722

namespace Opus {
class Info final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  Info();
  void writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                    const CodecOptions& options) const override;
  void readTheirFmtp(CodecOptions& options, const kivo::sdp::media_description& media,
                     kivo::string_ref payload) const override;
  int32_t packetTimeFor(int32_t packetTimeInMilliSeconds) const override;
  int32_t sampleRateFor(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const CodecOptions& options) const override;
};
}  // namespace Opus

namespace Amrwb {
// The AMR-WB presentation in SDP, apart from the coders.
class CommonInfo : public Rtp::Bridge::IAudioCodecInfo {
 public:
  CommonInfo();
  void writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                    const CodecOptions& options) const override;
  void readTheirFmtp(CodecOptions& options, const kivo::sdp::media_description& media,
                     kivo::string_ref payload) const override;
  void vetTheirFormat(kivo::string& encodingName, const kivo::sdp::media_description& media,
                      kivo::string_ref payload) const override;
};
class Info final : public CommonInfo {
 public:
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const CodecOptions& options) const override;
};
// Speech bits of a frame type (TS 26.201), 0 for types without speech.
int32_t speechBits(int32_t frameType) noexcept;
}  // namespace Amrwb

namespace ILBCA {
// iLBC's presentation in SDP. It has no coders yet and so no descriptor:
// it is never offered.
// "mode=20" below 30 ms, else "mode=30".
void writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload, const CodecOptions& options);
// At 20 ms the peer's mode (its "mode" parameter, else its packet time)
// may keep 20; every other case runs 30 ms. Returns the packet time.
int32_t readTheirFmtp(CodecOptions& options, const kivo::sdp::media_description& media, kivo::string_ref payload);
}  // namespace ILBCA

}  // namespace Rtp::Codec
