#pragma once
// XML stream framing: a connected byte stream carries messages, each one
// compact XML document followed by as many bytes of binary content as its
// root's "ContentLength" attribute says. The processor sits between a stream
// socket (byte queues) and its owner (message queues): it parses incoming
// bytes into messages and writes outgoing messages as bytes. A document may
// not exceed 1 MiB, nor may a document and its content together; any
// framing error puts the processor into Error for good, after which
// incoming bytes are discarded.
#include <cstdint>
#include <optional>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_byte_pipe.h"
#include "kivo_message.h"
#include "kivo_string.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace kivo::protocol {

// The byte channel between a stream socket and a protocol layer.
using byte_queue = byte_pipe;

namespace xml_stream {

struct message {
  xml::tree document;
  array<uint8_t> content;
};

// Appends the log form of a message: its indented document with the values
// of secret attributes (tokens) masked, then its content in printable form.
void append_log_form(string& out, const message& m);

// The message channel between the processor and its owner: a ring over a
// growable array, unbounded, in order. `changed` and `finished` work as in
// the byte queue.
class message_queue {
 public:
  bool empty() const noexcept { return read_ == write_; }
  int32_t count() const noexcept { return static_cast<int32_t>(write_ - read_); }
  // Appends at the back; a full ring grows in place, keeping the order.
  void push(message&& m);
  // The oldest message; the queue must not be empty.
  message& front() noexcept { return items_[static_cast<int32_t>(read_ % uint32_t(items_.size()))]; }
  // Moves the oldest message out.
  message take();

  callback<void()> changed;
  bool finished = false;

  // The counters, for tests: items run from read to write (exclusive), each
  // in the slot of its counter modulo the array size.
  uint32_t read_counter() const noexcept { return read_; }
  int32_t capacity() const noexcept { return items_.size(); }
  void set_counters_for_test(uint32_t value) noexcept { read_ = write_ = value; }

 private:
  void rebase() noexcept;

  array<message> items_;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
};

class processor {
 public:
  enum state : int32_t { ready = 0, error = 1 };
  // "Ready", "Error", or "!!!".
  static string_ref state_text(int32_t s) noexcept;

  // The largest document, and the largest document plus content.
  static constexpr int32_t max_message_size = 1048576;

  explicit processor(string_ref owner_log_name);
  processor(const processor&) = delete;
  processor& operator=(const processor&) = delete;
  ~processor();

  // Where parsed messages go; set by the owner.
  message_queue* application_incoming = nullptr;
  // Messages to send: the owner pushes and invokes `changed`.
  message_queue application_outgoing;
  // Received bytes: the socket appends and invokes `changed`.
  byte_queue transport_incoming;
  // The socket's outgoing bytes; set when a socket is attached.
  byte_queue* transport_outgoing = nullptr;
  // Armed by the owner; posted when the state becomes Error.
  kivo::message::holder state_changed;

  int32_t current_state() const noexcept { return state_; }
  const string& log_name() const noexcept { return log_name_; }

  void set_state_error(const location& at);

 private:
  void transport_incoming_to_application();
  void transport_incoming_to_null();
  void application_outgoing_to_transport();
  void deliver();
  void restart_parser();
  void protocol_error(const location& at, int32_t severity, string_ref reason, int64_t content_length);

  string log_name_;
  int32_t state_ = ready;
  xml::tree_builder xml_;
  std::optional<xml::parser> parser_;
  int32_t message_size_ = 0;
  int32_t content_length_ = 0;
  string scratch_;
};

}  // namespace xml_stream
}  // namespace kivo::protocol
