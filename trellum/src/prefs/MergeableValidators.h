#pragma once
// Validators of account properties, built from the "validator" elements of
// an account type's property descriptions. A check tests one property's
// value; a failing one fills the caller's error with the validator's type,
// an error code and its (overridable, localizable) message, never the
// value itself. Validators do not change after construction, so one may be
// shared by any number of callers.
#include <cstdint>

#include "LocalizableString.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace Softphone::Mergeable::Validator {

struct Error {
  kivo::string validator;
  kivo::string code;
  kivo::string field;  // the property; left empty by a check, set by the record validation
  LocalizableString message;
};

class Base {
 public:
  virtual ~Base();
  virtual kivo::auto_ptr<Base> clone() const = 0;
  // value: the property's element (the shared empty tree when the record
  // lacks it); record: the whole account record.
  virtual bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const = 0;
  kivo::string_ref type() const noexcept { return type_; }

 protected:
  explicit Base(const char* type) : type_(type) {}
  bool fail(Error& error, const char* code, const LocalizableString& message) const;

 private:
  kivo::string_ref type_;
};

// The value may not be empty (nor only white space, unless allowed).
class Required : public Base {
 public:
  explicit Required(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  bool allowWhitespace;
  LocalizableString message;
};

// Empty, or a whole number from 0 to 2147483647 within the bounds.
class Numeric : public Base {
 public:
  explicit Numeric(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  bool hasMin = false, hasMax = false;
  int32_t min = 0, max = 0;
  LocalizableString message, message1, message2;
};

// Empty, or a network address (host, optionally ":" port).
class Host : public Base {
 public:
  explicit Host(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  LocalizableString message;
};

// Something "@" something "." something.
class Email : public Base {
 public:
  explicit Email(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  LocalizableString message;
};

class EndsWith : public Base {
 public:
  explicit EndsWith(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  kivo::string text;
  bool ignoreCase, allowEmpty;
  LocalizableString message;
};

// Matches one of the patterns of the list (see matchPattern).
class OneOf : public Base {
 public:
  explicit OneOf(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  kivo::array<kivo::string> list;
  bool ignoreCase, allowEmpty;
  LocalizableString message;
};

// Equal to another property of the record.
class SameAsOther : public Base {
 public:
  explicit SameAsOther(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  kivo::string prop;
  LocalizableString message;
};

// A length in bytes within the bounds.
class Length : public Base {
 public:
  explicit Length(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  bool hasMin = false, hasMax = false;
  int32_t min = 0, max = 0;
  LocalizableString tooLowMessage, tooHighMessage;
};

// A host name matching one of the patterns, letter case ignored.
class HostOneOf : public Base {
 public:
  explicit HostOneOf(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  kivo::array<kivo::string> list;
  bool allowEmpty;
  LocalizableString message;
};

// A host name ending with the text (its port cut off), letter case ignored.
class HostEndsWith : public Base {
 public:
  explicit HostEndsWith(const kivo::xml::tree& description);
  kivo::auto_ptr<Base> clone() const override;
  bool check(const kivo::xml::tree& value, const kivo::xml::tree& record, Error& error) const override;

  kivo::string text;
  bool allowEmpty;
  LocalizableString message;
};

// The validator a "validator" element describes by its "type": "required",
// "numeric", "host", "email", "oneOf", "sameAs", "length", "hostOneOf",
// "hostEndsWith" or "endsWith" (exact). Any other type gives none.
kivo::shared_ptr<Base> create(const kivo::xml::tree& description);

// "*x*" contains x ("**" any non-empty text), "*x" ends with x ("*" any
// text), "x*" begins with x, otherwise equal; an empty pattern matches
// nothing. With ignoreCase, characters compare after tolower.
bool matchPattern(kivo::string_ref text, kivo::string_ref pattern, bool ignoreCase);

}  // namespace Softphone::Mergeable::Validator
