// MSRP sessions: binding to the peer, chunks and reports, and the
// authentication at the relays (RFC 4976) that gives the local path.
#include <algorithm>

#include "MsrpCore.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_http_auth.h"
#include "kivo_str.h"

namespace Msrp::Core {

namespace digest = kivo::network::http::auth::digest;

namespace {


bool wildcardOrEqual(string_ref pattern, string_ref value) {
  return pattern == string_ref("*") || kivo::str::equal_ignoring_case(pattern, value);
}

// The byte range of a result: offset and length when the range is usable.
void rangeOf(const ByteRange& r, int64_t& offset, int64_t& length) {
  offset = length = 0;
  if (r.start > 0 && r.end >= r.start - 1) {
    offset = r.start - 1;
    length = r.end - r.start + 1;
  }
}

}  // namespace

string_ref Session::errorName(int32_t code) {
  switch (code) {
    case None: return "None";
    case Unauthorized: return "Unauthorized";
    case ProtocolError: return "Protocol Error";
    case NotConnected: return "Not Connected";
    default: return "!!!!";
  }
}

string_ref Session::stateName(int32_t s) {
  switch (s) {
    case Initializing: return "Initializing";
    case Ready: return "Ready";
    case Listening: return "Listening";
    case Connecting: return "Connecting";
    case Established: return "Established";
    case Error: return "Error";
    default: return "!!!!";
  }
}

Session::Session(const kivo::shared_ptr<kivo::message::dispatcher>& route)
    : onStateChanged(route), onLocalPathChanged(route), onIncoming(route) {}

Session::~Session() = default;

PrivateSession::PrivateSession(Shared& shared)
    : Session(shared.communicator().dispatcher()), observer_(shared), refreshTimer_(shared.communicator().dispatcher()) {
  logName_ = shared.logName();
  kivo::convert::object_tag(logName_, "MsrpSession", uint64_t(reinterpret_cast<uintptr_t>(this)));
  const auto& relays = shared.relaySettings().relays;
  ownUri_.scheme = !relays.empty() && relays[0].UseTls ? "msrps" : "msrp";
  ownUri_.sessionId = newSessionId();
  ownUri_.transport = "tcp";
  observer_.onEnteredState = kivo::callback<void()>(this, &PrivateSession::sharedEnteredState);
  shared.add(this);
  shared.postSessionNotification();
  sharedEnteredState();
}

PrivateSession::~PrivateSession() {
  refreshTimer_.cancel_all();
  shared().remove(this);
}

void PrivateSession::sharedEnteredState() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::PrivateSession::sharedEnteredState");
    r.add_field("Session Id", ownUri_.sessionId);
    r.add_field("Session State", stateName(state_));
    r.add_field("Shared State", Shared::stateName(shared().state()));
  }
  const bool connected = shared().state() == Shared::Connected;
  switch (state_) {
    case Initializing:
      if (connected) {
        kivo::network::address local;
        shared().localAddress(local);
        ownUri_.authority.reset();
        ownUri_.authority.ipv4 = local.ipv4;
        ownUri_.authority.ipv6 = local.ipv6;
        ownUri_.authority.host = local.host;
        ownUri_.authority.port = local.port;
        startAuthentication();
      } else {
        pendingAuth_.clear();
        resetAuthentication();
      }
      break;
    case Ready:
    case Listening:
    case Connecting:
    case Established:
      if (!connected) setStateError(NotConnected, "");
      break;
    default: break;
  }
}

void PrivateSession::setState(State next) {
  if (next == state_) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::PrivateSession::setState");
    r.add_field("Session Id", ownUri_.sessionId);
    r.add_field("Current State", stateName(state_));
    r.add_field("Next State", stateName(next));
  }
  state_ = next;
  onStateChanged.post();
  shared().postSessionNotification();
}

void PrivateSession::setStateError(ErrorCode code, string_ref text) {
  if (errorCode_ == None) errorCode_ = code;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message("Msrp::Core::PrivateSession::setStateError");
    r.add_field("Session Id", ownUri_.sessionId);
    r.add_field("Error", errorName(errorCode_));
    r.add_field("Details", text.empty() ? string_ref("-") : text);
  }
  setState(Error);
}

void PrivateSession::connect(const Path& remotePath) {
  if (shared().state() != Shared::Connected) {
    setStateError(NotConnected, "");
    return;
  }
  setState(Connecting);
  remotePath_ = remotePath;
  kivo::auto_ptr<Request> send = shared().newRequest("SEND");
  fillPaths(*send);
  send->messageId = newMessageId();
  send->continuation = Complete;
  send->byteRange = {1, 0, 0};
  send->successReport = Yes;
  send->failureReport = Yes;
  initialTransaction_ = send->transactionId;
  initialMessageId_ = send->messageId;
  shared().enqueue(std::move(send));
}

