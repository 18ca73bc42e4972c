#include "kivo_net_http_transfer_decoder.h"

#include <cstring>

#include "kivo_byte_pipe.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_time.h"

namespace kivo::network::http {

namespace http_decoder_local {

// The first Content-Length as a 64-bit count, -1 when absent or unreadable.
int64_t announced_length(const array<string_pair>& fields) {
  const int32_t i = headers::find(fields, "Content-Length");
  if (i >= fields.size()) return -1;
  uint64_t v;
  string_ref rest;
  if (!convert::parse_uint(v, 0, UINT64_MAX, fields[i].value.ref(), &rest) || !rest.empty()) return -1;
  return v > uint64_t(INT64_MAX) ? -1 : int64_t(v);
}

bool same_word(string_ref a, const char* b) { return a.count() == int32_t(std::strlen(b)) && equals_ignore_case(a, b); }

// The position of CR LF in the bytes, -1 when there is none.
int32_t find_crlf(const uint8_t* b, int32_t n) noexcept {
  int32_t i = 0;
  while (i + 1 < n) {
    const void* cr = std::memchr(b + i, '\r', size_t(n - 1 - i));
    if (cr == nullptr) return -1;
    i = int32_t(static_cast<const uint8_t*>(cr) - b);
    if (b[i + 1] == '\n') return i;
    ++i;
  }
  return -1;
}

}  // namespace http_decoder_local

// ---------------------------------------------------------------- base

basic_request::transfer_decoder::transfer_decoder(string_ref label, string_ref kind) : label_(label) {
  convert::format_number(label_, kind, reinterpret_cast<uintptr_t>(this));
}

basic_request::transfer_decoder::~transfer_decoder() = default;

void basic_request::transfer_decoder::append_errors(error_stack&) const {}

void basic_request::transfer_decoder::set_error(int32_t code, const error_domain& domain, const kivo::location& at,
                                                string_ref text) {
  errors_.push(code, domain, at, string(text));
  append_errors(errors_);
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::http::basic_request::transfer_decoder::set_error");
    r.add_field("Error", errors_.to_string().ref());
  }
}

bool basic_request::transfer_decoder::without_body(string_ref method, string_ref status) noexcept {
  return http_decoder_local::same_word(method, "HEAD") || (!status.empty() && status[0] == '1') || status == "204" ||
         status == "304";
}

auto_ptr<basic_request::transfer_decoder> basic_request::transfer_decoder::choose(
    body_source& source, const shared_ptr<message::dispatcher>& route, string_ref method, const struct response& r,
    string_ref label, string& unsupported) {
  using http_decoder_local::same_word;
  const array<string_pair>& f = r.fields;
  const bool empty = without_body(method, r.status_code.ref());
  int32_t te = headers::find(f, "Transfer-Encoding");
  if (te < f.size() && equals_ignore_case(f[te].value.ref(), "identity")) te = f.size();
  int32_t ce = headers::find(f, "Content-Encoding");
  if (ce < f.size() && equals_ignore_case(f[ce].value.ref(), "identity")) ce = f.size();
  const int64_t length = empty ? 0 : http_decoder_local::announced_length(f);

  auto_ptr<transfer_decoder> d;
  if (te < f.size()) {
    if (same_word(f[te].value.ref(), "chunked")) d.reset(new transfer_decoder_chunked2(source, route, empty, label));
  } else {
    d.reset(new transfer_decoder_identity(source, route, length, label));
  }
  if (d && ce < f.size()) {
    if (same_word(f[ce].value.ref(), "deflate") || same_word(f[ce].value.ref(), "gzip"))
      d.reset(new transfer_decoder_deflate(std::move(d), route, te < f.size() ? -1 : length, label));
    else
      d.reset();
  }
  if (!d) {
    unsupported.clear();
    if (te < f.size()) unsupported.append("Transfer-Encoding: ").append(f[te].value.ref());
    if (ce < f.size()) {
      if (!unsupported.empty()) unsupported.append("; ");
      unsupported.append("Content-Encoding: ").append(f[ce].value.ref());
    }
  }
  return d;
}

// ---------------------------------------------------------------- identity

transfer_decoder_identity::transfer_decoder_identity(body_source& source, const shared_ptr<message::dispatcher>& route,
                                                     int64_t total, string_ref label)
    : transfer_decoder(label, "Identity"), source_(&source), total_(total), remaining_(total), pending_(route) {}

bool transfer_decoder_identity::is_eof() const {
  return remaining_ == 0 || (remaining_ == -1 && source_->state() == socket_state::disconnected);
}

