#pragma once
// SIP feature tags (capabilities advertised among Contact parameters): a
// table from tag name to typed values, read from and written to the
// parameters of header nodes, and queried by presence, boolean and token.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network::sip {

struct feature_value {
  enum kind_type : int32_t { token = 1, boolean_kind = 2, string_kind = 3, numeric = 4 };
  enum relation_type : int32_t { less_equal = 1, greater_equal = 2, equal = 3, range = 4 };

  bool positive = true;  // false when written with "!" before it
  int32_t kind = 0;
  string text;           // token as written, or the unescaped string
  bool boolean = false;
  int32_t relation = 0;
  double number = 0;     // compared with, or the lower bound of a range
  double upper = 0;      // upper bound of a range
};

class feature_tags {
 public:
  struct entry {
    stable_string name;  // as first stored, in full ("sip.audio", "g.3gpp.smsip")
    array<feature_value> values;
  };

  // Parses the value text and replaces the tag's values (or inserts the
  // tag); false, and the set unchanged, when the text is not valid.
  bool set(string_ref tag, string_ref value_text);
  const array<feature_value>* find(string_ref tag) const noexcept;
  bool has_value(string_ref tag, string_ref text) const noexcept;
  bool has_boolean(string_ref tag, bool value) const noexcept;
  // Replaces the set by the feature tags among the attributes of the
  // node's `Params` child.
  void read_params(const xml::tree& header);
  // Writes every tag into the node's `Params` child, values quoted.
  void write_params(xml::tree& header) const;
  // Writes every tag as an attribute of the node itself.
  void write_attributes(xml::tree& node, bool quote) const;
  void clear() noexcept { entries_.clear(); }

  const array<entry>& entries() const noexcept { return entries_; }

 private:
  int32_t lower_bound(string_ref tag) const noexcept;
  array<entry> entries_;  // sorted by name, ASCII case ignored
};

}  // namespace kivo::network::sip
