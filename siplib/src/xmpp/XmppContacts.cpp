#include "XmppContacts.h"

#include <cctype>

#include "kivo_incident.h"
#include "kivo_pidf.h"
#include "kivo_time.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace Xmpp {

namespace {

const char* const ResourceListsType = "application/resource-lists+xml";
const char* const WatcherInfoType = "application/watcherinfo+xml";

string_ref trimmed(string_ref s) {
  int32_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.sub(a, b - a);
}

bool hasXmppScheme(string_ref uri) { return uri.size() > 4 && kivo::str::equal_ignoring_case(uri.first(5), "xmpp:"); }

// Reads without adding: the writing lookup of a missing attribute adds it.
string_ref attrOf(const tree& t, const char* name) { return t.attributes[name].value; }

bool has(const tree& t, string_ref attribute) { return t.attributes.find_index(attribute) < t.attributes.size(); }

string xmppUri(string_ref rest) {
  string out("xmpp:");
  out.append(rest);
  return out;
}

string nowText() { return kivo::time::format(kivo::time::parts_from_unix(kivo::time::now_unix())); }

// A display name becomes the leading "display-name" child only when it says
// more than the node's key.
void setDisplayName(tree& node, string_ref text, string_ref key) {
  const bool leading = node.child_count() > 0 && node.child(0).name == string_ref("display-name");
  if (!text.empty() && text != key) {
    if (leading) node.child(0).data = kivo::stable_string(text);
    else node.insert(0, tree("display-name", text));
  } else if (leading) {
    node.remove(0);
  }
}

struct ShowRow {
  kivo::pidf::activity activity;
  const char* show;
  const char* label;
};

const ShowRow ShowTable[] = {
    {kivo::pidf::activity::appointment, "dnd", "Appointment"},
    {kivo::pidf::activity::busy, "dnd", "Busy"},
    {kivo::pidf::activity::meeting, "dnd", "Meeting"},
    {kivo::pidf::activity::on_the_phone, "dnd", "On the phone"},
    {kivo::pidf::activity::performance, "dnd", "Performance"},
    {kivo::pidf::activity::presentation, "dnd", "Presentation"},
    {kivo::pidf::activity::sleeping, "dnd", "Sleeping"},
    {kivo::pidf::activity::spectator, "dnd", "Spectator"},
    {kivo::pidf::activity::steering, "dnd", "Steering"},
    {kivo::pidf::activity::worship, "dnd", "Worship"},
    {kivo::pidf::activity::away, "away", ""},
};

}  // namespace

int32_t findRosterItem(const tree& roster, string_ref jid) {
  for (int32_t i = roster.child_count() - 1; i >= 0; --i) {
    const tree& c = roster.child(i);
    if (c.name == string_ref("roster:item") && kivo::str::equal_ignoring_case(attrOf(c, "jid"), jid)) return i;
  }
  return roster.child_count();
}

int32_t findRosterGroup(const tree& item, string_ref group) {
  for (int32_t i = item.child_count() - 1; i >= 0; --i) {
    const tree& c = item.child(i);
    if (c.name == string_ref("roster:group") && kivo::str::equal_ignoring_case(c.data, group)) return i;
  }
  return item.child_count();
}

// ---- requests ---------------------------------------------------------------

void Contacts::IqGetRoster::doPrepare(tree& iq, Shared&) {
  iq.add("roster:query").attributes.set("xmlns:roster", string_ref(RosterNamespace));
}

void Contacts::IqGetRoster::doFinish(const tree& response, Shared&) {
  const tree* query = response.find("roster:query");
  if (attrOf(response, "type") != string_ref("result") || !query) {
    owner_.roster_.state = Roster::Failed;
    return;
  }
  owner_.roster_.state = Roster::Loaded;
  owner_.roster_.element = *query;
  owner_.rosterChanged();
}

void Contacts::IqRosterSet::doPrepare(tree& iq, Shared&) {
  tree& query = iq.add("roster:query");
  query.attributes.set("xmlns:roster", string_ref(RosterNamespace));
  query.add(*item_);
}

void Contacts::Roster::Push::onTimer() {
  batch = false;
  if (completion) completion();
}

// ---- construction -----------------------------------------------------------

