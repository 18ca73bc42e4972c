#include "Broadsoft_Xsi_EventChannel.h"

#include "Broadsoft_Xsi_Shared.h"
#include "kivo_convert.h"
#include "kivo_net_communicator2.h"

namespace Broadsoft::Xsi::Hidden {

using kivo::string_ref;
namespace http = kivo::network::http;

namespace {

bool isStreamSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ---------------------------------------------------------------- body parser

EventChannel::BodyParser::BodyParser(EventChannel* channel) : channel_(channel), parser_(*this) {
  parser_.feed(string_ref("<StreamRoot>"));
}

EventChannel::BodyParser::~BodyParser() = default;

bool EventChannel::BodyParser::feed(string_ref bytes) { return parser_.feed(bytes); }

bool EventChannel::BodyParser::start_element(string_ref name) {
  elements_.push_back(kivo::auto_ptr<kivo::xml::tree>(new kivo::xml::tree(kivo::intern(name))));
  offsets_.push_back(text_.length());
  return true;
}

bool EventChannel::BodyParser::end_element() {
  if (elements_.size() <= 1) return false;
  kivo::auto_ptr<kivo::xml::tree> node(std::move(elements_.back()));
  elements_.pop_back();
  const int32_t start = offsets_.back();
  offsets_.pop_back();
  int32_t end = text_.length();
  while (end > start && isStreamSpace(text_[end - 1])) --end;
  if (end > start) node->data = kivo::intern(string_ref(text_.data() + start, end - start));
  text_.resize(start);
  if (elements_.size() == 1)
    documents_.push_back(std::move(node));
  else
    elements_.back()->children.push_back(std::move(node));
  return true;
}

bool EventChannel::BodyParser::end_element(string_ref name) {
  if (elements_.size() <= 1 || elements_.back()->name.ref() != name) return false;
  return end_element();
}

bool EventChannel::BodyParser::attribute(string_ref name, string_ref value) {
  if (elements_.size() <= 1) return false;
  elements_.back()->attributes.set(name, value);
  return true;
}

bool EventChannel::BodyParser::character(char byte) {
  if (elements_.size() <= 1) return true;
  if (text_.length() <= offsets_.back() && isStreamSpace(byte)) return true;
  text_.append(byte);
  return true;
}

void EventChannel::BodyParser::reset() {
  elements_.clear();
  offsets_.clear();
  text_.clear();
}

// ---------------------------------------------------------------- channel

http::client_options EventChannel::makeClientOptions(const Settings& settings, ClientKind kind) {
  http::client_options o = Shared::baseClientOptions(settings);
  if (kind == ClientKind::Stream)
    o.timeout = 0;
  else
    http::headers::set(o.headers, "Connection", "Keep-Alive");
  return o;
}

EventChannel::EventChannel(Shared& shared, const Settings& settings)
    : settings_(&settings),
      source1_(shared.communicator().dispatcher()),
      source2_(shared.communicator().dispatcher()),
      source3_(shared.communicator().dispatcher()) {
  label_.assign(shared.label().ref());
  kivo::convert::format_number(label_, "EventChannel", uint64_t(reinterpret_cast<uintptr_t>(this)));
  streamClient_.reset(
      new http::client(shared.communicator(), makeClientOptions(settings, ClientKind::Stream), label_.ref()));
  requestClient_.reset(
      new http::client(shared.communicator(), makeClientOptions(settings, ClientKind::Request), label_.ref()));
  bodyParser_.reset(new BodyParser(this));
}

EventChannel::~EventChannel() { bodyParser_.reset(); }

}  // namespace Broadsoft::Xsi::Hidden
