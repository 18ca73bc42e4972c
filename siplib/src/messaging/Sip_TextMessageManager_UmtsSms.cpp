#include "Sip_TextMessageManager_UmtsSms.h"

#include <algorithm>

#include "SipText.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_protocol_umts_short_message_text.h"
#include "kivo_time.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace codec = kivo::protocol::umts::short_message::codec;
using Sms = TextMessageManager::UmtsSms;

namespace {

constexpr const char kSmsType[] = "application/vnd.3gpp.sms";
constexpr uint8_t kRpData = 1, kRpAck = 3, kRpError = 5;  // network to mobile
constexpr uint8_t kRpAckMo = 2, kRpErrorMo = 4;           // mobile to network
constexpr uint8_t kTpDeliver = 0, kTpStatusReport = 2;
constexpr uint8_t kCauseMemoryExceeded = 22, kCauseTypeNotImplemented = 97, kCauseProtocolError = 111;
constexpr int32_t kTpDcsNotSupported = 0x90, kTpduNotSupported = 0xB0, kNoTpdu = -1;
constexpr int32_t kValidityMinutes = 4320;  // three days

kivo::bytes_ref bytesOf(string_ref s) { return kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
kivo::bytes_ref bytesOf(const codec::byte_array& a) { return kivo::bytes_ref(a.data(), a.count()); }

string hex(kivo::bytes_ref bytes) { return kivo::format("%{encode:HEX}", bytes); }

// Digits of a number as the address field takes them: 0-9, *, #, a-c;
// everything else (separators, a leading +) is skipped.
codec::address addressOf(string_ref text) {
  codec::address a;
  a.numbering_plan = 1;
  a.type_of_number = !text.empty() && text[0] == '+' ? 1 : 2;
  string digits;
  for (int32_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'c') c = char(c - 'a' + 'A');
    if (codec::is_address_character(c)) digits.push_back(c);
  }
  a.assign(digits.ref());
  return a;
}

// A calendar time of the service centre as UTC microseconds; invalid
// fields (any sender may write them) give the receive time instead.
int64_t utcMicroseconds(const codec::calendar_time& t) {
  if (!t.parts.is_valid_date() || !t.parts.is_valid_time()) return kivo::time::now_utc();
  const int64_t seconds = kivo::time::unix_from_parts(t.parts) - int64_t(t.utc_offset_minutes) * 60;
  return seconds * 1000000 + int64_t(t.parts.millisecond) * 1000;
}

void setUtf8Text(TextMessage& m, string text) {
  m.contentType.type = "text/plain";
  m.contentType.parameters.clear();
  m.contentType.parameters.push_back(
      Address::Parameter{kivo::stable_string("charset"), kivo::stable_string("utf-8")});
  m.body = std::move(text);
}

// Debug lines of the receiving and routing side: the operation, the text,
// a reason where there is one and the offending bytes.
void logBytes(const char* operation, const char* text, string_ref reason, kivo::bytes_ref bytes) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(operation);
    r.append_message(text);
    if (!reason.empty()) r.add_field("Reason:", reason);
    r.add_field("Data", hex(bytes).ref());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Object

kivo::shared_ptr<Sms> Sms::create(Shared& shared, TextMessageManager* manager) {
  kivo::shared_ptr<Sms> sms(new Sms(shared, manager));
  sms->self_ = sms;
  return sms;
}

Sms::UmtsSms(Shared& shared, TextMessageManager* manager)
    : shared_(shared), manager_(manager), timeout_(shared.dispatcher()), readyNotice_(shared.dispatcher()) {
  shared_.addReference();
}

Sms::~UmtsSms() {
  timeout_.cancel_all();
  current_.reset();
  replies_.clear();
  pending_.clear();
  readyNotice_.reset();
  shared_.releaseReference();
}

const Settings::ShortMessageService& Sms::settings() const {
  return shared_.getSettings().Optional.IpMultimediaSubsystem;
}

int32_t Sms::reassemblyCount() const noexcept {
  int32_t n = 0;
  for (const auto& [key, records] : reassembly_) n += int32_t(records.size());
  return n;
}

// ---------------------------------------------------------------------------
// Senders

Sms::Handle::~Handle() {
  for (const auto& d : sms_->pending_)
    if (d.get() == data_) d->sender = nullptr;
}

Sms::OutgoingTextMessage::OutgoingTextMessage(kivo::shared_ptr<UmtsSms> sms, kivo::auto_ptr<TextMessage> message,
                                              kivo::auto_ptr<Address> identity)
    : sms_(std::move(sms)), message_(std::move(message)), identity_(std::move(identity)),
      stateChanged_(sms_->shared_.dispatcher()) {
  const Settings::ShortMessageService& s = sms_->settings();
  int32_t language = s.NationalLanguageIdentifier;
  if (!s.EnableDataCodingUcs2 && !codec::can_encode(message_->body.ref(), language)) {
    message_->body = codec::transliterate(message_->body.ref());
    language = 0;
  }
  handle_ = sms_->outgoingDataMessage(*message_, language, this);
}

Sms::OutgoingTextMessage::~OutgoingTextMessage() {
  handle_.reset();
  stateChanged_.reset();
}

void Sms::OutgoingTextMessage::setState(int32_t state, const kivo::error_stack& errors) {
  handle_.reset();
  if (state == Error) {
    if (state_ == Error) return;
    errors_ = errors;
  } else if (state == state_) {
    return;
  }
  state_ = state;
  stateChanged_.post();
}

tree& Sms::OutgoingTextMessage::toLoggingXml(tree& node) const {
  node.attributes.set("State", stateName(state_));
  node.attributes.set("StateChanged", stateChanged_.has_message() ? string_ref("armed") : string_ref("not armed"));
  if (message_)
    message_->toLoggingXml(node.add("Message"));
  else
    node.add("Message", "null");
  if (identity_)
    identity_->toLoggingXml(node.add("From"));
  else
    node.add("From", "null");
  node.add(headers_);
  return node;
}

kivo::auto_ptr<Sip::OutgoingTextMessage> Sms::createOutgoingTextMessage(kivo::auto_ptr<TextMessage> message,
                                                                        kivo::auto_ptr<Address> identity) {
  return kivo::auto_ptr<Sip::OutgoingTextMessage>(
      new OutgoingTextMessage(self_.lock(), std::move(message), std::move(identity)));
}

kivo::handle2 Sms::outgoingDataMessage(const TextMessage& message, int32_t language, OutgoingTextMessage* sender) {
  auto data = std::make_unique<DataMessage>();
  data->sender = sender;
  kivo::handle2 handle(kivo::make_shared<Handle>(self_.lock(), data.get()));

  kivo::array<codec::message_part> parts;
  codec::encode_text(parts, message.body.ref(), concatenationReference_, language);
  ++concatenationReference_;
  const codec::address destination = addressOf(string_ref(message.peer.user));
  data->firstReference = tpReference_;
  tpReference_ = uint8_t(tpReference_ + parts.count());
  const codec::validity validity = codec::relative_validity_period(kValidityMinutes);
  for (int32_t i = 0; i < parts.count(); ++i) {
    codec::submit s;
    codec::submit_from_part(s, parts[i]);
    s.message_reference = uint8_t(data->firstReference + i);
    s.destination = destination;
    s.validity_period_format = validity.format;
    s.validity_period[0] = validity.value;
    s.status_report_request = i == parts.count() - 1 && settings().RequestStatusReport;
    codec::byte_array tpdu;
    codec::encode_submit(s, tpdu);
    data->segments.push_back(std::move(tpdu));
  }
  pending_.push_back(std::move(data));
  if (sendState_ == Idle) sendNextDataMessage();
  return handle;
}

// ---------------------------------------------------------------------------
// Sending

void Sms::sendNextDataMessage() {
  if (pending_.empty()) return;
  DataMessage& first = *pending_.front();
  if (first.segments.empty()) {  // nothing to carry: delivered at once
    finishFirst(Sip::OutgoingTextMessage::Delivered, kivo::error_stack());
    sendNextDataMessage();
    return;
  }
  kivo::auto_ptr<TextMessage> m = TextMessage::create();
  shared_.parseUri(m->peer, settings().ServiceCentreUri.ref());
  m->contentType.type = kSmsType;
  codec::rp_mo_data rp;
  rp.message_reference = rpReference_++;
  outstandingRpReference_ = rp.message_reference;
  rp.destination = addressOf(settings().ServiceCentreNumber.ref());
  rp.user_data = first.segments[size_t(first.next)];
  codec::byte_array body;
  codec::encode_rp_mo_data(rp, body);
  m->body = string(string_ref(reinterpret_cast<const char*>(body.data()), body.count()));
  if (sendState_ != WaitingForRpAck) {
    setSendState(WaitingForRpAck);
    timeout_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { outgoingDataMessageTimedOut(); }), ReplyTimeoutMs);
  }
  current_ = OutgoingRelayMessage::relay(shared_, std::move(m));
  outgoingDataMessageStateChanged();
}

