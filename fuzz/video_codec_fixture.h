#pragma once
// A video codec description for tests that bring their own encoder and
// decoder (the build has no video codec): "VP8/90000" on payload 107.
// Shared by the video fuzz target and the video benchmark.
#include "Rtp_Video.h"

namespace video_fixture {

template <class Encoder, class Decoder>
class Codec final : public Rtp::Bridge::IVideoCodecInfo {
 public:
  Codec() {
    encodingName = "VP8/90000";
    payloadNumber = "107";
  }
  kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> createEncoder(const Rtp::CodecOptions&) const override {
    return kivo::auto_ptr<Rtp::Bridge::IVideoEncoder>(new Encoder);
  }
  kivo::auto_ptr<Rtp::Bridge::IVideoDecoder> createDecoder(const Rtp::CodecOptions&) const override {
    return kivo::auto_ptr<Rtp::Bridge::IVideoDecoder>(new Decoder);
  }
};

}  // namespace video_fixture
