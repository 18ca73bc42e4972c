#include "Rtp_NetworkZrtpCache.h"

#include <cstring>

#include "RtpText.h"
#include "kivo_memory.h"

namespace Rtp::Bridge::Zrtp {

CacheEntry::~CacheEntry() { wipe(); }

void CacheEntry::wipe() noexcept {
  kivo::secure_wipe(rs1, sizeof rs1);
  kivo::secure_wipe(rs2, sizeof rs2);
  kivo::secure_wipe(aux, sizeof aux);
  kivo::secure_wipe(pbx, sizeof pbx);
  expiresUnixTimestamp = 0;
  createdUnixTimestamp = 0;
  flags = 0;
  name.clear();
}

MemoryCache::MemoryCache() { Rtp::newZrtpIdentifier(zid_); }

MemoryCache::~MemoryCache() = default;

int32_t MemoryCache::find(const kivo::array<Record>& list, const uint8_t zid[12]) noexcept {
  for (int32_t i = 0; i < list.size(); ++i)
    if (std::memcmp(list[i].zid, zid, 12) == 0) return i;
  return -1;
}

void MemoryCache::localZid(uint8_t zid[12]) {
  kivo::critical_section_lock lock(lock_);
  std::memcpy(zid, zid_, 12);
}

bool MemoryCache::getEntry(CacheEntry& out, const uint8_t zid[12]) {
  kivo::critical_section_lock lock(lock_);
  const int32_t i = find(committed_, zid);
  if (i < 0) return false;
  out = committed_[i].entry;
  return true;
}

void MemoryCache::putEntry(const CacheEntry& entry, const uint8_t zid[12], bool pending) {
  kivo::critical_section_lock lock(lock_);
  kivo::array<Record>& list = pending ? pending_ : committed_;
  int32_t i = find(list, zid);
  if (i < 0) {
    list.push_back(Record());
    i = list.size() - 1;
    std::memcpy(list[i].zid, zid, 12);
  }
  list[i].entry = entry;
}

void MemoryCache::commitEntry(const uint8_t zid[12]) {
  kivo::critical_section_lock lock(lock_);
  const int32_t i = find(pending_, zid);
  if (i < 0) return;
  const int32_t j = find(committed_, zid);
  if (j >= 0) {
    committed_[j].entry = pending_[i].entry;
  } else {
    committed_.push_back(pending_[i]);
  }
  pending_.erase(i);
}

void MemoryCache::removeEntry(const uint8_t zid[12]) {
  kivo::critical_section_lock lock(lock_);
  const int32_t i = find(committed_, zid);
  if (i >= 0) committed_.erase(i);
  const int32_t j = find(pending_, zid);
  if (j >= 0) pending_.erase(j);
}

void MemoryCache::clear() {
  kivo::critical_section_lock lock(lock_);
  committed_.clear();
  pending_.clear();
  Rtp::newZrtpIdentifier(zid_);
}

ICache& MemoryCache::instance() {
  static MemoryCache cache;
  return cache;
}

}  // namespace Rtp::Bridge::Zrtp
