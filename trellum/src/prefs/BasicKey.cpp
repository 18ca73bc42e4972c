#include "BasicKey.h"

#include <algorithm>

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

void Container::arrange() {
  if (arranged_ == keys_.size()) return;
  // Stable: among equal names the later registration stays last, and wins.
  std::stable_sort(keys_.begin(), keys_.end(), [](const Entry& a, const Entry& b) {
    return kivo::string_ref::compare(a.name.ref(), b.name.ref()) < 0;
  });
  int32_t kept = 0;
  for (int32_t i = 0; i < keys_.size(); ++i) {
    if (i + 1 < keys_.size() && keys_[i + 1].name == keys_[i].name) continue;
    if (kept != i) keys_[kept] = static_cast<Entry&&>(keys_[i]);
    ++kept;
  }
  keys_.resize(kept);
  arranged_ = kept;
}

BasicKey* Container::findKey(kivo::string_ref name) {
  arrange();
  const int32_t i = kivo::hidden::sorted_lower_bound<kivo::default_compare_functor>(
      keys_.ref(), name, [](const Entry& e) { return e.name.ref(); });
  return i < keys_.size() && keys_[i].name.ref() == name ? keys_[i].key : nullptr;
}

void Container::addKey(BasicKey& key) {
  // A name after the last one keeps the entries in order.
  const bool inOrder = arranged_ == keys_.size() &&
                       (keys_.empty() || kivo::string_ref::compare(keys_.back().name.ref(), key.getName()) < 0);
  keys_.push_back(Entry{key.getNameText(), &key});
  if (inOrder) arranged_ = keys_.size();
}

kivo::stable_string Container::getValueOf(kivo::string_ref name, int32_t&) { return getValue(name); }

int32_t Container::keyCount() {
  arrange();
  return keys_.size();
}

void Container::clearChanged() {
  arrange();
  for (Entry& e : keys_) e.key->clearChanged();
}

void Container::forEachKey(kivo::callback<void(BasicKey&)> visit) {
  arrange();
  for (Entry& e : keys_) visit(*e.key);
}

BasicKey::BasicKey(const char* typeName, kivo::string_ref name, kivo::stable_string defaultValue, bool readOnly)
    : typeName_(typeName),
      name_(kivo::intern(name)),
      defaultValue_(static_cast<kivo::stable_string&&>(defaultValue)),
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

RegisteredKey::RegisteredKey(Container& container, const char* typeName, kivo::string_ref name,
                             kivo::string defaultText, bool readOnly)
    : BasicKey(typeName, name, kivo::intern(defaultText), readOnly), container_(&container) {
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
