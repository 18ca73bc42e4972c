#include "Broadsoft_Xsi_Blf.h"

#include "Broadsoft_Xsi_Namespaces.h"
#include "kivo_str.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace Broadsoft::Xsi {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

int compareIgnoringCase(string_ref a, string_ref b) noexcept { return kivo::str::compare_ignoring_case(a, b); }

int32_t lastAt(string_ref id) noexcept {
  for (int32_t i = id.count(); i-- > 0;)
    if (id[i] == '@') return i;
  return -1;
}

bool sameName(string_ref a, string_ref b) noexcept { return compareIgnoringCase(a, b) == 0; }

// The index of the first id not below the given one, in user-id order.
template <class T, class IdOf>
int32_t placeOf(const kivo::array<T>& list, string_ref id, IdOf idOf) {
  int32_t lo = 0, hi = list.size();
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (Blf::compareUserIds(idOf(list[mid]), id) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

string_ref idOfUser(const Blf::User& u) { return u.userId.ref(); }
string_ref idOfText(const string& s) { return s.ref(); }

template <class T, class IdOf>
bool containsId(const kivo::array<T>& list, string_ref id, IdOf idOf) {
  const int32_t at = placeOf(list, id, idOf);
  return at < list.size() && Blf::compareUserIds(idOf(list[at]), id) == 0;
}

template <class T, class IdOf>
void eraseId(kivo::array<T>& list, string_ref id, IdOf idOf) {
  const int32_t at = placeOf(list, id, idOf);
  if (at < list.size() && Blf::compareUserIds(idOf(list[at]), id) == 0) list.erase(at);
}

void insertId(kivo::array<string>& set, string_ref id) {
  const int32_t at = placeOf(set, id, idOfText);
  if (at < set.size() && Blf::compareUserIds(set[at].ref(), id) == 0) return;
  set.insert(at, string(id));
}

// Inserts a user at its place unless one with an equal id is there.
void insertUser(Blf::Users& users, Blf::User&& user) {
  const int32_t at = placeOf(users, user.userId.ref(), idOfUser);
  if (at < users.size() && Blf::compareUserIds(users[at].userId.ref(), user.userId.ref()) == 0) return;
  users.insert(at, static_cast<Blf::User&&>(user));
}

// The name and text of every child; "additionalDetails" contributes its own
// children the same way. A repeated name keeps its place and first spelling.
void collectDetails(const tree& element, kivo::array<Blf::Detail>& details) {
  for (int32_t i = 0; i < element.child_count(); ++i) {
    const tree& c = element.child(i);
    if (c.name.ref() == string_ref("additionalDetails")) {
      collectDetails(c, details);
      continue;
    }
    bool replaced = false;
    for (Blf::Detail& d : details)
      if (sameName(d.name.ref(), c.name.ref())) {
        d.value = c.data;
        replaced = true;
        break;
      }
    if (!replaced) details.push_back(Blf::Detail{c.name, c.data});
  }
}

bool statusOk(const Hidden::Action& a) { return a.succeeded(); }

// The body's root when the action succeeded and the root has that name.
bool readDocument(const Hidden::Action* a, tree& root, string_ref rootName) {
  return a && statusOk(*a) && kivo::xml::parse(root, kivo::as_text(a->responseBody.ref())) &&
         root.name.ref() == rootName;
}

}  // namespace

int Blf::compareUserIds(string_ref a, string_ref b) noexcept {
  const int32_t atA = lastAt(a);
  const int32_t atB = lastAt(b);
  if (atA < 0 || atB < 0) return compareIgnoringCase(atA < 0 ? a : a.first(atA), atB < 0 ? b : b.first(atB));
  return compareIgnoringCase(a, b);
}

Blf::Users Blf::readUsers(const tree& element) {
  Users users;
  for (int32_t i = 0; i < element.child_count(); ++i) {
    const tree& c = element.child(i);
    if (c.name.ref() != string_ref("userDetails")) continue;
    const tree& id = c["userId"];
    if (id.data.empty()) continue;
    User u;
    u.userId.assign(id.data.ref());
    collectDetails(c, u.details);
    insertUser(users, static_cast<User&&>(u));
  }
  return users;
}

bool Blf::equalUsers(const Users& a, const Users& b) noexcept {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i) {
    if (a[i].userId != b[i].userId || a[i].details.size() != b[i].details.size()) return false;
    for (int32_t j = 0; j < a[i].details.size(); ++j)
      if (!sameName(a[i].details[j].name.ref(), b[i].details[j].name.ref()) ||
          a[i].details[j].value.ref() != b[i].details[j].value.ref())
        return false;
  }
  return true;
}

string_ref Blf::extension(const User& user) noexcept {
  for (const Detail& d : user.details)
    if (sameName(d.name.ref(), "extension")) return d.value.ref();
  return string_ref();
}

int32_t Blf::findByExtension(const Users& users, string_ref ext) noexcept {
  for (int32_t i = 0; i < users.size(); ++i)
    if (compareIgnoringCase(extension(users[i]), ext) == 0) return i;
  return users.size();
}

// ---------------------------------------------------------------- life

Blf::Blf(const Hidden::SharedRef& shared)
    : shared_(shared),
      stateNotification_(shared->getMessageSource().route()),
      availableUsersNotification_(shared->getMessageSource().route()),
      monitoredUsersNotification_(shared->getMessageSource().route()),
      syncTrigger_(shared->getMessageSource().route()) {}

