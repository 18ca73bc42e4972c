#pragma once
// The XCAP client of one document of one account: one request at a time
// (GET, PUT or DELETE of the whole document, an element or an attribute),
// a digest challenge answered by sending the request again with
// credentials, and the whole response left for the owner, the
// resource-lists store, which decides what it means. Also the node
// selectors the store builds. Runs on the engine's loop thread.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_net_http_request.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network::http::auth::digest {
class authenticator;
}

namespace ResourceLists {

// "/" and the element's name, with the predicate that picks it among its
// siblings (list by name, entry by uri, external by anchor, the first
// display-name); brackets and quotes percent-encoded.
void appendNodeSelectorStep(kivo::string& selector, const kivo::xml::tree& element);
// "/*[position]" for the element's 1-based position among its parent's
// element children.
void appendPositionalStep(kivo::string& selector, int32_t position);
// Percent-encoding of keys and path segments: letters, digits and
// "-_.!~*'():@" stay, every other byte (spaces included) is escaped.
void appendPercentEncoded(kivo::string& out, kivo::string_ref text);

namespace Storage {

struct XcapSettings {
  kivo::string user;
  kivo::string password;
  kivo::string root;
  kivo::string auid;
  kivo::string xui;
  kivo::string document;
  kivo::string userAgent;

  XcapSettings() = default;
  XcapSettings(const XcapSettings&) = default;
  XcapSettings& operator=(const XcapSettings&) = default;
  // The password is blanked before it is let go.
  ~XcapSettings();
};

// root "/" application usage "/users/" percent-encoded XUI "/" document.
kivo::string documentUrl(const XcapSettings& settings);

struct XcapRequest {
  enum Kind : int32_t { Get = 0, Put = 1, Delete = 2 };
  static kivo::string_ref kindName(int32_t kind) noexcept;

  int32_t kind = Get;
  kivo::string nodeSelector;  // empty: the whole document; else already percent-encoded
  kivo::string contentType;   // empty: no body
  kivo::string body;
  kivo::string query;  // namespace bindings, sent only with a node selector

  static XcapRequest makeGet();
  static XcapRequest makePut(kivo::string_ref nodeSelector, kivo::string_ref contentType, kivo::string_ref body,
                             kivo::string_ref query);
  static XcapRequest makeDelete(kivo::string_ref nodeSelector, kivo::string_ref query);
};

class XcapStorage {
 public:
  enum State : int32_t { Idle = 0, Busy = 1, Done = 2 };
  static kivo::string_ref stateName(int32_t state) noexcept;

  // What a finished request leaves: the complete response, or none when
  // the request did not go through (start or connection failed, or the
  // body was cut short).
  struct Result {
    kivo::auto_ptr<kivo::network::http::response> response;
  };

  // A response body larger than this ends the exchange with status 413 and
  // no body.
  static constexpr int64_t MaxResponseBytes = 16 * 1024 * 1024;

  // Where requests go instead of the network: a stand-in server that
  // records each request and answers it later through finish().
  class Exchange {
   public:
    virtual ~Exchange();
    virtual void send(XcapStorage& storage, const XcapRequest& request) = 0;
  };

  XcapStorage(kivo::network::communicator2& comm, kivo::string_ref accountId, const XcapSettings& settings,
              kivo::string_ref ownerTag);
  ~XcapStorage();
  XcapStorage(const XcapStorage&) = delete;
  XcapStorage& operator=(const XcapStorage&) = delete;

  // Only while Idle.
  void start(const XcapRequest& request);
  // Sends the current request (again).
  void restart();
  // Requests go to the exchange from now on (none: the network).
  void setExchange(Exchange* exchange) noexcept { exchange_ = exchange; }
  // Ends the request the exchange holds with the response, or with none
  // when it did not go through.
  void finish(kivo::auto_ptr<kivo::network::http::response> response);

  int32_t state() const noexcept { return state_; }
  // The owner sets Idle after handling Done; the change is posted as well.
  void setState(int32_t state);
  kivo::message::holder& stateMessage() noexcept { return stateMessage_; }
  kivo::auto_ptr<Result> takeResult() { return std::move(result_); }
  const kivo::string& url() const noexcept { return url_; }

 private:
  void changeState(int32_t state);
  void end();
  void canWriteBody();
  void requestSent();
  void headerRead();
  void canReadBody();
  // Keeps a complete response (after a 401 the request may go again) or
  // drops a cut-short one; then ends.
  void finishResponse(bool complete);
  bool unauthorizedTryAuthenticate(const kivo::network::http::response& response);
  bool requestOpen() const;
  void resetAuthenticator();
  void logResponse(bool complete);

  kivo::string accountId_;
  const XcapSettings& settings_;
  kivo::string tag_;
  kivo::network::communicator2& comm_;
  kivo::network::http::request_options options_;
  kivo::auto_ptr<kivo::network::http::basic_request> request_;
  kivo::auto_ptr<kivo::network::http::auth::digest::authenticator> authenticator_;
  int32_t state_ = Idle;
  kivo::message::holder stateMessage_;
  kivo::string url_;
  XcapRequest current_;
  kivo::auto_ptr<Result> result_;
  Exchange* exchange_ = nullptr;
};

}  // namespace Storage
}  // namespace ResourceLists
