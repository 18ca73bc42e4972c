#include "Broadsoft_Xsi_Shared.h"

#include "Broadsoft_Xsi_EventChannel.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_log_text.h"
#include "kivo_memory.h"
#include "kivo_net_communicator2.h"
#include "kivo_uri.h"

namespace Broadsoft::Xsi {

using kivo::string;
using kivo::string_ref;
namespace http = kivo::network::http;

namespace {

void blankSettingsText(string& s) noexcept {
  if (!s.empty()) kivo::secure_wipe(s.data(), size_t(s.size()));
  s.clear();
}

}  // namespace

Settings& Settings::operator=(const Settings& o) {
  if (this != &o) {
    blankSettingsText(password);
    serverUrl = o.serverUrl;
    userId = o.userId;
    password = o.password;
    userAgent = o.userAgent;
    maxConnections = o.maxConnections;
    readAvailableUsers = o.readAvailableUsers;
  }
  return *this;
}

Settings& Settings::operator=(Settings&& o) noexcept {
  if (this != &o) {
    blankSettingsText(password);
    serverUrl = static_cast<string&&>(o.serverUrl);
    userId = static_cast<string&&>(o.userId);
    password = static_cast<string&&>(o.password);
    userAgent = static_cast<string&&>(o.userAgent);
    maxConnections = o.maxConnections;
    readAvailableUsers = o.readAvailableUsers;
  }
  return *this;
}

Settings::~Settings() { blankSettingsText(password); }

namespace Hidden {

bool Action::succeeded() const noexcept {
  return !responseStatusCode.empty() && responseStatusCode[0] == '2';
}

// ---------------------------------------------------------------- requests

ActionRequest::ActionRequest(kivo::auto_ptr<Action> a, Shared::Completion c,
                             const kivo::shared_ptr<kivo::message::dispatcher>& route)
    : action(std::move(a)), completion(std::move(c)), source(route) {}

void ActionRequest::complete() {
  if (!action && !completion) return;
  source.post(kivo::make_fun_message(
      KIVO_HERE,
      [callback = std::move(completion), done = std::move(action)]() mutable { callback(std::move(done)); }));
}

// ---------------------------------------------------------------- the layer

struct Shared::Connection {
  http::client_options options;
  kivo::auto_ptr<http::client> client;
  int32_t state = http::client::state::ready;
  kivo::weak_ptr<ActionRequest> bound;
};

Shared::Shared(string_ref label, kivo::network::communicator2& communicator, const Settings& settings)
    : communicator_(&communicator), settings_(settings), source_(communicator.dispatcher()) {
  label_.assign(label);
  kivo::convert::format_number(label_, "BroadsoftXsi", uint64_t(reinterpret_cast<uintptr_t>(this)));
  eventChannel_.reset(new EventChannel(*this, settings_));
}

Shared::~Shared() {
  source_.cancel_all();
  eventChannel_.reset();
  connections_.clear();
  queue_.clear();
}

http::client_options Shared::baseClientOptions(const Settings& settings) {
  http::client_options o;
  o.max_redirects = 5;
  // A 302 keeps PUT and POST (as 301, 307 and 308 do); a 303 turns them into GET.
  o.post_to_get_on_302 = false;
  // Basic only where TLS hides the password; Digest on both.
  o.auth.methods = http::auth_settings::basic_tls | http::auth_settings::digest;
  o.auth.user = settings.userId;
  o.auth.password = settings.password;
  return o;
}

http::client_options Shared::actionClientOptions() const {
  http::client_options o = baseClientOptions(settings_);
  if (!settings_.userAgent.empty()) http::headers::set(o.headers, "User-Agent", settings_.userAgent.ref());
  return o;
}

string Shared::userPath(string_ref suffix) const {
  string path("/com.broadsoft.xsi-actions/v2.0/user/");
  // The characters a path segment may hold besides letters and digits.
  kivo::uri::escape_options segment;
  segment.safe_characters = "-._~!$&'()*+,;=:@";
  kivo::uri::percent_encode_append(path, settings_.userId.ref(), segment);
  path.append(suffix);
  return path;
}

bool Shared::actionsPath(string& out, string_ref location) {
  if (location.empty() || location[0] != '/') return false;
  int32_t segmentStart = 1;
  for (int32_t i = 0; i <= location.count(); ++i) {
    const char c = i < location.count() ? location[i] : '/';
    if (c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '?' || c == '#') return false;
    if (c != '/') continue;
    if (i > 0 && location.sub(segmentStart, i - segmentStart) == string_ref("..")) return false;
    segmentStart = i + 1;
  }
  out.assign("/com.broadsoft.xsi-actions");
  out.append(location);
  return true;
}

Shared::Request Shared::queueAction(kivo::auto_ptr<Action> action, Completion completion) {
  Action* a = action.get();
  Request request = kivo::make_shared<ActionRequest>(std::move(action), std::move(completion), source_.route());
  if (a) a->requestLink = request;
  queue_.push_back(kivo::weak_ptr<ActionRequest>(request));
  postStartAction();
  return request;
}

void Shared::postStartAction() {
  source_.post(kivo::make_fun_message(KIVO_HERE, [this] { startAction(); }));
}

void Shared::startAction() {
  for (int32_t i = queue_.size(); i-- > 0;)
    if (queue_[i].expired()) queue_.erase(i);
  if (queue_.empty()) return;

  Connection* connection = nullptr;
  for (auto& c : connections_)
    if (c->state != http::client::state::busy) {
      connection = c.get();
      break;
    }
  if (!connection) {
    if (connections_.size() >= settings_.maxConnections) return;
    kivo::auto_ptr<Connection> made(new Connection);
    made->options = actionClientOptions();
    made->client.reset(new http::client(*communicator_, made->options, label_.ref()));
    connection = made.get();
    connections_.push_back(std::move(made));
  }

  Request request = queue_[0].lock();
  queue_.erase(0);
  if (!request->action) {
    request->complete();
    if (!queue_.empty()) postStartAction();
    return;
  }
  connection->bound = request;
  if (connection->client->current_state() == http::client::state::error)
    connection->client->assign_options(connection->options);

  Action& action = *request->action;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, label_); r.entry) {
    r.append_message("Broadsoft::Xsi::Hidden::Shared::startAction");
    string detail;
    kivo::append_formatted(detail, "%{} %{}\n", action.method, action.path);
    http::headers::write_masked(action.headers, detail, "\n");
    detail.append('\n');
    detail.append(kivo::as_text(action.body.ref()));
    r.append_message("\n");
    r.append_message(detail.ref());
  }

