// The SIP call: construction, states and notices, the initial INVITE and
// its responses, offer/answer after it, requests in the dialog, the 2xx
// retransmission until the ACK and the end of the call.
#include "Sip_Call.h"

#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_mime_multipart.h"
#include "kivo_mime_type.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_random_uniform.h"
#include "kivo_sdp.h"

namespace Sip {

using kivo::auto_ptr;
using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;
namespace sip_error = kivo::network::sip::error;

namespace {

bool starts_with(string_ref text, const char* prefix) { return text.view().starts_with(prefix); }

string_ref code_of(const tree& response) { return text::attr(response, "code"); }

template <class F>
auto_ptr<kivo::message> fun(F&& f) {
  return kivo::make_fun_message(KIVO_HERE, std::forward<F>(f));
}

void crlf_to_lf(string& text) {
  string out;
  const std::string_view v = text.view();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') continue;
    out.append(v[i]);
  }
  text = std::move(out);
}

void set_sdp_body(tree& message, const kivo::sdp::session_description& sdp) {
  message["Headers"]["Content-Type"].attributes.set("type", "application/sdp");
  message["Body"].data = kivo::stable_string(string_ref(kivo::sdp::to_text(sdp)));
}

bool has_body(const tree& message) {
  const tree* body = message.find("Body");
  return body && !body->data.empty();
}

void add_token_once(tree& headers, const char* list, const char* token) {
  tree& l = headers[list];
  for (const auto& c : l.children)
    if (kivo::equals_ignore_case(c->name, token)) return;
  l.add(token);
}

// A whole message as text for an error or a log, with any SDES key and
// credential masked.
string message_text(const Shared& shared, const tree& message) {
  layer::message::writer_options options;
  options.unescaped_hash_in_user =
      shared.getSettings().Optional.TransportLayer.MessageFormat.IsUserUnreservedOverride.Hash ? 1 : 0;
  string out;
  layer::message::write_message(out, message, &options);
  out = layer::message::mask_secrets(out);
  crlf_to_lf(out);
  return out;
}

// Retry-After of a 500 that asks for a resend within 30 seconds.
bool acceptable_retry(const tree& response, int32_t& seconds) {
  return code_of(response) == string_ref("500") && retryAfterSeconds(response, seconds) && seconds >= 0 &&
         seconds <= 30;
}

}  // namespace

// ---- names and the error family

string_ref Call::stateName(int32_t s) noexcept {
  static const char* const names[] = {"Trying",     "Ringing",         "Established",
                                      "Terminated", "Unauthorized",    "CalledPartyBusy",
                                      "RedirectedToAlternativeService", "Error"};
  return s >= 0 && s < 8 ? string_ref(names[s]) : string_ref("!!!");
}

string_ref Call::inviteStateName(int32_t s) noexcept {
  static const char* const names[] = {"Idle", "Offering", "ForcingTheirOffer", "BeingOffered", "BeingForcedToOffer"};
  return s >= 0 && s < 5 ? string_ref(names[s]) : string_ref("!!!");
}

string_ref Call::ErrorDomain::name() const { return "SIP-CALL"; }

void Call::ErrorDomain::describe(int32_t code, string& out) const {
  out.append(code == OurOfferRejected ? string_ref("Our Offer Rejected") : string_ref("!!!"));
}

const Call::ErrorDomain& Call::errorDomain() noexcept {
  static const ErrorDomain domain;
  return domain;
}

Call::Parameters::Parameters() = default;
Call::Parameters::~Parameters() = default;
Call::ReceivedSdp::ReceivedSdp() = default;
Call::ReceivedSdp::~ReceivedSdp() = default;
Call::Negotiation::Negotiation() = default;
Call::Negotiation::~Negotiation() = default;
Call::Transfer::Transfer() = default;
Call::Transfer::~Transfer() = default;

// ---- shared helpers of calls and incoming calls

void Call::disableSdesIfNecessary(Sdp& sdp, const Shared& shared, string_ref logTag) {
  if (shared.getSettings().Optional.EnableSdesOverUnencryptedChannel || shared.usesEncryptedChannel()) return;
  int32_t disabled = 0;
  for (int32_t i = sdp.media.size() - 1; i >= 0; --i) {
    auto& media = sdp.media[i];
    if (!media || media->attributes.cryptos.empty()) continue;
    media->line.port = "0";
    ++disabled;
  }
  if (disabled == 0) return;
  if (auto r = kivo::incident::report::warning(KIVO_HERE, string(logTag)); r.entry) {
    string event("\nDisabled ");
    event.append(kivo::convert::int_to_text(disabled));
    event.append(" \"secure\" media stream(s).");
    r.append_message("Sip::Call::disableSdesIfNecessary");
    r.append_message(event);
    r.add_field("Reason", "The media encryption keys were transmitted over an unencrypted channel.");
  }
}

string Call::lastPartOfType(const kivo::mime::multipart& parts, string_ref type, string_ref subtype) {
  for (int32_t i = parts.parts.size() - 1; i >= 0; --i) {
    const auto& part = *parts.parts[i];
    for (const auto& h : part.headers) {
      kivo::mime::content_type partType;
      if (!kivo::equals_ignore_case(h->name, "Content-Type") || !partType.parse(h->value)) continue;
      if (kivo::equals_ignore_case(partType.type, type) && kivo::equals_ignore_case(partType.subtype, subtype))
        return string(string_ref(reinterpret_cast<const char*>(part.body.data()), part.body.size()));
    }
  }
  return string();
}

bool Call::readSdp(const tree& message, const Shared& shared, string_ref logTag, ReceivedSdp& out) {
  const tree& headers = message["Headers"];
  const tree& contentType = headers["Content-Type"];
  kivo::mime::content_type type;
  string text;
  if (type.parse(text::attr(contentType, "type"))) {
    if (kivo::equals_ignore_case(type.type, "application") && kivo::equals_ignore_case(type.subtype, "sdp")) {
      text = string(message["Body"].data);
    } else if (kivo::equals_ignore_case(type.type, "multipart")) {
      kivo::mime::multipart parts;
      const string_ref boundary = layer::message::parameter_value(contentType, "boundary");
      const string_ref body = message["Body"].data;
      if (!boundary.empty() && parts.parse(kivo::as_bytes(body), boundary))
        text = lastPartOfType(parts, "application", "sdp");
    }
  }
  auto sdp = auto_ptr<Sdp>(new Sdp);
  if (text.empty() || !kivo::sdp::parse(*sdp, text)) return false;
  disableSdesIfNecessary(*sdp, shared, logTag);
  out.headers = headers;
  out.headers.name = kivo::stable_string(string_ref("Headers"));
  out.sdp = std::move(sdp);
  return true;
}

