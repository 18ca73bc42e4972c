#include "CancelableHandle.h"

namespace Softphone {

CancelableHandle::~CancelableHandle() = default;

}  // namespace Softphone
