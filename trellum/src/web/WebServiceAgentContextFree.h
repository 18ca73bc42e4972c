#pragma once
// The web-service agent: one provisioned request description whose URL,
// body, header lines and credentials are templates. Each start fills the
// placeholders, builds the header fields and the body (text, one file, or a
// multipart form), runs the request on the foundation HTTP client and hands
// the outcome to the owner, either as a Response posted to the owner's loop
// or as the finished client itself (streaming form). The HTTP client, and
// with it the connection, is kept between requests for a configurable time.
//
// Secrets reach a server in clear only over TLS; over plain HTTP a
// provider-configured password is still sent (with a warning) while tokens
// and client secrets are masked. Log lines always carry masked texts.
#include <cstdint>

#include "RequestSettings.h"
#include "UrlProcessor.h"
#include "WebServiceResponse.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_mime_type.h"
#include "kivo_net_http_client.h"
#include "kivo_stream.h"

namespace kivo::network::http {
class cookies;
}

namespace Softphone::WebService {

// One file a request may send: as the whole body, or as a part of a form.
struct FileInfo {
  kivo::mime::content_type contentType;
  kivo::string path;      // UTF-8
  kivo::string fileName;  // announced to the server; may be empty
};
using Files = kivo::array_map<kivo::string, FileInfo>;
using Parameters = Softphone::ParameterMap;

class AgentContextFree {
 public:
  using Reveal = Softphone::UrlProcessor::Reveal;

  AgentContextFree(kivo::network::communicator2& communicator, const RequestSettings& settings);
  AgentContextFree(kivo::network::communicator2& communicator, const RequestSettings& settings,
                   kivo::string_ref accountId);
  AgentContextFree(kivo::network::communicator2& communicator, const RequestSettings& settings,
                   const kivo::xml::tree& account);
  virtual ~AgentContextFree();
  AgentContextFree(const AgentContextFree&) = delete;
  AgentContextFree& operator=(const AgentContextFree&) = delete;

  // True while the HTTP client runs a request.
  virtual bool isRunning() const;
  // Streaming form: the body goes into the sink as it arrives; the
  // completion receives the finished client. Get, Post, Put and Patch.
  virtual bool doStart(kivo::callback<void(kivo::network::http::client*)> completion, kivo::serializer& sink,
                       const Parameters* parameters = nullptr, kivo::network::http::cookies* jar = nullptr,
                       const Files* files = nullptr);
  // Response form: true when the request runs; the completion is then
  // called once on this loop, unless the request is abandoned (stop, a new
  // start) or the agent goes first.
  virtual bool doStart(kivo::callback<void(const Response&)> completion, const Parameters* parameters = nullptr,
                       kivo::network::http::cookies* jar = nullptr, const Files* files = nullptr);
  bool doRequest(kivo::callback<void(const Response&)> completion, const Parameters* parameters = nullptr,
                 kivo::network::http::cookies* jar = nullptr, const Files* files = nullptr) {
    return doStart(static_cast<kivo::callback<void(const Response&)>&&>(completion), parameters, jar, files);
  }

  // Replace the description; a request in flight is not touched.
  void updateRequest(const RequestSettings& settings, kivo::string_ref accountId);
  void updateRequest(const RequestSettings& settings, const kivo::xml::tree& account);
  // Sends the following requests to this URL as it is, without expanding
  // placeholders: for URLs a server handed out (next pages, locations),
  // whose text must not reach the template language. Empty: back to the
  // Url template. updateRequest() clears it.
  void setLiteralUrl(kivo::string_ref url);
  // Abandons the request in flight (its completion never comes) and
  // releases the client; a Response already posted is still delivered.
  void stop();
  // Cancels an armed autoreset and releases the client.
  void resetClient();

  RequestSettings settings;
  kivo::string accountId;
  kivo::xml::tree account;
  uint32_t ifModifiedSince = 0;  // Unix seconds; 0 sends nothing
  kivo::string ifNoneMatch;
  kivo::callback<void(int64_t, int64_t)> progressCallback;
  bool resetAfterRequest = true;
  int32_t autoresetSeconds = 0;
  kivo::string name;  // prefix of the log lines
  kivo::callback<void(kivo::network::http::client_options&)> optionsCallback;
  kivo::callback<void(kivo::string&)> urlCallback;
  kivo::callback<void(kivo::string&)> bodyCallback;

  // The current client (null when released); for owners and tests.
  kivo::network::http::client* client() const noexcept { return client_.get(); }
  // The user agent the context-free agent announces.
  static constexpr const char* default_user_agent = "Vantrel Web Service Request";

 protected:
  // Expands a template in place.
  virtual void replaceParameters(kivo::string& text, Reveal reveal, ParameterEncoding::Type encoding,
                                 const kivo::xml::tree& account, const Parameters& parameters,
                                 UrlProcessor::Outcome* outcome) = 0;
  virtual void addDefaultHeaders(kivo::array<kivo::string_pair>& fields, const kivo::xml::tree& account,
                                 const Parameters& parameters);
  virtual const kivo::xml::tree* findAccount(kivo::string_ref accountId);
  virtual void processResponse(kivo::network::http::client& client, bool& reset);

  // Writes one of the agent's log lines (nothing at logging level None).
  void log(kivo::string_ref line) const;
  // Whether a text begins with "https" (ASCII case ignored).
  static bool beginsWithHttps(kivo::string_ref text) noexcept;

  kivo::callback<void(const Response&)> responseCallback;
  kivo::callback<void(kivo::network::http::client*)> clientCallback;

 private:
  struct Prepared;
  class SinkReference;

  bool commonStart(const Parameters* parameters, const Files* files, kivo::network::http::cookies* jar,
                   Prepared& out);
  void setupClient(kivo::network::http::cookies* jar, const kivo::array<kivo::string>& lines,
                   const kivo::xml::tree& account, const Parameters& parameters, kivo::string_ref user,
                   kivo::string_ref password);
  void buildMultipartBody(const Parameters& parameters, const Files* files, bool secure,
                          const kivo::xml::tree& account, Prepared& out, UrlProcessor::Outcome* revealed);
  // Starts the prepared request; the sink makes it the streaming form.
  bool launch(Prepared& prepared, kivo::serializer* sink);
  void onRequestFinished(kivo::network::http::client& client);
  void onProgress(int64_t done, int64_t total);
  void cancelAutoreset(const char* line);
  void logStartFailure(const char* what) const;
  kivo::string maskedUrl(const kivo::xml::tree& account, const Parameters& parameters);

  kivo::network::communicator2* communicator_;
  kivo::auto_ptr<kivo::network::http::client> client_;
  kivo::auto_ptr<kivo::network::http::client_options> applied_;  // last given to client_
  uint32_t autoreset_ = 0;  // id of the armed delayed message
  kivo::string literalUrl_;
  bool literal_ = false;
};

}  // namespace Softphone::WebService
