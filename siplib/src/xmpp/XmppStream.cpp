#include "XmppStream.h"

#include <optional>

#include "XmppCommon.h"
#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_incident.h"
#include "kivo_net_connection2.h"
#include "kivo_xml_parser.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace Xmpp {

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const kivo::string_map& canonicalPrefixes() {
  static const kivo::string_map map = [] {
    kivo::string_map m;
    for (const auto& row : PrefixTable) m.set(string(row.ns), string(row.prefix));
    return m;
  }();
  return map;
}

}  // namespace

// The parser's observer: builds the tree of each stanza while it arrives
// and queues it when it ends.
class Stream::Xml final : public kivo::xml::observer {
 public:
  Xml() { parser_.emplace(*this); }

  bool start_element(string_ref name) override {
    if (open_.size() >= 1 && !count(name.size())) return false;
    open_.push_back(tree::make(name));
    starts_.push_back(text_.size());
    started = true;
    return true;
  }
  bool end_element() override { return closeTop(); }
  bool end_element(string_ref name) override {
    if (open_.empty() || open_.back()->name != name) return false;
    return closeTop();
  }
  bool attribute(string_ref name, string_ref value) override {
    if (open_.empty()) return false;
    if (open_.size() >= 2 && !count(name.size() + value.size())) return false;
    open_.back()->attributes.set(name, value);
    return true;
  }
  bool character(char byte) override {
    if (open_.empty()) return false;
    // Text directly inside the stream root belongs to no stanza (servers
    // send white space there to keep the connection alive).
    if (open_.size() == 1) return true;
    if (text_.size() == starts_.back() && isXmlSpace(byte)) return true;
    if (!count(1)) return false;
    text_.append(byte);
    return true;
  }
  void reset() override {
    open_.clear();
    starts_.clear();
    text_.clear();
    stanzaBytes_ = 0;
  }

  // Back to the state of a new stream.
  void restart() {
    reset();
    parser_.emplace(*this);
    while (!empty()) take();
    started = false;
  }

  kivo::xml::parser& parser() { return *parser_; }
  bool anyOpen() const noexcept { return !open_.empty(); }

  bool empty() const noexcept { return head_ == tail_; }
  int32_t count() const noexcept { return static_cast<int32_t>(tail_ - head_); }
  kivo::auto_ptr<tree> take() {
    kivo::auto_ptr<tree> t = std::move(ring_[static_cast<int32_t>(head_ % uint32_t(ring_.size()))]);
    ++head_;
    return t;
  }

  bool started = false;

 private:
  // Charges a stanza's size; false when it grows beyond the limit.
  bool count(int32_t n) {
    stanzaBytes_ += n;
    return stanzaBytes_ <= MaxStanzaBytes;
  }

  bool closeTop() {
    if (open_.empty()) return false;
    kivo::auto_ptr<tree> t = std::move(open_.back());
    open_.pop_back();
    const int32_t start = starts_.back();
    starts_.pop_back();
    int32_t end = text_.size();
    while (end > start && isXmlSpace(text_[end - 1])) --end;
    if (end > start) t->data = kivo::stable_string(string_ref(text_.data() + start, end - start));
    sortAttributes(*t);
    text_.resize(start);
    if (open_.size() == 1) {
      push(std::move(t));
      stanzaBytes_ = 0;
    } else if (open_.size() > 1) {
      open_.back()->add(std::move(t));
    }
    return true;
  }

  // Attributes are kept in name order, whatever order the sender used.
  static void sortAttributes(tree& t) {
    const int32_t n = t.attributes.size();
    bool sorted = true;
    for (int32_t i = 1; i < n && sorted; ++i) sorted = t.attributes.at(i - 1).name.ref().view() < t.attributes.at(i).name.ref().view();
    if (sorted) return;
    kivo::array<kivo::xml::attribute> list;
    for (int32_t i = 0; i < n; ++i) list.push_back(t.attributes.at(i));
    for (int32_t i = 1; i < n; ++i)
      for (int32_t j = i; j > 0 && list[j].name.ref().view() < list[j - 1].name.ref().view(); --j) std::swap(list[j], list[j - 1]);
    t.attributes.clear();
    for (auto& a : list) t.attributes.append(a.name, a.value);
  }