auto_ptr<tree> Call::createResponse(Shared& shared, string_ref code, string_ref phrase, const tree& request) {
  auto response = shared.createServerResponse(code, phrase, request);
  const Settings::Options& o = shared.getSettings().Optional;
  if (text::attr(request, "method") == string_ref("INVITE")) {
    tree& headers = (*response)["Headers"];
    if (o.EnableEarlySessionUpdates) {
      add_token_once(headers, "Allow-List", "UPDATE");
      add_token_once(headers, "Supported-List", "100rel");
    }
    if (o.EnableBroadsoftRemoteControl && (starts_with(code, "1") || starts_with(code, "2"))) {
      tree& events = headers["Allow-Events-List"];
      events.add("talk");
      events.add("hold");
    }
  }
  return response;
}

string Call::unusableSdpText(const tree& message) {
  if (!has_body(message)) return string("Their answer is missing SDP body.");
  string out("Their answer contains ill-formed SDP body:\n");
  out.append(message["Body"].data);
  out = layer::message::mask_secrets(out);
  crlf_to_lf(out);
  return out;
}

// ---- construction

void Call::initialize(string_ref correlation) {
  shared->addReference();
  ++shared->activeCallCount;
  observer.onNetworkParametersChanged = [this] { networkParametersChanged(); };
  string prefix(correlation);
  prefix.append(shared->correlationId());
  logTag = text::identityName(prefix, "SipCall", this);
  const auto route = shared->dispatcher();
  negotiation.ackTimeout.reset(new kivo::message::source(route));
  negotiation.retransmission.reset(new kivo::message::source(route));
  negotiation.retrySource.reset(new kivo::message::source(route));
  negotiation.theirOfferChanged.reset(new kivo::message::holder(route));
  negotiation.offerCompleted.reset(new kivo::message::holder(route));
  info.source.reset(new kivo::message::source(route));
  transfer.transferOffered.reset(new kivo::message::holder(route));
  transfer.timer.reset(new kivo::message::source(route));
  notify.source.reset(new kivo::message::source(route));
}

Call::Call(Shared& s, auto_ptr<Parameters> p, string_ref correlation, TransferContext context)
    : shared(&s),
      observer(s),
      stateChanged(s.dispatcher()),
      remoteControlHoldRequest(s.dispatcher()),
      remoteControlUnholdRequest(s.dispatcher()),
      parameters(std::move(p)),
      transferContext(std::move(context)),
      remoteContactChanged(s.dispatcher()),
      messageSource(s.dispatcher()) {
  initialize(correlation);
  record("Sip::Call::Call");
  negotiation.inviteState = parameters->offer ? Offering : ForcingTheirOffer;
  if (parameters->offer) disableSdesIfNecessary(*parameters->offer, *shared, logTag);
  createDialog();
}

Call::Call(Shared& s, auto_ptr<Dialog> d, auto_ptr<ReceivedSdp> theirOffer, OwnedTree our200, const tree& invite,
           string_ref correlation)
    : shared(&s),
      observer(s),
      stateChanged(s.dispatcher()),
      remoteControlHoldRequest(s.dispatcher()),
      remoteControlUnholdRequest(s.dispatcher()),
      remoteContactChanged(s.dispatcher()),
      messageSource(s.dispatcher()) {
  initialize(correlation);
  record("Sip::Call::Call");
  const bool offered = bool(theirOffer);
  state_ = offered ? Established : Trying;
  negotiation.inviteState = offered ? BeingOffered : Offering;
  negotiation.our2xx = std::move(our200);
  negotiation.theirOffer = std::move(theirOffer);
  dialog = std::move(d);
  callId_ = shared->dialogCallId(*dialog);
  shared->getRemoteIds(remoteIds, invite, shared->sipScheme(), true);
  shared->getRemoteContactForIncomingCall(remoteContact, invite);
  saveHeaders(invite["Headers"]);
  dialog->closingRequest = createBYE();
  dialog->notifyServerRequest(fun([this] { serverRequestHandler(); }));
  respStartRetransmission();
}

Call::~Call() {
  record("Sip::Call::~Call");
  if ((state_ == Trying || state_ == Ringing) && pendingInvite) {
    Shared::DialogCreationHandle* h = pendingInvite.get();
    h->reason = Reason();
    h->warning = warning;
  }
  // Destroying the handle abandons the INVITE with the reason and warning
  // stored in it: a CANCEL once a provisional response has come.
  pendingInvite.reset();
  messageSource.cancel_all();
  negotiation.reinviteId.reset();
  infoHolders.clear();
  notifyHolders.clear();
  transfer.timer.reset();
  transfer.referId.reset();
  transfer.completion = TransferDone();
  transfer.pendingRefer.reset();
  transfer.transferOffered.reset();
  info.source.reset();
  notify.source.reset();
  dialog.reset();
  if (handle) handle->call = nullptr;
  --shared->activeCallCount;
  Shared* s = shared;
  // The sources and holders are destroyed with the members; the context
  // outlives them because its last reference goes after them.
  negotiation.ackTimeout.reset();
  negotiation.retransmission.reset();
  negotiation.retrySource.reset();
  negotiation.theirOfferChanged.reset();
  negotiation.offerCompleted.reset();
  stateChanged.reset();
  remoteContactChanged.reset();
  remoteControlHoldRequest.reset();
  remoteControlUnholdRequest.reset();
  observer.onNetworkParametersChanged.reset();
  s->releaseReference();
}

void Call::end(auto_ptr<Call> call, const Warning& w) {
  if (!call) return;
  call->record("Sip::Call::end");
  call->endDialog(w);
  call.reset();
}

void Call::endDialog(const Warning& w) {
  record("Sip::Call::endDialog");
  warning = w;
  if (dialog) dialog->closingRequest = createBYE();
}

void Call::discard(auto_ptr<Call> call) {
  if (!call) return;
  call->record("Sip::Call::discard");
  if (call->dialog) call->dialog->closingRequest.reset();
  call.reset();
}

// ---- bookkeeping

void Call::record(const char* method) { recentCalls[recentCount++ % 128] = method; }

void Call::log(string_ref method, string_ref event, std::initializer_list<std::pair<const char*, string_ref>> fields) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag); r.entry) {
    r.append_message(method);
    r.append_message(event);
    for (const auto& f : fields) r.add_field(f.first, layer::message::mask_secrets(f.second));
  }
}

void Call::setState(State next) {
  record("Sip::Call::setState");
  if (next == state_) return;
  record("Sip::Call::leavingState");
  log("Sip::Call::setState", "", {{"Old State", stateName(state_)}, {"New State", stateName(next)}});
  state_ = next;
  stateChanged.post();
  enteredState();
}

void Call::enteredState() {
  if (state_ != Terminated && state_ != Unauthorized && state_ != CalledPartyBusy && state_ != Error) return;
  negotiation.theirOfferChanged->reset();
  cancelINFO();
  cancelNOTIFY();
  cancelTransferOffered();
  stopRetransmission();
  negotiation.offerCompleted->reset();
  negotiation.retrySource->cancel_all();
  messageSource.cancel_all();
  dialog.reset();
}

