#pragma once
// What the ZRTP layers of a call's streams share beyond one stream: the RTP
// context's list of total hashes (every exchange of every session made with
// the context), and the session's Multistream information that the master
// stream publishes for the others.
#include <cstdint>
#include <functional>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_critical_section.h"
#include "kivo_message.h"

namespace Rtp {

// A total hash seen before means a reused nonce. Entries are never removed.
class ZrtpTotalHashes {
 public:
  ZrtpTotalHashes() = default;
  ZrtpTotalHashes(const ZrtpTotalHashes&) = delete;
  ZrtpTotalHashes& operator=(const ZrtpTotalHashes&) = delete;
  // False when an equal hash is listed already (newest compared first);
  // otherwise appends a copy and gives true.
  bool recordIfNew(kivo::bytes_ref totalHash);
  int32_t size();

 private:
  kivo::critical_section lock_;
  kivo::array<kivo::array<uint8_t>> hashes_;
};

// The session's Multistream information, used on the session's loop only.
// Each stream's ZRTP layer registers one listener; a layer that must wait
// for the information fills its listener's callback, and publishing posts
// every filled callback once (a callback is emptied when posted).
class ZrtpMultistream {
 public:
  struct Listener {
    std::function<void()> callback;
  };

  explicit ZrtpMultistream(kivo::shared_ptr<kivo::message::dispatcher> loop);
  ~ZrtpMultistream();
  ZrtpMultistream(const ZrtpMultistream&) = delete;
  ZrtpMultistream& operator=(const ZrtpMultistream&) = delete;

  void addListener(Listener& listener);
  // Also withdraws a callback already posted for it.
  void removeListener(Listener& listener);

  // Key empty or a value zero: not complete (the waiting streams wait).
  bool complete() const noexcept;
  void publish(kivo::bytes_ref sessionKey, uint32_t hash, uint32_t cipher, uint32_t authTag, uint32_t sas);

  const kivo::array<uint8_t>& sessionKey() const noexcept { return sessionKey_; }
  uint32_t hash() const noexcept { return hash_; }
  uint32_t cipher() const noexcept { return cipher_; }
  uint32_t authTag() const noexcept { return authTag_; }
  uint32_t sas() const noexcept { return sas_; }

 private:
  kivo::message::source source_;
  kivo::array<Listener*> listeners_;
  kivo::array<uint8_t> sessionKey_;
  uint32_t hash_ = 0, cipher_ = 0, authTag_ = 0, sas_ = 0;
};

}  // namespace Rtp
