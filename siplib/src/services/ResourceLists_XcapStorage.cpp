#include "ResourceLists_XcapStorage.h"

#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_net_http_auth.h"
#include "kivo_uri.h"

namespace ResourceLists {

using kivo::string;
using kivo::string_ref;
namespace http = kivo::network::http;

namespace {

const char kSafe[] = "-_.!~*'():@";

bool isSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (int32_t i = 0; kSafe[i]; ++i)
    if (kSafe[i] == c) return true;
  return false;
}

void appendPredicate(string& selector, string_ref attribute, const kivo::xml::tree& element) {
  selector.append("%5b@");
  selector.append(attribute);
  selector.append("=%22");
  appendPercentEncoded(selector, element.attributes[attribute].value.ref());
  selector.append("%22%5d");
}

}  // namespace

void appendPercentEncoded(string& out, string_ref text) {
  static const char hex[] = "0123456789ABCDEF";
  for (int32_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isSafe(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[uint8_t(c) >> 4]);
      out.push_back(hex[uint8_t(c) & 15]);
    }
  }
}

void appendNodeSelectorStep(string& selector, const kivo::xml::tree& element) {
  selector.push_back('/');
  const string_ref name(element.name);
  appendPercentEncoded(selector, name);
  if (name == string_ref("list"))
    appendPredicate(selector, "name", element);
  else if (name == string_ref("entry"))
    appendPredicate(selector, "uri", element);
  else if (name == string_ref("external"))
    appendPredicate(selector, "anchor", element);
  else if (name == string_ref("display-name"))
    selector.append("%5b1%5d");
}

void appendPositionalStep(string& selector, int32_t position) {
  kivo::append_formatted(selector, "/*%5b%{}%5d", position);
}

