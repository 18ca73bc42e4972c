#include "kivo_stream.h"

#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo {

seekable::~seekable() = default;
commonlizer::~commonlizer() = default;

namespace hidden {
void raise_negative_seek(const location& at) { raise_general("Negative seek", at); }
}  // namespace hidden

deserializer2 deserializer2::owned(auto_ptr<deserializer> s) {
  deserializer2 d;
  d.model_ = static_cast<auto_ptr<deserializer>&&>(s);
  return d;
}

namespace {

array<uint8_t> drain(deserializer& source) {
  array<uint8_t> out;
  const int64_t stated = source.remaining();
  if (stated != unknown_length) {
    if (stated > 0x7FFFFFFF) return out;
    out.resize(static_cast<int32_t>(stated));
    if (stated == 0) return out;
    if (source.read(out.mut()) != stated) return array<uint8_t>();
    return out;
  }
  for (;;) {
    const int32_t size = out.size();
    if (size == 0x7FFFFFFF) {
      uint8_t extra;
      if (source.read(array_ref<uint8_t>(&extra, 1)) != 0) return array<uint8_t>();
      return out;
    }
    const int32_t step = 0x7FFFFFFF - size < 4096 ? 0x7FFFFFFF - size : 4096;
    out.resize(size + step);
    const int32_t n = source.read(array_ref<uint8_t>(out.data() + size, step));
    out.resize(size + (n > 0 ? n : 0));
    if (n <= 0) return out;
  }
}

}  // namespace

array<uint8_t> read_all(deserializer& source) { return drain(source); }

array<uint8_t> read_all(deserializer2& source) {
  if (source.empty()) return array<uint8_t>();
  return drain(*source.get());
}

// -------------------------------------------------------- concatenation

concatenating_deserializer::concatenating_deserializer(array<deserializer2> parts)
    : parts_(static_cast<array<deserializer2>&&>(parts)) {
  for (auto& p : parts_) total_ += p.remaining();
}

int32_t concatenating_deserializer::read(array_ref<uint8_t> buffer) {
  // Every part back to its start, then find the part holding the position.
  for (auto& p : parts_) p.as_seekable()->seek_from_start(0);
  int64_t offset = position_;
  int32_t index = 0;
  while (index < parts_.size()) {
    const int64_t len = parts_[index].remaining();
    if (offset < len) break;
    offset -= len;
    ++index;
  }
  if (index == parts_.size()) return 0;
  parts_[index].as_seekable()->seek_from_start(offset);
  int32_t done = 0;
  while (done < buffer.count() && index < parts_.size()) {
    const int64_t holds = parts_[index].remaining();
    const int32_t want = static_cast<int32_t>(holds < buffer.count() - done ? holds : buffer.count() - done);
    const int32_t n = parts_[index].read(array_ref<uint8_t>(buffer.data() + done, want));
    done += n > 0 ? n : 0;
    if (n < want) break;
    ++index;
  }
  position_ += done;
  return done;
}

// ------------------------------------------------------------- block pool

namespace hidden {

free_list::free_list(unsigned block_size, int blocks_per_chunk) {
  const uint32_t size = block_size < 9 ? 8 : block_size;
  block_size_ = (size + 7) & ~7u;
  chunk_size_ = static_cast<uint32_t>(blocks_per_chunk) * block_size_ + 8;
}

free_list::~free_list() {
  while (chunks_) {
    void* previous = *static_cast<void**>(chunks_);
    hidden::free_block(chunks_, chunk_size_);
    chunks_ = previous;
  }
}

void* free_list::allocate() {
  if (!free_) {
    auto* chunk = static_cast<uint8_t*>(hidden::allocate(chunk_size_));
    *reinterpret_cast<void**>(chunk) = chunks_;
    chunks_ = chunk;
    // Pushed in address order, so the last block is handed out first.
    for (uint8_t* b = chunk + 8; b + block_size_ <= chunk + chunk_size_; b += block_size_) {
      *reinterpret_cast<void**>(b) = free_;
      free_ = b;
    }
  }
  void* block = free_;
  free_ = *static_cast<void**>(block);
  return block;
}

void free_list::release(void* block) noexcept {
  *static_cast<void**>(block) = free_;
  free_ = block;
}

}  // namespace hidden
}  // namespace kivo
