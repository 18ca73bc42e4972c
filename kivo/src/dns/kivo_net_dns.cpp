#include "kivo_net_dns.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kivo_format.h"
#include "kivo_random_uniform.h"
#include "platform/clock.h"

namespace kivo::network::dns {

// ---- lifetimes ------------------------------------------------------------

int64_t lifetime_elapsed_ms(const optional<int64_t>& received) {
  if (!received.has_value()) return 0;
  const int64_t frequency = platform::performance_frequency();
  if (frequency <= 0) return 0;
  const int64_t diff = platform::performance_counter() - received.value();
  // Split so that the multiplication cannot overflow for long spans.
  return diff / frequency * 1000 + diff % frequency * 1000 / frequency;
}

bool lifetime_expired(int64_t ttl_ms, const optional<int64_t>& received) {
  if (ttl_ms < 0) return false;
  return ttl_ms == 0 || lifetime_elapsed_ms(received) > ttl_ms;
}

int64_t lifetime_remaining_seconds(int64_t ttl_ms, const optional<int64_t>& received) {
  if (ttl_ms < 0) return 0;
  return std::max<int64_t>(ttl_ms - lifetime_elapsed_ms(received), 0) / 1000;
}

// ---- names of codes ---------------------------------------------------------

string_ref type_name(int code) noexcept {
  switch (code) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 11: return "WKS";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 14: return "MINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    case 41: return "OPT";
    case 45: return "DNSKEY";
    case 46: return "RRSIG";
    case 252: return "AXFR";
    case 253: return "MAILB";
    case 255: return "ALL";
    default: return "!!!";
  }
}

string_ref result_name(int r) noexcept {
  switch (r) {
    case success: return "Success";
    case invalid_name: return "Invalid Name";
    case logic_error: return "Logic Error";
    case invalid_answer: return "Invalid Answer";
    case timeout: return "Timeout";
    default: return "!!!";
  }
}

// ---- the query ----------------------------------------------------------------

