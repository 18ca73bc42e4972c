// The session's text-message transport: the MSRP session of the text
// stream, following its state, assembling incoming messages, handing
// incoming files on, sending our messages and files one at a time, and
// turning the results of our SENDs and the REPORTs received into status
// records for the call.
//
// Everything runs on the session's loop thread; the MSRP session reports
// through one-shot messages posted to that loop.
#include "Rtp_SessionText.h"

#include "kivo_convert.h"
#include "kivo_incident.h"

namespace Rtp {

using Msrp::BinaryMessage::IncomingTransfer;
using Msrp::BinaryMessage::MemoryReceiver;
using Msrp::BinaryMessage::ReceivedMessage;
using Msrp::BinaryMessage::Sender;
using Msrp::BinaryMessage::StorageReceiver;
using Msrp::Core::Chunk;
using Msrp::Core::TransactionResult;

namespace {

bool isSuccess(const TransactionResult& r) {
  return r.statusNamespace.ref() == kivo::string_ref("000") && r.statusCode.ref() == kivo::string_ref("200");
}

}  // namespace

// ------------------------------------------------------------ the transport

kivo::auto_ptr<Private::IMsrpSession> Session::textMessageCreateTransport() {
  if (!msrpCore_) return nullptr;
  kivo::auto_ptr<Private::IMsrpSession> s = msrpCore_->createSession();
  if (!s) return s;
  s->setChangeMessage(kivo::make_fun_message(KIVO_HERE, [this] { textMessagePathChanged(); }));
  s->setAcceptTypes(common_.settings.Msrp.ContentTypes);
  return s;
}

void Session::textMessagePathChanged() {
  if (text.session)
    text.session->setChangeMessage(kivo::make_fun_message(KIVO_HERE, [this] { textMessagePathChanged(); }));
  // Our message line with the new path must reach the peer in a new offer.
  pendingForceOffer_ = true;
  handlePendingChanges();
}

void Session::textMessageNetworkStateChanged() {
  if (!text.session) return;
  text.session->setStateCallback(kivo::make_fun_message(KIVO_HERE, [this] { textMessageNetworkStateChanged(); }));
  const int32_t msrp = text.session->state();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::textMessageNetworkStateChanged");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Network State", kivo::string_ref(kivo::convert::int_to_text(msrp)));
  }
  switch (state_) {
    case PreparingOurOffer:
    case PreparingOurAnswer:
      if (msrp == Private::IMsrpSession::Ready) {
        networkChanged_.post();
      } else if (msrp == Private::IMsrpSession::Error) {
        text.session.reset();
        networkChanged_.post();
        failPendingTextMessages(2);
      }
      break;
    case OurOfferChanged:
    case OurAnswerReady:
    case NotInTransaction:
      if (msrp == Private::IMsrpSession::Established) {
        resumeIncomingWaits();
        processTextMessageTraffic();
        if (hasOutgoingTextMessages()) sendPendingMessages();
      } else if (msrp == Private::IMsrpSession::Error) {
        pauseIncomingWaits();
        handlePendingChanges();
      }
      break;
    default:
      break;
  }
}

