#include "Rtp_SessionSdp.h"

#include "kivo_net_sip_layer_message.h"
#include "kivo_sdp.h"

namespace Rtp {

bool parseBoundedDecimal64(kivo::string_ref text, int64_t minimum, int64_t maximum, int64_t& value) noexcept {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > uint64_t(INT64_MAX) || int64_t(v) < minimum || int64_t(v) > maximum) return false;
  value = int64_t(v);
  return true;
}

bool parseBoundedDecimal(kivo::string_ref text, int64_t minimum, int64_t maximum, int32_t& value) noexcept {
  int64_t v = 0;
  if (!parseBoundedDecimal64(text, minimum, maximum, v) || v > INT32_MAX) return false;
  value = int32_t(v);
  return true;
}

bool parseUnsignedDecimal64(kivo::string_ref text, uint64_t& value) noexcept {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

kivo::string decimalText(int64_t value) {
  char buffer[24];
  int32_t n = 0;
  const bool negative = value < 0;
  uint64_t v = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  do {
    buffer[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  kivo::string out;
  if (negative) out.append('-');
  while (n > 0) out.append(buffer[--n]);
  return out;
}

kivo::string encodingNameOf(kivo::string_ref rtpmap) {
  const int32_t first = rtpmap.find('/');
  if (first == kivo::npos) return kivo::string(rtpmap);
  const int32_t second = rtpmap.find('/', first + 1);
  return kivo::string(second == kivo::npos ? rtpmap : kivo::string_ref(rtpmap.data(), second));
}

kivo::string rtpmapTextOf(kivo::string_ref encodingName) {
  kivo::string out = encodingNameOf(encodingName);
  if (out.size() >= 5 && kivo::equals_ignore_case(kivo::string_ref(out.data(), 5), "OPUS/")) out.append("/2");
  return out;
}

kivo::string sdpLogText(const kivo::sdp::session_description& d) {
  return kivo::network::sip::layer::message::mask_secrets(kivo::sdp::to_text(d));
}

kivo::string uuidText(const uint8_t (&bytes)[16]) {
  static const char digits[] = "0123456789abcdef";
  kivo::string out;
  for (int32_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.append('-');
    out.append(digits[bytes[i] >> 4]);
    out.append(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace Rtp
