#include "kivo_net_http_auth.h"

#include <algorithm>
#include <cstring>

#include "kivo_base64.h"
#include "kivo_hash_md5.h"
#include "kivo_log_text.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_time.h"

namespace kivo::network::http::auth {

namespace {

inline bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
// Protocol words: equal length, case ignored.
inline bool same_word(string_ref a, string_ref b) noexcept { return equals_ignore_case(a, b); }

bool ends_with_word(string_ref text, string_ref word) noexcept {
  return text.count() >= word.count() && same_word(text.last(word.count()), word);
}

bool starts_with_word(string_ref text, string_ref word) noexcept {
  return text.count() >= word.count() && same_word(text.first(word.count()), word);
}

// The last position at which `word` lies wholly before `end`, or -1.
int32_t last_word_before(string_ref text, string_ref word, int32_t end) noexcept {
  for (int32_t i = end - word.count(); i >= 0; --i)
    if (same_word(text.sub(i, word.count()), word)) return i;
  return -1;
}

int32_t scheme_length(string_ref value) noexcept {
  int32_t i = 0;
  while (i < value.count() && !is_blank(value[i])) ++i;
  return i;
}

// Overwrites the text's characters with blanks, then empties it.
void blank_out(string& s) noexcept {
  if (s.empty()) return;
  volatile char* p = s.data();
  for (int32_t i = 0; i < s.length(); ++i) p[i] = ' ';
  s.clear();
}

// 32 lower-case hexadecimal digits of an MD5 digest, wiped when done with.
struct hex_digest {
  char text[33] = {};
  hex_digest() = default;
  hex_digest(const hex_digest&) = delete;
  hex_digest& operator=(const hex_digest&) = delete;
  ~hex_digest() { secure_wipe(text, sizeof text); }
  string_ref ref() const noexcept { return string_ref(text, 32); }
};

void to_hex(hex_digest& out, const uint8_t* bytes) noexcept {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out.text[2 * i] = digits[bytes[i] >> 4];
    out.text[2 * i + 1] = digits[bytes[i] & 15];
  }
  out.text[32] = 0;
}


// MD5 of the parts joined by ':'.
void md5_hex(hex_digest& out, std::initializer_list<string_ref> parts) noexcept {
  hash::md5::computer_optimized md5;
  bool first = true;
  for (string_ref p : parts) {
    if (!first) md5.put_byte(':');
    first = false;
    md5.put(as_bytes(p));
  }
  auto d = md5.finish();
  to_hex(out, d.bytes);
}

void append_parameter(string& out, const char* separator, string_ref value) {
  if (value.empty()) return;
  out.append(separator);
  out.append(value);
}

}  // namespace

// ------------------------------------------------------------- credentials

credentials& credentials::operator=(const credentials& o) {
  if (this != &o) {
    clear();
    realm = o.realm;
    user = o.user;
    password = o.password;
  }
  return *this;
}

credentials& credentials::operator=(credentials&& o) noexcept {
  if (this != &o) {
    clear();
    realm = static_cast<string&&>(o.realm);
    user = static_cast<string&&>(o.user);
    password = static_cast<string&&>(o.password);
  }
  return *this;
}

credentials::~credentials() { clear(); }

void credentials::clear() noexcept {
  blank_out(realm);
  blank_out(user);
  blank_out(password);
}

// ------------------------------------------------------------- parameters

bool has_scheme(string_ref value, string_ref scheme) noexcept { return same_word(value.first(scheme_length(value)), scheme); }

void parse_parameters(array_ref<parameter> list, string_ref scheme, string_ref value) {
  if (!has_scheme(value, scheme)) return;
  // Names already filled are struck from a local copy of the list.
  array<parameter> wanted(array_const_ref<parameter>(list.data(), list.count()));
  const int32_t n = value.count();
  int32_t i = scheme_length(value);
  while (i < n && is_blank(value[i])) ++i;
  while (i < n && !wanted.empty()) {
    const int32_t start = i;
    bool quoted = false;
    for (; i < n; ++i) {
      const char c = value[i];
      if (c == '"') {
        if (!(quoted && value[i - 1] == '\\')) quoted = !quoted;
      } else if (c == ',' && !quoted) {
        break;
      }
    }
    const string_ref item = value.sub(start, i - start);
    const int32_t eq = item.find('=');
    const string_ref name = (eq == npos ? item : item.first(eq)).trim();
    const string_ref v = eq == npos ? string_ref() : item.skip(eq + 1).trim();
    for (int32_t k = 0; k < wanted.count(); ++k) {
      if (!same_word(wanted[k].name, name)) continue;
      wanted[k].output->assign(v);
      wanted.erase(k, 1);
      break;
    }
    while (i < n && (value[i] == ',' || is_blank(value[i]))) ++i;
  }
}

