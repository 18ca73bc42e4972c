#include "Rtp_MsrpTransport.h"

#include "MsrpCore.h"

namespace Rtp::Private {

namespace {

// The MSRP layer's session states are the ones the session reads.
static_assert(int32_t(IMsrpSession::Initializing) == int32_t(Msrp::Core::Session::Initializing) &&
              int32_t(IMsrpSession::Ready) == int32_t(Msrp::Core::Session::Ready) &&
              int32_t(IMsrpSession::Listening) == int32_t(Msrp::Core::Session::Listening) &&
              int32_t(IMsrpSession::Connecting) == int32_t(Msrp::Core::Session::Connecting) &&
              int32_t(IMsrpSession::Established) == int32_t(Msrp::Core::Session::Established) &&
              int32_t(IMsrpSession::Error) == int32_t(Msrp::Core::Session::Error));

kivo::array<kivo::string> texts(const Msrp::Core::Path& path) {
  kivo::array<kivo::string> out;
  out.reserve(path.size());
  for (const Msrp::Core::Uri& u : path) out.push_back(u.toString());
  return out;
}

// The texts come from parseUri, so they parse; a path that does not is not
// used at all rather than shortened.
bool pathOf(const kivo::array<kivo::string>& texts, Msrp::Core::Path& out) {
  out.clear();
  out.reserve(texts.size());
  for (const kivo::string& t : texts) {
    Msrp::Core::Uri u;
    if (!u.parse(t.ref())) return false;
    out.push_back(std::move(u));
  }
  return !out.empty();
}

}  // namespace

MsrpTransport::MsrpTransport(kivo::auto_ptr<Msrp::Core::Session> session) : session_(std::move(session)) {}

MsrpTransport::~MsrpTransport() = default;

int32_t MsrpTransport::state() { return int32_t(session_->state()); }

uint16_t MsrpTransport::localPort() {
  const Msrp::Core::Path& path = session_->localPath();
  if (path.empty()) return 0;
  const uint16_t port = path[0].authority.port;
  return port ? port : Msrp::Core::DefaultPort;
}

kivo::network::address MsrpTransport::localAddress() {
  const Msrp::Core::Path& path = session_->localPath();
  if (path.empty()) return kivo::network::address();
  kivo::network::address a = path[0].authority;
  a.port = localPort();
  return a;
}

kivo::array<kivo::string> MsrpTransport::localPath() { return texts(session_->localPath()); }

void MsrpTransport::setStateCallback(kivo::auto_ptr<kivo::message> m) { session_->onStateChanged.set(std::move(m)); }
void MsrpTransport::setTrafficCallback(kivo::auto_ptr<kivo::message> m) { session_->onIncoming.set(std::move(m)); }
void MsrpTransport::setChangeMessage(kivo::auto_ptr<kivo::message> m) { session_->onLocalPathChanged.set(std::move(m)); }

void MsrpTransport::setAcceptTypes(const kivo::array<kivo::mime::content_type>& types) {
  session_->acceptTypes = types;
}

kivo::auto_ptr<Msrp::Core::TransactionResult> MsrpTransport::nextResult() { return session_->nextTransactionResult(); }
kivo::auto_ptr<Msrp::Core::Chunk> MsrpTransport::nextChunk() { return session_->nextReceivedChunk(); }
void MsrpTransport::refuse(kivo::string_ref messageId) { session_->abortIncomingMessage(messageId); }

kivo::string MsrpTransport::send(const Msrp::Core::Chunk& chunk) { return session_->send(chunk, Msrp::Core::No); }

kivo::array<kivo::string> MsrpTransport::peerPath() { return texts(session_->remotePath()); }

void MsrpTransport::listen(const kivo::array<kivo::string>& path) {
  Msrp::Core::Path p;
  if (pathOf(path, p)) session_->listen(p);
}

void MsrpTransport::connect(const kivo::array<kivo::string>& path) {
  Msrp::Core::Path p;
  if (pathOf(path, p)) session_->connect(p);
}

MsrpTransportCore::MsrpTransportCore(Msrp::Core::UserAgent& agent, Msrp::BinaryMessage::StorageProvider* storage)
    : agent_(agent), storage_(storage) {}

MsrpTransportCore::~MsrpTransportCore() = default;

bool MsrpTransportCore::parseUri(kivo::string_ref text, kivo::string& uri) {
  Msrp::Core::Uri u;
  if (!u.parse(text)) return false;
  uri = u.toString();
  return true;
}

kivo::auto_ptr<IMsrpSession> MsrpTransportCore::createSession() {
  kivo::auto_ptr<Msrp::Core::Session> s = agent_.createSession();
  if (!s) return nullptr;
  return kivo::auto_ptr<IMsrpSession>(new MsrpTransport(std::move(s)));
}

}  // namespace Rtp::Private
