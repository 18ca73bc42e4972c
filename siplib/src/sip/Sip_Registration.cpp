#include "Sip_Registration.h"

#include "Sip_RegistrationDefault.h"
#include "Sip_Shared.h"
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

void ExecutionHistory::enter(const char* name) noexcept {
  names_[next_] = name;
  next_ = (next_ + 1) % Capacity;
  if (count_ < Capacity) ++count_;
}

const char* ExecutionHistory::at(int32_t i) const noexcept {
  const int32_t first = count_ < Capacity ? 0 : next_;
  return names_[(first + i) % Capacity];
}

void ExecutionHistory::toLoggingXml(kivo::xml::tree& parent) const {
  kivo::xml::tree& history = parent["ExecutionHistory"];
  for (int32_t i = 0; i < count_; ++i) history.add(string_ref("I"), string_ref(at(i)));
}

}  // namespace Sip