void Sms::outgoingDataMessageStateChanged() {
  if (!current_) return;
  const int32_t state = current_->state();
  if (state == Sip::OutgoingTextMessage::Trying || state == Sip::OutgoingTextMessage::Delivered) {
    // The service centre's own RP answer decides, not the SIP response.
    current_->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, [this] { outgoingDataMessageStateChanged(); }));
    return;
  }
  const kivo::error_stack errors = current_->error();
  logSendFailure("Sip::TextMessageManager::UmtsSms::outgoingDataMessageStateChanged", errors);
  finishFirst(state, errors);
  current_.reset();
  setSendState(Idle);
  sendNextDataMessage();
}

bool Sms::answersOutstanding(const char* operation, kivo::bytes_ref body) const {
  // An answer for another RP-DATA (a late one, or a forged one) must not
  // settle the text in flight.
  if (body.size() >= 2 && body[1] == outstandingRpReference_) return true;
  logBytes(operation, "\nIgnoring an answer to another RP-MO-DATA message.", {}, body);
  return false;
}

void Sms::incomingRpMtAck(kivo::bytes_ref body) {
  if (sendState_ != WaitingForRpAck) return;
  if (!answersOutstanding("Sip::TextMessageManager::UmtsSms::incomingRpMtAck", body)) return;
  current_.reset();
  setSendState(Idle);
  if (!pending_.empty()) {
    DataMessage& first = *pending_.front();
    if (++first.next >= int32_t(first.segments.size())) finishFirst(Sip::OutgoingTextMessage::Delivered, {});
  }
  sendNextDataMessage();
}

