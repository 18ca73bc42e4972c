#include "BasicKey.h"

#include "kivo_convert.h"
#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_str.h"
#include "kivo_xml_tree.h"

namespace PreferenceKeys {

namespace {

// Runs the step; an error passing through gets the key's context entry.
template <class F>
auto withContext(const char* what, const BasicKey& key, const kivo::location& at, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (kivo::exception& e) {
    e.add_context(at, kivo::format(what, key.getName()).ref());
    throw;
  }
}

}  // namespace

KeyRing::~KeyRing() = default;
KeyStorage::~KeyStorage() = default;
KeyObserver::~KeyObserver() = default;
void KeyObserver::keyChanged(BasicKey&) {}

BasicKey* Container::findKey(kivo::string_ref name) {
  BasicKey** key = keys_.find(name);
  return key ? *key : nullptr;
}

void Container::addKey(BasicKey& key) { keys_.insert_or_assign(kivo::string(key.getName()), &key); }

kivo::stable_string Container::getValueOf(kivo::string_ref name, int32_t&) { return getValue(name); }

void Container::clearChanged() {
  for (auto& e : keys_) e.value->clearChanged();
}

void Container::forEachKey(kivo::callback<void(BasicKey&)> visit) {
  for (auto& e : keys_) visit(*e.value);
}

BasicKey::BasicKey(kivo::string_ref typeName, kivo::string_ref name, kivo::string_ref defaultValue, bool readOnly)
    : typeName_(kivo::intern(typeName)),
      name_(kivo::intern(name)),
      defaultValue_(kivo::intern(defaultValue)),
      readOnly_(readOnly) {}

BasicKey::~BasicKey() = default;
bool BasicKey::isValid(kivo::string_ref) { return true; }
void BasicKey::setDefaultValue(kivo::string_ref text) { defaultValue_ = kivo::intern(text); }
void BasicKey::clearChanged() { changed_ = false; }
void BasicKey::setChanged() { changed_ = true; }

bool BasicKey::isOn(BasicKey& key) {
  const kivo::stable_string value = key.getValueAsString();
  return kivo::str::equal_ignoring_case(value.ref(), "on") || value.ref() == kivo::string_ref("1");
}

void setIntValue(BasicKey& key, int32_t value) { key.setValueFromString(kivo::convert::int_to_text(value).ref()); }

namespace hidden {

RegisteredKey::RegisteredKey(Container& container, kivo::string_ref typeName, kivo::string_ref name,
                             kivo::string defaultText, bool readOnly)
    : BasicKey(typeName, name, defaultText.ref(), readOnly), container_(&container) {
  withContext("creating key %{}", *this, KIVO_HERE, [&] { container.addKey(*this); });
}

void RegisteredKey::replaceDefaultAndNotify(kivo::string_ref text) {
  if (defaultValue_.ref() == text) return;
  defaultValue_ = kivo::intern(text);
  setChanged();
}

void RegisteredKey::setChangedAndNotify() {
  changed_ = true;
  container_->keyChanged(*this);
}

kivo::stable_string RegisteredKey::storedValue() {
  return withContext("getting value of key %{}", *this, KIVO_HERE,
                     [&] { return container_->getValueOf(getName(), hint_); });
}

bool RegisteredKey::passes(KeyValidator* validator, kivo::string_ref text) {
  if (!validator) return true;
  return withContext("validating new value of key %{}", *this, KIVO_HERE, [&] { return validator->isValid(text); });
}

void RegisteredKey::storeValue(KeyValidator* validator, kivo::string_ref text) {
  if (!passes(validator, text)) return;
  if (getValueAsString().ref() == text) return;
  withContext("setting value of key %{}", *this, KIVO_HERE, [&] {
    container_->setValue(getName(), kivo::intern(text));
    changed_ = true;
    container_->keyChanged(*this);
  });
}

void RegisteredKey::replaceDefault(KeyValidator* validator, kivo::string_ref text) {
  if (!passes(validator, text)) return;
  defaultValue_ = kivo::intern(text);
}

}  // namespace hidden

#define TRELLUM_DEFINE_KEY(T)        \
  template class GenericBasicROKey<T>; \
  template class GenericBasicKey<T>;   \
  template class Key<T>;
#define TRELLUM_DEFINE_RO_KEY(T) template class ROKey<T>;
TRELLUM_FOR_EACH_KEY_TYPE(TRELLUM_DEFINE_KEY)
TRELLUM_FOR_EACH_RO_KEY_TYPE(TRELLUM_DEFINE_RO_KEY)

}  // namespace PreferenceKeys
