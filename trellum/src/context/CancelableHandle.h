#pragma once
// Coordination of one request made of several asynchronous operations: the
// caller gets one handle and at most one completion, however many
// sub-operations the request starts, and none once it loses interest.
//
//   SharedData          the request record: owner, callback, id
//   MultiHandleCollection  a record holding one pending sub-operation
//                       handle per key
//   SharedDataHandle    the caller's handle; destroying it stops the
//                       delivery (and with its cancel flag, the request)
//   RequestCollection   the owner's table of requests in progress
//
// Everything runs on the engine's loop; nothing is locked.
#include <cstdint>
#include <utility>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"

namespace Softphone {

// What asynchronous engine operations return. Destroying it says that the
// caller no longer wants the completion; with `cancel` set, the operation
// itself is to be cancelled as well.
class CancelableHandle {
 public:
  virtual ~CancelableHandle();
  bool cancel = false;
};

namespace hidden {
// The position of the first entry whose key is not less than `key`, in
// entries sorted by that member.
template <class Entries, class Key, class Entry>
int32_t sorted_position(const Entries& entries, const Key& key, Key Entry::*member) {
  int32_t lo = 0, hi = entries.size();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (entries[mid].*member < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
}  // namespace hidden

template <class Owner, class Callback>
class SharedData {
 public:
  SharedData(Owner* o, Callback c) : owner(o), callback(static_cast<Callback&&>(c)), id(++counter()) {}
  SharedData(const SharedData&) = delete;
  SharedData& operator=(const SharedData&) = delete;
  virtual ~SharedData() = default;
  virtual void cancel() = 0;

  Owner* owner;       // null once the owner's table is gone
  Callback callback;  // emptied when the caller's handle goes
  const int32_t id;   // 1, 2, ... per instantiation (all records of an owner type)

 private:
  static int32_t& counter() {
    static int32_t next = 0;
    return next;
  }
};

template <class Key, class Owner, class Callback>
class MultiHandleCollection : public SharedData<Owner, Callback> {
 public:
  using SharedData<Owner, Callback>::SharedData;
  ~MultiHandleCollection() override = default;

  // Cancels every sub-operation, the last first, then forgets the request.
  void cancel() override {
    for (entry& e : entries_) e.handle->cancel = true;
    while (!entries_.empty()) {
      kivo::auto_ptr<CancelableHandle> h = static_cast<kivo::auto_ptr<CancelableHandle>&&>(entries_.back().handle);
      entries_.pop_back();
      h.reset();
    }
    forget();
  }
  virtual void complete() = 0;
  virtual void forget() = 0;

  // A handle replaces (and destroys) one under the same key; null removes.
  void setHandle(const Key& key, kivo::auto_ptr<CancelableHandle> handle) {
    int32_t i = lower_bound(key);
    kivo::auto_ptr<CancelableHandle> old;
    if (i < entries_.size() && !(key < entries_[i].key)) {
      old = static_cast<kivo::auto_ptr<CancelableHandle>&&>(entries_[i].handle);
      if (handle)
        entries_[i].handle = static_cast<kivo::auto_ptr<CancelableHandle>&&>(handle);
      else
        entries_.erase(i);
    } else if (handle) {
      entries_.insert(i, entry{key, static_cast<kivo::auto_ptr<CancelableHandle>&&>(handle)});
    }
    // Destroyed last: a handle's destructor may reach back into this record.
    old.reset();
  }
  bool hasPending() const noexcept { return !entries_.empty(); }

 private:
  struct entry {
    Key key;
    kivo::auto_ptr<CancelableHandle> handle;
  };
  int32_t lower_bound(const Key& key) const { return hidden::sorted_position(entries_, key, &entry::key); }
  kivo::array<entry> entries_;
};

template <class T>
class SharedDataHandle final : public CancelableHandle {
 public:
  explicit SharedDataHandle(kivo::shared_ptr<T> data) : data_(static_cast<kivo::shared_ptr<T>&&>(data)) {}
  ~SharedDataHandle() override {
    data_->callback = {};
    if (cancel && data_->owner) data_->cancel();
  }
  T* get() const noexcept { return data_.get(); }

 private:
  kivo::shared_ptr<T> data_;
};

template <class T>
class RequestCollection {
 public:
  RequestCollection() = default;
  RequestCollection(const RequestCollection&) = delete;
  RequestCollection& operator=(const RequestCollection&) = delete;
  ~RequestCollection() {
    source_.cancel_all();
    for (entry& e : entries_)
      if (e.data) e.data->owner = nullptr;
    waiting_.clear();
    entries_.clear();
  }

  // The slot of the id, made empty when absent.
  kivo::shared_ptr<T>& add(int32_t id) {
    const int32_t i = lower_bound(id);
    if (i < entries_.size() && entries_[i].id == id) return entries_[i].data;
    return entries_.insert(i, entry{id, kivo::shared_ptr<T>()}).data;
  }
  T* find(int32_t id) const {
    const int32_t i = lower_bound(id);
    return i < entries_.size() && entries_[i].id == id ? entries_[i].data.get() : nullptr;
  }
  // Takes the record out of the table; it is released from a posted
  // message, so a record may complete itself from inside its own code.
  bool requestComplete(int32_t id) {
    const int32_t i = lower_bound(id);
    if (i >= entries_.size() || entries_[i].id != id) return false;
    waiting_.push_back(static_cast<kivo::shared_ptr<T>&&>(entries_[i].data));
    entries_.erase(i);
    source_.post(kivo::make_fun_message(KIVO_HERE, [this] { waiting_.clear(); }));
    return true;
  }
  int32_t size() const noexcept { return entries_.size(); }
  // Records taken out and not yet released (for tests).
  int32_t waiting() const noexcept { return waiting_.size(); }

 private:
  struct entry {
    int32_t id;
    kivo::shared_ptr<T> data;
  };
  int32_t lower_bound(int32_t id) const { return hidden::sorted_position(entries_, id, &entry::id); }
  kivo::array<entry> entries_;
  kivo::array<kivo::shared_ptr<T>> waiting_;
  kivo::message::source source_;
};

}  // namespace Softphone
