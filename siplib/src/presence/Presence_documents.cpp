// The presence store's documents: presence rules and watcher information
// per key, and the contact lists merged into the master list tree.
#include <algorithm>
#include <map>

#include "Presence.h"
#include "kivo_convert.h"
#include "kivo_xml_parser.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {


constexpr const char* kCommonPolicy = "urn:ietf:params:xml:ns:common-policy";
constexpr const char* kPresRules = "urn:ietf:params:xml:ns:pres-rules";
constexpr const char* kOmaCommonPolicy = "urn:oma:xml:xdm:common-policy";
constexpr const char* kWatcherInfo = "urn:ietf:params:xml:ns:watcherinfo";
constexpr const char* kResourceLists = "urn:ietf:params:xml:ns:resource-lists";
constexpr const char* kXcapDirectory = "urn:oma:xml:xdm:xcap-directory";
constexpr const char* kRlsServices = "urn:ietf:params:xml:ns:rls-services";

kivo::string_map prefixMap(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  kivo::string_map m;
  for (const auto& [uri, prefix] : pairs) m.set(uri, prefix);
  return m;
}

const kivo::string_map& rulesPrefixes() {
  static const kivo::string_map m = prefixMap({{kCommonPolicy, "cp"}, {kPresRules, "pr"}, {kOmaCommonPolicy, "ocp"}});
  return m;
}

const kivo::string_map& watcherInfoPrefixes() {
  static const kivo::string_map m = prefixMap({{kWatcherInfo, "wi"}});
  return m;
}

const kivo::string_map& resourceListsPrefixes() {
  static const kivo::string_map m = prefixMap({{kResourceLists, ""}, {kXcapDirectory, "xd"}});
  return m;
}

string_ref listAttr(const tree& t, const char* name) { return t.attributes[name].value; }

bool isListElement(const tree& t) { return t.name == string_ref("list") || t.name == string_ref("resource-lists"); }
bool isMergedElement(const tree& t) { return isListElement(t) || t.name == string_ref("entry"); }

void freshElement(tree& element, const char* name) {
  element = tree(string_ref(name));
}

// Smallest n from 1 with prefix+n unused among the values.
string smallestUnusedName(const kivo::array<string_ref>& used, string_ref prefix) {
  for (uint32_t n = 1;; ++n) {
    string candidate(prefix);
    candidate.append(kivo::convert::uint_to_text(n));
    bool taken = false;
    for (string_ref u : used) taken = taken || Presence::compareNoCase(u, candidate) == 0;
    if (!taken) return candidate;
  }
}

bool listPathsEqual(const Presence::ListEntry::Path& a, const Presence::ListEntry::Path& b) {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i)
    if (Presence::compareNoCase(a[i], b[i]) != 0) return false;
  return true;
}

}  // namespace

// ---- keys and watchers

Presence::KeyRecord& Presence::keyRecord(string_ref key) { return keys_[string(key)]; }

const Presence::Watchers& Presence::watchers(string_ref key) const {
  auto found = keys_.find(string(key));
  return found == keys_.end() ? defaultKey_.watchers : found->second.watchers;
}

