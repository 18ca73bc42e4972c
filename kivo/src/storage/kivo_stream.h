#pragma once
// Byte streams: the source kivo::deserializer, the sink kivo::serializer and
// the position interface kivo::seekable; the value holders deserializer2 and
// serializer2 that carry any stream; in-memory, concatenating and hashing
// streams; draining a source into bytes; the fixed-size block pool.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_shared_ptr.h"

namespace kivo {

// The count that says "no limit known" for remaining() and available().
inline constexpr int64_t unknown_length = 0x7FFFFFFFFFFFFFFF;

class seekable {
 public:
  virtual ~seekable();
  // Each returns the new absolute position; seek_from_current(0) asks for it.
  virtual int64_t seek_from_start(int64_t offset) = 0;
  virtual int64_t seek_from_current(int64_t offset) = 0;
  virtual int64_t seek_from_end(int64_t offset) = 0;
};

class commonlizer {
 public:
  virtual ~commonlizer();
  // The stream's position interface, or null when it cannot be repositioned.
  virtual seekable* as_seekable() = 0;
};

class deserializer : public commonlizer {
 public:
  // Fills the buffer from the front; the count delivered, 0 at the end.
  virtual int32_t read(array_ref<uint8_t> buffer) = 0;
  // Bytes still to come, or unknown_length.
  virtual int64_t remaining() = 0;
};

class serializer : public commonlizer {
 public:
  // The count of bytes accepted.
  virtual int32_t write(array_const_ref<uint8_t> data) = 0;
  // How many more bytes the sink takes, or unknown_length when unbounded.
  virtual int64_t available() = 0;
};

namespace hidden {
// "Negative seek" for in-memory and composed streams.
[[noreturn]] void raise_negative_seek(const location& at);
inline int64_t checked_position(int64_t target, const location& at) {
  if (target < 0) raise_negative_seek(at);
  return target;
}
}  // namespace hidden

// ------------------------------------------------------------------ holders

class deserializer2 {
 public:
  // A model forwards to the stream it carries.
  template <class T>
  class model final : public deserializer {
   public:
    explicit model(T&& s) : stream_(static_cast<T&&>(s)) {}
    seekable* as_seekable() override { return stream_.as_seekable(); }
    int32_t read(array_ref<uint8_t> b) override { return stream_.read(b); }
    int64_t remaining() override { return stream_.remaining(); }
    T& stream() noexcept { return stream_; }

   private:
    T stream_;
  };
  template <class T>
  class model_ref final : public deserializer {
   public:
    explicit model_ref(T& s) : stream_(&s) {}
    seekable* as_seekable() override { return stream_->as_seekable(); }
    int32_t read(array_ref<uint8_t> b) override { return stream_->read(b); }
    int64_t remaining() override { return stream_->remaining(); }

   private:
    T* stream_;
  };
  class shared_model final : public deserializer {
   public:
    explicit shared_model(shared_ptr<deserializer> s) : stream_(static_cast<shared_ptr<deserializer>&&>(s)) {}
    seekable* as_seekable() override { return stream_->as_seekable(); }
    int32_t read(array_ref<uint8_t> b) override { return stream_->read(b); }
    int64_t remaining() override { return stream_->remaining(); }

   private:
    shared_ptr<deserializer> stream_;
  };

  deserializer2() noexcept = default;
  deserializer2(deserializer2&&) noexcept = default;
  deserializer2& operator=(deserializer2&&) noexcept = default;
  // Carries a concrete stream by value.
  template <class T, class = std::enable_if_t<std::is_base_of_v<deserializer, std::decay_t<T>> &&
                                              !std::is_lvalue_reference_v<T>>>
  deserializer2(T&& s) : model_(new model<std::decay_t<T>>(static_cast<T&&>(s))) {}
  // Shares a stream (and its position) with other holders.
  deserializer2(shared_ptr<deserializer> s) {
    if (s) model_.reset(new shared_model(static_cast<shared_ptr<deserializer>&&>(s)));
  }
  // Refers to a stream its owner keeps alive.
  template <class T>
  static deserializer2 ref(T& s) {
    deserializer2 d;
    d.model_.reset(new model_ref<T>(s));
    return d;
  }
  // Takes an owned stream.
  static deserializer2 owned(auto_ptr<deserializer> s);

