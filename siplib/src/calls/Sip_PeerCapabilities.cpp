#include "Sip_PeerCapabilities.h"

#include "SipText.h"
#include "platform/clock.h"

namespace Sip {

using kivo::string_ref;
using kivo::xml::tree;

namespace {

std::string keyOf(string_ref peer) {
  std::string k(peer.data(), size_t(peer.size()));
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request

PeerCapabilities::Request::Request(Shared& shared, const Address& peer)
    : shared_(shared), stateChanged_(shared.dispatcher()) {
  shared_.addReference();
  kivo::auto_ptr<tree> request = shared_.newRequest(shared_.getCurrentRouteSet(), "OPTIONS");
  tree uri(string_ref("Uri"));
  peer.writeUri(uri, shared_.sipScheme());
  request->attributes.set("uri", string_ref(shared_.formatUri(uri)));
  tree& headers = (*request)["Headers"];
  peer.writeNameAddr(headers["To"], shared_.sipScheme());
  headers["Call-ID"].data = kivo::stable_string(string_ref(shared_.newCallId()));
  id_ = shared_.writeClientRequest(
      std::move(request), [this] { return nextSeq_++; },
      [this](kivo::auto_ptr<tree>, kivo::auto_ptr<tree> response) {
        const string_ref code = text::attr(*response, "code");
        if (!code.empty() && code[0] == '1') return;
        if (tree* h = response->find("Headers")) headers_ = std::move(*h);
        finish(!code.empty() && code[0] == '2' ? Succeeded : Failed);
      },
      [this](Shared::ErrorStack) { finish(Failed); });
}

PeerCapabilities::Request::~Request() {
  id_.reset();
  stateChanged_.reset();
  shared_.releaseReference();
}

void PeerCapabilities::Request::finish(int32_t state) {
  id_.reset();
  if (state == state_) return;
  state_ = state;
  stateChanged_.post();
}

// ---------------------------------------------------------------------------
// PeerCapabilities

PeerCapabilities::PeerCapabilities(Shared& shared)
    : shared_(shared), changedNotice_(shared.dispatcher()), source_(shared.dispatcher()) {
  shared_.addReference();
}

PeerCapabilities::~PeerCapabilities() {
  source_.cancel_all();
  changedNotice_.reset();
  pending_.clear();
  shared_.releaseReference();
}

PeerCapabilities::Entry& PeerCapabilities::entryFor(string_ref peer) {
  const std::string key = keyOf(peer);
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  if (int32_t(entries_.size()) >= MaxEntries) {
    // Bounded against peers named by the network: the least recently
    // updated entry goes, with a query it may have running.
    auto oldest = entries_.begin();
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (e->second.updatedNs < oldest->second.updatedNs) oldest = e;
    pending_.erase(oldest->first);
    entries_.erase(oldest);
  }
  Entry& e = entries_[key];
  e.peer = peer;
  e.updatedNs = platform::monotonic_ns();
  return e;
}

void PeerCapabilities::query(string_ref peer) {
  Entry& e = entryFor(peer);
  if (e.state == Querying) return;
  e.state = Querying;
  queue_.push_back(keyOf(peer));
  processQueue();
}

void PeerCapabilities::processQueue() {
  while (int32_t(pending_.size()) < MaxPendingQueries && !queue_.empty()) {
    const std::string key = queue_.front();
    queue_.pop_front();
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;  // dropped meanwhile
    Address address;
    if (!shared_.parseUri(address, it->second.peer)) {
      it->second.state = NoCapabilities;
      capabilitiesChanged(key);
      continue;
    }
    pending_[key] = kivo::auto_ptr<Request>(new Request(shared_, address));
    requestStateChanged(key);
  }
}

void PeerCapabilities::requestStateChanged(const std::string& key) {
  auto p = pending_.find(key);
  if (p == pending_.end()) return;
  Request& request = *p->second;
  request.notifyStateChanged(kivo::make_fun_message(KIVO_HERE, [this, key] { requestStateChanged(key); }));
  if (request.state() == Request::Pending) return;
  Entry& e = entries_[key];
  if (request.state() == Request::Succeeded) {
    e.tags.clear();
    if (const tree* contact = request.responseHeaders().find("Contact-List", "Contact")) e.tags.read_params(*contact);
    e.updatedNs = platform::monotonic_ns();
    e.state = e.tags.entries().empty() ? NoCapabilities : Known;
  } else {
    e.state = e.tags.entries().empty() ? NoCapabilities : Outdated;
  }
  pending_.erase(p);
  capabilitiesChanged(key);
}

void PeerCapabilities::capabilitiesChanged(const std::string& key) {
  changed_.insert(key);
  // The next queued peer starts once this turn is over.
  source_.post(kivo::make_fun_message(KIVO_HERE, [this] { processQueue(); }));
  changedNotice_.post();
}

int32_t PeerCapabilities::stateOf(string_ref peer) const {
  auto it = entries_.find(keyOf(peer));
  return it == entries_.end() ? NoEntry : it->second.state;
}

const kivo::network::sip::feature_tags& PeerCapabilities::capabilitiesOf(string_ref peer) const {
  auto it = entries_.find(keyOf(peer));
  return it == entries_.end() ? none_ : it->second.tags;
}

void PeerCapabilities::takeChangedPeers(kivo::array<kivo::string>& out) {
  out.clear();
  for (const std::string& key : changed_) {
    auto it = entries_.find(key);
    out.push_back(it != entries_.end() ? kivo::string(string_ref(it->second.peer)) : kivo::string(string_ref(key.data(), int32_t(key.size()))));
  }
  changed_.clear();
}

void PeerCapabilities::setCapabilities(string_ref peer, const kivo::network::sip::feature_tags& tags) {
  Entry& e = entryFor(peer);
  e.tags = tags;
  e.updatedNs = platform::monotonic_ns();
  if (e.state != Querying) e.state = tags.entries().empty() ? NoCapabilities : Known;
}

void PeerCapabilities::notifyCapabilitiesChanged(kivo::auto_ptr<kivo::message> m) { changedNotice_.set(std::move(m)); }

}  // namespace Sip