void PrivateSession::listen(const Path& remotePath) {
  if (shared().state() != Shared::Connected) {
    setStateError(NotConnected, "");
    return;
  }
  setState(Listening);
  remotePath_ = remotePath;
}

void PrivateSession::fillPaths(Message& m) const {
  m.fromPath.push_back(ownUri_);
  Path to;
  for (int32_t i = localPath_.size() - 2; i >= 0; --i) to.push_back(localPath_[i]);
  for (const Uri& u : remotePath_) to.push_back(u);
  if (m.asResponse()) {
    if (to.empty()) to.push_back(Uri());
    to.resize(1);
  }
  m.toPath = std::move(to);
}

string PrivateSession::send(const Chunk& chunk, ReportMode successReport) {
  const int64_t length = chunk.body.size();
  kivo::auto_ptr<Request> r = shared().newRequest("SEND");
  fillPaths(*r);
  r->messageId = chunk.messageId;
  r->continuation = chunk.continuation;
  r->contentType = chunk.contentType;
  r->contentDisposition = chunk.contentDisposition;
  r->body = chunk.body;
  r->byteRange.start = chunk.offset + 1;
  r->byteRange.end = length > 2048 ? -1 : chunk.offset + length;
  r->byteRange.total = chunk.continuation == Complete && chunk.total < 0 ? chunk.offset + length : chunk.total;
  r->successReport = successReport;
  string id = r->transactionId;
  shared().enqueue(std::move(r));
  return id;
}

kivo::auto_ptr<Chunk> PrivateSession::nextReceivedChunk() {
  if (chunks_.empty()) return {};
  kivo::auto_ptr<Chunk> c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

kivo::auto_ptr<TransactionResult> PrivateSession::nextTransactionResult() {
  if (results_.empty()) return {};
  kivo::auto_ptr<TransactionResult> r = std::move(results_.front());
  results_.pop_front();
  return r;
}

void PrivateSession::abortIncomingMessage(string_ref messageId) {
  auto less = [](const string& a, const string& b) { return a < b; };
  const string id(messageId);
  const string* at = std::lower_bound(aborted_.begin(), aborted_.end(), id, less);
  if (at != aborted_.end() && *at == id) return;
  aborted_.insert(int32_t(at - aborted_.begin()), id);
}

void PrivateSession::receive(kivo::auto_ptr<Message> message) {
  const Response* response = message->asResponse();
  // AUTH answers count in every state but Error: a refresh may run while
  // the session is Ready or Connecting.
  if (response && !pendingAuth_.empty() && response->transactionId == pendingAuth_) {
    if (state_ != Error) authResponse(*response);
    return;
  }
  switch (state_) {
    case Listening:
    case Established:
      if (response) responseRead(*response);
      else if (message->asRequest()->method == string_ref("SEND")) sendRead(*message->asRequest());
      else if (message->asRequest()->method == string_ref("REPORT")) reportRead(*message->asRequest());
      break;
    case Connecting: initialSendAnswer(std::move(message)); break;
    default: break;
  }
}

void PrivateSession::initialSendAnswer(kivo::auto_ptr<Message> message) {
  if (const Response* response = message->asResponse()) {
    if (initialTransaction_.empty() || response->transactionId != initialTransaction_) return;
    initialTransaction_.clear();
    int32_t code = 0;
    if (!parseStatusCode(response->statusCode, code) || code != Ok) {
      setStateError(ProtocolError, "Unexpected response code.");
      return;
    }
    if (initialMessageId_.empty()) setState(Established);
    return;
  }
  const Request& request = *message->asRequest();
  if (request.messageId != initialMessageId_) return;
  string_ref failure;
  string ns, code, comment;
  int32_t value = 0;
  if (request.method != string_ref("REPORT")) failure = "Unexpected request method.";
  else if (!parseStatusHeader(request.headers, ns, code, comment)) failure = "Missing or ill-formed Status header";
  else if (ns != string_ref("000") || !parseStatusCode(code, value) || value != Ok)
    failure = "Unexpected Status header value.";
  initialMessageId_.clear();
  if (!failure.empty()) {
    setStateError(ProtocolError, failure);
    return;
  }
  if (initialTransaction_.empty()) setState(Established);
}

bool PrivateSession::acceptsType(const kivo::mime::content_type& type) const {
  for (int32_t i = acceptTypes.size() - 1; i >= 0; --i)
    if (wildcardOrEqual(acceptTypes[i].type, type.type) && wildcardOrEqual(acceptTypes[i].subtype, type.subtype))
      return true;
  return false;
}

void PrivateSession::sendRead(const Request& request) {
  if (state_ == Listening) setState(Established);
  string_ref refusal;
  int32_t code = 0;
  if (!request.body.empty() && !acceptsType(request.contentType)) {
    refusal = "Unexpected content type.";
    code = UnknownContentType;
  } else {
    auto less = [](const string& a, const string& b) { return a < b; };
    if (std::binary_search(aborted_.begin(), aborted_.end(), request.messageId, less)) {
      refusal = "Message has been aborted on local side.";
      code = Abort;
    }
  }
  if (code) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
      r.append_message("Msrp::Core::PrivateSession::sendRead");
      r.append_message("\nRejecting the received message.");
      r.add_field("Session Id", ownUri_.sessionId);
      r.add_field("Reason", refusal);
      string t;
      request.contentType.format_media_type(t);
      r.add_field("Content Type", t);
    }
    if (request.failureReport != No) {
      respond(request, code);
      report(request, code);
    }
    return;
  }
  respond(request, Ok);
  if (request.successReport == Yes) report(request, Ok);
  kivo::auto_ptr<Chunk> chunk(new Chunk);
  chunk->messageId = request.messageId;
  chunk->contentType = request.contentType;
  chunk->contentDisposition = request.contentDisposition;
  chunk->body = request.body;
  chunk->continuation = request.continuation;
  if (request.byteRange.absent()) {
    // No Byte-Range: RFC 4975's default "1-*/*".
    chunk->offset = 0;
    chunk->total = -1;
  } else {
    chunk->offset = request.byteRange.start - 1;
    chunk->total = request.byteRange.total;
  }
  const int64_t actual = chunk->offset + chunk->body.size();
  if (chunk->continuation == Complete && chunk->total >= 0 && actual != chunk->total) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
      r.append_message("Msrp::Core::PrivateSession::sendRead");
      r.append_message("\nActual size of the received message doesn't match the advertised size.");
      r.add_field("Session Id", ownUri_.sessionId);
      r.add_field("Advertised Size", chunk->total);
      r.add_field("Actual Size", actual);
    }
  }
  chunks_.push_back(std::move(chunk));
  onIncoming.post();
}

