#pragma once
// Deflate and inflate streams over zlib. They move bytes between views the
// caller owns and advances: after a call the input view covers what was not
// consumed and the output view the room not yet filled. zlib failures do not
// raise; the stream stops in its failed state and keeps error entries.
#include <zlib.h>

#include <cstdint>

#include "kivo_array.h"
#include "kivo_error.h"

namespace kivo::zlib {

class deflate_stream {
 public:
  enum state_type : int32_t { ready = 0, finishing = 1, finished = 2, failed = 3 };
  struct configuration {
    int32_t format = 1;  // 1 gzip framing, anything else zlib framing
    int32_t level = 6;
  };

  explicit deflate_stream(configuration config);
  ~deflate_stream();
  deflate_stream(const deflate_stream&) = delete;
  deflate_stream& operator=(const deflate_stream&) = delete;

  // Compresses without flushing.
  int32_t process(array_ref<uint8_t>& output, array_const_ref<uint8_t>& input);
  // Flushes and ends the stream; call again until it returns finished (or failed).
  int32_t finish(array_ref<uint8_t>& output);
  // The recorded errors, or one entry for a failed initialisation.
  void errors(array<error_entry>& target) const;
  int32_t state() const noexcept { return state_; }

 private:
  void initialise();

  int32_t state_ = failed;
  z_stream stream_;
  int32_t init_result_ = -1;
  array<error_entry> errors_;
  configuration config_;
};

class inflate_stream {
 public:
  enum state_type : int32_t { ready = 0, finished = 1, failed = 2 };

  // zlib or gzip framing, detected from the header.
  inflate_stream();
  ~inflate_stream();
  inflate_stream(const inflate_stream&) = delete;
  inflate_stream& operator=(const inflate_stream&) = delete;

  int32_t process(array_ref<uint8_t>& output, array_const_ref<uint8_t>& input);
  void errors(array<error_entry>& target) const;
  int32_t state() const noexcept { return state_; }

 private:
  int32_t state_ = failed;
  z_stream stream_;
  int32_t init_result_ = -1;
  array<error_entry> errors_;
};

}  // namespace kivo::zlib
