// Intake of the documents the server sends back for whole-document GETs.
// The resource lists are merged with the local ones level by level, so that
// neither side loses a list: clashes are renamed, local-only parts are
// pushed to the server, server-only parts are copied in after sanitizing.
// The rls-services and pres-rules documents are taken over as they are.
// The parser caps element nesting, so the recursion here is bounded too.
#include "ResourceLists_Storage.h"

#include <set>

#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_mime_type.h"
#include "kivo_uri.h"
#include "kivo_xml_parser.h"

namespace ResourceLists {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

constexpr const char* kResourceListsNs = "urn:ietf:params:xml:ns:resource-lists";
constexpr const char* kXcapDirectoryNs = "urn:oma:xml:xdm:xcap-directory";

kivo::string_map prefixes(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  kivo::string_map m;
  for (const auto& [uri, prefix] : pairs) m.set(uri, prefix);
  return m;
}

const kivo::string_map& resourceListsPrefixes() {
  static const kivo::string_map m = prefixes({{kResourceListsNs, ""}, {kXcapDirectoryNs, "xd"}});
  return m;
}
const kivo::string_map& rlsServicesPrefixes() {
  static const kivo::string_map m = prefixes({{"urn:ietf:params:xml:ns:rls-services", ""}});
  return m;
}
const kivo::string_map& presRulesPrefixes() {
  static const kivo::string_map m = prefixes({{"urn:ietf:params:xml:ns:common-policy", "cp"},
                                              {"urn:ietf:params:xml:ns:pres-rules", "pr"},
                                              {"urn:oma:xml:xdm:common-policy", "ocp"}});
  return m;
}

bool isList(const tree& t) { return t.name == string_ref("list") || t.name == string_ref("resource-lists"); }
bool isMerged(const tree& t) { return isList(t) || t.name == string_ref("entry") || isExternal(t); }

string decoded(string_ref selector) {
  string out;
  kivo::uri::percent_decode_append(out, selector, kivo::uri::unreserved_characters());
  return out;
}

// A debug entry whose fields (whole documents, decoded selectors) are
// built only when someone records it: merges of large lists stay cheap.
template <class Fill>
void logLazily(const Storage::Store& store, const char* method, const char* text, Fill fill) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, store.tag()); r.entry) {
    r.append_message(method);
    r.append_message(text);
    r.add_field("Account Id", store.settings().accountId.ref());
    fill(r);
  }
}

// Restores the selector's length when the scope ends.
struct SelectorMark {
  string& selector;
  int32_t size;
  explicit SelectorMark(string& s) : selector(s), size(s.size()) {}
  ~SelectorMark() { selector.resize(size); }
};

// Parses and normalises a received document; null (after logging) when it
// does not parse or its root is not the expected one.
Presence::OwnedTree intake(const Storage::Store& store, const char* method, const char* application, string_ref body,
                           const kivo::string_map& prefixMap, const char* root) {
  Presence::OwnedTree t(new tree);
  if (!kivo::xml::parse(*t, body) || t->name.empty()) {
    store.log(method, "\nFailed to parse received document from XCAP storage.",
              {{"Application", application}, {"Data", body}});
    return {};
  }
  kivo::xml::canonicalize_prefixes(*t, prefixMap);
  if (t->name != string_ref(root)) {
    store.log(method, "\nReceived unusable document from XCAP storage.",
              {{"Application", application}, {"Data", tree::to_string(*t).ref()}});
    return {};
  }
  return t;
}

}  // namespace

namespace Storage {

namespace {

using NameSet = std::set<string, Presence::NoCaseLess>;

// Hands out "list-N" names, N the smallest number not taken. Names are only
// ever added, so the search goes on from the last number given: a level
// with many nameless lists costs n log n, not n squared.
class ListNames {
 public:
  ListNames(const Store::MergeMap* map, NameSet taken) : map_(map), taken_(std::move(taken)) {}
  string take() {
    for (;; ++next_) {
      string name("list-");
      name.append(kivo::convert::uint_to_text(next_));
      if ((map_ && map_->find(name) != map_->end()) || taken_.find(name) != taken_.end()) continue;
      taken_.insert(name);
      return name;
    }
  }