void Sms::incomingRpMtError(kivo::bytes_ref body) {
  if (sendState_ != WaitingForRpAck) return;
  if (!answersOutstanding("Sip::TextMessageManager::UmtsSms::incomingRpMtError", body)) return;
  current_.reset();
  setSendState(Idle);
  kivo::error_stack errors;
  if (!pending_.empty()) {
    const DataMessage& first = *pending_.front();
    errors.push(kivo::generic_error::protocol_error, kivo::generic_error::domain(), KIVO_HERE,
                kivo::format("RP-MO-DATA-UD: %{encode:HEX}\nRP-MT-ERROR: %{encode:HEX}",
                             bytesOf(first.segments[size_t(first.next)]), body));
  }
  logSendFailure("Sip::TextMessageManager::UmtsSms::incomingRpMtError", errors);
  finishFirst(Sip::OutgoingTextMessage::Error, errors);
  sendNextDataMessage();
}

void Sms::outgoingDataMessageTimedOut() {
  kivo::error_stack errors;
  errors.push(kivo::generic_error::protocol_error, kivo::generic_error::domain(), KIVO_HERE,
              string("We didn't receive RP-ACK nor RP-ERROR message in response to our outgoing RP-MO-DATA message."));
  finishFirst(Sip::OutgoingTextMessage::Error, errors);
  current_.reset();
  setSendState(Idle);
  sendNextDataMessage();
}

