#pragma once
// Preference keys: named, typed settings whose current value lives as text in
// a key container (the settings document, the persistent storage). A key
// reads and writes that text; typed access converts through the value
// type's text form (KeyTextForms.h). Writable keys may own a validator: a
// text it refuses is ignored, without an error.
//
// A key registers itself in its container when it is built; neither owns the
// other (keys are members of the key set, the container keeps pointers).
// Keys and containers take no locks: one thread at a time.
#include <cstdint>

#include "KeyTextForms.h"
#include "KeyValidator.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace PreferenceKeys {

class BasicKey;

class KeyRing {
 public:
  virtual ~KeyRing();
  virtual BasicKey* findKey(kivo::string_ref name) = 0;
  virtual void addKey(BasicKey& key) = 0;
  // Clears the changed flag of every key.
  virtual void clearChanged() = 0;
  virtual void forEachKey(kivo::callback<void(BasicKey&)> visit) = 0;
};

class KeyStorage {
 public:
  virtual ~KeyStorage();
  virtual kivo::stable_string getValue(kivo::string_ref name) = 0;
  virtual void setValue(kivo::string_ref name, kivo::stable_string value) = 0;
};

class KeyObserver {
 public:
  virtual ~KeyObserver();
  virtual void keyChanged(BasicKey& key);
};

class ContainerBase : public KeyRing, public KeyStorage, public KeyObserver {};

// The key ring over a map from name to key in byte order; storage and
// observation are the derived container's.
class Container : public ContainerBase {
 public:
  BasicKey* findKey(kivo::string_ref name) override;
  // A later key of the same name replaces the earlier one.
  void addKey(BasicKey& key) override;
  void clearChanged() override;
  void forEachKey(kivo::callback<void(BasicKey&)> visit) override;
  // Whether the container's values are available.
  virtual bool isLoaded() = 0;
  // getValue for a registered key, which keeps a hint of the container's
  // own (where the value was found last time); the base ignores it.
  virtual kivo::stable_string getValueOf(kivo::string_ref name, int32_t& hint);

  int32_t keyCount();

 private:
  // Keys register in bulk when a key set is built: they are appended and
  // put in name order (the later of two equal names kept) at the next
  // lookup, rather than inserted in order one by one.
  struct Entry {
    kivo::stable_string name;  // the key's own name, shared
    BasicKey* key;
  };
  void arrange();

  kivo::array<Entry> keys_;
  int32_t arranged_ = 0;  // leading entries already in order and distinct
};

class BasicKey {
 public:
  virtual ~BasicKey();
  // Whether the text may become the key's value or default.
  virtual bool isValid(kivo::string_ref text);
  virtual kivo::stable_string getValueAsString() = 0;
  virtual void setValueFromString(kivo::string_ref text) = 0;
  virtual void setDefaultValue(kivo::string_ref text);
  virtual void clearChanged();
  virtual void setChanged();

  kivo::string_ref getName() const noexcept { return name_.ref(); }
  const kivo::stable_string& getNameText() const noexcept { return name_; }
  kivo::string_ref getTypeName() const noexcept { return typeName_; }
  const kivo::stable_string& getDefaultValue() const noexcept { return defaultValue_; }
  bool isChanged() const noexcept { return changed_; }
  bool isReadOnly() const noexcept { return readOnly_; }

  // "on" in any letter case, or "1".
  static bool isOn(BasicKey& key);

 protected:
  // typeName: a literal, kept as a view.
  BasicKey(const char* typeName, kivo::string_ref name, kivo::stable_string defaultValue, bool readOnly);
  BasicKey(const BasicKey&) = delete;
  BasicKey& operator=(const BasicKey&) = delete;

  kivo::string_ref typeName_;
  kivo::stable_string name_;
  kivo::stable_string defaultValue_;
  bool changed_ = false;
  bool readOnly_;
};

// The non-typed behaviour of keys registered in a container; the typed
// classes below forward to it.
namespace hidden {
class RegisteredKey : public BasicKey {
 public:
  Container& container() const noexcept { return *container_; }

 protected:
  RegisteredKey(Container& container, const char* typeName, kivo::string_ref name, kivo::string defaultText,
                bool readOnly);
  // Read-only behaviour: the default is the value.
  kivo::stable_string defaultAsValue() { return defaultValue_; }
  void replaceDefaultAndNotify(kivo::string_ref text);
  void setChangedAndNotify();
  // Writable behaviour.
  kivo::stable_string storedValue();
  void storeValue(KeyValidator* validator, kivo::string_ref text);
  void replaceDefault(KeyValidator* validator, kivo::string_ref text);
  bool passes(KeyValidator* validator, kivo::string_ref text);

