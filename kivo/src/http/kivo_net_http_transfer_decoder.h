#pragma once
// The transfer decoders of HTTP response bodies: identity (Content-Length or
// until the connection closes), chunked, and an inflater of zlib or gzip
// data read through one of the other two. They read from a body source in
// small non-blocking steps and report readiness through posted messages.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_http_request.h"
#include "kivo_zlib.h"

namespace kivo::network::http {

class basic_request::transfer_decoder {
 public:
  virtual ~transfer_decoder();
  // Posts the message once body bytes (or the end) can be read; false when
  // the decoder has failed or the wait was refused.
  virtual bool notify_can_read(auto_ptr<message> m) = 0;
  // Bytes written to the output, 0 when none are available now, -1 on failure.
  virtual int read(array_ref<uint8_t> output) = 0;
  // The announced length, -1 when none was announced.
  virtual int64_t content_length() const = 0;
  virtual bool is_eof() const = 0;
  // Adds the errors of the parts it owns.
  virtual void append_errors(error_stack& out) const;

  const error_stack& errors() const noexcept { return errors_; }
  const string& label() const noexcept { return label_; }

  // The decoder for a response header, or none (with the HTTP 2 text in
  // `unsupported`) when an encoding is not supported.
  static auto_ptr<transfer_decoder> choose(body_source& source, const shared_ptr<message::dispatcher>& route,
                                           string_ref method, const struct response& r, string_ref label,
                                           string& unsupported);
  // A response that carries no body whatever its fields say.
  static bool without_body(string_ref method, string_ref status_code) noexcept;

 protected:
  transfer_decoder(string_ref label, string_ref kind);
  void set_error(int32_t code, const error_domain& domain, const kivo::location& at, string_ref text);

 private:
  string label_;
  error_stack errors_;
};

class transfer_decoder_identity final : public basic_request::transfer_decoder {
 public:
  transfer_decoder_identity(body_source& source, const shared_ptr<message::dispatcher>& route, int64_t total,
                            string_ref label);
  bool notify_can_read(auto_ptr<message> m) override;
  int read(array_ref<uint8_t> output) override;
  int64_t content_length() const override { return total_ < 0 ? -1 : total_; }
  bool is_eof() const override;

 private:
  void readable(int);

  body_source* source_;
  int64_t total_;
  int64_t remaining_;
  message::holder pending_;
};

class transfer_decoder_chunked2 final : public basic_request::transfer_decoder {
 public:
  enum state_type : int32_t { error = 0, chunk_header = 1, crlf_chunk_header = 2, chunk_body = 3, trailer = 4, eof = 5 };
  static string_ref state_name(int32_t s) noexcept;
  // The longest size line (or trailer line) kept while looking for its end.
  static constexpr int32_t max_line = 1024;

  transfer_decoder_chunked2(body_source& source, const shared_ptr<message::dispatcher>& route, bool empty,
                            string_ref label);
  bool notify_can_read(auto_ptr<message> m) override;
  int read(array_ref<uint8_t> output) override;
  int64_t content_length() const override { return -1; }
  bool is_eof() const override { return state_ == eof; }
  state_type current_state() const noexcept { return state_; }

 private:
  void readable(int);
  // Reads up to 64 more bytes into the buffer; the socket-read result.
  int fill();
  // Walks the framing over the n bytes at `in`, putting chunk data at
  // out + written (at or before the byte it comes from when decoding in
  // place) until `room`; stops at the end of the body, a line without its
  // end, a full output or a framing fault (state error). Returns the input
  // bytes used.
  int32_t decode(const uint8_t* in, int32_t n, uint8_t* out, int32_t room, int32_t& written);
  // The steps after a socket read; false ends the loop.
  bool after_read(int n);

  body_source* source_;
  state_type state_;
  array<uint8_t> buffer_;
  uint32_t remaining_ = 0;
  message::holder pending_;
};

class transfer_decoder_deflate final : public basic_request::transfer_decoder {
 public:
  static constexpr int32_t window = 2048;

  transfer_decoder_deflate(auto_ptr<basic_request::transfer_decoder> inner, const shared_ptr<message::dispatcher>& route,
                           int64_t total, string_ref label);
  bool notify_can_read(auto_ptr<message> m) override;
  int read(array_ref<uint8_t> output) override;
  int64_t content_length() const override { return total_ < 0 ? -1 : total_; }
  bool is_eof() const override;
  void append_errors(error_stack& out) const override;

 private:
  auto_ptr<basic_request::transfer_decoder> inner_;
  int64_t total_;
  int64_t remaining_;
  zlib::inflate_stream inflater_;
  array<uint8_t> buffer_;
  bool needs_input_ = true;
  bool more_output_ = false;
  message::holder pending_;
};

// A body source over bytes in memory: it hands out at most `step` bytes per
// read and reports the peer's close once everything is read, when `ends`.
class memory_body_source final : public body_source {
 public:
  memory_body_source(bytes_ref bytes, int32_t step, bool ends) : bytes_(bytes), step_(step), ends_(ends) {}
  int read(array_ref<uint8_t> buffer) override;
  socket_state::type state() const override;
  bool notify_can_read(callback<void(int)> cb) override;
  void put_back(bytes_ref bytes) override;
  int32_t position() const noexcept { return position_; }

 private:
  bytes_ref bytes_;
  int32_t step_;
  bool ends_;
  int32_t position_ = 0;
};

}  // namespace kivo::network::http
