#pragma once
// Handles of withdrawable registrations: the last copy of a kivo::handle2,
// when destroyed, disposes of the object that keeps the registration alive,
// whose destructor cancels it.
#include <cstdint>
#include <utility>

#include "kivo_array.h"
#include "kivo_shared_ptr.h"

namespace kivo {

// The numeric identity of a handle (its control block's address; 0 = none).
using handle2_id = uintptr_t;

class handle2 {
 public:
  handle2() noexcept = default;
  template <class T>
  handle2(const shared_ptr<T>& p) noexcept : info_(p.control()) {
    if (info_) info_->add_ref();
  }
  template <class T>
  handle2(shared_ptr<T>&& p) noexcept : info_(p.detach()) {}

  handle2(const handle2& o) noexcept : info_(o.info_) {
    if (info_) info_->add_ref();
  }
  handle2(handle2&& o) noexcept : info_(o.info_) { o.info_ = nullptr; }
  handle2& operator=(const handle2& o) noexcept {
    handle2(o).swap(*this);
    return *this;
  }
  handle2& operator=(handle2&& o) noexcept {
    handle2(std::move(o)).swap(*this);
    return *this;
  }
  ~handle2() { reset(); }

  void reset() noexcept {
    hidden::basic_shared_info* i = info_;
    info_ = nullptr;
    if (i) i->release();
  }
  void swap(handle2& o) noexcept { std::swap(info_, o.info_); }

  explicit operator bool() const noexcept { return info_ != nullptr; }
  handle2_id id() const noexcept { return reinterpret_cast<handle2_id>(info_); }

  // A handle whose last copy calls f once when it goes.
  template <class F>
  static handle2 from_callback(F f) {
    return handle2(make_shared<invoker<F>>(std::move(f)));
  }

 private:
  template <class F>
  struct invoker {
    F f;
    explicit invoker(F&& g) : f(std::move(g)) {}
    invoker(const invoker&) = delete;
    ~invoker() { f(); }
  };

  hidden::basic_shared_info* info_ = nullptr;
};

// The collector of handles handed to service factories: what a service
// registers on behalf of an object is kept here and withdrawn with it.
class handle2_disposer {
 public:
  virtual ~handle2_disposer() = default;
  virtual void keep(handle2 h) = 0;
};

// A base that keeps handles for its object and disposes of them, last
// first, when the object goes.
class enable_handle2_disposer : public handle2_disposer {
 public:
  enable_handle2_disposer() = default;
  enable_handle2_disposer(const enable_handle2_disposer&) = delete;
  enable_handle2_disposer& operator=(const enable_handle2_disposer&) = delete;
  ~enable_handle2_disposer() override { dispose_handles(); }

  void keep(handle2 h) override { handles_.push_back(std::move(h)); }
  int32_t kept() const noexcept { return handles_.size(); }

 protected:
  // Releases from the last to the first; each slot is emptied before its
  // release, so a cancellation that reaches back here sees an empty slot.
  void dispose_handles() noexcept {
    for (int32_t i = handles_.size() - 1; i >= 0; --i) {
      if (i >= handles_.size()) continue;  // a cancellation shrank the table
      handle2 h = std::move(handles_[i]);
      h.reset();
    }
    handles_.clear();
  }

 private:
  array<handle2> handles_;
};

}  // namespace kivo
