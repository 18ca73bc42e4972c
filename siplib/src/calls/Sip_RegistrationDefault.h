#pragma once
// Keeps one SIP account registered with its registrar through the account's
// route set: REGISTER and its refresh before expiry, retries after
// transport failures, re-registration after a network change, and
// un-registration, including bindings that earlier runs of the application
// left behind (stale bindings), which are un-registered before our own.
#include <cstdint>

#include "Presence.h"
#include "Sip_Registration.h"
#include "Sip_Shared.h"

namespace Sip {

class RegistrationDefault final : public IRegistration {
 public:
  RegistrationDefault(Shared& shared, RegistrationHandle& handle);
  ~RegistrationDefault() override;

  const Settings& settings() const override;
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() const override;
  State doRealState() const override { return realState; }
  State doPreState() const override { return preState; }
  State doState() const override;
  void doError(kivo::error_stack& errors) const override;
  kivo::string doLastResponseCodeAndPhrase() const override { return lastResponseText; }
  const kivo::xml::tree& doRedirectionContact() const override { return redirectionContact; }
  uint32_t doActualExpires() const override;
  void doNotifyStateChanged(kivo::auto_ptr<kivo::message> message) override;
  void doCancelStateChanged() override;
  void doRegisterWithServer() override { doRegisterWithServer(Foreground); }
  void doRegisterWithServer(Hint hint) override;
  void doUnregisterFromServer(const Warning& warning) override;
  void doUnregisterFromServer() override;
  void doReset(const RegistrationRecord& record) override;
  void doReset() override;
  const RegistrationRecord& doRegistrationState() const override { return record; }
  void doSetPresence(Presence* presence) override;
  void doToLoggingXml(kivo::xml::tree& tree) const override;

  // Whether two Contacts name the same binding: same scheme, user, host and
  // port, and the same reg-id with the same instance, or the same rinstance.
  static bool contactsMatch(const kivo::xml::tree& a, const kivo::xml::tree& b);
  // The index of our binding among the Contacts of a 2xx, the list's size
  // when none is ours.
  int32_t indexOfMostRecentMatchingContact(const kivo::xml::tree& contacts, kivo::string_ref expires,
                                           const kivo::xml::tree& ours) const;
  bool isUnregisterStaleContactsEnabled() const;

 private:
  using Tree = kivo::xml::tree;
  using OwnedTree = Shared::OwnedTree;

  void constructorBody();
  void setState(State state);
  void setStateError(const kivo::error_stack& errors);
  void setStateError(int32_t code, const kivo::error_domain& domain, const kivo::location& at, kivo::string text);
  void privateReset();
  void privateReset(const RegistrationRecord& saved);
  void loadRecord(const RegistrationRecord& saved, bool keepValidSeqText);
  void cancelReregistrationAndReconnectionTimers();
  void reregisterWithServer();
  void delayedWriteRegisterRequest();
  void onResponse(OwnedTree request, OwnedTree response);
  void onRequestError(Shared::ErrorStack errors);
  void onTransportError(Shared::ErrorStack errors, const kivo::network::sip::layer::abstract_transport::error_info& notice);
  void networkParametersChanged();
  void updateActualExpires(const Tree& headers, const Tree* ours);
  void failFinalResponse(const Tree& response);
  void scheduleRefresh();
  // The account's own tuple in the presence store follows the registration.
  void updateMyServiceStatus();

  void writeRegisterRequest();
  uint32_t nextCSeq();
  void registerRequestPreSend(Tree& request);
  void replaceContactAndViaWithContactToUnregister(Tree& request, const Tree& contact) const;
  void registeredContactsRemoveExpired();
  void removeFirstRegisteredContact();
  // Whether the notice names the account's first route or the next hop of
  // our REGISTER: failures towards other hosts are not ours.
  bool concernsUs(const kivo::network::sip::layer::abstract_transport::error_info& notice) const;
  bool registerMode() const;
  void enter(const char* method) { history.enter(method); }
  void logDebug(kivo::string_ref method, kivo::string_ref event,
                std::initializer_list<std::pair<const char*, kivo::string_ref>> fields = {}) const;

  // Fields, in order.
  Shared* shared;
  kivo::error_stack errors;
  kivo::message::holder stateChanged;
  State realState = NotRegistered;
  State preState = NotRegistered;
  bool staleUnregister = false;
  kivo::string lastResponseText;
  Tree currentContact;
  Tree redirectionContact;
  uint32_t requestedExpires = 300;
  int64_t actualExpiresDeadline = 0;  // monotonic milliseconds
  Hint hint = Foreground;
  RegistrationRecord record;
  Warning unregisterWarning;
  uint32_t seqNo = 1;
  int32_t retryCount = 0;
  kivo::auto_ptr<Shared::ClientRequestId> requestInFlight;
  kivo::shared_ptr<RefreshScheduler::Ticket> refreshTicket;
  kivo::message::source timers;
  Shared::Listener listener;
  RegistrationHandle* handle;
  ExecutionHistory history;
  // The next hop of the REGISTER last handed to the transaction layer.
  Tree registerNextHop;
  Presence::Observer presenceObserver;
};

}  // namespace Sip
