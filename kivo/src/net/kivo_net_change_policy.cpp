#include "kivo_net_change_policy.h"

namespace kivo::network {

namespace {
constexpr const char* kNames[] = {"always", "if_different", "if_needed"};
}

string_ref change_policy_text(change_policy policy) noexcept {
  const auto i = int32_t(policy);
  return i >= 0 && i < 3 ? string_ref(kNames[i]) : string_ref("bug");
}

bool parse_change_policy(string_ref text, change_policy& policy) noexcept {
  for (int32_t i = 0; i < 3; ++i)
    if (text == string_ref(kNames[i])) {
      policy = change_policy(i);
      return true;
    }
  return false;
}

}  // namespace kivo::network