void Call::setError(const kivo::error_stack& errors) {
  if (state_ == Error) return;
  error_.append(errors);
  setState(Error);
}

void Call::setError(const kivo::error_domain& domain, int32_t code, const kivo::location& at, string text) {
  if (state_ == Error) return;
  error_.push(code, domain, at, std::move(text));
  setState(Error);
}

void Call::saveHeaders(const tree& headers) {
  for (int32_t i = headers.child_count() - 1; i >= 0; --i) {
    const tree& h = headers.child(i);
    if (tree* saved = savedHeaders.find(h.name))
      *saved = h;
    else
      savedHeaders.add(h);
  }
}

auto_ptr<tree> Call::newRequest(string_ref method) {
  const CallerIds* ids = parameters && parameters->hasIdentities ? &parameters->identities : nullptr;
  return shared->newRequest(shared->getCurrentRouteSet(), method, ids);
}

auto_ptr<tree> Call::response(string_ref code, string_ref phrase, const tree& request) {
  return createResponse(*shared, code, phrase, request);
}

bool Call::takeSdp(auto_ptr<ReceivedSdp>& slot, const tree& message) {
  ReceivedSdp read;
  if (!readSdp(message, *shared, logTag, read)) return false;
  if (!slot) slot.reset(new ReceivedSdp);
  slot->headers = std::move(read.headers);
  slot->sdp = std::move(read.sdp);
  return true;
}

// ---- accessors

Call::State Call::state() {
  record("Sip::Call::state");
  return state_;
}

kivo::error_stack Call::error() {
  record("Sip::Call::error");
  return error_;
}

const Call::Sdp* Call::theirOffer() {
  record("Sip::Call::theirOffer");
  return negotiation.theirOffer ? negotiation.theirOffer->sdp.get() : nullptr;
}

const Call::Sdp* Call::theirAnswer() {
  record("Sip::Call::theirAnswer");
  return negotiation.theirAnswer ? negotiation.theirAnswer->sdp.get() : nullptr;
}

string Call::inviteResponseStatusLine() {
  record("Sip::Call::inviteResponseStatusLine");
  string out(inviteResponseCode);
  if (!out.empty()) {
    out.append(' ');
    out.append(inviteResponsePhrase);
  }
  return out;
}

string Call::reinviteResponseStatusLine() {
  record("Sip::Call::reinviteResponseStatusLine");
  string out(reinviteResponseCode);
  if (!out.empty()) {
    out.append(' ');
    out.append(reinviteResponsePhrase);
  }
  return out;
}

const tree& Call::sipHeaders() {
  record("Sip::Call::sipHeaders");
  return savedHeaders;
}

const tree* Call::findSipHeader(string_ref name) {
  record("Sip::Call::findSipHeader");
  return savedHeaders.find(name);
}

const string& Call::callId() {
  record("Sip::Call::callId");
  return callId_;
}

bool Call::usesEncryptedChannel() {
  record("Sip::Call::usesEncryptedChannel");
  return shared->usesEncryptedChannel();
}

bool Call::canMakeOffer() {
  record("Sip::Call::canMakeOffer");
  if (state_ != Established) return false;
  const Negotiation& n = negotiation;
  return n.inviteState == Idle || n.inviteState == BeingForcedToOffer ||
         (n.inviteState == BeingOffered && !n.theirRequest && n.our2xx && !n.queuedReinvite);
}

kivo::shared_ptr<Call::Handle> Call::makeHandle() {
  if (!handle) {
    handle = kivo::make_shared<Handle>();
    handle->call = this;
  }
  return handle;
}

void Call::terminate(Handle* h) {
  if (h && h->call && h->call->state_ == Established) h->call->setState(Terminated);
}

// ---- notices

void Call::notifyStateChanged(auto_ptr<kivo::message> m) { stateChanged.set(std::move(m)); }
void Call::cancelStateChanged() { stateChanged.reset(); }
void Call::notifyRemoteContactChanged(auto_ptr<kivo::message> m) { remoteContactChanged.set(std::move(m)); }
void Call::cancelRemoteContactChanged() { remoteContactChanged.reset(); }
void Call::cancelTheirOfferChanged() { negotiation.theirOfferChanged->reset(); }
void Call::notifyRemoteControlHoldRequest(auto_ptr<kivo::message> m) { remoteControlHoldRequest.set(std::move(m)); }
void Call::cancelRemoteControlHoldRequest() { remoteControlHoldRequest.reset(); }
void Call::notifyRemoteControlUnholdRequest(auto_ptr<kivo::message> m) { remoteControlUnholdRequest.set(std::move(m)); }
void Call::cancelRemoteControlUnholdRequest() { remoteControlUnholdRequest.reset(); }

void Call::notifyTheirOfferChanged(auto_ptr<kivo::message> m) {
  negotiation.theirOfferChanged->set(std::move(m));
  if (negotiation.theirRequest) negotiation.theirOfferChanged->post();
}

// ---- the initial INVITE

auto_ptr<tree> Call::createBYE() {
  auto bye = newRequest("BYE");
  if (!warning.isEmpty()) warning.write(*bye);
  return bye;
}

auto_ptr<tree> Call::createINVITE(const tree& targetUri) {
  auto invite = newRequest("INVITE");
  tree& r = *invite;
  const Settings& settings = shared->getSettings();
  if (!kivo::equals_ignore_case(text::attr(targetUri, "host"), settings.Domain)) {
    if (settings.Optional.EnableDnsNaptrForInterdomainCalls)
      if (int32_t i = text::indexOf(r, "transport"); i >= 0) r.attributes.remove(i);
    Shared::updateHostPortTransport(r, targetUri);
  }
  r.attributes.set("uri", string_ref(shared->formatUri(targetUri)));
  tree& headers = r["Headers"];
  if (!parameters->fromTag.empty()) headers["From"]["Params"].attributes.set("tag", string_ref(parameters->fromTag));
  tree& to = headers["To"];
  to["Uri"] = targetUri;
  if (!parameters->pelcorTag.empty()) to["Params"].attributes.set("pelcor-tag", string_ref(parameters->pelcorTag));
  if (!parameters->callId.empty()) headers["Call-ID"].data = kivo::stable_string(string_ref(parameters->callId));
  if (transferContext.referringCall) {
    transferContext.referredBy.writeNameAddr(headers["Referred-By"], shared->sipScheme());
    if (transferContext.replaces.name == string_ref("Replaces")) headers["Replaces"] = transferContext.replaces;
  }
  if (parameters->offer) set_sdp_body(r, *parameters->offer);
  for (const tree& extra : parameters->extraHeaders)
    if (!headers.find(extra.name)) headers.add(extra);
  return invite;
}

