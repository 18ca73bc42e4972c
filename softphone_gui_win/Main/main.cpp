// Program entry. Until the desktop application exists, the executable reports
// its version and the components it was built with, then exits.
#include <cstdio>

#include "platform/build_info.h"

int main() {
  std::printf("softphone %s (%s)\n", platform::product_version(), platform::system_name());
  std::printf("components: %s\n", platform::components_built());
  return 0;
}