int32_t Presence::findWatcher(const Watchers& list, string_ref id) {
  int32_t lo = 0, hi = list.size();
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (Presence::compareNoCase(list[mid].id, id) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < list.size() && Presence::compareNoCase(list[lo].id, id) == 0 ? lo : list.size();
}

namespace {

// The record of that id, inserted in order with state pending when absent.
Presence::Watcher& findOrAddWatcher(Presence::Watchers& list, string_ref id) {
  int32_t lo = 0, hi = list.size();
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (Presence::compareNoCase(list[mid].id, id) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < list.size() && Presence::compareNoCase(list[lo].id, id) == 0) return list[lo];
  Presence::Watcher w;
  w.id = id;
  w.displayName = id;
  list.insert(lo, std::move(w));
  return list[lo];
}

}  // namespace

Presence::Handling Presence::watcherHandling(string_ref key, string_ref watcherId) const {
  Handling h;
  const Watchers& list = watchers(key);
  const int32_t i = findWatcher(list, watcherId);
  if (i < list.size() && list[i].state == Watcher::Allowed) {
    h.sub_handling = Handling::allow;
    h.provide_activities = h.provide_device_id = h.provide_mood = h.provide_status_icon = h.provide_note = true;
  } else {
    h.sub_handling = Handling::polite_block;
  }
  return h;
}

// ---- presence rules

void Presence::processRules(string_ref key, OwnedTree document) {
  if (!document) return;
  if (document->name != string_ref("cp:ruleset")) kivo::xml::canonicalize_prefixes(*document, rulesPrefixes());
  if (document->name != string_ref("cp:ruleset")) return;
  KeyRecord& record = keyRecord(key);
  record.rules = std::move(document);
  const tree& rules = *record.rules;

  struct Verdict {
    string id;
    int32_t state;
  };
  kivo::array<Verdict> verdicts;
  auto give = [&](string_ref id, int32_t state) {
    if (id.empty()) return;
    for (Verdict& v : verdicts)
      if (Presence::compareNoCase(v.id, id) == 0) {
        v.state = state;
        return;
      }
    verdicts.push_back(Verdict{string(id), state});
  };
  // Pass 1 gives the blocks, pass 2 the allows, so an allow wins.
  for (int pass = 1; pass <= 2; ++pass) {
    for (const auto& rule : rules.children) {
      if (rule->name != string_ref("cp:rule")) continue;
      const tree* handling = rule->find("cp:actions", "pr:sub-handling");
      if (!handling) continue;
      const string_ref action = handling->data;
      const bool allow = action == string_ref("allow");
      const bool block = action == string_ref("block") || action == string_ref("polite-block");
      if (!allow && !block) continue;
      const tree* identity = rule->find("cp:conditions", "cp:identity");
      if (!identity) continue;
      for (const auto& c : identity->children) {
        if (c->name == string_ref("cp:one")) {
          if ((pass == 1 && block) || (pass == 2 && allow)) give(listAttr(*c, "id"), pass == 1 ? 2 : 1);
        } else if (c->name == string_ref("cp:many")) {
          if ((pass == 1 && allow) || (pass == 2 && block))
            for (const auto& e : c->children)
              if (e->name == string_ref("cp:except")) give(listAttr(*e, "id"), pass == 1 ? 2 : 1);
        }
      }
    }
  }
  bool changed = false;
  for (const Verdict& v : verdicts) {
    Watcher& w = findOrAddWatcher(record.watchers, v.id);
    if (w.state == v.state) continue;
    // A decided watcher that the rules now judge otherwise waits for the
    // next document before it takes the new verdict.
    w.state = w.state == Watcher::Pending || w.state == Watcher::Other ? v.state : Watcher::Pending;
    changed = true;
  }
  if (!changed) return;
  const string k(key);
  raise([&](Observer& o) {
    if (o.watchersChanged) o.watchersChanged(k);
  });
}

Presence::Tree& Presence::findOrAddRule(Tree& ruleset, string_ref id) {
  for (auto& c : ruleset.children)
    if (c->name == string_ref("cp:rule") && listAttr(*c, "id") == id) return *c;
  tree& rule = ruleset.add("cp:rule");
  rule.attributes.set("id", id);
  return rule;
}

namespace {

tree& addPresenceRule(tree& ruleset, const char* prefix, const char* action, bool provideAll) {
  kivo::array<string_ref> used;
  for (const auto& c : ruleset.children)
    if (c->name == string_ref("cp:rule")) used.push_back(listAttr(*c, "id"));
  const string id = smallestUnusedName(used, prefix);
  tree& rule = ruleset.add("cp:rule");
  rule.attributes.set("id", string_ref(id));
  rule.add("cp:conditions");
  rule.add("cp:actions").add("pr:sub-handling", action);
  tree& transformations = rule.add("cp:transformations");
  if (provideAll) transformations.add("pr:provide-all-attributes");
  return rule;
}

}  // namespace

Presence::Tree& Presence::addAllowRule(Tree& ruleset) { return addPresenceRule(ruleset, "vantrel_allow_rule_", "allow", true); }

Presence::Tree& Presence::addBlockRule(Tree& ruleset) {
  return addPresenceRule(ruleset, "vantrel_block_rule_", "polite-block", false);
}

Presence::Tree& Presence::findOrAddExternalEntry(Tree& element, string_ref anchor) {
  for (auto& c : element.children)
    if (c->name == string_ref("ocp:entry") && listAttr(*c, "anc") == anchor) return *c;
  tree& entry = element.add("ocp:entry");
  entry.attributes.set("anc", anchor);
  return entry;
}

void Presence::setRulesetNamespaces(Tree& element) {
  element.attributes.set("xmlns:cp", kCommonPolicy);
  element.attributes.set("xmlns:pr", kPresRules);
  element.attributes.set("xmlns:ocp", kOmaCommonPolicy);
}

void Presence::makeRuleset(Tree& element) {
  element.name = kivo::stable_string(string_ref("cp:ruleset"));
  setRulesetNamespaces(element);
}

// ---- watcher information

void Presence::processWatcherInfo(string_ref key, OwnedTree document) {
  if (!document) return;
  tree& root = *document;
  kivo::xml::canonicalize_prefixes(root, watcherInfoPrefixes());
  if (root.name != string_ref("wi:watcherinfo")) return;
  uint64_t version = 0;
  string_ref rest;
  const string_ref versionText = listAttr(root, "version");
  if (versionText.empty() || !kivo::convert::parse_uint(version, 0, 0xFFFFFFFFu, versionText, &rest) || !rest.empty())
    return;
  for (char c : versionText.view())
    if (c < '0' || c > '9') return;
  const string_ref state = listAttr(root, "state");
  const bool full = state == string_ref("full");
  if (!full && state != string_ref("partial")) return;

  KeyRecord& record = keyRecord(key);
  bool touched = false;
  for (int32_t li = root.child_count() - 1; li >= 0; --li) {
    tree& element = root.child(li);
    if (element.name != string_ref("wi:watcher-list")) continue;
    if (listAttr(element, "package") != string_ref("presence") || listAttr(element, "resource").empty()) continue;
    const string resource(listAttr(element, "resource"));
    auto found = record.watcherLists.find(resource);
    bool fill = true;
    if (found == record.watcherLists.end()) {
      found = record.watcherLists.emplace(resource, WatcherList()).first;
    } else if (full) {
      found->second.watchers.clear();
    } else if (found->second.version >= uint32_t(version)) {
      fill = false;
    }
    WatcherList& list = found->second;
    if (!fill) continue;
    list.version = uint32_t(version);
    for (int32_t wi = element.child_count() - 1; wi >= 0; --wi) {
      tree& w = element.child(wi);
      if (w.name != string_ref("wi:watcher")) continue;
      const string_ref id = listAttr(w, "id");
      if (id.empty() || w.data.empty()) continue;
      int32_t at = 0;
      while (at < list.watchers.size() && kivo::array_const_ref<char>::compare(list.watchers[at].id, id) < 0) ++at;
      if (at < list.watchers.size() && list.watchers[at].id == id) {
        list.watchers[at].element.reset(new tree(w));
      } else {
        WatcherList::Item item;
        item.id = id;
        item.element.reset(new tree(w));
        list.watchers.insert(at, std::move(item));
      }
    }
    for (const WatcherList::Item& item : list.watchers) {
      const tree& w = *item.element;
      const string_ref status = listAttr(w, "status");
      if (status != string_ref("pending") && status != string_ref("waiting")) continue;
      Watcher& record2 = findOrAddWatcher(record.watchers, w.data);
      const string_ref displayName = listAttr(w, "display-name");
      if (record2.displayName == record2.id && !displayName.empty()) record2.displayName = displayName;
      record2.state = Watcher::Pending;
      touched = true;
    }
  }
  if (!touched) return;
  const string k(key);
  raise([&](Observer& o) {
    if (o.watchersChanged) o.watchersChanged(k);
  });
}

// ---- resource-lists element helpers

string_ref Presence::keyAttribute(const Tree& element) {
  if (element.name == string_ref("entry")) return "uri";
  if (element.name == string_ref("external")) return "anchor";
  return "name";
}

string_ref Presence::keyValue(const Tree& element) { return element.attributes[keyAttribute(element)].value; }

void Presence::setKeyValue(Tree& element, string_ref value) { element.attributes.set(keyAttribute(element), value); }

string Presence::displayName(const Tree& element) {
  if (element.child_count() > 0 && element.child(0).name == string_ref("display-name"))
    return string(element.child(0).data);
  return string(keyValue(element));
}

void Presence::setDisplayName(Tree& element, string_ref name) {
  const bool has = element.child_count() > 0 && element.child(0).name == string_ref("display-name");
  if (name.empty() || name == keyValue(element)) {
    if (has) element.remove(0);
    return;
  }
  if (!has) element.insert(0, string_ref("display-name"));
  element.child(0).data = kivo::stable_string(name);
}

void Presence::setListUri(Tree& element, string_ref uri) {
  if (uri.empty()) {
    const int32_t i = element.attributes.find_index("uri");
    if (i < element.attributes.size()) element.attributes.remove(i);
    return;
  }
  element.attributes.set("uri", uri);
}

void Presence::setResourceListsNamespaces(Tree& element) {
  element.attributes.set("xmlns", kResourceLists);
  element.attributes.set("xmlns:xd", kXcapDirectory);
}

void Presence::makeResourceLists(Tree& element) {
  freshElement(element, "resource-lists");
  setResourceListsNamespaces(element);
}

void Presence::makeResourceLists(Tree& element, string_ref name) {
  makeResourceLists(element);
  element.attributes.set("name", name);
}

void Presence::makeList(Tree& element, string_ref name) {
  freshElement(element, "list");
  element.attributes.set("name", name);
}

void Presence::makeEntry(Tree& element, string_ref uri) {
  freshElement(element, "entry");
  element.attributes.set("uri", uri);
}

void Presence::makeExternal(Tree& element, string_ref anchor) {
  freshElement(element, "external");
  element.attributes.set("anchor", anchor);
}

void Presence::makePackage(Tree& element, string_ref package) {
  freshElement(element, "package");
  element.data = kivo::stable_string(package);
}

void Presence::makeRlsServices(Tree& element) {
  freshElement(element, "rls-services");
  element.attributes.set("xmlns", kRlsServices);
}

void Presence::makeService(Tree& element, string_ref uri) {
  freshElement(element, "service");
  element.attributes.set("uri", uri);
}

int32_t Presence::findPackage(const Tree& element, string_ref name) {
  for (int32_t i = 0; i < element.child_count(); ++i) {
    const tree& c = element.child(i);
    if (c.name != string_ref("package")) continue;
    string_ref v = c.data;
    while (!v.empty() && (v[0] == ' ' || v[0] == '\t' || v[0] == '\r' || v[0] == '\n')) v = v.skip(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
      v = v.first(v.size() - 1);
    if (Presence::compareNoCase(v, name) == 0) return i;
  }
  return element.child_count();
}

string Presence::newListName(const Tree& element) {
  kivo::array<string_ref> used;
  for (const auto& c : element.children) {
    if (isListElement(*c)) used.push_back(listAttr(*c, "name"));
    if (c->name == string_ref("entry")) used.push_back(listAttr(*c, "uri"));
  }
  return smallestUnusedName(used, "list-");
}

// ---- paths

Presence::Found Presence::findByPath(const ListEntry::Path& path) {
  Found f;
  tree* current = &lists_;
  for (int32_t i = 0; i < path.size(); ++i) {
    if (!isListElement(*current)) return Found();
    int32_t at = -1;
    for (int32_t c = 0; c < current->child_count() && at < 0; ++c)
      if (Presence::compareNoCase(keyValue(current->child(c)), path[i]) == 0) at = c;
    if (at < 0) return Found();
    f.parent = current;
    f.index = at;
    current = &current->child(at);
  }
  if (path.empty()) return Found();
  f.element = current;
  return f;
}

bool Presence::listEntry(const ListEntry::Path& path, ListEntry& out) {
  const Found f = findByPath(path);
  if (!f.element) return false;
  if (f.element->name == string_ref("entry"))
    out.kind = ListEntry::Entry;
  else if (isListElement(*f.element))
    out.kind = ListEntry::List;
  else
    return false;
  out.id = keyValue(*f.element);
  out.displayName = displayName(*f.element);
  return true;
}

string Presence::subscriptionUri(const ListEntry::Path& path) {
  tree* current = &lists_;
  for (int32_t i = 0; i < path.size(); ++i) {
    int32_t at = -1;
    for (int32_t c = 0; c < current->child_count() && at < 0; ++c)
      if (Presence::compareNoCase(keyValue(current->child(c)), path[i]) == 0) at = c;
    if (at < 0) return string();
    current = &current->child(at);
    const string_ref uri = listAttr(*current, "uri");
    if (!uri.empty()) return string(uri);
  }
  return string();
}

// ---- merging contact lists

void Presence::processResourceLists(string_ref key, OwnedTree document) {
  if (document) {
    if (document->name != string_ref("resource-lists"))
      kivo::xml::canonicalize_prefixes(*document, resourceListsPrefixes());
    if (document->name != string_ref("resource-lists")) return;
    document->attributes.set("name", key);
  }
  int32_t at = -1;
  for (int32_t i = 0; i < lists_.child_count() && at < 0; ++i)
    if (lists_.child(i).name == string_ref("resource-lists") && Presence::compareNoCase(listAttr(lists_.child(i), "name"), key) == 0)
      at = i;
  ListEntry::Path path;
  if (document) {
    const bool created = at < 0;
    if (created) {
      tree& child = lists_.add("resource-lists");
      makeResourceLists(child, key);
      at = lists_.child_count() - 1;
    }
    merge(path, lists_.child(at), *document, created);
  } else if (at >= 0) {
    deleteAt(path, lists_, at);
  }
}

void Presence::merge(ListEntry::Path& path, Tree& existing, const Tree& incoming, bool created) {
  path.push_back(string(keyValue(existing)));
  chain_.push_back(&existing);
  const string was = displayName(existing), now = displayName(incoming);
  if (was != now) {
    if (created) {
      setDisplayName(existing, now);
      raise([&](Observer& o) {
        if (o.listEntryCreated) o.listEntryCreated(path);
      });
    } else {
      raise([&](Observer& o) {
        if (o.listEntryChanging) o.listEntryChanging(path);
      });
      setDisplayName(existing, now);
      raise([&](Observer& o) {
        if (o.listEntryChanged) o.listEntryChanged(path);
      });
    }
  } else if (created) {
    raise([&](Observer& o) {
      if (o.listEntryCreated) o.listEntryCreated(path);
    });
  }
  if (existing.name == string_ref("entry") && created) linkEntry(path);
  if (isListElement(existing)) {
    setListUri(existing, listAttr(incoming, "uri"));
    // The new children by key, the first of equal keys counting.
    struct Indexed {
      const tree* node;
      tree* paired;
    };
    std::map<string, Indexed, NoCaseLess> index;
    for (const auto& c : incoming.children)
      if (isMergedElement(*c) && !keyValue(*c).empty()) index.emplace(string(keyValue(*c)), Indexed{c.get(), nullptr});
    for (int32_t i = 0; i < existing.child_count();) {
      tree& child = existing.child(i);
      if (!isMergedElement(child)) {
        ++i;
        continue;
      }
      auto match = index.find(string(keyValue(child)));
      if (match == index.end() || match->second.node->name != child.name || match->second.paired) {
        deleteAt(path, existing, i);
        continue;
      }
      match->second.paired = &child;
      ++i;
    }
    for (auto it = index.rbegin(); it != index.rend(); ++it) {
      Indexed& x = it->second;
      if (x.paired) {
        merge(path, *x.paired, *x.node, false);
        continue;
      }
      tree& child = existing.add(x.node->name);
      setKeyValue(child, keyValue(*x.node));
      merge(path, child, *x.node, true);
    }
  }
  chain_.pop_back();
  path.pop_back();
}

void Presence::unlinkBeneath(ListEntry::Path& path, const Tree& list) {
  for (const auto& c : list.children) {
    if (c->name != string_ref("entry") && !isListElement(*c)) continue;
    path.push_back(string(keyValue(*c)));
    chain_.push_back(c.get());
    if (c->name == string_ref("entry"))
      unlinkEntry(path);
    else
      unlinkBeneath(path, *c);
    chain_.pop_back();
    path.pop_back();
  }
}

void Presence::deleteAt(ListEntry::Path& path, Tree& parent, int32_t index) {
  tree& element = parent.child(index);
  path.push_back(string(keyValue(element)));
  chain_.push_back(&element);
  if (element.name == string_ref("entry"))
    unlinkEntry(path);
  else if (isListElement(element))
    unlinkBeneath(path, element);
  chain_.pop_back();
  parent.remove(index);
  raise([&](Observer& o) {
    if (o.listEntryDeleted) o.listEntryDeleted(path);
  });
  path.pop_back();
}

void Presence::linkEntry(const ListEntry::Path& path) {
  const string& entity = path.back();
  auto found = entities_.find(entity);
  if (found != entities_.end()) {
    found->second.paths.push_back(path);
  } else {
    EntityRecord& record = entities_[entity];
    record.paths.push_back(path);
    auto unlisted = unlisted_.find(entity);
    if (unlisted != unlisted_.end()) {
      record.document = std::move(*unlisted->second);
      unlisted_.erase(unlisted);
      raise([&](Observer& o) {
        if (o.entityPresenceChanged) o.entityPresenceChanged(entity);
      });
    }
  }
  const string key = path[0];
  const string uri = chainSubscriptionUri(path);
  raise([&](Observer& o) {
    if (o.subscribe) o.subscribe(key, uri);
  });
}

string Presence::chainSubscriptionUri(const ListEntry::Path& path) {
  if (chain_.size() != path.size()) return subscriptionUri(path);
  for (const tree* element : chain_) {
    const string_ref uri = listAttr(*element, "uri");
    if (!uri.empty()) return string(uri);
  }
  return string();
}

void Presence::unlinkEntry(const ListEntry::Path& path) {
  const string& entity = path.back();
  auto found = entities_.find(entity);
  if (found == entities_.end()) return;
  kivo::array<ListEntry::Path>& paths = found->second.paths;
  for (int32_t i = 0; i < paths.size(); ++i)
    if (listPathsEqual(paths[i], path)) {
      paths.erase(i);
      break;
    }
  const string uri = chainSubscriptionUri(path);
  const string key = path[0];
  const bool own = uri == entity;
  if (!paths.empty()) {
    bool sameKey = false;
    for (const auto& p : paths) sameKey = sameKey || Presence::compareNoCase(p[0], key) == 0;
    if (own && !sameKey)
      raise([&](Observer& o) {
        if (o.unsubscribe) o.unsubscribe(key, uri);
      });
    return;
  }
  if (own)
    raise([&](Observer& o) {
      if (o.unsubscribe) o.unsubscribe(key, uri);
    });
  entities_.erase(found);
}
