#pragma once
// One server of a call-control server group: how to reach it (its route
// set) and the four requests the server-group registration sends it, each
// answered by exactly one result posted on the account's loop: REGISTER,
// un-REGISTER, the keep-alive ping (an un-REGISTER whose Contact says
// "cisco-keep-alive", sent through the server's own route) and the token
// request (a REFER asking for permission to register there).
#include <cstdint>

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

}  // namespace Sip
