#include "Presence.h"

#include "kivo_incident.h"
#include "kivo_mime_multipart.h"
#include "kivo_time.h"
#include "kivo_xml_parser.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

// Multipart bodies inside multipart bodies go no deeper than this: each
// level recurses, and a peer could otherwise nest until the stack ends.
constexpr int32_t kMaxPresenceBodyDepth = 8;

bool isMediaType(const kivo::mime::content_type& t, const char* type, const char* subtype) {
  return kivo::equals_ignore_case(t.type, type) && kivo::equals_ignore_case(t.subtype, subtype);
}

bool isXmlMediaSubtype(const kivo::mime::content_type& t) {
  const string& s = t.subtype;
  return s.size() >= 4 && kivo::equals_ignore_case(string_ref(s.data() + s.size() - 4, 4), "+xml");
}

// The parts of a multipart/related body of type application/rlmi+xml, or
// false when the body is no such (or does not split).
bool splitRlmiMultipart(const kivo::mime::content_type& type, string_ref body, kivo::mime::multipart& out) {
  if (!isMediaType(type, "multipart", "related")) return false;
  const kivo::stable_string* typeParameter = type.parameters.find("type");
  const kivo::stable_string* boundary = type.parameters.find("boundary");
  if (!typeParameter || !boundary || boundary->empty()) return false;
  kivo::mime::content_type inner;
  if (!inner.parse(typeParameter->ref()) || !isMediaType(inner, "application", "rlmi+xml")) return false;
  return out.parse(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(body.data()), body.size()), boundary->ref());
}

bool rlmiPartType(const kivo::mime::multipart::part& part, kivo::mime::content_type& out) {
  for (const auto& h : part.headers)
    if (kivo::equals_ignore_case(h->name, "Content-Type")) return out.parse(h->value.ref());
  return false;
}

string_ref rlmiPartBody(const kivo::mime::multipart::part& part) {
  return string_ref(reinterpret_cast<const char*>(part.body.data()), part.body.size());
}

Presence::OwnedTree parsePresenceXml(string_ref body) {
  Presence::OwnedTree t(new tree);
  if (!kivo::xml::parse(*t, body)) return {};
  return t;
}

void presenceLogDebug(const char* message, const char* field, string_ref value) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, string("Presence")); r.entry) {
    r.append_message(message);
    r.add_field(field, value);
  }
}

// The URI without its scheme when the scheme is sip, sips or pres.
string_ref withoutPresenceScheme(string_ref uri) {
  for (const char* scheme : {"sip:", "sips:", "pres:"}) {
    const string_ref s(scheme);
    if (uri.size() >= s.size() && kivo::equals_ignore_case(string_ref(uri.data(), s.size()), s))
      return string_ref(uri.data() + s.size(), uri.size() - s.size());
  }
  return uri;
}

}  // namespace

