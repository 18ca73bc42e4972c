#include "kivo_incident_dispatch.h"

namespace kivo::incident::hidden {

log* retain_if_exists(const filter_input&, uint32_t& bits) {
  bits = 0;
  return nullptr;
}

void submit(report&, log*) {}

}  // namespace kivo::incident::hidden
