// fuzz-label: s30
// link: trellum
// Condition expressions of provisioned elements: the input is an
// expression, a line feed and the tested text.
#include <cstdint>

#include "ProvisioningCondition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const kivo::string_ref all(reinterpret_cast<const char*>(data), int32_t(size));
  const int32_t split = all.find('\n');
  const kivo::string_ref expression = split == kivo::npos ? all : all.first(split);
  const kivo::string_ref text = split == kivo::npos ? kivo::string_ref() : all.skip(split + 1);
  const auto r = Softphone::Provisioning::evaluateCondition(expression, text);
  if (Softphone::Provisioning::matchesCondition(expression, text) != (r == Softphone::Provisioning::ConditionResult::True))
    __builtin_trap();
  // Negation never lets an invalid expression through.
  if (r == Softphone::Provisioning::ConditionResult::Invalid &&
      Softphone::Provisioning::conditionApplies(expression, true, text))
    __builtin_trap();
  return 0;
}
