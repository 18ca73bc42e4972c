#include "kivo_sdp.h"

#include <cstring>

#include "kivo_sdp_lines.h"
#include "kivo_str.h"

namespace kivo::sdp {

namespace lines {

void split_spaces(array<string_ref>& out, string_ref text) {
  out.clear();
  const char* p = text.data();
  const char* const end = p + text.count();
  for (;;) {
    const void* space = std::memchr(p, ' ', size_t(end - p));
    const char* e = space ? static_cast<const char*>(space) : end;
    // Only the ends of a piece can hold other white space.
    const char* b = p;
    while (b < e && is_space(*b)) ++b;
    const char* t = e;
    while (t > b && is_space(t[-1])) --t;
    out.push_back(string_ref(b, int32_t(t - b)));
    if (!space) break;
    p = e + 1;
  }
}

void split_spaces_into(array<string>& out, string_ref text) {
  array<string_ref> parts;
  split_spaces(parts, text);
  out.clear();
  out.reserve(parts.size());
  for (const string_ref& p : parts) out.emplace_back(p);
}

}  // namespace lines

namespace {

constexpr const char* direction_texts[] = {"inactive", "sendonly", "recvonly", "sendrecv"};
constexpr const char* setup_texts[] = {"setup:active", "setup:passive", "setup:actpass", "setup:holdconn"};

bool same_map(const string_map& a, const string_map& b) noexcept {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i)
    if (!(a.at_index(i).key == b.at_index(i).key) || !(a.at_index(i).value == b.at_index(i).value)) return false;
  return true;
}

// Parameters of media types and dispositions: names ignoring ASCII case,
// values exact, at the same index.
bool same_parameters_ignoring_name_case(const mime::parameters& a, const mime::parameters& b) noexcept {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i)
    if (!equals_ignore_case(a.at(i).name.ref(), b.at(i).name.ref()) || !(a.at(i).value == b.at(i).value)) return false;
  return true;
}

bool same_parameters_exact(const mime::parameters& a, const mime::parameters& b) noexcept {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i)
    if (!(a.at(i).name == b.at(i).name) || !(a.at(i).value == b.at(i).value)) return false;
  return true;
}

}  // namespace

bool operator==(const fingerprint& a, const fingerprint& b) noexcept {
  return equals_ignore_case(a.hash_function.ref(), b.hash_function.ref()) && a.value == b.value;
}

bool operator==(const group& a, const group& b) {
  return equals_ignore_case(a.semantics.ref(), b.semantics.ref()) && a.ids == b.ids;
}

bool operator==(const session_ice& a, const session_ice& b) {
  return a.ice_lite == b.ice_lite && a.ice_ufrag == b.ice_ufrag && a.ice_pwd == b.ice_pwd && a.ice_options == b.ice_options;
}

bool operator==(const session_attributes& a, const session_attributes& b) {
  return a.fingerprint == b.fingerprint && a.groups == b.groups && a.ice == b.ice && a.direction == b.direction &&
         a.msid_semantics == b.msid_semantics && a.setup == b.setup && a.other == b.other;
}

bool operator==(const candidate& a, const candidate& b) {
  return a.foundation == b.foundation && a.component_id == b.component_id && a.transport == b.transport &&
         a.priority == b.priority && a.address == b.address && a.port == b.port && a.type == b.type &&
         a.related_address == b.related_address && a.related_port == b.related_port &&
         same_parameters_exact(a.extensions, b.extensions);
}

bool operator==(const media_ice& a, const media_ice& b) {
  return a.candidates == b.candidates && a.remote_candidates == b.remote_candidates && a.ice_ufrag == b.ice_ufrag &&
         a.ice_pwd == b.ice_pwd && a.ice_options == b.ice_options && a.ice_mismatch == b.ice_mismatch;
}

bool operator==(const file_selector& a, const file_selector& b) {
  return a.name == b.name && a.size == b.size && equals_ignore_case(a.type.type.ref(), b.type.type.ref()) &&
         equals_ignore_case(a.type.subtype.ref(), b.type.subtype.ref()) &&
         same_parameters_ignoring_name_case(a.type.parameters, b.type.parameters) && a.hash == b.hash;
}

bool operator==(const file_attributes& a, const file_attributes& b) {
  return a.selector == b.selector && equals_ignore_case(a.disposition.value.ref(), b.disposition.value.ref()) &&
         same_parameters_ignoring_name_case(a.disposition.parameters, b.disposition.parameters) &&
         a.transfer_id == b.transfer_id && a.icon == b.icon && a.range_start == b.range_start &&
         a.range_stop == b.range_stop && a.date == b.date;
}

bool operator==(const msrp_attributes& a, const msrp_attributes& b) {
  return a.path == b.path && a.accept_types == b.accept_types && a.accept_wrapped_types == b.accept_wrapped_types &&
         a.file == b.file;
}

bool operator==(const rtcp_attribute& a, const rtcp_attribute& b) { return a.port == b.port && a.address == b.address; }