Contacts::Contacts(Shared& shared) : shared_(shared), roster_(shared.dispatcher()) {
  link_.myPresenceChanged = kivo::callback<void()>(this, &Contacts::presenceMyPresenceChanged);
  link_.watcherChanged =
      kivo::callback<void(const string&, const string&)>(this, &Contacts::presenceWatcherChanged);
  link_.listEntryCreated = kivo::callback<void(const Path&)>(this, &Contacts::presenceListEntryCreatedOrChanged);
  link_.listEntryChanged = kivo::callback<void(const Path&)>(this, &Contacts::presenceListEntryCreatedOrChanged);
  link_.listEntryDeleted = kivo::callback<void(const Path&)>(this, &Contacts::presenceListEntryDeleted);
}

Contacts::~Contacts() { setPresence(nullptr); }

// ---- logging ----------------------------------------------------------------

void Contacts::log(string_ref method, string_ref text) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
    r.append_message(method);
    r.append_message(text);
    r.add_field("Account Id", string_ref(shared_.settings().accountId));
  }
}

void Contacts::logWithPath(string_ref method, string_ref text, const Path& path, string_ref reason) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
    r.append_message(method);
    r.append_message(text);
    r.add_field("Account Id", string_ref(shared_.settings().accountId));
    r.add_field("Entry Path", string_ref(PresenceStore::pathText(path)));
    if (!reason.empty()) r.add_field("Reason", reason);
  }
}

void Contacts::logWatcher(string_ref text, string_ref entity, string_ref reason) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
    r.append_message("Xmpp::Contacts::presenceWatcherChanged");
    r.append_message(text);
    r.add_field("Account Id", string_ref(shared_.settings().accountId));
    r.add_field("Entity", entity);
    if (!reason.empty()) r.add_field("Reason", reason);
  }
}

// ---- roster -----------------------------------------------------------------

bool Contacts::doHandleIq(const tree& iq) {
  if (attrOf(iq, "type") != string_ref("set") || iq.child_count() == 0 ||
      iq.child(0).name != string_ref("roster:query"))
    return false;
  tree reply;
  makeResultReply(reply, iq, shared_);
  shared_.sendStanza(reply);
  applyRosterPush(iq);
  return true;
}

void Contacts::applyRosterPush(const tree& iq) {
  if (roster_.state != Roster::Loaded) return;
  const tree& query = iq.child(0);
  if (query.child_count() != 1 || query.child(0).name != string_ref("roster:item")) return;
  if (has(iq, "from")) {
    // Only our own account may change our roster.
    Jid from;
    from.parse(attrOf(iq, "from"));
    if (!kivo::str::equal_ignoring_case(from.node, shared_.settings().userName) ||
        !kivo::str::equal_ignoring_case(from.domain, shared_.settings().domain))
      return;
  }
  Roster::Push& push = roster_.push;
  if (!push.batch) push.pending = roster_.element;
  const tree& item = query.child(0);
  const int32_t found = findRosterItem(push.pending, attrOf(item, "jid"));
  if (attrOf(item, "subscription") != string_ref("remove")) {
    if (found < push.pending.child_count()) push.pending.child(found) = item;
    else push.pending.add(item);
  } else if (found < push.pending.child_count()) {
    push.pending.remove(found);
  }
  push.timer.cancel_all();
  push.timer.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { roster_.push.onTimer(); }), PushBatchMs);
  push.batch = true;
  push.completion = kivo::callback<void()>(this, &Contacts::commitRosterPushes);
}

void Contacts::commitRosterPushes() {
  roster_.element = std::move(roster_.push.pending);
  roster_.push.pending = tree();
  rosterChanged();
}

void Contacts::assignListIds() {
  TextMap<string> inverse;
  for (const auto& e : roster_.listIds) inverse.insert_or_assign(e.value, e.key);
  for (const auto& child : roster_.element.children) {
    if (child->name != string_ref("roster:item")) continue;
    for (int32_t g = child->child_count() - 1; g >= 0; --g) {
      const tree& group = child->child(g);
      if (group.name != string_ref("roster:group")) continue;
      const string name(trimmed(group.data));
      if (name.empty() || inverse.contains(name)) continue;
      string id;
      for (int32_t n = 1;; ++n) {
        id = string("##");
        id.append(string_ref(std::to_string(n).c_str()));
        if (!roster_.listIds.contains(id)) break;
      }
      roster_.listIds.insert_or_assign(id, name);
      inverse.insert_or_assign(name, id);
    }
  }
}

