#include "MergeableValidators.h"

#include <cctype>
#include <limits>

#include "kivo_convert.h"
#include "kivo_net_address.h"
#include "kivo_str.h"
#include "kivo_xml_tree.h"

namespace Softphone::Mergeable::Validator {

namespace {

kivo::string_ref attribute(const kivo::xml::tree& d, const char* name) { return d.attributes[name].value.ref(); }

bool flag(const kivo::xml::tree& d, const char* name) { return attribute(d, name) == kivo::string_ref("1"); }

// A bound, when the attribute holds a whole signed 32-bit number.
void bound(const kivo::xml::tree& d, const char* name, bool& has, int32_t& value) {
  const kivo::string_ref text = attribute(d, name);
  int32_t v = 0;
  if (text.empty() || !kivo::convert::parse_int32(v, text)) return;
  has = true;
  value = v;
}

kivo::array<kivo::string> listOf(const kivo::xml::tree& d) {
  kivo::array<kivo::string> list;
  kivo::str::split(list, attribute(d, "list"), ",", kivo::npos, true);
  return list;
}

LocalizableString messageOf(const kivo::xml::tree& d, const char* key, const char* fallback) {
  return LocalizableString::fromNode(d, key, LocalizableString(fallback));
}

int32_t lastIndexOf(kivo::string_ref text, char c) {
  for (int32_t i = text.count() - 1; i >= 0; --i)
    if (text[i] == c) return i;
  return -1;
}

char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool sameChars(kivo::string_ref a, kivo::string_ref b, bool ignoreCase) {
  if (a.count() != b.count()) return false;
  for (int32_t i = 0; i < a.count(); ++i)
    if (ignoreCase ? lower(a[i]) != lower(b[i]) : a[i] != b[i]) return false;
  return true;
}

bool endsWith(kivo::string_ref text, kivo::string_ref ending, bool ignoreCase) {
  return ending.count() <= text.count() && sameChars(text.last(ending.count()), ending, ignoreCase);
}

bool contains(kivo::string_ref text, kivo::string_ref part, bool ignoreCase) {
  for (int32_t i = 0; i + part.count() <= text.count(); ++i)
    if (sameChars(text.sub(i, part.count()), part, ignoreCase)) return true;
  return false;
}

// Whether a host value names a host (a host name, or an address other than
// the unspecified ones); host, when given, receives the host-name text.
bool hostOf(kivo::string_ref value, kivo::string* host = nullptr) {
  kivo::network::address a = kivo::network::address::from_string(value);
  if (a.host.empty() && a.ipv4 == 0 && a.ipv6.is_unspecified()) return false;
  if (host) *host = static_cast<kivo::string&&>(a.host);
  return true;
}

template <class T>
kivo::auto_ptr<Base> copyOf(const T& v) {
  return kivo::auto_ptr<Base>(new T(v));
}

}  // namespace

Base::~Base() = default;

bool Base::fail(Error& error, const char* code, const LocalizableString& message) const {
  // Assigned in place: a caller that checks many values reuses the buffers.
  error.validator.assign(type_);
  error.code.assign(kivo::string_ref(code));
  error.field.clear();
  error.message = message;
  return false;
}

bool matchPattern(kivo::string_ref text, kivo::string_ref pattern, bool ignoreCase) {
  const int32_t n = pattern.count();
  if (n == 0) return false;
  const bool leading = pattern[0] == '*', trailing = pattern[n - 1] == '*';
  if (n >= 2 && leading && trailing) {
    const kivo::string_ref inner = pattern.sub(1, n - 2);
    return inner.empty() ? !text.empty() : contains(text, inner, ignoreCase);
  }
  if (leading) return endsWith(text, pattern.skip(1), ignoreCase);
  if (trailing) return pattern.count() - 1 <= text.count() && sameChars(text.first(n - 1), pattern.first(n - 1), ignoreCase);
  return sameChars(text, pattern, ignoreCase);
}

Required::Required(const kivo::xml::tree& d)
    : Base("required"),
      allowWhitespace(attribute(d, "allowWhitespace") != kivo::string_ref("0")),
      message(messageOf(d, "message", "Value is required.")) {}
kivo::auto_ptr<Base> Required::clone() const { return copyOf(*this); }
bool Required::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  const kivo::string_ref v = value.data.ref();
  if ((!allowWhitespace && v.trim().empty()) || v.empty()) return fail(error, "valueMissing", message);
  return true;
}

