#include "ResourceLists_Storage_Rcs.h"

#include "ResourceLists_Storage_Generic.h"
#include "kivo_time.h"

namespace ResourceLists::Storage {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

bool sameNoCase(string_ref a, string_ref b) { return Presence::compareNoCase(a, b) == 0; }
bool isList(const tree& t) { return t.name == string_ref("list") || t.name == string_ref("resource-lists"); }

void addExternal(const XcapSettings& settings, tree& list, string_ref name) {
  list.add("external").attributes.set("anchor", listAnchor(settings, name).ref());
}

tree& addRule(tree& ruleset, string_ref id, const char* conditionName) {
  tree& rule = ruleset.add("cp:rule");
  rule.attributes.set("id", id);
  rule.add("cp:conditions").add(conditionName);
  return rule;
}

void addHandling(tree& rule, const char* handling) { rule.add("cp:actions").add("pr:sub-handling", handling); }

constexpr const char* kBuddyListSuffix = "list%5B@name=%22oma_buddylist%22%5D";

}  // namespace

// ---- the lists

VariantRcs::Lists::List::~List() = default;

void VariantRcs::Lists::List::create(Store& store, tree& resourceLists) {
  const XcapSettings* settings = store.settings().resourceListsXcap.get();
  if (!settings) return;
  tree& list = resourceLists.add("list");
  list.attributes.set("name", name_);
  populate(*settings, list);
}

void VariantRcs::Lists::List::populate(const XcapSettings&, tree&) {}

int32_t VariantRcs::Lists::List::indexIn(const tree& element) const {
  for (int32_t i = 0; i < element.child_count(); ++i) {
    const tree& c = element.child(i);
    if (isList(c) && sameNoCase(c.attributes["name"].value, name_)) return i;
  }
  return element.child_count();
}

class VariantRcs::Lists::OmaBuddyList final : public List {
 public:
  OmaBuddyList() : List("oma_buddylist") {}
  void populate(const XcapSettings& s, tree& list) override {
    addExternal(s, list, "rcs");
    addExternal(s, list, "rcs_basic_spi_only");
  }
};
class VariantRcs::Lists::OmaGrantedContacts final : public List {
 public:
  OmaGrantedContacts() : List("oma_grantedcontacts") {}
  void populate(const XcapSettings& s, tree& list) override { addExternal(s, list, "rcs"); }
};
class VariantRcs::Lists::OmaBlockedContacts final : public List {
 public:
  OmaBlockedContacts() : List("oma_blockedcontacts") {}
  void populate(const XcapSettings& s, tree& list) override {
    addExternal(s, list, "rcs_blockedcontacts");
    addExternal(s, list, "rcs_revokedcontacts");
  }
};
class VariantRcs::Lists::Rcs final : public List {
 public:
  Rcs() : List("rcs") {}
};
class VariantRcs::Lists::RcsBasicSpiOnly final : public List {
 public:
  RcsBasicSpiOnly() : List("rcs_basic_spi_only") {}
};
class VariantRcs::Lists::RcsBasicSpiOnlyGrantedContacts final : public List {
 public:
  RcsBasicSpiOnlyGrantedContacts() : List("rcs_basic_spi_only_grantedcontacts") {}
  void populate(const XcapSettings& s, tree& list) override { addExternal(s, list, "rcs_basic_spi_only"); }
};
class VariantRcs::Lists::RcsBlockedContacts final : public List {
 public:
  RcsBlockedContacts() : List("rcs_blockedcontacts") {}
};
class VariantRcs::Lists::RcsRevokedContacts final : public List {
 public:
  RcsRevokedContacts() : List("rcs_revokedcontacts") {}
};
class VariantRcs::Lists::Null final : public List {
 public:
  Null() : List("null") {}
  void create(Store&, tree&) override {}
};

VariantRcs::VariantRcs(Store& store) : store_(&store) {
  lists_[OmaBuddyListIndex].reset(new Lists::OmaBuddyList);
  lists_[OmaGrantedContactsIndex].reset(new Lists::OmaGrantedContacts);
  lists_[OmaBlockedContactsIndex].reset(new Lists::OmaBlockedContacts);
  lists_[RcsIndex].reset(new Lists::Rcs);
  lists_[RcsBasicSpiOnlyIndex].reset(new Lists::RcsBasicSpiOnly);
  lists_[RcsBasicSpiOnlyGrantedContactsIndex].reset(new Lists::RcsBasicSpiOnlyGrantedContacts);
  lists_[RcsBlockedContactsIndex].reset(new Lists::RcsBlockedContacts);
  lists_[RcsRevokedContactsIndex].reset(new Lists::RcsRevokedContacts);
  lists_[NullIndex].reset(new Lists::Null);
}

