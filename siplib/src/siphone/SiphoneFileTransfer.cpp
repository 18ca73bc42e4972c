#include "SiphoneFileTransfer.h"

#include "RtpSettings.h"
#include "SipText.h"
#include "SiphoneUserAgent.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_random_uniform.h"
#include "kivo_str.h"

namespace Siphone {

namespace {

using Msrp::BinaryMessage::FileAttributes;

const char kIdAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `count` characters drawn uniformly from the alphabet.
kivo::string randomText(int32_t count, kivo::string_ref alphabet) {
  kivo::random::uniform::generator& random = kivo::random::uniform::generator::acquire_thread_instance();
  kivo::string out;
  for (int32_t i = 0; i < count; ++i) out.append(alphabet[int32_t(random.draw(uint32_t(alphabet.size() - 1)))]);
  kivo::random::uniform::generator::release_thread_instance();
  return out;
}

uint32_t randomVersion() {
  kivo::random::uniform::generator& random = kivo::random::uniform::generator::acquire_thread_instance();
  const uint32_t v = 1 + random.draw(65534);
  kivo::random::uniform::generator::release_thread_instance();
  return v;
}

kivo::string decimal(int64_t v) { return kivo::string(kivo::convert::int64_to_text(v)); }

kivo::sdp::owned<kivo::sdp::connection> connectionTo(kivo::string_ref address) {
  kivo::sdp::owned<kivo::sdp::connection> c(new kivo::sdp::connection);
  c->network_type = "IN";
  c->address_type = "IP4";
  c->address = address;
  return c;
}

// The host name, else the IPv6 text, else the IPv4 text of the URI.
kivo::string hostText(const Msrp::Core::Uri& uri) { return uri.authority.host_or_ip_text(); }

bool endsWithIgnoringCase(kivo::string_ref text, kivo::string_ref tail) {
  return text.size() >= tail.size() &&
         kivo::str::equal_ignoring_case(text.last(tail.size()), tail);
}

kivo::sdp::direction directionOf(const FileAttributes& a) {
  return a.direction == FileAttributes::Send ? kivo::sdp::direction::sendonly : kivo::sdp::direction::recvonly;
}

// The peer's file-transfer id, selector and range in our media.
void copyFileAttributes(kivo::sdp::media_description& ours, const kivo::sdp::media_description& theirs,
                        const FileAttributes& attributes) {
  kivo::sdp::file_attributes& to = ours.attributes.msrp.file;
  const kivo::sdp::file_attributes& from = theirs.attributes.msrp.file;
  to.transfer_id = from.transfer_id;
  to.selector = from.selector;
  to.range_start = from.range_start;
  to.range_stop = from.range_stop;
  ours.attributes.direction = directionOf(attributes);
}

// A further media line of the peer's, refused.
void refuseMedia(kivo::sdp::media_description& ours, const kivo::sdp::media_description& theirs) {
  ours.line = theirs.line;
  ours.line.port = "0";
}

}  // namespace

// ------------------------------------------------------------ incoming offer

IncomingBinaryMessage<Sip>::IncomingBinaryMessage(Private::UserAgentCore<Sip>& core,
                                                  kivo::auto_ptr<::Sip::IncomingCall> invite)
    : core_(&core), invite_(std::move(invite)) {
  core.addReference();
  invite_->remoteContact(remoteTarget_);
  const kivo::sdp::session_description* offer = invite_->theirOffer();
  if ((!offer || !attributes_.parse(*offer, 0)) && invite_->state() == ::Sip::IncomingCall::Incoming)
    invite_->rejectNotAcceptable(::Sip::Warning(307));
}

IncomingBinaryMessage<Sip>::~IncomingBinaryMessage() {
  invite_.reset();
  core_->releaseReference();
}

// ------------------------------------------------------------ construction

BinaryMessage<Sip>::BinaryMessage(Private::UserAgentCore<Sip>& core, kivo::auto_ptr<::Sip::Address> target,
                                  const FileAttributes& attributes, kivo::auto_ptr<Msrp::BinaryMessage::Storage> storage)
    : stateChanged(core.shared().network().dispatcher()),
      progress(core.shared().network().dispatcher()),
      core_(&core),
      logName_(::Sip::text::identityName(core.logName(), "SiphoneSipBinaryMessage", this)),
      attributes_(attributes),
      storage_(std::move(storage)),
      restart_(core.shared().network().dispatcher()) {
  core.addReference();
  if (target) remoteParty_ = *target;
  initialize({});
  createMsrpSession();
}

BinaryMessage<Sip>::BinaryMessage(kivo::auto_ptr<IncomingBinaryMessage<Sip>> offer,
                                  kivo::auto_ptr<Msrp::BinaryMessage::Storage> storage)
    : stateChanged(offer->core().shared().network().dispatcher()),
      progress(offer->core().shared().network().dispatcher()),
      core_(&offer->core()),
      logName_(::Sip::text::identityName(offer->core().logName(), "SiphoneSipBinaryMessage", this)),
      remoteParty_(offer->remoteTarget()),
      attributes_(offer->attributes()),
      storage_(std::move(storage)),
      restart_(offer->core().shared().network().dispatcher()) {
  core_->addReference();
  answerer_ = true;
  initialize(offer->takeInvite());
  const kivo::sdp::session_description* theirs = invite_ ? invite_->theirOffer() : nullptr;
  if (theirs && readRemotePath(*theirs)) createMsrpSession();
  else end(BadOfferPath, "Missing or ill-formed MSRP URI in remote path attribute.");
}

void BinaryMessage<Sip>::initialize(kivo::auto_ptr<::Sip::IncomingCall> invite) {
  invite_ = std::move(invite);
  buildSessionLines();
  if (attributes_.direction == FileAttributes::Send && storage_) {
    kivo::auto_ptr<Msrp::BinaryMessage::MessageInfo> info(new Msrp::BinaryMessage::MessageInfo);
    info->messageId = Msrp::Core::newMessageId();
    info->contentType = attributes_.type;
    info->contentDisposition.value = attributes_.dispositionType;
    for (const kivo::string_pair& p : attributes_.dispositionParameters)
      info->contentDisposition.parameters.set(p.name, p.value);
    info->storage = std::move(storage_);
    auto shared = kivo::make_shared<Msrp::BinaryMessage::OutgoingTransfer::Shared>(std::move(info));
    shared->setRoute(core_->shared().network().dispatcher());
    transfer_.reset(new Msrp::BinaryMessage::OutgoingTransfer(shared));
    sender_.reset(new Msrp::BinaryMessage::Sender(shared));
    watchTransfer();
  }
  if (attributes_.transferId.empty()) newTransferId();
}

void BinaryMessage<Sip>::buildSessionLines() {
  sessionVersion_ = randomVersion();
  sdp_.version = "0";
  sdp_.origin.user_name = "-";
  sdp_.origin.session_id = randomText(10, "0123456789");
  sdp_.origin.session_version = decimal(sessionVersion_);
  sdp_.origin.network_type = "IN";
  sdp_.origin.address_type = "IP4";
  sdp_.origin.address = Rtp::PrivateOriginAddress;
  sdp_.session_name = randomText(7, "abcdefghijklmnopqrstuvwxyz");
  kivo::sdp::owned<kivo::sdp::timing> t(new kivo::sdp::timing);
  t->start = "0";
  t->stop = "0";
  sdp_.times.clear();
  sdp_.times.push_back(std::move(t));
}

void BinaryMessage<Sip>::newTransferId() { attributes_.transferId = randomText(16, kIdAlphabet); }

BinaryMessage<Sip>::~BinaryMessage() {
  restart_.cancel_all();
  progress.reset();
  transfer_.reset();
  sender_.reset();
  ring_ = Ring<kivo::string>();
  receiver_.reset();
  session_.reset();
  remotePath_.clear();
  stateChanged.reset();
  storage_.reset();
  invite_.reset();
  sipCall_.reset();
  core_->releaseReference();
}

// ------------------------------------------------------------------ queries

bool BinaryMessage<Sip>::isFileTransferOffer(const ::Sip::IncomingCall& invite) {
  const kivo::sdp::session_description* offer = invite.theirOffer();
  return offer && isFileTransferOffer(*offer);
}

bool BinaryMessage<Sip>::isFileTransferOffer(const kivo::sdp::session_description& offer) {
  if (offer.media.empty() || !offer.media[0]) return false;
  const kivo::sdp::media_description& m = *offer.media[0];
  const kivo::string_ref protocol = m.line.protocol;
  return kivo::str::equal_ignoring_case(m.line.media, "message") &&
         (kivo::str::equal_ignoring_case(protocol, "TCP/TLS/MSRP") || kivo::str::equal_ignoring_case(protocol, "TCP/MSRP")) &&
         !m.attributes.msrp.file.transfer_id.empty();
}

bool BinaryMessage<Sip>::isMsrpAnswerMedia(const kivo::sdp::media_description& media) {
  return media.line.media == kivo::string_ref("message") && endsWithIgnoringCase(media.line.protocol, "/MSRP");
}

int64_t BinaryMessage<Sip>::size() const {
  if (!transfer_) return -1;
  if (Msrp::BinaryMessage::IncomingTransfer* in = transfer_->asIncoming()) return in->incoming().expectedSize;
  return transfer_->asOutgoing()->outgoing().total;
}

int64_t BinaryMessage<Sip>::transferredBytes() const { return transfer_ ? transfer_->transferredBytes() : 0; }

void BinaryMessage<Sip>::log(const char* event, const char* detail) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    auto& m = r.append_message(event);
    m.add_field("State", int32_t(state_)).add_field("Reason", reason_);
    if (detail) m.add_field("Detail", detail);
  }
}

