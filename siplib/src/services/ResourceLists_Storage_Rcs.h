#pragma once
// The RCS flavour of the account's lists: the contacts are the entries of
// "rcs"; contacts no longer shared with go to "rcs_revokedcontacts",
// refused watchers to "rcs_blockedcontacts"; further lists refer to these
// by anchors, so that the server's pres-rules grant or block whole lists.
// Watcher decisions move entries between lists and never edit pres-rules.
#include "ResourceLists_Storage.h"

namespace ResourceLists::Storage {

class VariantRcs final : public Variant {
 public:
  struct Lists {
    class List {
     public:
      explicit List(kivo::string_ref name) : name_(name) {}
      virtual ~List();
      // Appends the list, populated, when the store has resource-lists
      // XCAP settings (the anchors need the document's URL).
      virtual void create(Store& store, kivo::xml::tree& resourceLists);
      virtual void populate(const XcapSettings& settings, kivo::xml::tree& list);
      // Index of the first list of this name (ASCII case ignored); the
      // child count when there is none.
      int32_t indexIn(const kivo::xml::tree& element) const;
      kivo::string_ref name() const noexcept { return name_; }

     private:
      kivo::string_ref name_;
    };
    class OmaBuddyList;
    class OmaGrantedContacts;
    class OmaBlockedContacts;
    class Rcs;
    class RcsBasicSpiOnly;
    class RcsBasicSpiOnlyGrantedContacts;
    class RcsBlockedContacts;
    class RcsRevokedContacts;
    class Null;
  };
  enum ListIndex : int32_t {
    OmaBuddyListIndex,
    OmaGrantedContactsIndex,
    OmaBlockedContactsIndex,
    RcsIndex,
    RcsBasicSpiOnlyIndex,
    RcsBasicSpiOnlyGrantedContactsIndex,
    RcsBlockedContactsIndex,
    RcsRevokedContactsIndex,
    NullIndex,
    ListCount
  };

  explicit VariantRcs(Store& store);
  ~VariantRcs() override;

  void installLists(kivo::xml::tree& resourceLists) override;
  Presence::OwnedTree makePresenceResourceLists() override;
  Presence::OwnedTree makeDefaultPresenceRules() override;
  Presence::OwnedTree makeDefaultRlsServices() override;
  void doPresenceListEntryCreated(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) override;
  void doPresenceListEntryChanged(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) override;
  void doPresenceListEntryDeleted(const Presence::ListEntry::Path& path) override;
  void doPresenceWatcherChanged(const Presence::Watcher* watcher) override;

  const Lists::List& list(int32_t index) const { return *lists_[index]; }
  // The "uri" of the rls-services service that serves "oma_buddylist";
  // empty when none does.
  kivo::string buddyListServiceUri();

 private:
  NodeRef findList(int32_t index);
  NodeRef findEntry(int32_t index, kivo::string_ref key);
  void addEntry(const NodeRef& list, kivo::string_ref key, kivo::string_ref displayName);
  void removeFromBlockedLists(kivo::string_ref key);
  // The element a path names, when it is an entry of "rcs"; logs otherwise.
  NodeRef rcsEntry(const Presence::ListEntry::Path& path, const char* method, const char* text);

  Store* store_;
  kivo::auto_ptr<Lists::List> lists_[ListCount];
};

// The variant the settings select: RCS for 1, generic otherwise.
kivo::auto_ptr<Variant> makeVariant(Store& store, int32_t variant);

}  // namespace ResourceLists::Storage
