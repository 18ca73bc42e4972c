#pragma once
// The SIP message codec and the SIP layers' shared records.
//
// A SIP message is one kivo::xml::tree: root `Request` ("method", "uri",
// "version") or `Response` ("version", "code", "phrase"), a child `Headers`
// with one node per header (list headers as "<Name>-List" with one child per
// element, parameters as attributes of a child `Params`) and a child `Body`.
// This file holds the error and log domains of SIP, the activity counter and
// the failed-address memory of the transaction and transport layers, the URI
// and name-address codec, the header codecs and the whole-message parser and
// writer.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_error.h"
#include "kivo_incident.h"
#include "kivo_net_address.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network::sip {

namespace error {
enum code : int32_t {
  general = 0,
  protocol_violation = 1,
  transport_dead_channel = 2,
  transport_disconnected = 3,
  transaction_timed_out = 4,
  redirection_failure = 5,
};
class _domain final : public error_domain {
 public:
  constexpr _domain() = default;
  string_ref name() const override;                         // "SIP"
  void describe(int32_t code, string& out) const override;  // the code's text, "!!!" when unknown
};
const _domain& domain() noexcept;
}  // namespace error

namespace incident {
enum kind : int32_t { unspecified = 0, message = 1 };
class _domain final : public kivo::incident::domain {
 public:
  string_ref name() const override;                         // "SIP"
  void describe(int32_t code, string& out) const override;  // "SIP: Message"
};
const _domain& domain() noexcept;
// True (and the kind) when the code belongs to the SIP log domain.
bool code_of(const kivo::incident::code& c, int32_t& kind) noexcept;
}  // namespace incident

namespace layer {

// Requests per method over the last ten minutes, one bucket per minute.
class activity_counter {
 public:
  struct entry {
    stable_string method;
    int32_t count = 0;
  };
  static constexpr int32_t bucket_count = 10;

  // Rotates the buckets to now's minute and counts the method there.
  void count(int64_t now_ms, string_ref method);
  // Bucket 9 is the current minute, 9 - k the minute k minutes earlier.
  const array<entry>& bucket(int32_t i) const noexcept { return buckets_[i]; }
  int64_t minute() const noexcept { return minute_; }

 private:
  int64_t minute_ = 0;
  array<entry> buckets_[bucket_count];
};

// Addresses that failed in the last ten minutes.
class failed_addresses {
 public:
  struct entry {
    network::address address;
    int64_t time = 0;
  };
  static constexpr int64_t memory_ms = 600000;

  void remember(const network::address& a, int64_t now_ms);
  // True when the address failed less than ten minutes before now; the time
  // since then goes to `elapsed_ms` (untouched otherwise).
  bool find(const network::address& a, int64_t now_ms, int64_t* elapsed_ms = nullptr) const;
  const array<entry>& entries() const noexcept { return entries_; }

