#include "Sip_AuthenticationDigest.h"
#include "SipText.h"

#include <algorithm>
#include <cstring>

#include "SipSettings.h"
#include "kivo_base64.h"
#include "kivo_format.h"
#include "kivo_hash_md5.h"
#include "kivo_hash_sha.h"
#include "kivo_incident.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_time.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

void debug(const string& source, string_ref event, std::initializer_list<std::pair<const char*, string_ref>> fields) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, source); r.entry) {
    r.append_message(event);
    for (const auto& f : fields) r.add_field(f.first, f.second);
  }
}

// A parameter value that could break out of its quotes in the header we
// write back.
bool unsafe_value(string_ref v) {
  for (char c : v.view())
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

template <class Computer>
string hex_digest(string_ref text) {
  Computer c;
  c.put(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto d = c.finish();
  string out;
  static const char digits[] = "0123456789abcdef";
  for (uint8_t b : d.bytes) {
    out.append(digits[b >> 4]);
    out.append(digits[b & 15]);
  }
  return out;
}

}  // namespace

string challengeParameter(const tree& params, string_ref name) {
  string_ref v = params.attributes[name].value;
  if (v.size() >= 2 && v[0] == '"' && v[v.size() - 1] == '"') v = string_ref(v.data() + 1, v.size() - 2);
  return string(v);
}

Authentication::~Authentication() = default;

// ---- digest

int32_t AuthenticationDigest::algorithmRank(string_ref algorithm) noexcept {
  if (kivo::equals_ignore_case(algorithm, "MD5")) return 1;
  if (kivo::equals_ignore_case(algorithm, "SHA-256")) return 2;
  if (kivo::equals_ignore_case(algorithm, "SHA-512-256")) return 3;
  return 0;
}

string AuthenticationDigest::hashHex(string_ref algorithm, string_ref text) {
  switch (algorithmRank(algorithm)) {
    case 1: return hex_digest<kivo::hash::md5::computer_optimized>(text);
    case 2: return hex_digest<kivo::hash::sha256::computer_optimized>(text);
    case 3: return hex_digest<kivo::hash::sha512_256::computer_optimized>(text);
    default: return string();
  }
}

namespace {
kivo::hash::hmac_sha256 keyed_from_random() {
  uint8_t key[64];
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(key, 64));
  kivo::hash::hmac_sha256 h(kivo::array_const_ref<uint8_t>(key, 64));
  kivo::secure_wipe(key, sizeof key);
  return h;
}

}  // namespace

AuthenticationDigest::AuthenticationDigest(int32_t kind, const Settings& settings, string_ref logPrefix)
    : Authentication(string()),
      headerListName_(string_ref(kind == 1 ? "Proxy-Authorization-List" : "Authorization-List")),
      variant_(settings.Optional.DigestAuthentication.Variant),
      maxNonceChanges_(settings.Optional.DigestAuthentication.MaxNonceChangeCountWithoutStaleFlag),
      userName_(string_ref(settings.ProxyUserName)),
      password_(settings.ProxyPassword),
      cnonceAuthenticator_(keyed_from_random()) {
  logName_ = text::identityName(logPrefix, "SipDigest", this);
}

AuthenticationDigest::~AuthenticationDigest() { kivo::secure_wipe(&cnonceAuthenticator_, sizeof cnonceAuthenticator_); }

bool AuthenticationDigest::supportsScheme(string_ref scheme) const { return kivo::equals_ignore_case(scheme, "Digest"); }

void AuthenticationDigest::authenticate(tree& message) {
  if (message.name == string_ref("Response")) return;
  for (auto it = realms_.rbegin(); it != realms_.rend(); ++it) it->second->writeCredentials(message);
}

void AuthenticationDigest::onAuthenticated(const tree&) {
  for (auto it = realms_.rbegin(); it != realms_.rend(); ++it) it->second->noteSuccess();
}

void AuthenticationDigest::reset() {
  for (auto& r : realms_) r.second->clear();
}