Blf::~Blf() {
  request_.reset();
  syncTrigger_.reset();
}

void Blf::setState(State s) {
  if (s == state_) return;
  state_ = s;
  stateNotification_.post();
  if (s == Failed) {
    request_.reset();
    syncTrigger_.reset();
  }
}

void Blf::start() {
  if (state_ != Idle) return;
  setState(Loading);
  if (shared_->settings().readAvailableUsers)
    startAvailableUsersRead();
  else
    startListRead();
}

void Blf::stop() {
  request_.reset();
  syncTrigger_.reset();
  pendingRemovals_.clear();
  pendingAdditions_.clear();
  monitoredUsersNotification_.reset();
  monitoredUsers_.clear();
  listUri_.clear();
  availableUsersNotification_.reset();
  availableUsers_.clear();
  stateNotification_.reset();
  state_ = Idle;
}

void Blf::queue(const char* method, string_ref suffix, string body, void (Blf::*done)(kivo::auto_ptr<Hidden::Action>)) {
  kivo::auto_ptr<Hidden::Action> action(new Hidden::Action);
  action->method.assign(string_ref(method));
  action->path = shared_->userPath(suffix);
  action->body.assign(kivo::as_bytes(body.ref()));
  request_ = shared_->queueAction(std::move(action), Hidden::Shared::Completion(this, done));
  if (!request_) setState(Failed);
}

void Blf::startAvailableUsersRead() {
  queue("GET", "/services/BusyLampField/AvailableUsers", string(), &Blf::onAvailableUsersRead);
}

void Blf::startListRead() { queue("GET", "/services/BusyLampField", string(), &Blf::onListRead); }

void Blf::startListWrite() {
  tree document(string_ref("BusyLampField"));
  document.attributes.set("xmlns", string_ref(xsiNamespace));
  document.attributes.set("xmlns:xsi", string_ref(xmlSchemaInstanceNamespace));
  if (!listUri_.empty()) document.add(string_ref("listURI"), listUri_.ref());
  tree& list = document.add(string_ref("monitoredUserList"));
  for (const User& u : monitoredUsers_) list.add(string_ref("userDetails")).add(string_ref("userId"), u.userId.ref());
  queue("PUT", "/services/BusyLampField", tree::to_string(document, 2, 0), &Blf::onListWritten);
}

void Blf::installSyncTrigger() {
  syncTrigger_.set(kivo::make_fun_message(KIVO_HERE, [this] { startListRead(); }));
}

void Blf::onAvailableUsersRead(kivo::auto_ptr<Hidden::Action> action) {
  request_.reset();
  tree root;
  if (!readDocument(action.get(), root, "AvailableUsers")) {
    setState(Failed);
    return;
  }
  Users users = readUsers(root);
  if (!equalUsers(users, availableUsers_)) {
    availableUsers_ = static_cast<Users&&>(users);
    availableUsersNotification_.post();
  }
  if (shared_->settings().readAvailableUsers) startListRead();
}

void Blf::onListRead(kivo::auto_ptr<Hidden::Action> action) {
  request_.reset();
  tree root;
  if (!readDocument(action.get(), root, "BusyLampField")) {
    setState(Failed);
    return;
  }
  listUri_.assign(root["listURI"].data.ref());
  Users users = readUsers(root["monitoredUserList"]);
  for (const string& id : pendingRemovals_) eraseId(users, id.ref(), idOfUser);
  for (const string& id : pendingAdditions_) {
    User u;
    u.userId = id;
    insertUser(users, static_cast<User&&>(u));
  }
  if (!equalUsers(users, monitoredUsers_)) {
    monitoredUsers_ = static_cast<Users&&>(users);
    monitoredUsersNotification_.post();
  }
  setState(Ready);
  if (!pendingAdditions_.empty() || !pendingRemovals_.empty()) {
    pendingAdditions_.clear();
    pendingRemovals_.clear();
    startListWrite();
  } else {
    installSyncTrigger();
  }
}

void Blf::onListWritten(kivo::auto_ptr<Hidden::Action> action) {
  request_.reset();
  if (!action || !statusOk(*action)) {
    setState(Failed);
    return;
  }
  bool unread = false;
  for (const User& u : monitoredUsers_) unread = unread || u.details.empty();
  if (!pendingAdditions_.empty() || !pendingRemovals_.empty() || unread)
    startListRead();
  else
    installSyncTrigger();
}

void Blf::addUsers(const kivo::array<string>& ids) {
  for (int32_t i = ids.size(); i-- > 0;) {
    const string_ref id = ids[i].ref();
    if (!containsId(monitoredUsers_, id, idOfUser)) {
      User u;
      u.userId.assign(id);
      insertUser(monitoredUsers_, static_cast<User&&>(u));
    }
    eraseId(pendingRemovals_, id, idOfText);
    insertId(pendingAdditions_, id);
  }
  if (ids.empty()) return;
  monitoredUsersNotification_.post();
  syncTrigger_.post();
}

void Blf::removeUsers(const kivo::array<string>& ids) {
  for (int32_t i = ids.size(); i-- > 0;) {
    const string_ref id = ids[i].ref();
    eraseId(monitoredUsers_, id, idOfUser);
    eraseId(pendingAdditions_, id, idOfText);
    insertId(pendingRemovals_, id);
  }
  if (ids.empty()) return;
  monitoredUsersNotification_.post();
  syncTrigger_.post();
}

}  // namespace Broadsoft::Xsi