string quote(string_ref text) {
  if (text.empty() || (text.count() >= 2 && text[0] == '"' && text[text.count() - 1] == '"')) return string(text);
  string out;
  out.reserve(text.count() + 2);
  out.append('"').append(text).append('"');
  return out;
}

string_ref unquote(string_ref text) noexcept {
  const int32_t n = text.count();
  if (n > 1 && text[0] == text[n - 1] && (text[0] == '"' || text[0] == '\'')) return text.sub(1, n - 2);
  return text;
}

void split_challenges(array<string_pair>& fields, string_ref name, string_ref value) {
  array<string_ref> cut;  // challenges cut off the end, last first
  int32_t end = value.count();
  for (;;) {
    const int32_t p = std::max(last_word_before(value, "Basic ", end), last_word_before(value, "Digest ", end));
    if (p <= 0) break;
    cut.push_back(value.sub(p, end - p));
    end = p;
    while (end > 0 && (value[end - 1] == ',' || is_blank(value[end - 1]))) --end;
  }
  if (cut.empty()) {
    fields.push_back(string_pair(name, value));
    return;
  }
  if (end > 0) fields.push_back(string_pair(name, value.first(end)));
  for (int32_t k = cut.count() - 1; k >= 0; --k) fields.push_back(string_pair(name, cut[k]));
}

string_ref masked_field_value(string_ref name, string_ref value) noexcept {
  if (value.empty()) return value;
  const string_ref n = name.trim();
  if (ends_with_word(n, "Authorization")) {
    string_ref v = value;
    while (!v.empty() && (is_blank(v[0]) || v[0] == '\r' || v[0] == '\n')) v = v.skip(1);
    return starts_with_word(v, "Basic") ? string_ref("Basic ********") : string_ref(log_mask);
  }
  if (same_word(n, "Cookie") || same_word(n, "Set-Cookie") || same_word(n, "X-Sentry-Auth") || is_secret_name(n))
    return string_ref(log_mask);
  return value;
}

// ------------------------------------------------------------------ Basic

namespace basic {

namespace header {

authorization::~authorization() = default;
authenticate::~authenticate() = default;

void authorization_string::get(string& token) const {
  const string_ref v = value.ref();
  const int32_t s = scheme_length(v);
  if (same_word(v.first(s), "Basic")) token.assign(v.skip(s).trim());
}

void authorization_string::set(string token) {
  value.clear();
  value.append("Basic ").append(token.ref());
  blank_out(token);
}

void authenticate_string::get(string& realm) const {
  parameter p[] = {{"realm", &realm}};
  parse_parameters(array_ref<parameter>(p, 1), "Basic", value.ref());
}

void authenticate_string::set(string realm) {
  value.clear();
  value.append("Basic realm=").append(realm.ref());
}

}  // namespace header

struct authenticator::state_table {
  const char* name;
  void (*authorize)(authenticator&, header::authorization&);
  bool (*challenge)(authenticator&, string_ref);
  void (*accepted)(authenticator&);
};

const authenticator::state_table authenticator::unchallenged_state = {
    "Unchallenged", &authenticator::authorize_nothing, &authenticator::challenge_unchallenged, &authenticator::do_nothing};
const authenticator::state_table authenticator::challenged_state = {
    "Challenged", &authenticator::authorize_challenged, &authenticator::challenge_challenged,
    &authenticator::accepted_challenged};

authenticator::authenticator(credentials c) : credentials_(static_cast<credentials&&>(c)), state_(&unchallenged_state) {}
authenticator::~authenticator() = default;

void authenticator::authorize(header::authorization& h) { state_->authorize(*this, h); }
bool authenticator::challenge(string_ref realm) { return state_->challenge(*this, realm); }
void authenticator::accepted() { state_->accepted(*this); }
bool authenticator::challenged() const noexcept { return state_ == &challenged_state; }

bool authenticator::take_challenge(string_ref field_value) {
  if (!has_scheme(field_value, "Basic")) return false;
  string realm;
  header::authenticate_string(field_value).get(realm);
  return challenge(unquote(realm.ref()));
}

void authenticator::reset() {
  state_ = &unchallenged_state;
  realm_.clear();
  accepted_count_ = 0;
}

void authenticator::authorize_nothing(authenticator&, header::authorization&) {}
void authenticator::do_nothing(authenticator&) {}

bool authenticator::challenge_unchallenged(authenticator& a, string_ref realm) {
  if (!a.credentials_.realm.empty() && !same_word(a.credentials_.realm.ref(), realm)) return false;
  a.realm_.assign(realm);
  a.state_ = &challenged_state;
  return true;
}

bool authenticator::challenge_challenged(authenticator& a, string_ref realm) {
  // A 401 right after the first authorized request: the credentials were refused.
  if (a.accepted_count_ <= 0) return false;
  a.reset();
  return challenge_unchallenged(a, realm);
}

void authenticator::authorize_challenged(authenticator& a, header::authorization& h) {
  string secret;
  secret.reserve(a.credentials_.user.length() + 1 + a.credentials_.password.length());
  secret.append(a.credentials_.user.ref()).append(':').append(a.credentials_.password.ref());
  string token;
  base64::encode_append(token, as_bytes(secret.ref()));
  blank_out(secret);
  h.set(static_cast<string&&>(token));
}

void authenticator::accepted_challenged(authenticator& a) { ++a.accepted_count_; }

}  // namespace basic