// ------------------------------------------------------------ MSRP session

void BinaryMessage<Sip>::createMsrpSession() {
  session_.reset();
  Msrp::Core::UserAgent* msrp = core_->msrp();
  if (!msrp) return end(MsrpFailed, "The account has no MSRP relay.");
  session_ = msrp->createSession();
  kivo::mime::content_type any;
  any.type = "*";
  any.subtype = "*";
  session_->acceptTypes.clear();
  session_->acceptTypes.push_back(any);
  msrpStateChanged();
}

void BinaryMessage<Sip>::msrpStateChanged() {
  if (!session_) return;
  session_->onStateChanged.set(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::msrpStateChanged, this));
  const char* unexpected = "Unexpected MSRP session state transition.";
  switch (session_->state()) {
    case Msrp::Core::Session::Ready:
      if (state_ > Ringing) return end(UnexpectedTransition, unexpected);
      if (!invite_) return makeOffer();
      if (invite_->state() == ::Sip::IncomingCall::Incoming) return makeAnswer();
      return end(NotPending);
    case Msrp::Core::Session::Listening:
    case Msrp::Core::Session::Connecting:
      if (state_ > Ringing) end(UnexpectedTransition, unexpected);
      return;
    case Msrp::Core::Session::Established:
      if (state_ > Ringing) return end(UnexpectedTransition, unexpected);
      setState(Established);
      pump();
      if (cancelling_ && state_ == Established) cancelByReoffer();
      return;
    case Msrp::Core::Session::Error:
      return end(MsrpFailed);
    default:
      return;
  }
}

