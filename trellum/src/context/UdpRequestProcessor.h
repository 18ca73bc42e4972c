#pragma once
// Request/response exchanges over one connected UDP socket to one server,
// made reliable by retransmission. The user supplies the packets (their
// request id and bytes) and a parser of received datagrams; a response
// belongs to the pending request with the same id. The link reconnects by
// itself; a request is sent at most six times (0, 0.5, 1.5, 3, 5 and 7.5 s
// after the first attempt) and fails 10.5 s after it.
#include <cstdint>
#include <memory>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_net_address.h"
#include "kivo_net_communicator2.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace Softphone::UdpClient {

class AbstractPacket {
 public:
  virtual ~AbstractPacket();
  virtual const kivo::string& requestId() const = 0;
  virtual kivo::string serialize() const = 0;
};

class LinkBase {
 public:
  struct State {
    enum Type : int32_t { Disabled = 0, Connecting = 1, Up = 2 };
    // "!INVALID!", "Connecting", "Up".
    static kivo::string_ref name(int32_t state) noexcept;
  };
  // Datagrams longer than this are dropped (and counted).
  static constexpr int32_t max_datagram = 2047;
  static constexpr uint32_t reconnect_delay_ms = 2000;

  LinkBase(kivo::network::communicator2& communicator, bool enabled, const kivo::network::address& remote);
  virtual ~LinkBase();
  LinkBase(const LinkBase&) = delete;
  LinkBase& operator=(const LinkBase&) = delete;

  void setEnabled(bool enabled);
  // True when the whole datagram went to the socket.
  bool sendPacket(const AbstractPacket& packet);
  void addStateObserver(const void* key, kivo::callback<void(State::Type)> observer);
  void removeStateObserver(const void* key);
  void addPendingRequest(const kivo::string& requestId, kivo::callback<void(const AbstractPacket&)> receiver);
  void removePendingRequest(const kivo::string& requestId);

  // One datagram from the server: parsed and handed to the pending request
  // of its id (what the socket reader does for each datagram it takes).
  void receive(kivo::array_const_ref<char> datagram);

  State::Type state() const noexcept { return state_; }
  // Datagrams dropped for being longer than max_datagram.
  int64_t oversizeDatagrams() const noexcept { return oversize_; }

 protected:
  // The packet in a datagram, or null when it is not a valid one.
  virtual kivo::auto_ptr<AbstractPacket> parse(kivo::array_const_ref<char> datagram) = 0;

 private:
  struct Observer {
    const void* key;
    kivo::callback<void(State::Type)> callback;
  };
  struct Pending {
    kivo::string id;
    kivo::callback<void(const AbstractPacket&)> receiver;
  };

  void reconnect();
  void scheduleReconnect();
  void onConnect(int socket);
  void onDataReceived(int socket);
  void setState(State::Type s);
  void closeSocket();

  kivo::array<Observer> observers_;
  kivo::array<Pending> pending_;
  State::Type state_ = State::Disabled;
  kivo::network::communicator2* communicator_;
  kivo::network::address remote_;
  int socket_ = -1;
  uint32_t reconnectTimer_ = 0;
  bool enabled_;
  int64_t oversize_ = 0;
  kivo::array<uint8_t> buffer_;  // one whole datagram
  // Lets a callback destroy the link while it is being notified.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Parser: a type with
//   static kivo::auto_ptr<AbstractPacket> parse(kivo::array_const_ref<char>)
template <class Parser>
class Link final : public LinkBase {
 public:
  using LinkBase::LinkBase;

 protected:
  kivo::auto_ptr<AbstractPacket> parse(kivo::array_const_ref<char> datagram) override {
    return Parser::parse(datagram);
  }
};

class RequestProcessor {
 public:
  static constexpr int32_t max_attempts = 6;
  static constexpr uint32_t resend_step_ms = 500;

  RequestProcessor(kivo::shared_ptr<LinkBase> link, kivo::auto_ptr<AbstractPacket> request);
  ~RequestProcessor();
  RequestProcessor(const RequestProcessor&) = delete;
  RequestProcessor& operator=(const RequestProcessor&) = delete;

  // Sends now (when attempts remain) and arms the next attempt; after the
  // last one, posts the failure completion once.
  void sendAttempt();

  // Called once, with the request id and the response, or null on failure.
  kivo::one_shot_callback<void(kivo::string, const AbstractPacket*)> completion;

  int32_t attempts() const noexcept { return attempts_; }

 private:
  void onLinkStateChanged(LinkBase::State::Type state);
  void onResponse(const AbstractPacket& packet);

  int32_t attempts_ = 0;
  uint32_t resendTimer_ = 0;
  bool failurePosted_ = false;
  kivo::auto_ptr<AbstractPacket> request_;
  kivo::shared_ptr<LinkBase> link_;
};

}  // namespace Softphone::UdpClient
