#pragma once
// The XSI action layer of one account: a first-in first-out queue of
// actions (one HTTP request and its response each) run over a small pool of
// HTTP connections to the XSI server. Completions always come back later,
// as messages on the engine loop, and never once the requester has dropped
// its request. Everything runs on the communicator's loop; the reference
// count is a plain counter.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_net_http_client.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::network {
class communicator2;
}

namespace Broadsoft::Xsi {

// The account's XSI settings; the password is blanked before a copy lets
// it go.
struct Settings {
  kivo::string serverUrl;
  kivo::string userId;
  kivo::string password;
  kivo::string userAgent;
  int32_t maxConnections = 5;
  bool readAvailableUsers = true;

  Settings() = default;
  Settings(const Settings&) = default;
  Settings(Settings&&) noexcept = default;
  Settings& operator=(const Settings& o);
  Settings& operator=(Settings&& o) noexcept;
  ~Settings();
};

namespace Hidden {

class ActionRequest;
class EventChannel;
class Shared;

// One XSI exchange: what the service asks for and what the server answered.
struct Action {
  kivo::string method;
  kivo::string path;
  kivo::array<kivo::string_pair> headers;
  kivo::array<uint8_t> body;

  kivo::string responseVersion;
  kivo::string responseStatusCode;  // empty when no response came
  kivo::string responsePhrase;
  kivo::array<kivo::string_pair> responseHeaders;
  kivo::array<uint8_t> responseBody;

  // The request that carried this action.
  kivo::weak_ptr<ActionRequest> requestLink;

  // True when the status code is present and begins with "2".
  bool succeeded() const noexcept;
};

class Shared {
 public:
  using Completion = kivo::callback<void(kivo::auto_ptr<Action>)>;

  using ActionRequest = Hidden::ActionRequest;
  using Request = kivo::shared_ptr<ActionRequest>;

  Shared(kivo::string_ref label, kivo::network::communicator2& communicator, const Settings& settings);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  // Never blocks, never completes before it returns.
  Request queueAction(kivo::auto_ptr<Action> action, Completion completion);
  kivo::message::source& getMessageSource() noexcept { return source_; }
  const Settings& settings() const noexcept { return settings_; }
  const kivo::string& label() const noexcept { return label_; }
  kivo::network::communicator2& communicator() const noexcept { return *communicator_; }

  // "/com.broadsoft.xsi-actions/v2.0/user/<userId>" followed by the suffix;
  // the user id is one path segment, percent-encoded where it holds bytes a
  // segment may not (so it cannot climb out of the user's tree).
  kivo::string userPath(kivo::string_ref suffix) const;
  // "/com.broadsoft.xsi-actions" followed by a location path that the
  // server handed out; false (and nothing written) when the path is not an
  // absolute path of plain segments (no CR, LF, NUL, blank, "?", "#" or
  // ".." segment).
  static bool actionsPath(kivo::string& out, kivo::string_ref location);

  void addRef() noexcept { ++references_; }
  void release() noexcept {
    if (--references_ == 0) delete this;
  }

  // Redirects and authentication shared by every client of the layer.
  static kivo::network::http::client_options baseClientOptions(const Settings& settings);
  // The HTTP options of every action connection.
  kivo::network::http::client_options actionClientOptions() const;
  // Connections opened so far (never more than maxConnections).
  int32_t connectionCount() const noexcept { return connections_.size(); }
  EventChannel& eventChannel() noexcept { return *eventChannel_; }

 private:
  struct Connection;
  void startAction();
  void postStartAction();
  void actionDone(Connection& connection);

  kivo::string label_;
  kivo::network::communicator2* communicator_;
  Settings settings_;
  kivo::array<kivo::weak_ptr<ActionRequest>> queue_;
  kivo::array<kivo::auto_ptr<Connection>> connections_;
  kivo::message::source source_;
  kivo::auto_ptr<EventChannel> eventChannel_;
  int32_t references_ = 0;
};

// One queued action; the strong reference the service holds is the only
// one. Dropping it withdraws the pending completion and destroys the action
// and the callback.
class ActionRequest {
 public:
  ActionRequest(kivo::auto_ptr<Action> a, Shared::Completion c,
                const kivo::shared_ptr<kivo::message::dispatcher>& route);
  ActionRequest(const ActionRequest&) = delete;
  ActionRequest& operator=(const ActionRequest&) = delete;

  // Posts the callback with the action; runs at most once.
  void complete();

  kivo::auto_ptr<Action> action;
  Shared::Completion completion;
  kivo::message::source source;
};

// A counted reference to the layer.
class SharedRef {
 public:
  SharedRef() noexcept = default;
  explicit SharedRef(Shared* s) noexcept : p_(s) {
    if (p_) p_->addRef();
  }
  SharedRef(const SharedRef& o) noexcept : SharedRef(o.p_) {}
  SharedRef& operator=(const SharedRef& o) noexcept {
    SharedRef copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~SharedRef() {
    if (p_) p_->release();
  }
  Shared* operator->() const noexcept { return p_; }
  Shared& operator*() const noexcept { return *p_; }
  Shared* get() const noexcept { return p_; }

 private:
  Shared* p_ = nullptr;
};

// Whether an action came back in answer to this request.
inline bool belongsTo(const Action& a, const Shared::Request& r) noexcept {
  return r && a.requestLink.control() == r.control();
}

}  // namespace Hidden
}  // namespace Broadsoft::Xsi
