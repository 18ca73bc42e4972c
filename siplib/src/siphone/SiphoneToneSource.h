#pragma once
// The ring-back tone source an incoming call plays during its early
// session. The tone generator that makes these sources is built apart from
// the phone engine; the call only moves the owned source into its media
// session, which reads it as an audio source.
#include "Rtp_CodecInterfaces.h"

namespace ToneGenerator {

class IndependentAudioSourceAdapter : public Rtp::Bridge::IAudioDataSource {
 public:
  ~IndependentAudioSourceAdapter() override = default;
};

}  // namespace ToneGenerator