bool AuthenticationDigest::processChallenges(const tree&, const kivo::array<const tree*>& challenges) {
  struct item {
    const tree* params;
    string realm;
    int32_t rank;
  };
  kivo::array<item> sorted;
  for (const tree* c : challenges)
    sorted.push_back(item{c, challengeParameter(*c, "realm"), algorithmRank(challengeParameter(*c, "algorithm").empty()
                                                                              ? string("MD5")
                                                                              : challengeParameter(*c, "algorithm"))});
  std::sort(sorted.begin(), sorted.end(), [](const item& a, const item& b) {
    if (a.realm != b.realm) return a.realm < b.realm;
    return a.rank > b.rank;
  });
  for (int32_t i = 0; i < sorted.size();) {
    int32_t end = i;
    while (end < sorted.size() && sorted[end].realm == sorted[i].realm) ++end;
    const tree* used = sorted[i].params;
    auto found = realms_.find(sorted[i].realm);
    RealmState* state;
    if (found == realms_.end()) {
      auto s = kivo::auto_ptr<RealmState>(new RealmState);
      s->owner = this;
      state = s.get();
      realms_.emplace(sorted[i].realm, static_cast<kivo::auto_ptr<RealmState>&&>(s));
    } else {
      state = found->second.get();
      for (int32_t j = i; j < end; ++j) {
        string a = challengeParameter(*sorted[j].params, "algorithm");
        if (a.empty()) a = "MD5";
        if (kivo::equals_ignore_case(a, state->algorithm)) {
          used = sorted[j].params;
          break;
        }
      }
    }
    if (!state->handleChallenge(*used)) return false;
    i = end;
  }
  return true;
}

string AuthenticationDigest::newCnonce() {
  if (cnonceSource) return cnonceSource();
  uint8_t value[18];
  const uint32_t seconds = uint32_t(uint64_t(kivo::time::now_utc() / 1000000));
  value[0] = uint8_t(seconds >> 24);
  value[1] = uint8_t(seconds >> 16);
  value[2] = uint8_t(seconds >> 8);
  value[3] = uint8_t(seconds);
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(value + 4, 4));
  kivo::hash::hmac_sha256 h(cnonceAuthenticator_);
  h.put(kivo::array_const_ref<uint8_t>(value, 8));
  auto tag = h.finish();
  std::memcpy(value + 8, tag.bytes, 10);
  string out;
  kivo::base64::encode_append(out, kivo::bytes_ref(value, 18));
  return out;
}

// ---- realm states

void AuthenticationDigest::RealmState::clear() {
  state = Initial;
  realm.clear();
  nonce.clear();
  algorithm.clear();
  qop.clear();
  opaque.clear();
  domain.clear();
  nonceCount = 1;
  successCount = 0;
}

void AuthenticationDigest::RealmState::noteSuccess() {
  if (state != Ready) return;
  ++successCount;
  nonceChangeCount = 0;
}

bool AuthenticationDigest::RealmState::handleChallenge(const tree& challenge) {
  for (const char* name : {"realm", "nonce", "opaque", "algorithm", "qop"}) {
    if (unsafe_value(challengeParameter(challenge, name))) {
      debug(owner->logName_, "Sip::AuthenticationDigest::handleChallenge\nCannot authenticate using the Digest method.",
            {{"Reason", "A challenge parameter holds a quote, a line break or a NUL."}, {"Parameter", name}});
      return false;
    }
  }
  return state == Initial ? prepare(challenge) : judge(challenge);
}

