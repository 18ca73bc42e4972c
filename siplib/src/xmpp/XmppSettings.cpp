#include "XmppSettings.h"

namespace Xmpp {

Settings::~Settings() {
  // Through a volatile pointer so that the stores are not dropped as dead.
  volatile char* p = password.data();
  for (int32_t i = 0; i < password.size(); ++i) p[i] = ' ';
}

}  // namespace Xmpp