void Contacts::rosterChanged() {
  assignListIds();
  PresenceStore* p = link_.linked();
  if (!p) return;
  // Our own document must not come back through our own callbacks.
  link_.link(nullptr);
  p->processDocument(shared_.settings().accountId, ResourceListsType, makeResourceLists());
  log("Xmpp::Contacts::rosterChanged", "\nPresence object updated with a new resource lists.");
  link_.link(p);
}

string Contacts::displayNameOf(const Jid& jid) const {
  if (kivo::str::equal_ignoring_case(jid.domain, shared_.boundJid.domain)) return jid.node;
  return jid.toString(string_ref());
}

kivo::auto_ptr<tree> Contacts::makeResourceLists() const {
  TextMap<string> inverse;  // group name -> list id; the earlier id wins
  for (int32_t i = roster_.listIds.size() - 1; i >= 0; --i) {
    const auto& e = roster_.listIds.at_index(i);
    inverse.insert_or_assign(e.value, e.key);
  }
  kivo::auto_ptr<tree> doc(new tree("resource-lists"));
  doc->attributes.set("xmlns", string_ref("urn:ietf:params:xml:ns:resource-lists"));
  doc->attributes.set("xmlns:xd", string_ref("urn:oma:xml:xdm:xcap-directory"));
  tree& defaultList = doc->add("list");
  defaultList.attributes.set("name", string_ref(DefaultListId));
  setDisplayName(defaultList, "Default", DefaultListId);
  TextMap<kivo::auto_ptr<tree>> groupLists;
  for (const auto& child : roster_.element.children) {
    if (child->name != string_ref("roster:item")) continue;
    Jid jid;
    jid.parse(attrOf(*child, "jid"));
    const string uri = xmppUri(jid.toString(string_ref()));
    tree entry("entry");
    entry.attributes.set("uri", string_ref(uri));
    setDisplayName(entry, has(*child, "name") ? string(attrOf(*child, "name")) : displayNameOf(jid), uri);
    TextMap<bool> groups;
    for (const auto& g : child->children) {
      if (g->name != string_ref("roster:group")) continue;
      const string name(trimmed(g->data));
      if (!name.empty() && !groups.contains(name)) groups.insert_or_assign(name, true);
    }
    if (groups.empty()) {
      defaultList.add(std::move(entry));
      continue;
    }
    for (int32_t gi = 0; gi < groups.size(); ++gi) {
      const auto& g = groups.at_index(gi);
      kivo::auto_ptr<tree>* list = groupLists.find(g.key);
      if (!list) {
        kivo::auto_ptr<tree> made(new tree("list"));
        const string* id = inverse.find(g.key);
        made->attributes.set("name", id ? string_ref(*id) : string_ref());
        setDisplayName(*made, g.key, id ? string_ref(*id) : string_ref());
        list = &groupLists.insert_or_assign(g.key, std::move(made));
      }
      // A copy for all but the last list.
      if (gi + 1 < groups.size()) (*list)->add(entry);
      else (*list)->add(std::move(entry));
    }
  }
  for (int32_t i = groupLists.size() - 1; i >= 0; --i) doc->add(std::move(groupLists.at_index(i).value));
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
    r.append_message("Xmpp::Contacts::makeResourceLists\nTranslated XMPP roster:");
    r.append_message(tree::to_string(*doc, 2, 0));
    r.add_field("Account Id", string_ref(shared_.settings().accountId));
  }
  return doc;
}

void Contacts::sendRosterSet(const tree& item) {
  kivo::auto_ptr<tree> copy(new tree(item));
  for (const char* name : {"ask", "approved"}) {
    const int32_t i = copy->attributes.find_index(name);
    if (i < copy->attributes.size()) copy->attributes.remove(i);
  }
  const int32_t s = copy->attributes.find_index("subscription");
  if (s < copy->attributes.size() && copy->attributes.at(s).value != string_ref("remove")) copy->attributes.remove(s);
  shared_.sendIq(kivo::auto_ptr<Iq>(new IqRosterSet(std::move(copy))));
}

