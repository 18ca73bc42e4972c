#include "XmppMessaging.h"

#include "XmppShared.h"
#include "kivo_incident.h"
#include "kivo_str.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace Xmpp {

namespace {

string_ref childText(const tree& stanza, string_ref name) {
  const tree* c = stanza.find(name);
  return c ? string_ref(c->data) : string_ref();
}

}  // namespace

OutgoingTextMessage::OutgoingTextMessage(Shared& shared, kivo::auto_ptr<TextMessage> message)
    : shared_(&shared),
      id_(newStanzaId()),
      message_(std::move(message)),
      stateChanged_(shared.dispatcher()),
      self_(shared.dispatcher()) {
  if (!message_) message_.reset(new TextMessage);
  tree stanza("message");
  stanza.attributes.set("id", string_ref(id_));
  stanza.attributes.set("to", string_ref(message_->peer.toString(message_->peer.resource)));
  stanza.attributes.set("from", string_ref(shared.boundJid.toString(shared.boundJid.resource)));
  stanza.attributes.set("type", TextMessage::typeText(message_->type));
  if (!message_->subject.empty()) stanza.add("subject", string_ref(message_->subject));
  if (!message_->body.empty()) stanza.add("body", string_ref(message_->body));
  if (!message_->thread.empty()) stanza.add("thread", string_ref(message_->thread));
  stanza.add("receipts:request").attributes.set("xmlns:receipts", string_ref("urn:xmpp:receipts"));
  if (shared.state() == Shared::Registered) {
    shared.sendStanza(stanza);
    self_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { deliveryTimeout(); }), DeliveryTimeoutMs);
  } else {
    self_.post(kivo::make_fun_message(KIVO_HERE, [this] { setState(State::Failed); }));
  }
  shared.messaging().outgoing_.push_back(this);
}

OutgoingTextMessage::~OutgoingTextMessage() {
  if (shared_) {
    auto& list = shared_->messaging().outgoing_;
    for (int32_t i = list.size() - 1; i >= 0; --i)
      if (list[i] == this) list.erase(i);
  }
  self_.cancel_all();
  stateChanged_.reset();
}

void OutgoingTextMessage::setState(State::Enum s) {
  if (s == state_) return;
  state_ = s;
  stateChanged_.post();
}

void OutgoingTextMessage::deliveryTimeout() {
  if (state_ == State::Pending) setState(State::Delivered);
}

Messaging::Messaging(Shared& shared) : shared_(shared), incomingNotification_(shared.dispatcher()) {}

Messaging::~Messaging() {
  // Messages the consumer still holds stay readable; they only lose the
  // connection.
  for (OutgoingTextMessage* m : outgoing_) m->shared_ = nullptr;
}

void Messaging::log(string_ref text, string_ref entity) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
    r.append_message("Xmpp::Messaging::handleMessageStanza");
    r.append_message(text);
    r.add_field("Account Id", string_ref(shared_.settings().accountId));
    r.add_field("Entity", entity);
  }
}

OutgoingTextMessage* Messaging::findPending(string_ref id) const noexcept {
  for (int32_t i = outgoing_.size() - 1; i >= 0; --i)
    if (outgoing_[i]->id_ == id && outgoing_[i]->state_ == OutgoingTextMessage::State::Pending) return outgoing_[i];
  return nullptr;
}

bool Messaging::fromPeer(const OutgoingTextMessage& m, string_ref from) const {
  Jid sender;
  sender.parse(from);
  const Jid& peer = m.message_->peer;
  return kivo::str::equal_ignoring_case(sender.node, peer.node) &&
         kivo::str::equal_ignoring_case(sender.domain, peer.domain);
}

void Messaging::handleMessageStanza(const tree& stanza) {
  const string_ref from = stanza.attributes["from"].value;
  const int32_t idIndex = stanza.attributes.find_index("id");
  const string_ref id = idIndex < stanza.attributes.size() ? string_ref(stanza.attributes.at(idIndex).value) : string_ref();
  if (stanza.find("receipts:received")) {
    if (idIndex >= stanza.attributes.size()) return;
    if (OutgoingTextMessage* m = findPending(id)) {
      if (fromPeer(*m, from)) m->setState(OutgoingTextMessage::State::Delivered);
      else log("\nReceipt from another entity than the message's recipient dropped.", from);
    }
    return;
  }
  kivo::auto_ptr<TextMessage> m(new TextMessage);
  TextMessage::parseType(stanza.attributes["type"].value, m->type);
  m->peer.parse(from);
  m->subject = string(childText(stanza, "subject"));
  m->body = string(childText(stanza, "body"));
  m->thread = string(childText(stanza, "thread"));
  m->id = string(id);
  m->receiptRequested = stanza.find("receipts:request") != nullptr;
  if (m->type == TextMessage::Error) {
    if (idIndex < stanza.attributes.size()) {
      if (OutgoingTextMessage* sent = findPending(id); sent && fromPeer(*sent, from)) {
        sent->setState(OutgoingTextMessage::State::Failed);
        return;
      }
    }
    string body(m->body.empty() ? string_ref("A message could not be delivered.")
                                : string_ref("The following message could not be delivered:\n"));
    if (!m->body.empty()) body.append(m->body);
    m->body = std::move(body);
  }
  if (m->body.empty()) return;
  queue(std::move(m), stanza);
}

void Messaging::queue(kivo::auto_ptr<TextMessage> m, const tree& stanza) {
  if (incoming_.size() >= MaxQueued) {
    log("\nIncoming message queue full: message refused.", stanza.attributes["from"].value);
    // An error is never answered with an error.
    if (m->type == TextMessage::Error) return;
    tree reply("message");
    const string_ref from = stanza.attributes["from"].value;
    if (!from.empty()) reply.attributes.set("to", from);
    if (!m->id.empty()) reply.attributes.set("id", string_ref(m->id));
    reply.attributes.set("type", string_ref("error"));
    tree& error = reply.add("error");
    error.attributes.set("type", string_ref("wait"));
    error.add("resource-constraint").attributes.set("xmlns", string_ref(Ns::Stanzas));
    shared_.sendStanza(reply);
    return;
  }
  incoming_.push_back(std::move(m));
  incomingNotification_.post();
}

kivo::auto_ptr<TextMessage> Messaging::nextIncomingTextMessage() {
  if (incoming_.empty()) return {};
  return incoming_.take_front();
}

const TextMessage* Messaging::peekIncomingTextMessage() const noexcept {
  return incoming_.empty() ? nullptr : incoming_.front().get();
}

void Messaging::notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m) {
  incomingNotification_.reset();
  incomingNotification_.set(std::move(m));
  if (!incoming_.empty()) incomingNotification_.post();
}

}  // namespace Xmpp
