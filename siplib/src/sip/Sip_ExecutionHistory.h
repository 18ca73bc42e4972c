#pragma once
// The most recent method names entered on a SIP object, oldest overwritten
// first; dumped as "ExecutionHistory" with one "I" per entry.
#include <cstdint>

namespace kivo::xml {
struct tree;
}

namespace Sip {

class ExecutionHistory {
 public:
  static constexpr int32_t Capacity = 128;
  void enter(const char* name) noexcept;
  void clear() noexcept { count_ = next_ = 0; }
  int32_t size() const noexcept { return count_; }
  // Oldest first.
  const char* at(int32_t i) const noexcept;
  void toLoggingXml(kivo::xml::tree& parent) const;

 private:
  const char* names_[Capacity] = {};
  int32_t count_ = 0;
  int32_t next_ = 0;
};

}  // namespace Sip