void Session::processTextMessageTraffic() {
  Private::IMsrpSession* m = text.session.get();
  if (!m) return;
  TextTransport& t = *text_;
  bool cleared = false;
  while (kivo::auto_ptr<TransactionResult> r = m->nextResult()) {
    const bool ok = isSuccess(*r);
    if (!t.waitingTransaction.empty() && r->transactionId == t.waitingTransaction) {
      t.waitingTransaction.clear();
      if (!t.waiting.empty()) t.waiting.pop_front();
      queueTextMessageStatus(r->messageId.ref(), ok ? 1 : 0, ok ? 0 : 4);
      cleared = true;
      continue;
    }
    if (t.transfers.empty()) continue;
    Sender& s = *t.transfers.front();
    const bool byTransaction = !t.transferTransaction.empty() && r->transactionId == t.transferTransaction;
    if (!byTransaction && !(r->messageId == s.chunk().messageId)) continue;
    // A report naming the transfer but not the chunk under way says
    // nothing about that chunk; only its failure counts.
    if (ok && !byTransaction) continue;
    t.transferTransaction.clear();
    cleared = true;
    const Msrp::Core::Continuation sent = s.chunk().continuation;
    bool delivered = false;
    if (ok && sent == Msrp::Core::More) {
      s.readNext();
      if (s.state() == Msrp::BinaryMessage::Running) continue;
    } else if (ok && sent == Msrp::Core::Complete) {
      s.complete();
      delivered = true;
    } else {
      s.fail();
    }
    const kivo::string id = s.chunk().messageId;
    t.transfers.pop_front();
    queueTextMessageStatus(id.ref(), delivered ? 1 : 0, delivered ? 0 : 4);
  }
  while (text.session) {
    kivo::auto_ptr<Chunk> c = text.session->nextChunk();
    if (!c) break;
    if (c->offset == 0 && c->total == 0) continue;  // an empty message
    if (kivo::equals_ignore_case(c->contentType.type.ref(), kivo::string_ref("text")))
      receiveTextChunk(std::move(c));
    else
      receiveFileChunk(std::move(c));
  }
  if (!text.session) return;
  text.session->setTrafficCallback(kivo::make_fun_message(KIVO_HERE, [this] { processTextMessageTraffic(); }));
  if (cleared) sendPendingMessages();
}

// ---------------------------------------------------------------- receiving

namespace {

ReceivedMessage wholeChunk(Chunk& c, int32_t limit) {
  ReceivedMessage m;
  m.messageId = c.messageId;
  m.contentType = c.contentType;
  m.data = std::move(c.body);
  if (m.data.size() > limit) {
    m.data.resize(limit < 0 ? 0 : limit);
    m.flags |= 1;
  }
  return m;
}

}  // namespace

void Session::receiveTextChunk(kivo::auto_ptr<Chunk> chunk) {
  if (!chunk) return;
  TextTransport& t = *text_;
  const int32_t limit = common_.settings.Msrp.MaxTextMessageSizeInBytes;
  auto deliver = [&](ReceivedMessage m) {
    t.received.emplace_back(new ReceivedMessage(std::move(m)));
    t.receivedNotifier.post();
  };
  auto refuse = [&](const kivo::string& id) {
    if (text.session) text.session->refuse(id.ref());
  };
  if (chunk->messageId.empty()) {
    deliver(wholeChunk(*chunk, limit));
    return;
  }
  const kivo::string id = chunk->messageId;
  auto it = t.partial.find(id);
  if (it == t.partial.end()) {
    if (int32_t(t.partial.size()) >= MaxPartlyReceivedTextMessages) {
      if (auto r = kivo::incident::report::warning(KIVO_HERE, common_.tag); r.entry) {
        r.append_message("Rtp::Session::receiveTextChunk");
        r.append_message("\nToo many partly received text messages; refusing another one.");
        r.add_field("Message Id", id.ref());
      }
      refuse(id);
      return;
    }
    kivo::auto_ptr<MemoryReceiver> assembly(new MemoryReceiver(limit, *chunk));
    const int32_t msrp = text.session ? text.session->state() : int32_t(Private::IMsrpSession::Error);
    if (msrp != Private::IMsrpSession::Established) assembly->pause();
    it = t.partial.emplace(id, std::move(assembly)).first;
  } else {
    it->second->feed(*chunk);
  }
  MemoryReceiver& assembly = *it->second;
  if (assembly.isAborted()) {
    refuse(id);
    t.partial.erase(it);
    return;
  }
  if (!assembly.isComplete()) return;
  if (assembly.isTruncated()) refuse(id);
  ReceivedMessage m = assembly.takeMessage();
  t.partial.erase(it);
  deliver(std::move(m));
}