// ----------------------------------------------------------------- Digest

namespace digest {

namespace header {

authorization::~authorization() = default;
authenticate::~authenticate() = default;

void authorization_string::get(string& username, string& realm, string& domain, string& algorithm, string& uri,
                               string& nonce, string& opaque, string& qop, string& cnonce, string& nc,
                               string& response) const {
  parameter p[] = {{"username", &username}, {"realm", &realm}, {"domain", &domain},   {"algorithm", &algorithm},
                   {"uri", &uri},           {"nonce", &nonce}, {"opaque", &opaque},   {"qop", &qop},
                   {"cnonce", &cnonce},     {"nc", &nc},       {"response", &response}};
  parse_parameters(array_ref<parameter>(p, 11), "Digest", value.ref());
}

namespace {
void write_head(string& value, string_ref username, string_ref realm, string_ref nonce, string_ref uri) {
  value.clear();
  value.append("Digest username=").append(username);
  value.append(",realm=").append(realm);
  value.append(",nonce=").append(nonce);
  value.append(",uri=").append(uri);
}

void copy_each(std::initializer_list<string*> to, std::initializer_list<const string*> from) {
  const string* const* f = from.begin();
  for (string* t : to) *t = **f++;
}

void move_each(std::initializer_list<string*> to, std::initializer_list<string*> from) {
  string* const* f = from.begin();
  for (string* t : to) *t = static_cast<string&&>(**f++);
}

void write_tail(string& value, string_ref domain, string_ref algorithm, string_ref opaque) {
  append_parameter(value, ",domain=", domain);
  append_parameter(value, ",algorithm=", algorithm);
  append_parameter(value, ",opaque=", opaque);
}
}  // namespace

void authorization_string::set(string username, string realm, string domain, string algorithm, string uri,
                               string nonce, string opaque, string response) {
  write_head(value, username.ref(), realm.ref(), nonce.ref(), uri.ref());
  value.append(",response=").append(response.ref());
  write_tail(value, domain.ref(), algorithm.ref(), opaque.ref());
}

void authorization_string::set(string username, string realm, string domain, string algorithm, string uri,
                               string nonce, string opaque, string qop, string cnonce, string nc, string response) {
  write_head(value, username.ref(), realm.ref(), nonce.ref(), uri.ref());
  value.append(",qop=").append(qop.ref());
  value.append(",cnonce=").append(cnonce.ref());
  value.append(",nc=").append(nc.ref());
  value.append(",response=").append(response.ref());
  write_tail(value, domain.ref(), algorithm.ref(), opaque.ref());
}

void authorization_parts::get(string& username_, string& realm_, string& domain_, string& algorithm_, string& uri_,
                              string& nonce_, string& opaque_, string& qop_, string& cnonce_, string& nc_,
                              string& response_) const {
  copy_each({&username_, &realm_, &domain_, &algorithm_, &uri_, &nonce_, &opaque_, &qop_, &cnonce_, &nc_, &response_},
            {&username, &realm, &domain, &algorithm, &uri, &nonce, &opaque, &qop, &cnonce, &nc, &response});
}

void authorization_parts::set(string username_, string realm_, string domain_, string algorithm_, string uri_,
                              string nonce_, string opaque_, string response_) {
  string none;
  move_each({&username, &realm, &domain, &algorithm, &uri, &nonce, &opaque, &qop, &cnonce, &nc, &response},
            {&username_, &realm_, &domain_, &algorithm_, &uri_, &nonce_, &opaque_, &none, &none, &none, &response_});
}

void authorization_parts::set(string username_, string realm_, string domain_, string algorithm_, string uri_,
                              string nonce_, string opaque_, string qop_, string cnonce_, string nc_,
                              string response_) {
  move_each({&username, &realm, &domain, &algorithm, &uri, &nonce, &opaque, &qop, &cnonce, &nc, &response},
            {&username_, &realm_, &domain_, &algorithm_, &uri_, &nonce_, &opaque_, &qop_, &cnonce_, &nc_, &response_});
}

void authenticate_string::get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque,
                              string& stale, string& qop) const {
  parameter p[] = {{"realm", &realm},   {"domain", &domain}, {"algorithm", &algorithm}, {"nonce", &nonce},
                   {"opaque", &opaque}, {"stale", &stale},   {"qop", &qop}};
  parse_parameters(array_ref<parameter>(p, 7), "Digest", value.ref());
}

void authenticate_string::set(string realm, string domain, string algorithm, string nonce, string opaque,
                              string stale, string qop) {
  value.clear();
  value.append("Digest realm=").append(realm.ref());
  value.append(",nonce=").append(nonce.ref());
  append_parameter(value, ",domain=", domain.ref());
  append_parameter(value, ",algorithm=", algorithm.ref());
  append_parameter(value, ",opaque=", opaque.ref());
  append_parameter(value, ",stale=", stale.ref());
  append_parameter(value, ",qop=", qop.ref());
}

void authenticate_parts::get(string& realm_, string& domain_, string& algorithm_, string& nonce_, string& opaque_,
                             string& stale_, string& qop_) const {
  copy_each({&realm_, &domain_, &algorithm_, &nonce_, &opaque_, &stale_, &qop_},
            {&realm, &domain, &algorithm, &nonce, &opaque, &stale, &qop});
}

void authenticate_parts::set(string realm_, string domain_, string algorithm_, string nonce_, string opaque_,
                             string stale_, string qop_) {
  move_each({&realm, &domain, &algorithm, &nonce, &opaque, &stale, &qop},
            {&realm_, &domain_, &algorithm_, &nonce_, &opaque_, &stale_, &qop_});
}

}  // namespace header