void Sms::setSendState(int32_t state) {
  if (state == Idle) timeout_.cancel_all();
  sendState_ = state;
}

void Sms::finishFirst(int32_t state, const kivo::error_stack& errors) {
  if (pending_.empty()) return;
  std::unique_ptr<DataMessage> first = std::move(pending_.front());
  pending_.pop_front();
  if (first->sender) first->sender->setState(state, errors);
}

void Sms::logSendFailure(const char* operation, const kivo::error_stack& errors) {
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
    r.append_message(operation);
    r.append_message("\nFailed to dispatch an outgoing RP-MO-DATA message.");
    r.add_field("Error", errors.to_string().ref());
  }
}

// ---------------------------------------------------------------------------
// Routing of incoming MESSAGEs

namespace {

// Who an address is, for comparing senders: a number by its digits (visual
// separators dropped, sip: and tel: alike), anything else by user and host.
string identityKey(const Address& a) {
  const string_ref user(a.user);
  string digits;
  bool anyDigit = false;
  for (int32_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    if (c >= '0' && c <= '9') anyDigit = true;
    if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#') digits.push_back(c);
  }
  if (anyDigit) return digits;
  string key = kivo::format("%{}@%{}", user, string_ref(a.host));
  for (int32_t i = 0; i < key.size(); ++i)
    if (key[i] >= 'A' && key[i] <= 'Z') key[i] = char(key[i] - 'A' + 'a');
  return key;
}

}  // namespace

bool Sms::fromServiceCentre(const tree& request) const {
  const string& centreUri = settings().ServiceCentreUri;
  if (centreUri.empty()) return true;
  Address centre;
  if (!shared_.parseUri(centre, centreUri.ref())) return false;
  const string want = identityKey(centre);
  CallerIds ids;
  ids.fromHeadersWithFrom(request, "sip");
  for (const Address* a : {&ids.fromTo, &ids.assertedIdentity})
    if (!a->isEmpty() && identityKey(*a) == want) return true;
  return false;
}

