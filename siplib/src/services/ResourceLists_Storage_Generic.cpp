#include "ResourceLists_Storage_Generic.h"

namespace ResourceLists::Storage {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

bool isList(const tree& t) { return t.name == string_ref("list") || t.name == string_ref("resource-lists"); }

bool sameNoCase(string_ref a, string_ref b) { return Presence::compareNoCase(a, b) == 0; }

enum Handling : int32_t { Block = 0, Confirm = 10, PoliteBlock = 20, Allow = 30, Unknown = -1 };

int32_t subHandling(const tree& rule) {
  const tree* actions = rule.find("cp:actions");
  const tree* handling = actions ? actions->find("pr:sub-handling") : nullptr;
  if (!handling) return Unknown;
  const string_ref v = handling->data;
  if (v == string_ref("block")) return Block;
  if (v == string_ref("confirm")) return Confirm;
  if (v == string_ref("polite-block")) return PoliteBlock;
  if (v == string_ref("allow")) return Allow;
  return Unknown;
}

tree* identityOf(tree& rule) {
  tree* conditions = rule.find("cp:conditions");
  return conditions ? conditions->find("cp:identity") : nullptr;
}

bool matches(const tree& element, string_ref entity) {
  const string_ref id = element.attributes["id"].value;
  return !id.empty() && sameNoCase(id, entity);
}

NodeRef nodeRef(tree& node, tree& parent, int32_t index, string selector) {
  NodeRef r;
  r.node = &node;
  r.parent = &parent;
  r.index = index;
  r.selector = std::move(selector);
  return r;
}

// The "cp:except" children of the identity's "cp:many" elements that name
// the entity.
void collectExcepts(tree& identity, const string& base, string_ref entity, kivo::array<NodeRef>& out) {
  for (int32_t m = 0; m < identity.child_count(); ++m) {
    tree& many = identity.child(m);
    if (many.name != string_ref("cp:many")) continue;
    for (int32_t e = 0; e < many.child_count(); ++e) {
      tree& except = many.child(e);
      if (except.name != string_ref("cp:except") || !matches(except, entity)) continue;
      string selector(base);
      appendPositionalStep(selector, m + 1);
      appendPresRulesNodeSelectorStep(selector, except);
      out.push_back(nodeRef(except, many, e, std::move(selector)));
    }
  }
}

void collectOnes(tree& identity, const string& base, string_ref entity, kivo::array<NodeRef>& out) {
  for (int32_t i = 0; i < identity.child_count(); ++i) {
    tree& one = identity.child(i);
    if (one.name != string_ref("cp:one") || !matches(one, entity)) continue;
    string selector(base);
    appendPresRulesNodeSelectorStep(selector, one);
    out.push_back(nodeRef(one, identity, i, std::move(selector)));
  }
}

}  // namespace

void addProvideAll(tree& transformations) {
  transformations.add("pr:provide-services").add("pr:all-services");
  transformations.add("pr:provide-persons").add("pr:all-persons");
  transformations.add("pr:provide-devices").add("pr:all-devices");
  transformations.add("pr:provide-all-attributes");
}

Presence::OwnedTree defaultRlsServices(const Settings& settings, string_ref listName) {
  if (!settings.resourceListsXcap) return {};
  Presence::OwnedTree services(new tree);
  Presence::makeRlsServices(*services);
  tree& service = services->add("service");
  service.attributes.set("uri", settings.listUri.ref());
  service.add("resource-list", listAnchor(*settings.resourceListsXcap, listName).ref());
  service.add("packages").add("package", "presence");
  return services;
}

string listAnchor(const XcapSettings& settings, string_ref listName) {
  string anchor = documentUrl(settings);
  anchor.append("/~~/resource-lists/list%5B@name=%22");
  anchor.append(listName);
  anchor.append("%22%5D");
  return anchor;
}

void writeDisplayName(Store& store, const NodeRef& ref, const Presence::ListEntry& entry) {
  tree& element = *ref.node;
  if (!entry.displayName.empty() && entry.displayName.view() != entry.id.view()) {
    Presence::setDisplayName(element, entry.displayName.ref());
    if (!startsWithDisplayName(element)) return;
    string selector(ref.selector);
    appendNodeSelectorStep(selector, element.child(0));
    store.putElementToXcap(selector.ref(), element.child(0));
  } else if (startsWithDisplayName(element)) {
    string selector(ref.selector);
    appendNodeSelectorStep(selector, element.child(0));
    element.remove(0);
    store.deleteNodeFromXcap(selector.ref());
  }
}

