#pragma once
// The MSRP core: one TCP or TLS connection to the first relay shared by the
// sessions on it (Shared), MSRP sessions that authenticate at their relays
// and exchange chunks with a peer (Session), and the account's entry point
// that creates sessions and decides about sharing (UserAgent). Everything
// runs on the thread of the communicator's loop; notifications are one-shot
// message holders that their users re-arm.
#include <cstdint>
#include <deque>

#include "MsrpMessage.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_net_connection2.h"
#include "kivo_protected_bytes.h"

namespace kivo::network {
class communicator2;
namespace http::auth::digest {
class authenticator;
}
}  // namespace kivo::network
namespace kivo::xml {
struct tree;
}

namespace Msrp::Core {

struct Relay {
  bool UseTls = false;
  string Address;  // host, IPv4 or [IPv6], optionally ":port" (2855 by default)
  string UserName;
  kivo::protected_bytes Password;
};

struct RelaySettings {
  kivo::array<Relay> relays;  // authenticated in this order; the first is connected to
  bool EnableConnectionSharing = false;
};

class PrivateSession;

class Shared {
 public:
  enum State : int32_t { NotConnected = 0, Connecting = 1, ConnectingPause = 2, Connected = 3, Disconnecting = 4, Error = 5 };
  static string_ref stateName(int32_t state);
  static constexpr uint32_t RetryDelayMs = 3000;

  // A party that follows the connection; holds a reference while it lives.
  // Callbacks run from the last observer to the first.
  class Observer {
   public:
    explicit Observer(Shared& shared);
    ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    Shared& shared() const { return *shared_; }

    kivo::callback<void()> onReset;
    kivo::callback<void()> onLeavingState;
    kivo::callback<void()> onEnteredState;
    kivo::callback<void()> onSessionStateChanged;

   private:
    Shared* shared_;
  };

  Shared(kivo::network::communicator2& comm, const RelaySettings& settings, string_ref logName);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  void addReference() { ++references_; }
  void releaseReference();

  void add(PrivateSession* session);
  void remove(PrivateSession* session);
  void removeObserver(Observer* observer);
  const kivo::array<PrivateSession*>& sessions() const { return sessions_; }

  kivo::auto_ptr<Request> newRequest(string_ref method);
  void enqueue(kivo::auto_ptr<Message> message);

  void connConnect();
  void setState(State state);
  void setStateError(const kivo::error_code& code, const kivo::location& at, string_ref text);
  // The user agent's maintenance: back to NotConnected without notices,
  // then a new connection when a session still wants one.
  void reset();
  // The user agent's idle close: Disconnecting and a graceful shutdown.
  void closeIdle();
  void postSessionNotification() { sessionNotification_.post(); }

  State state() const { return state_; }
  const kivo::error_entry& lastError() const { return lastError_; }
  const RelaySettings& relaySettings() const { return settings_; }
  const kivo::network::address& remoteAddress() const { return remote_; }
  bool localAddress(kivo::network::address& out) const { return connection_.local_address(out); }
  const string& logName() const { return logName_; }
  kivo::network::communicator2& communicator() const { return comm_; }
  // Bytes written or queued for writing, for tests and logs.
  int32_t queuedMessages() const { return int32_t(queue_.size()); }

  // The frame reader on the input buffer (public for the fuzz target).
  void parsePacket();
  string& inputBuffer() { return input_; }

 private:
  ~Shared();
  template <class F>
  void forEachObserver(F f);
  void connStateChanged(int);
  void connStateChangedWhileConnecting();
  void connCanRead(int);
  void connCanWrite(int);
  void formatPacket();
  bool dispatch(kivo::auto_ptr<Message>& message);
  void notifyObserversSessionStateChanged();
  void dropTraffic();
  void logConnection();

  int32_t references_ = 0;
  kivo::network::communicator2& comm_;
  string logName_;
  RelaySettings settings_;
  kivo::network::address remote_;
  kivo::network::connection2 connection_;
  kivo::error_entry lastError_;
  State state_ = NotConnected;
  kivo::message::holder sessionNotification_;
  kivo::array<PrivateSession*> sessions_;
  kivo::array<Observer*> observers_;
  std::deque<kivo::auto_ptr<Message>> queue_;
  string output_;
  string input_;
  kivo::message::source retryTimer_;
  bool reading_ = false;
};

struct TransactionResult {
  string transactionId;  // empty for a REPORT
  string messageId;
  string statusNamespace;
  string statusCode;
  string comment;
  int64_t offset = 0;
  int64_t length = 0;
};

class Session {
 public:
  enum ErrorCode : int32_t { None = 0, Unauthorized = 1, ProtocolError = 2, NotConnected = 3 };
  enum State : int32_t { Initializing = 0, Ready = 1, Listening = 2, Connecting = 3, Established = 4, Error = 5 };
  static string_ref errorName(int32_t code);
  static string_ref stateName(int32_t state);