// Renames the group (or removes it when there is no new name) on every
// item that has it, from the last item to the first, one roster set each.
void Contacts::editGroup(const string& name, const string* newName) {
  for (int32_t i = roster_.element.child_count() - 1; i >= 0; --i) {
    tree& item = roster_.element.child(i);
    if (item.name != string_ref("roster:item")) continue;
    const int32_t g = findRosterGroup(item, name);
    if (g == item.child_count()) continue;
    if (newName) item.child(g).data = kivo::stable_string(string_ref(*newName));
    else item.remove(g);
    sendRosterSet(item);
  }
}

void Contacts::sendSubscription(string_ref to, string_ref type, string_ref id) {
  tree presence("presence");
  presence.attributes.set("id", id);
  presence.attributes.set("to", to);
  presence.attributes.set("type", type);
  shared_.sendStanza(presence);
}

void Contacts::presenceListEntryCreatedOrChanged(const Path& path) {
  const char* const method = "Xmpp::Contacts::presenceListEntryCreatedOrChanged";
  PresenceStore* p = link_.linked();
  if (!p || path.size() <= 1 || path[0] != string_ref(shared_.settings().accountId)) return;
  PresenceStore::ListEntry entry;
  if (!p->listEntry(path, entry) || (entry.kind != PresenceStore::ListEntry::Entry &&
                                     entry.kind != PresenceStore::ListEntry::List) || entry.id.empty())
    return;
  logWithPath(method, "", path, "");
  if (entry.kind == PresenceStore::ListEntry::List) {
    string* stored = roster_.listIds.find(entry.id);
    if (!stored || *stored == entry.displayName) return;
    editGroup(string(*stored), &entry.displayName);
    roster_.listIds.insert_or_assign(entry.id, entry.displayName);
    return;
  }
  Jid jid;
  if (hasXmppScheme(entry.id)) jid.parse(string_ref(entry.id).skip(5));
  PresenceStore::ListEntry list;
  const char* reason = nullptr;
  if (!hasXmppScheme(entry.id)) reason = "The contact's URI doesn't start with 'xmpp:' scheme.";
  else if (jid.empty()) reason = "The contact's URI is empty.";
  else if (!jid.resource.empty()) reason = "The contact's URI is not bare JID.";
  else if (path.size() != 3) reason = "XMPP roster doesn't support group nesting.";
  else {
    Path listPath;
    listPath.push_back(path[0]);
    listPath.push_back(path[1]);
    if (!p->listEntry(listPath, list)) reason = "Failed to obtain the contact's group.";
  }
  if (reason) {
    logWithPath(method, "\nWarning: list entry not saved.", path, reason);
    return;
  }
  const string bare = jid.toString(string_ref());
  int32_t index = findRosterItem(roster_.element, bare);
  if (index == roster_.element.child_count()) {
    roster_.element.add("roster:item").attributes.set("jid", string_ref(bare));
    sendSubscription(bare, "subscribe", newStanzaId());
  }
  tree& item = roster_.element.child(index);
  if (entry.displayName == string_ref(entry.id)) {
    const int32_t n = item.attributes.find_index("name");
    if (n < item.attributes.size()) item.attributes.remove(n);
  } else {
    item.attributes.set("name", string_ref(entry.displayName));
  }
  if (!kivo::str::equal_ignoring_case(path[1], DefaultListId) && findRosterGroup(item, list.displayName) == item.child_count()) {
    roster_.listIds.insert_or_assign(path[1], list.displayName);
    item.add("roster:group", string_ref(list.displayName));
  }
  sendRosterSet(item);
}

