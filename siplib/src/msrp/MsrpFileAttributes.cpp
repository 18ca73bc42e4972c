// The RFC 5547 file-transfer attributes of an MSRP media description and
// the file-attribute record of a transfer.
#include "MsrpBinaryMessage.h"
#include "kivo_sdp.h"
#include "kivo_str.h"

namespace Msrp::BinaryMessage {

namespace {

// A whole decimal number from `minimum` to the largest signed 64-bit value.
bool wholeNumber(string_ref text, int64_t minimum, int64_t& out) {
  if (text.empty()) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    if (n > (uint64_t(INT64_MAX) - d) / 10) return false;
    n = n * 10 + d;
  }
  if (int64_t(n) < minimum) return false;
  out = int64_t(n);
  return true;
}

void setParameter(kivo::array<kivo::string_pair>& list, string_ref name, string_ref value) {
  for (auto& p : list)
    if (kivo::str::equal_ignoring_case(p.name, name)) {
      p.value = value;
      return;
    }
  list.emplace_back(name, value);
}

void appendDecimal(string& out, int64_t v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out.append(buf[--n]);
}

}  // namespace

bool FileAttributes::parse(const kivo::sdp::session_description& sdp, int32_t mediaIndex) {
  if (mediaIndex < 0 || mediaIndex >= sdp.media.size() || !sdp.media[mediaIndex]) return false;
  const kivo::sdp::media_description& media = *sdp.media[mediaIndex];
  const kivo::sdp::file_attributes& file = media.attributes.msrp.file;
  FileAttributes read;
  if (file.transfer_id.empty()) return false;
  read.transferId = file.transfer_id;
  kivo::sdp::direction d = media.attributes.direction;
  if (d == kivo::sdp::direction::none) d = sdp.attributes.direction;
  if (d == kivo::sdp::direction::sendonly) read.direction = Receive;  // the peer sends
  else if (d == kivo::sdp::direction::recvonly) read.direction = Send;
  else return false;
  read.name = file.selector.name;
  if (!file.selector.size.empty() && !wholeNumber(file.selector.size, 0, read.size)) return false;
  read.hash = file.selector.hash;
  read.type = file.selector.type;
  read.dispositionType = file.disposition.value;
  for (int32_t i = 0; i < file.disposition.parameters.size(); ++i) {
    const auto& p = file.disposition.parameters.at(i);
    read.dispositionParameters.emplace_back(p.name.ref(), p.value.ref());
  }
  if (!read.name.empty()) setParameter(read.dispositionParameters, "filename", read.name);
  if (!file.selector.size.empty()) setParameter(read.dispositionParameters, "size", file.selector.size);
  if (!file.date.creation.empty()) setParameter(read.dispositionParameters, "creation-date", file.date.creation);
  if (!file.date.modification.empty())
    setParameter(read.dispositionParameters, "modification-date", file.date.modification);
  if (!file.date.read.empty()) setParameter(read.dispositionParameters, "read-date", file.date.read);
  const bool noStart = file.range_start.empty(), noStop = file.range_stop.empty();
  if (noStart != noStop) return false;
  if (!noStart) {
    int64_t start = 0;
    if (!wholeNumber(file.range_start, 1, start)) return false;
    read.rangeStart = start - 1;
    if (file.range_stop == string_ref("*")) {
      read.rangeEnd = INT64_MAX;
    } else if (!wholeNumber(file.range_stop, start, read.rangeEnd)) {
      return false;
    }
  }
  swap(read);
  return true;
}

void FileAttributes::write(kivo::sdp::media_description& media) const {
  kivo::sdp::file_attributes& file = media.attributes.msrp.file;
  file.transfer_id = transferId;
  media.attributes.direction = direction == Send ? kivo::sdp::direction::sendonly : kivo::sdp::direction::recvonly;
  file.selector.name = name;
  file.selector.size.clear();
  if (size >= 0) appendDecimal(file.selector.size, size);
  file.selector.type = type;
  file.selector.hash = hash;
  file.disposition.value = dispositionType;
  file.disposition.parameters.clear();
  file.range_start.clear();
  file.range_stop.clear();
  if (rangeStart != 0 || rangeEnd != INT64_MAX) {
    appendDecimal(file.range_start, rangeStart + 1);
    if (rangeEnd == INT64_MAX) file.range_stop = "*";
    else appendDecimal(file.range_stop, rangeEnd);
  }
}

void FileAttributes::swap(FileAttributes& o) noexcept {
  transferId.swap(o.transferId);
  std::swap(direction, o.direction);
  name.swap(o.name);
  std::swap(size, o.size);
  hash.swap(o.hash);
  type.type.swap(o.type.type);
  type.subtype.swap(o.type.subtype);
  type.parameters.swap(o.type.parameters);
  dispositionType.swap(o.dispositionType);
  dispositionParameters.swap(o.dispositionParameters);
  std::swap(rangeStart, o.rangeStart);
  std::swap(rangeEnd, o.rangeEnd);
}

}  // namespace Msrp::BinaryMessage