struct authenticator::state_table {
  const char* name;
  void (*authorize)(authenticator&, header::authorization&, string_ref, string_ref, bytes_ref);
  bool (*challenge)(authenticator&, const challenge_parameters&);
  void (*accepted)(authenticator&);
};

const authenticator::state_table authenticator::unchallenged_state = {
    "Unchallenged", &authenticator::authorize_nothing, &authenticator::challenge_unchallenged, &authenticator::do_nothing};
const authenticator::state_table authenticator::challenged_state = {
    "Challenged", &authenticator::authorize_challenged, &authenticator::challenge_challenged,
    &authenticator::accepted_challenged};

authenticator::authenticator(credentials c)
    : credentials_(static_cast<credentials&&>(c)), state_(&unchallenged_state) {}

authenticator::~authenticator() = default;

void authenticator::authorize(header::authorization& h, string_ref method, string_ref uri, bytes_ref body) {
  state_->authorize(*this, h, method, uri, body);
}
bool authenticator::challenge(const challenge_parameters& p) { return state_->challenge(*this, p); }
void authenticator::accepted() { state_->accepted(*this); }
bool authenticator::challenged() const noexcept { return state_ == &challenged_state; }

bool authenticator::take_challenge(string_ref field_value) {
  if (!has_scheme(field_value, "Digest")) return false;
  string realm, domain, algorithm, nonce, opaque, stale, qop;
  header::authenticate_string(field_value).get(realm, domain, algorithm, nonce, opaque, stale, qop);
  return challenge({unquote(realm.ref()), unquote(domain.ref()), unquote(algorithm.ref()), unquote(nonce.ref()),
                    unquote(opaque.ref()), unquote(stale.ref()), unquote(qop.ref())});
}

