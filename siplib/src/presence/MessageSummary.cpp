#include "MessageSummary.h"

using kivo::string_ref;

namespace {

bool isSummarySpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

string_ref trimSummaryValue(string_ref v) {
  int32_t b = 0, e = v.size();
  while (b < e && isSummarySpace(v[b])) ++b;
  while (e > b && isSummarySpace(v[e - 1])) --e;
  return string_ref(v.data() + b, e - b);
}

// An optional sign and one or more digits within the signed 32-bit range.
bool readSummaryNumber(string_ref text, int32_t& at, int32_t& out) {
  int32_t i = at;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const int32_t digits = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > 2147483648LL) return false;
    ++i;
  }
  if (i == digits) return false;
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return false;
  out = int32_t(value);
  at = i;
  return true;
}

}  // namespace

bool parseMessageCounts(MessageSummary::Counts& out, string_ref text) {
  const string_ref value = trimSummaryValue(text);
  MessageSummary::Counts c;
  int32_t at = 0;
  if (!readSummaryNumber(value, at, c.newMessages)) return false;
  if (at >= value.size() || value[at] != '/') return false;
  ++at;
  if (!readSummaryNumber(value, at, c.oldMessages)) return false;
  while (at < value.size() && isSummarySpace(value[at])) ++at;
  if (at < value.size()) {
    if (value[at] != '(') return false;
    ++at;
    if (!readSummaryNumber(value, at, c.newUrgent)) return false;
    if (at >= value.size() || value[at] != '/') return false;
    ++at;
    if (!readSummaryNumber(value, at, c.oldUrgent)) return false;
    if (at >= value.size() || value[at] != ')') return false;
  }
  out = c;
  return true;
}

bool MessageSummary::parse(MessageSummary& out, string_ref body) {
  MessageSummary s = out;
  int32_t at = 0;
  while (at < body.size()) {
    int32_t end = at;
    while (end < body.size() && body[end] != '\r' && body[end] != '\n') ++end;
    const string_ref line(body.data() + at, end - at);
    at = end;
    if (at < body.size()) {
      const char first = body[at++];
      if (at < body.size() && ((first == '\r' && body[at] == '\n') || (first == '\n' && body[at] == '\r'))) ++at;
    }
    if (line.empty()) continue;
    static const char* const prefixes[] = {"messages-waiting:", "message-account:", "voicemail:", "voice-message:",
                                           "email:",            "fax:",             "fax-message:", "video:"};
    int32_t which = -1;
    string_ref value;
    for (int32_t k = 0; k < 8 && which < 0; ++k) {
      const string_ref p(prefixes[k]);
      if (line.size() >= p.size() && kivo::equals_ignore_case(string_ref(line.data(), p.size()), p)) {
        which = k;
        value = trimSummaryValue(string_ref(line.data() + p.size(), line.size() - p.size()));
      }
    }
    switch (which) {
      case 0: s.messagesWaiting = value.size() == 3 && kivo::equals_ignore_case(value, "yes"); break;
      case 1: s.messageAccount = value; break;
      case 2:
      case 3: parseMessageCounts(s.voice, value); break;
      case 4: parseMessageCounts(s.email, value); break;
      case 5:
      case 6: parseMessageCounts(s.fax, value); break;
      case 7: parseMessageCounts(s.video, value); break;
      default: break;
    }
  }
  out = s;
  return true;
}
