#pragma once
// The command-link service: which URI schemes the application handles as
// commands. The engine registers an empty one; a module that handles
// command links replaces it.
#include "kivo_array.h"
#include "kivo_service_provider.h"
#include "kivo_string.h"

namespace Softphone::CommandUri {

class CommandUriService : public kivo::service_base {
 public:
  virtual kivo::array<kivo::string> handledSchemes() const = 0;
};

class EmptyCommandUriServiceImpl final : public CommandUriService {
 public:
  kivo::array<kivo::string> handledSchemes() const override;
};

}  // namespace Softphone::CommandUri