void Call::createDialog() {
  record("Sip::Call::createDialog");
  tree uri(string_ref("Uri"));
  parameters->target.writeUri(uri, shared->sipScheme());
  auto invite = createINVITE(uri);
  const bool early = shared->getSettings().Optional.EnableEarlySessionUpdates;
  if (early) {
    tree& headers = (*invite)["Headers"];
    add_token_once(headers, "Allow-List", "UPDATE");
    add_token_once(headers, "Supported-List", "100rel");
  }
  sendInvite(std::move(invite), early);
}

void Call::sendInvite(OwnedTree invite, bool earlySession) {
  Shared::DialogResponseCallback onResponse;
  if (earlySession)
    onResponse = [this](auto_ptr<Dialog> d, OwnedTree q, OwnedTree r) {
      dialogResponseHandlerForEarlySessionUpdates(std::move(d), std::move(q), std::move(r));
    };
  else
    onResponse = [this](auto_ptr<Dialog> d, OwnedTree q, OwnedTree r) {
      dialogResponseHandler(std::move(d), std::move(q), std::move(r));
    };
  // The new handle abandons the INVITE of the one it replaces.
  pendingInvite = shared->createDialog(std::move(invite), createBYE(), std::move(onResponse),
                                       [this](Shared::ErrorStack e) { dialogErrorHandler(std::move(e)); });
}

void Call::readRemoteParty(const tree& response) {
  shared->getRemoteIds(remoteIds, response, shared->sipScheme(), false);
  shared->getRemoteContactForOutgoingCall(remoteContact, response);
  saveHeaders(response["Headers"]);
  if (transferContext.referringCall && transferContext.referringCall->call)
    transferContext.referringCall->call->notifyInviteResponse(response);
  inviteResponseCode = string(code_of(response));
  inviteResponsePhrase = string(text::attr(response, "phrase"));
}

void Call::takeDialog(auto_ptr<Dialog> d) {
  dialog = std::move(d);
  callId_ = shared->dialogCallId(*dialog);
  dialog->notifyServerRequest(fun([this] { serverRequestHandler(); }));
}

void Call::acceptUsable2xx(const tree& response, OwnedTree ack) {
  if (negotiation.inviteState == Offering || negotiation.inviteState == Idle) {
    negotiation.inviteState = Idle;
    setState(Established);
    terminate(transferContext.referringCall.get());
    if (dialog) dialog->writeACK(OwnedTree(new tree(response)), std::move(ack));
    return;
  }
  negotiation.storedAck = std::move(ack);
  negotiation.stored2xx.reset(new tree(response));
  negotiation.theirOffer = std::move(negotiation.theirAnswer);
  negotiation.theirOfferChanged->post();
}

void Call::followRedirection(const tree& response, bool earlySession) {
  const tree* uri = response["Headers"].find("Contact-List", "Contact", "Uri");
  ++redirectCount;
  if (redirectCount <= maxRedirections && uri) {
    auto invite = createINVITE(*uri);
    // A configured outbound proxy carries the new INVITE too: the target
    // is only its Request-URI (RFC 3261 8.1.2).
    const RouteList& routes = shared->getCurrentRouteSet();
    for (const tree& route : routes)
      if (text::attr(route, "role") == string_ref("outbound-proxy")) {
        Shared::updateHostPortTransport(*invite, route["Uri"]);
        break;
      }
    return sendInvite(std::move(invite), earlySession);
  }
  setError(sip_error::domain(), sip_error::redirection_failure, KIVO_HERE,
           string(uri ? "Too many redirections." : "Missing Contact header."));
}

void Call::ringing() {
  if (state_ == Trying)
    setState(Ringing);
  else if (state_ == Ringing)
    stateChanged.post();
}

bool Call::takeAnswerOf2xx(const tree& response) {
  // A 2xx without body stands on an early answer.
  return (!has_body(response) && negotiation.theirAnswer) || takeSdp(negotiation.theirAnswer, response);
}

void Call::unusableAnswer(const tree& message) {
  setError(sip_error::domain(), sip_error::protocol_violation, KIVO_HERE, unusableSdpText(message));
}

void Call::finalFailure(const tree& response) {
  const string_ref code = code_of(response);
  int32_t seconds = 0;
  if (code == string_ref("380")) return setState(RedirectedToAlternativeService);
  if (acceptable_retry(response, seconds)) {
    messageSource.post_delayed(fun([this] { createDialog(); }), uint32_t(seconds) * 1000u);
    return;
  }
  if (shared->isUnauthorizedCode(code)) return setState(Unauthorized);
  if (shared->isCalledPartyBusyCode(code)) return setState(CalledPartyBusy);
  setError(errorDomain(), ErrorDomain::OurOfferRejected, KIVO_HERE, message_text(*shared, response));
}

void Call::dialogResponseHandler(auto_ptr<Dialog> d, OwnedTree request, OwnedTree r) {
  record("Sip::Call::dialogResponseHandler");
  const tree& response = *r;
  readRemoteParty(response);
  const string_ref code = code_of(response);
  if (starts_with(code, "1")) {
    if (code != string_ref("180") && code != string_ref("183")) return;
    if (negotiation.inviteState == Offering) takeSdp(negotiation.theirAnswer, response);
    ringing();
    return;
  }
  pendingInvite.reset();
  if (starts_with(code, "2")) {
    if (!d) return;
    auto ack = shared->createACK(*d, *request, response);
    const bool usable = takeAnswerOf2xx(response);
    if (!usable) {
      unusableAnswer(response);
      // Acknowledged all the same; dropping the dialog then sends its BYE.
      d->writeACK(OwnedTree(new tree(response)), std::move(ack));
      return;
    }
    takeDialog(std::move(d));
    acceptUsable2xx(response, std::move(ack));
    return;
  }
  if (starts_with(code, "3") && code != string_ref("380")) return followRedirection(response, false);
  finalFailure(response);
}

void Call::dialogResponseHandlerForEarlySessionUpdates(auto_ptr<Dialog> d, OwnedTree request, OwnedTree r) {
  record("Sip::Call::dialogResponseHandlerForEarlySessionUpdates");
  const tree& response = *r;
  readRemoteParty(response);
  if (d) takeDialog(std::move(d));
  const string_ref code = code_of(response);
  if (starts_with(code, "1")) {
    if (negotiation.inviteState == Offering && has_body(response)) {
      const bool usable = takeSdp(negotiation.theirAnswer, response);
      if (dialog) {
        if (!usable) {
          dialog.reset();
          pendingInvite.reset();
          return unusableAnswer(response);
        }
        negotiation.inviteState = Idle;
      }
    }
    if (code == string_ref("180") || code == string_ref("183") || negotiation.theirAnswer) {
      ringing();
    }
    return;
  }
  pendingInvite.reset();
  if (starts_with(code, "2")) {
    if (!dialog) return;
    auto ack = shared->createACK(*dialog, *request, response);
    const bool usable = takeAnswerOf2xx(response);
    if (!usable) {
      dialog->writeACK(OwnedTree(new tree(response)), std::move(ack));
      dialog.reset();
      return unusableAnswer(response);
    }
    acceptUsable2xx(response, std::move(ack));
    return;
  }
  dialog.reset();
  if (starts_with(code, "3") && code != string_ref("380")) return followRedirection(response, true);
  finalFailure(response);
}

