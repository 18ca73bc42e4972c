#pragma once
// The generic flavour of the account's lists: one buddy list named by the
// settings, served by one rls-services service, and watcher decisions kept
// in the pres-rules document (a watcher goes into every allow or block rule
// that lists identities, or into a rule of its own).
#include "ResourceLists_Storage.h"

namespace ResourceLists::Storage {

// The document URL followed by the node selector of the named list.
kivo::string listAnchor(const XcapSettings& settings, kivo::string_ref listName);
// "pr:provide-services", "-persons" and "-devices" each holding its "all"
// element, then "pr:provide-all-attributes".
void addProvideAll(kivo::xml::tree& transformations);
// One service with the settings' list URI serving the named list for the
// presence package; none without resource-lists XCAP settings.
Presence::OwnedTree defaultRlsServices(const Settings& settings, kivo::string_ref listName);
// Sets or removes the element's display name and writes the change to the
// server (a PUT of the display-name element or a DELETE of the old one).
void writeDisplayName(Store& store, const NodeRef& ref, const Presence::ListEntry& entry);
// Whether the element a path names may be changed or deleted: an "entry"
// or "list" below a list. Logs the refusal otherwise.
bool editableEntry(Store& store, const NodeRef& ref, const char* method, const char* text,
                   const Presence::ListEntry::Path& path);

class VariantGeneric final : public Variant {
 public:
  explicit VariantGeneric(Store& store) : store_(&store) {}
  void installLists(kivo::xml::tree& resourceLists) override;
  Presence::OwnedTree makePresenceResourceLists() override;
  Presence::OwnedTree makeDefaultPresenceRules() override;
  Presence::OwnedTree makeDefaultRlsServices() override;
  void doPresenceListEntryCreated(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) override;
  void doPresenceListEntryChanged(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) override;
  void doPresenceListEntryDeleted(const Presence::ListEntry::Path& path) override;
  void doPresenceWatcherChanged(const Presence::Watcher* watcher) override;

 private:
  Store* store_;
};

}  // namespace ResourceLists::Storage
