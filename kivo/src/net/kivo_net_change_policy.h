#pragma once
// How a network change is weighed against the signalling channel in use:
// always acted on, acted on unless the system would still reach the peer
// from the same local address, or acted on only when that address is gone.
#include <cstdint>

#include "kivo_string.h"

namespace kivo::network {

enum class change_policy : int32_t { always = 0, if_different = 1, if_needed = 2 };

// "always", "if_different", "if_needed"; "bug" for any other value.
string_ref change_policy_text(change_policy policy) noexcept;
// Sets the policy only when the text is exactly one of the three names.
bool parse_change_policy(string_ref text, change_policy& policy) noexcept;

}  // namespace kivo::network