  bool empty() const noexcept { return !model_; }
  deserializer* get() noexcept { return model_.get(); }
  seekable* as_seekable() { return model_ ? model_->as_seekable() : nullptr; }
  int32_t read(array_ref<uint8_t> b) { return model_ ? model_->read(b) : 0; }
  int64_t remaining() { return model_ ? model_->remaining() : 0; }

 private:
  auto_ptr<deserializer> model_;
};

class serializer2 {
 public:
  template <class T>
  class model final : public serializer {
   public:
    explicit model(T&& s) : stream_(static_cast<T&&>(s)) {}
    seekable* as_seekable() override { return stream_.as_seekable(); }
    int32_t write(array_const_ref<uint8_t> b) override { return stream_.write(b); }
    int64_t available() override { return stream_.available(); }
    T& stream() noexcept { return stream_; }

   private:
    T stream_;
  };
  template <class T>
  class model_ref final : public serializer {
   public:
    explicit model_ref(T& s) : stream_(&s) {}
    seekable* as_seekable() override { return stream_->as_seekable(); }
    int32_t write(array_const_ref<uint8_t> b) override { return stream_->write(b); }
    int64_t available() override { return stream_->available(); }

   private:
    T* stream_;
  };

  serializer2() noexcept = default;
  serializer2(serializer2&&) noexcept = default;
  serializer2& operator=(serializer2&&) noexcept = default;
  template <class T, class = std::enable_if_t<std::is_base_of_v<serializer, std::decay_t<T>> &&
                                              !std::is_lvalue_reference_v<T>>>
  serializer2(T&& s) : model_(new model<std::decay_t<T>>(static_cast<T&&>(s))) {}
  template <class T>
  static serializer2 ref(T& s) {
    serializer2 d;
    d.model_.reset(new model_ref<T>(s));
    return d;
  }

  bool empty() const noexcept { return !model_; }
  serializer* get() noexcept { return model_.get(); }
  seekable* as_seekable() { return model_ ? model_->as_seekable() : nullptr; }
  int32_t write(array_const_ref<uint8_t> b) { return model_ ? model_->write(b) : 0; }
  int64_t available() { return model_ ? model_->available() : 0; }

 private:
  auto_ptr<serializer> model_;
};

// Drains a source into a new array; an empty array when the stated size is
// over the limit, a single read falls short, or an open-length source runs
// past 0x7FFFFFFF bytes. Never raises for a size problem.
array<uint8_t> read_all(deserializer& source);
array<uint8_t> read_all(deserializer2& source);

// ------------------------------------------------------------ stock streams

namespace hidden {

// A source over a byte array it owns (wiped when destroyed).
template <class A = array<uint8_t>>
class blob_deserializer : public seekable, public deserializer {
 public:
  blob_deserializer() = default;
  explicit blob_deserializer(A bytes) : bytes_(static_cast<A&&>(bytes)) {}
  blob_deserializer(blob_deserializer&& o) noexcept : bytes_(static_cast<A&&>(o.bytes_)), position_(o.position_) {}

  seekable* as_seekable() override { return this; }
  int32_t read(array_ref<uint8_t> buffer) override {
    const int64_t left = remaining();
    const int32_t n = static_cast<int32_t>(left < buffer.count() ? left : buffer.count());
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t remaining() override {
    const int64_t size = bytes_.size();
    return (size > position_ ? size : position_) - position_;
  }
  int64_t seek_from_start(int64_t o) override { return position_ = checked_position(o, KIVO_HERE); }
  int64_t seek_from_current(int64_t o) override { return position_ = checked_position(position_ + o, KIVO_HERE); }
  int64_t seek_from_end(int64_t o) override { return position_ = checked_position(bytes_.size() + o, KIVO_HERE); }

  const A& bytes() const noexcept { return bytes_; }

 private:
  A bytes_;
  int64_t position_ = 0;
};

}  // namespace hidden

// A source that reads its seekable parts one after the other.
class concatenating_deserializer : public seekable, public deserializer {
 public:
  explicit concatenating_deserializer(array<deserializer2> parts);

