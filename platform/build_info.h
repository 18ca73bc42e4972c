#pragma once
// What this build of the program is: its version and the components in it.

namespace platform {

const char* product_version();
// Names of the libraries linked into the program, separated by blanks.
const char* components_built();
// Operating system family the stand-in layer targets.
const char* system_name();

}  // namespace platform