void Call::dialogErrorHandler(Shared::ErrorStack errors) {
  record("Sip::Call::dialogErrorHandler");
  pendingInvite.reset();
  if (errors) setError(*errors);
}

// ---- requests in the dialog

void Call::answer(uint32_t id, const tree& request, string_ref code, string_ref phrase) {
  if (dialog) dialog->writeServerResponse(id, response(code, phrase, request));
}

void Call::answer500WithRetryAfter(uint32_t id, const tree& request) {
  const int32_t seconds = int32_t(shared->randomGenerator.draw(8)) + 1;
  auto r = shared->createServerResponse500WithRetryAfter(seconds, request);
  if (dialog) dialog->writeServerResponse(id, std::move(r));
}

void Call::answer415(uint32_t id, const tree& request) {
  auto r = response("415", "Unsupported Media Type", request);
  (*r)["Headers"]["Accept"].data = kivo::stable_string(string_ref("application/sdp"));
  if (dialog) dialog->writeServerResponse(id, std::move(r));
}

void Call::serverRequestHandler() {
  record("Sip::Call::serverRequestHandler");
  if (!dialog || dialog->serverRequests.empty()) return;
  Shared::ServerRequest next = dialog->readServerRequest();
  dialog->notifyServerRequest(fun([this] { serverRequestHandler(); }));
  const string method(text::attr(*next.request, "method"));
  log("Sip::Call::serverRequestHandler", "",
      {{"Request Id", string_ref(kivo::convert::uint_to_text(next.id))}, {"Method", method}});
  saveHeaders((*next.request)["Headers"]);
  if (method == "BYE") return serverRequestBYE(next.id, std::move(next.request));
  if (method == "ACK") return serverRequestACK(std::move(next.request));
  if (method == "INVITE") return serverRequestINVITE(next.id, std::move(next.request));
  if (method == "UPDATE") return serverRequestUPDATE(next.id, std::move(next.request));
  if (method == "INFO") return serverRequestINFO(next.id, std::move(next.request));
  if (method == "NOTIFY") return serverRequestNOTIFY(next.id, std::move(next.request));
  if (method == "REFER") return serverRequestREFER(next.id, std::move(next.request));
  answer(next.id, *next.request, "501", "Not Implemented");
}

void Call::serverRequestBYE(uint32_t id, OwnedTree request) {
  record("Sip::Call::serverRequestBYE");
  answer(id, *request, "200", "OK");
  if (dialog) dialog->closingRequest.reset();
  setState(Terminated);
}

void Call::serverRequestINVITE(uint32_t id, OwnedTree request) {
  record("Sip::Call::serverRequestINVITE");
  Negotiation& n = negotiation;
  switch (n.inviteState) {
    case Idle:
      if (!has_body(*request)) {
        n.theirOffer.reset();
        n.inviteState = BeingForcedToOffer;
      } else if (!takeSdp(n.theirOffer, *request)) {
        return answer415(id, *request);
      } else {
        n.inviteState = BeingOffered;
      }
      return awaitOwner(id, std::move(request));
    case Offering:
    case ForcingTheirOffer:
      return answer(id, *request, "491", "Request Pending");
    default:
      if (n.our2xx && text::attr(*request, "transport") == string_ref("udp")) {
        log("Sip::Call::serverRequestINVITE", "\nIgnoring unexpected re-INVITE message.",
            {{"Reason", "We didn't receive ACK message for the previous INVITE yet."}});
        if (dialog) dialog->cancelServerRequest(id);
        return;
      }
      return answer500WithRetryAfter(id, *request);
  }
}

void Call::awaitOwner(uint32_t id, OwnedTree request) {
  negotiation.theirRequest = std::move(request);
  negotiation.theirRequestId = id;
  negotiation.theirOfferChanged->post();
}

void Call::serverRequestUPDATE(uint32_t id, OwnedTree request) {
  record("Sip::Call::serverRequestUPDATE");
  Negotiation& n = negotiation;
  if (!has_body(*request)) return answer(id, *request, "200", "OK");
  switch (n.inviteState) {
    case Idle:
      if (!takeSdp(n.theirOffer, *request)) return answer415(id, *request);
      n.inviteState = BeingOffered;
      return awaitOwner(id, std::move(request));
    case Offering:
    case ForcingTheirOffer:
      return answer(id, *request, "491", "Request Pending");
    default:
      return answer500WithRetryAfter(id, *request);
  }
}

// ---- offer/answer after the INVITE

void Call::makeOffer(const Sdp& offer, auto_ptr<kivo::message> completion) {
  record("Sip::Call::makeOffer");
  privateMakeOffer(auto_ptr<Sdp>(new Sdp(offer)), std::move(completion));
}

void Call::acceptTheirOffer(const Sdp& answer) {
  record("Sip::Call::acceptTheirOffer");
  privateAcceptTheirOffer(auto_ptr<Sdp>(new Sdp(answer)));
}

void Call::rejectTheirOffer() { rejectTheirOffer("488", "Not Acceptable Here"); }

void Call::rejectTheirOffer(string_ref code, string_ref phrase) {
  record("Sip::Call::rejectTheirOffer");
  Negotiation& n = negotiation;
  n.inviteState = Idle;
  if (n.theirRequest) {
    if (dialog) dialog->writeServerResponse(n.theirRequestId, response(code, phrase, *n.theirRequest));
    n.theirRequest.reset();
    n.theirRequestId = 0;
  } else if (n.storedAck && dialog) {
    dialog->writeACK(std::move(n.stored2xx), std::move(n.storedAck));
  }
  if (state_ == Trying || state_ == Ringing)
    setError(sip_error::domain(), sip_error::general, KIVO_HERE, string("The remote party's offer was rejected."));
}

void Call::sendReinvite(OwnedTree reinvite) {
  if (!dialog) return;
  dialog->writeClientRequest(
      negotiation.reinviteId, std::move(reinvite),
      [this](OwnedTree q, OwnedTree r) { reinviteResponseHandler(std::move(q), std::move(r)); },
      [this](Shared::ErrorStack e) { reinviteErrorHandler(std::move(e)); });
  negotiation.inviteState = Offering;
}

