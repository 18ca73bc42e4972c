#pragma once
// The settings of one XMPP account as the client reads them.
#include "kivo_string.h"

namespace Xmpp {

struct Settings {
  kivo::string accountId;
  kivo::string userName;
  kivo::string domain;
  kivo::string applicationName;
  kivo::string password;
  kivo::string proxyHost;
  kivo::string proxyPort;

  Settings() = default;
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  // The password is overwritten before its storage is released.
  ~Settings();

  // The proxy host when set, else the domain.
  const kivo::string& serverName() const noexcept { return proxyHost.empty() ? domain : proxyHost; }
};

}  // namespace Xmpp
