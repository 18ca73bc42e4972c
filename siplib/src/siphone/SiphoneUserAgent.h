#pragma once
// The phone-engine user agent of one SIP account: it owns the account's SIP
// stack (in a counted inner part that calls keep alive), turns every
// incoming INVITE into a queued phone-engine call after resolving
// "Replaces", makes outgoing calls, keeps the account's MSRP relay
// connections alive with a growing retry delay, forwards text messages and
// settings to the stack and tells its calls of network changes.
#include <cstdint>

#include "RtpSettings.h"
#include "SipSettings.h"
#include "SiphoneCall.h"
#include "SiphoneShared.h"
#include "Sip_UserAgent.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_net_change_policy.h"
#include "kivo_net_interface_detector.h"
#include "kivo_optional.h"

namespace Msrp::Core {
class UserAgent;
struct RelaySettings;
}  // namespace Msrp::Core

namespace Msrp::BinaryMessage {
class Storage;
struct FileAttributes;
}  // namespace Msrp::BinaryMessage

namespace Siphone {

template <class P>
class UserAgent;
template <class P>
class BinaryMessage;
template <class P>
class IncomingBinaryMessage;

template <>
class UserAgent<Sip> {
 public:
  struct Settings {
    Settings();
    Settings(const Settings& o);
    ~Settings();
    ::Sip::Settings sip;
    Rtp::Settings rtp;
    kivo::auto_ptr<Msrp::Core::RelaySettings> msrp;  // null: no MSRP relays
  };
  // Untaken incoming calls beyond this are refused with 486 before any
  // media is set up for them.
  static constexpr int32_t maxQueuedCalls = 64;

  static kivo::auto_ptr<UserAgent> create(Engine& engine, kivo::auto_ptr<Settings> settings, kivo::string_ref name);
  static kivo::auto_ptr<UserAgent> create(Engine& engine,
                                          kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport,
                                          kivo::auto_ptr<Settings> settings, kivo::string_ref name);
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;
  ~UserAgent();

  // ---- calls
  kivo::auto_ptr<Call<Sip>> newCall(kivo::auto_ptr<::Sip::Address> target, int32_t holdState, int32_t desiredMedia,
                                    const kivo::array<kivo::xml::tree>& extraHeaders,
                                    const kivo::optional<::Sip::CallerIds>& identities = {});
  kivo::auto_ptr<Call<Sip>> nextIncomingCall();
  Call<Sip>* peekIncomingCall();
  void notifyIncomingCall(kivo::auto_ptr<kivo::message> m);
  int32_t queuedCallCount() const noexcept { return calls.count(); }

  // ---- file transfers
  kivo::auto_ptr<BinaryMessage<Sip>> newBinaryMessage(kivo::auto_ptr<::Sip::Address> target,
                                                      const Msrp::BinaryMessage::FileAttributes& attributes,
                                                      kivo::auto_ptr<Msrp::BinaryMessage::Storage> storage);
  kivo::auto_ptr<IncomingBinaryMessage<Sip>> nextIncomingBinaryMessage();
  void notifyIncomingBinaryMessage(kivo::auto_ptr<kivo::message> m);
  int32_t queuedBinaryMessageCount() const noexcept { return binaryMessages.count(); }

  // ---- text messages
  kivo::auto_ptr<::Sip::OutgoingTextMessage> createOutgoingTextMessage(kivo::auto_ptr<::Sip::TextMessage> message);
  kivo::auto_ptr<::Sip::TextMessage> nextIncomingTextMessage();
  // The oldest incoming message without taking it; null when none.
  const ::Sip::TextMessage* peekIncomingTextMessage();
  void respondToIncomingTextMessage(kivo::string_ref code, kivo::string_ref phrase, const ::Sip::Warning& warning);
  void notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m);

