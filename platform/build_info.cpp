#include "platform/build_info.h"

#ifndef SOFTPHONE_VERSION
#define SOFTPHONE_VERSION "0.0.0"
#endif

namespace platform {

const char* product_version() { return SOFTPHONE_VERSION; }

const char* components_built() { return "platform kivo"; }

const char* system_name() { return "Linux"; }

}  // namespace platform