void Call::privateMakeOffer(auto_ptr<Sdp> offer, auto_ptr<kivo::message> completion) {
  Negotiation& n = negotiation;
  disableSdesIfNecessary(*offer, *shared, logTag);
  if (n.inviteState == BeingForcedToOffer) {
    n.our2xx = response("200", "OK", *n.theirRequest);
    set_sdp_body(*n.our2xx, *offer);
    addRemoteControlHeaders(*n.our2xx, *offer);
    if (dialog) dialog->writeServerResponse(n.theirRequestId, OwnedTree(new tree(*n.our2xx)));
    n.theirRequest.reset();
    n.theirRequestId = 0;
    respStartRetransmission();
    n.inviteState = Offering;
  } else if (n.inviteState == Idle || n.inviteState == BeingOffered) {
    auto reinvite = newRequest("INVITE");
    set_sdp_body(*reinvite, *offer);
    addRemoteControlHeaders(*reinvite, *offer);
    if (n.inviteState == BeingOffered)
      n.queuedReinvite = std::move(reinvite);
    else
      sendReinvite(std::move(reinvite));
  }
  n.offerCompleted->set(std::move(completion));
}

void Call::updateRemoteParty(const tree& request) {
  CallerIds ids;
  shared->getRemoteIds(ids, request, shared->sipScheme(), true);
  Address contact;
  shared->getRemoteContactForIncomingCall(contact, request);
  if (!(ids.fromTo == remoteIds.fromTo) || !(ids.assertedIdentity == remoteIds.assertedIdentity) ||
      !(ids.preferredIdentity == remoteIds.preferredIdentity) || !(ids.remotePartyId == remoteIds.remotePartyId)) {
    remoteIds = std::move(ids);
    remoteContactChanged.post();
  }
  if (!(contact == remoteContact)) {
    remoteContact = std::move(contact);
    remoteContactChanged.post();
  }
}

void Call::privateAcceptTheirOffer(auto_ptr<Sdp> answer) {
  Negotiation& n = negotiation;
  disableSdesIfNecessary(*answer, *shared, logTag);
  if (n.theirRequest) {
    const bool update = text::attr(*n.theirRequest, "method") == string_ref("UPDATE");
    auto ok = response("200", "OK", *n.theirRequest);
    set_sdp_body(*ok, *answer);
    if (update) {
      if (dialog) dialog->writeServerResponse(n.theirRequestId, std::move(ok));
    } else {
      n.our2xx = std::move(ok);
      if (dialog) dialog->writeServerResponse(n.theirRequestId, OwnedTree(new tree(*n.our2xx)));
    }
    if (!update || shared->getSettings().Optional.EnableChangingRemoteContactViaUpdateRequest)
      updateRemoteParty(*n.theirRequest);
    n.theirRequest.reset();
    n.theirRequestId = 0;
    if (update)
      n.inviteState = Idle;
    else
      respStartRetransmission();
    return;
  }
  n.inviteState = Idle;
  if (n.storedAck) {
    set_sdp_body(*n.storedAck, *answer);
    if (dialog) dialog->writeACK(std::move(n.stored2xx), std::move(n.storedAck));
  }
  if (state_ == Trying || state_ == Ringing) {
    setState(Established);
    terminate(transferContext.referringCall.get());
  }
}

void Call::reinviteResponseHandler(OwnedTree request, OwnedTree r) {
  record("Sip::Call::reinviteResponseHandler");
  const tree& response = *r;
  saveHeaders(response["Headers"]);
  if (starts_with(code_of(response), "1")) return;
  Negotiation& n = negotiation;
  n.reinviteId.reset();
  reinviteResponseCode = string(code_of(response));
  reinviteResponsePhrase = string(text::attr(response, "phrase"));
  int32_t seconds = 0;
  if (acceptable_retry(response, seconds)) {
    n.retrySource->post_delayed(fun([this, q = std::move(request)]() mutable { sendReinvite(std::move(q)); }),
                                uint32_t(seconds) * 1000u);
    return;
  }
  const bool success = starts_with(code_of(response), "2");
  if (!success || !takeSdp(n.theirAnswer, response)) n.theirAnswer.reset();
  n.inviteState = Idle;
  if (success && dialog) dialog->writeACK(OwnedTree(new tree(response)), shared->createACK(*dialog, *request, response));
  n.offerCompleted->post();
}

void Call::reinviteErrorHandler(Shared::ErrorStack errors) {
  record("Sip::Call::reinviteErrorHandler");
  negotiation.reinviteId.reset();
  if (errors) setError(*errors);
}

// ---- our 2xx until the ACK

void Call::respStartRetransmission() {
  Negotiation& n = negotiation;
  n.retransmissionInterval = 2000;
  n.ackTimeout->cancel_all();
  n.retransmission->cancel_all();
  n.ackTimeout->post_delayed(fun([this] { respAckTimeout(); }), 32000);
  n.retransmission->post_delayed(fun([this] { respRetransmit(); }), n.retransmissionInterval);
}

void Call::respRetransmit() {
  Negotiation& n = negotiation;
  if (!n.our2xx || !dialog) return;
  dialog->writeMessage(OwnedTree(new tree(*n.our2xx)));
  n.retransmissionInterval = std::min<uint32_t>(2 * n.retransmissionInterval, 4000);
  n.retransmission->post_delayed(fun([this] { respRetransmit(); }), n.retransmissionInterval);
}

void Call::respAckTimeout() {
  record("Sip::Call::respAckTimeout");
  log("Sip::Call::respAckTimeout", "\nWe did not receive ACK within a timeout period of 32 seconds.\nTerminating the call.\n");
  setState(Terminated);
}

void Call::stopRetransmission() {
  negotiation.ackTimeout->cancel_all();
  negotiation.retransmission->cancel_all();
}

void Call::serverRequestACK(OwnedTree ack) {
  record("Sip::Call::serverRequestACK");
  Negotiation& n = negotiation;
  if (!n.our2xx) return;
  n.our2xx.reset();
  stopRetransmission();
  if (n.inviteState == BeingOffered) {
    n.inviteState = Idle;
    if (n.queuedReinvite) sendReinvite(std::move(n.queuedReinvite));
    return;
  }
  if (n.inviteState != Offering) return;
  n.inviteState = Idle;
  if (state_ == Trying || state_ == Ringing) {
    if (takeSdp(n.theirAnswer, *ack)) return setState(Established);
    return unusableAnswer(*ack);
  }
  if (state_ == Established && !n.theirOffer) {
    if (!takeSdp(n.theirAnswer, *ack)) n.theirAnswer.reset();
    n.offerCompleted->post();
  }
}

// ---- INFO, NOTIFY and remote call control

Call::GenericRequestIdHolder& Call::freeHolder(HolderPool& pool) {
  for (auto& h : pool)
    if (!h->id) return *h;
  pool.push_back(auto_ptr<GenericRequestIdHolder>(new GenericRequestIdHolder));
  return *pool.back();
}

Call& Call::writeINFO(string_ref contentType, string_ref body) {
  record("Sip::Call::writeINFO");
  if (!dialog) return *this;
  auto request = newRequest("INFO");
  if (!contentType.empty()) {
    (*request)["Headers"]["Content-Type"].attributes.set("type", contentType);
    (*request)["Body"].data = kivo::stable_string(body);
  }
  GenericRequestIdHolder& holder = freeHolder(infoHolders);
  GenericRequestIdHolder* h = &holder;
  dialog->writeClientRequest(
      holder.id, std::move(request),
      [this, h](OwnedTree, OwnedTree r) {
        saveHeaders((*r)["Headers"]);
        if (!starts_with(code_of(*r), "1")) h->id.reset();
      },
      [this, h](Shared::ErrorStack e) {
        h->id.reset();
        infoErrorHandler(std::move(e));
      });
  return *this;
}

