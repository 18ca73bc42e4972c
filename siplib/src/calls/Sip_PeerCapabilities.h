#pragma once
// What remote parties support: an out-of-dialog OPTIONS per peer, read for
// the feature tags (RFC 3840) of the Contact in its 2xx answer, at most two
// queries at a time; the owner hears which peers changed.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "Sip_Shared.h"
#include "kivo_net_sip_feature_tags.h"

namespace Sip {

class PeerCapabilities {
 public:
  enum State : int32_t { NoEntry = 0, Querying = 1, Known = 2, NoCapabilities = 3, Outdated = 4 };
  static constexpr int32_t MaxPendingQueries = 2;
  // Peers kept at most; beyond, the least recently updated one goes.
  static constexpr int32_t MaxEntries = 1024;

  explicit PeerCapabilities(Shared& shared);
  PeerCapabilities(const PeerCapabilities&) = delete;
  PeerCapabilities& operator=(const PeerCapabilities&) = delete;
  ~PeerCapabilities();

  // Queues a query unless one is under way for the peer.
  void query(kivo::string_ref peer);
  int32_t stateOf(kivo::string_ref peer) const;
  // The peer's set; the empty set for a peer without entry.
  const kivo::network::sip::feature_tags& capabilitiesOf(kivo::string_ref peer) const;
  // The peers changed since the last call, in ascending order (any case).
  void takeChangedPeers(kivo::array<kivo::string>& out);
  // Tags the peer sent itself (its own OPTIONS); reports no change.
  void setCapabilities(kivo::string_ref peer, const kivo::network::sip::feature_tags& tags);
  // Posted at the next change; the owner installs it again after reading.
  void notifyCapabilitiesChanged(kivo::auto_ptr<kivo::message> m);

  class Request;

 private:
  struct Entry {
    kivo::string peer;  // as first given
    int32_t state = NoEntry;
    kivo::network::sip::feature_tags tags;
    int64_t updatedNs = 0;  // monotonic
  };

  Entry& entryFor(kivo::string_ref peer);
  void processQueue();
  void requestStateChanged(const std::string& key);
  void capabilitiesChanged(const std::string& key);

  Shared& shared_;
  std::map<std::string, kivo::auto_ptr<Request>> pending_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> queue_;
  std::set<std::string> changed_;
  kivo::message::holder changedNotice_;
  kivo::message::source source_;
  kivo::network::sip::feature_tags none_;
};

// One OPTIONS query; sends at once.
class PeerCapabilities::Request {
 public:
  enum State : int32_t { Pending = 0, Succeeded = 1, Failed = 2 };

  Request(Shared& shared, const Address& peer);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  int32_t state() const noexcept { return state_; }
  const kivo::xml::tree& responseHeaders() const noexcept { return headers_; }
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) { stateChanged_.set(std::move(m)); }

 private:
  void finish(int32_t state);

  Shared& shared_;
  int32_t state_ = Pending;
  kivo::message::holder stateChanged_;
  kivo::xml::tree headers_{kivo::string_ref("Headers")};
  uint32_t nextSeq_ = 1;
  kivo::auto_ptr<Shared::ClientRequestId> id_;
};

}  // namespace Sip
