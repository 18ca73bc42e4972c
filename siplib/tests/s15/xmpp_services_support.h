#pragma once
// An account's services in virtual time: the connection as after a login
// (no socket; the server's stanzas are fed to its stream, what it sends is
// recorded) and an in-memory presence store that records what it is given.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XmppContacts.h"
#include "XmppMessaging.h"
#include "XmppPresenceStore.h"
#include "XmppShared.h"
#include "http_support.h"
#include "kivo_message.h"
#include "kivo_pidf.h"
#include "platform/clock.h"

namespace xmpp_test {

using kivo::xml::tree;

class FakePresence final : public Xmpp::PresenceStore {
 public:
  struct Document {
    std::string key, type, text;  // text empty: no document
  };
  FakePresence();
  void processDocument(kivo::string_ref key, kivo::string_ref mediaType, kivo::auto_ptr<tree> document) override;
  void storeEntityPresence(kivo::string_ref key, kivo::auto_ptr<kivo::pidf::presence> document) override;
  int32_t basicStatus(kivo::string_ref tupleId) const override;
  void setTupleStatus(kivo::string_ref tupleId, int32_t status, kivo::string_ref contact) override;
  bool listEntry(const Path& path, ListEntry& out) const override;
  bool findWatcher(kivo::string_ref key, kivo::string_ref uri, Watcher& out) const override;
  void currentActivities(kivo::array<int32_t>& out) const override;
  kivo::string note() const override { return kivo::string(noteText.c_str()); }

  size_t count(const std::string& type) const;
  const Document* last(const std::string& type) const;
  // The element a path reaches in the key's stored resource lists.
  tree* find(const Path& path);

  std::vector<Document> documents;
  bool keepTexts = true;
  std::map<std::string, tree> lists;  // key -> resource-lists
  std::map<std::string, std::unique_ptr<kivo::pidf::presence>> entities;
  std::map<std::string, int32_t> tuples;
  std::vector<Watcher> watchers;
  std::vector<int32_t> activities;
  std::string noteText;
  kivo::message::holder changed;
};

Xmpp::PresenceStore::Path path(std::initializer_list<const char*> parts);

// Feeds stanzas to the connection's stream as the server writes them: the
// stream header first, once per connection (`headerFed` remembers it).
void feedAsServer(Xmpp::Shared& shared, bool& headerFed, const std::string& xml);
// Moves virtual time on in steps of at most 100 ms, running `settle` (which
// handles what the loop holds) a few times after each step, so that what
// falls due on the way runs in order.
void advanceInSteps(platform::scoped_virtual_time& vt, int64_t ms, const std::function<void()>& settle);

class Account {
 public:
  static constexpr const char* Jid = "chris@example.com/Vantrel";
  Account();
  ~Account();
  // Registered with the presence store linked; the roster request that
  // follows is answered with the items (XML of "item" elements).
  void login(const std::string& rosterItems = "");
  void loginWithoutRoster();
  // Feeds stanzas as the server writes them and handles them.
  void receive(const std::string& xml);
  void pump();
  void advance(int64_t ms);
  // The sent stanzas, and those of one name.
  std::vector<const tree*> sent(const std::string& name) const;
  const tree* lastSent(const std::string& name) const;
  std::string sentText(size_t from = 0) const;

  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  std::unique_ptr<Xmpp::Shared> shared;
  FakePresence presence;
  std::vector<std::unique_ptr<tree>> out;
  bool headerFed = false;
};

// The configuration of a prosody in the foreground on a loopback port, its
// data and log in `dir`, serving the virtual host "127.0.0.1"; `extra`
// goes before the host.
std::string prosodyConfig(const std::string& dir, uint16_t port, const std::string& modules, const std::string& extra);

std::string text(const tree& t);
std::string attr(const tree& t, const char* name);

}  // namespace xmpp_test
