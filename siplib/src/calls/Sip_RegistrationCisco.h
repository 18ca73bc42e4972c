#pragma once
// One server of a call-control server group: how to reach it (its route
// set) and the four requests the server-group registration sends it, each
// answered by exactly one result posted on the account's loop: REGISTER,
// un-REGISTER, the keep-alive ping (an un-REGISTER whose Contact says
// "cisco-keep-alive", sent through the server's own route) and the token
// request (a REFER asking for permission to register there).
#include <cstdint>
#include <memory>
#include <vector>

#include "Sip_Registration.h"
#include "Sip_Shared.h"

namespace Sip {

class ServerGroupServer {
 public:
  struct RegisterResult {
    enum Enum : int32_t { Ok = 0, Unauthorized = 1, Error = 2, Timeout = 3 };
    static kivo::string_ref word(int32_t value) noexcept;  // "Ok", "Unauthorized", "Error", "Timeout"
  };
  struct RequestTokenResult {
    enum Enum : int32_t { Token = 0, TryLater = 1, Error = 2 };
    static kivo::string_ref word(int32_t value) noexcept;  // "Token", "Try Later", "Error"
  };
  using RegisterCallback = kivo::callback<void(RegisterResult::Enum)>;
  using TokenCallback = kivo::callback<void(RequestTokenResult::Enum)>;

  ServerGroupServer(Shared& shared, const RouteList& routes);
  ServerGroupServer(const ServerGroupServer&) = delete;
  ServerGroupServer& operator=(const ServerGroupServer&) = delete;
  ~ServerGroupServer();

  // Each result goes to the callback of its kind, which the caller sets
  // before sending; posting it empties the slot.
  void sendRegister();
  void sendUnregister(RegisterCallback callback, const Warning& warning);
  void sendPing();
  void sendTokenRequest();
  // Abandons everything in flight and withdraws undelivered results; sends
  // nothing.
  void cancel();

  const RouteList& routeSet() const noexcept { return routes; }
  uint32_t millisecondsUntilExpiry() const noexcept;
  uint32_t millisecondsUntilTryLater() const noexcept;

  RegisterCallback onRegister;
  RegisterCallback onPing;
  TokenCallback onToken;
  kivo::string requestedExpires;  // the Expires text of the next REGISTER
  kivo::string lastResponseText;  // code and phrase of the latest answer to a REGISTER
  kivo::string callId;
  kivo::string instance;
  // Why the latest REGISTER failed (empty after a success).
  kivo::error_stack lastErrors;

 private:
  using Tree = kivo::xml::tree;
  using OwnedTree = Shared::OwnedTree;
  struct Slot {
    explicit Slot(Shared& s) : source(s.dispatcher()) {}
    kivo::message::source source;
    kivo::auto_ptr<Shared::ClientRequestId> request;
  };

  void fillRegister(Tree& request, kivo::string_ref expires) const;
  void setContactInstance(Tree& request) const;
  void writeRequestUriAndTo(Tree& request) const;
  void postRegisterResult(Slot& slot, RegisterCallback& callback, RegisterResult::Enum result, kivo::string_ref handler);
  void postTokenResult(RequestTokenResult::Enum result, kivo::string_ref handler);
  int32_t findBinding(const Tree& contacts, kivo::string_ref expires) const;
  void updateExpiry(const Tree& headers, const Tree* binding);
  // The common answer of un-REGISTER and ping.
  RegisterResult::Enum judge(const Tree& response, kivo::string_ref handler) const;
  RegisterResult::Enum judgeError(const Shared::ErrorStack& errors) const;
  bool answered(Slot& slot, const Tree& response, kivo::string_ref handler);
  void log(kivo::string_ref method, kivo::string_ref event, kivo::string_ref code, kivo::string_ref extra = {}) const;

  void onRegisterResponse(OwnedTree response);
  void onRegisterRequestError(Shared::ErrorStack errors);
  void onUnregisterResponse(OwnedTree response);
  void onUnregisterRequestError(Shared::ErrorStack errors);
  void onPingResponse(OwnedTree response);
  void onPingRequestError(Shared::ErrorStack errors);
  void onRequestTokenResponse(OwnedTree response);
  void onRequestTokenRequestError(Shared::ErrorStack errors);

