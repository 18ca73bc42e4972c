#include "Mergeable.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kivo_convert.h"
#include "kivo_format.h"

namespace Softphone::Mergeable {

Filter::Base::~Base() = default;

namespace {

bool has_attribute(const kivo::xml::tree& t, kivo::string_ref name) {
  return t.attributes.find_index(name) < t.attributes.size();
}

kivo::string_ref attribute(const kivo::xml::tree& t, kivo::string_ref name) { return t.attributes[name].value.ref(); }

void remove_attribute(kivo::xml::tree& t, kivo::string_ref name) {
  const int32_t i = t.attributes.find_index(name);
  if (i < t.attributes.size()) t.attributes.remove(i);
}

std::string_view view(kivo::string_ref r) { return std::string_view(r.data(), size_t(r.count())); }

// The first child of each name, for targets with many children. Names of
// children never change during a merge, and children are only appended.
class children_by_name {
 public:
  children_by_name(const kivo::xml::tree& t, bool active) : active_(active) {
    if (!active_) return;
    first_.reserve(size_t(t.child_count()) * 2);
    for (int32_t i = 0; i < t.child_count(); ++i) first_.emplace(view(t.child(i).name.ref()), i);
  }
  kivo::xml::tree* find(kivo::xml::tree& t, kivo::string_ref name) {
    if (!active_) return t.find(name);
    const auto it = first_.find(view(name));
    return it == first_.end() ? nullptr : &t.child(it->second);
  }
  void appended(const kivo::xml::tree& t) {
    if (active_) first_.emplace(view(t.child(t.child_count() - 1).name.ref()), t.child_count() - 1);
  }