void Call::infoErrorHandler(Shared::ErrorStack errors) {
  record("Sip::Call::infoErrorHandler");
  log("Sip::Call::infoErrorHandler", "\nINFO request failed.",
      {{"Call State", stateName(state_)}, {"Error", errors ? string_ref(errors->to_string()) : string_ref()}});
}

Call& Call::notifyINFO(RequestCallback callback) {
  info.callback = std::move(callback);
  return *this;
}

Call& Call::cancelINFO() {
  info.callback = RequestCallback();
  if (info.source) info.source->cancel_all();
  return *this;
}

Call& Call::cancelNOTIFY() {
  notify.callback = RequestCallback();
  if (notify.source) notify.source->cancel_all();
  return *this;
}

void Call::serverRequestINFO(uint32_t id, OwnedTree request) {
  record("Sip::Call::serverRequestINFO");
  answer(id, *request, "200", "OK");
  if (!info.callback) return;
  info.source->post(fun([cb = info.callback, q = std::move(request)]() mutable { cb(std::move(q)); }));
}

void Call::serverRequestNOTIFY(uint32_t id, OwnedTree request) {
  record("Sip::Call::serverRequestNOTIFY");
  const string_ref package = text::attr((*request)["Headers"]["Event"], "package");
  const bool remoteControl = shared->getSettings().Optional.EnableBroadsoftRemoteControl;
  if (kivo::equals_ignore_case(package, "refer")) {
    answer(id, *request, "200", "OK");
    return referNotification(*request);
  }
  if (remoteControl && kivo::equals_ignore_case(package, "talk")) {
    answer(id, *request, "200", "OK");
    return remoteControlUnholdRequest.post();
  }
  if (remoteControl && kivo::equals_ignore_case(package, "hold")) {
    answer(id, *request, "200", "OK");
    return remoteControlHoldRequest.post();
  }
  answer(id, *request, "489", "Bad Event");
}

namespace {
bool offer_holds(const kivo::sdp::session_description& sdp) {
  for (const auto& media : sdp.media) {
    if (!media || !kivo::equals_ignore_case(media->line.media, "audio") || media->line.port == string_ref("0")) continue;
    kivo::sdp::direction d = media->attributes.direction;
    if (d == kivo::sdp::direction::none) d = sdp.attributes.direction;
    return d == kivo::sdp::direction::inactive || d == kivo::sdp::direction::sendonly;
  }
  return false;
}
}  // namespace

void Call::addRemoteControlHeaders(tree& message, const Sdp& offer) {
  const Settings::Options& o = shared->getSettings().Optional;
  const bool hold = offer_holds(offer);
  tree& headers = message["Headers"];
  if (o.Cisco.EnableFeatureHold && hold != negotiation.onHold)
    headers["Call-Info-List"].add("Call-Info").attributes.set(
        "uri", hold ? string_ref("urn:X-cisco-remotecc:hold") : string_ref("urn:X-cisco-remotecc:resume"));
  negotiation.onHold = hold;
  if (o.Cisco.EnableSessionPersistency && negotiation.networkChanged) {
    tree& info = headers["Call-Info-List"].add("Call-Info");
    info.attributes.set("uri", "urn:X-cisco-remotecc:callinfo");
    info["Params"].attributes.set("sessionpersist", string_ref());
    negotiation.networkChanged = false;
  }
}

// ---- transfer

string Call::replacesValue() const {
  string out;
  if (!dialog) return out;
  out.append(shared->dialogCallId(*dialog));
  out.append(";to-tag=");
  out.append(shared->dialogRemoteTag(*dialog));
  out.append(";from-tag=");
  out.append(shared->dialogLocalTag(*dialog));
  return out;
}

Call& Call::transferTo(const Address& target, Call& other, TransferDone done) {
  return transferTo(target, other.replacesValue(), std::move(done));
}

Call& Call::transferTo(const Address& target, string_ref replaces, TransferDone done) {
  record("Sip::Call::transferTo");
  auto refer = newRequest("REFER");
  tree& headers = (*refer)["Headers"];
  target.writeNameAddr(headers["Refer-To"], shared->sipScheme());
  if (!replaces.empty()) headers["Refer-To"]["Uri"]["Headers"].attributes.set("Replaces", replaces);
  if (parameters && parameters->hasIdentities)
    parameters->identities.fromTo.writeNameAddr(headers["Referred-By"], shared->sipScheme());
  else
    Address(shared->getSettings()).writeNameAddr(headers["Referred-By"], shared->sipScheme());
  transfer.completion = std::move(done);
  transfer.referCode.clear();
  transfer.notifyCode.clear();
  // The previous transfer's confirmation time-out would otherwise end
  // this one.
  transfer.timer->cancel_all();
  transfer.referId.reset();
  if (dialog)
    dialog->writeClientRequest(
        transfer.referId, std::move(refer), [this](OwnedTree, OwnedTree r) { referResponseHandler(std::move(r)); },
        [this](Shared::ErrorStack) { referErrorHandler(); });
  return *this;
}

void Call::referResponseHandler(OwnedTree r) {
  record("Sip::Call::referResponseHandler");
  saveHeaders((*r)["Headers"]);
  const string_ref code = code_of(*r);
  if (starts_with(code, "1")) return;
  transfer.referId.reset();
  transfer.referCode = string(code);
  if (!shared->getSettings().Optional.WaitForTransferConfirmation) transfer.notifyCode = "200";
  if (starts_with(code, "2") && transfer.notifyCode.empty()) {
    transfer.timer->post_delayed(fun([this] { transferToTimeout(); }), 30000);
    return;
  }
  completeTransfer();
}

void Call::referErrorHandler() {
  record("Sip::Call::referErrorHandler");
  transfer.referId.reset();
  completeTransfer();
}

void Call::transferToTimeout() {
  record("Sip::Call::transferToTimeout");
  completeTransfer();
}

void Call::completeTransfer() {
  transfer.timer->cancel_all();
  const bool success = starts_with(transfer.referCode, "2") && starts_with(transfer.notifyCode, "2");
  if (!transfer.completion) return;
  transfer.timer->post(fun([cb = std::move(transfer.completion), success]() mutable { cb(success); }));
  transfer.completion = TransferDone();
}