void authenticator::reset() {
  state_ = &unchallenged_state;
  nonce_.clear();
  qop_.clear();
  opaque_.clear();
  domain_.clear();
  realm_.clear();
  nonce_count_ = 1;
  accepted_count_ = 0;
}

void authenticator::make_cnonce(string& out) {
  // 128 bits from the cryptographic generator: nothing the server or an
  // observer knows (the time, a counter) lets them foresee it.
  uint8_t draw[16];
  random::fortuna::generate(array_ref<uint8_t>(draw, 16));
  hex_digest hex;
  to_hex(hex, draw);
  secure_wipe(draw, sizeof draw);
  out.assign(hex.ref());
}

void authenticator::authorize_nothing(authenticator&, header::authorization&, string_ref, string_ref, bytes_ref) {}
void authenticator::do_nothing(authenticator&) {}

bool authenticator::challenge_unchallenged(authenticator& a, const challenge_parameters& p) {
  if (!a.credentials_.realm.empty() && !same_word(a.credentials_.realm.ref(), p.realm)) return false;
  if (!p.algorithm.empty() && !same_word(p.algorithm, "MD5")) return false;
  // Without a nonce there is nothing to answer.
  if (p.nonce.empty()) return false;
  string_ref chosen;
  if (!p.qop.empty()) {
    const int32_t n = p.qop.count();
    for (int32_t i = 0; i < n && chosen.empty();) {
      while (i < n && (p.qop[i] == ',' || is_blank(p.qop[i]))) ++i;
      const int32_t start = i;
      while (i < n && p.qop[i] != ',' && !is_blank(p.qop[i])) ++i;
      const string_ref token = p.qop.sub(start, i - start);
      if (same_word(token, "auth") || same_word(token, "auth-int")) chosen = token;
    }
    if (chosen.empty()) return false;
  }
  a.nonce_.assign(p.nonce);
  a.qop_.assign(chosen);
  a.opaque_.assign(p.opaque);
  a.domain_.assign(p.domain);
  a.realm_.assign(p.realm);
  a.state_ = &challenged_state;
  return true;
}

bool authenticator::challenge_challenged(authenticator& a, const challenge_parameters& p) {
  if (!same_word(p.stale, "true") && p.domain == a.domain_.ref() && a.accepted_count_ <= 0) return false;
  a.reset();
  return challenge_unchallenged(a, p);
}

void authenticator::authorize_challenged(authenticator& a, header::authorization& h, string_ref method, string_ref uri,
                                         bytes_ref body) {
  hex_digest ha1, ha2, response;
  md5_hex(ha1, {a.credentials_.user.ref(), a.realm_.ref(), a.credentials_.password.ref()});
  if (a.qop_.ref() == string_ref("auth-int")) {
    hash::md5::computer_optimized md5;
    md5.put(body);
    auto d = md5.finish();
    hex_digest body_hash;
    to_hex(body_hash, d.bytes);
    md5_hex(ha2, {method, uri, body_hash.ref()});
  } else {
    md5_hex(ha2, {method, uri});
  }
  if (a.qop_.empty()) {
    md5_hex(response, {ha1.ref(), a.nonce_.ref(), ha2.ref()});
    h.set(quote(a.credentials_.user.ref()), quote(a.realm_.ref()), quote(a.domain_.ref()), string("MD5"), quote(uri),
          quote(a.nonce_.ref()), quote(a.opaque_.ref()), quote(response.ref()));
    return;
  }
  string cnonce;
  a.make_cnonce(cnonce);
  char nc[9];
  static const char digits[] = "0123456789abcdef";
  const auto count = static_cast<uint32_t>(a.nonce_count_);
  for (int i = 0; i < 8; ++i) nc[i] = digits[(count >> (4 * (7 - i))) & 15];
  nc[8] = 0;
  ++a.nonce_count_;
  md5_hex(response, {ha1.ref(), a.nonce_.ref(), string_ref(nc, 8), cnonce.ref(), a.qop_.ref(), ha2.ref()});
  h.set(quote(a.credentials_.user.ref()), quote(a.realm_.ref()), quote(a.domain_.ref()), string("MD5"), quote(uri),
        quote(a.nonce_.ref()), quote(a.opaque_.ref()), string(a.qop_.ref()), quote(cnonce.ref()),
        string(string_ref(nc, 8)), quote(response.ref()));
}

void authenticator::accepted_challenged(authenticator& a) { ++a.accepted_count_; }

}  // namespace digest

}  // namespace kivo::network::http::auth
