#pragma once
// Stand-in for the process environment's expansion of "%NAME%" references
// (ExpandEnvironmentStrings), over getenv.
#include <string>
#include <string_view>

namespace platform {

// Appends text to out with every "%NAME%" whose NAME is set replaced by its
// value. References to unset names and lone '%' characters stay as written.
void expand_environment_strings(std::string_view text, std::string& out);

}  // namespace platform