void Call::referNotification(const tree& notify) {
  if (!shared->getSettings().Optional.WaitForTransferConfirmation || !transfer.completion) return;
  const tree& contentType = notify["Headers"]["Content-Type"];
  kivo::mime::content_type type;
  string fragment;
  if (type.parse(text::attr(contentType, "type"))) {
    if (kivo::equals_ignore_case(type.type, "message") && kivo::equals_ignore_case(type.subtype, "sipfrag")) {
      fragment = string(notify["Body"].data);
    } else if (kivo::equals_ignore_case(type.type, "multipart")) {
      kivo::mime::multipart parts;
      const string_ref boundary = layer::message::parameter_value(contentType, "boundary");
      if (!boundary.empty() && parts.parse(kivo::as_bytes(notify["Body"].data), boundary))
        fragment = lastPartOfType(parts, "message", "sipfrag");
    }
  }
  const std::string_view v = fragment.view();
  if (v.size() < 11 || v[8] == '1' || v.substr(8, 3) == "401") return;
  transfer.notifyCode = string(string_ref(v.data() + 8, 3));
  if (!transfer.referCode.empty()) completeTransfer();
}

Call& Call::notifyTransferOffered(auto_ptr<kivo::message> m) {
  if (transfer.transferOffered->has_message()) transfer.transferOffered->reset();
  transfer.transferOffered->set(std::move(m));
  return *this;
}

Call& Call::cancelTransferOffered() {
  if (transfer.transferOffered) transfer.transferOffered->reset();
  return *this;
}

void Call::serverRequestREFER(uint32_t id, OwnedTree request) {
  record("Sip::Call::serverRequestREFER");
  if (transfer.pendingRefer) return answer(id, *request, "491", "Request Pending");
  if (!transfer.transferOffered->has_message()) return answer(id, *request, "488", "Not Acceptable Here");
  const tree& headers = (*request)["Headers"];
  const tree& referToUri = headers["Refer-To"]["Uri"];
  const tree& referredByUri = headers["Referred-By"]["Uri"];
  for (const tree* uri : {&referToUri, &referredByUri})
    if (text::attr(*uri, "user").empty() || text::attr(*uri, "host").empty())
      return answer(id, *request, "400", "Bad Request");
  transfer.referTo = Address();
  transfer.referredBy = Address();
  transfer.referTo.assignFromHeader(*request, "Refer-To", shared->sipScheme());
  transfer.referredBy.assignFromHeader(*request, "Referred-By", shared->sipScheme());
  transfer.replaces = tree();
  if (const tree* embedded = referToUri.find("Headers"))
    for (const auto& a : embedded->attributes.list())
      if (kivo::equals_ignore_case(a->name, "Replaces")) {
        transfer.replaces = tree(string_ref("Replaces"), string_ref(a->value));
        break;
      }
  transfer.pendingRefer = std::move(request);
  transfer.pendingReferId = id;
  transfer.transferOffered->post();
}

Call::TransferContext& Call::acceptTransferOffer(TransferContext& out) {
  record("Sip::Call::acceptTransferOffer");
  if (transfer.pendingRefer) answer(transfer.pendingReferId, *transfer.pendingRefer, "202", "Accepted");
  transfer.pendingRefer.reset();
  transfer.pendingReferId = 0;
  out.referringCall = makeHandle();
  out.referredBy = transfer.referredBy;
  out.replaces = transfer.replaces;
  return out;
}

Call& Call::rejectTransferOffer() {
  record("Sip::Call::rejectTransferOffer");
  if (transfer.pendingRefer) answer(transfer.pendingReferId, *transfer.pendingRefer, "488", "Not Acceptable Here");
  transfer.pendingRefer.reset();
  transfer.pendingReferId = 0;
  return *this;
}

bool Call::replacesMatch(string_ref key) const {
  string lowered(key);
  text::lowerInPlace(lowered);
  if (dialog) return lowered == dialog->id;
  if (state_ != Trying && state_ != Ringing) return false;
  const tree* callId = savedHeaders.find("Call-ID");
  const tree* from = savedHeaders.find("From");
  const tree* to = savedHeaders.find("To");
  if (!callId || !from || !to) return false;
  const string_ref fromTag = text::attr((*from)["Params"], "tag");
  const string_ref toTag = text::attr((*to)["Params"], "tag");
  if (text::indexOf((*from)["Params"], "tag") < 0 || text::indexOf((*to)["Params"], "tag") < 0) return false;
  string own(callId->data);
  own.append(fromTag);
  own.append(toTag);
  text::lowerInPlace(own);
  return own == lowered;
}

void Call::notifyInviteResponse(const tree& response) {
  record("Sip::Call::notifyInviteResponse");
  if (!dialog) return;
  auto notify = newRequest("NOTIFY");
  tree& headers = (*notify)["Headers"];
  headers["Event"].attributes.set("package", "refer");
  headers["Subscription-State"].attributes.set(
      "state", starts_with(code_of(response), "1") ? string_ref("active") : string_ref("terminated"));
  headers["Content-Type"].attributes.set("type", "message/sipfrag");
  string fragment(text::attr(response, "version"));
  fragment.append(' ');
  fragment.append(code_of(response));
  fragment.append(' ');
  fragment.append(text::attr(response, "phrase"));
  fragment.append("\r\n");
  (*notify)["Body"].data = kivo::stable_string(string_ref(fragment));
  GenericRequestIdHolder* h = &freeHolder(notifyHolders);
  dialog->writeClientRequest(
      h->id, std::move(notify),
      [this, h](OwnedTree, OwnedTree r) {
        if (!starts_with(code_of(*r), "1")) h->id.reset();
        saveHeaders((*r)["Headers"]);
      },
      [h](Shared::ErrorStack) { h->id.reset(); });
}

// ---- network changes

void Call::networkParametersChanged() {
  record("Sip::Call::networkParametersChanged");
  log("Sip::Call::networkParametersChanged", "",
      {{"Call State", stateName(state_)}, {"Invite State", inviteStateName(negotiation.inviteState)}});
  Negotiation& n = negotiation;
  n.networkChanged = true;
  const bool offering = n.inviteState == Offering;
  if (!offering && n.inviteState != ForcingTheirOffer) return;
  const bool answerDue = offering ? bool(n.our2xx) : bool(n.stored2xx);
  if (answerDue) return;
  if (state_ == Established) {
    n.reinviteId.reset();
    n.retrySource->cancel_all();
    n.inviteState = Idle;
    if (offering) {
      n.theirAnswer.reset();
      n.offerCompleted->post();
    } else {
      n.theirOffer.reset();
      n.theirOfferChanged->post();
    }
    return;
  }
  if (state_ != Trying && state_ != Ringing) return;
  if (!shared->getSettings().Optional.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall) {
    return setError(sip_error::domain(), sip_error::general, KIVO_HERE,
                    string("Network parameters changed in the middle of INVITE transaction."));
  }
  if (pendingInvite) {
    pendingInvite->reason.protocol = "SIP";
    pendingInvite->reason.cause = "200";
    pendingInvite->reason.text = "Network parameters changed here. Will try again.";
    pendingInvite->warning = Warning();
    pendingInvite.reset();
  }
  createDialog();
}

}  // namespace Sip
