#pragma once
// The ZRTP cache: this installation's ZID and, per peer ZID, the retained
// secrets and flags of earlier key agreements. The interface is what the
// key agreement and the call's security code use; the cache kept here lives
// in memory only and serves until a persistent one replaces it.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_critical_section.h"
#include "kivo_string.h"

namespace Rtp::Bridge::Zrtp {

struct CacheEntry {
  // Bits of flags. The cache itself knows only the first four (which
  // secrets are present); the others are its callers' marks, kept as given.
  enum Flag : uint32_t {
    Rs1Valid = 0x01,
    Rs2Valid = 0x02,
    AuxValid = 0x04,
    PbxPresent = 0x08,
    PbxTrusted = 0x10,
    SasVerified = 0x20,
    PeerSentV = 0x40,
  };
  int32_t expiresUnixTimestamp = 0;
  uint32_t flags = 0;
  uint8_t rs1[32] = {};
  uint8_t rs2[32] = {};
  uint8_t aux[32] = {};
  uint8_t pbx[32] = {};
  int32_t createdUnixTimestamp = 0;
  kivo::string name;

  CacheEntry() = default;
  CacheEntry(const CacheEntry&) = default;
  CacheEntry& operator=(const CacheEntry&) = default;
  ~CacheEntry();
  // Zero secrets, flags and times; the name emptied.
  void wipe() noexcept;
};

class ICache {
 public:
  ICache() = default;
  ICache(const ICache&) = delete;
  ICache& operator=(const ICache&) = delete;
  virtual ~ICache() = default;
  // Our ZID; 12 zero bytes when the cache holds none.
  virtual void localZid(uint8_t zid[12]) = 0;
  // True, with out filled, when the cache holds a committed entry for zid.
  virtual bool getEntry(CacheEntry& out, const uint8_t zid[12]) = 0;
  // Stores the entry under zid; a pending one waits for commitEntry (a key
  // agreement that showed a cache mismatch stores its result this way, so
  // that the old secrets stay in use until the user decides).
  virtual void putEntry(const CacheEntry& entry, const uint8_t zid[12], bool pending) = 0;
  virtual void commitEntry(const uint8_t zid[12]) = 0;
  virtual void removeEntry(const uint8_t zid[12]) = 0;
  virtual void clear() = 0;
};

// The cache in memory: one random ZID per object, committed and pending
// entries in two lists. Safe to use from several threads.
class MemoryCache final : public ICache {
 public:
  MemoryCache();
  ~MemoryCache() override;
  void localZid(uint8_t zid[12]) override;
  bool getEntry(CacheEntry& out, const uint8_t zid[12]) override;
  void putEntry(const CacheEntry& entry, const uint8_t zid[12], bool pending) override;
  void commitEntry(const uint8_t zid[12]) override;
  void removeEntry(const uint8_t zid[12]) override;
  void clear() override;

  // The process-wide cache.
  static ICache& instance();

 private:
  struct Record {
    uint8_t zid[12] = {};
    CacheEntry entry;
  };
  static int32_t find(const kivo::array<Record>& list, const uint8_t zid[12]) noexcept;

  kivo::critical_section lock_;
  uint8_t zid_[12] = {};
  kivo::array<Record> committed_;
  kivo::array<Record> pending_;
};

}  // namespace Rtp::Bridge::Zrtp