bool AuthenticationDigest::RealmState::prepare(const tree& c) {
  realm = challengeParameter(c, "realm");
  nonce = challengeParameter(c, "nonce");
  algorithm = challengeParameter(c, "algorithm");
  if (algorithm.empty()) algorithm = "MD5";
  string offered = challengeParameter(c, "qop");
  opaque = challengeParameter(c, "opaque");
  domain = challengeParameter(c, "domain");
  const string& log = owner->logName_;
  debug(log, "Sip::AuthenticationDigest::prepare\nPreparing for authentication using the Digest method.",
        {{"Realm", realm}, {"Nonce", nonce}, {"Algorithm", algorithm}, {"QOP", offered}, {"Opaque", opaque},
         {"Domain", domain}});
  if (algorithmRank(algorithm) == 0) {
    debug(log, "Sip::AuthenticationDigest::prepare\nCannot authenticate using the Digest method.",
          {{"Reason", "The requested algorithm is not supported."}, {"Algorithm", algorithm}});
    return false;
  }
  qop.clear();
  if (!offered.empty()) {
    int32_t i = 0;
    const int32_t n = offered.size();
    while (i < n) {
      while (i < n && (offered[i] == ',' || offered[i] == ' ' || offered[i] == '\t')) ++i;
      int32_t start = i;
      while (i < n && offered[i] != ',' && offered[i] != ' ' && offered[i] != '\t') ++i;
      string_ref token(offered.data() + start, i - start);
      if (!token.empty() && (kivo::equals_ignore_case(token, "auth") || kivo::equals_ignore_case(token, "auth-int"))) {
        qop = string(token);
        break;
      }
    }
    if (qop.empty()) {
      debug(log, "Sip::AuthenticationDigest::prepare\nCannot authenticate using the Digest method.",
            {{"Reason", "None of the QOP options is supported."}});
      return false;
    }
  }
  state = Ready;
  return true;
}

bool AuthenticationDigest::RealmState::judge(const tree& c) {
  const string stale = challengeParameter(c, "stale");
  const string newRealm = challengeParameter(c, "realm");
  const string newNonce = challengeParameter(c, "nonce");
  const string newDomain = challengeParameter(c, "domain");
  const string& log = owner->logName_;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log); r.entry) {
    string realmText, nonceText, domainText;
    kivo::append_formatted(realmText, "\"%{}\" (was \"%{}\")", newRealm, realm);
    kivo::append_formatted(nonceText, "\"%{}\" (was \"%{}\"; %{}/%{})", newNonce, nonce, nonceChangeCount,
                           owner->maxNonceChanges_);
    kivo::append_formatted(domainText, "\"%{}\" (was \"%{}\")", newDomain, domain);
    r.append_message("Sip::AuthenticationDigest::judge\nAuthentication failed. New challenge parameters:");
    r.add_field("Stale", string_ref(text::quoted(stale)));
    r.add_field("Realm", string_ref(realmText));
    r.add_field("Nonce", string_ref(nonceText));
    r.add_field("Domain", string_ref(domainText));
  }
  string_ref reason;
  if (kivo::equals_ignore_case(stale, "true"))
    reason = "The used nonce was stale.";
  else if (newRealm != realm)
    reason = "The realm has changed.";
  else if (newDomain != domain)
    reason = "The domain has changed.";
  else if (successCount > 0)
    reason = "WARNING, non-standard extension used! The authentication succeeded in the past; assuming stale=true.";
  else if (newNonce == nonce)
    return false;
  else if (nonceChangeCount >= owner->maxNonceChanges_)
    return false;
  else {
    ++nonceChangeCount;
    reason =
        "WARNING, non-standard extension used! The nonce has changed and we still didn't reach the maximum allowed "
        "nonce change count.";
  }
  debug(log, "Sip::AuthenticationDigest::judge\nGoing to re-authenticate.", {{"Reason", reason}});
  clear();
  return prepare(c);
}

