#include "MsrpCore.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_socket.h"

namespace Msrp::Core {

using connection_state = kivo::network::connection2::state;
using connection_reason = kivo::network::connection2::reason;

string_ref Shared::stateName(int32_t s) {
  switch (s) {
    case NotConnected: return "Not Connected";
    case Connecting: return "Connecting";
    case ConnectingPause: return "Connecting Pause";
    case Connected: return "Connected";
    case Disconnecting: return "Disconnecting";
    case Error: return "Error";
    default: return "!!!!";
  }
}

Shared::Observer::Observer(Shared& shared) : shared_(&shared) {
  shared.addReference();
  shared.observers_.push_back(this);
}

Shared::Observer::~Observer() {
  shared_->removeObserver(this);
  shared_->releaseReference();
}

Shared::Shared(kivo::network::communicator2& comm, const RelaySettings& settings, string_ref logName)
    : comm_(comm),
      settings_(settings),
      connection_(comm, 0),
      sessionNotification_(comm.dispatcher()),
      retryTimer_(comm.dispatcher()) {
  logName_ = logName;
  kivo::convert::object_tag(logName_, "MsrpUserAgent", uint64_t(reinterpret_cast<uintptr_t>(this)));
  if (!settings_.relays.empty()) remote_ = kivo::network::address::from_string(settings_.relays[0].Address, DefaultPort);
  lastError_.domain = &kivo::generic_error::domain();
  notifyObserversSessionStateChanged();
}

Shared::~Shared() {
  sessionNotification_.reset();
  retryTimer_.cancel_all();
  connection_.close();
}

void Shared::releaseReference() {
  if (--references_ == 0) delete this;
}

template <class F>
void Shared::forEachObserver(F f) {
  for (int32_t i = observers_.size() - 1; i >= 0; --i) {
    if (i >= observers_.size()) continue;
    f(*observers_[i]);
  }
}

void Shared::add(PrivateSession* session) {
  sessions_.push_back(session);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::Shared::add");
    r.append_message("\nSession added.");
    r.add_field("Current Session Count", sessions_.size());
  }
  sessionNotification_.post();
}

void Shared::remove(PrivateSession* session) {
  for (int32_t i = sessions_.size() - 1; i >= 0; --i)
    if (sessions_[i] == session) sessions_.erase(i);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::Shared::remove");
    r.append_message("\nSession removed.");
    r.add_field("Current Session Count", sessions_.size());
  }
  sessionNotification_.post();
}

void Shared::removeObserver(Observer* observer) {
  for (int32_t i = observers_.size() - 1; i >= 0; --i)
    if (observers_[i] == observer) observers_.erase(i);
}

kivo::auto_ptr<Request> Shared::newRequest(string_ref method) {
  kivo::auto_ptr<Request> r = Request::create();
  r->method = method;
  r->transactionId = newTransactionId();
  return r;
}

void Shared::notifyObserversSessionStateChanged() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry)
    r.append_message("Msrp::Core::Shared::notifyObserversSessionStateChanged");
  sessionNotification_.set(kivo::make_fun_message(KIVO_HERE, [this] { notifyObserversSessionStateChanged(); }));
  forEachObserver([](Observer& o) {
    if (o.onSessionStateChanged) o.onSessionStateChanged();
  });
}

void Shared::connConnect() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::Shared::connConnect");
    r.add_field("Remote Host", remote_.to_string());
  }
  if (settings_.relays.empty()) {
    setState(Error);
    return;
  }
  setState(Connecting);
  kivo::network::stream_socket_options options;
  // TLS checks the relay's chain and host name through the communicator.
  options.protocol = settings_.relays[0].UseTls ? kivo::network::stream_protocol::tls : kivo::network::stream_protocol::tcp;
  // Each frame is written whole and the sender waits for its answers: a
  // frame held back behind an unacknowledged one would wait for the
  // relay's delayed acknowledgement (up to 40 ms) with the window stalled.
  options.no_delay = true;
  connection_.set_state_callback(kivo::callback<void(int)>(this, &Shared::connStateChanged));
  connection_.connect(kivo::network::address(), remote_, options);
  connStateChanged(0);
}