  Container* container_;
  int32_t hint_ = -1;
};
}  // namespace hidden

template <class T>
class GenericBasicROKey : public hidden::RegisteredKey {
 public:
  GenericBasicROKey(Container& container, kivo::string_ref name, const T& defaultValue, bool readOnly)
      : RegisteredKey(container, KeyText<T>::typeName, name, KeyText<T>::write(defaultValue), readOnly) {}
  kivo::stable_string getValueAsString() override { return defaultAsValue(); }
  void setValueFromString(kivo::string_ref) override {}
  void setDefaultValue(kivo::string_ref text) override { replaceDefaultAndNotify(text); }
  void setChanged() override { setChangedAndNotify(); }

  template <class U = T>
  U get() {
    return KeyText<U>::read(getValueAsString().ref());
  }
};

template <class T>
class GenericBasicKey : public GenericBasicROKey<T> {
 public:
  using GenericBasicROKey<T>::GenericBasicROKey;
};

template <class T>
class Key : public GenericBasicKey<T> {
 public:
  Key(Container& container, kivo::string_ref name, const T& defaultValue,
      kivo::auto_ptr<KeyValidator> validator = kivo::auto_ptr<KeyValidator>())
      : GenericBasicKey<T>(container, name, defaultValue, false),
        validator_(static_cast<kivo::auto_ptr<KeyValidator>&&>(validator)) {}
  ~Key() override { validator_.reset(); }

  bool isValid(kivo::string_ref text) override { return this->passes(validator_.get(), text); }
  kivo::stable_string getValueAsString() override { return this->storedValue(); }
  void setValueFromString(kivo::string_ref text) override { this->storeValue(validator_.get(), text); }
  void setDefaultValue(kivo::string_ref text) override { this->replaceDefault(validator_.get(), text); }

  void setValidator(kivo::auto_ptr<KeyValidator> validator) {
    validator_ = static_cast<kivo::auto_ptr<KeyValidator>&&>(validator);
  }
  KeyValidator* validator() const noexcept { return validator_.get(); }

  template <class U = T>
  void set(const U& value) {
    setValueFromString(KeyText<U>::write(value).ref());
  }

 private:
  kivo::auto_ptr<KeyValidator> validator_;
};

template <class T>
class ROKey : public GenericBasicROKey<T> {
 public:
  ROKey(Container& container, kivo::string_ref name, const T& defaultValue)
      : GenericBasicROKey<T>(container, name, defaultValue, true) {}
};

// Writes the integer as signed decimal through setValueFromString.
void setIntValue(BasicKey& key, int32_t value);

// The value types of writable keys, and of read-only ones. Their classes are
// compiled once, in BasicKey.cpp.
#define TRELLUM_FOR_EACH_KEY_TYPE(X)                                                                           \
  X(bool) X(uint16_t) X(int32_t) X(uint32_t) X(float) X(double) X(kivo::string) X(kivo::array<uint8_t>)       \
  X(kivo::xml::tree) X(kivo::small_string_map) X(kivo::filesystem2::path) X(Softphone::DialAction::Id)        \
  X(Softphone::IncomingCallsMode) X(Softphone::RingerSetting) X(Data::QuickdialMode) X(WebRTC::AecType)       \
  X(Softphone::Provisioning::Code)
#define TRELLUM_FOR_EACH_RO_KEY_TYPE(X) \
  X(bool) X(int32_t) X(kivo::string) X(kivo::small_string_map) X(Softphone::Provisioning::Code)

#define TRELLUM_DECLARE_KEY(T)                \
  extern template class GenericBasicROKey<T>; \
  extern template class GenericBasicKey<T>;   \
  extern template class Key<T>;
#define TRELLUM_DECLARE_RO_KEY(T) extern template class ROKey<T>;
TRELLUM_FOR_EACH_KEY_TYPE(TRELLUM_DECLARE_KEY)
TRELLUM_FOR_EACH_RO_KEY_TYPE(TRELLUM_DECLARE_RO_KEY)
#undef TRELLUM_DECLARE_KEY
#undef TRELLUM_DECLARE_RO_KEY

}  // namespace PreferenceKeys