 private:
  bool active_;
  std::unordered_map<std::string_view, int32_t> first_;
};

kivo::string_ref identity(const kivo::xml::tree& t, kivo::string_ref key) {
  return key == kivo::string_ref("@") ? t.data.ref() : attribute(t, key);
}

// "subnode-union": children of the element that the existing child lacks
// (by identity) are appended, in order; the others are dropped.
void union_children(kivo::xml::tree& existing, const kivo::xml::tree& element) {
  const kivo::string_ref key = has_attribute(element, "key") ? attribute(element, "key") : kivo::string_ref("@");
  const bool indexed = existing.child_count() + element.child_count() > index_threshold;
  std::unordered_set<std::string> known;
  if (indexed)
    for (int32_t i = 0; i < existing.child_count(); ++i) known.emplace(view(identity(existing.child(i), key)));
  for (int32_t j = 0; j < element.child_count(); ++j) {
    const kivo::xml::tree& c = element.child(j);
    const kivo::string_ref id = identity(c, key);
    bool found = false;
    if (indexed) {
      found = known.count(std::string(view(id))) > 0;
    } else {
      for (int32_t i = 0; i < existing.child_count() && !found; ++i) found = identity(existing.child(i), key) == id;
    }
    if (found) continue;
    existing.add(c);
    if (indexed) known.emplace(view(id));
  }
}

bool merge_into(kivo::xml::tree& target, const kivo::xml::tree& element, const Filter::Base& filter,
                children_by_name& index) {
  if (!filter.accept(element)) return false;
  kivo::xml::tree* existing = index.find(target, element.name.ref());
  if (!existing) {
    target.add(element);
    index.appended(target);
    return true;
  }
  bool generation_win = false;
  if (has_attribute(element, "generation") &&
      (!has_attribute(*existing, "generation") || numberOf(*existing, "generation") < numberOf(element, "generation")))
    generation_win = true;
  if (!generation_win && numberOf(element, "priority") < numberOf(*existing, "priority")) return false;

  existing->data = element.data;
  if (attribute(element, "operation") == kivo::string_ref("subnode-union")) {
    union_children(*existing, element);
  } else {
    existing->clear();
    for (int32_t i = 0; i < element.child_count(); ++i) existing->add(element.child(i));
  }
  existing->attributes.set("priority", attribute(element, "priority"));
  existing->attributes.set("source", attribute(element, "source"));
  if (generation_win) existing->attributes.set("generation", attribute(element, "generation"));
  return true;
}

}  // namespace

int32_t numberOf(const kivo::xml::tree& element, kivo::string_ref name) {
  int32_t v = 0;
  return kivo::convert::parse_int32(v, attribute(element, name)) ? v : 0;
}

kivo::xml::tree& tagSource(kivo::xml::tree& element, const Source& source) {
  if (!has_attribute(element, "source")) element.attributes.set("source", source.name.ref());
  if (!has_attribute(element, "priority") || numberOf(element, "priority") > source.priority) {
    kivo::string p;
    kivo::append_formatted(p, "%{d}", source.priority);
    element.attributes.set("priority", p.ref());
  }
  // A received generation would outrank every origin, the user's included.
  if (source.name == kivo::string_ref("extProv")) remove_attribute(element, "generation");
  return element;
}

kivo::xml::tree makeTagged(const kivo::xml::tree& tree, const Source& source) {
  kivo::xml::tree out(tree.name);
  out.attributes = tree.attributes;
  for (int32_t i = 0; i < tree.child_count(); ++i) tagSource(out.add(tree.child(i)), source);
  return out;
}

bool merge(kivo::xml::tree& target, const kivo::xml::tree& element, const Filter::Base& filter) {
  // One lookup: a walk costs what building an index would.
  children_by_name linear(target, false);
  return merge_into(target, element, filter, linear);
}

void mergeChildren(kivo::xml::tree& target, const kivo::xml::tree& source, const Filter::Base& filter) {
  children_by_name index(target, target.child_count() + source.child_count() > index_threshold);
  for (int32_t i = 0; i < source.child_count(); ++i) merge_into(target, source.child(i), filter, index);
}

bool mergeValue(kivo::xml::tree& target, kivo::string_ref name, kivo::string_ref value, const Source& source,
                const Filter::Base& filter) {
  kivo::xml::tree element(name, value);
  return merge(target, tagSource(element, source), filter);
}

bool mergeNode(kivo::xml::tree& target, const kivo::xml::tree& element, const Source& source,
               const Filter::Base& filter) {
  kivo::xml::tree copy(element);
  return merge(target, tagSource(copy, source), filter);
}

void removeValue(kivo::xml::tree& target, kivo::string_ref name, const Source& source, const Filter::Base& filter) {
  for (int32_t i = target.child_count() - 1; i >= 0; --i) {
    const kivo::xml::tree& c = target.child(i);
    if (c.name.ref() == name && filter.accept(c) && numberOf(c, "priority") <= source.priority) target.remove(i);
  }
}

void overwrite(kivo::xml::tree& target, const kivo::xml::tree& element, const Source& source) {
  kivo::xml::tree* existing = target.find(element.name.ref());
  if (!existing) {
    tagSource(target.add(element), source);
    return;
  }
  const kivo::xml::attributes old = existing->attributes;
  existing->data = element.data;
  existing->attributes = element.attributes;
  existing->clear();
  for (int32_t i = 0; i < element.child_count(); ++i) existing->add(element.child(i));
  for (const char* kept : {"source", "priority"}) {
    const int32_t at = old.find_index(kept);
    if (at < old.size())
      existing->attributes.set(kept, old.at(at).value);
    else
      remove_attribute(*existing, kept);
  }
  const int32_t g = old.find_index("generation");
  if (g < old.size() && !old.at(g).value.empty()) existing->attributes.set("generation", old.at(g).value);
}

Source sourceOf(const kivo::xml::tree& tree, kivo::string_ref name, const Source& fallback) {
  const kivo::xml::tree* c = tree.find(name);
  if (!c) return fallback;
  return Source{kivo::string(attribute(*c, "source")), numberOf(*c, "priority")};
}

bool validate(const kivo::xml::tree& tree, kivo::array_const_ref<FieldValidator> fields, ValidationError& error) {
  for (const FieldValidator& f : fields) {
    const kivo::xml::tree* element = tree.find(f.field);
    kivo::string message;
    if (f.check && !f.check(element ? *element : kivo::xml::tree::empty(), tree, message)) {
      error.field = f.field;
      error.message = static_cast<kivo::string&&>(message);
      return false;
    }
  }
  return true;
}

kivo::string localizedValue(const kivo::xml::tree& tree, kivo::string_ref name, kivo::string_ref currentTag,
                            kivo::string_ref fallbackTag) {
  const kivo::xml::tree& child = tree[name];
  auto cut = [](kivo::string_ref tag, char at) {
    const int32_t i = tag.find(at);
    return i == kivo::npos ? tag : tag.first(i);
  };
  const kivo::string_ref wanted[] = {currentTag, cut(currentTag, '-'), fallbackTag, cut(fallbackTag, '_')};
  for (kivo::string_ref tag : wanted) {
    if (tag.empty()) continue;
    for (int32_t i = 0; i < child.child_count(); ++i) {
      const kivo::xml::tree& v = child.child(i);
      if (v.name.ref() == kivo::string_ref("value") && attribute(v, "lang") == tag) return kivo::string(v.data.ref());
    }
  }
  for (int32_t i = 0; i < child.child_count(); ++i) {
    const kivo::xml::tree& v = child.child(i);
    if (v.name.ref() == kivo::string_ref("value") && attribute(v, "lang").empty()) return kivo::string(v.data.ref());
  }
  return kivo::string(child.data.ref());
}

kivo::string_ref getId(const kivo::xml::tree& tree) { return attribute(tree, "id"); }

void setId(kivo::xml::tree& tree, kivo::string_ref id) { tree.attributes.set("id", id); }

}  // namespace Softphone::Mergeable
