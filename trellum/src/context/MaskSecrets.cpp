#include "MaskSecrets.h"

#include <cctype>

namespace Softphone {

namespace {

constexpr const char* masked = "***";

char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool containsIgnoringCase(kivo::string_ref text, const char* word) {
  const kivo::string_ref w(word);
  for (int32_t i = 0; i + w.count() <= text.count(); ++i) {
    int32_t k = 0;
    while (k < w.count() && lower(text[i + k]) == w[k]) ++k;
    if (k == w.count()) return true;
  }
  return false;
}

bool secretName(kivo::string_ref name) {
  for (const char* word : {"password", "passwd", "token", "secret", "cookie", "authorization", "sentry-auth"})
    if (containsIgnoringCase(name, word)) return true;
  return false;
}

bool nameChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == ':' || c == '[' || c == ']';
}

// Spans of the text to replace by "***", collected in order.
struct Span {
  int32_t begin, end;
};

class Masker {
 public:
  explicit Masker(kivo::string_ref text) : t_(text) {}

  kivo::string run() {
    headers();
    markup();
    json();
    parameters();
    return apply();
  }

 private:
  void mask(int32_t begin, int32_t end) {
    if (end > begin) spans_.push_back(Span{begin, end});
  }

  // Header lines: "Name: value" at the start of a line.
  void headers() {
    for (int32_t line = 0; line < t_.count();) {
      int32_t end = line;
      while (end < t_.count() && t_[end] != '\n') ++end;
      int32_t i = line;
      while (i < end && (t_[i] == ' ' || t_[i] == '\t')) ++i;
      const int32_t nameBegin = i;
      while (i < end && (std::isalnum(static_cast<unsigned char>(t_[i])) || t_[i] == '-' || t_[i] == '_')) ++i;
      const kivo::string_ref name(t_.data() + nameBegin, i - nameBegin);
      int32_t j = i;
      while (j < end && (t_[j] == ' ' || t_[j] == '\t')) ++j;
      if (!name.empty() && j < end && t_[j] == ':' && secretName(name)) {
        int32_t v = j + 1;
        while (v < end && (t_[v] == ' ' || t_[v] == '\t')) ++v;
        int32_t valueEnd = end;
        while (valueEnd > v && (t_[valueEnd - 1] == '\r' || t_[valueEnd - 1] == ' ')) --valueEnd;
        // The scheme word of an authorization stays when credentials follow.
        if (containsIgnoringCase(name, "authorization")) {
          int32_t w = v;
          while (w < valueEnd && t_[w] != ' ') ++w;
          if (w < valueEnd) v = w + 1;
        }
        mask(v, valueEnd);
      }
      line = end + 1;
    }
  }

  // XML: attributes named as secrets, and the text of elements named as
  // secrets or marked secure="1".
  void markup() {
    for (int32_t i = 0; i < t_.count(); ++i) {
      if (t_[i] != '<' || i + 1 >= t_.count() || !nameChar(t_[i + 1]) || t_[i + 1] == ':') continue;
      int32_t n = i + 1;
      while (n < t_.count() && nameChar(t_[n])) ++n;
      const kivo::string_ref name(t_.data() + i + 1, n - i - 1);
      bool secure = false;
      int32_t k = n;
      // Attributes up to the end of the tag.
      while (k < t_.count() && t_[k] != '>') {
        if (t_[k] == '"' || t_[k] == '\'') break;  // a quote outside an attribute: not a tag
        if (!nameChar(t_[k])) {
          ++k;
          continue;
        }
        int32_t a = k;
        while (k < t_.count() && nameChar(t_[k])) ++k;
        const kivo::string_ref attribute(t_.data() + a, k - a);
        int32_t e = k;
        while (e < t_.count() && t_[e] == ' ') ++e;
        if (e >= t_.count() || t_[e] != '=') continue;
        ++e;
        while (e < t_.count() && t_[e] == ' ') ++e;
        if (e >= t_.count() || (t_[e] != '"' && t_[e] != '\'')) continue;
        const char quote = t_[e];
        int32_t close = e + 1;
        while (close < t_.count() && t_[close] != quote) ++close;
        const kivo::string_ref value(t_.data() + e + 1, close - e - 1);
        if (secretName(attribute)) mask(e + 1, close);
        if (attribute == kivo::string_ref("secure") && value == kivo::string_ref("1")) secure = true;
        k = close + 1;
      }
      if (k >= t_.count() || t_[k] != '>' || t_[k - 1] == '/') continue;
      if (!secure && !secretName(name)) continue;
      // The element's text up to the next tag.
      int32_t textEnd = k + 1;
      while (textEnd < t_.count() && t_[textEnd] != '<') ++textEnd;
      mask(k + 1, textEnd);
    }
  }

