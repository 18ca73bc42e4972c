#pragma once
// One event state published with PUBLISH: the initial publication with a
// body, its refresh before expiry (SIP-If-Match, no body), modification when
// the body changes and removal with Expires 0. The entity tag of the last
// 2xx (SIP-ETag) names the state in every later request.
#include <cstdint>

#include "SipAddress.h"
#include "Sip_Shared.h"
#include "kivo_auto_ptr.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_string.h"

namespace Sip {

class Publication {
 public:
  enum State : int32_t { NotPublished = 0, Publishing = 1, Published = 2, Unpublishing = 3, Unauthorized = 4, Error = 5 };

  struct Parameters {
    Address address;  // the published resource: Request-URI and To
    kivo::string event;
    kivo::string callId;
    kivo::string cseq;  // decimal text of the next CSeq number
    kivo::string etag;
  };

  Publication(Shared& shared, kivo::auto_ptr<Parameters> parameters);
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  ~Publication();

  void publish(kivo::string_ref contentType, kivo::string_ref body);
  void publish();
  void unpublish();
  void reset();

  const Parameters& parameters() const noexcept { return *parameters_; }
  uint32_t requestedExpires() const noexcept { return requestedExpires_; }
  uint32_t grantedExpires() const noexcept { return grantedExpires_; }
  const kivo::error_stack& error() const noexcept { return errors_; }
  static kivo::string_ref stateName(int32_t state) noexcept;

  // Read by the owner.
  State state = NotPublished;
  State previousState = NotPublished;

 private:
  using Tree = kivo::xml::tree;
  using OwnedTree = Shared::OwnedTree;

  void writePublishRequest();
  void onResponse(OwnedTree request, OwnedTree response);
  void onRequestError(Shared::ErrorStack errors);
  void onTransportError(Shared::ErrorStack errors, const kivo::network::sip::layer::abstract_transport::error_info& notice);
  void privateReset();
  void setState(State next);
  void setError(const kivo::error_stack& errors);
  void failFinal(const Tree& response);
  uint32_t nextCSeq();
  uint32_t settingExpires() const;
  void logDebug(kivo::string_ref method, std::initializer_list<std::pair<const char*, kivo::string_ref>> fields = {}) const;

  // Fields, in order.
  Shared* shared_;
  kivo::string logName_;
  kivo::auto_ptr<Parameters> parameters_;
  uint32_t requestedExpires_ = 300;
  uint32_t grantedExpires_ = 0;
  uint32_t cseqCounter_ = 1;
  int32_t transportRetries_ = 0;
  kivo::auto_ptr<Shared::ClientRequestId> pending_;
  kivo::message::source timers_;
  Shared::Listener listener_;
  kivo::string desiredType_, desiredBody_;
  kivo::string sentType_, sentBody_;
  kivo::string publishedType_, publishedBody_;
  kivo::error_stack errors_;
  // The next hop of the PUBLISH last handed to the transaction layer: only
  // transport failures towards it or the account's first route concern us.
  Tree nextHop_;
};

}  // namespace Sip