  void push(kivo::auto_ptr<tree> t) {
    if (count() == ring_.size()) {
      // Full: a larger ring with the same order, oldest first.
      kivo::array<kivo::auto_ptr<tree>> bigger;
      const int32_t n = count();
      bigger.resize(n == 0 ? 8 : n * 2);
      for (int32_t i = 0; i < n; ++i) bigger[i] = take();
      ring_.swap(bigger);
      head_ = 0;
      tail_ = uint32_t(n);
    }
    ring_[static_cast<int32_t>(tail_ % uint32_t(ring_.size()))] = std::move(t);
    ++tail_;
  }

  std::optional<kivo::xml::parser> parser_;
  kivo::array<kivo::auto_ptr<tree>> open_;
  kivo::array<int32_t> starts_;
  string text_;
  int32_t stanzaBytes_ = 0;
  kivo::array<kivo::auto_ptr<tree>> ring_;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
};

Stream::Stream(kivo::network::connection2* connection, kivo::shared_ptr<kivo::message::dispatcher> route,
               string_ref logTag)
    : connection_(connection),
      logTag_(logTag),
      stanzaAvailable_(route),
      streamClosed_(route),
      xml_(new Xml()) {}

Stream::~Stream() = default;

int32_t Stream::queued() const noexcept { return xml_->count(); }

bool Stream::streamEndDue() const noexcept { return readEnded_ && xml_->empty() && xml_->started; }

void Stream::write(string_ref text) {
  if (writeClosed_) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) {
    r.append_message("Xmpp::Stream::write\n");
    tree parsed;
    if (kivo::xml::parse(parsed, text)) {
      maskSecrets(parsed);
      r.append_message(tree::to_string(parsed, 2, 0));
    } else {
      r.append_message(text);
    }
  }
  if (connection_)
    connection_->write(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Stream::close() {
  write("</stream:stream>\n");
  writeClosed_ = true;
}

void Stream::reset() {
  if (connection_) connection_->notify_can_read(kivo::callback<void(int)>());
  writeClosed_ = false;
  readEnded_ = false;
  paused_ = false;
  stanzaAvailable_.reset();
  streamClosed_.reset();
  xml_->restart();
}

void Stream::startReading() { armRead(); }

void Stream::armRead() {
  if (connection_) connection_->notify_can_read(kivo::callback<void(int)>(this, &Stream::readAvailable));
}

void Stream::readAvailable(int) {
  if (!connection_ || readEnded_) return;
  uint8_t buffer[ReadSize];
  const int n = connection_->read(kivo::array_ref<uint8_t>(buffer, ReadSize));
  if (n <= 0) {
    armRead();
    return;
  }
  if (feed(string_ref(reinterpret_cast<const char*>(buffer), n))) {
    if (queued() >= MaxQueuedStanzas) paused_ = true;
    else armRead();
  }
}

bool Stream::feed(string_ref bytes) {
  if (readEnded_) return false;
  const bool accepted = xml_->parser().feed(bytes);
  if (!xml_->anyOpen() && xml_->started) readEnded_ = true;
  if (!accepted) readEnded_ = true;
  notify();
  return !readEnded_;
}

void Stream::notify() {
  if (!xml_->empty()) stanzaAvailable_.post();
  else if (streamEndDue()) streamClosed_.post();
}

void Stream::read(tree& stanza) {
  kivo::auto_ptr<tree> t = xml_->take();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) {
    tree shown(*t);
    maskSecrets(shown);
    r.append_message("Xmpp::Stream::read\n");
    r.append_message(tree::to_string(shown, 2, 0));
  }
  kivo::xml::canonicalize_prefixes(*t, canonicalPrefixes());
  stanza = std::move(*t);
  if (paused_ && queued() < MaxQueuedStanzas) {
    paused_ = false;
    armRead();
  }
  if (streamEndDue()) streamClosed_.post();
}

void Stream::setStanzaAvailable(kivo::auto_ptr<kivo::message> m) {
  stanzaAvailable_.set(std::move(m));
  if (!xml_->empty()) stanzaAvailable_.post();
}

void Stream::setStreamClosed(kivo::auto_ptr<kivo::message> m) {
  streamClosed_.set(std::move(m));
  if (streamEndDue()) streamClosed_.post();
}

}  // namespace Xmpp