namespace Storage {

XcapSettings::~XcapSettings() {
  for (int32_t i = 0; i < password.size(); ++i) password[i] = ' ';
}

string_ref XcapRequest::kindName(int32_t kind) noexcept {
  switch (kind) {
    case Get: return "GET";
    case Put: return "PUT";
    case Delete: return "DELETE";
    default: return "!!!";
  }
}

XcapRequest XcapRequest::makeGet() { return XcapRequest(); }

XcapRequest XcapRequest::makePut(string_ref nodeSelector, string_ref contentType, string_ref body, string_ref query) {
  XcapRequest r;
  r.kind = Put;
  r.nodeSelector = nodeSelector;
  r.contentType = contentType;
  r.body = body;
  r.query = query;
  return r;
}

XcapRequest XcapRequest::makeDelete(string_ref nodeSelector, string_ref query) {
  XcapRequest r;
  r.kind = Delete;
  r.nodeSelector = nodeSelector;
  r.query = query;
  return r;
}

string_ref XcapStorage::stateName(int32_t state) noexcept {
  switch (state) {
    case Idle: return "Idle";
    case Busy: return "Busy";
    case Done: return "Done";
    default: return "!!!";
  }
}

XcapStorage::Exchange::~Exchange() = default;

XcapStorage::XcapStorage(kivo::network::communicator2& comm, string_ref accountId, const XcapSettings& settings,
                         string_ref ownerTag)
    : accountId_(accountId), settings_(settings), comm_(comm), stateMessage_(comm.dispatcher()) {
  tag_ = ownerTag;
  kivo::append_formatted(tag_, "RlXcapStorage[%{x}]", reinterpret_cast<uintptr_t>(this));
  request_.reset(new http::basic_request(comm_, options_, tag_.ref()));
  resetAuthenticator();
}

XcapStorage::~XcapStorage() {
  stateMessage_.reset();
  request_.reset();
}

void XcapStorage::resetAuthenticator() {
  // The credentials record blanks its copies when it lets them go.
  authenticator_.reset(new http::auth::digest::authenticator(
      http::auth::credentials(string_ref(), settings_.user.ref(), settings_.password.ref())));
}

bool XcapStorage::requestOpen() const {
  const int32_t s = request_->current_state();
  return s == http::basic_request::state::connecting || s == http::basic_request::state::connected;
}

void XcapStorage::setState(int32_t state) { changeState(state); }

void XcapStorage::changeState(int32_t state) {
  if (state == state_) return;
  state_ = state;
  stateMessage_.post();
  if (state_ == Done && result_ && !result_->response) resetAuthenticator();
}

void XcapStorage::end() {
  if (state_ != Done) changeState(Done);
}

string documentUrl(const XcapSettings& settings) {
  string url(settings.root);
  url.append("/");
  url.append(settings.auid);
  url.append("/users/");
  appendPercentEncoded(url, settings.xui.ref());
  url.append("/");
  url.append(settings.document);
  return url;
}

void XcapStorage::start(const XcapRequest& request) {
  current_ = request;
  url_ = documentUrl(settings_);
  if (!current_.nodeSelector.empty()) {
    url_.append("/~~");
    url_.append(current_.nodeSelector);
    if (!current_.query.empty()) {
      url_.append("?");
      url_.append(current_.query);
    }
  }
  if (current_.contentType.empty()) current_.body.clear();
  if (exchange_) {
    result_.reset(new Result);
    changeState(Busy);
    exchange_->send(*this, current_);
    return;
  }
  restart();
}

void XcapStorage::finish(kivo::auto_ptr<http::response> response) {
  if (state_ != Busy || !result_) return;
  result_->response = std::move(response);
  end();
}

void XcapStorage::restart() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("ResourceLists::Storage::XcapStorage::restart\nStarting XCAP request.");
    r.add_field("Account Id", accountId_.ref());
    r.add_field("Method", XcapRequest::kindName(current_.kind));
    string decoded;
    kivo::uri::percent_decode_append(decoded, url_.ref(), kivo::uri::unreserved_characters());
    r.add_field("Uri", decoded.ref());
    r.add_field("Content Type", current_.contentType.ref());
    if (!current_.body.empty()) r.add_field("Body", current_.body.ref());
  }
  if (!requestOpen()) request_->reset(options_);
  result_.reset(new Result);

  const string_ref method = XcapRequest::kindName(current_.kind);
  http::auth::digest::header::authorization_string authorization;
  http::url_parts parts;
  kivo::uri::parse_url(parts, url_.ref());
  string target(parts.path.ref());
  if (target.empty()) target = "/";
  if (!parts.query.empty()) {
    target.append("?");
    target.append(parts.query);
  }
  authenticator_->authorize(
      authorization, method, target.ref(),
      kivo::bytes_ref(reinterpret_cast<const uint8_t*>(current_.body.data()), current_.body.size()));

  kivo::array<kivo::string_pair> fields;
  if (!settings_.userAgent.empty()) fields.push_back(kivo::string_pair("User-Agent", settings_.userAgent.ref()));
  if (!authorization.value.empty()) fields.push_back(kivo::string_pair("Authorization", authorization.value.ref()));
  if (!current_.body.empty()) fields.push_back(kivo::string_pair("Content-Type", current_.contentType.ref()));
  fields.push_back(kivo::string_pair("Content-Length", kivo::convert::int_to_text(current_.body.size()).ref()));

  const bool started =
      request_->write_header(method, url_.ref(), fields, [this](http::basic_request&) { canWriteBody(); });
  changeState(started ? Busy : Done);
}

void XcapStorage::canWriteBody() {
  if (requestOpen()) {
    int written = 0;
    if (!current_.body.empty())
      written = request_->write_body(
          kivo::bytes_ref(reinterpret_cast<const uint8_t*>(current_.body.data()), current_.body.size()));
    if (written == current_.body.size() &&
        request_->end_body([this](http::basic_request&) { requestSent(); }))
      return;
  }
  end();
}

void XcapStorage::requestSent() {
  if (requestOpen() && request_->read_header([this](http::basic_request&) { headerRead(); })) return;
  end();
}

