#include "kivo_sdp_codecs.h"

#include "kivo_convert.h"
#include "kivo_str.h"

namespace kivo::sdp {

namespace {

struct static_entry {
  const char* name;  // null: no entry
  const char* rate;
};

// The assigned static payload types of RTP audio and video profiles.
constexpr static_entry static_table[35] = {
    {"PCMU", "8000"},  {nullptr, nullptr}, {nullptr, nullptr}, {"GSM", "8000"},    {"G723", "8000"},
    {"DVI4", "8000"},  {"DVI4", "16000"},  {"LPC", "8000"},     {"PCMA", "8000"},   {"G722", "8000"},
    {"L16", "44100"},  {"L16", "44100"},   {"QCELP", "8000"},   {"CN", "8000"},     {"MPA", "90000"},
    {"G728", "8000"},  {"DVI4", "11025"},  {"DVI4", "22050"},   {"G729", "8000"},   {nullptr, nullptr},
    {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},
    {"CelB", "90000"}, {"JPEG", "90000"},  {nullptr, nullptr},  {"nv", "90000"},    {nullptr, nullptr},
    {nullptr, nullptr}, {"H261", "90000"}, {"MPV", "90000"},    {"MP2T", "90000"},  {"H263", "90000"},
};

bool read_number(int32_t& n, string_ref text) noexcept { return convert::parse_int32(n, text); }

bool starts_ignoring_case(string_ref text, const char* prefix) noexcept {
  const string_ref p(prefix);
  return text.count() >= p.count() && equals_ignore_case(text.first(p.count()), p);
}

bool same(string_ref a, const char* b) noexcept { return equals_ignore_case(a, string_ref(b)); }

bool is_rtp_profile(string_ref protocol) noexcept {
  return str::find_ignoring_case(protocol, "RTP/AVP") < protocol.count() ||
         str::find_ignoring_case(protocol, "RTP/SAVP") < protocol.count();
}

const stable_string* parameter(const mime::content_type& type, const char* name) noexcept {
  return type.parameters.find(string_ref(name));
}

// A MIME text inside a quoted parameter value: backslashes doubled, double
// quotes not already escaped get a backslash; the first character stays.
void append_escaped(string& out, string_ref text) {
  for (int32_t i = 0; i < text.count(); ++i) {
    const char c = text[i];
    if (i > 0 && (c == '\\' || (c == '"' && text[i - 1] != '\\'))) out.append('\\');
    out.append(c);
  }
}

string mime_text(const media_description& media, string_ref format, int32_t depth);

// The "pt" parameter of a redundancy format: each listed format, with the
// escaped MIME text of a dynamic one.
void append_redundancy(string& out, const media_description& media, string_ref list, int32_t depth) {
  array<string_ref> fields;
  str::split(fields, list, "/", npos, true);
  out.append(string_ref("; pt=\""));
  for (int32_t i = 0; i < fields.size(); ++i) {
    if (i) out.append(',');
    out.append(fields[i]);
    if (is_static_payload_type(fields[i])) continue;
    // A redundancy list inside a redundancy list names no further formats:
    // a list that names itself would otherwise never end.
    if (depth > 0) continue;
    const string inner = mime_text(media, fields[i], depth + 1);
    if (inner.empty()) continue;
    out.append(string_ref("=\\\""));
    append_escaped(out, inner.ref());
    out.append(string_ref("\\\""));
  }
  out.append('"');
}

string mime_text(const media_description& media, string_ref format, int32_t depth) {
  const string encoding = rtpmap_of(media, format);
  if (encoding.empty() || media.line.media.empty()) return string();
  array<string_ref> fields;
  str::split(fields, encoding.ref(), "/", 4, true);
  string out(media.line.media.ref());
  out.append('/').append(fields[0]);
  if (fields.size() >= 2) out.append(string_ref("; rate=")).append(fields[1]);
  if (fields.size() >= 3 && same(media.line.media.ref(), "audio")) out.append(string_ref("; channels=")).append(fields[2]);
  const bool events = starts_ignoring_case(encoding.ref(), "telephone-event/");
  const media_attributes& a = media.attributes;
  if (!events) {
    if (!a.ptime.empty()) out.append(string_ref("; ptime=")).append(a.ptime.ref());
    if (!a.maxptime.empty()) out.append(string_ref("; maxptime=")).append(a.maxptime.ref());
  }
  if (const string* p = a.fmtp.find(format)) {
    if (events)
      out.append(string_ref("; events=\"")).append(p->ref()).append('"');
    else if (starts_ignoring_case(encoding.ref(), "red/"))
      append_redundancy(out, media, p->ref(), depth);
    else
      out.append(string_ref("; ")).append(p->ref());
  }
  return out;
}

}  // namespace

bool is_static_payload_type(int32_t number) noexcept {
  return number >= 0 && number <= 34 && static_table[number].name != nullptr;
}

bool is_static_payload_type(string_ref number) noexcept {
  int32_t n = 0;
  return read_number(n, number) && is_static_payload_type(n);
}

bool static_payload_type(int32_t number, string& encoding, string& clock_rate, string& channels) {
  if (!is_static_payload_type(number)) return false;
  encoding = static_table[number].name;
  clock_rate = static_table[number].rate;
  channels = number == 10 ? string("2") : string();
  return true;
}

bool static_payload_type(string_ref number, string& encoding, string& clock_rate, string& channels) {
  int32_t n = 0;
  return read_number(n, number) && static_payload_type(n, encoding, clock_rate, channels);
}

string_ref default_clock_rate(const mime::content_type& type) noexcept {
  if (type.is_video()) return "90000";
  if (!type.is_audio()) return string_ref();
  const string_ref s = type.subtype.ref();
  for (const char* name : {"AMR-WB", "BV32", "G7221", "G7291", "IP-MR_V2.5", "PCMA-WB", "PCMU-WB", "VMR-WB"})
    if (same(s, name)) return "16000";
  if (same(s, "L16") || same(s, "ATRAC3")) return "44100";
  if (same(s, "G719")) return "48000";
  if (same(s, "AMR-WB+")) return "72000";
  if (same(s, "MPA") || same(s, "MPA-ROBUST")) return "90000";
  return "8000";
}

string rtpmap_of(const media_description& media, string_ref format) {
  if (!is_rtp_profile(media.line.protocol.ref())) return string();
  if (const string* v = media.attributes.rtpmap.find(format)) return *v;
  string name, rate, channels;
  if (!static_payload_type(format, name, rate, channels)) return string();
  name.append('/').append(rate.ref());
  if (!channels.empty()) name.append('/').append(channels.ref());
  return name;
}

string mime_type_of(const media_description& media, string_ref format) { return mime_text(media, format, 0); }

bool is_audio_subtype(const mime::content_type& type, string_ref subtype) noexcept {
  return type.is_audio() && equals_ignore_case(type.subtype.ref(), subtype);
}

bool add_format(media_description& media, string_ref format, const mime::content_type& type) {
  if (!type.is_valid() || is_audio_subtype(type, "red")) return false;
  if (!media.line.media.empty() && !equals_ignore_case(media.line.media.ref(), type.type.ref())) return false;
  if (media.line.media.empty()) media.line.media = type.type;
  media.line.formats.emplace_back(format);
  media_attributes& a = media.attributes;

  string encoding(type.subtype.ref());
  if (const stable_string* rate = parameter(type, "rate")) {
    encoding.append('/').append(rate->ref());
    if (const stable_string* channels = parameter(type, "channels")) encoding.append('/').append(channels->ref());
  }
  a.rtpmap.insert_or_assign(string(format), std::move(encoding));

  if (a.ptime.empty())
    if (const stable_string* p = parameter(type, "ptime")) a.ptime = p->ref();
  if (a.maxptime.empty())
    if (const stable_string* p = parameter(type, "maxptime")) a.maxptime = p->ref();

  string params;
  if (is_audio_subtype(type, "telephone-event")) {
    if (const stable_string* events = parameter(type, "events")) params = events->ref();
  } else {
    for (int32_t i = 0; i < type.parameters.size(); ++i) {
      const mime::parameter& p = type.parameters.at(i);
      const string_ref name = p.name.ref();
      if (same(name, "rate") || same(name, "channels") || same(name, "ptime") || same(name, "maxptime")) continue;
      string one;
      mime::parameters::append_parameter(one, name, p.value.ref());
      if (one.empty()) continue;
      if (!params.empty()) params.append(string_ref("; "));
      params.append(one.ref());
    }
  }
  if (!params.empty()) a.fmtp.insert_or_assign(string(format), std::move(params));
  return true;
}

}  // namespace kivo::sdp
