#include "SampleRateConversion.h"

#include "kivo_exception.h"
#include "kivo_format.h"

namespace Media {

kivo::math::ratio rateRatio(uint32_t inputRate, uint32_t outputRate) {
  return kivo::math::ratio(int32_t(outputRate), int32_t(inputRate));
}

uint64_t packedRatio(kivo::math::ratio r) {
  return (uint64_t(uint32_t(r.numerator)) << 32) | uint32_t(r.denominator);
}

kivo::dsp::sample_rate_converter createConverter(kivo::math::ratio r) {
  kivo::dsp::sample_rate_converter c = kivo::dsp::sample_rate_converter::create(r);
  if (!(c->ratio() == r))
    kivo::raise_general(kivo::format("No sample-rate conversion planned for %{}/%{}", r.numerator, r.denominator),
                        KIVO_HERE);
  return c;
}

}  // namespace Media
