#pragma once
// kivo::critical_section_lock: enters a critical section on construction and
// leaves it on destruction, also when an exception passes.
#include "platform/critical_section.h"

namespace kivo {

using critical_section = platform::critical_section;

class critical_section_lock {
 public:
  explicit critical_section_lock(platform::critical_section& cs) : cs_(&cs) { cs_->enter(); }
  explicit critical_section_lock(platform::critical_section* cs) : cs_(cs) { cs_->enter(); }
  ~critical_section_lock() { cs_->leave(); }
  critical_section_lock(const critical_section_lock&) = delete;
  critical_section_lock& operator=(const critical_section_lock&) = delete;

 private:
  platform::critical_section* cs_;
};

}  // namespace kivo
