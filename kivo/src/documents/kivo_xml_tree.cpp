#include "kivo_xml_tree.h"

#include <cstdio>
#include <new>

#include "kivo_convert.h"

namespace kivo::xml {


// ---------------------------------------------------------------- attribute

bool attribute::to_int(int32_t& out) const { return convert::parse_int32(out, value.ref()); }

void attribute::set(uint16_t v) { set(static_cast<uint64_t>(v)); }
void attribute::set(int32_t v) { set(static_cast<int64_t>(v)); }
void attribute::set(uint32_t v) { set(static_cast<uint64_t>(v)); }
void attribute::set(int64_t v) {
  auto t = convert::int64_to_text(v);
  value = intern(t.ref());
}
void attribute::set(uint64_t v) {
  auto t = convert::uint64_to_text(v);
  value = intern(t.ref());
}
void attribute::set(float v) {
  auto t = convert::double_to_text(static_cast<double>(v));
  value = intern(t.ref());
}

// --------------------------------------------------------------- attributes

attributes::attributes(const attributes& o) {
  list_.reserve(o.list_.size());
  for (const auto& a : o.list_) list_.push_back(auto_ptr<attribute>(new attribute(a->name, a->value)));
}

attributes& attributes::operator=(const attributes& o) {
  if (this != &o) {
    attributes copy(o);
    list_.swap(copy.list_);
  }
  return *this;
}

int32_t attributes::find_index(string_ref name) const noexcept {
  const int32_t n = list_.size();
  for (int32_t i = 0; i < n; ++i)
    if (list_[i]->name.ref() == name) return i;
  return n;
}

attribute& attributes::operator[](string_ref name) {
  const int32_t i = find_index(name);
  if (i < list_.size()) return *list_[i];
  return append(intern(name), stable_string());
}

const attribute& attributes::operator[](string_ref name) const {
  const int32_t i = find_index(name);
  return i < list_.size() ? *list_[i] : empty_record();
}

attribute& attributes::set(string_ref name, stable_string value) {
  attribute& a = (*this)[name];
  a.value = static_cast<stable_string&&>(value);
  return a;
}

attribute& attributes::set(string_ref name, string_ref value) { return set(name, intern(value)); }

attribute& attributes::append(stable_string name, stable_string value) {
  auto_ptr<attribute> a(new attribute(static_cast<stable_string&&>(name), static_cast<stable_string&&>(value)));
  return *list_.push_back(static_cast<auto_ptr<attribute>&&>(a));
}

void attributes::remove(int32_t index) { list_.erase(index); }

const attribute& attributes::empty_record() {
  static const attribute record;
  return record;
}

// --------------------------------------------------------------------- tree

tree::tree(string_ref n) : name(intern(n)) {}
tree::tree(string_ref n, string_ref d) : name(intern(n)), data(intern(d)) {}

auto_ptr<tree> tree::make(string_ref n) { return auto_ptr<tree>(new tree(intern(n))); }

void tree::swap(tree& o) noexcept {
  name.swap(o.name);
  data.swap(o.data);
  children.swap(o.children);
  attributes.swap(o.attributes);
}

tree::tree(tree&& o) noexcept
    : name(static_cast<stable_string&&>(o.name)),
      data(static_cast<stable_string&&>(o.data)),
      children(static_cast<array<auto_ptr<tree>>&&>(o.children)),
      attributes(static_cast<xml::attributes&&>(o.attributes)) {}

tree::tree(const tree& o) : name(o.name), data(o.data), attributes(o.attributes) {
  children.reserve(o.children.size());
  for (const auto& c : o.children) children.push_back(auto_ptr<tree>(new tree(*c)));
}

tree& tree::operator=(tree&& o) noexcept {
  if (this != &o) {
    name.swap(o.name);
    data.swap(o.data);
    children.swap(o.children);
    attributes.swap(o.attributes);
  }
  return *this;
}

tree& tree::operator=(const tree& o) {
  if (this != &o) {
    tree copy(o);
    *this = static_cast<tree&&>(copy);
  }
  return *this;
}

tree::~tree() {
  attributes.clear();
  if (children.empty()) return;
  // Detach the whole subtree into a work list so that no destructor runs on
  // a node that still has children: destruction depth stays one.
  array<tree*> pending;
  for (int32_t i = children.size() - 1; i >= 0; --i) pending.push_back(children[i].release());
  children.clear();
  while (!pending.empty()) {
    tree* t = pending.back();
    pending.pop_back();
    for (int32_t i = t->children.size() - 1; i >= 0; --i) pending.push_back(t->children[i].release());
    t->children.clear();
    delete t;
  }
}

const tree& tree::empty() {
  static const tree node;
  return node;
}

tree& tree::add() { return *children.push_back(auto_ptr<tree>(new tree())); }
tree& tree::add(stable_string n) { return *children.push_back(auto_ptr<tree>(new tree(static_cast<stable_string&&>(n)))); }
tree& tree::add(string_ref n) { return add(intern(n)); }
tree& tree::add(stable_string n, stable_string d) {
  return *children.push_back(auto_ptr<tree>(new tree(static_cast<stable_string&&>(n), static_cast<stable_string&&>(d))));
}
tree& tree::add(string_ref n, string_ref d) { return add(intern(n), intern(d)); }
tree* tree::add(auto_ptr<tree> node) { return children.push_back(static_cast<auto_ptr<tree>&&>(node)).get(); }
tree& tree::add(const tree& node) { return *children.push_back(auto_ptr<tree>(new tree(node))); }
tree& tree::add(tree&& node) {
  auto_ptr<tree> fresh(new tree());
  *fresh = static_cast<tree&&>(node);
  return *children.push_back(static_cast<auto_ptr<tree>&&>(fresh));
}

tree& tree::insert(int32_t index, stable_string n) {
  return *children.insert(index, auto_ptr<tree>(new tree(static_cast<stable_string&&>(n))));
}
tree& tree::insert(int32_t index, string_ref n) { return insert(index, intern(n)); }
tree& tree::insert(int32_t index, const tree& node) { return *children.insert(index, auto_ptr<tree>(new tree(node))); }
tree* tree::insert(int32_t index, auto_ptr<tree> node) {
  return children.insert(index, static_cast<auto_ptr<tree>&&>(node)).get();
}

auto_ptr<tree> tree::remove(int32_t index) {
  auto_ptr<tree> out(children[index].release());
  children.erase(index);
  return out;
}

void tree::clear() noexcept {
  while (!children.empty()) {
    auto_ptr<tree> last(children.back().release());
    children.pop_back();
  }
}

int32_t tree::remove_all(string_ref n) {
  const int32_t count = children.size();
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (children[i]->name.ref() == n) continue;
    if (kept != i) children[kept] = static_cast<auto_ptr<tree>&&>(children[i]);
    ++kept;
  }
  // Destroy the surplus at the tail from the last slot backwards.
  for (int32_t i = count - 1; i >= kept; --i) children[i].reset();
  for (int32_t i = count - 1; i >= kept; --i) children.pop_back();
  return count - kept;
}

