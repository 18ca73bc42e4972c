#pragma once
// The XSI layer's member for server-pushed events: two HTTP clients
// prepared for a long-lived streaming connection and for the requests that
// go with it, and the incremental parser that cuts an endless stream of XML
// documents into whole documents. Nothing opens the channel yet: it is
// built and destroyed with the layer, and its parser is primed only.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_net_http_client.h"
#include "kivo_string.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace Broadsoft::Xsi {
struct Settings;
}

namespace Broadsoft::Xsi::Hidden {

class Shared;

class EventChannel {
 public:
  enum class ClientKind { Stream, Request };

  // Cuts the stream into documents: the stream's documents arrive as
  // children of one synthetic root that never closes, and each child that
  // closes is queued whole. An element's text is its own character data
  // without its children's, trimmed of white space.
  class BodyParser final : public kivo::xml::observer {
   public:
    explicit BodyParser(EventChannel* channel);
    ~BodyParser() override;

    bool start_element(kivo::string_ref name) override;
    bool end_element() override;
    bool end_element(kivo::string_ref name) override;
    bool attribute(kivo::string_ref name, kivo::string_ref value) override;
    bool character(char byte) override;
    void reset() override;

    // Feeds stream bytes; false once the stream is not well-formed.
    bool feed(kivo::string_ref bytes);
    bool failed() const noexcept { return parser_.failed(); }
    // Whole documents, oldest first.
    kivo::array<kivo::auto_ptr<kivo::xml::tree>>& documents() noexcept { return documents_; }
    int32_t depth() const noexcept { return elements_.size(); }

   private:
    EventChannel* channel_;
    kivo::xml::parser parser_;
    kivo::array<kivo::auto_ptr<kivo::xml::tree>> elements_;
    kivo::string text_;
    kivo::array<int32_t> offsets_;
    kivo::array<kivo::auto_ptr<kivo::xml::tree>> documents_;
  };

  EventChannel(Shared& shared, const Settings& settings);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel();

  static kivo::network::http::client_options makeClientOptions(const Settings& settings, ClientKind kind);

  const kivo::string& label() const noexcept { return label_; }
  int32_t state() const noexcept { return state_; }
  BodyParser& bodyParser() noexcept { return *bodyParser_; }

 private:
  kivo::string label_;
  const Settings* settings_;
  int32_t state_ = 0;
  kivo::message::source source1_;
  kivo::message::source source2_;
  kivo::message::source source3_;
  kivo::xml::tree tree_;
  kivo::auto_ptr<kivo::network::http::client> streamClient_;
  kivo::auto_ptr<kivo::network::http::client> requestClient_;
  kivo::auto_ptr<BodyParser> bodyParser_;
};

}  // namespace Broadsoft::Xsi::Hidden