Shared::OwnedTree Sms::messageRequestHandler(uint32_t id, Shared::OwnedTree request) {
  const tree* type = request->find("Headers", "Content-Type");
  if (!type || !kivo::equals_ignore_case(text::attr(*type, "type"), kSmsType)) return request;
  if (!fromServiceCentre(*request)) {
    if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
      r.append_message("Sip::TextMessageManager::UmtsSms::messageRequestHandler");
      r.append_message("\nRefusing a short message that does not come from the service centre.");
      if (const tree* from = request->find("Headers", "From", "Uri"))
        r.add_field("From", kivo::format("%{}@%{}", text::attr(*from, "user"), text::attr(*from, "host")).ref());
    }
    shared_.writeServerResponse(id, shared_.createServerResponse("403", "Forbidden", *request));
    return {};
  }
  // The SIP answer never depends on the relay-layer content.
  shared_.writeServerResponse(id, shared_.createServerResponse("200", "OK", *request));
  const tree* bodyNode = request->find("Body");
  const string body = bodyNode ? string(string_ref(bodyNode->data)) : string();
  const kivo::bytes_ref bytes = bytesOf(body.ref());
  uint8_t mti = 0;
  if (!codec::rp_message_type(bytes, mti)) {
    logBytes("Sip::TextMessageManager::UmtsSms::messageRequestHandler", "\nIgnoring unknown incoming RPDU.", {}, bytes);
    return {};
  }
  switch (mti) {
    case kRpData:
      incomingRpMtData(std::move(request), bytes);
      break;
    case kRpAck:
      incomingRpMtAck(bytes);
      break;
    case kRpError:
      incomingRpMtError(bytes);
      break;
    default:
      logBytes("Sip::TextMessageManager::UmtsSms::messageRequestHandler", "\nIgnoring unexpected incoming RPDU.", {},
               bytes);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Receiving

void Sms::incomingRpMtData(Shared::OwnedTree request, kivo::bytes_ref body) {
  // The body lives in the request: read it before the request moves.
  codec::rp_mt_data rp;
  string_ref error;
  const bool parsed = codec::decode_rp_mt_data(rp, body, nullptr, error);
  if (!parsed)
    logBytes("Sip::TextMessageManager::UmtsSms::incomingRpMtData", "\nFailed to parse RP-MT-DATA packet.", error,
             body);
  lastRequest_ = std::move(request);
  if (!parsed) {
    lastRpReference_ = 0;
    sendRpError(kCauseProtocolError, kNoTpdu);
    return;
  }
  lastRpReference_ = rp.message_reference;
  const kivo::bytes_ref tpdu = bytesOf(rp.user_data);
  uint8_t mti = 0;
  if (!codec::tp_message_type(tpdu, mti)) {
    logBytes("Sip::TextMessageManager::UmtsSms::incomingRpMtData", "\nIgnoring unknown incoming TPDU.", {}, tpdu);
    sendRpError(kCauseTypeNotImplemented, kNoTpdu);
  } else if (mti == kTpDeliver) {
    incomingTpDeliver(tpdu);
  } else if (mti == kTpStatusReport) {
    incomingTpStatusReport(tpdu);
  } else {
    logBytes("Sip::TextMessageManager::UmtsSms::incomingRpMtData", "\nIgnoring unexpected incoming TPDU.", {}, tpdu);
    sendRpError(kCauseTypeNotImplemented, kNoTpdu);
  }
}

bool Sms::roomForText() const {
  const size_t queued = ready_.size() + (manager_ ? manager_->queue_.size() : 0);
  return queued < size_t(TextMessageManager::MaxQueuedMessages);
}

void Sms::incomingTpDeliver(kivo::bytes_ref tpdu) {
  codec::deliver d;
  string_ref error;
  if (!codec::decode_deliver(d, tpdu, nullptr, error)) {
    logBytes("Sip::TextMessageManager::UmtsSms::incomingTpDeliver", "\nFailed to parse TP-SMS-DELIVER packet.", error,
             tpdu);
    sendRpError(kCauseProtocolError, kTpduNotSupported);
    return;
  }
  codec::message_part part;
  codec::part_from_deliver(part, d);
  if (!codec::is_default_alphabet(d.data_coding_scheme) && !codec::is_ucs2(d.data_coding_scheme)) {
    logBytes("Sip::TextMessageManager::UmtsSms::incomingTpDeliver", "\nIgnoring TP-SMS-DELIVER packet.",
             "Unsupported data coding scheme.", tpdu);
    sendRpError(kCauseProtocolError, kTpDcsNotSupported);
    return;
  }
  // Nothing is acknowledged that cannot be kept.
  if (!roomForText()) {
    logBytes("Sip::TextMessageManager::UmtsSms::incomingTpDeliver", "\nRefusing TP-SMS-DELIVER packet.",
             "Too many messages waiting.", tpdu);
    sendRpError(kCauseMemoryExceeded, kNoTpdu);
    return;
  }
  sendRpAck();
  if (part.total <= 1) {
    string text;
    codec::decode_part(text, part);
    deliverText(d, std::move(text));
    return;
  }
  OriginatorKey originator;
  originator.push_back(char(d.originator.type_of_number));
  originator.push_back(char(d.originator.numbering_plan));
  originator.append(d.originator.digits, size_t(d.originator.digit_count));
  Reassemblies& records = reassembly_[originator];
  auto found = records.find(part.reference);
  if (found == records.end()) {
    if (reassemblyCount() >= MaxReassemblies) {
      dropOldestReassembly();
    }
    Reassembly fresh;
    fresh.first = d;
    fresh.created = ++reassemblySerial_;
    found = reassembly_[originator].emplace(part.reference, std::move(fresh)).first;
  }
  Reassembly& record = found->second;
  if (!record.fragments.empty() && record.fragments.front().total != part.total) {
    string text;
    codec::decode_part(text, part);
    deliverText(d, std::move(text));
    return;
  }
  for (const codec::message_part& held : record.fragments)
    if (held.sequence == part.sequence) return;  // a repeat
  record.fragments.push_back(std::move(part));
  if (int32_t(record.fragments.size()) >= record.fragments.front().total) reassemble(originator, found->first);
}

void Sms::dropOldestReassembly() {
  auto oldestKey = reassembly_.end();
  Reassemblies::iterator oldest;
  for (auto k = reassembly_.begin(); k != reassembly_.end(); ++k)
    for (auto r = k->second.begin(); r != k->second.end(); ++r)
      if (oldestKey == reassembly_.end() || r->second.created < oldest->second.created) {
        oldestKey = k;
        oldest = r;
      }
  if (oldestKey == reassembly_.end()) return;
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
    r.append_message("Sip::TextMessageManager::UmtsSms::incomingTpDeliver\nDropping an incomplete message.");
    r.add_field("Originator", oldest->second.first.originator.text());
    r.add_field("Received Parts", int32_t(oldest->second.fragments.size()));
  }
  oldestKey->second.erase(oldest);
  if (oldestKey->second.empty()) reassembly_.erase(oldestKey);
}