void Contacts::presenceListEntryDeleted(const Path& path) {
  const char* const method = "Xmpp::Contacts::presenceListEntryDeleted";
  if (path.size() <= 1 || path[0] != string_ref(shared_.settings().accountId)) return;
  logWithPath(method, "", path, "");
  PresenceStore* p = link_.linked();
  const string& last = path[path.size() - 1];
  const char* reason = nullptr;
  if (hasXmppScheme(last)) {
    Jid jid;
    jid.parse(string_ref(last).skip(5));
    PresenceStore::ListEntry list;
    Path listPath;
    listPath.push_back(path[0]);
    listPath.push_back(path[1]);
    if (jid.empty()) reason = "The contact's URI is empty.";
    else if (!jid.resource.empty()) reason = "The contact's URI is not bare JID.";
    else if (path.size() != 3) reason = "XMPP roster doesn't support group nesting.";
    else if (!p || !p->listEntry(listPath, list)) reason = "Failed to obtain the contact's group.";
    else {
      const string bare = jid.toString(string_ref());
      const int32_t index = findRosterItem(roster_.element, bare);
      if (index == roster_.element.child_count()) {
        reason = "The contact was not found in the internal XMPP roster.";
      } else if (!kivo::str::equal_ignoring_case(path[1], DefaultListId)) {
        tree& item = roster_.element.child(index);
        const int32_t g = findRosterGroup(item, list.displayName);
        if (g == item.child_count()) {
          reason = "The contact's group was not found in the internal XMPP roster.";
        } else {
          item.remove(g);
          sendRosterSet(item);
        }
      } else if (!roster_.element.child(index).find("roster:group")) {
        kivo::auto_ptr<tree> removed = roster_.element.remove(index);
        sendSubscription(bare, "unsubscribe", newStanzaId());
        removed->attributes.set("subscription", string_ref("remove"));
        sendRosterSet(*removed);
      }
    }
  } else if (const string* found = roster_.listIds.find(last); !found) {
    reason = "Cannot determine group's name.";
  } else {
    editGroup(string(*found), nullptr);
  }
  if (reason) logWithPath(method, "\nWarning: list entry not saved.", path, reason);
}

void Contacts::doReset() {
  if (PresenceStore* p = link_.linked()) {
    link_.link(nullptr);
    p->processDocument(shared_.settings().accountId, ResourceListsType, {});
    link_.link(p);
    log("Xmpp::Contacts::doReset", "\nResource lists removed from current presence object.");
  }
  serviceStatus_ = Closed;
  roster_.state = Roster::None;
  roster_.element = tree();
  roster_.listIds.clear();
  roster_.push.pending = tree();
  roster_.push.timer.cancel_all();
  roster_.push.batch = false;
  pending_.clear();
  version_ = 0;
  presences_.clear();
}

// ---- presence ---------------------------------------------------------------

void Contacts::processPresence(kivo::auto_ptr<tree> stanza) {
  if (!stanza) return;
  stanza->attributes.set("arrival-time", string_ref(nowText()));
  if (!has(*stanza, "from")) return;
  const string from(attrOf(*stanza, "from"));
  Jid jid;
  jid.parse(from);
  const string key = jid.toString(string_ref());
  const bool typed = has(*stanza, "type");
  const string type(attrOf(*stanza, "type"));
  PresenceStore* p = link_.linked();
  if (!typed || type == string_ref("unavailable")) {
    Stanzas& list = presences_[key];
    int32_t at = 0;
    while (at < list.size() && attrOf(*list[at], "from") != string_ref(from)) ++at;
    if (at < list.size()) {
      list[at] = std::move(stanza);
    } else {
      if (list.size() >= MaxPresencesPerContact) {
        // Make room: an offline resource goes first, else the oldest.
        int32_t drop = 0;
        while (drop < list.size() && !has(*list[drop], "type")) ++drop;
        list.erase(drop < list.size() ? drop : 0);
      }
      list.push_back(std::move(stanza));
    }
    if (p) p->storeEntityPresence(shared_.settings().accountId, makePresenceDocument(key, list));
  } else if (type == string_ref("subscribe")) {
    if (kivo::auto_ptr<tree>* earlier = pending_.find(key)) {
      *earlier = std::move(stanza);
      return;
    }
    if (pending_.size() >= MaxPendingSubscriptions) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
        r.append_message("Xmpp::Contacts::processPresence\nToo many pending subscriptions: request dropped.");
        r.add_field("Account Id", string_ref(shared_.settings().accountId));
        r.add_field("Entity", string_ref(from));
      }
      return;
    }
    pending_.insert_or_assign(key, std::move(stanza));
    ++version_;
    if (p) p->processDocument(shared_.settings().accountId, WatcherInfoType, makePendingWatcherInfo(version_));
  } else if (type == string_ref("probe")) {
    sendPresence();
  }
}

