#pragma once
// The block-buffered hash computer shared by MD5, SHA-1 and SHA-2: whole
// blocks are compressed straight from the caller's memory, only partial
// blocks are copied into the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kivo_array_ref.h"
#include "kivo_hash_digest.h"

namespace kivo::hash::hidden {

// Traits supply: word (uint32_t or uint64_t), block_bytes (64 or 128),
// state_words, output_words, big_endian, initial[state_words] and
// compress(state, blocks, count).
template <class Traits>
class block_computer {
 public:
  using word = typename Traits::word;
  static constexpr int32_t block_bytes = Traits::block_bytes;
  static constexpr int32_t digest_bytes = Traits::output_words * int32_t(sizeof(word));
  using digest_type = digest<digest_bytes>;

  block_computer() noexcept { reset(); }
  block_computer(const block_computer&) noexcept = default;
  block_computer& operator=(const block_computer&) noexcept = default;
  ~block_computer() {
    reset();
    kivo::secure_wipe(chaining_, sizeof(chaining_));
    kivo::secure_wipe(block_, sizeof(block_));
  }

  block_computer& put(array_const_ref<uint8_t> bytes) noexcept;

  block_computer& put_byte(uint8_t b) noexcept
    requires(Traits::block_bytes == 64)
  {
    block_[position_] = b;
    if (position_ == block_bytes - 1) {
      ++block_count_;
      position_ = 0;
      Traits::compress(chaining_, block_, 1);
    } else {
      ++position_;
    }
    return *this;
  }

  // Pads, writes the digest into out (digest_bytes) and re-initialises.
  void finish_into(uint8_t* out) noexcept;

  digest_type finish() noexcept {
    digest_type d;
    finish_into(d.bytes);
    return d;
  }

  // The same into the caller's block; a view shorter than the digest gets its
  // first bytes and nothing is written past the view.
  void finish(array_ref<uint8_t> out) noexcept {
    if (out.count() >= digest_bytes) {
      finish_into(out.data());
      return;
    }
    digest_type d;
    finish_into(d.bytes);
    if (out.count() > 0) std::memcpy(out.data(), d.bytes, size_t(out.count()));
  }

  // Back to the initial value with an empty, zeroed block buffer, so that no
  // bytes of the last message stay behind (finish ends with this too).
  void reset() noexcept {
    position_ = 0;
    std::memset(block_, 0, sizeof(block_));
    block_count_ = 0;
    for (int i = 0; i < Traits::state_words; ++i) chaining_[i] = Traits::initial[i];
  }

 private:
  int32_t position_;
  uint8_t block_[Traits::block_bytes];
  int64_t block_count_;
  word chaining_[Traits::state_words];
};

}  // namespace kivo::hash::hidden
