#pragma once
// The JSON value model: kivo::json::object holds any JSON value by kind;
// kivo::json::array is an ordered list of values and kivo::json::dict a map
// kept sorted by key (unsigned bytes, then the shorter key first). Values
// have value semantics: copying copies the whole tree.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_optional.h"
#include "kivo_string.h"

namespace kivo::json {

class array;
class dict;

enum kind : int32_t {
  null_kind = 0,
  string_kind = 1,
  array_kind = 2,
  dict_kind = 3,
  bool_kind = 4,
  int_kind = 5,
  float_kind = 6,
};

// "null", "string", "array", "dict", "bool", "int", "float"; "unknown" else.
string_ref kind_name(int32_t kind) noexcept;

class object {
 public:
  object() noexcept = default;
  object(const object& o);
  object(object&& o) noexcept { swap(o); }
  object& operator=(const object& o);
  object& operator=(object&& o) noexcept {
    if (this != &o) {
      object tmp;
      tmp.swap(o);
      swap(tmp);
    }
    return *this;
  }
  ~object();

  // Convenience constructors of a value of one kind.
  static object from(string_ref text);
  static object from_bool(bool v);
  static object from_int(int64_t v);
  static object from_double(double v);

  int32_t kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == null_kind; }

  // Exchanges two values, kinds included.
  void swap(object& o) noexcept;
  // Makes the value of that kind with its default payload, unless it has it.
  void reset(int32_t kind);

  // Typed access that converts in place (the old payload is dropped).
  string& as_string();
  array& as_array();
  dict& as_dict();
  double& as_double();
  bool& as_bool();
  int64_t& as_int();
  void set_int(int64_t v);
  void set_bool(bool v);
  void set_double(double v);
  void set_string(string_ref v);

  // Read-only access: the payload when the kind matches, else a constant
  // empty value.
  const string& get_string() const noexcept;
  const array& get_array() const noexcept;
  const dict& get_dict() const noexcept;
  bool get_bool() const noexcept { return kind_ == bool_kind && payload_.b; }
  int64_t get_int() const noexcept { return kind_ == int_kind ? payload_.i : 0; }
  double get_double() const noexcept { return kind_ == float_kind ? payload_.d : 0.0; }

  // Scalar readings; each leaves the value unchanged.
  bool to_bool() const;
  int64_t to_int() const;
  double to_double() const;
  string to_string() const;

  static const object& null_value() noexcept;

  friend bool operator==(const object& a, const object& b) noexcept;

 private:
  void destroy() noexcept;
  void construct(int32_t kind) noexcept;
  void copy_payload(const object& o);
  void swap_same_kind(object& o) noexcept;
  // Moves the payload into `to`, which must be null; this becomes null.
  void move_into_null(object& to) noexcept;
  string& str() noexcept { return *reinterpret_cast<string*>(payload_.raw); }
  const string& str() const noexcept { return *reinterpret_cast<const string*>(payload_.raw); }
  array& arr() noexcept { return *reinterpret_cast<array*>(payload_.raw); }
  const array& arr() const noexcept { return *reinterpret_cast<const array*>(payload_.raw); }
  dict& dic() noexcept { return *reinterpret_cast<dict*>(payload_.raw); }
  const dict& dic() const noexcept { return *reinterpret_cast<const dict*>(payload_.raw); }

  int32_t kind_ = null_kind;
  union payload {
    alignas(8) unsigned char raw[16];
    bool b;
    int64_t i;
    double d;
  } payload_{};
};

class array : public kivo::array<object> {
 public:
  using kivo::array<object>::array;
  array() noexcept = default;

  // Appends (moved in) and returns the stored value.
  object& append(object v) { return push_back(static_cast<object&&>(v)); }
  object& insert(int32_t pos, object v) { return kivo::array<object>::insert(pos, static_cast<object&&>(v)); }
  void append_range(array_const_ref<object> items) { kivo::array<object>::append(items); }

  static const array& empty_value() noexcept;
};

using dict_entry = map_entry<string, object>;

// A map kept sorted by key on the foundation's array_map. Entries can be
// read in order but not changed except through the map, so the order that
// find relies on always holds.
class dict {
 public:
  using entry = dict_entry;

  dict() noexcept = default;

  int32_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  const entry* begin() const noexcept { return map_.begin(); }
  const entry* end() const noexcept { return map_.end(); }
  const entry& at_index(int32_t i) const noexcept { return map_.at_index(i); }

  // First position whose key is not less than `key`.
  int32_t lower_bound(string_ref key) const noexcept { return map_.lower_bound(key); }
  object* find(string_ref key) noexcept { return map_.find(key); }
  const object* find(string_ref key) const noexcept { return map_.find(key); }
  // The value under the key, a null value inserted when absent.
  object& operator[](string_ref key);
  // Stores the value under the key (replacing an existing one).
  object& set(string_ref key, object value);
  // The same, taking the key's text (keys read in order append fastest).
  object& insert_or_assign(string&& key, object value) {
    return map_.insert_or_assign(static_cast<string&&>(key), static_cast<object&&>(value));
  }
  // The int (or truncated float) under the key.
  optional<int64_t> get_int(string_ref key) const;
  bool erase(string_ref key) { return map_.erase(key); }
  void clear() noexcept { map_.clear(); }
  void swap(dict& o) noexcept { map_.swap(o.map_); }

  const kivo::array<entry>& entries() const noexcept { return map_.entries(); }

  static const dict& empty_value() noexcept;

 private:
  array_map<string, object> map_;
};

static_assert(sizeof(string) <= 16 && sizeof(array) <= 16 && sizeof(dict) <= 16, "payload too small");

}  // namespace kivo::json