VariantRcs::~VariantRcs() = default;

// ---- helpers

NodeRef VariantRcs::findList(int32_t index) {
  Presence::ListEntry::Path path;
  path.push_back(store_->settings().accountId);
  path.push_back(string(lists_[index]->name()));
  return store_->findNode(path, path.size());
}

NodeRef VariantRcs::findEntry(int32_t index, string_ref key) {
  Presence::ListEntry::Path path;
  path.push_back(store_->settings().accountId);
  path.push_back(string(lists_[index]->name()));
  path.push_back(string(key));
  return store_->findNode(path, path.size());
}

void VariantRcs::addEntry(const NodeRef& list, string_ref key, string_ref displayName) {
  if (!list.node) return;
  tree& entry = list.node->add("entry");
  entry.attributes.set("uri", key);
  Presence::setDisplayName(entry, displayName);
  if (sameNoCase(list.node->attributes["name"].value, lists_[RcsRevokedContactsIndex]->name()))
    entry.attributes.set("xd:last-modified", kivo::time::format(kivo::time::now_parts(), 5).ref());
  string selector(list.selector);
  appendNodeSelectorStep(selector, entry);
  store_->putElementToXcap(selector.ref(), entry);
  store_->scheduleSave();
}

void VariantRcs::removeFromBlockedLists(string_ref key) {
  for (const int32_t index : {RcsBlockedContactsIndex, RcsRevokedContactsIndex}) {
    const NodeRef found = findEntry(index, key);
    if (!found.node) continue;
    found.parent->remove(found.index);
    store_->deleteNodeFromXcap(found.selector.ref());
    store_->scheduleSave();
  }
}

string VariantRcs::buddyListServiceUri() {
  const tree& services = store_->rlsServices();
  const string_ref suffix(kBuddyListSuffix);
  for (const auto& service : services.children) {
    if (service->name != string_ref("service")) continue;
    const tree* list = service->find("resource-list");
    const string_ref text = list ? list->data.ref() : string_ref();
    if (text.size() < 35 || !text.ends_with(suffix)) continue;
    const string_ref uri = service->attributes["uri"].value;
    if (!uri.empty()) return string(uri);
  }
  return string();
}

NodeRef VariantRcs::rcsEntry(const Presence::ListEntry::Path& path, const char* method, const char* text) {
  const NodeRef ref = store_->findNode(path, path.size());
  if (ref.node && ref.parent && ref.node->name == string_ref("entry") &&
      sameNoCase(ref.parent->attributes["name"].value, lists_[RcsIndex]->name()))
    return ref;
  store_->log(method, text,
              {{"Entry Path", Presence::ListEntry::text(path).ref()}, {"Reason", "Invalid or read-only entry."}});
  return NodeRef{};
}

// ---- the variant's slots

void VariantRcs::installLists(tree& resourceLists) {
  for (int32_t i = OmaBuddyListIndex; i <= RcsRevokedContactsIndex; ++i)
    if (lists_[i]->indexIn(resourceLists) == resourceLists.child_count()) lists_[i]->create(*store_, resourceLists);
}

Presence::OwnedTree VariantRcs::makePresenceResourceLists() {
  const tree& local = store_->resourceLists();
  Presence::OwnedTree document(new tree);
  Presence::makeResourceLists(*document);
  Presence::setListUri(*document, buddyListServiceUri().ref());
  const int32_t at = lists_[RcsIndex]->indexIn(local);
  if (at < local.child_count())
    document->add(local.child(at));
  else
    lists_[RcsIndex]->create(*store_, *document);
  return document;
}

Presence::OwnedTree VariantRcs::makeDefaultPresenceRules() {
  const XcapSettings* settings = store_->settings().resourceListsXcap.get();
  if (!settings) return {};
  Presence::OwnedTree rules(new tree);
  Presence::makeRuleset(*rules);

  tree& own = addRule(*rules, "wp_prs_allow_own", "cp:identity");
  own.find("cp:conditions")->child(0).add("cp:one").attributes.set("id", settings->xui.ref());
  addHandling(own, "allow");
  addProvideAll(own.add("cp:transformations"));

  tree& anonymous = addRule(*rules, "rcs_allow_services_anonymous", "ocp:anonymous-request");
  addHandling(anonymous, "allow");
  tree& transformations = anonymous.add("cp:transformations");
  transformations.add("pr:provide-services").add("pr:all-services");
  transformations.add("pr:provide-all-attributes");

  tree& unlisted = addRule(*rules, "wp_prs_unlisted", "ocp:other-identity");
  addHandling(unlisted, "confirm");

  tree& granted = addRule(*rules, "wp_prs_grantedcontacts", "ocp:external-list");
  Presence::findOrAddExternalEntry(granted.find("cp:conditions")->child(0),
                                   listAnchor(*settings, lists_[OmaGrantedContactsIndex]->name()).ref());
  addHandling(granted, "allow");
  addProvideAll(granted.add("cp:transformations"));

  tree& blocked = addRule(*rules, "wp_prs_blockedcontacts", "ocp:external-list");
  Presence::findOrAddExternalEntry(blocked.find("cp:conditions")->child(0),
                                   listAnchor(*settings, lists_[OmaBlockedContactsIndex]->name()).ref());
  addHandling(blocked, "block");
  return rules;
}

