#pragma once
// Small text helpers of the session's description code.
#include <cstdint>

#include "kivo_string.h"

namespace Rtp {

// The whole text as a decimal number within the bounds (no sign, nothing
// after it).
bool parseBoundedDecimal(kivo::string_ref text, int64_t minimum, int64_t maximum, int32_t& value) noexcept;
kivo::string decimalText(int64_t value);
// An rtpmap text up to, not including, its second "/".
kivo::string encodingNameOf(kivo::string_ref rtpmapText);
// The rtpmap text we write for an encoding name: cut at the second "/",
// "/2" added for Opus (announced with two channels).
kivo::string rtpmapTextOf(kivo::string_ref encodingName);

}  // namespace Rtp

namespace kivo::sdp {
struct session_description;
}

namespace Rtp {

bool parseBoundedDecimal64(kivo::string_ref text, int64_t minimum, int64_t maximum, int64_t& value) noexcept;
// A decimal that fits in 64 bits unsigned.
bool parseUnsignedDecimal64(kivo::string_ref text, uint64_t& value) noexcept;
// The SDP text of a description as it may go to a log: SDES keys and ICE
// passwords masked.
kivo::string sdpLogText(const kivo::sdp::session_description& d);
// 16 bytes as lower-case 8-4-4-4-12 hexadecimal.
kivo::string uuidText(const uint8_t (&bytes)[16]);

}  // namespace Rtp
