// fuzz-label: s14
// link: siplib
// Arbitrary payloads through every audio decoder in every mode: the first
// byte picks the codec and its options, the rest is the payload.
// samplesInPayload sizes the output (with a guard band the decoder must
// leave alone), decode fills it, then the payload's recovery and a
// concealment of the last size follow. Nothing may write past the sizes it
// reported or crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Rtp_Codec_Basic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  static const Rtp::Codec::Amrwb::Info amrwb;
  static const Rtp::Codec::G722::Info g722;
  static const Rtp::Codec::G729a::Info g729;
  static const Rtp::Codec::GSM::Info gsm;
  static const Rtp::Codec::Opus::Info opus;
  static const Rtp::Codec::PCMA::Info pcma;
  static const Rtp::Codec::PCMU::Info pcmu;
  const Rtp::Bridge::IAudioCodecInfo* codecs[] = {&amrwb, &amrwb, &g722, &g722, &g722, &g729, &gsm, &opus, &opus, &pcma, &pcmu};
  const uint8_t selector = data[0];
  Rtp::CodecOptions options;
  options.Amrwb.OctetAlign = selector % 11 == 0;
  options.G722.Implementation = selector % 11 - 2;
  options.G722.ShiftValue = selector >> 6;
  options.Opus.Bandwidth = selector % 11 == 7 ? 16000 : 48000;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> decoder = codecs[selector % 11]->createDecoder(options);
  const uint8_t* payload = data + 1;
  const int32_t length = int32_t(size - 1);
  constexpr short Guard = 0x5A5A;
  constexpr size_t Band = 64;
  for (int round = 0; round < 2; ++round) {
    const int n = decoder->samplesInPayload(payload, length);
    if (n < 0) abort();
    std::vector<short> pcm(size_t(n) + Band, Guard);
    if (n > 0) decoder->decode(pcm.data(), payload, length);
    for (size_t i = size_t(n); i < pcm.size(); ++i)
      if (pcm[i] != Guard) abort();
    const int r = decoder->samplesRecoverable(payload, length);
    if (r > 0) {
      std::vector<short> recovered(size_t(r) + Band, Guard);
      decoder->decodeRecovered(recovered.data(), payload, length);
      for (size_t i = size_t(r); i < recovered.size(); ++i)
        if (recovered[i] != Guard) abort();
    }
    const int32_t count = n > 0 ? n : 160;
    std::vector<short> concealed(size_t(count) + Band, Guard);
    decoder->conceal(concealed.data(), count);
    for (size_t i = size_t(count); i < concealed.size(); ++i)
      if (concealed[i] != Guard) abort();
  }
  return 0;
}
