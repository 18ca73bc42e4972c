#include "kivo_zlib.h"

#include <cstring>

#include "kivo_format.h"

namespace kivo::zlib {

namespace {

error_entry make_entry(const location& at, string note) {
  error_entry e;
  e.code = generic_error::subcomponent_failure;
  e.domain = &generic_error::domain();
  e.location = at;
  e.note = static_cast<string&&>(note);
  return e;
}

string call_note(const char* call, int rc, const z_stream& s) {
  return format("ZLIB(%{}): %{}; %{}", rc, string_ref(call), string_ref(s.msg ? s.msg : ""));
}

void set_views(z_stream& s, array_ref<uint8_t>& output, const array_const_ref<uint8_t>* input) {
  s.next_out = output.data();
  s.avail_out = static_cast<uInt>(output.count());
  if (input) {
    s.next_in = const_cast<Bytef*>(input->data());
    s.avail_in = static_cast<uInt>(input->count());
  } else {
    s.next_in = nullptr;
    s.avail_in = 0;
  }
}

void advance_views(const z_stream& s, array_ref<uint8_t>& output, array_const_ref<uint8_t>* input) {
  output = array_ref<uint8_t>(s.next_out, static_cast<int32_t>(s.avail_out));
  if (input) *input = array_const_ref<uint8_t>(s.next_in, static_cast<int32_t>(s.avail_in));
}

}  // namespace

deflate_stream::deflate_stream(configuration config) : config_(config) {
  std::memset(&stream_, 0, sizeof(stream_));
  initialise();
}

void deflate_stream::initialise() {
  errors_.clear();
  if (init_result_ == Z_OK) deflateEnd(&stream_);
  std::memset(&stream_, 0, sizeof(stream_));
  init_result_ = deflateInit2_(&stream_, config_.level, Z_DEFLATED, config_.format == 1 ? 31 : 15, 8,
                               Z_DEFAULT_STRATEGY, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  state_ = init_result_ == Z_OK ? ready : failed;
}

deflate_stream::~deflate_stream() {
  if (init_result_ == Z_OK) deflateEnd(&stream_);
}

int32_t deflate_stream::process(array_ref<uint8_t>& output, array_const_ref<uint8_t>& input) {
  // No room: zlib could make no progress (and rejects a null output).
  if (state_ != ready || output.count() == 0) return state_;
  set_views(stream_, output, &input);
  const int rc = deflate(&stream_, Z_NO_FLUSH);
  if (rc == Z_OK || rc == Z_BUF_ERROR) {
    advance_views(stream_, output, &input);
    return state_;
  }
  errors_.push_back(make_entry(KIVO_HERE, call_note("deflate", rc, stream_)));
  state_ = failed;
  return state_;
}

int32_t deflate_stream::finish(array_ref<uint8_t>& output) {
  if (state_ == ready) state_ = finishing;
  if (state_ != finishing || output.count() == 0) return state_;
  set_views(stream_, output, nullptr);
  const int rc = deflate(&stream_, Z_FINISH);
  if (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) {
    if (rc == Z_STREAM_END) state_ = finished;
    advance_views(stream_, output, nullptr);
    return state_;
  }
  errors_.push_back(make_entry(KIVO_HERE, call_note("deflate", rc, stream_)));
  state_ = failed;
  return state_;
}

void deflate_stream::errors(array<error_entry>& target) const {
  if (init_result_ == Z_OK) {
    target = errors_;
    return;
  }
  target.push_back(make_entry(KIVO_HERE, format("ZLIB(%{}): deflateInit2", init_result_)));
}

inflate_stream::inflate_stream() {
  std::memset(&stream_, 0, sizeof(stream_));
  init_result_ = inflateInit2_(&stream_, 47, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  state_ = init_result_ == Z_OK ? ready : failed;
}

inflate_stream::~inflate_stream() {
  if (init_result_ == Z_OK) inflateEnd(&stream_);
}

int32_t inflate_stream::process(array_ref<uint8_t>& output, array_const_ref<uint8_t>& input) {
  // No room: zlib could make no progress (and rejects a null output).
  if (state_ != ready || output.count() == 0) return state_;
  set_views(stream_, output, &input);
  const int rc = inflate(&stream_, Z_SYNC_FLUSH);
  if (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) {
    if (rc == Z_STREAM_END) state_ = finished;
    advance_views(stream_, output, &input);
    return state_;
  }
  errors_.push_back(make_entry(KIVO_HERE, call_note("inflate", rc, stream_)));
  state_ = failed;
  return state_;
}

void inflate_stream::errors(array<error_entry>& target) const {
  if (init_result_ == Z_OK) {
    target = errors_;
    return;
  }
  target.push_back(make_entry(KIVO_HERE, format("ZLIB(%{}): inflateInit2", init_result_)));
}

}  // namespace kivo::zlib