void PrivateSession::reportRead(const Request& request) {
  string_ref failure;
  kivo::auto_ptr<TransactionResult> result(new TransactionResult);
  if (request.messageId.empty()) failure = "Missing Message-ID header.";
  else if (!parseStatusHeader(request.headers, result->statusNamespace, result->statusCode, result->comment))
    failure = "Missing or ill-formed Status header.";
  if (!failure.empty()) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
      r.append_message("Msrp::Core::PrivateSession::reportRead");
      r.append_message("\nIgnoring received REPORT request.");
      r.add_field("Session Id", ownUri_.sessionId);
      r.add_field("Reason", failure);
    }
    return;
  }
  result->messageId = request.messageId;
  rangeOf(request.byteRange, result->offset, result->length);
  pushResult(std::move(result));
}

void PrivateSession::responseRead(const Response& response) {
  kivo::auto_ptr<TransactionResult> result(new TransactionResult);
  result->transactionId = response.transactionId;
  result->messageId = response.messageId;
  result->statusNamespace = "000";
  result->statusCode = response.statusCode;
  result->comment = response.comment;
  rangeOf(response.byteRange, result->offset, result->length);
  pushResult(std::move(result));
}

void PrivateSession::pushResult(kivo::auto_ptr<TransactionResult> result) {
  results_.push_back(std::move(result));
  onIncoming.post();
}

void PrivateSession::respond(const Request& request, int32_t code) {
  kivo::auto_ptr<Response> r = Response::create();
  fillPaths(*r);
  r->transactionId = request.transactionId;
  r->messageId = request.messageId;
  r->statusCode.clear();
  r->statusCode.append(string_ref(std::to_string(code).c_str()));
  r->comment = statusComment(code);
  shared().enqueue(std::move(r));
}

void PrivateSession::report(const Request& request, int32_t code) {
  kivo::auto_ptr<Request> r = shared().newRequest("REPORT");
  fillPaths(*r);
  setStatusHeader(r->headers, code);
  r->messageId = request.messageId;
  // A SEND without a Byte-Range covers "1-*/*".
  const ByteRange& in = request.byteRange;
  r->byteRange.start = in.absent() ? 1 : in.start;
  r->byteRange.end = r->byteRange.start + request.body.size() - 1;
  r->byteRange.total = in.absent() ? -1 : in.total;
  shared().enqueue(std::move(r));
}

// ---- relay authentication

void PrivateSession::resetAuthentication() {
  refreshTimer_.cancel_all();
  digest_.reset();
  refreshInterval_ = 300;
  relaysDone_ = 0;
  collectedUsePath_.clear();
}

void PrivateSession::startAuthentication() {
  resetAuthentication();
  prepareDigest(0);
  sendAuth();
}