void XcapStorage::headerRead() {
  const int32_t s = request_->current_state();
  const bool open = requestOpen();
  if (open && request_->status_code() == string_ref("100")) {
    if (request_->read_header([this](http::basic_request&) { headerRead(); })) return;
    end();
    return;
  }
  if ((!open && s != http::basic_request::state::disconnected) || !request_->response().header_complete) {
    end();
    return;
  }
  kivo::auto_ptr<http::response> response(new http::response);
  response->version = request_->version();
  response->status_code = request_->status_code();
  response->reason = request_->reason();
  response->fields = request_->fields();
  response->body = request_->response().body;
  response->header_complete = true;
  result_->response = std::move(response);
  if (request_->status_code() != string_ref("401")) authenticator_->accepted();
  if (open) {
    canReadBody();
    return;
  }
  const bool complete =
      request_->body_complete() || http::headers::find(result_->response->fields, "Content-Length") ==
                                       result_->response->fields.count();
  finishResponse(complete);
}

void XcapStorage::canReadBody() {
  if (!result_ || !result_->response) {
    end();
    return;
  }
  http::response& response = *result_->response;
  if (requestOpen()) {
    uint8_t block[256];
    for (;;) {
      const int n = request_->read(kivo::array_ref<uint8_t>(block, int32_t(sizeof block)));
      if (n <= 0) break;
      if (int64_t(response.body.count()) + n > MaxResponseBytes) {
        // A document this size is no contact list: the exchange ends as an
        // error answer, so the owner gives the document up instead of
        // fetching it again and again.
        if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
          r.append_message("ResourceLists::Storage::XcapStorage::canReadBody\nXCAP response too large.");
          r.add_field("Account Id", accountId_.ref());
        }
        request_->drop_connection();
        response.status_code = "413";
        response.reason = "XCAP response too large";
        response.body.clear();
        end();
        return;
      }
      response.body.append(kivo::bytes_ref(block, n));
    }
    if (requestOpen() && !request_->body_complete()) {
      if (request_->notify_can_read([this](http::basic_request&) { canReadBody(); })) return;
    }
  }
  const bool open = requestOpen();
  const bool complete =
      open ? request_->body_complete()
           : request_->body_complete() ||
                 http::headers::find(response.fields, "Content-Length") == response.fields.count();
  finishResponse(complete);
}

void XcapStorage::logResponse(bool complete) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("ResourceLists::Storage::XcapStorage::canReadBody\nReceived XCAP response.");
    r.add_field("Account Id", accountId_.ref());
    r.add_field("Body Complete", complete ? "Yes" : "No");
    string text;
    const http::response& response = *result_->response;
    kivo::append_formatted(text, "%{} %{} %{}\n", response.version, response.status_code, response.reason);
    http::headers::write_masked(response.fields, text, "\n");
    text.append("\n");
    text.append(string_ref(reinterpret_cast<const char*>(response.body.data()), response.body.count()));
    r.add_field("Response", text.ref());
  }
}

void XcapStorage::finishResponse(bool complete) {
  logResponse(complete);
  if (!complete) {
    result_->response.reset();
  } else if (unauthorizedTryAuthenticate(*result_->response)) {
    restart();
    return;
  }
  end();
}

bool XcapStorage::unauthorizedTryAuthenticate(const http::response& response) {
  if (response.status_code != string_ref("401")) return false;
  const int32_t i = http::headers::find(response.fields, "WWW-Authenticate");
  const bool again = i < response.fields.count() && authenticator_->take_challenge(response.fields[i].value.ref());
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message(again ? string_ref("ResourceLists::Storage::XcapStorage::unauthorizedTryAuthenticate\n"
                                        "Going to authenticate XCAP request.")
                           : string_ref("ResourceLists::Storage::XcapStorage::unauthorizedTryAuthenticate\n"
                                        "XCAP request authentication failed."));
    r.add_field("Account Id", accountId_.ref());
  }
  return again;
}

}  // namespace Storage
}  // namespace ResourceLists
