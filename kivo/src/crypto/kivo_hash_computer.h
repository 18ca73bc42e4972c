#pragma once
// The polymorphic hash computer: any of the eight algorithms, chosen at run
// time by id, held in place (never on the heap).
#include <cstddef>
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::hash {

enum class algorithm : int32_t {
  unspecified = 0,
  md4 = 1,
  md5 = 2,
  ripemd160 = 3,
  sha1 = 4,
  sha224 = 5,
  sha256 = 6,
  sha384 = 7,
  sha512 = 8,
};

class computer {
 public:
  class implementation {
   public:
    int32_t id;
    int32_t digest_bits;
    int32_t digest_bytes;
    int32_t block_bytes;

    implementation(int32_t id_, int32_t bits, int32_t block) noexcept
        : id(id_), digest_bits(bits), digest_bytes(bits / 8), block_bytes(block) {}
    virtual ~implementation() = default;
    // Copy-constructs this implementation (state and digest buffer) in storage.
    virtual implementation* copy_to(void* storage) const noexcept = 0;
    virtual void put(array_const_ref<uint8_t> bytes) noexcept = 0;
    virtual array_const_ref<uint8_t> finish() noexcept = 0;
    virtual void reset() noexcept = 0;
  };

  template <int Id, int Zero, class C>
  class implementation_;
  template <int Zero>
  class implementation_unspecified_;

  // Ids 1 to 8 (kivo::hash::algorithm); any other id gives a computer that
  // ignores its input and whose digest is empty.
  explicit computer(int32_t id) noexcept;
  explicit computer(algorithm a) noexcept : computer(static_cast<int32_t>(a)) {}
  computer(const computer& other) noexcept;
  computer& operator=(const computer& other) noexcept;
  ~computer();

  computer& put(array_const_ref<uint8_t> bytes) noexcept {
    current_->put(bytes);
    return *this;
  }
  // Puts each range in order.
  computer& put(array_const_ref<array_const_ref<uint8_t>> parts) noexcept;
  // A view of the digest inside the computer, valid until the next finish or
  // the computer's end; reset leaves it in place.
  array_const_ref<uint8_t> finish() noexcept { return current_->finish(); }
  void reset() noexcept { current_->reset(); }

  int32_t id() const noexcept { return current_->id; }
  int32_t digest_bytes() const noexcept { return current_->digest_bytes; }
  int32_t block_bytes() const noexcept { return current_->block_bytes; }

  // Room for the largest implementation (SHA-512 with its digest buffer).
  static constexpr size_t storage_bytes = 320;

 private:
  void destroy() noexcept;

  alignas(8) unsigned char storage_[storage_bytes];
  implementation* current_;
};

}  // namespace kivo::hash
