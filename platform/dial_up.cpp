#include "platform/dial_up.h"

namespace platform::dial_up {

uint32_t enumerate_connections(std::vector<connection>& out) {
  out.clear();
  return 0;
}

}  // namespace platform::dial_up
