#pragma once
// Preference keys whose values live in a store of the platform apart from
// the settings document (on the desktop the application's persistent
// settings file), behind a write-through cache, with subscriptions to the
// changes of one key. A subscription lasts while its handle is held.
//
// No locks: one thread at a time; subscribers run inside the write.
#include "BasicKey.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_shared_ptr.h"

namespace Softphone::PersistentStorage {

class PersistentStorageService {
 public:
  using KeySelector = kivo::callback<PreferenceKeys::BasicKey&(PersistentStorageService&)>;
  using ChangeCallback = kivo::callback<void(PreferenceKeys::BasicKey&)>;

  virtual ~PersistentStorageService();
  // Calls onChange whenever the key that the selector picks changes, while
  // the returned handle lives.
  virtual kivo::shared_ptr<ChangeCallback> subscribe(KeySelector selector, ChangeCallback onChange) = 0;
  // "isTranslationsModeEnabled".
  virtual PreferenceKeys::Key<bool>& translationsModeKey() = 0;
};

class PersistentStorageServiceImpl : public PersistentStorageService {
 public:
  // The key container over the backing store.
  class PersistentContainer : public PreferenceKeys::Container {
   public:
    PersistentContainer(kivo::auto_ptr<PreferenceKeys::KeyStorage> store,
                        kivo::callback<void(PreferenceKeys::BasicKey&)> onChange);
    kivo::stable_string getValue(kivo::string_ref name) override;
    // Writes the store only when the text differs from the cached one.
    void setValue(kivo::string_ref name, kivo::stable_string value) override;
    void keyChanged(PreferenceKeys::BasicKey& key) override;
    bool isLoaded() override { return true; }

   private:
    kivo::auto_ptr<PreferenceKeys::KeyStorage> store_;
    kivo::array_map<kivo::string, kivo::stable_string> cache_;
    kivo::callback<void(PreferenceKeys::BasicKey&)> onChange_;
  };

  explicit PersistentStorageServiceImpl(kivo::auto_ptr<PreferenceKeys::KeyStorage> store);
  ~PersistentStorageServiceImpl() override;

  kivo::shared_ptr<ChangeCallback> subscribe(KeySelector selector, ChangeCallback onChange) override;
  PreferenceKeys::Key<bool>& translationsModeKey() override { return translationsMode_; }
  PreferenceKeys::Container& container() noexcept { return container_; }
  // Subscriptions of the key kept until the next change prunes dead ones.
  int32_t subscriberCount(kivo::string_ref name) const;

 private:
  void dispatch(PreferenceKeys::BasicKey& key);

  PersistentContainer container_;
  kivo::array_map<kivo::string, kivo::array<kivo::weak_ptr<ChangeCallback>>> subscribers_;
  PreferenceKeys::Key<bool> translationsMode_;
};

}  // namespace Softphone::PersistentStorage