bool editableEntry(Store& store, const NodeRef& ref, const char* method, const char* text,
                   const Presence::ListEntry::Path& path) {
  if (ref.node && ref.parent && (ref.node->name == string_ref("list") || ref.node->name == string_ref("entry")))
    return true;
  store.log(method, text,
            {{"Entry Path", Presence::ListEntry::text(path).ref()}, {"Reason", "Invalid or read-only entry."}});
  return false;
}

void VariantGeneric::installLists(tree& resourceLists) {
  const string_ref name = store_->settings().listName.ref();
  if (indexOfListByName(resourceLists, name) < resourceLists.child_count()) return;
  resourceLists.add("list").attributes.set("name", name);
}

Presence::OwnedTree VariantGeneric::makePresenceResourceLists() {
  Presence::OwnedTree document(new tree);
  Presence::makeResourceLists(*document);
  const tree& lists = store_->resourceLists();
  const tree& services = store_->rlsServices();
  bool appended = false;
  for (const auto& service : services.children) {
    if (service->name != string_ref("service")) continue;
    const tree* packages = service->find("packages");
    if (!packages || Presence::findPackage(*packages, "presence") >= packages->child_count()) continue;
    const tree* resourceList = service->find("resource-list");
    const string name = listNameFromNodeSelector(resourceList ? resourceList->data.ref() : string_ref());
    const string_ref uri = service->attributes["uri"].value;
    if (name.empty() || uri.empty()) continue;
    const int32_t at = indexOfListByName(lists, name.ref());
    if (at >= lists.child_count()) continue;
    document->add(lists.child(at)).attributes.set("uri", uri);
    appended = true;
  }
  const Settings& settings = store_->settings();
  if (!appended && !settings.listName.empty()) {
    const int32_t at = indexOfListByName(lists, settings.listName.ref());
    if (at < lists.child_count()) Presence::setListUri(document->add(lists.child(at)), settings.listUri.ref());
  }
  return document;
}

Presence::OwnedTree VariantGeneric::makeDefaultPresenceRules() {
  if (!store_->settings().resourceListsXcap) return {};
  Presence::OwnedTree rules(new tree);
  Presence::makeRuleset(*rules);
  tree& white = Presence::findOrAddRule(*rules, "quor_whitelist");
  white.add("cp:actions").add("pr:sub-handling", "allow");
  addProvideAll(white.add("cp:transformations"));
  tree& black = Presence::findOrAddRule(*rules, "quor_blacklist");
  black.add("cp:actions").add("pr:sub-handling", "block");
  return rules;
}

Presence::OwnedTree VariantGeneric::makeDefaultRlsServices() {
  return defaultRlsServices(store_->settings(), store_->settings().listName.ref());
}

void VariantGeneric::doPresenceListEntryCreated(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) {
  const NodeRef parent = store_->findNode(path, path.size() - 1);
  const bool list = entry.kind == Presence::ListEntry::List;
  if (!parent.node || !isList(*parent.node) || (!list && parent.node->name == string_ref("resource-lists"))) {
    store_->log("ResourceLists::Storage::VariantGeneric::doPresenceListEntryCreated", "\nEntry not saved.",
                {{"Entry Path", Presence::ListEntry::text(path).ref()}, {"Reason", "Invalid parent list."}});
    return;
  }
  tree& element = parent.node->add(list ? "list" : "entry");
  element.attributes.set(list ? "name" : "uri", entry.id.ref());
  Presence::setDisplayName(element, entry.displayName.ref());
  string selector(parent.selector);
  appendNodeSelectorStep(selector, element);
  store_->putElementToXcap(selector.ref(), element);
  store_->scheduleSave();
}