void Shared::logConnection() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::Shared::connStateChanged");
    r.add_field("Remote Host", remote_.to_string());
    r.add_field("State", connection_state::name(connection_.current_state()));
    const bool down = connection_.current_state() == connection_state::not_connected;
    r.add_field("Not Connected Reason", down ? connection_reason::name(connection_.current_reason()) : string_ref("-"));
    kivo::error_stack errors;
    connection_.errors(errors);
    r.add_field("Error", down && connection_.current_reason() == connection_reason::error ? errors.to_string() : string("-"));
  }
}

void Shared::connStateChanged(int) {
  connection_.set_state_callback(kivo::callback<void(int)>(this, &Shared::connStateChanged));
  logConnection();
  const bool down = connection_.current_state() == connection_state::not_connected;
  switch (state_) {
    case Connecting: connStateChangedWhileConnecting(); break;
    case Connected:
      if (down) {
        setState(NotConnected);
        if (!sessions_.empty()) connConnect();
      }
      break;
    case Disconnecting:
      if (down) {
        if (connection_.current_reason() != connection_reason::disconnected)
          setStateError({kivo::generic_error::subcomponent_failure, &kivo::generic_error::domain()}, KIVO_HERE,
                        "Connection failure.");
        else
          setState(NotConnected);
      }
      break;
    default: break;
  }
}

void Shared::connStateChangedWhileConnecting() {
  switch (connection_.current_state()) {
    case connection_state::connected:
      if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
        r.append_message("\nConnected.");
        r.add_field("Remote Host", remote_.to_string());
      }
      setState(Connected);
      return;
    case connection_state::not_connected: {
      kivo::error_stack errors;
      connection_.errors(errors);
      if (connection_.current_reason() == connection_reason::error &&
          errors.contains({kivo::network::socket_error::cannot_connect, &kivo::network::socket_error::domain()})) {
        if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry)
          r.append_message("\nGoing to try again in a while.");
        setState(ConnectingPause);
        connection_.close();
        retryTimer_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { connConnect(); }), RetryDelayMs);
        return;
      }
      setStateError({kivo::generic_error::subcomponent_failure, &kivo::generic_error::domain()}, KIVO_HERE,
                    "Connection failure.");
      return;
    }
    default: return;
  }
}

void Shared::dropTraffic() {
  connection_.close();
  queue_.clear();
  output_.clear();
  input_.clear();
}

void Shared::setState(State next) {
  if (next == state_) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::Shared::setState");
    r.add_field("Current State", stateName(state_));
    r.add_field("Next State", stateName(next));
  }
  forEachObserver([](Observer& o) {
    if (o.onLeavingState) o.onLeavingState();
  });
  state_ = next;
  if (next == NotConnected || next == Error) {
    dropTraffic();
  } else if (next == Connected) {
    connCanRead(0);
    if (!output_.empty()) connCanWrite(0);
  }
  forEachObserver([](Observer& o) {
    if (o.onEnteredState) o.onEnteredState();
  });
}

void Shared::setStateError(const kivo::error_code& code, const kivo::location& at, string_ref text) {
  if (state_ == Error) return;
  lastError_.code = code.value;
  lastError_.domain = code.domain;
  lastError_.location = at;
  lastError_.note = text;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::Shared::setStateError");
    string e;
    code.domain->format(e, code.value);
    if (!text.empty()) {
      e.append(": ");
      e.append(text);
    }
    r.add_field("Error", e);
  }
  setState(Error);
}

void Shared::reset() {
  connection_.close();
  lastError_ = kivo::error_entry();
  lastError_.domain = &kivo::generic_error::domain();
  state_ = NotConnected;
  queue_.clear();
  output_.clear();
  input_.clear();
  retryTimer_.cancel_all();
  forEachObserver([](Observer& o) {
    if (o.onReset) o.onReset();
  });
  for (PrivateSession* s : sessions_)
    if (s->state() != Session::Error) {
      connConnect();
      break;
    }
}