  // JSON: "name" : value, where value is a string or a literal.
  void json() {
    for (int32_t i = 0; i < t_.count(); ++i) {
      if (t_[i] != '"') continue;
      int32_t close = i + 1;
      while (close < t_.count() && t_[close] != '"') close += t_[close] == '\\' ? 2 : 1;
      if (close >= t_.count()) return;
      const kivo::string_ref name(t_.data() + i + 1, close - i - 1);
      int32_t c = close + 1;
      while (c < t_.count() && std::isspace(static_cast<unsigned char>(t_[c]))) ++c;
      if (c >= t_.count() || t_[c] != ':' || !secretName(name)) {
        i = close;
        continue;
      }
      ++c;
      while (c < t_.count() && std::isspace(static_cast<unsigned char>(t_[c]))) ++c;
      if (c < t_.count() && t_[c] == '"') {
        int32_t end = c + 1;
        while (end < t_.count() && t_[end] != '"') end += t_[end] == '\\' ? 2 : 1;
        if (end > t_.count()) end = t_.count();
        mask(c + 1, end);
        i = end;
      } else {
        int32_t end = c;
        while (end < t_.count() && t_[end] != ',' && t_[end] != '}' && t_[end] != ']' &&
               !std::isspace(static_cast<unsigned char>(t_[end])))
          ++end;
        mask(c, end);
        i = end - 1;
      }
    }
  }

  // name=value of query strings, fragments and form bodies.
  void parameters() {
    for (int32_t i = 0; i < t_.count(); ++i) {
      if (t_[i] != '=') continue;
      int32_t b = i;
      while (b > 0 && (std::isalnum(static_cast<unsigned char>(t_[b - 1])) || t_[b - 1] == '_' || t_[b - 1] == '-' ||
                       t_[b - 1] == '.'))
        --b;
      if (b == i) continue;
      const bool atStart = b == 0 || t_[b - 1] == '?' || t_[b - 1] == '&' || t_[b - 1] == '#' || t_[b - 1] == ';' ||
                           std::isspace(static_cast<unsigned char>(t_[b - 1]));
      if (!atStart || !secretName(kivo::string_ref(t_.data() + b, i - b))) continue;
      int32_t end = i + 1;
      if (end < t_.count() && (t_[end] == '"' || t_[end] == '\'')) continue;  // an XML attribute: done above
      while (end < t_.count() && t_[end] != '&' && t_[end] != ';' && t_[end] != '#' && t_[end] != '"' &&
             t_[end] != '\'' && t_[end] != '<' && !std::isspace(static_cast<unsigned char>(t_[end])))
        ++end;
      mask(i + 1, end);
      i = end - 1;
    }
  }

  kivo::string apply() {
    // Spans in order of their start; overlapping ones merge.
    for (int32_t i = 1; i < spans_.size(); ++i)
      for (int32_t j = i; j > 0 && spans_[j].begin < spans_[j - 1].begin; --j) std::swap(spans_[j], spans_[j - 1]);
    kivo::string out;
    out.reserve(t_.count());
    int32_t at = 0;
    for (const Span& s : spans_) {
      if (s.end <= at) continue;
      const int32_t begin = s.begin < at ? at : s.begin;
      out.append(kivo::string_ref(t_.data() + at, begin - at));
      if (begin == s.begin) out.append(masked);
      at = s.end;
    }
    out.append(kivo::string_ref(t_.data() + at, t_.count() - at));
    return out;
  }

  kivo::string_ref t_;
  kivo::array<Span> spans_;
};

}  // namespace

kivo::string maskSecrets(kivo::string_ref text) { return Masker(text).run(); }

kivo::string maskShort(kivo::string_ref text) {
  // Four characters, not bytes: a UTF-8 sequence is never cut.
  int32_t end = 0, characters = 0;
  while (end < text.count() && characters < 4) {
    ++end;
    while (end < text.count() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++characters;
  }
  if (end >= text.count()) return kivo::string(masked);
  return kivo::string(kivo::string_ref(text.data(), end)) + kivo::string_ref(masked);
}

}  // namespace Softphone
