#pragma once
// kivo::protected_memory keeps key material that stays in process memory
// enciphered (AES-128 in counter mode) whenever no code uses it. The guard's
// own key is itself masked while registered: XORed with a value derived from
// a process-wide random block. The bytes live in the owner's buffer; each
// protect and unprotect names the range again.
//
// The encrypting serializers encipher everything passing through them with
// AES in counter mode under a caller's key, staying seekable: byte n of the
// stream meets byte n mod 16 of the keystream block of counter n div 16.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_crypto_aes.h"
#include "kivo_stream.h"

namespace kivo {

namespace hidden {
struct protected_memory_guard;
}

class protected_memory {
 public:
  // A new guard: the bytes are plain (one user) until the first protect.
  protected_memory();
  ~protected_memory();
  protected_memory(const protected_memory&) = delete;
  protected_memory& operator=(const protected_memory&) = delete;
  void swap(protected_memory& other) noexcept;

  // Makes the range readable; calls nest.
  void unprotect(array_ref<uint8_t> range);
  // Ends one use; the last one enciphers the range.
  void protect(array_ref<uint8_t> range);

 private:
  hidden::protected_memory_guard* guard_;
};

// Unprotects a range for a scope and protects it again when the scope ends,
// also when an exception leaves it.
class protected_memory_scope {
 public:
  protected_memory_scope(protected_memory& guard, array_ref<uint8_t> range) : guard_(guard), range_(range) {
    guard_.unprotect(range_);
  }
  ~protected_memory_scope() { guard_.protect(range_); }
  protected_memory_scope(const protected_memory_scope&) = delete;
  protected_memory_scope& operator=(const protected_memory_scope&) = delete;

 private:
  protected_memory& guard_;
  array_ref<uint8_t> range_;
};

// A random key of 16, 24 or 32 bytes (raises "!is_valid_key_size(key_size)"
// for another size); zeroed when destroyed.
struct random_key {
  int32_t size = 0;
  uint8_t bytes[32] = {};
  random_key() noexcept = default;
  random_key(const random_key& o) noexcept = default;
  ~random_key();
  array_const_ref<uint8_t> ref() const noexcept { return array_const_ref<uint8_t>(bytes, size); }
};
bool is_valid_key_size(int32_t key_size) noexcept;
random_key make_random_key(int32_t key_size);

namespace hidden {

// The counter-mode state of the encrypting streams.
class encrypting_serializer_common {
 public:
  // Key of 16, 24 or 32 bytes.
  explicit encrypting_serializer_common(array_const_ref<uint8_t> key) noexcept;
  ~encrypting_serializer_common();
  encrypting_serializer_common(encrypting_serializer_common&& o) noexcept;

  void transform(array_ref<uint8_t> bytes) noexcept;
  // Counter = position div 16 (big-endian, low 8 bytes); drops position mod 16 bytes.
  void sync(int64_t position) noexcept;
  void load_counter(const uint8_t* counter) noexcept;
  const uint8_t* counter() const noexcept { return counter_; }

 private:
  uint8_t counter_[16];
  uint8_t keystream_[16];
  int32_t read_position_ = 16;
  int32_t left_ = 0;
  aes_optimized2 cipher_;
};

// The position and keystream of an encrypting stream: every seek goes to the
// inner stream, and a new position resynchronises the keystream.
class crypting_position : public seekable {
 public:
  int64_t seek_from_start(int64_t offset) override { return after_seek(inner_seekable()->seek_from_start(offset)); }
  int64_t seek_from_current(int64_t offset) override { return after_seek(inner_seekable()->seek_from_current(offset)); }
  int64_t seek_from_end(int64_t offset) override { return after_seek(inner_seekable()->seek_from_end(offset)); }

 protected:
  explicit crypting_position(array_const_ref<uint8_t> key) noexcept : state_(key) {}
  crypting_position(crypting_position&&) noexcept = default;
  // Called by the constructors once the inner stream is in place.
  void start(seekable* inner);
  virtual seekable* inner_seekable() = 0;
  int64_t after_seek(int64_t result);

  encrypting_serializer_common state_;
  int64_t position_ = 0;
};

// Both directions of a kind share the transform: counter mode is its own inverse.
class crypting_sink : public crypting_position, public serializer {
 public:
  crypting_sink(serializer2 inner, array_const_ref<uint8_t> key);
  crypting_sink(crypting_sink&& o) noexcept = default;
  ~crypting_sink() override;
  seekable* as_seekable() override { return inner_.as_seekable() ? this : nullptr; }
  int32_t write(array_const_ref<uint8_t> data) override;
  int64_t available() override { return inner_.available(); }

 private:
  seekable* inner_seekable() override { return inner_.as_seekable(); }
  serializer2 inner_;
  array<uint8_t> scratch_;
};

class crypting_source : public crypting_position, public deserializer {
 public:
  crypting_source(deserializer2 inner, array_const_ref<uint8_t> key);
  crypting_source(crypting_source&& o) noexcept = default;
  ~crypting_source() override;
  seekable* as_seekable() override { return inner_.as_seekable() ? this : nullptr; }
  int32_t read(array_ref<uint8_t> buffer) override;
  int64_t remaining() override { return inner_.remaining(); }

 private:
  seekable* inner_seekable() override { return inner_.as_seekable(); }
  deserializer2 inner_;
};

}  // namespace hidden

class encrypting_serializer final : public hidden::crypting_sink {
 public:
  using crypting_sink::crypting_sink;
};
class decrypting_serializer final : public hidden::crypting_sink {
 public:
  using crypting_sink::crypting_sink;
};
class encrypting_deserializer final : public hidden::crypting_source {
 public:
  using crypting_source::crypting_source;
};
class decrypting_deserializer final : public hidden::crypting_source {
 public:
  using crypting_source::crypting_source;
};

}  // namespace kivo
