#include "CommandUriService.h"

namespace Softphone::CommandUri {

kivo::array<kivo::string> EmptyCommandUriServiceImpl::handledSchemes() const { return kivo::array<kivo::string>(); }

}  // namespace Softphone::CommandUri
