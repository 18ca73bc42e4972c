#include "OggOpus.h"

#include <cstring>

#include "kivo_exception.h"

namespace {

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
  }
};
const CrcTable crcTable;

void append32(kivo::array<uint8_t>& a, uint32_t v) {
  for (int i = 0; i < 4; ++i) a.push_back(uint8_t(v >> (8 * i)));
}

bool readAll(kivo::deserializer& in, uint8_t* to, int32_t n) {
  int32_t got = 0;
  while (got < n) {
    const int32_t r = in.read(kivo::array_ref<uint8_t>(to + got, n - got));
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

}  // namespace

// ---- page

OggPage::OggPage(uint32_t sequence) { reset(sequence); }

void OggPage::reset(uint32_t sequence) {
  header_.assign(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("OggS"), 4));
  header_.resize(27, 0);
  put32(18, sequence);
  lacing_.clear();
  body_.clear();
}

uint32_t OggPage::get32(int32_t at) const {
  return uint32_t(header_[at]) | uint32_t(header_[at + 1]) << 8 | uint32_t(header_[at + 2]) << 16 |
         uint32_t(header_[at + 3]) << 24;
}

void OggPage::put32(int32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) header_[at + i] = uint8_t(v >> (8 * i));
}

int64_t OggPage::granule() const { return int64_t(uint64_t(get32(6)) | uint64_t(get32(10)) << 32); }

void OggPage::setGranule(int64_t g) {
  put32(6, uint32_t(uint64_t(g)));
  put32(10, uint32_t(uint64_t(g) >> 32));
}

uint32_t OggPage::crc(uint32_t c, kivo::array_const_ref<uint8_t> bytes) {
  for (uint8_t b : bytes) c = (c << 8) ^ crcTable.t[(c >> 24) ^ b];
  return c;
}

bool OggPage::addPacket(kivo::array_const_ref<uint8_t> packet) {
  // 255 per complete 255 bytes and the rest, which is 0 for a multiple of
  // 255 and for an empty packet.
  const int32_t values = (packet.count() + 255) / 255;
  if (lacing_.count() + values >= 256) return false;
  for (int32_t i = 0; i < values - 1; ++i) lacing_.push_back(255);
  lacing_.push_back(uint8_t(packet.count() - 255 * (values - 1)));
  body_.append(packet);
  header_[26] = uint8_t(lacing_.count());
  return true;
}

void OggPage::updateCrc() {
  put32(22, 0);
  uint32_t c = crc(0, header_);
  c = crc(c, lacing_);
  c = crc(c, body_);
  put32(22, c);
}

bool OggPage::write(kivo::serializer& out) {
  updateCrc();
  bool ok = out.write(header_) == header_.count();
  ok = out.write(lacing_) == lacing_.count() && ok;
  ok = out.write(body_) == body_.count() && ok;
  return ok;
}

bool OggPage::read(kivo::deserializer& in) {
  reset(0);
  if (!readAll(in, header_.data(), 27)) return false;
  if (std::memcmp(header_.data(), "OggS", 4) != 0) return false;
  lacing_.resize(header_[26]);
  if (!readAll(in, lacing_.data(), lacing_.count())) return false;
  int32_t size = 0;
  for (uint8_t v : lacing_) size += v;
  body_.resize(size);
  if (!readAll(in, body_.data(), size)) return false;
  const uint32_t stored = checksum();
  updateCrc();
  return checksum() == stored;
}

// ---- writer

namespace {

kivo::array<uint8_t> identificationHeader(int32_t channels, int32_t rate) {
  kivo::array<uint8_t> h(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("OpusHead"), 8));
  h.push_back(1);
  h.push_back(uint8_t(channels));
  h.push_back(0);  // pre-skip
  h.push_back(0);
  append32(h, uint32_t(rate));
  h.push_back(0);  // output gain
  h.push_back(0);
  h.push_back(0);  // mapping family
  return h;
}

kivo::array<uint8_t> commentHeader() {
  static const char vendor[] = "Vantrel";
  static const char comment[] = "DESCRIPTION=Call Recording";
  kivo::array<uint8_t> h(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("OpusTags"), 8));
  append32(h, uint32_t(sizeof vendor - 1));
  h.append(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(vendor), int32_t(sizeof vendor - 1)));
  append32(h, 1);
  append32(h, uint32_t(sizeof comment - 1));
  h.append(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(comment), int32_t(sizeof comment - 1)));
  return h;
}

}  // namespace

OggOpusWriter::OggOpusWriter(kivo::serializer& file, int32_t channels, int32_t sampleRate)
    : file_(file), page_(0), pageInterval_(sampleRate) {
  page_.setSerial(OggPage::serialNumber);
  page_.setFlags(OggPage::BeginOfStream);
  page_.addPacket(identificationHeader(channels, sampleRate));
  writePage();
  page_.reset(1);
  page_.setSerial(OggPage::serialNumber);
  page_.addPacket(commentHeader());
  writePage();
  page_.reset(2);
  page_.setSerial(OggPage::serialNumber);
}

void OggOpusWriter::writePage() {
  try {
    if (!page_.write(file_)) failed_ = true;
  } catch (const kivo::exception&) {
    failed_ = true;  // the file layer raises for a failed write
  }
}

void OggOpusWriter::addPacket(int64_t startGranule, kivo::array_const_ref<uint8_t> packet) {
  if (uint64_t(startGranule - pageStartGranule_) >= uint64_t(pageInterval_)) {
    page_.setGranule(startGranule);
    writePage();
    pageStartGranule_ = startGranule;
    page_.reset(page_.sequence() + 1);
    page_.setSerial(OggPage::serialNumber);
  }
  page_.addPacket(packet);  // a packet that does not fit is dropped
  lastGranule_ = startGranule;
}

void OggOpusWriter::finish() {
  page_.setFlags(OggPage::EndOfStream);
  page_.setGranule(lastGranule_);
  writePage();
}

// ---- reader

bool parseOpusHead(kivo::array_const_ref<uint8_t> packet) {
  return packet.count() >= 19 && std::memcmp(packet.data(), "OpusHead", 8) == 0;
}

bool readOggOpusIndex(kivo::deserializer& in, OggOpusIndex& result) {
  kivo::seekable* seek = in.as_seekable();
  if (!seek) return false;
  seek->seek_from_start(0);
  OggPage page;
  if (!page.read(in)) return false;
  if (!(page.flags() & OggPage::BeginOfStream) || page.granule() != 0 || page.lacing().count() != 1) return false;
  const int32_t first = page.lacing()[0];
  const kivo::array_const_ref<uint8_t> head =
      first <= page.body().count() ? kivo::array_const_ref<uint8_t>(page.body().data(), first) : kivo::array_const_ref<uint8_t>();
  if (!parseOpusHead(head)) return false;
  result.channels = head[9];
  result.preSkip = int32_t(head[10]) | int32_t(head[11]) << 8;
  result.pages.clear();
  int64_t position = seek->seek_from_current(0);
  while (page.read(in)) {
    if (page.granule() == -1) return false;
    if (page.granule() != 0) {
      OggOpusIndexEntry e;
      e.bodyOffset = position + 27 + page.lacing().count();
      e.granule = page.granule();
      e.lacing = page.lacing();
      result.pages.push_back(std::move(e));
    }
    position = seek->seek_from_current(0);
  }
  return !result.pages.empty();
}
