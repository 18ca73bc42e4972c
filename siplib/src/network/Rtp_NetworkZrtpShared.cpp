#include "Rtp_NetworkZrtpShared.h"

#include "kivo_memory.h"
#include "kivo_msg_loop.h"

namespace Rtp {

bool ZrtpTotalHashes::recordIfNew(kivo::bytes_ref totalHash) {
  kivo::critical_section_lock lock(lock_);
  for (int32_t i = hashes_.size(); i-- > 0;)
    if (hashes_[i].ref() == totalHash) return false;
  hashes_.push_back(kivo::array<uint8_t>(totalHash));
  return true;
}

int32_t ZrtpTotalHashes::size() {
  kivo::critical_section_lock lock(lock_);
  return hashes_.size();
}

ZrtpMultistream::ZrtpMultistream(kivo::shared_ptr<kivo::message::dispatcher> loop) : source_(std::move(loop)) {}

ZrtpMultistream::~ZrtpMultistream() {
  if (!sessionKey_.empty()) kivo::secure_wipe(sessionKey_.data(), size_t(sessionKey_.size()));
}

void ZrtpMultistream::addListener(Listener& listener) {
  for (Listener* l : listeners_)
    if (l == &listener) return;
  listeners_.push_back(&listener);
}

void ZrtpMultistream::removeListener(Listener& listener) {
  for (int32_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] == &listener) {
      listeners_.erase(i);
      break;
    }
  if (source_.route()) {
    source_.route()->cancel_target_key(&source_, &listener);
  } else {
    kivo::message_loop::cancel_target_key(&source_, &listener);
  }
}

bool ZrtpMultistream::complete() const noexcept {
  return !sessionKey_.empty() && hash_ != 0 && cipher_ != 0 && authTag_ != 0 && sas_ != 0;
}

void ZrtpMultistream::publish(kivo::bytes_ref sessionKey, uint32_t hash, uint32_t cipher, uint32_t authTag,
                              uint32_t sas) {
  if (!sessionKey_.empty()) kivo::secure_wipe(sessionKey_.data(), size_t(sessionKey_.size()));
  sessionKey_.assign(sessionKey);
  hash_ = hash;
  cipher_ = cipher;
  authTag_ = authTag;
  sas_ = sas;
  for (Listener* l : listeners_) {
    if (!l->callback) continue;
    std::function<void()> callback = std::move(l->callback);
    l->callback = nullptr;
    source_.post(kivo::make_fun_message(KIVO_HERE, std::move(callback)), l);
  }
}

}  // namespace Rtp