  // ---- settings and forwarding
  Settings& settings() noexcept;
  void setAudioCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs);
  void setVideoCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs);
  void enableKeepAlive(bool enable, uint32_t intervalMs);
  void setPresence(Presence* presence);
  void setNonStandardHeaders(kivo::shared_ptr<::Sip::NonStandardHeaders> headers);
  kivo::handle2 registerBodyCallback(kivo::string_ref contentType, ::Sip::Shared::BodyCallback callback);
  kivo::handle2 registerHeaderCallback(kivo::string_ref header, ::Sip::Shared::HeaderCallback callback);
  kivo::auto_ptr<::Sip::Subscription> createSubscription(kivo::auto_ptr<::Sip::Subscription::Parameters> parameters,
                                                         ::Sip::Subscription::TreeNotifyCallback onNotify);
  kivo::auto_ptr<::Sip::Subscription> createSubscription(kivo::auto_ptr<::Sip::Subscription::Parameters> parameters,
                                                         ::Sip::Subscription::TextNotifyCallback onNotify);
  // The settings as one Debug entry ("UserAgentSettings" with "Sip", "Rtp"
  // and, with relays, "Msrp"; no password in the clear).
  void toLoggingXml();
  int32_t unfinishedClientTransactionCount() const;
  // Never fails: a text that is not an address keeps the text as its user.
  kivo::auto_ptr<::Sip::Address> parseAddress(kivo::string_ref text) const;
  ::Sip::UserAgent& stack() noexcept;

  // ---- network changes
  void networkParametersChanged(const kivo::array<kivo::network::interface_description>& interfaces,
                                kivo::network::change_policy policy);
  bool canIgnoreNetworkChange(const kivo::array<kivo::network::interface_description>& interfaces,
                              kivo::network::change_policy policy) const;

  // ---- MSRP relay connections
  int32_t msrpRetryDelay() const noexcept { return retryDelay; }

  Private::UserAgentCore<Sip>& core() const noexcept { return *core_; }

 private:
  UserAgent(Engine& engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport,
            kivo::auto_ptr<Settings> settings, kivo::string_ref name);
  void armIncomingCall();
  void onIncomingCall();
  // False when the INVITE is not a file-transfer offer.
  bool queueFileTransferOffer(kivo::auto_ptr<::Sip::IncomingCall>& invite);
  void watchMsrpState();
  void retryMsrpConnections();

  Private::SharedRef shared;
  Private::UserAgentCore<Sip>* core_;
  Ring<kivo::auto_ptr<Call<Sip>>> calls;
  kivo::message::holder incomingCall;
  Ring<kivo::auto_ptr<IncomingBinaryMessage<Sip>>> binaryMessages;
  kivo::message::holder incomingBinaryMessage;
  int32_t retryDelay = 0;
  kivo::message::holder retryTimer;
};

namespace Private {

template <>
class UserAgentCore<Sip> {
 public:
  UserAgentCore(Shared& shared, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport,
                kivo::auto_ptr<UserAgent<Sip>::Settings> settings, kivo::string_ref name);
  UserAgentCore(const UserAgentCore&) = delete;
  UserAgentCore& operator=(const UserAgentCore&) = delete;

  void addReference() noexcept { ++referenceCount; }
  void releaseReference() noexcept;

  Shared& shared() const noexcept { return *shared_; }
  const kivo::string& logName() const noexcept { return logName_; }
  UserAgent<Sip>::Settings& settings() noexcept { return *settings_; }
  ::Sip::UserAgent& stack() noexcept { return *stack_; }
  Msrp::Core::UserAgent* msrp() const noexcept { return msrp_.get(); }

 private:
  ~UserAgentCore();
  int32_t referenceCount = 0;
  SharedRef shared_;
  kivo::string logName_;
  kivo::auto_ptr<UserAgent<Sip>::Settings> settings_;
  kivo::auto_ptr<::Sip::UserAgent> stack_;
  kivo::auto_ptr<Msrp::Core::UserAgent> msrp_;
};

}  // namespace Private

}  // namespace Siphone