bool transfer_decoder_identity::notify_can_read(auto_ptr<message> m) {
  if (!errors().empty()) return false;
  pending_.set(std::move(m));
  if (is_eof()) {
    pending_.post();
    return true;
  }
  if (!source_->notify_can_read(callback<void(int)>(this, &transfer_decoder_identity::readable))) {
    set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.notify_can_read()");
    return false;
  }
  return true;
}

void transfer_decoder_identity::readable(int) { pending_.post(); }

int transfer_decoder_identity::read(array_ref<uint8_t> output) {
  if (!errors().empty()) return -1;
  if (is_eof()) return 0;
  const uint64_t limit = uint64_t(remaining_);
  const int32_t want = uint64_t(output.count()) < limit ? output.count() : int32_t(limit);
  const int n = source_->read(output.sub(0, want));
  if (n > 0 && remaining_ != -1) remaining_ -= n;
  if (n < 0) set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.read()");
  return n;
}

// ---------------------------------------------------------------- chunked

string_ref transfer_decoder_chunked2::state_name(int32_t s) noexcept {
  static const char* const names[] = {"error", "chunk_header", "crlf_chunk_header", "chunk_body", "trailer", "eof"};
  return s >= 0 && s < 6 ? string_ref(names[s]) : string_ref("!!!");
}

transfer_decoder_chunked2::transfer_decoder_chunked2(body_source& source, const shared_ptr<message::dispatcher>& route,
                                                     bool empty, string_ref label)
    : transfer_decoder(label, "Chunked2"), source_(&source), state_(empty ? eof : chunk_header), pending_(route) {}

bool transfer_decoder_chunked2::notify_can_read(auto_ptr<message> m) {
  if (!errors().empty()) return false;
  pending_.set(std::move(m));
  if (state_ == eof) {
    pending_.post();
    return true;
  }
  if (!source_->notify_can_read(callback<void(int)>(this, &transfer_decoder_chunked2::readable))) {
    state_ = error;
    set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.notify_can_read()");
    return false;
  }
  return true;
}

void transfer_decoder_chunked2::readable(int) { pending_.post(); }

int transfer_decoder_chunked2::fill() {
  const int32_t had = buffer_.size();
  const int n = source_->read(array_ref<uint8_t>(buffer_.extend_unfilled(64), 64));
  buffer_.resize(had + (n > 0 ? n : 0));
  return n;
}

bool transfer_decoder_chunked2::after_read(int n) {
  if (n > 0) return true;
  if (n < 0) {
    state_ = error;
    set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.read()");
    return false;
  }
  const socket_state::type st = source_->state();
  if (st != socket_state::disconnected) return false;
  // The peer closed. Only a close after the last chunk (in its trailer)
  // ends the body; anywhere else the body is cut short.
  if (state_ == trailer) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::http::basic_request::transfer_decoder_chunked2::read");
      r.append_message("\nEnd of stream in the trailer; the body is complete.");
    }
    state_ = eof;
    return false;
  }
  if (state_ != eof) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::http::basic_request::transfer_decoder_chunked2::read");
      r.append_message("\nUnexpected end of stream.");
      r.add_field("State", state_name(state_));
    }
    state_ = error;
    set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "Unexpected end of stream.");
  }
  return false;
}

