#pragma once
// File streams: a source or sink over a file handle, either owning it (the
// handle is closed with the stream) or referring to one owned elsewhere.
#include <cstdint>

#include "kivo_filesystem2.h"
#include "kivo_stream.h"

namespace kivo::filesystem2::file {

namespace hidden {
inline handle& handle_of(handle& h) noexcept { return h; }
inline handle& handle_of(handle* h) noexcept { return *h; }
}  // namespace hidden

// H is `handle` (owned) or `handle*` (owned elsewhere).
template <class H>
class deserializer_ : public seekable, public deserializer {
 public:
  explicit deserializer_(H h) : h_(static_cast<H&&>(h)) {}
  deserializer_(deserializer_&&) noexcept = default;

  seekable* as_seekable() override { return this; }
  int32_t read(array_ref<uint8_t> b) override { return file::read(hidden::handle_of(h_), b.data(), b.count()); }
  int64_t remaining() override {
    handle& h = hidden::handle_of(h_);
    const int64_t size = file::size(h), at = file::position(h);
    return (size > at ? size : at) - at;
  }
  int64_t seek_from_start(int64_t o) override { return file::seek(hidden::handle_of(h_), o); }
  int64_t seek_from_current(int64_t o) override { return file::seek_relative(hidden::handle_of(h_), o); }
  int64_t seek_from_end(int64_t o) override { return file::seek_from_end(hidden::handle_of(h_), o); }

 private:
  H h_;
};

template <class H>
class serializer_ : public seekable, public serializer {
 public:
  explicit serializer_(H h) : h_(static_cast<H&&>(h)) {}
  serializer_(serializer_&&) noexcept = default;

  seekable* as_seekable() override { return this; }
  int32_t write(array_const_ref<uint8_t> b) override { return file::write(hidden::handle_of(h_), b.data(), b.count()); }
  int64_t available() override { return unknown_length; }
  int64_t seek_from_start(int64_t o) override { return file::seek(hidden::handle_of(h_), o); }
  int64_t seek_from_current(int64_t o) override { return file::seek_relative(hidden::handle_of(h_), o); }
  int64_t seek_from_end(int64_t o) override { return file::seek_from_end(hidden::handle_of(h_), o); }

 private:
  H h_;
};

// A UTF-8 file name as the wide text of its path.
wstring path_text(string_ref utf8_name);

}  // namespace kivo::filesystem2::file