kivo::auto_ptr<kivo::pidf::presence> Contacts::makePresenceDocument(string_ref key, const Stanzas& stanzas) const {
  kivo::auto_ptr<kivo::pidf::presence> doc(new kivo::pidf::presence);
  doc->entity = xmppUri(key);
  for (const auto& stanza : stanzas) {
    const bool typed = has(*stanza, "type");
    if (typed && attrOf(*stanza, "type") != string_ref("unavailable")) continue;
    const string_ref from = attrOf(*stanza, "from");
    Jid jid;
    jid.parse(from);
    if (jid.resource.empty()) continue;
    const string_ref arrival = attrOf(*stanza, "arrival-time");
    kivo::pidf::tuple& tuple = kivo::pidf::find_or_add_tuple(doc->tuples, jid.resource);
    tuple.contact = xmppUri(from);
    tuple.timestamp = string(arrival);
    tuple.status.basic = string_ref(typed ? "closed" : "open");
    kivo::pidf::person* person = kivo::pidf::find_by_id(doc->persons, jid.resource);
    if (!person) person = &kivo::pidf::add_person(doc->persons, jid.resource);
    person->timestamp = string(arrival);
    kivo::pidf::rpid_values& activities = kivo::pidf::find_or_add_values(person->activities, string_ref());
    activities.from = string(arrival);
    if (const tree* show = stanza->find("show")) {
      if (show->data == string_ref("away") || show->data == string_ref("xa"))
        activities.add_activity(kivo::pidf::activity::away);
      else if (show->data == string_ref("dnd"))
        activities.add_activity(kivo::pidf::activity::busy);
    }
    if (const tree* status = stanza->find("status")) kivo::pidf::set_text_for_language(person->notes, status->data, "");
  }
  return doc;
}

kivo::auto_ptr<tree> Contacts::makePendingWatcherInfo(int32_t version) const {
  kivo::auto_ptr<tree> doc(new tree("watcherinfo"));
  doc->attributes.set("xmlns", string_ref("urn:ietf:params:xml:ns:watcherinfo"));
  doc->attributes.set("version", string_ref(std::to_string(version).c_str()));
  doc->attributes.set("state", string_ref("full"));
  tree& list = doc->add("watcher-list");
  const Jid& bound = shared_.boundJid;
  list.attributes.set("resource", string_ref(xmppUri(bound.toString(bound.resource))));
  list.attributes.set("package", string_ref("presence"));
  for (int32_t i = pending_.size() - 1; i >= 0; --i) {
    const string& key = pending_.at_index(i).key;
    tree& w = list.add("watcher", string_ref(xmppUri(key)));
    w.attributes.set("status", string_ref("pending"));
    w.attributes.set("event", string_ref("subscribe"));
    w.attributes.set("id", string_ref(key));
    Jid jid;
    jid.parse(key);
    w.attributes.set("display-name", kivo::str::equal_ignoring_case(jid.domain, bound.domain) ? string_ref(jid.node)
                                                                                                 : string_ref(key));
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
    r.append_message("Xmpp::Contacts::makePendingWatcherInfo\nTranslated XMPP pending presence subscriptions:");
    r.append_message(tree::to_string(*doc, 2, 0));
    r.add_field("Account Id", string_ref(shared_.settings().accountId));
  }
  return doc;
}

void Contacts::presenceWatcherChanged(const string& accountId, const string& uri) {
  if (accountId != string_ref(shared_.settings().accountId)) return;
  logWatcher("", uri, "");
  PresenceStore* p = link_.linked();
  PresenceStore::Watcher watcher;
  Jid jid;
  const char* reason = nullptr;
  if (!p || !p->findWatcher(accountId, uri, watcher)) reason = "The watcher was not found in the current presence object.";
  else if (!hasXmppScheme(uri)) reason = "The watcher's URI doesn't start with 'xmpp:' scheme.";
  else if (jid.parse(string_ref(uri).skip(5)), jid.empty()) reason = "The watcher's URI is empty.";
  else if (!jid.resource.empty()) reason = "The watchers's URI is not bare JID.";
  if (reason) {
    logWatcher("\nWarning: watcher change ignored.", uri, reason);
    return;
  }
  const string bare = jid.toString(string_ref());
  kivo::auto_ptr<tree>* request = pending_.find(bare);
  if (!request) return;
  if (watcher.status != PresenceStore::Watcher::Allowed && watcher.status != PresenceStore::Watcher::Refused) return;
  const string id(attrOf(*(*request), "id"));
  pending_.erase(bare);
  ++version_;
  sendSubscription(bare, watcher.status == PresenceStore::Watcher::Allowed ? "subscribed" : "unsubscribed", id);
}