void BinaryMessage<Sip>::addFileMedia(kivo::sdp::media_description& m) const {
  const Msrp::Core::Path& local = session_->localPath();
  const Msrp::Core::Uri& first = local[0];
  m.line.port = decimal(first.authority.port);
  m.connections.clear();
  m.connections.push_back(connectionTo(hostText(first)));
  m.attributes.msrp.path.clear();
  for (const Msrp::Core::Uri& u : local) m.attributes.msrp.path.push_back(u.toString());
  m.attributes.msrp.accept_types.clear();
  m.attributes.msrp.accept_types.push_back(kivo::string("*/*"));
}

void BinaryMessage<Sip>::makeOffer() {
  if (session_->localPath().empty()) return end(MsrpFailed, "The MSRP session has no local path.");
  sdp_.media.clear();
  kivo::sdp::owned<kivo::sdp::media_description> m(new kivo::sdp::media_description);
  m->line.media = "message";
  const kivo::string first = session_->localPath()[0].toString();
  m->line.protocol = first.size() >= 6 && kivo::str::equal_ignoring_case(first.ref().first(6), "msrps:")
                         ? kivo::string("TCP/TLS/MSRP")
                         : kivo::string("TCP/MSRP");
  m->line.formats.push_back(kivo::string("*"));
  addFileMedia(*m);
  attributes_.write(*m);
  sdp_.media.push_back(std::move(m));
  sdp_.normalize_connections();
  kivo::auto_ptr<::Sip::Call::Parameters> p(new ::Sip::Call::Parameters);
  p->target = remoteParty_;
  p->offer.reset(new kivo::sdp::session_description(sdp_));
  sipCall_ = core_->stack().newCall(std::move(p), logName_, ::Sip::Call::TransferContext());
  log("Siphone::BinaryMessage<Sip>::makeOffer");
  watchSipCall();
}

