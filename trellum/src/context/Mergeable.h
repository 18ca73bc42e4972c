#pragma once
// Settings trees written by several origins (defaults, provisioning,
// external provisioning, the user's changes, the engine): each child
// element of the root remembers its origin in "source" and "priority", and
// optionally a "generation" that overrides priorities and an "operation"
// ("subnode-union": combine child elements instead of replacing them).
// Merging decides, element by element, which origin wins.
//
// Received trees cannot claim more than their origin: tagging caps a
// received "priority" at the origin's own, and external provisioning
// input loses any "generation" it carries.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Softphone::Mergeable {

struct Source {
  kivo::string name;
  int32_t priority = 0;

  static Source legacy() { return {"legacy", 1}; }
  static Source addonInit() { return {"addonInit", 5}; }
  static Source provisioning() { return {"provisioning", 10}; }
  static Source extProv() { return {"extProv", 20}; }
  static Source gui() { return {"gui", 40}; }
  static Source system() { return {"system", 100}; }
  static Source defaultSource() { return {"default", 0}; }
};

namespace Filter {
class Base {
 public:
  virtual ~Base();
  virtual Base* clone() const = 0;
  virtual bool accept(const kivo::xml::tree& element) const = 0;
};
class AllAllowed final : public Base {
 public:
  Base* clone() const override { return new AllAllowed(); }
  bool accept(const kivo::xml::tree&) const override { return true; }
};
}  // namespace Filter

// The number an attribute reads as: a whole signed 32-bit decimal, else 0.
int32_t numberOf(const kivo::xml::tree& element, kivo::string_ref attribute);

// Sets "source" and "priority" where absent; a received priority above the
// origin's is lowered to it; external provisioning input loses "generation".
kivo::xml::tree& tagSource(kivo::xml::tree& element, const Source& source);
// A copy of the root (name, attributes) with tagged copies of its children.
kivo::xml::tree makeTagged(const kivo::xml::tree& tree, const Source& source);

// Merges one element into the target's children; false when nothing changed.
bool merge(kivo::xml::tree& target, const kivo::xml::tree& element, const Filter::Base& filter);
// merge() of every child of the source, in order.
void mergeChildren(kivo::xml::tree& target, const kivo::xml::tree& source, const Filter::Base& filter);
bool mergeValue(kivo::xml::tree& target, kivo::string_ref name, kivo::string_ref value, const Source& source,
                const Filter::Base& filter);
// A tagged copy of the element, merged.
bool mergeNode(kivo::xml::tree& target, const kivo::xml::tree& element, const Source& source,
               const Filter::Base& filter);
// Removes the accepted children of that name whose priority is not above
// the origin's.
void removeValue(kivo::xml::tree& target, kivo::string_ref name, const Source& source, const Filter::Base& filter);
// The child of the element's name takes the element's text, attributes and
// children but keeps its origin (and a non-empty generation); without such
// a child a tagged copy is appended.
void overwrite(kivo::xml::tree& target, const kivo::xml::tree& element, const Source& source);
// The origin of a child, or the default when there is no such child.
Source sourceOf(const kivo::xml::tree& tree, kivo::string_ref name, const Source& fallback);

// A field check: the field's element (the shared empty element when
// absent), the whole tree, and the message to fill in on failure.
using Validator = kivo::callback<bool(const kivo::xml::tree& field, const kivo::xml::tree& whole, kivo::string& message)>;
struct ValidationError {
  kivo::string field;
  kivo::string message;
};
struct FieldValidator {
  kivo::string field;
  Validator check;
};
// Runs the checks in order; the first failure names its field and stops.
bool validate(const kivo::xml::tree& tree, kivo::array_const_ref<FieldValidator> fields, ValidationError& error);

// The text of a child in the user's language: among its "value" children
// the first whose "lang" is the current tag, the tag before its first "-",
// the fallback tag, the fallback before its first "_"; else the first
// without "lang"; else the child's own text.
kivo::string localizedValue(const kivo::xml::tree& tree, kivo::string_ref name, kivo::string_ref currentTag,
                            kivo::string_ref fallbackTag);

// The root's "id" attribute (empty when absent).
kivo::string_ref getId(const kivo::xml::tree& tree);
void setId(kivo::xml::tree& tree, kivo::string_ref id);

// Above this many children, lookups by name go through an index built for
// the merge (the results are the same as the linear walk's).
inline constexpr int32_t index_threshold = 32;

}  // namespace Softphone::Mergeable