void PrivateSession::prepareDigest(int32_t index) {
  const auto& relays = shared().relaySettings().relays;
  if (index >= relays.size()) return;
  const Relay& relay = relays[index];
  string password;
  {
    kivo::protected_bytes::access a(relay.Password);
    password.assign(string_ref(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().count()));
  }
  kivo::network::http::auth::credentials c(string_ref(), relay.UserName, password);
  digest_.reset(new digest::authenticator(c));
  // The temporary copies are overwritten before they are released.
  password.assign(password.size(), ' ');
  c.password.assign(c.password.size(), ' ');
  c.user.assign(c.user.size(), ' ');
}

void PrivateSession::sendAuth() {
  if (relaysDone_ >= shared().relaySettings().relays.size()) return;
  kivo::auto_ptr<Request> r = shared().newRequest("AUTH");
  pendingAuth_ = r->transactionId;
  r->byteRange = {1, 0, 0};
  r->fromPath.push_back(ownUri_);
  r->toPath = collectedUsePath_;
  if (relaysDone_ < relayPath_.size()) {
    r->toPath.push_back(relayPath_[relaysDone_]);
  } else {
    const Relay& relay = shared().relaySettings().relays[relaysDone_];
    Uri u;
    u.scheme = relay.UseTls ? "msrps" : "msrp";
    u.authority = kivo::network::address::from_string(relay.Address, DefaultPort);
    u.transport = "tcp";
    r->toPath.push_back(u);
  }
  digest::header::authorization_parts parts;
  const string uri = r->toPath.back().toString();
  if (digest_) digest_->authorize(parts, "AUTH", uri, kivo::bytes_ref());
  if (!parts.response.empty()) {
    string v("Digest username=");
    v.append(parts.username);
    v.append(", realm=");
    v.append(parts.realm);
    v.append(", nonce=");
    v.append(parts.nonce);
    // RFC 2617 credentials carry the digest URI; relays refuse them without.
    if (!parts.uri.empty()) {
      v.append(", uri=");
      v.append(parts.uri);
    }
    v.append(", response=");
    v.append(parts.response);
    if (!parts.algorithm.empty()) {
      v.append(", algorithm=");
      v.append(parts.algorithm);
    }
    v.append(", cnonce=");
    v.append(parts.cnonce);
    if (!parts.opaque.empty()) {
      v.append(", opaque=");
      v.append(parts.opaque);
    }
    v.append(", qop=");
    v.append(parts.qop);
    if (!parts.nc.empty()) {
      v.append(", nc=");
      v.append(parts.nc);
    }
    setHeader(r->headers, "Authorization", v);
  }
  shared().enqueue(std::move(r));
}

void PrivateSession::authResponse(const Response& response) {
  pendingAuth_.clear();
  int32_t code = 0;
  if (!parseStatusCode(response.statusCode, code)) code = 0;
  if (code == Ok) {
    collectedUsePath_.clear();
    const int32_t i = findHeader(response.headers, "Use-Path");
    if (i == response.headers.size() || !parsePath(response.headers[i].value, collectedUsePath_)) {
      setStateError(ProtocolError, "Missing Use-Path header.");
      return;
    }
    int32_t expires = 300;
    if (!kivo::convert::parse_int32(expires, headerValue(response.headers, "Expires"))) expires = 300;
    refreshInterval_ = std::min(refreshInterval_, expires);
    if (refreshInterval_ <= 60) refreshInterval_ = 60;
    ++relaysDone_;
    if (relaysDone_ < shared().relaySettings().relays.size()) {
      prepareDigest(relaysDone_);
      sendAuth();
      return;
    }
    relayPath_ = collectedUsePath_;
    Path local;
    for (int32_t k = collectedUsePath_.size() - 1; k >= 0; --k) local.push_back(collectedUsePath_[k]);
    local.push_back(ownUri_);
    const bool changed = !pathsEqual(local, localPath_);
    localPath_ = std::move(local);
    refreshTimer_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { startAuthentication(); }),
                               uint32_t(refreshInterval_ - 30) * 1000u);
    if (state_ == Initializing) setState(Ready);
    else if (changed) onLocalPathChanged.post();
    return;
  }
  if (code == StatusCode::Unauthorized) {
    const string challenge = headerValue(response.headers, "WWW-Authenticate");
    if (challenge.empty()) {
      setStateError(ProtocolError, "Missing WWW-Authenticate header.");
      return;
    }
    int32_t end = 0;
    while (end < challenge.size() && challenge[end] != ' ' && challenge[end] != '\t' && challenge[end] != ',') ++end;
    if (!kivo::str::equal_ignoring_case(challenge.ref().first(end), "Digest")) {
      setStateError(ProtocolError, "Unsupported authentication method.");
      return;
    }
    if (digest_ && digest_->take_challenge(challenge)) sendAuth();
    else setStateError(Unauthorized, "");
    return;
  }
  setStateError(ProtocolError, "Unexpected response code.");
}

}  // namespace Msrp::Core
