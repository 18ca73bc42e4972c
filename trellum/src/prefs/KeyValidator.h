#pragma once
// Validators of preference keys: a key owns one at most and silently ignores
// a text that it refuses. A fixed set of words, a comma-separated list of
// such words, or the names of a string enumeration.
#include "PreferenceKeysData.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_string.h"

namespace PreferenceKeys {

class KeyValidator {
 public:
  virtual ~KeyValidator();
  virtual bool isValid(kivo::string_ref text) = 0;
};

// Exactly one of the allowed texts (byte for byte; no trimming, no case
// folding). The texts are kept sorted and distinct.
template <class Compare = kivo::default_compare_functor>
class SetValidator;

template <>
class SetValidator<kivo::default_compare_functor> : public KeyValidator {
 public:
  explicit SetValidator(kivo::array_const_ref<kivo::string_ref> allowed);
  bool isValid(kivo::string_ref text) override;
  const kivo::array<kivo::string>& allowedValues() const noexcept { return allowed_; }

 private:
  kivo::array<kivo::string> allowed_;
};

// A comma-separated list whose parts, trimmed, each pass the element
// validator; the empty text passes when allowEmpty is set.
class CollectionValidator : public KeyValidator {
 public:
  CollectionValidator(bool allowEmpty, kivo::auto_ptr<SetValidator<>> elementValidator);
  bool isValid(kivo::string_ref text) override;

 private:
  bool allowEmpty_;
  kivo::auto_ptr<SetValidator<>> elementValidator_;
};

// A name of the enumeration, letter case ignored.
template <class Enum>
class StringEnumValidator : public KeyValidator {
 public:
  bool isValid(kivo::string_ref text) override {
    return findEnumValue(Enum().table(), text, false).has_value();
  }
};

kivo::auto_ptr<SetValidator<>> makeSetValidator(kivo::array_const_ref<kivo::string_ref> allowed);
kivo::auto_ptr<SetValidator<>> makeSetValidator(std::initializer_list<kivo::string_ref> allowed);
kivo::auto_ptr<CollectionValidator> makeCollectionValidator(bool allowEmpty, kivo::auto_ptr<SetValidator<>> element);
kivo::auto_ptr<StringEnumValidator<Data::QuickdialMode>> makeStringEnumValidator();

}  // namespace PreferenceKeys
