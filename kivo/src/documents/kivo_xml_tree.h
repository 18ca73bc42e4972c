#pragma once
// kivo::xml::tree: the element tree that holds every XML document of the
// system (SIP messages, stanzas, presence, provisioning and settings
// documents). A node has an interned name, one interned text value, owned
// children in document order and owned attribute records in insertion order.
// Names are compared byte for byte; the tree knows nothing of namespaces.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo {
class serializer;
class deserializer;
}

namespace kivo::xml {

struct attribute {
  stable_string name;
  stable_string value;

  attribute() = default;
  attribute(stable_string n, stable_string v) : name(static_cast<stable_string&&>(n)), value(static_cast<stable_string&&>(v)) {}

  // Reads the whole value as a signed 32-bit decimal number; false (output
  // untouched) for any other text.
  bool to_int(int32_t& out) const;
  // Replaces the value with the number's decimal text (a float with six
  // fraction digits).
  void set(uint16_t v);
  void set(int32_t v);
  void set(uint32_t v);
  void set(int64_t v);
  void set(uint64_t v);
  void set(float v);
};

class attributes {
 public:
  attributes() = default;
  attributes(const attributes& o);
  attributes(attributes&&) noexcept = default;
  attributes& operator=(const attributes& o);
  attributes& operator=(attributes&&) noexcept = default;

  int32_t size() const noexcept { return list_.size(); }
  int32_t count() const noexcept { return list_.size(); }
  bool empty() const noexcept { return list_.empty(); }
  attribute& at(int32_t i) noexcept { return *list_[i]; }
  const attribute& at(int32_t i) const noexcept { return *list_[i]; }

  // Find-or-append: the record with that name, appended with an empty value
  // when absent.
  attribute& operator[](string_ref name);
  // The record with that name, or the shared empty record.
  const attribute& operator[](string_ref name) const;
  // Find-or-append, then the value is replaced.
  attribute& set(string_ref name, stable_string value);
  attribute& set(string_ref name, string_ref value);
  // Index of the record, or the count when absent.
  int32_t find_index(string_ref name) const noexcept;
  // Appends a record without looking for the name (the caller knows it is new).
  attribute& append(stable_string name, stable_string value);
  void remove(int32_t index);
  void clear() noexcept { list_.clear(); }

  void swap(attributes& o) noexcept { list_.swap(o.list_); }
  // Read-only: names change through set() and remove(), which keep them
  // unique.
  const array<auto_ptr<attribute>>& list() const noexcept { return list_; }

  static const attribute& empty_record();

 private:
  array<auto_ptr<attribute>> list_;
};

struct tree {
  stable_string name;
  stable_string data;
  array<auto_ptr<tree>> children;
  xml::attributes attributes;

  tree() noexcept = default;
  explicit tree(stable_string n) : name(static_cast<stable_string&&>(n)) {}
  tree(stable_string n, stable_string d) : name(static_cast<stable_string&&>(n)), data(static_cast<stable_string&&>(d)) {}
  explicit tree(string_ref n);
  tree(string_ref n, string_ref d);
  tree(tree&& o) noexcept;
  tree(const tree& o);
  tree& operator=(tree&& o) noexcept;
  tree& operator=(const tree& o);
  // Destroys the subtree without recursion, so any depth is safe.
  ~tree();

  // A new owned root node with this name.
  static auto_ptr<tree> make(string_ref name);
  // Exchanges the whole contents of two nodes; never allocates.
  void swap(tree& o) noexcept;

  // One shared, immutable empty node: what lookups hand out for "absent".
  static const tree& empty();
  bool is_empty() const noexcept { return name.empty() && data.empty() && children.empty() && attributes.empty(); }

  int32_t child_count() const noexcept { return children.size(); }
  tree& child(int32_t i) noexcept { return *children[i]; }
  const tree& child(int32_t i) const noexcept { return *children[i]; }

  // Appending children; each returns the new child.
  tree& add();
  tree& add(stable_string name);
  tree& add(string_ref name);
  tree& add(stable_string name, stable_string data);
  tree& add(string_ref name, string_ref data);
  tree* add(auto_ptr<tree> node);
  tree& add(const tree& node);
  tree& add(tree&& node);
  tree& insert(int32_t index, stable_string name);
  tree& insert(int32_t index, string_ref name);
  tree& insert(int32_t index, const tree& node);
  tree* insert(int32_t index, auto_ptr<tree> node);
  auto_ptr<tree> remove(int32_t index);
  void clear() noexcept;
  int32_t remove_all(string_ref name);
  void move_child(int32_t target, int32_t source);

  // Lookups: first match wins; null or -1 when absent.
  int32_t find_index(string_ref name, int32_t after = -1) const noexcept;
  tree* find(string_ref name) noexcept;
  const tree* find(string_ref name) const noexcept;
  tree* find(string_ref name1, string_ref name2) noexcept;
  const tree* find(string_ref name1, string_ref name2) const noexcept;
  tree* find(string_ref name1, string_ref name2, string_ref name3) noexcept;
  const tree* find(string_ref name1, string_ref name2, string_ref name3) const noexcept;
  tree* find_by_attribute(string_ref name, string_ref attribute_name, string_ref attribute_value) noexcept;
  const tree* find_by_attribute(string_ref name, string_ref attribute_name, string_ref attribute_value) const noexcept;
  // The first child of that name, appended when absent.
  tree& operator[](string_ref name);
  // The first child of that name, or the shared empty node.
  const tree& operator[](string_ref name) const noexcept;

  // Overlays the source: data or children by name, attributes by name.
  void merge(const tree& source);
  bool equals(const tree& other) const noexcept;
  friend bool operator==(const tree& a, const tree& b) noexcept { return a.equals(b); }

  // Text forms. Compact: no white space added. Indented: `unit` spaces per
  // level from `start` spaces; long start tags put one attribute per line.
  static string to_string(const tree& t, bool self_closing = true);
  static string to_string(const tree& t, int32_t unit, int32_t start, bool self_closing = true);
  static string to_string(array_const_ref<auto_ptr<tree>> trees, int32_t unit, int32_t start);
  // "pretty": indented by 2 with self-closing elements; "openxcap": the same
  // with every element closed by a tag; anything else: compact.
  static string format(const tree& t, string_ref option);
  // The indented form (unit 2) in one write to the sink.
  static void write(const tree& t, serializer& sink);
  // Saves the indented form (unit 2) to a file; false on any file failure.
  static bool save_file(const tree& t, string_ref path);
  // Parses one document from a byte source (see kivo_xml_parser.h).
  static bool read(tree& target, deserializer& source);
};

// The text escaped for attribute values and element text.
string escape(string_ref text);

}  // namespace kivo::xml