void VariantGeneric::doPresenceListEntryChanged(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) {
  const NodeRef ref = store_->findNode(path, path.size());
  if (!editableEntry(*store_, ref, "ResourceLists::Storage::VariantGeneric::doPresenceListEntryChanged",
                     "\nEntry changes not saved.", path))
    return;
  writeDisplayName(*store_, ref, entry);
  store_->scheduleSave();
}

void VariantGeneric::doPresenceListEntryDeleted(const Presence::ListEntry::Path& path) {
  const NodeRef ref = store_->findNode(path, path.size());
  if (!editableEntry(*store_, ref, "ResourceLists::Storage::VariantGeneric::doPresenceListEntryDeleted",
                     "\nEntry deletion not saved.", path))
    return;
  ref.parent->remove(ref.index);
  store_->deleteNodeFromXcap(ref.selector.ref());
  store_->scheduleSave();
}

void VariantGeneric::doPresenceWatcherChanged(const Presence::Watcher* watcher) {
  if (!watcher || watcher->state == Presence::Watcher::Pending) return;
  tree& root = store_->presRules();
  if (root.name != string_ref("cp:ruleset")) return;
  const string_ref entity = watcher->id.ref();
  string rootSelector;
  appendPresRulesNodeSelectorStep(rootSelector, root);

  struct Rule {
    tree* identity;
    int32_t handling;
    string selector;
  };
  kivo::array<Rule> rules;
  for (auto& child : root.children) {
    if (child->name != string_ref("cp:rule")) continue;
    const int32_t handling = subHandling(*child);
    tree* identity = identityOf(*child);
    if (handling == Unknown || !identity) continue;
    string selector(rootSelector);
    appendPresRulesNodeSelectorStep(selector, *child);
    appendPresRulesNodeSelectorStep(selector, *child->find("cp:conditions"));
    appendPresRulesNodeSelectorStep(selector, *identity);
    rules.push_back(Rule{identity, handling, std::move(selector)});
  }

  kivo::array<NodeRef> blockIdentities, allowIdentities, denials, grants;
  int32_t found = Presence::Watcher::Pending;
  for (Rule& r : rules) {
    const int32_t before = denials.size();
    if (r.handling == Block || r.handling == PoliteBlock) {
      blockIdentities.push_back(nodeRef(*r.identity, *r.identity, 0, r.selector));
      collectOnes(*r.identity, r.selector, entity, denials);
    } else if (r.handling == Allow) {
      allowIdentities.push_back(nodeRef(*r.identity, *r.identity, 0, r.selector));
      collectExcepts(*r.identity, r.selector, entity, denials);
    }
    if (denials.size() > before) found = Presence::Watcher::Blocked;
  }
  for (Rule& r : rules) {
    const int32_t before = grants.size();
    if (r.handling == Allow)
      collectOnes(*r.identity, r.selector, entity, grants);
    else if (r.handling == Block || r.handling == PoliteBlock)
      collectExcepts(*r.identity, r.selector, entity, grants);
    if (grants.size() > before) found = Presence::Watcher::Allowed;
  }
  if (found == watcher->state) return;

  auto ownRule = [&](bool allow) {
    tree& rule = allow ? Presence::addAllowRule(root) : Presence::addBlockRule(root);
    rule["cp:conditions"].add("cp:identity").add("cp:one").attributes.set("id", entity);
    string selector(rootSelector);
    appendPresRulesNodeSelectorStep(selector, rule);
    store_->xcapPresenceRulesPutElement(selector.ref(), rule);
  };
  switch (watcher->state) {
    case Presence::Watcher::Other:
      store_->xcapPresenceRulesRemoveNodes(grants);
      store_->xcapPresenceRulesRemoveNodes(denials);
      break;
    case Presence::Watcher::Allowed:
      if (!allowIdentities.empty())
        store_->xcapPresenceRulesAddWatcher(allowIdentities, *watcher);
      else
        ownRule(true);
      store_->xcapPresenceRulesRemoveNodes(denials);
      break;
    case Presence::Watcher::Blocked:
      if (denials.empty()) {
        if (!blockIdentities.empty())
          store_->xcapPresenceRulesAddWatcher(blockIdentities, *watcher);
        else
          ownRule(false);
      }
      store_->xcapPresenceRulesRemoveNodes(grants);
      break;
    default:
      break;
  }
}

}  // namespace ResourceLists::Storage
