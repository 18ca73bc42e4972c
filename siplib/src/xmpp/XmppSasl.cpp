#include "XmppSasl.h"

#include "XmppSettings.h"
#include "kivo_array.h"
#include "kivo_base64.h"
#include "kivo_hash_md5.h"
#include "kivo_random_fortuna.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace Xmpp {

namespace {

const char* const DirectiveNames[SaslDigestMd5::DirectiveCount] = {
    "realm", "nonce", "qop", "stale", "maxbuf", "charset", "algorithm", "cipher", "rspauth"};

kivo::bytes_ref bytesOf(string_ref text) {
  return kivo::bytes_ref(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void appendHex(string& out, const uint8_t* bytes, int32_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int32_t i = 0; i < n; ++i) {
    out.append(digits[bytes[i] >> 4]);
    out.append(digits[bytes[i] & 15]);
  }
}

string md5Hex(string_ref text) {
  kivo::hash::md5::computer_optimized c;
  c.put(bytesOf(text));
  const auto d = c.finish();
  string out;
  appendHex(out, d.bytes, d.size(), false);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

string_ref trim(string_ref t) {
  int32_t b = 0, e = t.size();
  while (b < e && isSpace(t[b])) ++b;
  while (e > b && isSpace(t[e - 1])) --e;
  return string_ref(t.data() + b, e - b);
}

bool equalsIgnoringCase(string_ref a, const char* b) {
  const string_ref r(b);
  if (a.size() != r.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = r[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes a value as a quoted-string: '"' and '\' get a backslash.
void appendQuoted(string& out, string_ref value) {
  out.append('"');
  // Runs without a character to escape go in whole.
  int32_t from = 0;
  for (int32_t i = 0; i < value.size(); ++i) {
    if (value[i] != '"' && value[i] != '\\') continue;
    out.append(value.sub(from, i - from));
    out.append('\\');
    from = i;
  }
  out.append(value.sub(from, value.size() - from));
  out.append('"');
}

// The whole text decoded, or an empty text when any of it is not Base64.
string decodeOrEmpty(string_ref text) {
  string decoded;
  if (kivo::base64::decode_append(decoded, text) != text.size()) decoded.clear();
  return decoded;
}

}  // namespace

SaslMechanism::~SaslMechanism() = default;

kivo::auto_ptr<SaslMechanism> chooseSaslMechanism(const tree* mechanisms, const Settings& settings, bool encrypted) {
  bool plain = false, digest = false;
  if (mechanisms)
    for (const auto& m : mechanisms->children) {
      if (m->name != string_ref("xmpp-sasl:mechanism")) continue;
      if (m->data == string_ref("PLAIN")) plain = true;
      if (m->data == string_ref("DIGEST-MD5")) digest = true;
    }
  if (plain && encrypted) return kivo::auto_ptr<SaslMechanism>(new SaslPlain(settings));
  if (digest) return kivo::auto_ptr<SaslMechanism>(new SaslDigestMd5(settings));
  return kivo::auto_ptr<SaslMechanism>();
}

string SaslPlain::message() const {
  string raw;
  raw.append('\0');
  raw.append(settings_.userName);
  raw.append('\0');
  raw.append(settings_.password);
  string out;
  kivo::base64::encode_append(out, bytesOf(raw));
  volatile char* p = raw.data();
  for (int32_t i = 0; i < raw.size(); ++i) p[i] = ' ';
  return out;
}

void SaslPlain::writeAuth(tree& auth) {
  auth.attributes.set("mechanism", string_ref("PLAIN"));
  auth.data = kivo::stable_string(string_ref(message()));
}

bool SaslPlain::answerChallenge(tree& response, const tree&) {
  response.data = kivo::stable_string(string_ref(message()));
  return true;
}

bool SaslPlain::acceptSuccess(const tree&) { return true; }

SaslDigestMd5::~SaslDigestMd5() = default;

void SaslDigestMd5::fixForTest(string_ref digestUri, string_ref cnonce) {
  fixedDigestUri_ = string(digestUri);
  fixedCnonce_ = string(cnonce);
}

void SaslDigestMd5::parseDirectives(string_ref text, string (&values)[DirectiveCount], bool (&seen)[DirectiveCount]) {
  const int32_t n = text.size();
  int32_t i = 0;
  while (i < n && isBlank(text[i])) ++i;
  while (i < n) {
    // One directive: up to the next comma outside double quotes.
    const int32_t start = i;
    bool quoted = false;
    for (; i < n; ++i) {
      const char c = text[i];
      if (quoted && c == '\\' && i + 1 < n) {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) break;
    }
    const string_ref item(text.data() + start, i - start);
    int32_t eq = 0;
    while (eq < item.size() && item[eq] != '=') ++eq;
    const string_ref name = trim(string_ref(item.data(), eq));
    string_ref raw = eq < item.size() ? trim(string_ref(item.data() + eq + 1, item.size() - eq - 1)) : string_ref();
    string value;
    if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw[raw.size() - 1] == raw[0]) {
      const bool doubleQuoted = raw[0] == '"';
      raw = string_ref(raw.data() + 1, raw.size() - 2);
      for (int32_t k = 0; k < raw.size(); ++k) {
        // A quoted-string's escapes stand for the character after them.
        if (doubleQuoted && raw[k] == '\\' && k + 1 < raw.size()) ++k;
        value.append(raw[k]);
      }
    } else {
      value = string(raw);
    }
    for (int32_t d = 0; d < DirectiveCount; ++d)
      if (!seen[d] && equalsIgnoringCase(name, DirectiveNames[d])) {
        values[d] = static_cast<string&&>(value);
        seen[d] = true;
        break;
      }
    while (i < n && (text[i] == ',' || isBlank(text[i]))) ++i;
  }
}

void SaslDigestMd5::storeDirectives(string_ref decoded) {
  string values[DirectiveCount];
  bool seen[DirectiveCount] = {};
  parseDirectives(decoded, values, seen);
  for (int32_t d = 0; d < DirectiveCount; ++d)
    if (seen[d]) directives_[d] = static_cast<string&&>(values[d]);
}

bool SaslDigestMd5::proofMatches() {
  const string& rspauth = directives_[Rspauth];
  if (expectedProof_.empty() || rspauth.size() != expectedProof_.size()) return false;
  uint8_t diff = 0;
  for (int32_t i = 0; i < rspauth.size(); ++i) diff |= uint8_t(rspauth[i] ^ expectedProof_[i]);
  if (diff == 0) proofMatched_ = true;
  return diff == 0;
}

void SaslDigestMd5::writeAuth(tree& auth) { auth.attributes.set("mechanism", string_ref("DIGEST-MD5")); }

bool SaslDigestMd5::answerChallenge(tree& response, const tree& challenge) {
  storeDirectives(decodeOrEmpty(challenge.data));

  if (nonceCount_ > 1 && !directives_[Rspauth].empty()) {
    if (!proofMatches()) return false;
    response.data = kivo::stable_string();
    return true;
  }

  string qop;
  if (directives_[Qop].empty()) {
    qop = "auth";
  } else {
    bool hasAuth = false, hasAuthInt = false;
    const string_ref offered = directives_[Qop];
    for (int32_t i = 0; i < offered.size();) {
      while (i < offered.size() && isBlank(offered[i])) ++i;
      const int32_t s = i;
      while (i < offered.size() && !isBlank(offered[i])) ++i;
      const string_ref part = trim(string_ref(offered.data() + s, i - s));
      if (part == string_ref("auth-int")) hasAuthInt = true;
      if (part == string_ref("auth")) hasAuth = true;
    }
    if (hasAuthInt) qop = "auth-int";
    else if (hasAuth) qop = "auth";
    else return false;
  }
  directives_[Qop] = qop;

  if (!fixedCnonce_.empty()) {
    cnonce_ = fixedCnonce_;
  } else {
    uint8_t random[64];
    kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(random, 64));
    cnonce_.clear();
    appendHex(cnonce_, random, 64, true);
  }

  string nc;
  for (int shift = 28; shift >= 0; shift -= 4) nc.append("0123456789ABCDEF"[(uint32_t(nonceCount_) >> shift) & 15]);
  ++nonceCount_;

  string digestUri = fixedDigestUri_;
  if (digestUri.empty()) {
    digestUri = "xmpp/";
    digestUri.append(settings_.serverName());
  }

  const string& realm = directives_[Realm];
  const string& nonce = directives_[Nonce];
  string secret = settings_.userName;
  secret.append(':');
  secret.append(realm);
  secret.append(':');
  secret.append(settings_.password);
  kivo::hash::md5::computer_optimized inner;
  inner.put(bytesOf(secret));
  const auto innerDigest = inner.finish();
  volatile char* p = secret.data();
  for (int32_t i = 0; i < secret.size(); ++i) p[i] = ' ';

  kivo::hash::md5::computer_optimized outer;
  outer.put(kivo::bytes_ref(innerDigest.bytes, innerDigest.size()));
  string tail(":");
  tail.append(nonce);
  tail.append(':');
  tail.append(cnonce_);
  outer.put(bytesOf(tail));
  const auto ha1Digest = outer.finish();
  string ha1;
  appendHex(ha1, ha1Digest.bytes, ha1Digest.size(), false);

  const string_ref zeros(":00000000000000000000000000000000");
  const bool integrity = qop == string_ref("auth-int");
  string a2("AUTHENTICATE:");
  a2.append(digestUri);
  string a2Proof(":");
  a2Proof.append(digestUri);
  if (integrity) {
    a2.append(zeros);
    a2Proof.append(zeros);
  }

  auto kd = [&](string_ref ha2) {
    string t;
    t.reserve(ha1.size() + nonce.size() + cnonce_.size() + ha2.size() + 32);
    t.append(ha1);
    t.append(':');
    t.append(nonce);
    t.append(':');
    t.append(nc);
    t.append(':');
    t.append(cnonce_);
    t.append(':');
    t.append(qop);
    t.append(':');
    t.append(ha2);
    return md5Hex(t);
  };
  const string responseValue = kd(md5Hex(a2));
  expectedProof_ = kd(md5Hex(a2Proof));

  string answer;
  answer.reserve(256 + cnonce_.size() + nonce.size() + realm.size() + settings_.userName.size() + digestUri.size());
  answer.append("username=");
  appendQuoted(answer, settings_.userName);
  answer.append(",realm=");
  appendQuoted(answer, realm);
  answer.append(",nonce=");
  appendQuoted(answer, nonce);
  answer.append(",cnonce=");
  appendQuoted(answer, cnonce_);
  answer.append(",nc=");
  answer.append(nc);
  answer.append(",qop=");
  answer.append(qop);
  answer.append(",digest-uri=");
  appendQuoted(answer, digestUri);
  answer.append(",response=");
  appendQuoted(answer, responseValue);
  answer.append(",charset=utf-8");
  string encoded;
  kivo::base64::encode_append(encoded, bytesOf(answer));
  response.data = kivo::stable_string(string_ref(encoded));
  return true;
}

bool SaslDigestMd5::acceptSuccess(const tree& success) {
  if (!success.data.empty()) {
    string values[DirectiveCount];
    bool seen[DirectiveCount] = {};
    parseDirectives(decodeOrEmpty(success.data), values, seen);
    if (seen[Rspauth] && !values[Rspauth].empty()) {
      directives_[Rspauth] = static_cast<string&&>(values[Rspauth]);
      if (!proofMatches()) return false;
    }
  }
  return proofMatched_;
}

}  // namespace Xmpp
