#pragma once
// The phone-engine user agent of one XMPP account: it owns the account's
// XMPP stack with its Jingle service (in a counted inner part that calls
// keep alive), turns every offered Jingle session into a queued
// phone-engine call, makes outgoing calls, keeps the account's roster and
// presence in the application's presence object and forwards text messages
// and network changes.
#include <cstdint>

#include "RtpSettings.h"
#include "SiphoneShared.h"
#include "SiphoneXmppCall.h"
#include "XmppSettings.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"

class Presence;

namespace Msrp::Core {
class UserAgent;
struct RelaySettings;
}  // namespace Msrp::Core

namespace Xmpp {
class Jingle;
class OutgoingTextMessage;
class Shared;
class UserAgent;
struct TextMessage;
}  // namespace Xmpp

namespace Siphone {

class XmppPresenceAdapter;

template <class P>
class UserAgent;

template <>
class UserAgent<Xmpp> {
 public:
  struct Settings {
    Settings();
    Settings(const Settings& o);
    ~Settings();
    ::Xmpp::Settings xmpp;
    Rtp::Settings rtp;
    kivo::auto_ptr<Msrp::Core::RelaySettings> msrp;  // null: no MSRP relays
  };
  // Untaken incoming calls beyond this are declined busy before any media
  // is set up for them.
  static constexpr int32_t maxQueuedCalls = 64;

  static kivo::auto_ptr<UserAgent> create(Engine& engine, kivo::auto_ptr<Settings> settings, kivo::string_ref name);
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;
  ~UserAgent();

  // ---- calls
  kivo::auto_ptr<Call<Xmpp>> newCall(kivo::auto_ptr<::Xmpp::Jid> remote, int32_t holdState, int32_t desiredMedia);
  kivo::auto_ptr<Call<Xmpp>> nextIncomingCall();
  Call<Xmpp>* peekIncomingCall();
  void notifyIncomingCall(kivo::auto_ptr<kivo::message> m);
  int32_t queuedCallCount() const noexcept { return calls.count(); }

  // ---- text messages
  kivo::auto_ptr<::Xmpp::OutgoingTextMessage> sendTextMessage(kivo::auto_ptr<::Xmpp::TextMessage> message);
  kivo::auto_ptr<::Xmpp::TextMessage> nextIncomingTextMessage();
  void notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m);

  // ---- settings and forwarding
  Settings& settings() noexcept;
  void setAudioCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs);
  void setVideoCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs);
  // The account keeps its own status, roster and contacts' presence in the
  // object (null: none); it must outlive the account's stack (which calls
  // keep alive) or be unset first.
  void setPresence(Presence* presence);
  // The connection the registration agent registers and unregisters with.
  ::Xmpp::Shared& connection() noexcept;
  ::Xmpp::UserAgent& stack() noexcept;

  // ---- network changes: the account's calls re-query and renegotiate
  void networkParametersChanged();

  Private::UserAgentCore<Xmpp>& core() const noexcept { return *core_; }

 private:
  UserAgent(Engine& engine, kivo::auto_ptr<Settings> settings, kivo::string_ref name);
  void armIncomingCall();
  void onIncomingCall();

  Private::SharedRef shared;
  Private::UserAgentCore<Xmpp>* core_;
  Ring<kivo::auto_ptr<Call<Xmpp>>> calls;
  kivo::message::holder incomingCall;
};

namespace Private {

template <>
class UserAgentCore<Xmpp> {
 public:
  UserAgentCore(Shared& shared, kivo::auto_ptr<UserAgent<Xmpp>::Settings> settings, kivo::string_ref name);
  UserAgentCore(const UserAgentCore&) = delete;
  UserAgentCore& operator=(const UserAgentCore&) = delete;

  void addReference() noexcept { ++referenceCount; }
  void releaseReference() noexcept;

  Shared& shared() const noexcept { return *shared_; }
  const kivo::string& logName() const noexcept { return logName_; }
  UserAgent<Xmpp>::Settings& settings() noexcept { return *settings_; }
  ::Xmpp::UserAgent& stack() noexcept { return *stack_; }
  ::Xmpp::Jingle& jingle() noexcept { return *jingle_; }
  Msrp::Core::UserAgent* msrp() const noexcept { return msrp_.get(); }
  void setPresence(Presence* presence);

 private:
  ~UserAgentCore();
  int32_t referenceCount = 0;
  SharedRef shared_;
  kivo::string logName_;
  kivo::auto_ptr<UserAgent<Xmpp>::Settings> settings_;
  kivo::auto_ptr<::Xmpp::UserAgent> stack_;
  kivo::auto_ptr<::Xmpp::Jingle> jingle_;
  kivo::auto_ptr<XmppPresenceAdapter> presence_;
  kivo::auto_ptr<Msrp::Core::UserAgent> msrp_;
};

}  // namespace Private

}  // namespace Siphone
