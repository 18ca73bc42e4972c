// The push-registration tunnel's framing: header blocks, Content-Length
// bodies, the written form, and the channel addresses the server reports.
#include <cstring>

#include "PelcorClientTransport.h"

namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

kivo::string_ref trim(kivo::string_ref t) {
  int32_t b = 0, e = t.length();
  while (b < e && isTrimmed(t[b])) ++b;
  while (e > b && isTrimmed(t[e - 1])) --e;
  return t.sub(b, e - b);
}

// A decimal number that fits a signed 32-bit value, digits only.
bool parseDecimal(kivo::string_ref t, int32_t& out) {
  if (t.empty()) return false;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return false;
  }
  out = int32_t(v);
  return true;
}

}  // namespace

kivo::string_ref PelcorClientTransport::stateName(int32_t state) noexcept {
  static const char* const names[] = {"Initializing",   "Initialized", "WantIncomingCall", "Ready",
                                      "NoIncomingCall", "TunnelLost",  "Error"};
  return state >= 0 && state <= Error ? kivo::string_ref(names[state]) : kivo::string_ref("!!!");
}

void PelcorClientTransport::TunnelMessage::clear() {
  firstLine.clear();
  headers.clear();
  body.clear();
}

int32_t PelcorClientTransport::TunnelMessage::parseHeader(kivo::string_ref text) {
  if (text.length() < 4) return 0;
  const int32_t end = text.find(kivo::string_ref("\r\n\r\n"));
  if (end == kivo::npos) return 0;
  const kivo::string_ref block = text.first(end + 2);  // every line with its CR LF
  const int32_t firstEnd = block.find(kivo::string_ref("\r\n"));
  if (firstEnd <= 0) return -1;
  kivo::string_map parsed;
  for (int32_t at = firstEnd + 2; at < block.length();) {
    const int32_t lineEnd = block.find(kivo::string_ref("\r\n"), at);
    const kivo::string_ref line = block.sub(at, lineEnd - at);
    at = lineEnd + 2;
    const int32_t colon = line.find(':');
    if (colon == kivo::npos) return -1;
    const kivo::string_ref name = trim(line.first(colon));
    const kivo::string_ref value = trim(line.skip(colon + 1));
    if (name.empty() || value.empty()) return -1;
    parsed.set(kivo::string(name), kivo::string(value));
  }
  firstLine = kivo::string(block.first(firstEnd));
  headers.swap(parsed);
  body.clear();
  return end + 4;
}

kivo::string PelcorClientTransport::formatMessage(const TunnelMessage& m) {
  kivo::string out;
  out.append(m.firstLine.ref()).append("\r\n");
  for (const auto& h : m.headers) out.append(h.key.ref()).append(": ").append(h.value.ref()).append("\r\n");
  out.append("Content-Length: ");
  kivo::hidden::append_decimal(out, m.body.length());
  out.append("\r\n\r\n").append(m.body.ref());
  return out;
}

bool PelcorClientTransport::Input::append(kivo::string_ref bytes) {
  // Drop the consumed front once it is most of the buffer: each byte moves
  // a bounded number of times however the input is split.
  if (start_ > 0 && start_ >= bytes_.length() / 2) {
    bytes_.erase(0, start_);
    scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
    start_ = 0;
  }
  bytes_.append(bytes);
  return pending() <= maxPendingInput;
}

void PelcorClientTransport::Input::consume(int32_t n) {
  start_ += n;
  scanned_ = start_;
  if (start_ == bytes_.length()) {
    bytes_.clear();
    start_ = scanned_ = 0;
  }
}

void PelcorClientTransport::Input::clear() {
  bytes_.clear();
  start_ = scanned_ = 0;
  expected_ = -1;
}

PelcorClientTransport::Input::Result PelcorClientTransport::Input::next(TunnelMessage& current, Details& details) {
  details = Details();
  if (expected_ < 0) {
    details.parsedHeader = true;
    // Resume the search for the block's end where the last one stopped.
    const int32_t from = scanned_ - start_ > 3 ? scanned_ - start_ - 3 : 0;
    const kivo::string_ref pendingText = view();
    int32_t n = 0;
    if (pendingText.length() >= 4 && pendingText.find(kivo::string_ref("\r\n\r\n"), from) != kivo::npos)
      n = current.parseHeader(pendingText);
    details.headerSize = n;
    if (n < 0) return InvalidHeader;
    if (n == 0) {
      scanned_ = bytes_.length();
      return Incomplete;
    }
    consume(n);
    if (const kivo::string* length = current.headers.find(kivo::string_ref("Content-Length"))) {
      details.hasContentLength = true;
      details.contentLength = *length;
      int32_t value = 0;
      if (!parseDecimal(length->ref(), value)) return InvalidContentLength;
      expected_ = value;
    } else {
      // Without a length the body is what has arrived by now.
      expected_ = pending();
    }
    details.bodyLength = expected_;
  }
  if (pending() < expected_) return Incomplete;
  current.body = kivo::string(view().first(expected_));
  consume(expected_);
  expected_ = -1;
  return Complete;
}

kivo::network::address PelcorClientTransport::readChannelAddress(const kivo::xml::tree& element) {
  kivo::network::address a;
  const kivo::xml::attributes& at = element.attributes;
  a.host = kivo::string(at["Name"].value.ref());
  a.server_name = kivo::string(at["OriginalName"].value.ref());
  const kivo::string_ref ip = at["Ip"].value.ref();
  if (!kivo::network::address::parse_ipv4(ip, a.ipv4)) kivo::network::address::parse_ip(ip, a.ipv6);
  int32_t port = 0;
  if (parseDecimal(at["Port"].value.ref(), port) && port <= 65535) a.port = uint16_t(port);
  return a;
}