int Presence::compareNoCase(string_ref a, string_ref b) noexcept {
  const int32_t n = a.size() < b.size() ? a.size() : b.size();
  for (int32_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return (unsigned char)x < (unsigned char)y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool Presence::NoCaseLess::operator()(const string& a, const string& b) const noexcept {
  return compareNoCase(a, b) < 0;
}

string Presence::ListEntry::text(const Path& path) {
  string out("/");
  for (int32_t i = 0; i < path.size(); ++i) {
    if (i) out.append('/');
    out.append(path[i]);
  }
  return out;
}

bool Presence::sameEntity(string_ref a, string_ref b) {
  const string_ref x = withoutPresenceScheme(a), y = withoutPresenceScheme(b);
  const bool schemeX = x.size() != a.size(), schemeY = y.size() != b.size();
  if (schemeX != schemeY) return false;
  if (!schemeX) return a == b;
  const int32_t atX = x.find('@'), atY = y.find('@');
  const int32_t ux = atX < 0 || atX >= x.size() ? 0 : atX, uy = atY < 0 || atY >= y.size() ? 0 : atY;
  if (string_ref(x.data(), ux) != string_ref(y.data(), uy)) return false;
  return kivo::equals_ignore_case(string_ref(x.data() + ux, x.size() - ux), string_ref(y.data() + uy, y.size() - uy));
}

// ---- observers

Presence::Observer::~Observer() { detach(); }

void Presence::Observer::detach() {
  if (!presence_) return;
  if (newer_)
    newer_->older_ = older_;
  else
    presence_->observers_ = older_;
  if (older_) older_->newer_ = newer_;
  newer_ = older_ = nullptr;
  presence_ = nullptr;
}

void Presence::Observer::link(Presence* p) {
  detach();
  if (p) {
    presence_ = p;
    older_ = p->observers_;
    if (older_) older_->newer_ = this;
    p->observers_ = this;
  }
  if (attached) attached();
}

template <class F>
void Presence::raise(F&& each) {
  for (Observer* o = observers_; o;) {
    Observer* next = o->older_;
    each(*o);
    o = next;
  }
}

// ---- construction

Presence::Presence(string name, kivo::shared_ptr<kivo::message::dispatcher> route)
    : name_(std::move(name)), changeNotifier_(std::move(route)) {
  kivo::pidf::add_person(own_.persons, name_);
  armChangeNotifier();
  makeResourceLists(lists_);
}

Presence::~Presence() {
  while (observers_) {
    Observer* o = observers_;
    o->detach();
    if (o->attached) o->attached();
  }
  changeNotifier_.reset();
}

void Presence::armChangeNotifier() {
  changeNotifier_.set(kivo::make_fun_message(KIVO_HERE, [this] { runChangeNotifier(); }));
}

void Presence::runChangeNotifier() {
  armChangeNotifier();
  raise([](Observer& o) {
    if (o.myPresenceChanged) o.myPresenceChanged();
  });
}

void Presence::ownPresenceChanged() { changeNotifier_.post(); }

// ---- own presence

kivo::pidf::person& Presence::ownPerson() noexcept {
  kivo::pidf::person* p = kivo::pidf::find_by_id(own_.persons, name_);
  return p ? *p : kivo::pidf::add_person(own_.persons, name_);
}

void Presence::setTupleStatus(string_ref tupleId, int32_t status, string_ref contact) {
  kivo::pidf::tuple& t = kivo::pidf::find_or_add_tuple(own_.tuples, tupleId);
  if (status == 0) t.status.basic = "open";
  if (status == 1) t.status.basic = "closed";
  t.contact = contact;
  kivo::pidf::set_timestamp(t.timestamp, kivo::time::now_unix_seconds());
  ownPresenceChanged();
}

int32_t Presence::basicStatus(string_ref tupleId) const {
  const kivo::pidf::tuple* t = kivo::pidf::find_by_id(const_cast<kivo::pidf::tuples&>(own_.tuples), tupleId);
  return t && t->status.basic == string_ref("open") ? 0 : 1;
}

void Presence::currentActivities(kivo::array<string>& out) const {
  const kivo::pidf::person* p = kivo::pidf::find_by_id(const_cast<kivo::pidf::persons&>(own_.persons), name_);
  if (!p) return;
  kivo::array_set<int32_t> values;
  kivo::array_set<string> others;
  kivo::pidf::activities_at(p->activities, kivo::time::now_unix_seconds(), values, others);
  for (int32_t v : values) out.push_back(string(kivo::pidf::activity_name(kivo::pidf::activity(v))));
  for (const string& o : others) out.push_back(o);
}

string Presence::note() const {
  const kivo::pidf::person* p = kivo::pidf::find_by_id(const_cast<kivo::pidf::persons&>(own_.persons), name_);
  return p ? kivo::pidf::text_for_language(p->notes, "") : string();
}

// ---- documents

void Presence::processBody(string_ref key, const kivo::mime::content_type& type, string_ref body) {
  processBodyAt(key, type, body, 0);
}

void Presence::processBodyAt(string_ref key, const kivo::mime::content_type& type, string_ref body, int32_t depth) {
  if (isXmlMediaSubtype(type)) {
    OwnedTree document;
    if (!body.empty()) {
      document = parsePresenceXml(body);
      if (!document) return;
    }
    processDocument(key, type, std::move(document));
    return;
  }
  kivo::mime::multipart parts;
  if (depth >= kMaxPresenceBodyDepth || !splitRlmiMultipart(type, body, parts)) return;
  for (const auto& part : parts.parts) {
    kivo::mime::content_type inner;
    if (rlmiPartType(*part, inner)) processBodyAt(key, inner, rlmiPartBody(*part), depth + 1);
  }
}

void Presence::processNotifyBody(string_ref key, const kivo::mime::content_type& type, string_ref body,
                                 const NotifyScope& scope) {
  processNotifyAt(key, type, body, scope, nullptr, 0);
}

void Presence::processNotifyAt(string_ref key, const kivo::mime::content_type& type, string_ref body,
                               const NotifyScope& scope, const kivo::array<string>* resources, int32_t depth) {
  if (scope.kind == NotifyScope::WatcherInfo) {
    if (!isMediaType(type, "application", "watcherinfo+xml") || body.empty()) return;
    if (OwnedTree document = parsePresenceXml(body)) processWatcherInfo(key, std::move(document));
    return;
  }
  if (isMediaType(type, "application", "pidf+xml")) {
    if (OwnedTree document = parsePresenceXml(body)) storeScoped(std::move(document), scope, resources);
    return;
  }
  kivo::mime::multipart parts;
  if (depth >= kMaxPresenceBodyDepth || !splitRlmiMultipart(type, body, parts)) {
    presenceLogDebug("\nNOTIFY body of a kind a contact subscription may not carry dropped.", "Type",
             string(type.type + string_ref("/")) + type.subtype);
    return;
  }
  // The resources this list speaks for are those its RLMI parts name.
  kivo::array<string> named;
  static const kivo::string_map rlmiPrefixes = [] {
    kivo::string_map m;
    m.set("urn:ietf:params:xml:ns:rlmi", "rlmi");
    return m;
  }();
  for (const auto& part : parts.parts) {
    kivo::mime::content_type inner;
    if (!rlmiPartType(*part, inner) || !isMediaType(inner, "application", "rlmi+xml")) continue;
    OwnedTree rlmi = parsePresenceXml(rlmiPartBody(*part));
    if (!rlmi) continue;
    kivo::xml::canonicalize_prefixes(*rlmi, rlmiPrefixes);
    if (rlmi->name != string_ref("rlmi:list")) continue;
    for (const auto& child : rlmi->children)
      if (child->name == string_ref("rlmi:resource")) {
        const string_ref uri = child->attributes["uri"].value;
        if (!uri.empty()) named.push_back(string(uri));
      }
  }
  for (const auto& part : parts.parts) {
    kivo::mime::content_type inner;
    if (!rlmiPartType(*part, inner) || isMediaType(inner, "application", "rlmi+xml")) continue;
    processNotifyAt(key, inner, rlmiPartBody(*part), scope, &named, depth + 1);
  }
}

void Presence::storeScoped(OwnedTree tree, const NotifyScope& scope, const kivo::array<string>* resources) {
  auto document = kivo::auto_ptr<kivo::pidf::presence>(new kivo::pidf::presence);
  if (!document->read(std::move(tree))) return;
  bool allowed = false;
  if (resources) {
    for (const string& r : *resources) allowed = allowed || sameEntity(r, document->entity);
  } else {
    allowed = sameEntity(scope.watchedUri, document->entity);
  }
  if (!allowed) {
    presenceLogDebug("\nPresence document for an entity the subscription does not speak for dropped.", "Entity",
             document->entity);
    return;
  }
  storeEntityPresence(std::move(document));
}

void Presence::processDocument(string_ref key, const kivo::mime::content_type& type, OwnedTree document) {
  if (!kivo::equals_ignore_case(type.type, "application")) return;
  const string& s = type.subtype;
  if (kivo::equals_ignore_case(s, "pidf+xml")) {
    if (!document) return;
    auto pidf = kivo::auto_ptr<kivo::pidf::presence>(new kivo::pidf::presence);
    if (pidf->read(std::move(document))) storeEntityPresence(std::move(pidf));
  } else if (kivo::equals_ignore_case(s, "watcherinfo+xml")) {
    if (document) processWatcherInfo(key, std::move(document));
  } else if (kivo::equals_ignore_case(s, "resource-lists+xml")) {
    processResourceLists(key, std::move(document));
  } else if (kivo::equals_ignore_case(s, "auth-policy+xml")) {
    if (document) processRules(key, std::move(document));
  }
}

void Presence::storeEntityPresence(kivo::auto_ptr<kivo::pidf::presence> document) {
  const string entity = document->entity;
  auto found = entities_.find(entity);
  if (found != entities_.end()) {
    found->second.document = std::move(*document);
    raise([&](Observer& o) {
      if (o.entityPresenceChanged) o.entityPresenceChanged(entity);
    });
    return;
  }
  unlisted_[entity] = std::move(document);
}

const kivo::pidf::presence* Presence::entityPresence(string_ref entity) const {
  const string key(entity);
  if (auto e = entities_.find(key); e != entities_.end()) return &e->second.document;
  if (auto u = unlisted_.find(key); u != unlisted_.end()) return u->second.get();
  return nullptr;
}