  string url(settings_.serverUrl);
  url.append(action.path.ref());
  Connection* c = connection;
  const bool started = connection->client->start(
      action.method.ref(), url.ref(), action.headers, http::request_body(kivo::array<uint8_t>(action.body)),
      http::response_destination(), kivo::make_fun_message(KIVO_HERE, [this, c] { actionDone(*c); }));
  // A started exchange may already have failed inside start(); its
  // completion is on its way, so the connection counts as busy until then.
  connection->state = started ? http::client::state::busy : connection->client->current_state();
  if (!started) {
    connection->state = http::client::state::error;
    connection->bound.reset();
    request->complete();
    if (!queue_.empty()) postStartAction();
  }
}

void Shared::actionDone(Connection& connection) {
  http::client& client = *connection.client;
  connection.state = client.current_state();
  Request request = connection.bound.lock();
  connection.bound.reset();

  if (auto r = kivo::incident::report::debug(KIVO_HERE, label_); r.entry) {
    r.append_message("Broadsoft::Xsi::Hidden::Shared::actionDone");
    r.add_field("Request Status", request ? "Active" : "Canceled");
    r.add_field("Http Client State", http::client::state::name(connection.state));
    if (connection.state == http::client::state::done) {
      const http::basic_request& response = client.request();
      string detail;
      kivo::append_formatted(detail, "%{} %{} %{}\n", response.version(), response.status_code(), response.reason());
      http::headers::write_masked(response.fields(), detail, "\n");
      detail.append('\n');
      detail.append(kivo::as_text(client.response_body().ref()));
      r.append_message("\n");
      r.append_message(kivo::printable_text(detail.ref()).ref());
    } else if (connection.state == http::client::state::error) {
      r.add_field("Http Client Error", client.errors().to_string().ref());
    }
  }

  if (request) {
    Action* action = request->action.get();
    if (action && connection.state == http::client::state::done) {
      const http::basic_request& response = client.request();
      action->responseVersion = response.version();
      action->responseStatusCode = response.status_code();
      action->responsePhrase = response.reason();
      action->responseHeaders = response.fields();
      action->responseBody = client.response_body();
    }
    request->complete();
  }
  if (!queue_.empty()) postStartAction();
}

}  // namespace Hidden
}  // namespace Broadsoft::Xsi