void Sms::reassemble(const OriginatorKey& originator, uint32_t reference) {
  auto records = reassembly_.find(originator);
  if (records == reassembly_.end()) return;
  auto found = records->second.find(reference);
  if (found == records->second.end()) return;
  Reassembly record = std::move(found->second);
  records->second.erase(found);
  if (records->second.empty()) reassembly_.erase(records);
  std::sort(record.fragments.begin(), record.fragments.end(),
            [](const codec::message_part& a, const codec::message_part& b) { return a.sequence < b.sequence; });
  kivo::array<codec::message_part> parts;
  for (codec::message_part& p : record.fragments) parts.push_back(std::move(p));
  string text;
  codec::decode_parts(text, kivo::array_const_ref<codec::message_part>(parts.data(), parts.count()));
  deliverText(record.first, std::move(text));
}

void Sms::deliverText(const codec::deliver& d, string text) {
  kivo::auto_ptr<TextMessage> m = TextMessage::create();
  m->peer.scheme = kivo::stable_string("tel");
  string user(d.originator.type_of_number == 1 ? string_ref("+") : string_ref());
  user.append(d.originator.text());
  m->peer.user = kivo::stable_string(user.ref());
  m->timestamp = utcMicroseconds(d.service_centre_time);
  setUtf8Text(*m, std::move(text));
  addReady(std::move(m));
}

void Sms::incomingTpStatusReport(kivo::bytes_ref tpdu) {
  codec::status_report report;
  string_ref error;
  if (!codec::decode_status_report(report, tpdu, nullptr, error)) {
    logBytes("Sip::TextMessageManager::UmtsSms::incomingTpStatusReport",
             "\nFailed to parse TP-SMS-STATUS-REPORT packet.", error, tpdu);
    sendRpError(kCauseProtocolError, kTpduNotSupported);
    return;
  }
  if (!roomForText()) {
    logBytes("Sip::TextMessageManager::UmtsSms::incomingTpStatusReport", "\nRefusing TP-SMS-STATUS-REPORT packet.",
             "Too many messages waiting.", tpdu);
    sendRpError(kCauseMemoryExceeded, kNoTpdu);
    return;
  }
  sendRpAck();
  string text;
  codec::message_part part;
  if (report.user_data.empty() || !codec::part_from_status_report(part, report) ||
      codec::decode_part(text, part) != codec::decoded) {
    text = kivo::format("The message you sent to %{}%{} has been delivered.",
                        report.recipient.type_of_number == 1 ? string_ref("+") : string_ref(),
                        report.recipient.text());
  }
  deliverStatusReport(report, std::move(text));
}

