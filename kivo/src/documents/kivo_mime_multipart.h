#pragma once
// Multipart bodies (RFC 2046): preamble, parts with header fields and a body
// (in memory or read from a file only while the body is written), epilogue.
// Boundaries are random and checked against the in-memory content.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_filesystem2.h"
#include "kivo_mime_type.h"
#include "kivo_stream.h"
#include "kivo_string.h"

namespace kivo::mime {

// A source of length 0 whose only state is a position.
class empty_deserializer : public seekable, public deserializer {
 public:
  seekable* as_seekable() override { return this; }
  int32_t read(array_ref<uint8_t>) override { return 0; }
  int64_t remaining() override { return 0; }
  int64_t seek_from_start(int64_t o) override { return position_ = hidden::checked_position(o, KIVO_HERE); }
  int64_t seek_from_current(int64_t o) override { return position_ = hidden::checked_position(position_ + o, KIVO_HERE); }
  int64_t seek_from_end(int64_t o) override { return position_ = hidden::checked_position(o, KIVO_HERE); }

 private:
  int64_t position_ = 0;
};

class multipart {
 public:
  // Makes a new source over a part's body each time it is asked.
  class body_source_factory {
   public:
    virtual ~body_source_factory();
    auto_ptr<deserializer> create() { return do_create(); }

   protected:
    virtual auto_ptr<deserializer> do_create() = 0;
  };

  // A body read from a file; a file that cannot be opened gives an empty
  // body.
  class file_body_source : public body_source_factory {
   public:
    explicit file_body_source(filesystem2::path p) : path_(static_cast<filesystem2::path&&>(p)) {}

   protected:
    auto_ptr<deserializer> do_create() override;

   private:
    filesystem2::path path_;
  };

  struct part {
    array<auto_ptr<header_field>> headers;
    array<uint8_t> body;  // used when there is no body source
    auto_ptr<body_source_factory> body_source;

    void add_header(string_ref name, string_ref value);
  };

  array<uint8_t> preamble;
  array<auto_ptr<part>> parts;
  array<uint8_t> epilogue;

  part& add_part();

  // 48 characters of 0-9a-zA-Z that occur in none of the in-memory content;
  // raises after twelve unsuitable draws.
  string generate_boundary() const;
  // The whole body in memory; body sources are read completely.
  void format(array<uint8_t>& out, string_ref boundary) const;
  void format(string& out, string_ref boundary) const;
  // The same bytes as a stream that reads body sources only while it is read.
  auto_ptr<deserializer> format_and_stream(string_ref boundary) const;
  // True when a complete body with a closing delimiter was found; on false
  // the multipart is unchanged.
  bool parse(bytes_ref body, string_ref boundary);
};

}  // namespace kivo::mime