void Session::receiveFileChunk(kivo::auto_ptr<Chunk> chunk) {
  if (!chunk) return;
  TextTransport& t = *text_;
  const kivo::string id = chunk->messageId;
  StorageReceiver* receiver = nullptr;
  kivo::auto_ptr<StorageReceiver> unregistered;
  auto it = id.empty() ? t.incomingTransfers.end() : t.incomingTransfers.find(id);
  if (it != t.incomingTransfers.end()) {
    receiver = it->second.get();
    receiver->feed(std::move(chunk));
  } else {
    Msrp::BinaryMessage::StorageProvider* storage = msrpCore_ ? msrpCore_->binaryStorage() : nullptr;
    if (!storage) {
      if (!id.empty() && text.session) text.session->refuse(id.ref());
      return;
    }
    kivo::auto_ptr<StorageReceiver> fresh(new StorageReceiver(std::move(chunk), *storage));
    receiver = fresh.get();
    const int32_t msrp = text.session ? text.session->state() : int32_t(Private::IMsrpSession::Error);
    if (msrp != Private::IMsrpSession::Established) fresh->pause();
    t.newTransfers.emplace_back(new IncomingTransfer(fresh->shared()));
    if (id.empty())
      unregistered = std::move(fresh);
    else
      it = t.incomingTransfers.emplace(id, std::move(fresh)).first;
    t.newTransfersNotifier.post();
  }
  if (!receiver->isStopped() && !receiver->isComplete()) return;
  if (!id.empty()) {
    if (text.session) text.session->refuse(id.ref());
    t.incomingTransfers.erase(it);
  }
}

void Session::pauseIncomingWaits() {
  for (auto& [id, m] : text_->partial) m->pause();
  for (auto& [id, r] : text_->incomingTransfers) r->pause();
}

void Session::resumeIncomingWaits() {
  for (auto& [id, m] : text_->partial) m->resume();
  for (auto& [id, r] : text_->incomingTransfers) r->resume();
}

void Session::expireIncomingTextMessages() {
  TextTransport& t = *text_;
  const int64_t limitMs = int64_t(common_.settings.Msrp.MaxTimeToWaitForMissingChunksInSeconds) * 1000;
  if (t.partial.empty()) return;
  auto it = t.partial.end();
  do {
    --it;
    if (it->second->waitTime() <= limitMs) continue;
    t.received.emplace_back(new ReceivedMessage(it->second->takeMessage()));
    it = t.partial.erase(it);
    t.receivedNotifier.post();
  } while (it != t.partial.begin());
}

kivo::auto_ptr<ReceivedMessage> Session::takeIncomingTextMessage() {
  if (text_->received.empty()) return nullptr;
  kivo::auto_ptr<ReceivedMessage> m = std::move(text_->received.front());
  text_->received.pop_front();
  return m;
}

kivo::auto_ptr<IncomingTransfer> Session::takeIncomingTransfer() {
  if (text_->newTransfers.empty()) return nullptr;
  kivo::auto_ptr<IncomingTransfer> h = std::move(text_->newTransfers.front());
  text_->newTransfers.pop_front();
  return h;
}

void Session::flushIncomingTextMessages() {
  TextTransport& t = *text_;
  while (!t.partial.empty()) {
    auto last = std::prev(t.partial.end());
    t.received.emplace_back(new ReceivedMessage(last->second->takeMessage()));
    t.partial.erase(last);
    t.receivedNotifier.post();
  }
  t.incomingTransfers.clear();
}

int32_t Session::partlyReceivedTextMessages() const noexcept { return int32_t(text_->partial.size()); }

// ------------------------------------------------------------------ sending

bool Session::hasOutgoingTextMessages() const noexcept {
  return !text_->waiting.empty() || !text_->transfers.empty();
}

void Session::sendPendingMessages() {
  TextTransport& t = *text_;
  auto established = [this] {
    return text.session && text.session->state() == Private::IMsrpSession::Established;
  };
  if (!established()) return;
  if (!t.waiting.empty() && t.waitingTransaction.empty()) t.waitingTransaction = text.session->send(*t.waiting.front());
  while (established() && !t.transfers.empty() && t.transferTransaction.empty()) {
    const Chunk& c = t.transfers.front()->chunk();
    if (c.continuation == Msrp::Core::Aborted && c.offset == 0) {
      // Cancelled before any byte went out: nothing to tell the peer.
      t.transfers.pop_front();
      continue;
    }
    t.transferTransaction = text.session->send(c);
  }
}