void AuthenticationDigest::RealmState::writeCredentials(tree& request) {
  if (state != Ready) return;
  AuthenticationDigest& o = *owner;
  tree& list = request["Headers"][o.headerListName_];
  string_ref listName = o.headerListName_;
  tree& header = list.add(string_ref(listName.data(), listName.size() - 5));
  header.attributes.set("method", "Digest");
  tree& params = header.add("Params");
  const string uri(request.attributes["uri"].value);
  params.attributes.set("username", string_ref(text::quoted(o.userName_)));
  params.attributes.set("realm", string_ref(text::quoted(realm)));
  params.attributes.set("algorithm", string_ref(algorithm));
  params.attributes.set("uri", string_ref(text::quoted(uri)));
  params.attributes.set("nonce", string_ref(text::quoted(nonce)));
  if (!opaque.empty()) params.attributes.set("opaque", string_ref(text::quoted(opaque)));

  string hashedNonce = nonce;
  if (o.variant_ == Settings::DigestAuthentication::Variants::MagicJack && nonce.size() >= 8) {
    const string_ref callId = request["Headers"]["Call-ID"].data;
    hashedNonce.append('_');
    for (int32_t i = 0; i < 8; ++i) {
      const char d = nonce[i];
      if (d >= '0' && d <= '9' && (d - '0') < callId.size()) hashedNonce.append(callId[d - '0']);
    }
  }
  string a1(string_ref(o.userName_));
  a1.append(':');
  a1.append(realm);
  a1.append(':');
  a1.append(o.password_);
  const string ha1 = hashHex(algorithm, a1);
  kivo::secure_wipe(const_cast<char*>(a1.data()), size_t(a1.size()));
  string a2(request.attributes["method"].value);
  a2.append(':');
  a2.append(uri);
  if (kivo::equals_ignore_case(qop, "auth-int")) {
    a2.append(':');
    a2.append(hashHex(algorithm, request["Body"].data));
  }
  const string ha2 = hashHex(algorithm, a2);
  string response;
  if (!qop.empty()) {
    const string cnonce = o.newCnonce();
    string nc;
    kivo::append_formatted(nc, "%{08X}", nonceCount);
    ++nonceCount;
    params.attributes.set("qop", string_ref(qop));
    params.attributes.set("cnonce", string_ref(text::quoted(cnonce)));
    params.attributes.set("nc", string_ref(nc));
    string text(ha1);
    for (string_ref part : {string_ref(hashedNonce), string_ref(nc), string_ref(cnonce), string_ref(qop), string_ref(ha2)}) {
      text.append(':');
      text.append(part);
    }
    response = hashHex(algorithm, text);
  } else {
    string text(ha1);
    text.append(':');
    text.append(hashedNonce);
    text.append(':');
    text.append(ha2);
    response = hashHex(algorithm, text);
  }
  params.attributes.set("response", string_ref(text::quoted(response)));
}

// ---- sets

AuthenticationSet::AuthenticationSet(int32_t kind, const Settings& settings, string_ref logPrefix)
    : kind_(kind), settings_(settings), logPrefix_(logPrefix) {}

AuthenticationSet::~AuthenticationSet() = default;

bool AuthenticationSet::processChallenges(const tree& request, const tree& response) {
  const tree& list = response["Headers"][kind_ == 1 ? string_ref("Proxy-Authenticate-List") : string_ref("WWW-Authenticate-List")];
  for (auto& e : schemes_) e.second.challenges.clear();
  for (const auto& c : list.children) {
    const string scheme(c->attributes["method"].value);
    auto it = schemes_.find(scheme);
    if (it == schemes_.end()) {
      if (!kivo::equals_ignore_case(scheme, "Digest")) continue;
      Entry e;
      e.authentication = kivo::auto_ptr<Authentication>(new AuthenticationDigest(kind_, settings_, logPrefix_));
      it = schemes_.emplace(scheme, static_cast<Entry&&>(e)).first;
    }
    const tree* params = c->find("Params");
    it->second.challenges.push_back(params ? params : &tree::empty());
  }
  bool any = false;
  for (auto& e : schemes_)
    if (!e.second.challenges.empty() && e.second.authentication->processChallenges(request, e.second.challenges))
      any = true;
  return any;
}

void AuthenticationSet::authenticate(tree& message) {
  for (auto& e : schemes_) e.second.authentication->authenticate(message);
}

void AuthenticationSet::onAuthenticated(const tree& message) {
  for (auto& e : schemes_) e.second.authentication->onAuthenticated(message);
}

}  // namespace Sip