void BinaryMessage<Sip>::makeAnswer() {
  const kivo::sdp::session_description* offer = invite_->theirOffer();
  if (!offer || offer->media.empty() || session_->localPath().empty()) return end(BadOfferPath);
  sdp_.media.clear();
  sdp_.media.reserve(offer->media.size());
  kivo::sdp::owned<kivo::sdp::media_description> file(new kivo::sdp::media_description);
  file->line = offer->media[0]->line;
  addFileMedia(*file);
  copyFileAttributes(*file, *offer->media[0], attributes_);
  sdp_.media.push_back(std::move(file));
  for (int32_t i = 1; i < offer->media.size(); ++i) {
    kivo::sdp::owned<kivo::sdp::media_description> other(new kivo::sdp::media_description);
    refuseMedia(*other, *offer->media[i]);
    other->connections.push_back(connectionTo("0.0.0.0"));
    sdp_.media.push_back(std::move(other));
  }
  sdp_.normalize_connections();
  sipCall_ = invite_->accept(sdp_, logName_, kivo::array<kivo::xml::tree>());
  invite_.reset();
  log("Siphone::BinaryMessage<Sip>::makeAnswer");
  if (!sipCall_) return end(SipError, "The INVITE could not be answered.");
  watchSipCall();
}

bool BinaryMessage<Sip>::readPathAttribute(const kivo::sdp::session_description& sdp, Msrp::Core::Path& out) {
  if (sdp.media.empty() || !sdp.media[0]) return false;
  const kivo::sdp::text_list& path = sdp.media[0]->attributes.msrp.path;
  if (path.empty()) return false;
  Msrp::Core::Path read;
  for (const kivo::string& entry : path) {
    Msrp::Core::Uri u;
    if (!u.parse(entry)) return false;
    read.push_back(std::move(u));
  }
  out = std::move(read);
  return true;
}

bool BinaryMessage<Sip>::readRemotePath(const kivo::sdp::session_description& sdp) {
  return readPathAttribute(sdp, remotePath_);
}

// ---------------------------------------------------------------- SIP call

void BinaryMessage<Sip>::watchSipCall() {
  if (!sipCall_) return;
  sipCall_->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::sipCallStateChanged, this));
  sipCallStateChanged();
}

void BinaryMessage<Sip>::sipCallStateChanged() {
  if (!sipCall_) return;
  sipCall_->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::sipCallStateChanged, this));
  const char* unexpected = "Unexpected SIP call state transition.";
  switch (sipCall_->state()) {
    case ::Sip::Call::Trying:
      if (state_ != Trying) end(UnexpectedTransition, unexpected);
      return;
    case ::Sip::Call::Ringing:
      if (state_ > Ringing) return end(UnexpectedTransition, unexpected);
      return setState(Ringing);
    case ::Sip::Call::Established:
      return establishedStep();
    case ::Sip::Call::Terminated:
      // The peer's BYE may overtake the answer to our cancelling re-offer.
      return end(cancelling_ ? Cancelled : Normal);
    case ::Sip::Call::Unauthorized:
      return end(Unauthorized);
    case ::Sip::Call::CalledPartyBusy:
    case ::Sip::Call::RedirectedToAlternativeService:
      return end(Declined);
    default:
      return end(SipError);
  }
}

void BinaryMessage<Sip>::establishedStep() {
  if (state_ > Ringing) return end(UnexpectedTransition, "Unexpected SIP call state transition.");
  if (!answerer_) {
    const kivo::sdp::session_description* answer = sipCall_->theirAnswer();
    if (!answer || answer->media.empty() || !answer->media[0] || !isMsrpAnswerMedia(*answer->media[0]))
      return end(BadAnswer);
    if (answer->media[0]->line.port == kivo::string_ref("0")) return end(Declined);
    if (!readRemotePath(*answer)) return end(BadAnswer, "Missing or ill-formed MSRP URI in remote path attribute.");
  }
  if (!session_ || session_->state() != Msrp::Core::Session::Ready) return end(MsrpFailed);
  sipCall_->notifyTheirOfferChanged(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::theirOfferChanged, this));
  if (answerer_) session_->listen(remotePath_);
  else session_->connect(remotePath_);
}