void Shared::closeIdle() {
  setState(Disconnecting);
  if (connection_.current_state() == connection_state::connected) connection_.disconnect();
  else connStateChanged(0);
}

void Shared::enqueue(kivo::auto_ptr<Message> message) {
  if (state_ != Connected) return;
  queue_.push_back(std::move(message));
  if (queue_.size() == 1) {
    formatPacket();
    connCanWrite(0);
  }
}

void Shared::formatPacket() {
  const Message& m = *queue_.front();
  formatFrame(m, output_);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::Shared::formatPacket");
    r.append_message("\nWriting packet.\n");
    string text;
    formatFrameForLog(m, text);
    r.append_message(text);
  }
}

void Shared::connCanWrite(int) {
  while (state_ == Connected && !output_.empty()) {
    const int n = connection_.write(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(output_.data()),
                                                                    output_.size()));
    if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
      r.append_message("Msrp::Core::Shared::connCanWrite");
      r.add_field("Wrote", int32_t(n));
    }
    if (n <= 0) {
      connection_.notify_can_write(kivo::callback<void(int)>(this, &Shared::connCanWrite));
      return;
    }
    output_.erase(0, n);
    if (!output_.empty()) continue;
    queue_.pop_front();
    if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
      r.append_message("\nWrote a complete message.");
      r.add_field("Message Queue Size", int32_t(queue_.size()));
    }
    if (queue_.empty()) return;
    formatPacket();
  }
}

void Shared::connCanRead(int) {
  if (reading_) return;
  reading_ = true;
  // A read takes up to a window's worth of chunks at a time.
  constexpr int32_t ReadBytes = 65536;
  while (state_ == Connected) {
    const int32_t had = input_.size();
    input_.resize(had + ReadBytes);
    const int n =
        connection_.read(kivo::array_ref<uint8_t>(reinterpret_cast<uint8_t*>(const_cast<char*>(input_.data())) + had, ReadBytes));
    input_.resize(had + (n > 0 ? n : 0));
    if (n <= 0) break;
    parsePacket();
  }
  reading_ = false;
  if (state_ == Connected) connection_.notify_can_read(kivo::callback<void(int)>(this, &Shared::connCanRead));
}

void Shared::parsePacket() {
  const State before = state_;
  const FramingResult result = readFrames(input_, FrameSink([this, before](string_ref frame, kivo::auto_ptr<Message> m) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
      r.append_message("Msrp::Core::Shared::parsePacket");
      r.append_message("\nReceived packet.\n");
      string text;
      receivedFrameForLog(frame, text);
      r.append_message(text);
    }
    string_ref reason;
    if (!m) reason = "The packet is ill-formed.";
    else if (!dispatch(m)) reason = "No local session matches the To-Path.";
    if (!reason.empty()) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
        r.append_message("\nIgnoring received packet.");
        r.add_field("Reason", reason);
      }
    }
    // The buffers were emptied when the connection left its state.
    return state_ == before;
  }));
  if (result == FramingResult::NotMsrp || result == FramingResult::TooLarge)
    setStateError({Error::Domain::ProtocolViolation, &Error::Domain::instance()}, KIVO_HERE, framingErrorText(result));
}

bool Shared::dispatch(kivo::auto_ptr<Message>& message) {
  if (message->toPath.size() == 1) {
    for (int32_t i = sessions_.size() - 1; i >= 0; --i) {
      if (sessions_[i]->ownUri().equals(message->toPath[0])) {
        sessions_[i]->receive(std::move(message));
        return true;
      }
    }
  }
  const Request* r = message->asRequest();
  if (r && r->method == string_ref("SEND") && r->failureReport != No) {
    kivo::auto_ptr<Response> answer = Response::create();
    answer->toPath = r->fromPath;
    answer->fromPath = r->toPath;
    answer->transactionId = r->transactionId;
    answer->messageId = r->messageId;
    answer->statusCode = "481";
    answer->comment = statusComment(SessionDoesNotExist);
    enqueue(std::move(answer));
  }
  return false;
}

}  // namespace Msrp::Core