Numeric::Numeric(const kivo::xml::tree& d)
    : Base("numeric"),
      message(messageOf(d, "message", "Entered value is not a number.")),
      message1(messageOf(d, "message1", "Value is too low.")),
      message2(messageOf(d, "message2", "Value is too high.")) {
  bound(d, "min", hasMin, min);
  bound(d, "max", hasMax, max);
}
kivo::auto_ptr<Base> Numeric::clone() const { return copyOf(*this); }
bool Numeric::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  const kivo::string_ref v = value.data.ref();
  if (v.empty()) return true;
  int64_t number = 0;
  kivo::string_ref rest;
  if (!kivo::convert::parse_int(number, 0, std::numeric_limits<int32_t>::max(), v, &rest) || !rest.empty())
    return fail(error, "notANumber", message);
  if (hasMin && number < min) return fail(error, "tooLow", message1);
  if (hasMax && number > max) return fail(error, "tooHigh", message2);
  return true;
}

Host::Host(const kivo::xml::tree& d) : Base("host"), message(messageOf(d, "message", "Wrong host.")) {}
kivo::auto_ptr<Base> Host::clone() const { return copyOf(*this); }
bool Host::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  if (value.data.empty() || hostOf(value.data.ref())) return true;
  return fail(error, "wrongHost", message);
}

Email::Email(const kivo::xml::tree& d) : Base("email"), message(messageOf(d, "message", "Invalid format of email.")) {}
kivo::auto_ptr<Base> Email::clone() const { return copyOf(*this); }
bool Email::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  const kivo::string_ref v = value.data.ref();
  // Signed positions: for short values "length - 3" goes below zero, which
  // must fail rather than wrap around.
  const int64_t length = v.count();
  const int32_t first = v.find('@');
  const int64_t at = first == kivo::npos ? -1 : first;
  const int64_t lastDot = lastIndexOf(v, '.');
  const bool ok = at > 0 && at < length - 3 && lastDot >= 0 && lastDot != at + 1 && lastDot < length - 2;
  return ok || fail(error, "wrongEmail", message);
}

EndsWith::EndsWith(const kivo::xml::tree& d)
    : Base("endsWith"),
      text(attribute(d, "text")),
      ignoreCase(flag(d, "ignoreCase")),
      allowEmpty(flag(d, "allowEmpty")),
      message(messageOf(d, "message", "Wrong ending.")) {}
kivo::auto_ptr<Base> EndsWith::clone() const { return copyOf(*this); }
bool EndsWith::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  const kivo::string_ref v = value.data.ref();
  if ((allowEmpty && v.empty()) || endsWith(v, text.ref(), ignoreCase)) return true;
  return fail(error, "wrongValue", message);
}

OneOf::OneOf(const kivo::xml::tree& d)
    : Base("oneOf"),
      list(listOf(d)),
      ignoreCase(flag(d, "ignoreCase")),
      allowEmpty(flag(d, "allowEmpty")),
      message(messageOf(d, "message", "Should be one of the listed values.")) {}
kivo::auto_ptr<Base> OneOf::clone() const { return copyOf(*this); }
bool OneOf::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  const kivo::string_ref v = value.data.ref();
  if (allowEmpty && v.empty()) return true;
  for (const kivo::string& entry : list)
    if (matchPattern(v, entry.ref(), ignoreCase)) return true;
  return fail(error, "wrongValue", message);
}

