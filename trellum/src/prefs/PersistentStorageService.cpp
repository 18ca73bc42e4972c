#include "PersistentStorageService.h"

namespace Softphone::PersistentStorage {

PersistentStorageService::~PersistentStorageService() = default;

PersistentStorageServiceImpl::PersistentContainer::PersistentContainer(
    kivo::auto_ptr<PreferenceKeys::KeyStorage> store, kivo::callback<void(PreferenceKeys::BasicKey&)> onChange)
    : store_(static_cast<kivo::auto_ptr<PreferenceKeys::KeyStorage>&&>(store)),
      onChange_(static_cast<kivo::callback<void(PreferenceKeys::BasicKey&)>&&>(onChange)) {}

kivo::stable_string PersistentStorageServiceImpl::PersistentContainer::getValue(kivo::string_ref name) {
  if (const kivo::stable_string* cached = cache_.find(name)) return *cached;
  kivo::stable_string value = store_->getValue(name);
  cache_.insert_or_assign(kivo::string(name), value);
  return value;
}

void PersistentStorageServiceImpl::PersistentContainer::setValue(kivo::string_ref name, kivo::stable_string value) {
  kivo::stable_string* cached = cache_.find(name);
  if (!cached) cached = &cache_.insert_or_assign(kivo::string(name), kivo::stable_string());
  if (cached->ref() == value.ref()) return;
  *cached = value;
  store_->setValue(name, static_cast<kivo::stable_string&&>(value));
}

void PersistentStorageServiceImpl::PersistentContainer::keyChanged(PreferenceKeys::BasicKey& key) {
  if (key.isChanged() && onChange_) onChange_(key);
}

PersistentStorageServiceImpl::PersistentStorageServiceImpl(kivo::auto_ptr<PreferenceKeys::KeyStorage> store)
    : container_(static_cast<kivo::auto_ptr<PreferenceKeys::KeyStorage>&&>(store),
                 [this](PreferenceKeys::BasicKey& key) { dispatch(key); }),
      translationsMode_(container_, "isTranslationsModeEnabled", false) {}

PersistentStorageServiceImpl::~PersistentStorageServiceImpl() = default;

kivo::shared_ptr<PersistentStorageService::ChangeCallback> PersistentStorageServiceImpl::subscribe(
    KeySelector selector, ChangeCallback onChange) {
  const kivo::string name(selector(*this).getName());
  kivo::shared_ptr<ChangeCallback> handle(new ChangeCallback(static_cast<ChangeCallback&&>(onChange)));
  subscribers_[name].push_back(kivo::weak_ptr<ChangeCallback>(handle));
  return handle;
}

int32_t PersistentStorageServiceImpl::subscriberCount(kivo::string_ref name) const {
  const auto* list = subscribers_.find(name);
  return list ? list->size() : 0;
}

void PersistentStorageServiceImpl::dispatch(PreferenceKeys::BasicKey& key) {
  const kivo::string name(key.getName());
  const auto* initial = subscribers_.find(name.ref());
  const int32_t count = initial ? initial->size() : 0;
  // A subscriber may subscribe or drop handles while it runs: the list is
  // looked up again for each call, and each reference is locked only when
  // its turn comes, so a handle dropped meanwhile is not called.
  for (int32_t i = 0; i < count; ++i) {
    auto* list = subscribers_.find(name.ref());
    if (!list || i >= list->size()) break;
    kivo::shared_ptr<ChangeCallback> live = (*list)[i].lock();
    if (live.get()) (*live)(key);
  }
  if (auto* list = subscribers_.find(name.ref())) {
    kivo::array<kivo::weak_ptr<ChangeCallback>> kept;
    for (auto& ref : *list)
      if (!ref.expired()) kept.push_back(static_cast<kivo::weak_ptr<ChangeCallback>&&>(ref));
    *list = static_cast<kivo::array<kivo::weak_ptr<ChangeCallback>>&&>(kept);
  }
  container_.clearChanged();
}

}  // namespace Softphone::PersistentStorage
