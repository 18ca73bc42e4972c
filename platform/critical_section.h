#pragma once
// Stand-in for a Windows critical section: a recursive mutex that the owning
// thread may enter again (each enter matched by one leave).
#include <mutex>

namespace platform {

class critical_section {
 public:
  critical_section() = default;
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;

  void enter();
  bool try_enter();
  void leave();

 private:
  std::recursive_mutex mutex_;
};

}  // namespace platform
