#include "Sip_Registration.h"

#include "Sip_RegistrationCisco.h"
#include "Sip_RegistrationDefault.h"
#include "Sip_Shared.h"
#include "SipAddress.h"
#include "SipText.h"
#include "kivo_xml_tree.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;

string_ref IRegistration::ErrorDomain::name() const { return "SIP-REGISTRATION"; }

void IRegistration::ErrorDomain::describe(int32_t code, string& out) const {
  switch (code) {
    case ErrorCodes::MovedPermanently: out.append("Moved Permanently"); break;
    case ErrorCodes::ForbiddenSipServer: out.append("Forbidden SIP Server"); break;
    default: out.append("!!!"); break;
  }
}

const IRegistration::ErrorDomain& IRegistration::errorDomain() noexcept {
  static const ErrorDomain domain;
  return domain;
}

string_ref IRegistration::stateName(int32_t state) noexcept {
  switch (state) {
    case NotRegistered: return "NotRegistered";
    case Registering: return "Registering";
    case Registered: return "Registered";
    case Unregistering: return "Unregistering";
    case Unauthorized: return "Unauthorized";
    case Error: return "Error";
    default: return "!!!";
  }
}

string_ref IRegistration::hintName(int32_t hint) noexcept {
  switch (hint) {
    case Unknown: return "Unknown";
    case Foreground: return "Foreground";
    case Background: return "Background";
    default: return "!!!";
  }
}

RegistrationHandle& IRegistration::create(Shared& shared, RegistrationHandle& handle,
                                          RefreshSchedulerFactory* refreshSchedulerFactory) {
  handle.reset();
  if (shared.getSettings().Optional.Capabilities.find(kServerGroupDeviceModelTag))
    handle.registration.reset(new RegistrationCisco(shared, handle));
  else
    handle.registration.reset(new RegistrationDefault(shared, handle));
  if (refreshSchedulerFactory) handle.refreshScheduler = refreshSchedulerFactory->create(handle);
  return handle;
}

RegistrationHandle::~RegistrationHandle() { reset(); }

void RegistrationHandle::reset() {
  // The registration releases its scheduler ticket before the scheduler goes.
  registration.reset();
  refreshScheduler.reset();
}

namespace {

string_ref bindingKey(const kivo::xml::tree& contact, bool byInstance) {
  return byInstance ? text::attr(contact["Params"], "reg-id") : text::attr(contact["Uri"]["Params"], "rinstance");
}

bool carriesDeviceKey(const kivo::xml::tree& contact) {
  const kivo::xml::tree& params = contact["Params"];
  return text::has(params, "rinstance") || text::has(params, "reg-id") || text::has(contact["Uri"]["Params"], "rinstance");
}

}  // namespace

int32_t indexOfOurBinding(const kivo::xml::tree& list, string_ref expires, uint32_t defaultSeconds,
                          uint32_t requestedSeconds, string_ref key, string_ref instance) {
  const uint32_t d = parseExpires(expires, int32_t(defaultSeconds));
  const bool byInstance = !instance.empty();
  int32_t best = -1, fallback = -1, contacts = 0, lone = -1;
  uint32_t bestN = 0, fallbackN = 0;
  for (int32_t i = 0; i < list.child_count(); ++i) {
    const kivo::xml::tree& c = list.child(i);
    if (c.name != string_ref("Contact")) continue;
    ++contacts;
    lone = i;
    const uint32_t n = parseExpires(text::attr(c["Params"], "expires"), int32_t(d));
    const bool match = bindingKey(c, byInstance) == key && (!byInstance || text::attr(c["Params"], "+sip.instance") == instance);
    if (match) {
      if (best < 0 || n > bestN) best = i, bestN = n;
    } else if (!carriesDeviceKey(c) && n <= requestedSeconds) {
      if (fallback < 0 || n > fallbackN) fallback = i, fallbackN = n;
    }
  }
  if (best >= 0) return best;
  if (fallback >= 0) return fallback;
  // A Contact stands in for ours only when it names no device: another
  // device's binding must never become our Contact or set our expiry.
  if (contacts == 1 && !carriesDeviceKey(list.child(lone))) return lone;
  return list.child_count();
}

}  // namespace Sip