SameAsOther::SameAsOther(const kivo::xml::tree& d)
    : Base("sameAs"), prop(attribute(d, "prop")), message(messageOf(d, "message", "Should be same as other.")) {}
kivo::auto_ptr<Base> SameAsOther::clone() const { return copyOf(*this); }
bool SameAsOther::check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const {
  if (record[prop.ref()].data.ref() == value.data.ref()) return true;
  return fail(error, "wrongValue", message);
}

Length::Length(const kivo::xml::tree& d)
    : Base("length"),
      tooLowMessage(messageOf(d, "tooLowMessage", "Length of value too low.")),
      tooHighMessage(messageOf(d, "tooHighMessage", "Length of value too high.")) {
  bound(d, "min", hasMin, min);
  bound(d, "max", hasMax, max);
}
kivo::auto_ptr<Base> Length::clone() const { return copyOf(*this); }
bool Length::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  const int32_t n = value.data.size();
  if (hasMin && n < min) return fail(error, "tooLow", tooLowMessage);
  if (hasMax && n > max) return fail(error, "tooHigh", tooHighMessage);
  return true;
}

HostOneOf::HostOneOf(const kivo::xml::tree& d)
    : Base("hostOneOf"),
      list(listOf(d)),
      allowEmpty(flag(d, "allowEmpty")),
      message(messageOf(d, "message", "Host should be one of the listed values.")) {}
kivo::auto_ptr<Base> HostOneOf::clone() const { return copyOf(*this); }
bool HostOneOf::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  if (allowEmpty && value.data.empty()) return true;
  kivo::string host;
  if (hostOf(value.data.ref(), &host))
    for (const kivo::string& entry : list)
      if (matchPattern(host.ref(), entry.ref(), true)) return true;
  return fail(error, "wrongValue", message);
}

HostEndsWith::HostEndsWith(const kivo::xml::tree& d)
    : Base("hostEndsWith"), allowEmpty(flag(d, "allowEmpty")), message(messageOf(d, "message", "Wrong ending of host.")) {
  const kivo::string_ref t = attribute(d, "text");
  const int32_t colon = lastIndexOf(t, ':');
  text = kivo::string(colon < 0 ? t : t.first(colon));
}
kivo::auto_ptr<Base> HostEndsWith::clone() const { return copyOf(*this); }
bool HostEndsWith::check(const kivo::xml::tree& value, const kivo::xml::tree&, Error& error) const {
  if (allowEmpty && value.data.empty()) return true;
  kivo::string host;
  if (hostOf(value.data.ref(), &host) && endsWith(host.ref(), text.ref(), true)) return true;
  return fail(error, "wrongValue", message);
}

kivo::shared_ptr<Base> create(const kivo::xml::tree& d) {
  const kivo::string_ref type = attribute(d, "type");
  auto is = [&](const char* t) { return type == kivo::string_ref(t); };
  if (is("required")) return kivo::shared_ptr<Base>(new Required(d));
  if (is("numeric")) return kivo::shared_ptr<Base>(new Numeric(d));
  if (is("host")) return kivo::shared_ptr<Base>(new Host(d));
  if (is("email")) return kivo::shared_ptr<Base>(new Email(d));
  if (is("oneOf")) return kivo::shared_ptr<Base>(new OneOf(d));
  if (is("sameAs")) return kivo::shared_ptr<Base>(new SameAsOther(d));
  if (is("length")) return kivo::shared_ptr<Base>(new Length(d));
  if (is("hostOneOf")) return kivo::shared_ptr<Base>(new HostOneOf(d));
  if (is("hostEndsWith")) return kivo::shared_ptr<Base>(new HostEndsWith(d));
  if (is("endsWith")) return kivo::shared_ptr<Base>(new EndsWith(d));
  return kivo::shared_ptr<Base>();
}

}  // namespace Softphone::Mergeable::Validator