int32_t transfer_decoder_chunked2::decode(const uint8_t* in, int32_t n, uint8_t* out, int32_t room, int32_t& written) {
  int32_t i = 0;
  while (state_ != eof && state_ != error) {
    switch (state_) {
      case chunk_body: {
        int32_t k = n - i;
        if (k > room - written) k = room - written;
        if (uint32_t(k) > remaining_) k = int32_t(remaining_);
        if (k <= 0) return i;
        if (out + written != in + i) std::memmove(out + written, in + i, size_t(k));
        written += k;
        i += k;
        remaining_ -= uint32_t(k);
        if (remaining_ == 0) state_ = crlf_chunk_header;
        break;
      }
      case crlf_chunk_header:
        if (n - i < 2) return i;
        if (in[i] != '\r' || in[i + 1] != '\n') {
          state_ = error;
          set_error(error::protocol_violation, error::domain(), KIVO_HERE, "Ill-formed chunk.");
          return i;
        }
        i += 2;
        state_ = chunk_header;
        break;
      case chunk_header: {
        // A size line is looked for within its longest length and its end.
        const int32_t span = n - i < max_line + 2 ? n - i : max_line + 2;
        const int32_t at = http_decoder_local::find_crlf(in + i, span);
        if (at < 0) {
          if (span < max_line + 2) return i;
          state_ = error;
          set_error(error::protocol_violation, error::domain(), KIVO_HERE, "Chunk header too long.");
          return i;
        }
        string_ref line(reinterpret_cast<const char*>(in + i), at);
        if (const int32_t semi = line.find(';'); semi != npos) line = line.first(semi);
        uint64_t size;
        string_ref rest;
        if (!convert::parse_hex_uint(size, 0, 4294967295u, line, &rest) || !rest.empty()) {
          state_ = error;
          set_error(error::protocol_violation, error::domain(), KIVO_HERE, "Ill-formed chunk size.");
          return i;
        }
        i += at + 2;
        if (size > 0) {
          remaining_ = uint32_t(size);
          state_ = chunk_body;
        } else {
          state_ = trailer;
        }
        break;
      }
      case trailer: {
        const int32_t at = http_decoder_local::find_crlf(in + i, n - i);
        if (at == 0) {
          i += 2;
          state_ = eof;
          break;
        }
        if (at > 0) {
          i += at + 2;
          break;
        }
        // Trailer fields are not kept: of a line without its end only the
        // last two bytes stay, which may begin the line end.
        if (n - i > 2) i = n - 2;
        return i;
      }
      case error:
      case eof:
        break;
    }
  }
  return i;
}

int transfer_decoder_chunked2::read(array_ref<uint8_t> output) {
  if (!errors().empty()) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::http::basic_request::transfer_decoder_chunked2::read");
      r.append_message("\nFailing because of earlier error.");
      r.add_field("Output Capacity", output.count());
      r.add_field("Error", errors().to_string().ref());
    }
    return -1;
  }
  const int32_t room = output.count();
  int32_t produced = 0;
  while (state_ != eof && produced < room) {
    if (state_ == error) return -1;
    if (!buffer_.empty()) {
      // Bytes held from an earlier read: a line that was not complete, or
      // body bytes beyond what the output took.
      const int32_t used = decode(buffer_.data(), buffer_.size(), output.data(), room, produced);
      consume_front(buffer_, used);
      if (state_ == error) return -1;
      if (state_ == eof || buffer_.empty() || produced == room) continue;
      // A line without its end: a few more bytes (lines are short).
      if (!after_read(fill())) return state_ == error ? -1 : produced;
      continue;
    }
    // Nothing held: the read goes straight into the output's free room and
    // the framing is taken out there, moving each chunk's data down over
    // the size lines before it.
    uint8_t* const block = output.data() + produced;
    const int n = source_->read(array_ref<uint8_t>(block, room - produced));
    if (!after_read(n)) return state_ == error ? -1 : produced;
    const int32_t used = decode(block, n, output.data(), room, produced);
    if (state_ == error) return -1;
    // The rest lies beyond where the data went, so it is intact: a line not
    // yet complete is held; bytes after the body go back to the source.
    if (used < n) {
      if (state_ == eof)
        source_->put_back(bytes_ref(block + used, n - used));
      else
        buffer_.append(bytes_ref(block + used, n - used));
    }
  }
  if (state_ == eof && !buffer_.empty()) {
    source_->put_back(buffer_.ref());
    buffer_.clear();
  }
  return produced;
}

// ---------------------------------------------------------------- deflate

transfer_decoder_deflate::transfer_decoder_deflate(auto_ptr<basic_request::transfer_decoder> inner,
                                                   const shared_ptr<message::dispatcher>& route, int64_t total,
                                                   string_ref label)
    : transfer_decoder(label, "Deflate"), inner_(std::move(inner)), total_(total), remaining_(total), pending_(route) {
  if (inflater_.state() == zlib::inflate_stream::failed)
    set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "zlib");
}

void transfer_decoder_deflate::append_errors(error_stack& out) const {
  array<error_entry> entries;
  inflater_.errors(entries);
  for (const error_entry& e : entries) out.push(e.code, *e.domain, e.location, e.note);
  if (inner_) out.append(inner_->errors());
}

bool transfer_decoder_deflate::is_eof() const {
  if (total_ == 0) return true;
  if (inflater_.state() != zlib::inflate_stream::finished) return false;
  return remaining_ == -1 ? inner_->is_eof() : remaining_ == 0 && buffer_.empty();
}

bool transfer_decoder_deflate::notify_can_read(auto_ptr<message> m) {
  if (!errors().empty()) return false;
  pending_.set(std::move(m));
  if (is_eof() || !needs_input_) {
    pending_.post();
    return true;
  }
  if (!inner_->notify_can_read(make_fun_message(KIVO_HERE, callback<void()>([this] { pending_.post(); })))) {
    set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_decoder->notify_can_read()");
    return false;
  }
  return true;
}