bool operator==(const ssrc_description& a, const ssrc_description& b) {
  return a.id == b.id && a.cname == b.cname && same_map(a.msids, b.msids) && a.attributes == b.attributes;
}

bool operator==(const media_attributes& a, const media_attributes& b) {
  return a.fingerprint == b.fingerprint && same_map(a.fmtp, b.fmtp) && a.ice == b.ice &&
         a.legacy_candidates == b.legacy_candidates && a.direction == b.direction && a.maxptime == b.maxptime &&
         a.mid == b.mid && same_map(a.msids, b.msids) && a.msrp == b.msrp && a.ptime == b.ptime && a.rtcp == b.rtcp &&
         a.rtcp_mux == b.rtcp_mux && same_map(a.rtpmap, b.rtpmap) && a.cryptos == b.cryptos && a.setup == b.setup &&
         a.ssrcs == b.ssrcs && a.ssrc_groups == b.ssrc_groups && a.other == b.other;
}

bool operator==(const media_description& a, const media_description& b) {
  return a.line == b.line && a.title == b.title && a.connections == b.connections && a.attributes == b.attributes;
}

bool operator==(const session_description& a, const session_description& b) {
  return a.version == b.version && a.origin == b.origin && a.session_name == b.session_name &&
         a.connection == b.connection && a.times == b.times && a.attributes == b.attributes && a.media == b.media;
}

void session_description::swap(session_description& o) noexcept {
  version.swap(o.version);
  std::swap(origin, o.origin);
  session_name.swap(o.session_name);
  connection.swap(o.connection);
  times.swap(o.times);
  std::swap(attributes, o.attributes);
  media.swap(o.media);
}

text_list& find_or_add_group(group_list& groups, string_ref semantics) {
  int32_t lo = 0, n = groups.size();
  while (n > 0) {
    const int32_t half = n / 2, mid = lo + half;
    const int32_t c = str::compare_ignoring_case(groups[mid].semantics.ref(), semantics);
    if (c == 0) return groups[mid].ids;
    if (c < 0) {
      lo = mid + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return groups.insert(lo, group{intern(semantics), text_list()}).ids;
}

ssrc_description& find_or_add_ssrc(array<ssrc_description>& sources, string_ref id) {
  const int32_t at =
      hidden::sorted_lower_bound<default_compare_functor>(sources.ref(), id, [](const ssrc_description& s) { return s.id.ref(); });
  if (at < sources.size() && sources[at].id == id) return sources[at];
  ssrc_description fresh;
  fresh.id = id;
  return sources.insert(at, std::move(fresh));
}

int32_t find_connection(const owned_list<connection>& list, const connection& c) noexcept {
  for (int32_t i = 0; i < list.size(); ++i)
    if (list[i] && *list[i] == c) return i;
  return list.size();
}

bool direction_text_equals(string_ref text, direction d) noexcept {
  const string_ref t = direction_text(d);
  return !t.empty() && equals_ignore_case(text, t);
}

bool setup_text_equals(string_ref text, setup s) noexcept {
  const string_ref t = setup_text(s);
  return !t.empty() && equals_ignore_case(text, t);
}

bool parse_direction(direction& out, string_ref text) noexcept {
  // The lower-case spellings, as written by everyone, first.
  for (int32_t v = 1; v <= 4; ++v)
    if (text == string_ref(direction_texts[v - 1])) {
      out = direction(v);
      return true;
    }
  for (int32_t v = 1; v <= 4; ++v)
    if (direction_text_equals(text, direction(v))) {
      out = direction(v);
      return true;
    }
  return false;
}

bool parse_setup(setup& out, string_ref text) noexcept {
  for (int32_t v = 1; v <= 4; ++v)
    if (setup_text_equals(text, setup(v))) {
      out = setup(v);
      return true;
    }
  return false;
}

string_ref direction_text(direction d) noexcept {
  const int32_t v = static_cast<int32_t>(d);
  return v >= 1 && v <= 4 ? string_ref(direction_texts[v - 1]) : string_ref();
}

string_ref setup_text(setup s) noexcept {
  const int32_t v = static_cast<int32_t>(s);
  return v >= 1 && v <= 4 ? string_ref(setup_texts[v - 1]) : string_ref();
}

void write_groups(string& out, string_ref name, const group_list& groups) {
  for (const group& g : groups) {
    const int32_t start = out.length();
    out.append(string_ref("a=")).append(name).append(':').append(g.semantics.ref());
    for (const string& id : g.ids) out.append(' ').append(id.ref());
    lines::end_line(out, start);
  }
}

void write_ice_options(string& out, array_const_ref<string> options) {
  if (options.empty()) return;
  const int32_t start = out.length();
  out.append(string_ref("a=ice-options:")).append(options[0].ref());
  for (int32_t i = 1; i < options.count(); ++i) out.append(' ').append(options[i].ref());
  lines::end_line(out, start);
}

}  // namespace kivo::sdp
