#pragma once
// Sample-rate converters for the media layer. The foundation's converter
// passes any ratio it has no plan for through unchanged (1:1); here such a
// ratio is an error, so a wrong rate is never played at the wrong speed.
#include <cstdint>

#include "kivo_dsp_resampler.h"
#include "kivo_math_ratio.h"

namespace Media {

// The reduced ratio output / input of two rates.
kivo::math::ratio rateRatio(uint32_t inputRate, uint32_t outputRate);
// The ratio packed into one key: input term low, output term high.
uint64_t packedRatio(kivo::math::ratio r);
// The converter for the ratio; raises kivo::general_exception
// "No sample-rate conversion planned for <output>/<input>" when the
// foundation has none for it.
kivo::dsp::sample_rate_converter createConverter(kivo::math::ratio r);

}  // namespace Media
