#include "platform/critical_section.h"

namespace platform {

void critical_section::enter() { mutex_.lock(); }
bool critical_section::try_enter() { return mutex_.try_lock(); }
void critical_section::leave() { mutex_.unlock(); }

}  // namespace platform