void Sms::deliverStatusReport(const codec::status_report& r, string text) {
  kivo::auto_ptr<TextMessage> m = TextMessage::create();
  shared_.parseUri(m->peer, settings().ServiceCentreUri.ref());
  m->timestamp = utcMicroseconds(r.discharge_time);
  setUtf8Text(*m, std::move(text));
  addReady(std::move(m));
}

void Sms::addReady(kivo::auto_ptr<TextMessage> message) {
  ready_.push_back(std::move(message));
  readyNotice_.post();
}

kivo::auto_ptr<TextMessage> Sms::takeReadyMessage() {
  kivo::auto_ptr<TextMessage> m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

void Sms::notifyMessageReady(kivo::auto_ptr<kivo::message> m) {
  readyNotice_.set(std::move(m));
  if (!ready_.empty()) readyNotice_.post();
}

void Sms::sendRpAck() {
  codec::deliver_report report;
  codec::rp_ack ack;
  ack.message_reference = lastRpReference_;
  codec::encode_deliver_report(report, ack.user_data, false);
  codec::byte_array body;
  codec::encode_rp_ack(ack, body, kRpAckMo);
  sendRpReply(std::move(body));
}

void Sms::sendRpError(uint8_t cause, int32_t tpFailureCause) {
  codec::rp_error e;
  e.message_reference = lastRpReference_;
  e.cause = cause;
  if (tpFailureCause != kNoTpdu) {
    codec::deliver_report report;
    report.failure_cause = uint8_t(tpFailureCause);
    codec::encode_deliver_report(report, e.user_data, true);
  }
  codec::byte_array body;
  codec::encode_rp_error(e, body, kRpErrorMo);
  sendRpReply(std::move(body));
}

void Sms::sendRpReply(codec::byte_array body) {
  kivo::auto_ptr<TextMessage> m = TextMessage::create();
  shared_.parseUri(m->peer, settings().ServiceCentreUri.ref());
  m->contentType.type = kSmsType;
  if (lastRequest_)
    if (const tree* callId = lastRequest_->find("Headers", "Call-ID"); callId && !callId->data.empty())
      m->headers.add("In-Reply-To", string_ref(callId->data));
  m->body = string(string_ref(reinterpret_cast<const char*>(body.data()), body.count()));
  replies_.push_back(std::unique_ptr<OutgoingRelayMessage>(OutgoingRelayMessage::relay(shared_, std::move(m)).release()));
  outgoingOtherMessageStateChanged(replies_.back().get());
}

void Sms::outgoingOtherMessageStateChanged(OutgoingRelayMessage* reply) {
  auto it = std::find_if(replies_.begin(), replies_.end(), [&](const auto& r) { return r.get() == reply; });
  if (it == replies_.end()) return;
  const int32_t state = reply->state();
  if (state == Sip::OutgoingTextMessage::Trying) {
    reply->notifyStateChanged(
        kivo::make_fun_message(KIVO_HERE, [this, reply] { outgoingOtherMessageStateChanged(reply); }));
    return;
  }
  if (state != Sip::OutgoingTextMessage::Delivered) {
    if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
      r.append_message("Sip::TextMessageManager::UmtsSms::outgoingOtherMessageStateChanged");
      r.append_message("\nFailed to dispatch an outgoing RP-ACK or RP-ERROR message.");
      r.add_field("Error", reply->error().to_string().ref());
    }
  }
  replies_.erase(it);  // replies are never retried
}

}  // namespace Sip