  seekable* as_seekable() override { return this; }
  int32_t read(array_ref<uint8_t> buffer) override;
  int64_t remaining() override { return (total_ > position_ ? total_ : position_) - position_; }
  int64_t seek_from_start(int64_t o) override { return position_ = hidden::checked_position(o, KIVO_HERE); }
  int64_t seek_from_current(int64_t o) override { return position_ = hidden::checked_position(position_ + o, KIVO_HERE); }
  int64_t seek_from_end(int64_t o) override { return position_ = hidden::checked_position(total_ + o, KIVO_HERE); }

 private:
  array<deserializer2> parts_;
  int64_t total_ = 0;
  int64_t position_ = 0;
};

namespace hidden {

// The seekable half of the hashing streams: every seek goes to the inner
// stream; a move back to the start position restarts the digest.
template <class H>
class hashing_serializer_common : public seekable {
 public:
  H& computer() noexcept { return computer_; }
  int64_t seek_from_start(int64_t o) override { return moved(inner_seek_->seek_from_start(o)); }
  int64_t seek_from_current(int64_t o) override { return moved(inner_seek_->seek_from_current(o)); }
  int64_t seek_from_end(int64_t o) override { return moved(inner_seek_->seek_from_end(o)); }

 protected:
  void attach(seekable* inner) {
    inner_seek_ = inner;
    start_ = current_ = inner ? inner->seek_from_current(0) : 0;
  }
  int64_t moved(int64_t p) {
    if (p != current_) current_ = p;
    if (p == start_) computer_.reset();
    return p;
  }
  void advanced(array_const_ref<uint8_t> bytes) {
    current_ += bytes.count();
    computer_.put(bytes);
  }

  H computer_;
  seekable* inner_seek_ = nullptr;
  int64_t start_ = 0;
  int64_t current_ = 0;
};

}  // namespace hidden

template <class H>
class hashing_deserializer : public hidden::hashing_serializer_common<H>, public deserializer {
 public:
  explicit hashing_deserializer(deserializer2 inner) : inner_(static_cast<deserializer2&&>(inner)) {
    this->attach(inner_.as_seekable());
  }
  seekable* as_seekable() override { return this->inner_seek_ ? this : nullptr; }
  int32_t read(array_ref<uint8_t> b) override {
    if (inner_.empty()) return 0;
    const int32_t n = inner_.read(b);
    if (n > 0) this->advanced(array_const_ref<uint8_t>(b.data(), n));
    return n;
  }
  int64_t remaining() override { return inner_.remaining(); }

 private:
  deserializer2 inner_;
};

template <class H>
class hashing_serializer : public hidden::hashing_serializer_common<H>, public serializer {
 public:
  explicit hashing_serializer(serializer2 inner) : inner_(static_cast<serializer2&&>(inner)) {
    this->attach(inner_.as_seekable());
  }
  seekable* as_seekable() override { return this->inner_seek_ ? this : nullptr; }
  int32_t write(array_const_ref<uint8_t> b) override {
    if (inner_.empty()) return 0;
    const int32_t n = inner_.write(b);
    if (n > 0) this->advanced(array_const_ref<uint8_t>(b.data(), n));
    return n;
  }
  int64_t available() override { return inner_.available(); }

 private:
  serializer2 inner_;
};

namespace hidden {

// Fixed-size blocks handed out from chunks in constant time.
class free_list {
 public:
  free_list(unsigned block_size, int blocks_per_chunk);
  ~free_list();
  free_list(const free_list&) = delete;
  free_list& operator=(const free_list&) = delete;

  void* allocate();
  void release(void* block) noexcept;
  uint32_t block_size() const noexcept { return block_size_; }

 private:
  uint32_t block_size_;
  uint32_t chunk_size_;
  void* chunks_ = nullptr;
  void* free_ = nullptr;
};

}  // namespace hidden
}  // namespace kivo
