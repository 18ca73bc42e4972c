#pragma once
// Xmpp::Shared: the client side of one XMPP account. It finds the server
// (SRV, then the configured server), connects, runs the login (STARTTLS,
// SASL, resource binding, session), keeps the connection state and, once
// logged in, routes incoming IQ requests to its services and IQ responses
// to the requests that wait for them.
//
// Everything runs on the thread of the communicator's loop.
#include <cstdint>
#include <map>
#include <string>

#include "XmppCommon.h"
#include "XmppPresenceStore.h"
#include "XmppSasl.h"
#include "XmppSettings.h"
#include "XmppStream.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_connection2.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

class Shared;
class Contacts;
class Disco;
class Messaging;
class JingleService;

// An IQ request waiting for its response.
class Iq {
 public:
  enum Kind : int32_t { Set = 0, Get = 1 };
  explicit Iq(Kind kind);
  virtual ~Iq();
  Iq(const Iq&) = delete;
  Iq& operator=(const Iq&) = delete;

  // Adds the request's attributes and children to the "iq" element.
  virtual void doPrepare(kivo::xml::tree& iq, Shared& shared) = 0;
  // Handles the result or error response.
  virtual void doFinish(const kivo::xml::tree& response, Shared& shared) = 0;

  const kivo::string& id() const noexcept { return id_; }
  Kind kind() const noexcept { return kind_; }
  // Where the request went ("to" as prepared); a response counts only from
  // there.
  const kivo::string& recipient() const noexcept { return recipient_; }

 private:
  friend class Shared;
  kivo::string id_;
  Kind kind_;
  kivo::string recipient_;
};

// A part of the client that answers IQ requests.
class Service {
 public:
  virtual ~Service();
  // True when the service took the request (and answered it).
  virtual bool doHandleIq(const kivo::xml::tree& iq) = 0;
  // Forgets everything tied to the connection.
  virtual void doReset() = 0;
};

class Shared {
 public:
  enum State : int32_t { NotRegistered = 0, Registering = 1, Registered = 2, Unregistering = 3, Unauthorized = 4, Error = 5 };
  enum ErrorKind : int32_t { NoError = 0, Network = 1, Protocol = 4 };
  static constexpr uint16_t DefaultPort = 5222;
  static constexpr const char* DefaultResource = "Vantrel";

  Shared(kivo::network::communicator2& comm, Settings settings, kivo::string_ref parentLogTag);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  void registerWithServer();
  void unregisterFromServer();
  void reset(bool notify);

  State state() const noexcept { return state_; }
  State previousState() const noexcept { return previousState_; }
  ErrorKind errorKind() const noexcept { return errorKind_; }
  // The observer of state changes: called from a posted message (at most
  // one pending); it reads the state itself.
  void setStateCallback(kivo::callback<void()> cb);
  void setStateError(ErrorKind kind, kivo::string_ref text);

  void sendStanza(const kivo::xml::tree& stanza);
  void sendIq(kivo::auto_ptr<Iq> iq);
  void iqRead(const kivo::xml::tree& iq);
  int32_t pendingIqCount() const noexcept { return int32_t(pendingIqs_.size()); }

  // Services in the order they are offered requests.
  void addService(Service* service) { services_.push_back(service); }
  void removeService(Service* service);

  // The services every account has, and the Jingle service when one is
  // installed (it outlives this object or removes itself).
  Contacts& contacts() noexcept { return *contacts_; }
  Messaging& messaging() noexcept { return *messaging_; }
  Disco& disco() noexcept { return *disco_; }
  JingleService* jingle() const noexcept { return jingle_; }
  void setJingle(JingleService* jingle) noexcept { jingle_ = jingle; }

  // The presence store our own tuple goes into (none at first).
  void setPresence(PresenceStore* presence);
  PresenceStore* presence() const noexcept { return presenceLink_.linked(); }

  const kivo::shared_ptr<kivo::message::dispatcher>& dispatcher() const noexcept { return comm_.dispatcher(); }
  const Settings& settings() const noexcept { return settings_; }
  const kivo::string& logTag() const noexcept { return logTag_; }
  Jid boundJid;
  Stream& stream() noexcept { return stream_; }
  const kivo::array<kivo::network::address>& candidates() const noexcept { return candidates_; }
  // Tests and fuzzing: the login as on a fresh connection, without one (the
  // server's bytes come through stream().feed()).
  void openStreamForTest();
  // Tests: the state after a login as the given full JID, without a
  // connection; and a look at every stanza sendStanza lets through.
  void enterRegisteredForTest(kivo::string_ref jid);
  void setSentStanzaTapForTest(kivo::callback<void(const kivo::xml::tree&)> tap) { sentTap_ = std::move(tap); }

 private:
  class IqBind;
  class IqSession;

  void setState(State s);
  void stateEntered();
  void postState();
  void dnsSrvDone(kivo::auto_ptr<kivo::network::dns::request>, kivo::auto_ptr<kivo::array<kivo::network::dns::srv::record>>);
  void connConnect();
  void connStateChanged(int);
  void connStateChangedWhileRegistering();
  void connStateChangedWhileRegistered();
  void connStateChangedWhileUnregistering();
  void logConnection(kivo::string_ref what);
  void tryNextServer();
  void forgetLogin();
  void openStream();
  void onStanzaAvailable();
  void onStreamClosed();
  void armStanzaAvailable();
  void unexpected(const kivo::xml::tree& element);
  void tlsFeaturesRead(const kivo::xml::tree& e);
  void sasl1Read(const kivo::xml::tree& e);
  void mechanismsRead(const kivo::xml::tree& e);
  void authenticationRead(const kivo::xml::tree& e);
  void bindFeaturesRead(const kivo::xml::tree& e);
  void stanzaRead(const kivo::xml::tree& e);
  void startSession();
  void sessionEstablished();
  void logOut();
  void disconnectWhenWritten();
  bool fromRecipient(const Iq& iq, const kivo::xml::tree& response) const;
  void updateOwnPresence();

  kivo::network::communicator2& comm_;
  Settings settings_;
  kivo::string logTag_;
  State previousState_ = NotRegistered;
  State state_ = NotRegistered;
  ErrorKind errorKind_ = NoError;
  kivo::callback<void()> stateCallback_;
  kivo::message::holder stateNotification_;
  kivo::array<kivo::network::address> candidates_;
  kivo::handle2 dnsRequest_;
  kivo::network::connection2 connection_;
  Stream stream_;
  int32_t step_ = 0;
  bool encrypted_ = false;
  kivo::xml::tree savedFeatures_;
  kivo::auto_ptr<SaslMechanism> mechanism_;
  std::map<std::string, kivo::auto_ptr<Iq>> pendingIqs_;
  kivo::array<Service*> services_;
  kivo::callback<void(const kivo::xml::tree&)> sentTap_;
  PresenceStore::Observer presenceLink_;
  JingleService* jingle_ = nullptr;
  // Last: they use the members above while they are destroyed.
  kivo::auto_ptr<Disco> disco_;
  kivo::auto_ptr<Contacts> contacts_;
  kivo::auto_ptr<Messaging> messaging_;
};

// Replies to a request: a new "iq" from where the request went, to its
// sender, with its id; an error reply carries the condition of the index.
void makeResultReply(kivo::xml::tree& reply, const kivo::xml::tree& request, Shared& shared);
void makeErrorReply(kivo::xml::tree& reply, const kivo::xml::tree& request, int32_t condition, Shared& shared);

}  // namespace Xmpp
