#include "kivo_hash_computer.h"

#include <cstring>
#include <new>

#include "kivo_hash_bytewise.h"
#include "kivo_hash_md5.h"
#include "kivo_hash_sha.h"
#include "kivo_memory.h"

namespace kivo::hash {

template <int Id, int Zero, class C>
class computer::implementation_ final : public computer::implementation {
 public:
  implementation_() noexcept : implementation(Id, C::digest_bytes * 8, C::block_bytes) {}
  implementation_(const implementation_&) noexcept = default;
  ~implementation_() override { kivo::secure_wipe(digest_, sizeof(digest_)); }

  implementation* copy_to(void* storage) const noexcept override { return new (storage) implementation_(*this); }
  void put(array_const_ref<uint8_t> bytes) noexcept override { computer_.put(bytes); }
  array_const_ref<uint8_t> finish() noexcept override {
    computer_.finish_into(digest_);
    return array_const_ref<uint8_t>(digest_, C::digest_bytes);
  }
  void reset() noexcept override { computer_.reset(); }

 private:
  C computer_;
  uint8_t digest_[C::digest_bytes] = {};
};

template <int Zero>
class computer::implementation_unspecified_ final : public computer::implementation {
 public:
  implementation_unspecified_() noexcept : implementation(0, 0, 0) {}
  implementation_unspecified_(const implementation_unspecified_&) noexcept = default;

  implementation* copy_to(void* storage) const noexcept override {
    return new (storage) implementation_unspecified_(*this);
  }
  void put(array_const_ref<uint8_t>) noexcept override {}
  array_const_ref<uint8_t> finish() noexcept override { return {}; }
  void reset() noexcept override {}
};

namespace {

using md4_impl = computer::implementation_<1, 0, md4::computer>;
using md5_impl = computer::implementation_<2, 0, md5::computer_optimized>;
using ripemd160_impl = computer::implementation_<3, 0, ripemd160::computer>;
using sha1_impl = computer::implementation_<4, 0, sha1::computer_optimized>;
using sha224_impl = computer::implementation_<5, 0, sha224::computer_optimized>;
using sha256_impl = computer::implementation_<6, 0, sha256::computer_optimized>;
using sha384_impl = computer::implementation_<7, 0, sha384::computer_optimized>;
using sha512_impl = computer::implementation_<8, 0, sha512::computer_optimized>;

template <class... I>
constexpr bool all_fit = ((sizeof(I) <= computer::storage_bytes && alignof(I) <= 8) && ...);
static_assert(all_fit<md4_impl, md5_impl, ripemd160_impl, sha1_impl, sha224_impl, sha256_impl, sha384_impl,
                      sha512_impl, computer::implementation_unspecified_<0>>);

}  // namespace

computer::computer(int32_t id) noexcept {
  std::memset(storage_, 0, sizeof(storage_));
  current_ = new (storage_) implementation_unspecified_<0>();
  destroy();
  switch (id) {
    case 1: current_ = new (storage_) md4_impl(); break;
    case 2: current_ = new (storage_) md5_impl(); break;
    case 3: current_ = new (storage_) ripemd160_impl(); break;
    case 4: current_ = new (storage_) sha1_impl(); break;
    case 5: current_ = new (storage_) sha224_impl(); break;
    case 6: current_ = new (storage_) sha256_impl(); break;
    case 7: current_ = new (storage_) sha384_impl(); break;
    case 8: current_ = new (storage_) sha512_impl(); break;
    default: current_ = new (storage_) implementation_unspecified_<0>(); break;
  }
}

computer::computer(const computer& other) noexcept {
  std::memset(storage_, 0, sizeof(storage_));
  current_ = other.current_->copy_to(storage_);
}

computer& computer::operator=(const computer& other) noexcept {
  if (this != &other) {
    destroy();
    current_ = other.current_->copy_to(storage_);
  }
  return *this;
}

computer::~computer() { destroy(); }

void computer::destroy() noexcept {
  if (current_) current_->~implementation();
  current_ = nullptr;
}

computer& computer::put(array_const_ref<array_const_ref<uint8_t>> parts) noexcept {
  for (const auto& part : parts) current_->put(part);
  return *this;
}

}  // namespace kivo::hash