void BinaryMessage<Sip>::theirOfferChanged() {
  if (!sipCall_) return;
  sipCall_->notifyTheirOfferChanged(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::theirOfferChanged, this));
  const kivo::sdp::session_description* offer = sipCall_->theirOffer();
  if (!offer) return;
  if (offer->media.empty() || sdp_.media.empty()) return sipCall_->rejectTheirOffer("488", "Not Acceptable Here");
  const kivo::sdp::media_description& theirs = *offer->media[0];
  kivo::sdp::media_description& ours = *sdp_.media[0];
  const bool ends = theirs.line.port == kivo::string_ref("0") ||
                    theirs.attributes.msrp.file.transfer_id != ours.attributes.msrp.file.transfer_id;
  if (ends || cancelling_) ours.line.port = "0";
  copyFileAttributes(ours, theirs, attributes_);
  for (int32_t i = 1; i < offer->media.size(); ++i) {
    if (sdp_.media.size() <= i) sdp_.media.push_back(kivo::sdp::owned<kivo::sdp::media_description>(new kivo::sdp::media_description));
    kivo::sdp::media_description& m = *sdp_.media[i];
    refuseMedia(m, *offer->media[i]);
    if (m.connections.empty() && !sdp_.connection) m.connections.push_back(connectionTo("0.0.0.0"));
  }
  sdp_.normalize_connections();
  sipCall_->acceptTheirOffer(sdp_);
  if (ends) end(Cancelled);
}

// ---------------------------------------------------------------- data pump

void BinaryMessage<Sip>::pump() {
  if (!session_) return;
  session_->onIncoming.set(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::pump, this));
  pumpResults();
  pumpChunks();
  pumpReceived();
}

void BinaryMessage<Sip>::pumpResults() {
  while (session_) {
    kivo::auto_ptr<Msrp::Core::TransactionResult> r = session_->nextTransactionResult();
    if (!r) return;
    const kivo::string* oldest = ring_.peek();
    const bool isOldest = oldest && !r->transactionId.empty() && *oldest == r->transactionId;
    if (!isOldest && !(sender_ && r->messageId == sender_->chunk().messageId)) continue;
    int32_t code = 0;
    const bool success = r->statusNamespace == kivo::string_ref("000") &&
                         Msrp::Core::parseStatusCode(r->statusCode, code) && code == Msrp::Core::Ok;
    if (success && !r->transactionId.empty()) {
      if (isOldest) ring_.pop();
    } else if (success) {
      if (sender_) {
        const Msrp::Core::Chunk& c = sender_->chunk();
        if (c.continuation == Msrp::Core::Complete && r->offset + r->length == c.offset + c.body.size()) {
          sender_->complete();
          sender_.reset();
        }
      }
    } else {
      if (ring_.count()) ring_.pop();
      if (sender_) {
        sender_->fail();
        sender_.reset();
      }
    }
  }
}

void BinaryMessage<Sip>::pumpChunks() {
  while (session_ && sender_ && sender_->state() == Msrp::BinaryMessage::Running) {
    const Msrp::Core::Chunk& c = sender_->chunk();
    if (c.offset <= highestSent_) return;
    if (uint32_t(ring_.count()) >= Window) return;
    highestSent_ = c.offset;
    ring_.push(session_->send(c, Msrp::Core::Yes));
    if (c.continuation == Msrp::Core::Complete) return;
    sender_->readNext();
  }
}

void BinaryMessage<Sip>::pumpReceived() {
  while (session_) {
    kivo::auto_ptr<Msrp::Core::Chunk> c = session_->nextReceivedChunk();
    if (!c) return;
    const kivo::string messageId = c->messageId;
    if (attributes_.direction != FileAttributes::Receive || (c->offset == 0 && c->total == 0) ||
        (receiver_ && messageId != receiver_->shared()->info->messageId)) {
      session_->abortIncomingMessage(messageId);
      continue;
    }
    if (!transfer_) {
      if (!storage_) {
        session_->abortIncomingMessage(messageId);
        continue;
      }
      receiver_.reset(new Msrp::BinaryMessage::StorageReceiver(std::move(c), std::move(storage_)));
      receiver_->shared()->setRoute(core_->shared().network().dispatcher());
      transfer_.reset(new Msrp::BinaryMessage::IncomingTransfer(receiver_->shared()));
      watchTransfer();
    } else if (receiver_) {
      receiver_->feed(std::move(c));
    }
    if (receiver_ && (cancelling_ || receiver_->isStopped() || receiver_->isComplete())) {
      if (session_) session_->abortIncomingMessage(messageId);
      receiver_.reset();
    }
  }
}