  Shared* shared;
  RouteList routes;
  uint32_t registerSeqNo = 1;
  uint32_t tokenSeqNo = 1;
  int64_t expiryDeadline = 0;
  int64_t tryLaterDeadline = 0;
  RegisterCallback onUnregister;
  Slot registerSlot, unregisterSlot, pingSlot, tokenSlot;
};

// The registration with an ordered group of servers: one active server
// holds the registration, a standby after it is kept verified with pings for
// fail-over, and a fallback before it is asked for a token to return to.
class RegistrationCisco final : public IRegistration {
 public:
  using SipServer = ServerGroupServer;
  enum ControllerState : int32_t {
    Idle = 0,
    SelectingActiveServer = 1,
    SelectingActiveServerPaused = 2,
    FailingOver = 3,
    FailingOverPaused = 4,
    FallingBack = 5,
    Updating = 6
  };
  enum FailoverState : int32_t {
    NoStandbyServer = 0,
    SelectingStandbyServer = 1,
    SelectingStandbyServerPaused = 2,
    GotStandbyServer = 3,
    VerifyingStandbyServer = 4
  };
  enum FallbackState : int32_t {
    NoFallbackServer = 0,
    SelectingFallbackServer = 1,
    SelectingFallbackServerPaused = 2,
    GotFallbackServer = 3
  };
  static constexpr int32_t None = 2147483647;
  // Two selection cycles start at least this far apart, also when a
  // time-out asks for no pause (a dead stream channel fails at once).
  static constexpr int64_t MinimumCycleSpacingMs = 2000;

  RegistrationCisco(Shared& shared, RegistrationHandle& handle);
  ~RegistrationCisco() override;

  const Settings& settings() const override;
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() const override;
  State doRealState() const override { return registrationState; }
  State doPreState() const override { return registrationPreState; }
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
  void doReset(const RegistrationRecord&) override { privateReset(); }
  void doReset() override { privateReset(); }
  const RegistrationRecord& doRegistrationState() const override;
  void doToLoggingXml(kivo::xml::tree& tree) const override;

  static kivo::string_ref controllerStateName(int32_t v) noexcept;
  static kivo::string_ref failoverStateName(int32_t v) noexcept;
  static kivo::string_ref fallbackStateName(int32_t v) noexcept;

  ControllerState controllerState() const noexcept { return controller; }
  FailoverState failoverState() const noexcept { return failover; }
  FallbackState fallbackState() const noexcept { return fallback; }
  int32_t activeIndex() const noexcept { return active; }
  int32_t standbyIndex() const noexcept { return standby; }
  int32_t fallbackIndex() const noexcept { return fallbackServer; }
  int32_t serverCount() const noexcept { return int32_t(servers.size()); }

 private:
  void setState(ControllerState s);
  void setState(FailoverState s);
  void setState(FallbackState s);
  void setState(State s);
  void entered();
  void setDesiredActiveServer(int32_t index);
  void privateRegisterWithServer();
  void privateUnregisterFromServer();
  void privateReset();
  void pingStandbyServer();
  void requestTokenFromFallbackServer();
  void switchToStandbyServer();
  void switchToFallbackServer();
  void startSelectingFallbackServerIfPossible();
  void startStandbySearch();
  bool canFallback();
  void scheduleRefresh();
  void settle();
  void pauseController(bool afterTimeout);
  void startTimer(kivo::message::source& timer, uint32_t ms, void (RegistrationCisco::*handler)());
  uint32_t cyclePause(int32_t configured, bool afterTimeout, int64_t cycleStart) const;
  bool follows(int32_t index) const noexcept { return index != None && index + 1 < int32_t(servers.size()); }

  void controllerStateExpired();
  void failoverStateExpired();
  void fallbackStateExpired();
  void networkParametersChanged();
  void onTransportError(const kivo::network::sip::layer::abstract_transport::error_info& notice);
  void registerFinished(SipServer::RegisterResult::Enum result);
  void unregisterFinished(SipServer::RegisterResult::Enum result);
  void pingFinished(SipServer::RegisterResult::Enum result);
  void requestTokenFinished(SipServer::RequestTokenResult::Enum result);
  void enter(const char* method) { history.enter(method); }
  void log(kivo::string_ref method, kivo::string_ref result = {}) const;

  Shared* shared;
  State desired = NotRegistered;
  State registrationState = NotRegistered;
  State registrationPreState = NotRegistered;
  ControllerState controller = Idle;
  FailoverState failover = NoStandbyServer;
  FallbackState fallback = NoFallbackServer;
  int32_t active = None, standby = None, fallbackServer = None;
  int32_t desiredActive = None, desiredStandby = None, desiredFallback = None;
  kivo::message::source controllerTimer, failoverTimer, fallbackTimer, registeredFlag;
  kivo::message::holder stateChanged;
  std::vector<std::unique_ptr<SipServer>> servers;
  kivo::string lastResponseText;
  kivo::shared_ptr<RefreshScheduler::Ticket> refreshTicket;
  kivo::xml::tree redirectionContact;
  Warning unregisterWarning;
  kivo::error_stack errors;
  Shared::Listener listener;
  RegistrationHandle* handle;
  ExecutionHistory history;
  int64_t controllerCycleStart = 0;
  int64_t failoverCycleStart = 0;
};

}  // namespace Sip
