#pragma once
// Ogg Opus files: one logical Ogg bitstream of Opus packets with the
// identification and comment headers. The writer takes one encoded packet
// at a time and writes a page per second; the reader checks the headers and
// indexes the audio pages.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_stream.h"

// One Ogg page: the 27-byte header, the lacing values and the body.
class OggPage {
 public:
  static constexpr uint32_t serialNumber = 0x42424242;
  enum Flags : uint8_t { Continued = 0x01, BeginOfStream = 0x02, EndOfStream = 0x04 };

  explicit OggPage(uint32_t sequence = 0);
  // A new page: "OggS", version 0, flags 0, granule 0, serial 0, the
  // sequence number, checksum 0, no packets.
  void reset(uint32_t sequence);

  // Appends a whole packet; false (page unchanged) when its lacing values
  // would pass 255.
  bool addPacket(kivo::array_const_ref<uint8_t> packet);
  void updateCrc();
  // Writes header, lacing values and body; false when a write fell short.
  bool write(kivo::serializer& out);
  // Reads the next page; false on a short read, a wrong capture pattern or
  // a checksum that does not match.
  bool read(kivo::deserializer& in);

  uint8_t flags() const { return header_[5]; }
  void setFlags(uint8_t f) { header_[5] = f; }
  int64_t granule() const;
  void setGranule(int64_t g);
  uint32_t serial() const { return get32(14); }
  void setSerial(uint32_t s) { put32(14, s); }
  uint32_t sequence() const { return get32(18); }
  uint32_t checksum() const { return get32(22); }
  const kivo::array<uint8_t>& header() const { return header_; }
  const kivo::array<uint8_t>& lacing() const { return lacing_; }
  const kivo::array<uint8_t>& body() const { return body_; }

  // The Ogg CRC-32 (polynomial 0x04C11DB7, not reflected, initial 0).
  static uint32_t crc(uint32_t crc, kivo::array_const_ref<uint8_t> bytes);

 private:
  uint32_t get32(int32_t at) const;
  void put32(int32_t at, uint32_t v);

  kivo::array<uint8_t> header_;
  kivo::array<uint8_t> lacing_;
  kivo::array<uint8_t> body_;
};

class OggOpusWriter {
 public:
  // Writes the identification and comment header pages at once.
  OggOpusWriter(kivo::serializer& file, int32_t channels, int32_t sampleRate);
  // Adds a packet that starts at the granule position; a page ends once a
  // page interval (one second) of granules has passed.
  void addPacket(int64_t startGranule, kivo::array_const_ref<uint8_t> packet);
  // Writes the current page as the last one.
  void finish();
  // Whether a write of the file fell short.
  bool failed() const { return failed_; }

 private:
  void writePage();

  kivo::serializer& file_;
  OggPage page_;
  int32_t pageInterval_;
  int64_t lastGranule_ = 0;
  int64_t pageStartGranule_ = 0;
  bool failed_ = false;
};

struct OggOpusIndexEntry {
  int64_t bodyOffset = 0;
  int64_t granule = 0;
  kivo::array<uint8_t> lacing;
};

struct OggOpusIndex {
  int32_t channels = 0;
  int32_t preSkip = 0;
  kivo::array<OggOpusIndexEntry> pages;
};

bool parseOpusHead(kivo::array_const_ref<uint8_t> packet);
// Checks the identification page and indexes every audio page until the
// end of the file or a damaged page; true when at least one was indexed.
bool readOggOpusIndex(kivo::deserializer& in, OggOpusIndex& result);
