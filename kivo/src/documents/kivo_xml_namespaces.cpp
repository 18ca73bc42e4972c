// The two namespace rewrites of parsed trees: normalisation (every element
// that has a known namespace loses its prefix and declares its namespace as
// the default where it changes) and prefix canonicalisation (every name in a
// namespace uses the caller's preferred prefix).
#include "kivo_xml_parser.h"

namespace kivo::xml {

namespace {

bool is_declaration(string_ref name) noexcept {
  return name == string_ref("xmlns") || name.starts_with(string_ref("xmlns:"));
}

// The prefix of a name: the text before its last ':', empty when there is
// none or the ':' comes first.
string_ref prefix_of(string_ref name) noexcept {
  int32_t i = name.count() - 1;
  while (i >= 0 && name[i] != ':') --i;
  return i <= 0 ? string_ref() : name.first(i);
}

// In-scope declarations of the ancestors and the node, innermost last.
class scope_chain {
 public:
  // Adds the node's own declarations; returns the mark to pop back to.
  int32_t push(const tree& node) {
    const int32_t mark = entries_.size();
    for (const auto& a : node.attributes.list()) {
      const string_ref n = a->name.ref();
      if (n == string_ref("xmlns"))
        entries_.push_back(entry{stable_string(), a->value});
      else if (n.starts_with(string_ref("xmlns:")))
        entries_.push_back(entry{intern(n.skip(6)), a->value});
    }
    return mark;
  }
  void pop(int32_t mark) {
    while (entries_.size() > mark) entries_.pop_back();
  }
  // The URI of a prefix, or null when it is not declared. A default
  // namespace undeclared with xmlns="" does not resolve.
  const stable_string* resolve(string_ref prefix) const noexcept {
    for (int32_t i = entries_.size() - 1; i >= 0; --i)
      if (entries_[i].prefix.ref() == prefix) return entries_[i].uri.empty() ? nullptr : &entries_[i].uri;
    return nullptr;
  }

 private:
  struct entry {
    stable_string prefix;
    stable_string uri;
  };
  array<entry> entries_;
};

void normalize(tree& node, scope_chain& scopes, const stable_string& inherited) {
  const int32_t mark = scopes.push(node);
  const string_ref name = node.name.ref();
  const string_ref prefix = prefix_of(name);
  const stable_string* resolved = scopes.resolve(prefix);
  if (!resolved) {
    // An unprefixed element outside any namespace: when the rewritten
    // parent put a default namespace in force, undeclare it here so the
    // element stays outside.
    stable_string none;
    const bool unqualified = name.find(':') == npos || name.find(':') == 0;
    if (unqualified && prefix.empty() && !inherited.empty()) {
      node.attributes.set(string_ref("xmlns"), stable_string());
      for (auto& c : node.children) normalize(*c, scopes, none);
    } else {
      for (auto& c : node.children) normalize(*c, scopes, inherited);
    }
    scopes.pop(mark);
    return;
  }
  const stable_string uri = *resolved;
  const int32_t colon = name.find(':');
  if (colon != npos && colon > 0) {
    int32_t last = name.count() - 1;
    while (name[last] != ':') --last;
    node.name = intern(name.skip(last + 1));
  }
  // Drop every declaration, then collect the ones still needed, by URI.
  const auto& list = node.attributes.list();
  for (int32_t i = list.size() - 1; i >= 0; --i)
    if (is_declaration(list[i]->name.ref())) node.attributes.remove(i);
  // Needed declarations by prefix ("" for the default namespace), written
  // in URI order.
  string_map needed;
  if (uri.ref() != inherited.ref()) needed.set(string(), string(uri.ref()));
  for (const auto& a : list) {
    // Unprefixed attributes are in no namespace. A prefixed one keeps its
    // prefix, so its declaration must stay in force here: the ancestor that
    // declared it may have lost the declaration to the rewrite.
    const string_ref p = prefix_of(a->name.ref());
    if (p.empty() || needed.find(p)) continue;
    if (const stable_string* v = scopes.resolve(p)) needed.set(string(p), string(v->ref()));
  }
  array<const map_entry<string, string>*> order;
  for (const auto& d : needed) order.push_back(&d);
  for (int32_t i = 1; i < order.size(); ++i)
    for (int32_t j = i; j > 0 && compare(order[j]->value.ref(), order[j - 1]->value.ref()) < 0; --j) {
      auto* t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  for (const auto* d : order) {
    if (d->key.empty()) {
      node.attributes.set(string_ref("xmlns"), intern(d->value.ref()));
    } else {
      string n("xmlns:");
      n.append(d->key.ref());
      node.attributes.set(n.ref(), intern(d->value.ref()));
    }
  }
  for (auto& c : node.children) normalize(*c, scopes, uri);
  scopes.pop(mark);
}

// The rewritten form of a prefixed or unprefixed name, or false to keep it.
bool canonical_name(string_ref name, bool is_element, const scope_chain& scopes, const string_map& preferred,
                    string& out) {
  const int32_t colon = [&] {
    int32_t i = name.count() - 1;
    while (i >= 0 && name[i] != ':') --i;
    return i < 0 ? npos : i;
  }();
  if (colon == 0) return false;
  string_ref local = name;
  const stable_string* uri;
  if (colon != npos) {
    uri = scopes.resolve(name.first(colon));
    local = name.skip(colon + 1);
  } else {
    if (!is_element) return false;
    uri = scopes.resolve(string_ref());
  }
  if (!uri) return false;
  const string* p = preferred.find(uri->ref());
  out.clear();
  if (p && p->empty()) {
    if (colon == npos) return false;
    out.append(local);
    return true;
  }
  out.append(p ? p->ref() : uri->ref());
  out.append(':');
  out.append(local);
  return true;
}

void canonicalize(tree& node, scope_chain& scopes, const string_map& preferred) {
  const int32_t mark = scopes.push(node);
  string rewritten;
  if (canonical_name(node.name.ref(), true, scopes, preferred, rewritten)) node.name = intern(rewritten.ref());
  struct declaration {
    stable_string name;
    stable_string uri;
  };
  array<declaration> remembered;  // in reverse order of their originals
  const auto& list = node.attributes.list();
  for (int32_t i = list.size() - 1; i >= 0; --i) {
    attribute& a = node.attributes.at(i);
    const string_ref n = a.name.ref();
    if (is_declaration(n)) {
      const stable_string value = a.value;
      node.attributes.remove(i);
      const string* p = preferred.find(value.ref());
      if (!p) continue;
      string decl("xmlns");
      if (!p->empty()) {
        decl.append(':');
        decl.append(p->ref());
      }
      bool seen = false;
      for (const auto& r : remembered) seen = seen || r.name.ref() == decl.ref();
      if (!seen) remembered.push_back(declaration{intern(decl.ref()), value});
      continue;
    }
    if (canonical_name(n, false, scopes, preferred, rewritten)) a.name = intern(rewritten.ref());
  }
  for (int32_t i = remembered.size() - 1; i >= 0; --i) node.attributes.set(remembered[i].name.ref(), remembered[i].uri);
  for (auto& c : node.children) canonicalize(*c, scopes, preferred);
  scopes.pop(mark);
}

}  // namespace

void normalize_namespaces(tree& root) {
  scope_chain scopes;
  normalize(root, scopes, stable_string());
}

void canonicalize_prefixes(tree& root, const string_map& preferred) {
  scope_chain scopes;
  canonicalize(root, scopes, preferred);
}

}  // namespace kivo::xml