 private:
  const Store::MergeMap* map_;
  NameSet taken_;
  uint32_t next_ = 1;
};

}  // namespace

string Store::newListName(const MergeMap& map) { return ListNames(&map, NameSet()).take(); }

void Store::processResourceListsFromXcapStorage(string_ref body) {
  static constexpr const char* method = "ResourceLists::Storage::processResourceListsFromXcapStorage";
  Presence::OwnedTree received = intake(*this, method, "Resource Lists", body, resourceListsPrefixes(), "resource-lists");
  if (!received) return;
  source_ = XcapStorageSource;
  documents_[ResourceListsDoc].queue.clear();
  tree& local = resourceLists();
  logLazily(*this, method, "\nGoing to merge local and XCAP resource lists.", [&](kivo::incident::report& r) {
    r.add_field("Local List", tree::to_string(local, 2, 0).ref());
    r.add_field("XCAP List", tree::to_string(*received, 2, 0).ref());
  });
  const int32_t nameAt = received->attributes.find_index("name");
  if (nameAt < received->attributes.size()) received->attributes.remove(nameAt);
  string selector;
  appendNodeSelectorStep(selector, local);
  mergeInListFromXcapStorage(selector, local, *received);
  logLazily(*this, method, "\nMerge complete.",
            [&](kivo::incident::report& r) { r.add_field("Merged List", tree::to_string(local, 2, 0).ref()); });
  if (localFile_.usable()) saveMessage_.post();
  updatePresenceResourceLists();
}

void Store::processRlsServicesFromXcapStorage(string_ref body) {
  static constexpr const char* method = "ResourceLists::Storage::processRlsServicesFromXcapStorage";
  Presence::OwnedTree received = intake(*this, method, "Rls Services", body, rlsServicesPrefixes(), "rls-services");
  if (!received) return;
  documents_[RlsServicesDoc].queue.clear();
  rlsServices() = std::move(*received);
  consistentSource_ = XcapStorageSource;
  if (localFile_.usable()) saveMessage_.post();
  updatePresenceResourceLists();
}

void Store::processPresenceRulesFromXcapStorage(string_ref body) {
  static constexpr const char* method = "ResourceLists::Storage::processPresenceRulesFromXcapStorage";
  Presence::OwnedTree received = intake(*this, method, "Presence Rules", body, presRulesPrefixes(), "cp:ruleset");
  if (!received) return;
  documents_[PresRulesDoc].queue.clear();
  presRules_ = std::move(*received);
  Presence* p = presenceObserver_.presence();
  if (!p) return;
  presenceObserver_.link(nullptr);
  kivo::mime::content_type type;
  type.type = "application";
  type.subtype = "auth-policy+xml";
  p->processDocument(settings_.accountId.ref(), type, Presence::OwnedTree(new tree(presRules_)));
  log(method, "\nPresence rules added to the current presence object.");
  if (variant_) {
    // A copy: the variant's edits must not pull the list from under the walk.
    const Presence::Watchers watchers = p->watchers(settings_.accountId.ref());
    for (int32_t i = watchers.size() - 1; i >= 0; --i) variant_->doPresenceWatcherChanged(&watchers[i]);
  }
  presenceObserver_.link(p);
}

void Store::queueNameFix(string_ref selector, string_ref name) {
  if (source_ != XcapStorageSource) return;
  string body("\"");
  body.append(name);
  body.append("\"");
  XcapDocument& d = documents_[ResourceListsDoc];
  d.queue.push_back(kivo::auto_ptr<XcapRequest>(
      new XcapRequest(XcapRequest::makePut(selector, "application/xcap-att+xml", body.ref(), string_ref()))));
  if (d.queue.size() == 1) xcapResourceListsStartNext();
}

void Store::mergeInListFromXcapStorage(string& selector, tree& local, tree& xcap) {
  static constexpr const char* method = "ResourceLists::Storage::mergeInListFromXcapStorage";
  mergeInDisplayNameFromXcapStorage(selector, local, xcap);
  MergeMap map;
  for (auto& c : local.children)
    if (isMerged(*c)) map[string(Presence::keyValue(*c))].first = c.get();
  for (auto& c : xcap.children)
    if (isMerged(*c) && !Presence::keyValue(*c).empty()) map[string(Presence::keyValue(*c))].second = c.get();

  // Names given here join the map or are kept aside; none is given twice.
  ListNames names(&map, NameSet());
  for (int32_t i = 0; i < xcap.child_count(); ++i) {
    tree& c = xcap.child(i);
    if (!isList(c)) continue;
    const string_ref name = c.attributes["name"].value;
    if (!name.empty()) {
      auto found = map.find(string(name));
      if (found != map.end() && (!found->second.first || found->second.first->name == found->second.second->name))
        continue;
      if (found != map.end() && found->second.second == &c) found->second.second = nullptr;
    }
    const string fresh = names.take();
    c.attributes.set("name", fresh.ref());
    SelectorMark mark(selector);
    appendPositionalStep(selector, i + 1);
    selector.append("/@name");
    log(method, "\nFixing nameless or incompatible list entry in XCAP storage.",
        {{"Node Selector", decoded(selector.ref()).ref()}, {"New List Name", fresh.ref()}});
    queueNameFix(selector.ref(), fresh.ref());
    map[fresh].second = &c;
  }

  for (auto& [key, pair] : map) {
    tree* l = pair.first;
    tree* x = pair.second;
    if (!l) {
      copyInEntryFromXcapStorage(selector, local, *x);
      continue;
    }
    if (x && l->name == x->name) {
      SelectorMark mark(selector);
      appendNodeSelectorStep(selector, *l);
      if (isList(*l))
        mergeInListFromXcapStorage(selector, *l, *x);
      else if (l->name == string_ref("entry"))
        mergeInDisplayNameFromXcapStorage(selector, *l, *x);
      continue;
    }
    if (x) {
      if (!isList(*l)) continue;
      const string fresh = names.take();
      l->attributes.set("name", fresh.ref());
      log(method, "\nFixing incompatible local list.", {{"Current List Name", key.ref()}, {"New List Name", fresh.ref()}});
    }
    SelectorMark mark(selector);
    appendNodeSelectorStep(selector, *l);
    logLazily(*this, method, "\nCopying entry to XCAP storage.", [&](kivo::incident::report& r) {
      r.add_field("Node Selector", decoded(selector.ref()).ref());
      r.add_field("Entry", tree::to_string(*l).ref());
    });
    putElementToXcap(selector.ref(), *l);
  }
}

void Store::pushDisplayName(string& selector, const tree& local) {
  SelectorMark mark(selector);
  appendNodeSelectorStep(selector, local.child(0));
  logLazily(*this, "ResourceLists::Storage::mergeInDisplayNameFromXcapStorage", "\nCopying entry to XCAP storage.",
            [&](kivo::incident::report& r) {
              r.add_field("Node Selector", decoded(selector.ref()).ref());
              r.add_field("Entry", tree::to_string(local.child(0)).ref());
            });
  putElementToXcap(selector.ref(), local.child(0));
}

void Store::mergeInDisplayNameFromXcapStorage(string& selector, tree& local, const tree& xcap) {
  const bool localHas = startsWithDisplayName(local);
  const bool xcapHas = startsWithDisplayName(xcap);
  if (!localHas && !xcapHas) return;
  if (!localHas) {
    Presence::setDisplayName(local, xcap.child(0).data);
    return;
  }
  if (!xcapHas) {
    pushDisplayName(selector, local);
    return;
  }
  const string_ref mine = local.child(0).data;
  const string_ref theirs = xcap.child(0).data;
  if (mine == theirs) return;
  string both(mine);
  both.append(" (");
  both.append(theirs);
  both.append(")");
  Presence::setDisplayName(local, both.ref());
  if (startsWithDisplayName(local)) pushDisplayName(selector, local);
}

void Store::copyInEntryFromXcapStorage(string& selector, tree& local, tree& xcap) {
  SelectorMark mark(selector);
  appendNodeSelectorStep(selector, xcap);
  if (isList(xcap)) sanitizeListFromXcapStorage(selector, xcap);
  local.add(xcap);
  logLazily(*this, "ResourceLists::Storage::copyInEntryFromXcapStorage",
            "\nCopying entry to local storage (after sanitization).", [&](kivo::incident::report& r) {
              r.add_field("Node Selector", decoded(selector.ref()).ref());
              r.add_field("Entry", tree::to_string(xcap).ref());
            });
}

void Store::sanitizeListFromXcapStorage(string& selector, tree& list) {
  NameSet keys;
  for (const auto& c : list.children) keys.insert(string(Presence::keyValue(*c)));
  ListNames names(nullptr, std::move(keys));
  for (int32_t i = list.child_count() - 1; i >= 0; --i) {
    tree& c = list.child(i);
    if (c.name == string_ref("entry")) {
      if (c.attributes["uri"].value.empty()) list.remove(i);
    } else if (isExternal(c)) {
      if (c.attributes["anchor"].value.empty()) list.remove(i);
    } else if (isList(c)) {
      if (c.attributes["name"].value.empty()) {
        const string fresh = names.take();
        c.attributes.set("name", fresh.ref());
        SelectorMark mark(selector);
        appendPositionalStep(selector, i + 1);
        selector.append("/@name");
        log("ResourceLists::Storage::sanitizeListFromXcapStorage", "\nFixing nameless list entry in XCAP storage.",
            {{"Node Selector", decoded(selector.ref()).ref()}, {"New List Name", fresh.ref()}});
        queueNameFix(selector.ref(), fresh.ref());
      }
      SelectorMark mark(selector);
      appendNodeSelectorStep(selector, c);
      sanitizeListFromXcapStorage(selector, c);
    } else if (i == 0 && isDisplayName(c)) {
      break;
    } else {
      list.remove(i);
    }
  }
}

}  // namespace Storage
}  // namespace ResourceLists