void Contacts::presenceMyPresenceChanged() {
  PresenceStore* p = link_.linked();
  if (!p) return;
  const int32_t status = p->basicStatus(shared_.settings().accountId) == 0 ? Open : Closed;
  if (status != serviceStatus_) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logTag()); r.entry) {
      r.append_message("Xmpp::Contacts::presenceMyPresenceChanged\nService status changed.");
      r.add_field("Account Id", string_ref(shared_.settings().accountId));
      string text(status == Open ? "open" : "closed");
      text.append(serviceStatus_ == Open ? " (was open)" : " (was closed)");
      r.add_field("Current Service Status", string_ref(text));
    }
    if (status == Closed) {
      doReset();
    } else {
      serviceStatus_ = Open;
      roster_.state = Roster::Requested;
      shared_.sendIq(kivo::auto_ptr<Iq>(new IqGetRoster(*this)));
    }
  } else if (status == Open) {
    sendPresence();
  }
}

void Contacts::sendPresence() {
  tree presence("presence");
  if (PresenceStore* p = link_.linked()) {
    kivo::array<int32_t> mine;
    p->currentActivities(mine);
    const string note = p->note();
    const ShowRow* row = nullptr;
    for (const ShowRow& r : ShowTable) {
      for (int32_t a : mine)
        if (a == int32_t(r.activity)) row = &r;
      if (row) break;
    }
    if (row) presence.add("show", string_ref(row->show));
    const string_ref status = !note.empty() ? string_ref(note) : string_ref(row ? row->label : "");
    if (!status.empty()) presence.add("status", status);
  }
  tree& caps = presence.add("c");
  caps.attributes.set("xmlns", string_ref(CapsNamespace));
  caps.attributes.set("node", string_ref(CapsNode));
  caps.attributes.set("ver", string_ref("1.1"));
  caps.attributes.set("ext", string_ref("voice-v1 video-v1"));
  shared_.sendStanza(presence);
}

void Contacts::handDocumentsTo(PresenceStore& p) {
  const string& account = shared_.settings().accountId;
  for (const auto& contact : presences_) p.storeEntityPresence(account, makePresenceDocument(contact.key, contact.value));
  if (!pending_.empty()) p.processDocument(account, WatcherInfoType, makePendingWatcherInfo(version_));
  if (roster_.state == Roster::Loaded) {
    p.processDocument(account, ResourceListsType, makeResourceLists());
    log("Xmpp::Contacts::setPresence", "\nResource lists added to the new presence object.");
  }
}

void Contacts::setPresence(PresenceStore* presence) {
  PresenceStore* old = link_.linked();
  if (presence == old) return;
  log("Xmpp::Contacts::setPresence", "\nPresence object changing.");
  if (old) {
    link_.link(nullptr);
    old->processDocument(shared_.settings().accountId, ResourceListsType, {});
    log("Xmpp::Contacts::setPresence", "\nResource lists removed from current presence object.");
  }
  if (presence) {
    // Everything is handed over before the link is made: none of it comes
    // back through our own callbacks.
    handDocumentsTo(*presence);
    link_.link(presence);
  }
  log("Xmpp::Contacts::setPresence", "\nPresence object changed.");
}

bool Contacts::findCapableResource(Jid& result, const Jid& contact, string_ref token) const {
  const Stanzas* list = presences_.find(contact.toString(string_ref()));
  if (!list) return false;
  for (const auto& stanza : *list) {
    const tree* caps = stanza->find("jabber-caps:c");
    if (!caps) continue;
    const string_ref ext = attrOf(*caps, "ext");
    const bool match = token.empty() ? !ext.empty() : ext.find(token) != kivo::npos;
    if (!match) continue;
    result.assign(attrOf(*stanza, "from"));
    return true;
  }
  return false;
}

}  // namespace Xmpp
