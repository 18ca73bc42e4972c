#pragma once
// Codec descriptors (declared with the audio path's faces): what the
// offer/answer code and the audio path know of a codec. The engine makes one
// descriptor per codec it enables and hands the lists to the media context;
// the session asks them for names, payload numbers and format parameters,
// the audio path asks them for coders.
#include <cstdint>

#include "RtpSettings.h"
#include "Rtp_CodecInterfaces.h"
#include "kivo_auto_ptr.h"
#include "kivo_string.h"

namespace kivo::sdp {
struct media_description;
}

namespace Rtp::Bridge {

// The clock rate of an encoding name: the decimal after its first "/", 0
// when there is none or it is not a whole 32-bit number.
int32_t clockRateOf(kivo::string_ref encodingName) noexcept;

}  // namespace Rtp::Bridge