int transfer_decoder_deflate::read(array_ref<uint8_t> output) {
  const char* const where = "kivo::network::http::basic_request::transfer_decoder_deflate::read";
  if (!errors().empty()) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message(where).append_message("\nFailing because of earlier error.");
      r.add_field("Output Capacity", output.count());
      r.add_field("Error", errors().to_string().ref());
    }
    return -1;
  }
  if (is_eof()) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message(where).append_message("\nEnd of file reached.");
      r.add_field("Output Capacity", output.count());
      r.add_field("Output Size", "0");
    }
    return 0;
  }
  if (output.count() == 0) return 0;
  time::stopwatch watch;
  watch.start();
  array_ref<uint8_t> room = output;
  for (;;) {
    if (!buffer_.empty() || more_output_) {
      bytes_ref input = buffer_.ref();
      const int32_t before = input.count();
      if (inflater_.process(room, input) == zlib::inflate_stream::failed) {
        set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_zlib.process()");
        return -1;
      }
      buffer_.erase(0, before - input.count());
      const bool ended = inflater_.state() == zlib::inflate_stream::finished;
      // A full output may leave inflated bytes inside zlib: they are taken
      // next time even when no compressed byte is waiting.
      more_output_ = !ended && room.count() == 0;
      // The compressed stream must not end before the announced length does.
      if (ended && remaining_ != -1 && (remaining_ != 0 || !buffer_.empty())) {
        set_error(generic_error::protocol_error, generic_error::domain(), KIVO_HERE,
                  "Inconsistent Content-Length header.");
        return -1;
      }
      if (ended) buffer_.clear();  // bytes after the stream are not body
    }
    if (inflater_.state() == zlib::inflate_stream::finished) {
      // The inner framing may still hold its end (the last chunk and the
      // trailer): it is read and dropped so that a kept connection starts
      // clean at the next response.
      uint8_t scratch[256];
      for (;;) {
        if (inner_->is_eof()) return output.count() - room.count();
        const int n = inner_->read(array_ref<uint8_t>(scratch, int32_t(sizeof scratch)));
        if (n < 0) {
          set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_decoder.read()");
          return -1;
        }
        if (n == 0) {
          needs_input_ = true;
          return output.count() - room.count();
        }
      }
    }
    if (room.count() == 0 || watch.elapsed_ms64() >= 50) {
      needs_input_ = buffer_.empty() && !more_output_;
      return output.count() - room.count();
    }
    if (buffer_.size() >= window) {
      set_error(generic_error::protocol_error, generic_error::domain(), KIVO_HERE,
                "Unacceptable intermediate buffer size.");
      return -1;
    }
    const int32_t had = buffer_.size();
    int32_t want = window - had;
    if (uint64_t(want) > uint64_t(remaining_)) want = int32_t(remaining_);
    const int n = inner_->read(array_ref<uint8_t>(buffer_.extend_unfilled(want), want));
    buffer_.resize(had + (n > 0 ? n : 0));
    if (n < 0) {
      set_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_decoder.read()");
      return -1;
    }
    if (n > 0) {
      if (remaining_ != -1) remaining_ -= n;
      continue;
    }
    if (!inner_->is_eof()) {
      needs_input_ = true;
      return output.count() - room.count();
    }
    set_error(generic_error::protocol_error, generic_error::domain(), KIVO_HERE, "Premature end of data.");
    return -1;
  }
}

// ---------------------------------------------------------------- memory source

void memory_body_source::put_back(bytes_ref bytes) {
  // Only the bytes it handed out last come back: step back over them.
  const int32_t n = bytes.count() < position_ ? bytes.count() : position_;
  position_ -= n;
}

int memory_body_source::read(array_ref<uint8_t> buffer) {
  int32_t n = bytes_.count() - position_;
  if (n > step_) n = step_;
  if (n > buffer.count()) n = buffer.count();
  if (n <= 0) return 0;
  std::memcpy(buffer.data(), bytes_.data() + position_, size_t(n));
  position_ += n;
  return n;
}

socket_state::type memory_body_source::state() const {
  return ends_ && position_ >= bytes_.count() ? socket_state::disconnected : socket_state::connected;
}

bool memory_body_source::notify_can_read(callback<void(int)> cb) {
  if (cb) cb(0);
  return true;
}

}  // namespace kivo::network::http