void tree::move_child(int32_t target, int32_t source) {
  if (target == source) return;
  auto_ptr<tree> c = remove(source);
  children.insert(target, static_cast<auto_ptr<tree>&&>(c));
}

int32_t tree::find_index(string_ref n, int32_t after) const noexcept {
  const int32_t count = children.size();
  for (int32_t i = after < 0 ? 0 : after + 1; i < count; ++i)
    if (children[i]->name.ref() == n) return i;
  return -1;
}

tree* tree::find(string_ref n) noexcept {
  const int32_t i = find_index(n);
  return i < 0 ? nullptr : children[i].get();
}
const tree* tree::find(string_ref n) const noexcept { return const_cast<tree*>(this)->find(n); }

tree* tree::find(string_ref n1, string_ref n2) noexcept {
  tree* a = find(n1);
  return a ? a->find(n2) : nullptr;
}
const tree* tree::find(string_ref n1, string_ref n2) const noexcept { return const_cast<tree*>(this)->find(n1, n2); }

tree* tree::find(string_ref n1, string_ref n2, string_ref n3) noexcept {
  tree* a = find(n1, n2);
  return a ? a->find(n3) : nullptr;
}
const tree* tree::find(string_ref n1, string_ref n2, string_ref n3) const noexcept {
  return const_cast<tree*>(this)->find(n1, n2, n3);
}

tree* tree::find_by_attribute(string_ref n, string_ref an, string_ref av) noexcept {
  for (auto& c : children) {
    if (c->name.ref() != n) continue;
    const int32_t i = c->attributes.find_index(an);
    if (i < c->attributes.size() && c->attributes.at(i).value.ref() == av) return c.get();
  }
  return nullptr;
}
const tree* tree::find_by_attribute(string_ref n, string_ref an, string_ref av) const noexcept {
  return const_cast<tree*>(this)->find_by_attribute(n, an, av);
}

tree& tree::operator[](string_ref n) {
  const int32_t i = find_index(n);
  return i >= 0 ? *children[i] : add(n);
}

const tree& tree::operator[](string_ref n) const noexcept {
  const int32_t i = find_index(n);
  return i >= 0 ? *children[i] : empty();
}

void tree::merge(const tree& source) {
  if (source.children.empty()) {
    data = source.data;
  } else {
    for (const auto& sc : source.children) {
      const int32_t i = find_index(sc->name.ref());
      tree& target = i >= 0 ? *children[i] : add(sc->name);
      target.merge(*sc);
    }
  }
  for (const auto& a : source.attributes.list()) attributes[a->name.ref()].value = a->value;
}

bool tree::equals(const tree& o) const noexcept {
  if (this == &o) return true;
  if (name.ref() != o.name.ref() || data.ref() != o.data.ref()) return false;
  if (children.size() != o.children.size() || attributes.size() != o.attributes.size()) return false;
  for (int32_t i = 0; i < attributes.size(); ++i) {
    const attribute& x = attributes.at(i);
    const attribute& y = o.attributes.at(i);
    if (x.name.ref() != y.name.ref() || x.value.ref() != y.value.ref()) return false;
  }
  for (int32_t i = 0; i < children.size(); ++i)
    if (!children[i]->equals(*o.children[i])) return false;
  return true;
}

}  // namespace kivo::xml
