#include "KeyValidator.h"

#include "kivo_str.h"

namespace PreferenceKeys {

KeyValidator::~KeyValidator() = default;

SetValidator<kivo::default_compare_functor>::SetValidator(kivo::array_const_ref<kivo::string_ref> allowed) {
  const kivo::default_compare_functor compare;
  for (const kivo::string_ref& text : allowed) {
    const int32_t at = kivo::hidden::sorted_lower_bound<kivo::default_compare_functor>(
        allowed_.ref(), text, [](const kivo::string& s) -> const kivo::string& { return s; });
    if (at < allowed_.size() && compare(allowed_[at], text) == 0) continue;
    allowed_.insert(at, kivo::string(text));
  }
}

bool SetValidator<kivo::default_compare_functor>::isValid(kivo::string_ref text) {
  const int32_t at = kivo::hidden::sorted_lower_bound<kivo::default_compare_functor>(
      allowed_.ref(), text, [](const kivo::string& s) -> const kivo::string& { return s; });
  return at < allowed_.size() && allowed_[at].ref() == text;
}

CollectionValidator::CollectionValidator(bool allowEmpty, kivo::auto_ptr<SetValidator<>> elementValidator)
    : allowEmpty_(allowEmpty), elementValidator_(static_cast<kivo::auto_ptr<SetValidator<>>&&>(elementValidator)) {}

bool CollectionValidator::isValid(kivo::string_ref text) {
  if (text.empty()) return allowEmpty_;
  for (const kivo::string_ref& part : kivo::str::split(text, ",", kivo::npos, true))
    if (!elementValidator_->isValid(part)) return false;
  return true;
}

kivo::auto_ptr<SetValidator<>> makeSetValidator(kivo::array_const_ref<kivo::string_ref> allowed) {
  return kivo::auto_ptr<SetValidator<>>(new SetValidator<>(allowed));
}

kivo::auto_ptr<SetValidator<>> makeSetValidator(std::initializer_list<kivo::string_ref> allowed) {
  return makeSetValidator(kivo::array_const_ref<kivo::string_ref>(allowed.begin(), int32_t(allowed.size())));
}

kivo::auto_ptr<CollectionValidator> makeCollectionValidator(bool allowEmpty, kivo::auto_ptr<SetValidator<>> element) {
  return kivo::auto_ptr<CollectionValidator>(
      new CollectionValidator(allowEmpty, static_cast<kivo::auto_ptr<SetValidator<>>&&>(element)));
}

kivo::auto_ptr<StringEnumValidator<Data::QuickdialMode>> makeStringEnumValidator() {
  return kivo::auto_ptr<StringEnumValidator<Data::QuickdialMode>>(new StringEnumValidator<Data::QuickdialMode>());
}

}  // namespace PreferenceKeys