void BinaryMessage<Sip>::watchTransfer() {
  if (!transfer_) return;
  Msrp::BinaryMessage::TransferShared& s = transfer_->shared();
  s.notification.set(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::watchTransfer, this));
  if (s.state == Msrp::BinaryMessage::Running) progress.post();
  else if (s.state == Msrp::BinaryMessage::Stopped) end(Cancelled);
  else end(Normal);
}

// ------------------------------------------------------------- cancelling

void BinaryMessage<Sip>::cancel() {
  if (cancelling_ || state_ == Terminated) return;
  cancelling_ = true;
  if (state_ == Trying && !session_) return end(Cancelled);
  if (state_ == Established) cancelByReoffer();
}

void BinaryMessage<Sip>::cancelByReoffer() {
  if (attributes_.direction == FileAttributes::Send || !sipCall_ || !sipCall_->canMakeOffer() || sdp_.media.empty())
    return;
  ++sessionVersion_;
  sdp_.origin.session_version = decimal(sessionVersion_);
  sdp_.media[0]->line.port = "0";
  sipCall_->makeOffer(sdp_, kivo::make_fun_message(KIVO_HERE, &BinaryMessage::reofferAnswered, this));
}

void BinaryMessage<Sip>::reofferAnswered() { end(Cancelled); }

// ------------------------------------------------------------------ ending

void BinaryMessage<Sip>::end(int32_t reason, const char* why) {
  reason_ = reason;
  log("Siphone::BinaryMessage<Sip>::end", why);
  setState(Terminated);
}

void BinaryMessage<Sip>::setState(State next) {
  if (next == state_) return;
  state_ = next;
  if (next == Terminated) endHandling();
  stateChanged.post();
}

void BinaryMessage<Sip>::endHandling() {
  if (invite_ && invite_->state() == ::Sip::IncomingCall::Incoming)
    invite_->rejectTemporarilyUnavailable(::Sip::Warning());
  session_.reset();
  invite_.reset();
  sipCall_.reset();
  // What the user cancelled is never asked for again, however it ended.
  if (reason_ == Cancelled || cancelling_ || attributes_.direction == FileAttributes::Send) return;
  if (shouldResume()) resume();
}

bool BinaryMessage<Sip>::shouldResume() const {
  if (transfer_) {
    const Msrp::BinaryMessage::IncomingTransfer* in = const_cast<Msrp::BinaryMessage::Transfer&>(*transfer_).asIncoming();
    return in && in->incoming().expectedSize > 0 && in->transferredBytes() < in->incoming().expectedSize;
  }
  return storage_ && storage_->regionBegin > 0;
}

void BinaryMessage<Sip>::resume() {
  receiver_.reset();
  kivo::auto_ptr<Msrp::BinaryMessage::MessageInfo> info;
  if (transfer_) {
    info = Msrp::BinaryMessage::takeMessageInfo(std::move(transfer_));
    // Without its bytes' record nothing can be asked for: the end stands.
    if (!info || !info->storage || info->missing.empty()) return;
  }
  sdp_.media.clear();
  remotePath_.clear();
  answerer_ = false;
  state_ = Trying;
  newTransferId();
  log("Siphone::BinaryMessage<Sip>::resume");
  if (!info) {
    restart_.post_delayed(kivo::make_fun_message(KIVO_HERE, &BinaryMessage::restart, this), RestartDelayMs);
    return;
  }
  storage_ = std::move(info->storage);
  const int64_t firstMissing = info->missing.first().begin;
  storage_->setRegion(firstMissing, INT64_MAX);
  attributes_.rangeStart = firstMissing;
  attributes_.rangeEnd = INT64_MAX;
  createMsrpSession();
}

void BinaryMessage<Sip>::restart() {
  if (state_ != Trying) return;
  createMsrpSession();
}

}  // namespace Siphone