Presence::OwnedTree VariantRcs::makeDefaultRlsServices() {
  // Always the buddy list of this layout, whatever the settings name.
  return defaultRlsServices(store_->settings(), lists_[OmaBuddyListIndex]->name());
}

void VariantRcs::doPresenceListEntryCreated(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) {
  static constexpr const char* method = "ResourceLists::Storage::VariantRcs::doPresenceListEntryCreated";
  const string pathText = Presence::ListEntry::text(path);
  if (entry.kind != Presence::ListEntry::Entry) {
    store_->log(method, "\nEntry not saved.",
                {{"Entry Path", pathText.ref()}, {"Reason", "Entry type not supported (RCS constraint)."}});
    return;
  }
  const NodeRef parent = store_->findNode(path, path.size() - 1);
  if (!parent.node || !isList(*parent.node) ||
      !sameNoCase(parent.node->attributes["name"].value, lists_[RcsIndex]->name())) {
    store_->log(method, "\nEntry not saved.", {{"Entry Path", pathText.ref()}, {"Reason", "Invalid parent list."}});
    return;
  }
  removeFromBlockedLists(entry.id.ref());
  addEntry(parent, entry.id.ref(), entry.displayName.ref());
  store_->scheduleSave();
}

void VariantRcs::doPresenceListEntryChanged(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) {
  const NodeRef ref =
      rcsEntry(path, "ResourceLists::Storage::VariantRcs::doPresenceListEntryChanged", "\nEntry changes not saved.");
  if (!ref.node) return;
  writeDisplayName(*store_, ref, entry);
  store_->scheduleSave();
}

void VariantRcs::doPresenceListEntryDeleted(const Presence::ListEntry::Path& path) {
  const NodeRef ref =
      rcsEntry(path, "ResourceLists::Storage::VariantRcs::doPresenceListEntryDeleted", "\nEntry deletion not saved.");
  if (!ref.node) return;
  // Revoked on the server first, then gone from the contacts.
  const string_ref key = path[path.size() - 1].ref();
  if (!findEntry(RcsRevokedContactsIndex, key).node) addEntry(findList(RcsRevokedContactsIndex), key, string_ref());
  ref.parent->remove(ref.index);
  store_->deleteNodeFromXcap(ref.selector.ref());
  store_->scheduleSave();
}

void VariantRcs::doPresenceWatcherChanged(const Presence::Watcher* watcher) {
  if (!watcher) return;
  const string_ref entity = watcher->id.ref();
  const string_ref displayName = watcher->displayName.ref();
  if (watcher->state == Presence::Watcher::Allowed) {
    removeFromBlockedLists(entity);
    if (findEntry(RcsIndex, entity).node) return;
    addEntry(findList(RcsIndex), entity, displayName);
    store_->scheduleUpdatePresenceResourceLists();
  } else if (watcher->state == Presence::Watcher::Blocked) {
    const NodeRef contact = findEntry(RcsIndex, entity);
    if (contact.node) {
      if (!findEntry(RcsRevokedContactsIndex, entity).node)
        addEntry(findList(RcsRevokedContactsIndex), entity, displayName);
      contact.parent->remove(contact.index);
      store_->deleteNodeFromXcap(contact.selector.ref());
      store_->scheduleSave();
      store_->scheduleUpdatePresenceResourceLists();
    } else if (!findEntry(RcsBlockedContactsIndex, entity).node) {
      addEntry(findList(RcsBlockedContactsIndex), entity, displayName);
    }
  }
}

kivo::auto_ptr<Variant> makeVariant(Store& store, int32_t variant) {
  if (variant == 1) return kivo::auto_ptr<Variant>(new VariantRcs(store));
  return kivo::auto_ptr<Variant>(new VariantGeneric(store));
}

}  // namespace ResourceLists::Storage