void Session::sendOrPrepareTextTransport() {
  if (text.session && text.session->state() == Private::IMsrpSession::Established)
    sendPendingMessages();
  else
    handlePendingChanges();  // makes the transport the queued item needs
}

void Session::queueOutgoingTextMessage(kivo::auto_ptr<Chunk> message) {
  if (!message) return;
  text_->waiting.push_back(std::move(message));
  sendOrPrepareTextTransport();
}

void Session::queueOutgoingTransfer(kivo::auto_ptr<Sender> transfer) {
  if (!transfer) return;
  text_->transfers.push_back(std::move(transfer));
  sendOrPrepareTextTransport();
}

// ------------------------------------------------------------------ reports

kivo::auto_ptr<Session::TextMessageStatus> Session::takeTextMessageStatus() {
  if (text_->statuses.empty()) return nullptr;
  kivo::auto_ptr<TextMessageStatus> s = std::move(text_->statuses.front());
  text_->statuses.pop_front();
  return s;
}

void Session::queueTextMessageStatus(kivo::string_ref messageText, int32_t value, int32_t code) {
  kivo::auto_ptr<TextMessageStatus> s(new TextMessageStatus);
  s->text = messageText;
  s->value = value;
  s->code = code;
  text_->statuses.push_back(std::move(s));
  text_->statusNotifier.post();
}

void Session::failPendingTextMessages(int32_t code) {
  TextTransport& t = *text_;
  t.waitingTransaction.clear();
  while (!t.waiting.empty()) {
    kivo::auto_ptr<Chunk> m = std::move(t.waiting.front());
    t.waiting.pop_front();
    queueTextMessageStatus(m->messageId.ref(), 0, code);
  }
  t.transferTransaction.clear();
  while (!t.transfers.empty()) {
    kivo::auto_ptr<Sender> s = std::move(t.transfers.front());
    t.transfers.pop_front();
    s->fail();
    queueTextMessageStatus(s->chunk().messageId.ref(), 0, code);
  }
}

void Session::notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m) {
  text_->receivedNotifier.set(std::move(m));
  if (!text_->received.empty()) text_->receivedNotifier.post();
}

void Session::notifyTextMessageStatus(kivo::auto_ptr<kivo::message> m) {
  text_->statusNotifier.set(std::move(m));
  if (!text_->statuses.empty()) text_->statusNotifier.post();
}

void Session::notifyIncomingTransfer(kivo::auto_ptr<kivo::message> m) {
  text_->newTransfersNotifier.set(std::move(m));
  if (!text_->newTransfers.empty()) text_->newTransfersNotifier.post();
}

// ------------------------------------------------------------------- stream

void Session::updateTextMessageStream(kivo::auto_ptr<MessageStream::Info> match) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::updateTextMessageStream");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Media Index", kivo::string_ref(kivo::convert::int_to_text(match ? match->mediaIndex : -1)));
  }
  text.info.swap(match);
  match.reset();
  if (!text.session || !text.info) return;
  const int32_t msrp = text.session->state();
  if (msrp == Private::IMsrpSession::Initializing || msrp == Private::IMsrpSession::Error) return;
  if (msrp != Private::IMsrpSession::Ready) {
    const kivo::array<kivo::string> current = text.session->peerPath();
    bool same = current.size() == text.info->theirPath.size();
    for (int32_t i = 0; same && i < current.size(); ++i) same = current[i] == text.info->theirPath[i];
    if (same) return;
  }
  if (text.info->answeredByUs)
    text.session->listen(text.info->theirPath);
  else
    text.session->connect(text.info->theirPath);
}

void Session::stopTextMessageStream() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::stopTextMessageStream");
    r.add_field("State", sessionStateText(state_));
  }
  failPendingTextMessages(2);
  flushIncomingTextMessages();
  text.info.reset();
}

}  // namespace Rtp
