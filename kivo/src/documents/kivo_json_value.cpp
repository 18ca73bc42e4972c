#include "kivo_json_value.h"

#include <new>

#include "kivo_convert.h"

namespace kivo::json {

string_ref kind_name(int32_t k) noexcept {
  switch (k) {
    case null_kind: return "null";
    case string_kind: return "string";
    case array_kind: return "array";
    case dict_kind: return "dict";
    case bool_kind: return "bool";
    case int_kind: return "int";
    case float_kind: return "float";
    default: return "unknown";
  }
}

// ------------------------------------------------------------------- object

void object::construct(int32_t k) noexcept {
  switch (k) {
    case string_kind: new (payload_.raw) string(); break;
    case array_kind: new (payload_.raw) array(); break;
    case dict_kind: new (payload_.raw) dict(); break;
    default: payload_.i = 0; break;
  }
  kind_ = k;
}

void object::destroy() noexcept {
  switch (kind_) {
    case string_kind: str().~string(); break;
    case array_kind: arr().~array(); break;
    case dict_kind: dic().~dict(); break;
    default: break;
  }
  payload_.i = 0;
  kind_ = null_kind;
}

object::~object() { destroy(); }

void object::copy_payload(const object& o) {
  switch (o.kind_) {
    case string_kind: str() = o.str(); break;
    case array_kind: arr() = o.arr(); break;
    case dict_kind: dic() = o.dic(); break;
    default: payload_.i = o.payload_.i; break;
  }
}

object::object(const object& o) {
  construct(o.kind_);
  try {
    copy_payload(o);
  } catch (...) {
    destroy();
    throw;
  }
}

object& object::operator=(const object& o) {
  if (this != &o) {
    object copy(o);
    swap(copy);
  }
  return *this;
}

object object::from(string_ref text) {
  object v;
  v.as_string().assign(text);
  return v;
}
object object::from_bool(bool b) {
  object v;
  v.as_bool() = b;
  return v;
}
object object::from_int(int64_t i) {
  object v;
  v.set_int(i);
  return v;
}
object object::from_double(double d) {
  object v;
  v.as_double() = d;
  return v;
}

void object::swap_same_kind(object& o) noexcept {
  switch (kind_) {
    case string_kind: str().swap(o.str()); break;
    case array_kind: arr().swap(o.arr()); break;
    case dict_kind: dic().swap(o.dic()); break;
    default: {
      const int64_t t = payload_.i;
      payload_.i = o.payload_.i;
      o.payload_.i = t;
    }
  }
}

void object::move_into_null(object& to) noexcept {
  if (kind_ == null_kind) return;
  to.construct(kind_);
  to.swap_same_kind(*this);
  destroy();
}

void object::swap(object& o) noexcept {
  if (this == &o) return;
  if (kind_ == o.kind_) return swap_same_kind(o);
  object t;
  move_into_null(t);
  o.move_into_null(*this);
  t.move_into_null(o);
}

void object::reset(int32_t k) {
  if (kind_ == k) return;
  destroy();
  construct(k);
}

string& object::as_string() {
  reset(string_kind);
  return str();
}
array& object::as_array() {
  reset(array_kind);
  return arr();
}
dict& object::as_dict() {
  reset(dict_kind);
  return dic();
}
double& object::as_double() {
  reset(float_kind);
  return payload_.d;
}
bool& object::as_bool() {
  if (kind_ != bool_kind) {
    destroy();
    construct(bool_kind);
  }
  return payload_.b;
}
int64_t& object::as_int() {
  reset(int_kind);
  return payload_.i;
}
void object::set_int(int64_t v) { as_int() = v; }
void object::set_bool(bool v) { as_bool() = v; }
void object::set_double(double v) { as_double() = v; }
void object::set_string(string_ref v) { as_string().assign(v); }

namespace {
// The constants built before main and never changed.
const string empty_string_value;
}  // namespace

const array& array::empty_value() noexcept {
  static const array value;
  return value;
}
const dict& dict::empty_value() noexcept {
  static const dict value;
  return value;
}
const object& object::null_value() noexcept {
  static const object value;
  return value;
}

const string& object::get_string() const noexcept { return kind_ == string_kind ? str() : empty_string_value; }
const array& object::get_array() const noexcept { return kind_ == array_kind ? arr() : array::empty_value(); }
const dict& object::get_dict() const noexcept { return kind_ == dict_kind ? dic() : dict::empty_value(); }

namespace {
bool whole_int(string_ref t, int64_t& out) {
  string_ref rest;
  int64_t v = 0;
  if (!convert::parse_int(v, INT64_MIN, INT64_MAX, t, &rest) || !rest.empty()) return false;
  out = v;
  return true;
}
}  // namespace

bool object::to_bool() const {
  switch (kind_) {
    case string_kind: {
      int64_t v = 0;
      return whole_int(str().ref(), v) && v != 0;
    }
    case bool_kind: return payload_.b;
    case int_kind: return payload_.i > 0;
    case float_kind: return payload_.d > 0.0;
    default: return false;
  }
}

int64_t object::to_int() const {
  switch (kind_) {
    case string_kind: {
      int64_t v = 0;
      return whole_int(str().ref(), v) ? v : 0;
    }
    case bool_kind: return payload_.b ? 1 : 0;
    case int_kind: return payload_.i;
    case float_kind: {
      const double d = payload_.d;
      // Truncated toward zero; out-of-range values saturate instead of
      // being undefined.
      if (!(d == d)) return 0;
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    default: return 0;
  }
}

double object::to_double() const {
  switch (kind_) {
    case string_kind: {
      convert::double_result r;
      convert::parse_double(r, str().ref());
      return r.value;
    }
    case bool_kind: return payload_.b ? 1.0 : 0.0;
    case int_kind: return static_cast<double>(payload_.i);
    case float_kind: return payload_.d;
    default: return 0.0;
  }
}

string object::to_string() const {
  switch (kind_) {
    case string_kind: return str();
    case bool_kind: return string(payload_.b ? "1" : "0");
    case int_kind: {
      auto t = convert::int64_to_text(payload_.i);
      return string(t.ref());
    }
    case float_kind: {
      auto t = convert::double_to_text(payload_.d);
      return string(t.ref());
    }
    default: return string();
  }
}

bool operator==(const object& a, const object& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case null_kind: return true;
    case string_kind: return a.str() == b.str();
    case array_kind: {
      const array& x = a.arr();
      const array& y = b.arr();
      if (x.size() != y.size()) return false;
      for (int32_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case dict_kind: {
      const dict& x = a.dic();
      const dict& y = b.dic();
      if (x.size() != y.size()) return false;
      for (int32_t i = 0; i < x.size(); ++i)
        if (x.at_index(i).key != y.at_index(i).key || !(x.at_index(i).value == y.at_index(i).value)) return false;
      return true;
    }
    case bool_kind: return a.payload_.b == b.payload_.b;
    case int_kind: return a.payload_.i == b.payload_.i;
    case float_kind: return a.payload_.d == b.payload_.d;
    default: return false;
  }
}

// --------------------------------------------------------------------- dict

object& dict::operator[](string_ref key) {
  const int32_t i = map_.lower_bound(key);
  if (i < map_.size() && map_.at_index(i).key.ref() == key) return map_.at_index(i).value;
  return map_.insert_or_assign(string(key), object());
}

object& dict::set(string_ref key, object value) {
  if (object* v = map_.find(key)) {
    v->swap(value);
    return *v;
  }
  return map_.insert_or_assign(string(key), static_cast<object&&>(value));
}

optional<int64_t> dict::get_int(string_ref key) const {
  const object* v = find(key);
  if (v && v->kind() == int_kind) return optional<int64_t>(v->get_int());
  if (v && v->kind() == float_kind) return optional<int64_t>(v->to_int());
  return optional<int64_t>();
}

}  // namespace kivo::json
