#include "Sip_TextMessageManager.h"

#include <cmath>

#include "SipText.h"
#include "Sip_TextMessageManager_UmtsSms.h"
#include "kivo_convert.h"
#include "kivo_time.h"

namespace Sip {

using kivo::string_ref;
using kivo::xml::tree;

namespace {

constexpr double MaxHoldSeconds = 30.0 * 24 * 3600;

bool parseSeconds(double& out, string_ref text) {
  if (text.empty()) return false;
  kivo::convert::double_result r;
  kivo::convert::parse_double(r, text);
  if (r.position != text.size() || !std::isfinite(r.value) || r.value < 0) return false;
  out = r.value;
  return true;
}

// The precise header's text, else the whole-seconds one; null when neither.
const tree* pelcorHeader(const tree& headers, string_ref precise, string_ref whole) {
  if (const tree* p = headers.find(precise)) return p;
  return headers.find(whole);
}

}  // namespace

int64_t correctedReceiveTime(int64_t receiveTime, string_ref stamp, string_ref stampNow) {
  double taken = 0, forwarded = 0;
  if (!parseSeconds(taken, stamp) || !parseSeconds(forwarded, stampNow) || forwarded < taken) return receiveTime;
  const double held = forwarded - taken;
  // Values come from any sender: a difference that is not finite or longer
  // than any real hold corrects nothing, and no double outside the integer
  // range is ever converted.
  if (!std::isfinite(held) || held > MaxHoldSeconds) return receiveTime;
  return receiveTime - int64_t(held * 1000000.0);
}

TextMessageManager::TextMessageManager(Shared& shared) : shared_(shared), incoming_(shared.dispatcher()) {
  shared_.addReference();
  if (shared_.getSettings().Optional.Allow.Message) {
    registration_ = shared_.registerServerRequestHandler(
        "MESSAGE", [this](uint32_t id, Shared::OwnedTree request) { messageRequestHandler(id, std::move(request)); });
    if (shared_.getSettings().Optional.InteropVariant == Settings::InteropVariant::IpMultimediaSubsystem) {
      sms_ = UmtsSms::create(shared_, this);
      armShortMessageReady();
    }
  }
}

TextMessageManager::~TextMessageManager() {
  registration_.reset();
  // Senders may keep the SMS side alive; it must not reach back here.
  if (sms_) {
    sms_->manager_ = nullptr;
    sms_->readyNotice_.reset();
    sms_.reset();
  }
  incoming_.reset();
  queue_.clear();
  shared_.releaseReference();
}

kivo::auto_ptr<OutgoingTextMessage> TextMessageManager::createOutgoingTextMessage(kivo::auto_ptr<TextMessage> message,
                                                                                  kivo::auto_ptr<Address> identity) {
  if (sms_) return sms_->createOutgoingTextMessage(std::move(message), std::move(identity));
  return kivo::auto_ptr<OutgoingTextMessage>(
      new OutgoingTextMessage::Standard(shared_, std::move(message), std::move(identity)));
}

void TextMessageManager::notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m) {
  incoming_.reset();
  incoming_.set(std::move(m));
  if (!queue_.empty()) incoming_.post();
}

void TextMessageManager::cancelIncomingTextMessage() { incoming_.reset(); }

const TextMessage& TextMessageManager::peekIncomingTextMessage() const { return *queue_.front().message; }

kivo::auto_ptr<TextMessage> TextMessageManager::nextIncomingTextMessage() {
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  if (e.request) shared_.writeServerResponse(e.id, shared_.createServerResponse("200", "OK", *e.request));
  return std::move(e.message);
}

void TextMessageManager::respondToIncomingTextMessage(string_ref code, string_ref phrase, const Warning& warning,
                                                      const kivo::array<tree>& extraHeaders) {
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  if (!e.request) return;
  Shared::OwnedTree response = shared_.createServerResponse(code, phrase, *e.request);
  tree& headers = (*response)["Headers"];
  for (const tree& extra : extraHeaders)
    for (int32_t i = headers.child_count() - 1; i >= 0; --i)
      if (kivo::equals_ignore_case(headers.child(i).name, extra.name)) headers.remove(i);
  for (const tree& extra : extraHeaders) headers.add(extra);
  warning.write(*response);
  shared_.writeServerResponse(e.id, std::move(response));
}

void TextMessageManager::messageRequestHandler(uint32_t id, Shared::OwnedTree request) {
  if (sms_) {
    request = sms_->messageRequestHandler(id, std::move(request));
    if (!request) return;
  }
  if (int32_t(queue_.size()) >= MaxQueuedMessages) {
    shared_.writeServerResponse(id, shared_.createServerResponse("486", "Busy Here", *request));
    return;
  }
  tree& headers = (*request)["Headers"];
  if (!headers.find("Content-Type")) headers.add("Content-Type").attributes.set("type", "text/plain");

  kivo::auto_ptr<TextMessage> m = TextMessage::create();
  shared_.getRemoteContactForIncomingCall(m->peer, *request);
  if (const tree* t = pelcorHeader(headers, "X-Pelcor-Precise-Timestamp", "X-Pelcor-Timestamp"))
    m->pelcor.Timestamp = string_ref(t->data);
  if (const tree* t = pelcorHeader(headers, "X-Pelcor-Precise-Timestamp-Now", "X-Pelcor-Timestamp-Now"))
    m->pelcor.TimestampNow = string_ref(t->data);
  m->timestamp = correctedReceiveTime(kivo::time::now_utc(), m->pelcor.Timestamp, m->pelcor.TimestampNow);
  m->contentType.assignFromNode(headers["Content-Type"]);
  if (const tree* body = request->find("Body")) m->body = string_ref(body->data);
  m->headers = headers;

  Entry e;
  e.id = id;
  e.request = std::move(request);
  e.message = std::move(m);
  queue_.push_back(std::move(e));
  incoming_.post();
}

void TextMessageManager::armShortMessageReady() {
  sms_->notifyMessageReady(kivo::make_fun_message(KIVO_HERE, [this] { incomingShortMessageReady(); }));
}

void TextMessageManager::incomingShortMessageReady() {
  if (!sms_ || sms_->readyCount() == 0) return;
  Entry e;
  e.message = sms_->takeReadyMessage();
  queue_.push_back(std::move(e));
  incoming_.post();
  armShortMessageReady();
}

}  // namespace Sip