namespace {

void put16(array<uint8_t>& p, uint32_t v) {
  p.push_back(static_cast<uint8_t>(v >> 8));
  p.push_back(static_cast<uint8_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr int max_name_wire_bytes = 255;

}  // namespace

result build_query(array<uint8_t>& packet, string_ref name, int type, bool dnssec_ok) {
  packet.clear();
  put16(packet, 0);
  put16(packet, 0x0100);
  put16(packet, 1);
  put16(packet, 0);
  put16(packet, 0);
  put16(packet, 1);
  int32_t length = name.count();
  if (length > 0 && name[length - 1] == '.') --length;
  // An empty label would end the name early on the wire and so ask for
  // another name; the root alone (empty text) is a valid query.
  int wire = 1;
  const char* text = name.data();
  int32_t start = 0;
  while (length > 0 && start <= length) {
    int32_t stop = start;
    while (stop < length && text[stop] != '.') ++stop;
    const int32_t label = stop - start;
    if (label == 0 || label > 63) return invalid_name;
    wire += 1 + label;
    if (wire > max_name_wire_bytes) return invalid_name;
    packet.push_back(static_cast<uint8_t>(label));
    packet.append(bytes_ref(reinterpret_cast<const uint8_t*>(text + start), label));
    start = stop + 1;
  }
  packet.push_back(0);
  put16(packet, static_cast<uint32_t>(type));
  put16(packet, 1);
  packet.push_back(0);
  put16(packet, type_opt);
  put16(packet, udp_payload_size);
  put16(packet, 0);
  put16(packet, dnssec_ok ? 0x8000 : 0);
  put16(packet, 0);
  return success;
}

// ---- names ----------------------------------------------------------------------

namespace {

// Offsets a name has visited: a few inline, a bitmap over the message for
// long names.
class visited_offsets {
 public:
  explicit visited_offsets(int32_t size) : size_(size) {}
  // False when the offset was already there.
  bool insert(int offset) {
    if (!bitmap_.empty()) {
      if (bitmap_[offset]) return false;
      bitmap_[offset] = true;
      return true;
    }
    for (int i = 0; i < count_; ++i)
      if (inline_[i] == offset) return false;
    if (count_ < inline_capacity) {
      inline_[count_++] = offset;
      return true;
    }
    bitmap_.assign(static_cast<size_t>(size_), false);
    for (int i = 0; i < count_; ++i) bitmap_[inline_[i]] = true;
    bitmap_[offset] = true;
    return true;
  }
  bool contains(int offset) const {
    if (!bitmap_.empty()) return bitmap_[offset];
    for (int i = 0; i < count_; ++i)
      if (inline_[i] == offset) return true;
    return false;
  }

 private:
  static constexpr int inline_capacity = 32;
  int32_t size_;
  int count_ = 0;
  int inline_[inline_capacity];
  std::vector<bool> bitmap_;
};

// Appends labels to a text, dotted, through a stack buffer: the text grows
// once per name instead of once per label. What was added stays when the
// name turns out malformed.
class label_appender {
 public:
  explicit label_appender(string& text) : text_(text), dot_(!text.empty()) {}
  label_appender(const label_appender&) = delete;
  label_appender& operator=(const label_appender&) = delete;
  ~label_appender() { flush(); }
  void add(const uint8_t* label, int length) {
    if (used_ + 1 + length > capacity) flush();
    if (dot_) buffer_[used_++] = '.';
    std::memcpy(buffer_ + used_, label, size_t(length));
    used_ += length;
    dot_ = true;
  }

 private:
  void flush() {
    if (used_ > 0) text_.append(string_ref(buffer_, used_));
    used_ = 0;
  }
  static constexpr int capacity = 256;  // above a label (63) and its dot
  string& text_;
  bool dot_;
  int used_ = 0;
  char buffer_[capacity];
};

}  // namespace

namespace {

// Walks the rest of a name from a compression pointer's target, refusing
// loops: `label` gets each label; `shortcut` may end the walk at an offset
// reached (the target or a later pointer's) by returning true.
template <class Label, class Shortcut>
bool walk_name_at(bytes_ref raw, int target, Label label, Shortcut shortcut) {
  const int32_t n = raw.count();
  const uint8_t* d = raw.data();
  if (target < 0 || target >= n) return false;
  if (shortcut(target)) return true;
  // Offsets are only looked up at pointers. Until the first one the walk
  // runs forward over labels, whose offsets are recorded when it comes.
  visited_offsets visited(n);
  bool recording = false;
  int p = target;
  while (p < n) {
    if (recording) visited.insert(p);
    const uint8_t b = d[p];
    if (b >= 192) {
      if (p + 1 >= n) return false;
      if (!recording) {
        for (int q = target; q < p; q += d[q] + 1) visited.insert(q);
        visited.insert(p);
        recording = true;
      }
      const int next = (b & 0x3F) << 8 | d[p + 1];
      if (next >= n || visited.contains(next)) return false;
      if (shortcut(next)) return true;
      visited.insert(next);
      p = next;
    } else if (b >= 64) {
      return false;
    } else if (b == 0) {
      return true;
    } else {
      if (!(p + b + 1 < n)) return false;
      label(d + p + 1, int(b));
      p += b + 1;
    }
  }
  return false;
}

}  // namespace

namespace {

bool read_name_at(bytes_ref raw, int target, label_appender& text) {
  return walk_name_at(
      raw, target, [&](const uint8_t* l, int length) { text.add(l, length); }, [](int) { return false; });
}

}  // namespace

bool read_name_at(bytes_ref raw, int target, string& text) {
  label_appender appender(text);
  return read_name_at(raw, target, appender);
}

bool read_name(bytes_ref raw, int& offset, string& text) {
  const int32_t n = raw.count();
  const uint8_t* d = raw.data();
  int p = offset;
  if (p < 0) return false;
  label_appender appender(text);
  while (p < n) {
    const uint8_t b = d[p];
    if (b >= 192) {
      if (p + 1 >= n) return false;
      if (!read_name_at(raw, (b & 0x3F) << 8 | d[p + 1], appender)) return false;
      offset = p + 2;
      return true;
    }
    if (b >= 64) return false;
    if (b == 0) {
      offset = p + 1;
      return true;
    }
    if (!(p + b + 1 < n)) return false;
    appender.add(d + p + 1, b);
    p += b + 1;
  }
  return false;
}

bool names_equal(string_ref a, string_ref b) noexcept {
  if (a.count() != b.count()) return false;
  // Names compared are mostly written alike: one block compare settles those.
  if (a.count() == 0 || std::memcmp(a.data(), b.data(), size_t(a.count())) == 0) return true;
  for (int32_t i = 0; i < a.count(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// ---- parsing ----------------------------------------------------------------------

namespace {

// The owner names of one message, decoded into the message's name arena.
// Owner names are mostly compression pointers to a few names (the question,
// the targets in earlier RDATA): a name whose decoding reaches an offset
// decoded before takes the text decoded then (for a whole name, the same
// arena text; after labels, a copy of it) instead of walking the labels
// again. Decoding from an offset gives the same text, or the same failure,
// wherever it is reached from, so the reuse is exact. Names are kept as
// arena positions until parsing ends: the arena may move while it grows.
// The table of decoded names stays with the message for readers of RDATA.
class owner_names {
 public:
  struct span {
    int32_t at = 0, length = 0;
  };
  explicit owner_names(message& m) : m_(m) {}

  // Reads the name at p as read_name does; on success p points behind it
  // and `out` is its text in the arena.
  bool read(int& p, span& out) {
    const bytes_ref raw = m_.raw.ref();
    const int32_t n = raw.count();
    const uint8_t* d = raw.data();
    if (p < 0) return false;
    const int32_t begin = m_.names.count();
    const int first = p;
    int q = p;
    while (q < n) {
      const uint8_t b = d[q];
      if (b >= 192) {
        if (q + 1 >= n) return fail(begin);
        const int target = (b & 0x3F) << 8 | d[q + 1];
        if (q == first) {
          // The whole name is the pointer: a name seen before is shared.
          if (find(target, out)) {
            p = q + 2;
            return true;
          }
        }
        // A lone pointer's target was looked up above.
        if (!read_at(target, begin, q == first)) return fail(begin);
        p = q + 2;
        return finish(begin, q == first ? target : first, out);
      }
      if (b >= 64) return fail(begin);
      if (b == 0) {
        p = q + 1;
        return finish(begin, first, out);
      }
      if (!(q + b + 1 < n)) return fail(begin);
      append_label(begin, d + q + 1, b);
      q += b + 1;
    }
    return fail(begin);
  }

  // The views of the records' names, once the arena is complete.
  string_ref text(const span& s) const { return string_ref(m_.names.data() + s.at, s.length); }

 private:
  bool find(int offset, span& out) const {
    if (!(m_.decoded_filter >> (offset & 63) & 1)) return false;
    for (int32_t i = 0; i < m_.decoded_count; ++i)
      if (m_.decoded[i].offset == offset) {
        out = span{m_.decoded[i].at, m_.decoded[i].length};
        return true;
      }
    return false;
  }
  void remember(int offset, const span& s) {
    if (m_.decoded_count == message::decoded_capacity) return;
    m_.decoded[m_.decoded_count++] = {offset, s.at, s.length};
    m_.decoded_filter |= uint64_t{1} << (offset & 63);
  }
  bool fail(int32_t begin) {
    m_.names.resize(begin);
    return false;
  }
  // The name is [begin, end of the arena); remembered under the offset its
  // decoding started from (a lone pointer's target, else where it stands).
  bool finish(int32_t begin, int start, span& out) {
    out = span{begin, m_.names.count() - begin};
    remember(start, out);
    return true;
  }
  void append_label(int32_t begin, const uint8_t* label, int length) {
    if (m_.names.count() > begin) m_.names.push_back('.');
    m_.names.append(array_const_ref<char>(reinterpret_cast<const char*>(label), length));
  }
  void append_text(int32_t begin, const span& s) {
    if (s.length == 0) return;
    if (m_.names.count() > begin) m_.names.push_back('.');
    m_.names.append(array_const_ref<char>(m_.names.data() + s.at, s.length));  // may move the arena
  }
  // The rest of a name from a pointer's target, as read_name_at walks it,
  // taking the text of an offset decoded before instead of walking on.
  bool read_at(int target, int32_t begin, bool target_looked_up) {
    return walk_name_at(
        m_.raw.ref(), target, [&](const uint8_t* l, int length) { append_label(begin, l, length); },
        [&](int offset) {
          span seen;
          if ((target_looked_up && offset == target) || !find(offset, seen)) return false;
          append_text(begin, seen);
          return true;
        });
  }

  message& m_;
};

bool read_records(message& m, int& p, int count, array<resource_record>& out, owner_names::span* spans,
                  int32_t& k, owner_names& names) {
  const bytes_ref raw = m.raw.ref();
  const int32_t n = raw.count();
  const uint8_t* d = raw.data();
  // The counts are the sender's; a record takes at least 11 bytes.
  out.reserve(std::min(count, (n - p) / 11 + 1));
  for (int i = 0; i < count; ++i) {
    owner_names::span name;
    if (!names.read(p, name)) return false;
    if (n - p < 10) return false;
    resource_record& rr = out.emplace_back();
    spans[k++] = name;
    rr.type = get16(d + p);
    rr.klass = get16(d + p + 2);
    const uint32_t ttl = static_cast<uint32_t>(d[p + 4]) << 24 | static_cast<uint32_t>(d[p + 5]) << 16 |
                         static_cast<uint32_t>(d[p + 6]) << 8 | d[p + 7];
    rr.ttl = ttl > static_cast<uint32_t>(max_ttl_seconds) ? max_ttl_seconds : static_cast<int>(ttl);
    const int length = get16(d + p + 8);
    p += 10;
    if (n - p < length) return false;
    rr.rdata_offset = p;
    rr.rdata = bytes_ref(d + p, length);
    p += length;
  }
  return true;
}

}  // namespace

auto_ptr<message> message::parse(bytes_ref bytes) {
  if (bytes.count() < 12) return nullptr;
  auto_ptr<message> m(new message);
  m->raw.append(bytes);
  const uint8_t* d = m->raw.data();
  const int32_t n = m->raw.count();
  m->id = get16(d);
  m->is_query = (d[2] & 0x80) == 0;
  m->opcode = (d[2] >> 3) & 0x0F;
  m->authoritative = (d[2] & 0x04) != 0;
  m->truncated = (d[2] & 0x02) != 0;
  m->recursion_desired = (d[2] & 0x01) != 0;
  m->recursion_available = (d[3] & 0x80) != 0;
  m->response_code = d[3] & 0x0F;
  const int qd = get16(d + 4), an = get16(d + 6), ns = get16(d + 8), ar = get16(d + 10);
  int p = 12;
  owner_names names(*m);
  // Room for typical names up front: the arena then rarely moves.
  m->names.reserve(std::min<int32_t>(n, 16384));
  // The names of the questions, then of the records of each section, in
  // one array sized once, on the stack for typical answers (the counts are
  // the sender's; a question takes at least 5 bytes, a record 11).
  const int32_t most_names = std::min(qd + an + ns + ar, (n - 12) / 5 + 1);
  owner_names::span local[64];
  array<owner_names::span> more;
  owner_names::span* spans = local;
  if (most_names > 64) {
    more.resize(most_names);
    spans = more.data();
  }
  int32_t k = 0;
  m->questions.reserve(std::min(qd, most_names));
  for (int i = 0; i < qd; ++i) {
    owner_names::span name;
    if (!names.read(p, name)) return nullptr;
    if (n - p < 4) return nullptr;
    question& q = m->questions.emplace_back();
    spans[k++] = name;
    q.type = get16(d + p);
    q.klass = get16(d + p + 2);
    p += 4;
  }
  if (!read_records(*m, p, an, m->answers, spans, k, names)) return nullptr;
  if (!read_records(*m, p, ns, m->authority, spans, k, names)) return nullptr;
  if (!read_records(*m, p, ar, m->additional, spans, k, names)) return nullptr;
  k = 0;
  for (question& q : m->questions) q.name.assign(names.text(spans[k++]));
  for (array<resource_record>* section : {&m->answers, &m->authority, &m->additional})
    for (resource_record& rr : *section) rr.name = names.text(spans[k++]);
  return m;
}

// ---- records of one type ----------------------------------------------------------

namespace {

bool read_record(const message&, const resource_record& rr, a::record& out) {
  if (rr.type != type_a || rr.rdata.count() != 4) return false;
  const uint8_t* d = rr.rdata.data();
  out.address = static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 | d[3];
  return out.address != 0;
}

void read_ipv6(const uint8_t* d, ipv6_address& out) {
  for (int i = 0; i < 8; ++i) out.groups[i] = get16(d + 2 * i);
}

bool read_record(const message&, const resource_record& rr, aaaa::record& out) {
  if (rr.type != type_aaaa || rr.rdata.count() != 16) return false;
  read_ipv6(rr.rdata.data(), out.address);
  return !out.address.is_unspecified();
}

bool read_record(const message& m, const resource_record& rr, mx::record& out) {
  if (rr.type != type_mx || rr.rdata.count() < 3) return false;
  out.preference = get16(rr.rdata.data());
  int p = rr.rdata_offset + 2;
  return read_name(m.raw.ref(), p, out.exchange);
}

bool read_character_string(bytes_ref raw, int& p, string_ref& out) {
  if (p >= raw.count()) return false;
  const int length = raw[p];
  if (raw.count() - (p + 1) < length) return false;
  out = string_ref(reinterpret_cast<const char*>(raw.data() + p + 1), length);
  p += 1 + length;
  return true;
}

bool read_character_string(bytes_ref raw, int& p, string& out) {
  string_ref text;
  if (!read_character_string(raw, p, text)) return false;
  out.assign(text);
  return true;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_service_token(string_ref t) {
  if (t.count() == 0 || !is_alpha(t[0])) return false;
  for (int32_t i = 1; i < t.count(); ++i)
    if (!is_alpha(t[i]) && !is_digit(t[i])) return false;
  return true;
}

string_ref trim(string_ref t) {
  int32_t b = 0, e = t.count();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (b < e && space(t[b])) ++b;
  while (e > b && space(t[e - 1])) --e;
  return string_ref(t.data() + b, e - b);
}

bool split_services(string_ref services, naptr::record& out) {
  int32_t start = 0;
  bool first = true;
  for (;;) {
    int32_t stop = start;
    while (stop < services.count() && services[stop] != '+') ++stop;
    const string_ref token = trim(string_ref(services.data() + start, stop - start));
    if (first) {
      if (token.count() != 0 && !is_service_token(token)) return false;
      out.protocol.assign(token);
      first = false;
    } else {
      if (!is_service_token(token)) return false;
      out.resolution_services.push_back(string(token));
    }
    if (stop >= services.count()) return true;
    start = stop + 1;
  }
}

bool read_record(const message& m, const resource_record& rr, naptr::record& out) {
  if (rr.type != type_naptr || rr.rdata.count() < 5) return false;
  out.order = get16(rr.rdata.data());
  out.preference = get16(rr.rdata.data() + 2);
  const bytes_ref raw = m.raw.ref();
  int p = rr.rdata_offset + 4;
  string_ref services;  // split straight from the message, no copy of its own
  if (!read_character_string(raw, p, out.flags) || !read_character_string(raw, p, services) ||
      !read_character_string(raw, p, out.regexp) || !read_name(raw, p, out.replacement))
    return false;
  return split_services(services, out);
}

// The text of the name at offset when parsing decoded an owner name from
// there (decoding from an offset always gives the same text).
bool decoded_name_at(const message& m, int offset, string_ref& out) {
  if (!(m.decoded_filter >> (offset & 63) & 1)) return false;
  for (int32_t i = 0; i < m.decoded_count; ++i)
    if (m.decoded[i].offset == offset) {
      out = string_ref(m.names.data() + m.decoded[i].at, m.decoded[i].length);
      return true;
    }
  return false;
}

// An SRV record while the answer is ordered: plain values, so sorting and
// weighting move no strings; the records are built once, in their final
// order. The target is text of the message's name arena, or (`own` >= 0)
// a name this extraction had to decode itself.
struct srv_entry {
  int64_t ttl_ms = -1;
  optional<int64_t> received;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  string_ref target;
  int32_t own = -1;
};

bool read_record(const message& m, const resource_record& rr, srv_entry& out, array<string>& own_names) {
  if (rr.type != type_srv || rr.rdata.count() < 7) return false;
  const uint8_t* d = rr.rdata.data();
  out.priority = get16(d);
  out.weight = get16(d + 2);
  out.port = get16(d + 4);
  int p = rr.rdata_offset + 6;
  // Servers point the additional records' owners at the targets, so most
  // targets were decoded while parsing.
  if (decoded_name_at(m, p, out.target)) return true;
  string text;
  if (!read_name(m.raw.ref(), p, text)) return false;
  out.own = own_names.count();
  own_names.push_back(std::move(text));
  return true;
}

template <class R>
constexpr int wanted_type();
template <> constexpr int wanted_type<a::record>() { return type_a; }
template <> constexpr int wanted_type<aaaa::record>() { return type_aaaa; }
template <> constexpr int wanted_type<mx::record>() { return type_mx; }
template <> constexpr int wanted_type<naptr::record>() { return type_naptr; }
template <> constexpr int wanted_type<srv::record>() { return type_srv; }
template <> constexpr int wanted_type<srv_entry>() { return type_srv; }

bool in_chain(const array<string>& chain, string_ref name) {
  for (const string& c : chain)
    if (names_equal(c, name)) return true;
  return false;
}

// Scans one section from its last record to its first, following CNAME
// records from the end of the chain while nothing has been found. `read`
// turns a record of the wanted type into an R.
template <class R, class Read>
void scan_section(const message& m, const array<resource_record>& section, array<string>& chain, array<R>& result,
                  int64_t now, Read read) {
  constexpr int wanted = wanted_type<R>();
  for (int32_t i = section.count() - 1; i >= 0; --i) {
    const resource_record& rr = section[i];
    if (!names_equal(rr.name, chain.back())) continue;
    if (rr.type == wanted) {
      R& record = result.emplace_back();  // built in place, dropped when unreadable
      if (read(rr, record)) {
        record.ttl_ms = int64_t{rr.ttl} * 1000;
        record.received = now;
      } else {
        result.pop_back();
      }
    } else if (rr.type == type_cname && result.empty()) {
      string target;
      int p = rr.rdata_offset;
      if (read_name(m.raw.ref(), p, target) && !in_chain(chain, target)) {
        chain.push_back(std::move(target));
        i = section.count();  // restart from the last record
      }
    }
  }
}

// A number equal for names that names_equal finds equal: the length and the
// first and last eight bytes with bit 5 set (which folds ASCII case, and
// merges a few other pairs, which only costs a compare). Targets of one
// answer mostly differ in their first label, so their keys differ.
uint64_t folded_key(string_ref name) noexcept {
  const int32_t n = name.count();
  uint64_t head = 0, tail = 0;
  if (n >= 8) {
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(&head, name.data(), size_t(n));
  }
  constexpr uint64_t fold = 0x2020202020202020u;
  return (head | fold) * 0x9E3779B97F4A7C15u ^ (tail | fold) * 0xC2B2AE3D27D4EB4Fu ^ uint64_t(n);
}

void attach_addresses(const message& m, array<srv::record>& records, int64_t now) {
  // The targets' keys and address counts, and the matches found (target,
  // address record), in the order they are attached; a typical answer's fit
  // on the stack.
  struct target {
    uint64_t key;
    int32_t v4, v6;
  };
  struct match {
    int32_t k, i;
  };
  const int32_t count = records.count();
  target local_targets[16];
  match local_matches[64];
  array<target> more_targets;
  array<match> more_matches;
  target* t = local_targets;
  if (count > 16) {
    more_targets.resize(count);
    t = more_targets.data();
  }
  match* matches = local_matches;
  int32_t match_count = 0, match_room = 64;
  for (int32_t k = 0; k < count; ++k) t[k] = target{folded_key(records[k].target), 0, 0};
  for (int32_t i = m.additional.count() - 1; i >= 0; --i) {
    const resource_record& rr = m.additional[i];
    const bool v4 = rr.type == type_a && rr.rdata.count() == 4;
    const bool v6 = rr.type == type_aaaa && rr.rdata.count() == 16;
    if (!v4 && !v6) continue;
    const uint64_t key = folded_key(rr.name);
    for (int32_t k = count - 1; k >= 0; --k) {
      if (t[k].key != key || !names_equal(records[k].target, rr.name)) continue;
      ++(v4 ? t[k].v4 : t[k].v6);
      if (match_count == match_room) {
        // More than the stack holds: on in a heap array.
        more_matches.resize(match_room *= 2);
        if (matches == local_matches) std::memcpy(more_matches.data(), local_matches, sizeof local_matches);
        matches = more_matches.data();
      }
      matches[match_count++] = match{k, i};
    }
  }
  // Each address array is allocated once, at its size.
  for (int32_t k = 0; k < count; ++k) {
    records[k].ipv4.reserve(t[k].v4);
    records[k].ipv6.reserve(t[k].v6);
  }
  for (int32_t j = 0; j < match_count; ++j) {
    srv::record& s = records[matches[j].k];
    const resource_record& rr = m.additional[matches[j].i];
    if (rr.type == type_a) {
      a::record a;
      const uint8_t* d = rr.rdata.data();
      a.address = static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 | d[3];
      a.ttl_ms = int64_t{rr.ttl} * 1000;
      a.received = now;
      s.ipv4.push_back(a);
    } else {
      aaaa::record a;
      read_ipv6(rr.rdata.data(), a.address);
      a.ttl_ms = int64_t{rr.ttl} * 1000;
      a.received = now;
      s.ipv6.push_back(a);
    }
  }
}

// Stable; answers hold few records, and this needs no scratch buffer.
template <class R, class Less>
void insertion_sort(array<R>& r, Less less) {
  for (int32_t i = 1; i < r.count(); ++i) {
    if (!less(r[i], r[i - 1])) continue;
    R item = std::move(r[i]);
    int32_t k = i;
    for (; k > 0 && less(item, r[k - 1]); --k) r[k] = std::move(r[k - 1]);
    r[k] = std::move(item);
  }
}

// Weighted order of one priority group [begin, end) of sorted SRV records
// (srv::record or srv_entry).
template <class R>
void order_group_by_weight(array<R>& records, int begin, int end, uint32_t total_weight) {
  if (total_weight == 0) return;
  // Weight-0 records sit at the tail after the sort and keep their places.
  while (end > begin && records[end - 1].weight == 0) --end;
  if (end - begin < 2) return;
  random::uniform::generator& g = random::uniform::generator::acquire_thread_instance();
  for (int i = begin; end - i >= 2; ++i) {
    int candidate = i;
    for (;;) {
      const uint32_t u = g.next();
      const float share = static_cast<float>(records[candidate].weight) / static_cast<float>(total_weight);
      if (static_cast<double>(share) * 4294967295.0 >= static_cast<double>(u)) break;
      if (++candidate == end) candidate = i;
    }
    if (candidate != i) std::swap(records[i], records[candidate]);
  }
  random::uniform::generator::release_thread_instance();
}

void order_result(array<a::record>&) {}
void order_result(array<aaaa::record>&) {}

void order_result(array<mx::record>& r) {
  insertion_sort(r, [](const mx::record& x, const mx::record& y) { return x.preference < y.preference; });
}

void order_result(array<naptr::record>& r) {
  insertion_sort(r, [](const naptr::record& x, const naptr::record& y) {
    return x.order != y.order ? x.order < y.order : x.preference < y.preference;
  });
}

void order_result(array<srv_entry>& r) {
  if (r.count() < 2) return;
  insertion_sort(r, [](const srv_entry& x, const srv_entry& y) {
    return x.priority != y.priority ? x.priority < y.priority : x.weight > y.weight;
  });
  int32_t begin = 0;
  while (begin < r.count()) {
    int32_t end = begin;
    uint32_t total = 0;
    while (end < r.count() && r[end].priority == r[begin].priority) total += r[end++].weight;
    order_group_by_weight(r, begin, end, total);
    begin = end;
  }
}

// The SRV records in their final order, with the addresses of their targets.
array<srv::record> extract_srv(const message& m, array<string>& chain, int64_t now) {
  array<srv_entry> entries;
  entries.reserve(m.answers.count());
  array<string> own_names;
  scan_section(m, m.answers, chain, entries, now,
               [&](const resource_record& rr, srv_entry& e) { return read_record(m, rr, e, own_names); });
  order_result(entries);
  array<srv::record> result;
  result.reserve(entries.count());
  for (const srv_entry& e : entries) {
    srv::record& r = result.emplace_back();
    r.ttl_ms = e.ttl_ms;
    r.received = e.received;
    r.priority = e.priority;
    r.weight = e.weight;
    r.port = e.port;
    if (e.own >= 0)
      r.target = std::move(own_names[e.own]);
    else
      r.target.assign(e.target);
  }
  attach_addresses(m, result, now);
  return result;
}

}  // namespace

template <class R>
array<R> extract_records(const message& m, string_ref query_name, array<string>& chain) {
  chain.clear();
  chain.push_back(string(query_name));
  const int64_t now = platform::performance_counter();
  if constexpr (wanted_type<R>() == type_srv) {
    return extract_srv(m, chain, now);
  } else {
    array<R> result;
    result.reserve(m.answers.count());
    auto read = [&](const resource_record& rr, R& r) { return read_record(m, rr, r); };
    scan_section(m, m.answers, chain, result, now, read);
    if constexpr (wanted_type<R>() == type_a || wanted_type<R>() == type_aaaa) {
      if (result.empty() && chain.count() == 1) scan_section(m, m.additional, chain, result, now, read);
    }
    order_result(result);
    return result;
  }
}

template array<a::record> extract_records<a::record>(const message&, string_ref, array<string>&);
template array<aaaa::record> extract_records<aaaa::record>(const message&, string_ref, array<string>&);
template array<mx::record> extract_records<mx::record>(const message&, string_ref, array<string>&);
template array<naptr::record> extract_records<naptr::record>(const message&, string_ref, array<string>&);
template array<srv::record> extract_records<srv::record>(const message&, string_ref, array<string>&);

void order_by_weight(array<srv::record>& records, int begin, int end, uint32_t total_weight) {
  order_group_by_weight(records, begin, end, total_weight);
}

// ---- dumps ----------------------------------------------------------------------------

namespace {

template <class R, class Line>
string dump_records(const array<R>* r, string_ref header, Line line) {
  if (!r) return string("nullptr");
  string out(header);
  for (const R& record : *r) line(out, record, remaining_seconds(record));
  return out;
}

}  // namespace

string dump(const array<a::record>* r) {
  return dump_records(r, "TTL     IPv4", [](string& out, const a::record& x, int64_t left) {
    append_formatted(out, "\n%{-6d}  %{}", left, ipv4_to_text(x.address).ref());
  });
}

string dump(const array<aaaa::record>* r) {
  return dump_records(r, "TTL     IPv6", [](string& out, const aaaa::record& x, int64_t left) {
    append_formatted(out, "\n%{-6d}  %{}", left, ipv6_to_text(x.address).ref());
  });
}

string dump(const array<mx::record>* r) {
  return dump_records(r, "TTL         P  Host", [](string& out, const mx::record& x, int64_t left) {
    append_formatted(out, "\n%{-6d}  %{5d}  %{}", left, x.preference, x.exchange.ref());
  });
}

string dump(const array<naptr::record>* r) {
  return dump_records(r, "TTL         O      P  Flags, Services, Regexp, Replacement",
                      [](string& out, const naptr::record& x, int64_t left) {
                        string services(x.protocol);
                        for (const string& s : x.resolution_services) services.append('+').append(s);
                        append_formatted(out, "\n%{-6d}  %{5d}  %{5d}  %{}, %{}, %{}, %{}", left, x.order, x.preference,
                                         x.flags.ref(), services.ref(), x.regexp.ref(), x.replacement.ref());
                      });
}

string dump(const array<srv::record>* r) {
  return dump_records(r, "TTL         P      W  Host:Port", [](string& out, const srv::record& x, int64_t left) {
    append_formatted(out, "\n%{-6d}  %{5d}  %{5d}  %{}:%{d}", left, x.priority, x.weight, x.target.ref(), x.port);
    for (const a::record& a : x.ipv4)
      append_formatted(out, "\n%{-6d}                %{}", remaining_seconds(a), ipv4_to_text(a.address).ref());
    for (const aaaa::record& a : x.ipv6)
      append_formatted(out, "\n%{-6d}                %{}", remaining_seconds(a), ipv6_to_text(a.address).ref());
  });
}

}  // namespace kivo::network::dns
