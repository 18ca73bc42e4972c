// The ICE candidate, SDES crypto and certificate fingerprint attributes of
// SDP: their readers and writers.
#include "kivo_base64.h"
#include "kivo_hex.h"
#include "kivo_sdp.h"
#include "kivo_sdp_lines.h"

namespace kivo::sdp {

namespace {

void blank(string& s) noexcept {
  for (char& c : s) c = ' ';
}

bool all_digits(string_ref t) noexcept {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// Cuts at spaces and tabs, trims the pieces and drops empty ones.
void split_crypto_tokens(array<string_ref>& out, string_ref text) {
  int32_t start = 0;
  for (int32_t i = 0; i <= text.count(); ++i) {
    if (i == text.count() || text[i] == ' ' || text[i] == '\t') {
      const string_ref piece = text.sub(start, i - start).trim();
      if (!piece.empty()) out.push_back(piece);
      start = i + 1;
    }
  }
}

struct hash_entry {
  int32_t id;
  const char* name;
};
// In the order in which a hash name is looked up.
constexpr hash_entry hash_names[] = {{4, "sha-1"}, {5, "sha-224"}, {6, "sha-256"}, {7, "sha-384"}, {8, "sha-512"}, {2, "md5"}};

}  // namespace

// ---- candidate ----

bool candidate::parse(string_ref text) {
  array<string_ref> parts;
  return lines::parse_candidate(*this, text, parts);
}

bool lines::parse_candidate(candidate& c, string_ref text, array<string_ref>& parts) {
  const string_ref prefix("candidate:");
  if (text.count() < prefix.count() || !text.starts_with(prefix)) return false;
  lines::split_spaces(parts, text.skip(prefix.count()));
  if (parts.size() < 8 || !(parts[6] == string_ref("typ"))) return false;
  // Nothing can fail from here on: the record is filled in place.
  c.foundation = parts[0];
  c.component_id = parts[1];
  c.transport = parts[2];
  c.priority = parts[3];
  c.address = parts[4];
  c.port = parts[5];
  c.type = parts[7];
  c.related_address.clear();
  c.related_port.clear();
  c.extensions.clear();
  for (int32_t i = 8; i + 1 < parts.size(); i += 2) {
    const string_ref name = parts[i], value = parts[i + 1];
    if (name == string_ref("raddr"))
      c.related_address = value;
    else if (name == string_ref("rport"))
      c.related_port = value;
    else
      c.extensions.insert_exact(name).value = intern(value);
  }
  return true;
}

void candidate::append_line(string& out) const {
  const int32_t start = out.length();
  const string_ref sp(" ", 1);
  lines::append_pieces(out, {"a=candidate:", foundation, sp, component_id, sp, transport, sp, priority, sp, address, sp,
                             port, " typ ", type});
  if (!related_address.empty()) lines::append_pieces(out, {" raddr ", related_address});
  if (!related_port.empty()) lines::append_pieces(out, {" rport ", related_port});
  for (int32_t i = 0; i < extensions.size(); ++i)
    lines::append_pieces(out, {sp, extensions.at(i).name.ref(), sp, extensions.at(i).value.ref()});
  lines::end_line(out, start);
}

// ---- key parameters ----

key_param& key_param::operator=(key_param&& o) noexcept {
  if (this != &o) {
    blank(key_salt);
    key_salt = std::move(o.key_salt);
    lifetime = std::move(o.lifetime);
    mki_value = std::move(o.mki_value);
    mki_length = std::move(o.mki_length);
  }
  return *this;
}

key_param::~key_param() { blank(key_salt); }

bool key_param::parse_list(array<key_param>& out, string_ref text) {
  const string_ref prefix("inline:");
  int32_t start = 0;
  for (int32_t i = 0; i <= text.count(); ++i) {
    if (i < text.count() && text[i] != ';') continue;
    const string_ref part = text.sub(start, i - start).trim();
    start = i + 1;
    if (part.count() <= 6 || !part.starts_with(prefix)) return false;
    const string_ref rest = part.skip(prefix.count());
    const int32_t bar1 = rest.find('|');
    key_param k;
    base64::decode_append(k.key_salt, rest.first(bar1));
    if (k.key_salt.empty()) return false;
    string_ref mki;
    if (bar1 != npos) {
      const string_ref after = rest.skip(bar1 + 1);
      const int32_t bar2 = after.find('|');
      if (bar2 != npos) {
        k.lifetime = after.first(bar2);
        mki = after.skip(bar2 + 1);
      } else if (after.find(':') != npos) {
        mki = after;
      } else {
        k.lifetime = after;
      }
    }
    if (!mki.empty()) {
      const int32_t colon = mki.find(':');
      if (colon == npos) return false;
      // The MKI's value and length are decimal digits.
      const string_ref value = mki.first(colon), length = mki.skip(colon + 1);
      if (!all_digits(value) || !all_digits(length)) return false;
      k.mki_value = value;
      k.mki_length = length;
    }
    out.push_back(std::move(k));
  }
  return true;
}

void key_param::append_list(string& out, array_const_ref<key_param> keys) {
  for (int32_t i = 0; i < keys.count(); ++i) {
    const key_param& k = keys[i];
    if (i) out.append(';');
    out.append(string_ref("inline:"));
    base64::encode_append(out, array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(k.key_salt.data()), k.key_salt.length()));
    if (!k.lifetime.empty()) out.append('|').append(k.lifetime.ref());
    if (!k.mki_value.empty() && !k.mki_length.empty())
      out.append('|').append(k.mki_value.ref()).append(':').append(k.mki_length.ref());
  }
}

// ---- crypto ----

bool crypto::parse(string text) {
  crypto c;
  array<string_ref> parts;
  const bool ok = lines::parse_fresh_crypto(c, text.ref(), parts);
  if (ok) *this = std::move(c);
  blank(text);
  return ok;
}

bool lines::parse_fresh_crypto(crypto& c, string_ref text, array<string_ref>& parts) {
  string_ref rest;
  if (!starts(text, "crypto:", rest) && !starts(text, "a=crypto:", rest)) return false;
  parts.clear();
  split_crypto_tokens(parts, rest);
  if (parts.size() < 3) return false;
  c.tag = parts[0];
  c.suite = parts[1];
  return key_param::parse_list(c.keys, parts[2]) && c.parse_session_params(parts.ref());
}

bool crypto::parse_session_params(array_const_ref<string_ref> tokens) {
  for (int32_t i = 3; i < tokens.count(); ++i) {
    const string_ref t = tokens[i];
    if (t.starts_with(string_ref("KDR="))) {
      kdr = t.skip(4);
    } else if (t.starts_with(string_ref("FEC_ORDER="))) {
      fec_order = t.skip(10);
    } else if (t.starts_with(string_ref("FEC_KEY="))) {
      array<key_param> keys_read;
      if (!key_param::parse_list(keys_read, t.skip(8))) return false;
      fec_keys = std::move(keys_read);
    } else if (t.starts_with(string_ref("WSH="))) {
      wsh = t.skip(4);
    } else {
      session_params.emplace_back(t);
    }
  }
  return true;
}

void crypto::append_session_params(string& out) const {
  if (!kdr.empty()) out.append(string_ref(" KDR=")).append(kdr.ref());
  if (!wsh.empty()) out.append(string_ref(" WSH=")).append(wsh.ref());
  if (!fec_order.empty()) out.append(string_ref(" FEC_ORDER=")).append(fec_order.ref());
  if (!fec_keys.empty()) {
    out.append(string_ref(" FEC_KEY="));
    key_param::append_list(out, fec_keys.ref());
  }
  for (const string& p : session_params) out.append(' ').append(p.ref());
}

void crypto::append_line(string& out) const {
  const int32_t start = out.length();
  out.append(string_ref("a=crypto:")).append(tag.ref()).append(' ').append(suite.ref()).append(' ');
  key_param::append_list(out, keys.ref());
  append_session_params(out);
  lines::end_line(out, start);
}

bool crypto::unauthenticated_srtp() const noexcept { return index_of(session_params.ref(), "UNAUTHENTICATED_SRTP") < session_params.size(); }
bool crypto::unencrypted_srtcp() const noexcept { return index_of(session_params.ref(), "UNENCRYPTED_SRTCP") < session_params.size(); }
bool crypto::unencrypted_srtp() const noexcept { return index_of(session_params.ref(), "UNENCRYPTED_SRTP") < session_params.size(); }

// ---- fingerprint ----

string_ref hash_name(int32_t hash_algorithm) noexcept {
  for (const hash_entry& e : hash_names)
    if (e.id == hash_algorithm) return string_ref(e.name);
  return string_ref();
}

fingerprint::fingerprint(int32_t hash_algorithm, array_const_ref<uint8_t> digest) : hash_function(hash_name(hash_algorithm)) {
  append_hex(value, digest, false);
}

int32_t fingerprint::hash_algorithm() const noexcept {
  for (const hash_entry& e : hash_names)
    if (equals_ignore_case(hash_function.ref(), string_ref(e.name))) return e.id;
  return 0;
}

bool fingerprint::parse(string_ref text) {
  const int32_t space = text.find(' ');
  if (space == npos) return false;
  const string_ref name = text.first(space).trim();
  const string_ref pairs = text.skip(space + 1).trim();
  if (name.empty() || pairs.count() < 2 || (pairs.count() + 1) % 3 != 0) return false;
  string digits;
  digits.reserve(pairs.count() / 3 * 2 + 2);
  for (int32_t i = 0; i < pairs.count(); i += 3) digits.append(pairs.sub(i, 2));
  hash_function = name;
  value = std::move(digits);
  return true;
}

void fingerprint::append_text(string& out) const {
  out.append(hash_function.ref()).append(' ');
  const int32_t n = value.length();
  if (n == 0) return;
  const int32_t at = out.length();
  out.resize(at + n + (n - 1) / 2);
  char* p = out.data() + at;
  for (int32_t i = 0; i < n; ++i) {
    if (i && i % 2 == 0) *p++ = ':';
    const char c = value[i];
    *p++ = c >= 'a' && c <= 'z' ? char(c - 32) : c;
  }
}

}  // namespace kivo::sdp
