#pragma once
// The folding rows of the SMS transliteration: a code point to one to six
// replacement code points (look-alikes the default alphabet can carry).
#include <cstdint>

namespace kivo::protocol::umts::short_message::codec {

// The number of replacement code points (0 when the code point has no row);
// `replacement` then points at them.
int32_t transliteration_row(uint32_t code_point, const uint32_t*& replacement) noexcept;

// Rows per replacement length 1 to 6 (for checks of the generated data).
int32_t transliteration_row_count(int32_t length) noexcept;

}  // namespace kivo::protocol::umts::short_message::codec
