#include "kivo_protocol_xml_stream.h"

#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_log_text.h"

namespace kivo::protocol::xml_stream {

namespace {

const char content_length_name[] = "ContentLength";
// How many buffered bytes a protocol error shows.
constexpr int32_t error_excerpt = 256;

void remove_attribute(xml::tree& t, string_ref name) {
  const int32_t i = t.attributes.find_index(name);
  if (i < t.attributes.count()) t.attributes.remove(i);
}

// Invokes a queue's reader, when one is installed.
inline void notify(const callback<void()>& reader) {
  if (reader) reader();
}

bool has_secret_attribute(const xml::tree& root) {
  array<const xml::tree*> pending;
  pending.push_back(&root);
  while (!pending.empty()) {
    const xml::tree* t = pending.back();
    pending.pop_back();
    for (const auto& a : t->attributes.list())
      if (is_secret_name(a->name.ref())) return true;
    for (const auto& c : t->children) pending.push_back(c.get());
  }
  return false;
}

void mask_secret_attributes(xml::tree& root) {
  array<xml::tree*> pending;
  pending.push_back(&root);
  while (!pending.empty()) {
    xml::tree* t = pending.back();
    pending.pop_back();
    for (auto& a : t->attributes.list())
      if (is_secret_name(a->name.ref())) a->value = intern(string_ref(log_mask));
    for (auto& c : t->children) pending.push_back(c.get());
  }
}

}  // namespace

// The form in which a message appears in the log: the indented document
// with the values of secret attributes (tokens) masked, then the content.
void append_log_form(string& out, const message& m) {
  if (m.document.is_empty()) return;
  if (has_secret_attribute(m.document)) {
    xml::tree copy(m.document);
    mask_secret_attributes(copy);
    out.append(xml::tree::format(copy, "pretty").ref());
  } else {
    out.append(xml::tree::format(m.document, "pretty").ref());
  }
  if (!m.content.empty()) {
    append_printable_text(out, as_text(m.content.ref()));
    out.append('\n');
  }
}


// ------------------------------------------------------------ message queue

void message_queue::rebase() noexcept {
  // Keeping the counters below twice the array size lets them never wrap,
  // where a size that is not a power of two would change every slot.
  const uint32_t size = static_cast<uint32_t>(items_.size());
  if (size == 0 || read_ < size) return;
  const uint32_t base = read_ - read_ % size;
  read_ -= base;
  write_ -= base;
}

void message_queue::push(message&& m) {
  rebase();
  const uint32_t size = static_cast<uint32_t>(items_.size());
  if (size == 0) {
    items_.push_back(static_cast<message&&>(m));
    read_ = 0;
    write_ = 1;
    return;
  }
  if (write_ - read_ < size) {
    items_[static_cast<int32_t>(write_ % size)] = static_cast<message&&>(m);
    ++write_;
    return;
  }
  // Full: the new item goes in front of the oldest one, which moves up.
  read_ %= size;
  write_ = read_ + size;
  items_.insert(static_cast<int32_t>(read_), static_cast<message&&>(m));
  ++read_;
  write_ += 2;
}

message message_queue::take() {
  message m = static_cast<message&&>(front());
  ++read_;
  rebase();
  return m;
}

// ---------------------------------------------------------------- processor

string_ref processor::state_text(int32_t s) noexcept {
  switch (s) {
    case ready: return "Ready";
    case error: return "Error";
    default: return "!!!";
  }
}

processor::processor(string_ref owner_log_name) : xml_(false) {
  log_name_.assign(owner_log_name);
  convert::object_tag(log_name_, "XmlStream", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
  parser_.emplace(xml_);
  application_outgoing.changed = [this] { application_outgoing_to_transport(); };
  transport_incoming.changed = [this] {
    if (state_ == error)
      transport_incoming_to_null();
    else
      transport_incoming_to_application();
  };
}

processor::~processor() = default;

void processor::restart_parser() {
  parser_.emplace(xml_);
  xml_.reset();
  message_size_ = 0;
  content_length_ = 0;
}

void processor::set_state_error(const location& at) {
  if (auto r = incident::report::debug(at, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::protocol::xml_stream::processor::set_state_error");
    r.add_field("State", state_text(state_));
  }
  if (state_ == error) return;
  state_ = error;
  state_changed.post();
}

void processor::protocol_error(const location& at, int32_t severity, string_ref reason, int64_t content_length) {
  if (auto r = incident::report::make(severity, at, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::protocol::xml_stream::processor::transport_incoming_to_application\nProtocol error.");
    r.add_field("State", state_text(state_));
    r.add_field("Reason", reason);
    if (severity == incident::debug_severity || content_length >= 0) r.add_field("Message Size", message_size_);
    if (content_length >= 0) r.add_field("Content Length", content_length);
    const array<uint8_t>& data = transport_incoming.data;
    string excerpt;
    append_printable_text(excerpt, as_text(data.ref().first(error_excerpt)));
    r.append_attachment(excerpt.ref());
  }
  set_state_error(at);
}

void processor::deliver() {
  message m;
  m.document = static_cast<xml::tree&&>(*xml_.root());
  if (content_length_ != 0) {
    array<uint8_t>& data = transport_incoming.data;
    m.content.assign(data.ref().first(content_length_));
    data.erase(0, content_length_);
  }
  if (auto r = incident::report::debug(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::protocol::xml_stream::processor::transport_incoming_to_application\nReceived message.");
    r.add_field("State", state_text(state_));
    r.add_field("Message Size", message_size_);
    string form;
    append_log_form(form, m);
    r.append_attachment(form.ref());
  }
  remove_attribute(m.document, content_length_name);
  application_incoming->push(static_cast<message&&>(m));
  restart_parser();
}

void processor::transport_incoming_to_application() {
  const int32_t before = application_incoming->count();
  array<uint8_t>& data = transport_incoming.data;
  while (!data.empty()) {
    if (content_length_ != 0) {
      if (data.size() < content_length_) break;
      deliver();
      continue;
    }
    // The parser never runs more than one byte past the size limit, so a
    // peer cannot make it work through (or the count overflow on) a huge
    // unterminated document.
    const int32_t allowed = max_message_size + 1 - message_size_;
    int32_t consumed = 0;
    parser_->feed(data.ref().first(allowed), &consumed);
    message_size_ += consumed;
    if (message_size_ <= max_message_size && parser_->complete() && xml_.root()) {
      int64_t length = 0;
      const xml::attributes& attributes = xml_.root()->attributes;
      const int32_t index = attributes.find_index(content_length_name);
      if (index < attributes.count()) {
        string_ref rest;
        if (!convert::parse_int(length, 0, 2147483647, attributes.at(index).value.ref(), &rest) || !rest.empty()) {
          protocol_error(KIVO_HERE, incident::error_severity, "Invalid content length value.", -1);
          break;
        }
      }
      if (message_size_ + length > max_message_size) {
        protocol_error(KIVO_HERE, incident::error_severity, "Message too large.", length);
        break;
      }
      content_length_ = static_cast<int32_t>(length);
      message_size_ += content_length_;
      data.erase(0, consumed);
      if (content_length_ == 0) deliver();
      continue;
    }
    if (!parser_->failed() && consumed > 0 && message_size_ <= max_message_size) {
      data.erase(0, consumed);
      continue;
    }
    protocol_error(KIVO_HERE, incident::debug_severity,
                   message_size_ <= max_message_size ? "Invalid XML stanza." : "Message too large.", -1);
    break;
  }
  application_incoming->finished = transport_incoming.finished;
  if (application_incoming->count() != before || application_incoming->finished) notify(application_incoming->changed);
}

void processor::transport_incoming_to_null() {
  if (auto r = incident::report::debug(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::protocol::xml_stream::processor::transport_incoming_to_null\n");
    r.append_message(format("Discarding %{} incoming bytes.", transport_incoming.data.size()).ref());
    r.add_field("State", state_text(state_));
  }
  transport_incoming.data.clear();
  application_incoming->finished = transport_incoming.finished;
  if (application_incoming->finished) notify(application_incoming->changed);
}

void processor::application_outgoing_to_transport() {
  if (!transport_outgoing) return;
  bool appended = false;
  while (!application_outgoing.empty()) {
    message& m = application_outgoing.front();
    if (!m.content.empty())
      m.document.attributes.set(content_length_name, convert::int_to_text(m.content.size()).ref());
    else
      remove_attribute(m.document, content_length_name);
    if (auto r = incident::report::debug(KIVO_HERE, string(log_name_.ref())); r.entry) {
      r.append_message("kivo::protocol::xml_stream::processor::application_outgoing_to_transport");
      r.add_field("State", state_text(state_));
      string form;
      append_log_form(form, m);
      r.append_attachment(form.ref());
    }
    scratch_ = xml::tree::to_string(m.document);
    array<uint8_t>& out = transport_outgoing->data;
    const int32_t size_before = out.size();
    out.append(bytes_ref(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.length()));
    out.append(m.content.ref());
    appended = appended || out.size() != size_before;
    application_outgoing.take();
  }
  transport_outgoing->finished = application_outgoing.finished;
  if (appended || transport_outgoing->finished) notify(transport_outgoing->changed);
}

}  // namespace kivo::protocol::xml_stream
