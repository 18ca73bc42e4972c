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
  return withContext("getting value of key %{}", *this, KIVO_HERE, [&] { return container_->getValue(getName()); });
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

#define TRELLUM_KEY_INSTANCES(T)          \
  template class GenericBasicROKey<T>;    \
  template class GenericBasicKey<T>;      \
  template class Key<T>;
TRELLUM_KEY_INSTANCES(bool)
TRELLUM_KEY_INSTANCES(uint16_t)
TRELLUM_KEY_INSTANCES(int32_t)
TRELLUM_KEY_INSTANCES(uint32_t)
TRELLUM_KEY_INSTANCES(float)
TRELLUM_KEY_INSTANCES(double)
TRELLUM_KEY_INSTANCES(kivo::string)
TRELLUM_KEY_INSTANCES(kivo::array<uint8_t>)
TRELLUM_KEY_INSTANCES(kivo::xml::tree)
TRELLUM_KEY_INSTANCES(kivo::small_string_map)
TRELLUM_KEY_INSTANCES(kivo::filesystem2::path)
TRELLUM_KEY_INSTANCES(Softphone::DialAction::Id)
TRELLUM_KEY_INSTANCES(Softphone::IncomingCallsMode)
TRELLUM_KEY_INSTANCES(Softphone::RingerSetting)
TRELLUM_KEY_INSTANCES(Data::QuickdialMode)
TRELLUM_KEY_INSTANCES(WebRTC::AecType)
TRELLUM_KEY_INSTANCES(Softphone::Provisioning::Code)
#undef TRELLUM_KEY_INSTANCES
template class ROKey<bool>;
template class ROKey<int32_t>;
template class ROKey<kivo::string>;
template class ROKey<kivo::small_string_map>;
template class ROKey<Softphone::Provisioning::Code>;

}  // namespace PreferenceKeys