 private:
  array<entry> entries_;
};

namespace message {

// What the caller of a writer decides. Only one byte is read: non-zero lets
// '#' stand unescaped in the user part of URIs.
struct writer_options {
  uint8_t unescaped_hash_in_user = 0;
};

// ---- URIs and name-addresses

// Replaces the target's whole content by the `Uri` node of a SIP, SIPS or tel
// URI; false (target unchanged) for any other text.
bool parse_uri(xml::tree& target, string_ref text);
// The first address of a header value into the parent's child `name`
// (replaced, or appended). When the whole value is not recognised, the text
// before its first '<' is removed from `value` and the rest is tried once.
bool parse_name_address(xml::tree& parent, string_ref name, string& value);
// Every address of a list value, appended as `element_name` children of the
// parent's `list_name` node (created when absent). A failing element ends the
// list; the elements appended before it stay.
bool parse_name_address_list(xml::tree& parent, string_ref list_name, string_ref element_name, string_ref value);
string& write_uri(string& out, const xml::tree& uri, const writer_options* options);
string& write_name_address(string& out, const xml::tree& name_address, const writer_options* options);
// A quoted string; a CR or LF of the text is written as a space, so that a
// stored value cannot start a header line of its own.
string& write_quoted_string(string& out, string_ref text);
// One attribute from "name<separator>value" (trimmed; a value that starts
// with a quote loses its first and last character).
void assign_parameter(xml::attributes& attributes, string_ref text, char separator);
// %XX escapes to bytes, from the end of the text to its start.
string& unescape(string& text);
// Parameter names are compared ignoring ASCII case; their values keep their
// own case rules. The index of the parameter, or size() when absent.
int32_t parameter_index(const xml::attributes& params, string_ref parameter_name) noexcept;
// The value of the parameter in the `Params` child of the node ("" when
// absent, or when the parameter has no value).
string_ref parameter_value(const xml::tree& owner, string_ref parameter_name) noexcept;

// ---- header codecs

// Parses one header value into `headers`; false when it cannot be read.
// The value may be changed in place.
using header_parser = bool (*)(xml::tree& headers, string_ref name, string& value);
using header_writer = void (*)(string& out, const xml::tree& node, const writer_options* options);

struct header_table_entry {
  const char* name;  // null in the end entry
  header_parser parse;
};
// The 74 header names (full and compact forms) and their parsers, then the
// end entry whose parser is the text parser.
extern const header_table_entry header_table[75];
// The table's parser for a header name (ASCII case ignored); the text parser
// for an unknown name.
header_parser find_header_parser(string_ref name) noexcept;
bool parse_text_header(xml::tree& headers, string_ref name, string& value);
// The writer of a node name (exact); the default writer ("Name: text") for
// names outside the writer table.
header_writer find_header_writer(string_ref node_name) noexcept;

enum class params_mode { names_only, always_value };
void write_params(string& out, const xml::tree& node, string_ref first_separator, string_ref next_separator, params_mode mode);
void write_token_list(string& out, string_ref header_name, const xml::tree& list);
void write_credentials(string& out, string_ref header_name, const xml::tree& node);
// '0's removed from the start, keeping at least one character.
string_ref strip_leading_zeros(string_ref text) noexcept;
void strip_leading_zeros(string& text);

// ---- whole messages

// The caps on what one message may claim; beyond them it is ill-formed.
inline constexpr int32_t max_header_block_bytes = 64 * 1024;
inline constexpr int32_t max_content_length = 1024 * 1024;

struct received_message {
  array<string> lines;  // the header block so far; the last line is being filled
  string body;
  auto_ptr<xml::tree> tree;  // null until the header block is complete, and in an ill-formed record
  int32_t header_bytes = 0;
};

// First in, first out.
class received_queue {
 public:
  void push(auto_ptr<received_message> m);
  // The oldest record, or null when empty.
  auto_ptr<received_message> pop();
  int32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

 private:
  array<auto_ptr<received_message>> ring_;
  int32_t head_ = 0;
  int32_t count_ = 0;
};

// How received bytes are framed: a stream (TCP, TLS) carries messages one
// after another, so a message without Content-Length has an empty body; a
// datagram holds one message whose body, without Content-Length, is the rest.
enum class framing { stream, datagram };

class parser {
 public:
  enum state_type { header_lines, body, failed };

  explicit parser(framing mode) noexcept : mode_(mode) {}

  // Parses the bytes; completed messages (and the record of an ill-formed
  // one, without tree) go to the queue. False when the parser has failed.
  bool feed(received_queue& out, string_ref data);
  void reset();
  // The tree of a complete header block, or null.
  static auto_ptr<xml::tree> parse_header(received_message& m);

  state_type state() const noexcept { return state_; }
  const error_stack& errors() const noexcept { return errors_; }
  framing mode() const noexcept { return mode_; }

 private:
  void fail(received_queue& out, string_ref rest);
  void end_of_header_block(received_queue& out, string_ref rest);
  void complete(received_queue& out);

  framing mode_;
  state_type state_ = header_lines;
  auto_ptr<received_message> current_;
  int32_t body_length_ = 0;
  error_stack errors_;
};

// Replaces the output by the message's wire text, Content-Length computed
// from `Body` (a `Content-Length` node in the tree is not written).
string& write_message(string& out, const xml::tree& message, const writer_options* options);
auto_ptr<xml::tree> create_response(string_ref code, string_ref phrase, const xml::tree& request);
auto_ptr<xml::tree> create_trying(const xml::tree& request);
auto_ptr<xml::tree> create_ack(const xml::tree& invite, const xml::tree& response);

// Message text or a header line as it may go to a log: the credentials of
// Authorization and Proxy-Authorization after the scheme word, and the key
// after "inline:" of SDP a=crypto lines and the password of a=ice-pwd lines,
// become "***".
string mask_secrets(string_ref text);
// The same for a message tree, in place: the "response" and "nonce" of every
// Authorization and Proxy-Authorization, and the keys of the body's
// a=crypto lines.
void mask_secrets(xml::tree& message);

}  // namespace message
}  // namespace layer
}  // namespace kivo::network::sip
