#include "Sip_ExecutionHistory.h"

#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Sip {

using kivo::string_ref;

void ExecutionHistory::enter(const char* name) noexcept {
  names_[next_] = name;
  next_ = (next_ + 1) % Capacity;
  if (count_ < Capacity) ++count_;
}

const char* ExecutionHistory::at(int32_t i) const noexcept {
  const int32_t first = count_ < Capacity ? 0 : next_;
  return names_[(first + i) % Capacity];
}

void ExecutionHistory::toLoggingXml(kivo::xml::tree& parent) const {
  kivo::xml::tree& history = parent["ExecutionHistory"];
  for (int32_t i = 0; i < count_; ++i) history.add(string_ref("I"), string_ref(at(i)));
}

}  // namespace Sip
