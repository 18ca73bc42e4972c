#include "platform/critical_section.h"

namespace platform {

// Like a Windows critical section with a spin count: a short section held by
// another thread is usually left within a few hundred cycles, so spinning
// first spares both threads a sleep and a wake-up.
void critical_section::enter() {
  for (int i = 0; i < 100; ++i) {
    if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mutex_.lock();
}
bool critical_section::try_enter() { return mutex_.try_lock(); }
void critical_section::leave() { mutex_.unlock(); }

}  // namespace platform