  virtual ~Session();
  virtual void connect(const Path& remotePath) = 0;
  virtual void listen(const Path& remotePath) = 0;
  // Success report 0 asks the peer for a REPORT, 1 does not.
  virtual string send(const Chunk& chunk, ReportMode successReport) = 0;
  virtual kivo::auto_ptr<Chunk> nextReceivedChunk() = 0;
  virtual kivo::auto_ptr<TransactionResult> nextTransactionResult() = 0;
  virtual void abortIncomingMessage(string_ref messageId) = 0;

  State state() const { return state_; }
  ErrorCode errorCode() const { return errorCode_; }
  const Uri& ownUri() const { return ownUri_; }
  const Path& localPath() const { return localPath_; }
  const Path& remotePath() const { return remotePath_; }

  kivo::array<kivo::mime::content_type> acceptTypes;  // "*" matches any type or subtype
  kivo::message::holder onStateChanged;
  kivo::message::holder onLocalPathChanged;
  kivo::message::holder onIncoming;

 protected:
  explicit Session(const kivo::shared_ptr<kivo::message::dispatcher>& route);
  State state_ = Initializing;
  ErrorCode errorCode_ = None;
  Uri ownUri_;
  Path localPath_;
  Path remotePath_;
};

class PrivateSession final : public Session {
 public:
  explicit PrivateSession(Shared& shared);
  ~PrivateSession() override;

  void connect(const Path& remotePath) override;
  void listen(const Path& remotePath) override;
  string send(const Chunk& chunk, ReportMode successReport) override;
  kivo::auto_ptr<Chunk> nextReceivedChunk() override;
  kivo::auto_ptr<TransactionResult> nextTransactionResult() override;
  void abortIncomingMessage(string_ref messageId) override;

  // Driven by the shared connection.
  void receive(kivo::auto_ptr<Message> message);
  void sharedEnteredState();
  void setState(State state);
  void setStateError(ErrorCode code, string_ref text);
  const string& logName() const { return logName_; }
  Shared& shared() const { return observer_.shared(); }
  int32_t refreshInterval() const { return refreshInterval_; }

 private:
  void startAuthentication();
  void resetAuthentication();
  void prepareDigest(int32_t relay);
  void sendAuth();
  void authResponse(const Response& response);
  void sendRead(const Request& request);
  void reportRead(const Request& request);
  void responseRead(const Response& response);
  void initialSendAnswer(kivo::auto_ptr<Message> message);
  void respond(const Request& request, int32_t code);
  void report(const Request& request, int32_t code);
  void fillPaths(Message& message) const;
  bool acceptsType(const kivo::mime::content_type& type) const;
  void pushResult(kivo::auto_ptr<TransactionResult> result);

  Shared::Observer observer_;
  string logName_;
  Path collectedUsePath_;
  Path relayPath_;
  int32_t refreshInterval_ = 300;
  int32_t relaysDone_ = 0;
  kivo::auto_ptr<kivo::network::http::auth::digest::authenticator> digest_;
  kivo::message::source refreshTimer_;
  string pendingAuth_;
  string initialTransaction_;
  string initialMessageId_;
  std::deque<kivo::auto_ptr<Chunk>> chunks_;
  std::deque<kivo::auto_ptr<TransactionResult>> results_;
  kivo::array<string> aborted_;  // sorted
};

class UserAgent {
 public:
  static constexpr uint32_t IdleCloseMs = 60000;

  UserAgent(kivo::network::communicator2& comm, RelaySettings settings, string_ref logName);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  kivo::auto_ptr<Session> createSession();
  Shared::State state() const;
  void maintain();
  void dumpSettings(kivo::xml::tree& element) const;
  int32_t connectionCount() const { return connections_.size(); }

  kivo::message::holder connectionNotification;  // posted when a connection entered a new state

 private:
  struct ConnectionInfo;
  kivo::network::communicator2& comm_;
  RelaySettings settings_;
  string logName_;
  kivo::array<ConnectionInfo*> connections_;
};

}  // namespace Msrp::Core
