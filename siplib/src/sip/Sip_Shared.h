#pragma once
// The SIP context of one account: it owns the account's transaction layer
// and keeps everything that lives between a request and its answer (client
// requests, dialog-forming requests, dialogs, CANCELs, requests delayed for
// the global contact or the registration), the handler and callback
// registries, the digest records per Call-ID and the listeners.
//
// Everything runs on the thread of the transport's dispatcher; results
// reach their receivers as messages posted through sources the receivers
// own, so destroying a receiver withdraws what it has not yet received.
#include <cstdint>
#include <map>
#include <set>

#include "SipAddress.h"
#include "SipSettings.h"
#include "SipWarning.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_shared_ptr.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network {
class communicator2;
}
namespace kivo::network::sip::layer {
class transaction;
class communicator_dns_queries;
namespace transport_io {
class network_communicator;
}
}  // namespace kivo::network::sip::layer
namespace kivo::random::uniform {
class generator;
}

namespace Sip {

class AuthenticationSet;
class Dialog;
class NonStandardHeaders;

// The process-wide record of the SIP stack that every context is given.
using GlobalContext = kivo::network::sip::layer::peer_registry;

class Shared {
 public:
  using Tree = kivo::xml::tree;
  using OwnedTree = kivo::auto_ptr<kivo::xml::tree>;
  using ErrorStack = kivo::shared_ptr<const kivo::error_stack>;
  using ResponseCallback = kivo::callback<void(OwnedTree request, OwnedTree response)>;
  using ErrorCallback = kivo::callback<void(ErrorStack)>;
  using CSeqSource = kivo::callback<uint32_t()>;
  using ChannelAddresses = kivo::network::sip::layer::abstract_transport::channel_addresses;
  using ServerRequestHandler = kivo::callback<void(uint32_t id, OwnedTree request)>;
  using DialogRequestHandler = kivo::callback<void(kivo::auto_ptr<Dialog> dialog, uint32_t id, OwnedTree request)>;
  using HeaderCallback = kivo::callback<void(OwnedTree header)>;
  using BodyCallback = kivo::callback<void(OwnedTree contentType, kivo::string body)>;
  using DialogResponseCallback = kivo::callback<void(kivo::auto_ptr<Dialog>, OwnedTree request, OwnedTree response)>;

  // ---- records

  // The handle of one client request; destroying it cancels the request and
  // withdraws its undelivered results.
  class ClientRequestId {
   public:
    explicit ClientRequestId(Shared& shared);
    ClientRequestId(const ClientRequestId&) = delete;
    ClientRequestId& operator=(const ClientRequestId&) = delete;
    virtual ~ClientRequestId();

    Shared* shared = nullptr;  // null once finished, cancelled or its dialog closed
    Dialog* dialog = nullptr;  // the dialog of an in-dialog request
    kivo::message::source source;
  };

  struct ClientRequestInfo {
    ClientRequestInfo() = default;
    ClientRequestInfo(const ClientRequestInfo&) = delete;
    ClientRequestInfo& operator=(const ClientRequestInfo&) = delete;
    ~ClientRequestInfo();

    ClientRequestId* id = nullptr;
    OwnedTree request;
    int32_t authenticationAttempts = 0;
    CSeqSource cseqSource;
    ResponseCallback responseCallback;
    ErrorCallback errorCallback;
  };

  // A server request kept for later: its transaction id and the request.
  struct ServerRequest {
    uint32_t id = 0;
    OwnedTree request;
  };

  struct DialogCreationHandle;
  struct DialogCreationInfo;

  // The context's record of one dialog, found by its id (lower-cased
  // Call-ID, local tag, remote tag).
  struct DialogInfo {
    DialogInfo() = default;
    DialogInfo(const DialogInfo&) = delete;
    DialogInfo& operator=(const DialogInfo&) = delete;
    ~DialogInfo();

    Dialog* dialog = nullptr;  // null once closed ("Zombie")
    kivo::string callId;
    kivo::string localTag;
    kivo::string remoteTag;
    uint32_t localSeqNo = 1;
    bool hasRemoteSeqNo = false;
    uint32_t remoteSeqNo = 0;
    Tree localUri{kivo::string_ref("From")};
    Tree remoteUri{kivo::string_ref("To")};
    Tree remoteTarget{kivo::string_ref("Contact")};
    bool secure = false;
    Tree routeSet{kivo::string_ref("Route-List")};
    kivo::array<kivo::string> allowList;
    OwnedTree last2xx;
    OwnedTree ack;
    OwnedTree localContact;
    kivo::array<kivo::auto_ptr<ClientRequestInfo>> delayedRequests;
    std::map<uint32_t, kivo::auto_ptr<ClientRequestInfo>> clientRequests;
    kivo::array<ClientRequestId*> requestIds;
    kivo::array<kivo::auto_ptr<ClientRequestId>> prackRequests;
    kivo::auto_ptr<ClientRequestId> closingRequest;
    struct CloseNotification {
      ResponseCallback responseCallback;
      ErrorCallback errorCallback;
      kivo::message::source source;
    };
    kivo::weak_ptr<CloseNotification> closeNotification;
    DialogCreationInfo* creation = nullptr;

    // The dialog id of the record.
    kivo::string key() const;
  };

  // The handle of a dialog-forming request; destroying it cancels the
  // request with the Reason and Warning stored in it.
  struct DialogCreationHandle {
    explicit DialogCreationHandle(Shared& shared);
    DialogCreationHandle(const DialogCreationHandle&) = delete;
    DialogCreationHandle& operator=(const DialogCreationHandle&) = delete;
    ~DialogCreationHandle();

    Shared* shared = nullptr;
    Sip::Reason reason;
    Sip::Warning warning;
    kivo::message::source source;
  };

  struct DialogCreationInfo {
    DialogCreationInfo() = default;
    DialogCreationInfo(const DialogCreationInfo&) = delete;
    DialogCreationInfo& operator=(const DialogCreationInfo&) = delete;
    ~DialogCreationInfo();

    DialogCreationHandle* handle = nullptr;
    kivo::string callId;
    kivo::string localTag;
    int32_t nextCSeq = 1;
    OwnedTree request;
    OwnedTree provisionalContact;
    int32_t authenticationAttempts = 0;
    OwnedTree closingRequest;
    kivo::array<ServerRequest> postponedRequests;
    bool provisionalReceived = false;
    int32_t cancelState = 0;  // 0 none; 1 asked before a provisional response; 2 CANCEL sent
    Sip::Reason cancelReason;
    Sip::Warning cancelWarning;
    DialogInfo* earlyDialog = nullptr;
    bool hasLastRSeq = false;
    uint32_t lastRSeq = 0;
    DialogResponseCallback responseCallback;
    ErrorCallback errorCallback;
  };

  struct GlobalContact {
    enum State : int32_t { Off = 0, Discovering = 1, Discovered = 2, Error = 3 };
    int32_t state = Off;
    uint32_t cseq = 1;
    kivo::string host;
    kivo::string port;
    kivo::auto_ptr<ClientRequestId> discovery;

    uint32_t nextSequence() noexcept { return cseq++; }
    void reset();
    static kivo::string_ref stateText(int32_t state) noexcept;
  };

  struct ServerRequestInfo {
    ServerRequestHandler handler;
    kivo::shared_ptr<kivo::message::dispatcher> dispatcher;
  };
  struct DialogRequestInfo {
    DialogRequestHandler handler;
    kivo::shared_ptr<kivo::message::dispatcher> dispatcher;
  };

  struct MultiCallbackInfo {
    struct CallbackInfo {
      HeaderCallback header;
      BodyCallback body;
      kivo::shared_ptr<kivo::message::dispatcher> dispatcher;
    };
    kivo::array<kivo::weak_ptr<CallbackInfo>> entries;
    kivo::shared_ptr<kivo::message::dispatcher> dispatcher;

    // Takes the first free slot (or appends one).
    kivo::shared_ptr<CallbackInfo> add(HeaderCallback header, BodyCallback body);
    // Posts a copy of the node (and text) to every live slot, last to first.
    void schedule(const Tree& node, const kivo::string* body) const;
  };

  // How an object of the account follows network, channel-address and
  // transport events of its context, and sees each REGISTER before it is
  // written.
  class Listener {
   public:
    explicit Listener(Shared& shared);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    kivo::callback<void()> onNetworkParametersChanged;
    kivo::callback<void()> onChannelAddressesChanged;
    // The error and the notice with the destinations it concerns
    // (`concernsOwnNextHop` tells whether it is the account's own).
    kivo::callback<void(ErrorStack, kivo::shared_ptr<const kivo::network::sip::layer::error_info>)> onTransportError;
    kivo::callback<void(Tree&)> onRegisterPreSend;

    Shared* shared = nullptr;
    Listener* newer = nullptr;
    Listener* older = nullptr;
    kivo::message::source source;
  };

  struct NoCaseLess {
    bool operator()(const kivo::stable_string& a, const kivo::stable_string& b) const noexcept;
  };

  // ---- construction

  // The transaction layer builds its own transport over the communicator.
  Shared(kivo::network::communicator2& network, GlobalContext* global, kivo::auto_ptr<Settings> settings,
         kivo::string_ref logPrefix);
  // The transaction layer uses the given transport (the push-registration
  // path); without a communicator the layer makes no NAPTR queries.
  Shared(kivo::network::communicator2* network, GlobalContext* global,
         kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport, kivo::auto_ptr<Settings> settings,
         kivo::string_ref logPrefix);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  void addReference() noexcept { ++referenceCount; }
  void releaseReference();

  const kivo::string& correlationId() const noexcept { return logName; }
  GlobalContext* global() const noexcept { return globalContext; }
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() const;
  uint32_t getActiveCallCount() const noexcept { return activeCallCount; }
  const Settings& getSettings() const noexcept { return *settings; }
  kivo::network::sip::layer::transaction& transactions() noexcept { return *transactionLayer; }
  // The client transactions of the account that have not finished.
  int32_t unfinishedClientTransactionCount() const noexcept;
  kivo::string dialogIdsText() const;

  // ---- request construction
  OwnedTree newRequest(const RouteList& routes, kivo::string_ref method, const CallerIds* ids = nullptr);
  OwnedTree newRequest(kivo::string_ref method, const CallerIds* ids = nullptr);
  kivo::string newCallId();
  kivo::string newTag();
  kivo::string newRinstance();
  bool isValidRinstance(kivo::string_ref rinstance) const;
  bool parseContact(Address& address, kivo::string_ref text) const;
  bool parseUri(Address& address, kivo::string_ref text) const;
  kivo::string_ref sipScheme() const noexcept;
  bool usesEncryptedChannel() const noexcept;
  static void updateHostPortTransport(Tree& request, const Tree& uri);
  uint32_t timeoutFromExpires(uint32_t expiresMs);
  uint32_t effectiveExpires(uint32_t expiresMs) const noexcept;
  uint32_t preferredRegistrationExpires(int32_t defaultSeconds) const;
  uint32_t preferredSubscriptionExpires(int32_t defaultSeconds) const;
  bool isCalledPartyBusyCode(kivo::string_ref code) const;
  bool isUnauthorizedCode(kivo::string_ref code) const;
  static Tree& setNodeParameters(Tree& node, const Address::Parameters& parameters);
  kivo::string formatUri(const Tree& uri) const;
  void addAllowList(Tree& message) const;
  void addSupportedList(Tree& message) const;
  static bool isPassThroughHeader(const Tree& header);
  static void mergePassThroughHeaders(Tree& headers, const kivo::array<const Tree*>& supplied);

  // ---- client requests
  kivo::auto_ptr<ClientRequestId> writeClientRequest(const RouteList& routes, OwnedTree request, CSeqSource cseq,
                                                     ResponseCallback onResponse, ErrorCallback onError);
  kivo::auto_ptr<ClientRequestId> writeClientRequest(OwnedTree request, CSeqSource cseq, ResponseCallback onResponse,
                                                     ErrorCallback onError);
  kivo::auto_ptr<ClientRequestId> writeClientRequest(Dialog& dialog, OwnedTree request, ResponseCallback onResponse,
                                                     ErrorCallback onError);
  uint32_t startClientTransaction(const Tree& request);
  void writeACK(Dialog& dialog, OwnedTree response, OwnedTree ack);
  void writeMessage(OwnedTree message);
  void fillClientRequestHeaders(const RouteList& routes, Tree& request, const CSeqSource& cseq);
  void fillDialogRequestRoute(DialogInfo& record, Tree& request);
  void requestFinished(const Tree& request);
  static kivo::string authIdOf(const Tree& message);
  // A response as an error text: the message layer's text form with each
  // line ended by "\n" and credentials masked.
  static kivo::string responseErrorText(const Tree& response);
  static bool matchesRequiredPattern(kivo::string_ref value, kivo::string_ref pattern);

  // ---- delayed requests and the global contact
  bool isDelayingRequestsWaitingForGlobalContact() const noexcept;
  bool isDelayingRequestsWaitingForRegistration() const noexcept;
  void processDelayedRequests();
  void startGlobalContactDiscovery(int32_t purpose);
  void finishGlobalContactDiscovery(const kivo::network::address& address);
  void failDelayedRequests(ErrorStack errors);

  // ---- transport events, own Contact, route set
  void networkParametersChanged();
  kivo::handle2 channelAddresses(kivo::callback<void(const ChannelAddresses&)> callback);
  void setCurrentContact(const Tree& contact);
  void resetCurrentContact();
  void setCurrentRouteSet(const RouteList& routes);
  const RouteList& getCurrentRouteSet() const noexcept { return currentRouteSet; }
  const Tree& getCurrentContact() const noexcept { return currentContact; }
  void setRegistered(bool on);
  void setServiceCapabilities(uint8_t capabilities);
  uint8_t getServiceCapabilities() const noexcept { return serviceCapabilities; }
  kivo::message::holder& serviceCapabilitiesHolder() noexcept { return serviceCapabilitiesNotice; }
  void setNonStandardHeaders(kivo::shared_ptr<NonStandardHeaders> headers);
  void setMessageObserver(kivo::shared_ptr<kivo::callback<void(const Tree&)>> observer);
  void updateContactHeader(Tree& message, const DialogInfo* dialog);
  void enableKeepAlive(bool on, uint32_t periodMs);
  const ChannelAddresses& getChannelAddresses() const noexcept { return currentChannelAddresses; }
  const GlobalContact& getGlobalContact() const noexcept { return globalContact; }
  // True when the notice names the account's first route or the next hop of
  // a request in progress: only such failures move registration and
  // publication state.
  bool concernsOwnNextHop(const kivo::network::sip::layer::error_info& info) const;
  // True when the notice names the next hop of a request (its host-name,
  // host, port and transport attributes) or of a route (those of its Uri).
  static bool concernsNextHop(const kivo::network::sip::layer::error_info& info, const Tree& requestOrRoute,
                              bool isRoute);

  // ---- server requests
  kivo::shared_ptr<ServerRequestInfo> registerServerRequestHandler(kivo::string_ref method, ServerRequestHandler h);
  kivo::shared_ptr<DialogRequestInfo> registerDialogRequestHandler(kivo::string_ref method, DialogRequestHandler h);
  kivo::shared_ptr<DialogRequestInfo> registerSubscribeRequestHandler(kivo::string_ref package, DialogRequestHandler h);
  kivo::shared_ptr<MultiCallbackInfo::CallbackInfo> registerHeaderCallback(kivo::string_ref header, HeaderCallback cb);
  kivo::shared_ptr<MultiCallbackInfo::CallbackInfo> registerBodyCallback(kivo::string_ref contentType, BodyCallback cb);
  void scheduleHeaderCallbacks(const Tree& message);
  bool scheduleBodyCallbacks(const Tree& message);
  bool isToHeaderMismatch(const Tree& request) const;
  void writeServerResponse(uint32_t id, OwnedTree response);
  void writeServerResponse(DialogInfo& record, uint32_t id, OwnedTree response);
  static void saveAllowList(DialogInfo& record, const Tree& headers);
  // Our tag in To and the dialog's route set as Record-Route, for what we
  // answer or retransmit in a dialog.
  static void setDialogResponseHeaders(const DialogInfo& record, Tree& message);
  OwnedTree createServerResponse(kivo::string_ref code, kivo::string_ref phrase, const Tree& request);
  OwnedTree createServerResponse500WithRetryAfter(int32_t seconds, const Tree& request);
  void cancelServerRequest(uint32_t id);

  // ---- dialogs
  kivo::auto_ptr<Dialog> createDialogFromRequest(OwnedTree request);
  kivo::auto_ptr<DialogCreationHandle> createDialog(OwnedTree request, OwnedTree closingRequest,
                                                    DialogResponseCallback onResponse, ErrorCallback onError);
  void closeDialog(Dialog& dialog, OwnedTree closingRequest);
  kivo::string dialogCallId(const Dialog& dialog) const;
  kivo::string dialogLocalTag(const Dialog& dialog) const;
  kivo::string dialogRemoteTag(const Dialog& dialog) const;
  void setDialogLocalUri(Dialog& dialog, const Tree& from);
  DialogInfo* findDialog(const Dialog& dialog) const;
  void hackDialogRemoteTargetScheme(DialogInfo& record);
  static kivo::string requestDialogId(const Tree& request);
  static kivo::string responseDialogId(const Tree& message);
  OwnedTree createACK(Dialog& dialog, const Tree& invite, const Tree& response);
  OwnedTree createACK(DialogInfo& record, const Tree& invite, const Tree& response);
  static bool isSameResponse(const Tree& stored, const Tree& received);
  void createAndWriteCancelRequestFor(uint32_t transactionId, const Sip::Reason& reason, const Sip::Warning& warning);

  // ---- identities
  Address& getRemoteContactForIncomingCall(Address& address, const Tree& request) const;
  Address& getRemoteContactForOutgoingCall(Address& address, const Tree& response) const;
  void getRemoteIds(CallerIds& ids, const Tree& message, kivo::string_ref defaultScheme, bool requestForm) const;
  CallerVerification& getCallerVerification(CallerVerification& out, const Tree& invite) const;

  // ---- callbacks of the transaction layer (public for the layer's binding)
  void requestHandler(uint32_t id, OwnedTree request);
  void requestError(uint32_t id, ErrorStack errors);
  void responseHandler(uint32_t id, OwnedTree response);
  void responseError(uint32_t id, ErrorStack errors);
  void messageAuthenticate(Tree& message);
  void messagePreSend(Tree& message);
  void transportError(kivo::auto_ptr<kivo::network::sip::layer::error_info> info);
  void transportChannelAddressesChanged(kivo::auto_ptr<kivo::network::sip::layer::abstract_transport::channel_addresses_info> info);

  // Used by the ids and handles.
  void cancelClientRequest(ClientRequestId* id);
  void cancelClientRequest(Dialog& dialog, ClientRequestId* id);
  void cancelCreateDialog(DialogCreationHandle* handle, const Sip::Reason& reason, const Sip::Warning& warning);

  // ---- members, in order
  kivo::random::uniform::generator& randomGenerator;
  int32_t referenceCount = 0;
  kivo::string logName;
  GlobalContext* globalContext;
  kivo::auto_ptr<Settings> settings;
  RouteList currentRouteSet;
  std::map<kivo::string, kivo::auto_ptr<AuthenticationSet>> wwwAuthentications;
  std::map<kivo::string, kivo::auto_ptr<AuthenticationSet>> proxyAuthentications;
  std::map<kivo::string, OwnedTree> inviteCredentials;
  GlobalContact globalContact;
  Tree currentContact;
  uint8_t serviceCapabilities = 0;
  kivo::message::holder serviceCapabilitiesNotice;
  ChannelAddresses currentChannelAddresses;
  kivo::array<OwnedTree> delayedMessages;  // newest first
  struct DelayedResponse {
    uint32_t id = 0;
    OwnedTree response;
  };
  kivo::array<DelayedResponse> delayedResponses;  // sorted by id
  kivo::array<kivo::auto_ptr<ClientRequestInfo>> delayedClientRequests;  // newest first
  kivo::array<kivo::auto_ptr<DialogCreationInfo>> delayedDialogCreations;
  std::map<uint32_t, kivo::auto_ptr<ClientRequestInfo>> pendingRequests;
  std::map<uint32_t, kivo::auto_ptr<DialogCreationInfo>> pendingDialogCreations;
  std::set<uint32_t> pendingCancels;
  std::map<kivo::string, kivo::auto_ptr<DialogInfo>> dialogs;
  std::map<kivo::stable_string, kivo::weak_ptr<DialogRequestInfo>> dialogRequestHandlers;
  std::map<kivo::stable_string, kivo::weak_ptr<DialogRequestInfo>> subscribeRequestHandlers;
  std::map<kivo::stable_string, kivo::weak_ptr<ServerRequestInfo>> serverRequestHandlers;
  Listener* listeners = nullptr;  // the newest
  std::map<kivo::stable_string, kivo::auto_ptr<MultiCallbackInfo>, NoCaseLess> headerCallbacks;
  std::map<kivo::stable_string, kivo::auto_ptr<MultiCallbackInfo>, NoCaseLess> bodyCallbacks;
  kivo::shared_ptr<NonStandardHeaders> nonStandardHeaders;
  kivo::shared_ptr<kivo::callback<void(const Tree&)>> messageObserver;
  kivo::auto_ptr<kivo::network::sip::layer::transport_io::network_communicator> ownCommunicator;
  kivo::auto_ptr<kivo::network::sip::layer::communicator_dns_queries> dnsQueries;
  kivo::auto_ptr<kivo::network::sip::layer::transaction> transactionLayer;
  kivo::auto_ptr<kivo::message::source> messageSource;
  uint32_t activeCallCount = 0;
  bool registered = false;
  // Set on a context over the push-registration transport: only there may
  // the To parameter "pelcor-tag" name our local tag of a new dialog.
  bool acceptsPelcorTag = false;
  // The next hop (first Route, else host, port, transport) of the request
  // whose credentials wait under "*": they go to no other.
  kivo::string preemptiveNextHop;

 private:
  ~Shared();
  void constructorBody();
  void sendClientRecord(kivo::auto_ptr<ClientRequestInfo> record);
  void requestResponseHandler(std::map<uint32_t, kivo::auto_ptr<ClientRequestInfo>>::iterator at, OwnedTree response);
  void dialogResponseHandler(DialogInfo* dialog, uint32_t tid, OwnedTree response);
  void dialogResponseError(DialogInfo* dialog, uint32_t tid, ErrorStack errors);
  // The responses and failures of dialog-forming requests.
  void createDialogResponseHandler(std::map<uint32_t, kivo::auto_ptr<DialogCreationInfo>>::iterator at, OwnedTree response);
  void createDialogResponseHandlerForEarlySessionUpdates(std::map<uint32_t, kivo::auto_ptr<DialogCreationInfo>>::iterator at,
                                                         OwnedTree response);
  void createDialogResponseError(std::map<uint32_t, kivo::auto_ptr<DialogCreationInfo>>::iterator at, ErrorStack errors);
  void acknowledgeAndClose(DialogCreationInfo& creation, const Tree& response);
  // Takes a finished dialog-forming request out of the pending map and
  // re-posts the in-dialog requests that overtook its final response.
  kivo::auto_ptr<DialogCreationInfo> finalEraseAt(std::map<uint32_t, kivo::auto_ptr<DialogCreationInfo>>::iterator at);
  // The UAC side: the dialog that a 2xx or reliable provisional response
  // makes, null (logged under `handler`) when the response cannot make one.
  kivo::auto_ptr<Dialog> createDialogFromResponse(DialogCreationInfo& creation, const Tree& response,
                                                  kivo::string_ref handler, bool earlySession);
  // A 2xx from another fork of an INVITE whose dialog is made: acknowledged
  // and ended with a BYE, nobody told. False when the response is no such.
  bool endForkedDialog(const Tree& response);
  // The ACK of a 2xx goes out with the branch it was built with.
  void writeAckKeepingBranch(OwnedTree ack);
  // Writes a request in the dialog of the record; without a user's handle
  // (PRACK, the closing request of a released early dialog) the id is only
  // a token for the record: no callback, not in `requestIds`.
  kivo::auto_ptr<ClientRequestId> writeDialogRequest(DialogInfo& record, Dialog* dialog, OwnedTree request,
                                                     ResponseCallback onResponse, ErrorCallback onError);
  // The outbound proxies of `routes` as the request's route (loose or strict).
  void applyOutboundProxies(const RouteList& routes, Tree& request);
  // Removes a closed dialog's record once nothing is left in progress for it.
  void eraseIfFinished(DialogInfo* record);
  bool refusedPeer(const Tree& message) const;
  // The live record of a key; a released one is erased and counts as none.
  template <class Info>
  static kivo::shared_ptr<Info> lookup(std::map<kivo::stable_string, kivo::weak_ptr<Info>>& registry,
                                       kivo::string_ref key) {
    auto it = registry.find(kivo::stable_string(key));
    if (it == registry.end()) return {};
    kivo::shared_ptr<Info> live = it->second.lock();
    if (!live) registry.erase(it);
    return live;
  }
  void authorizedHandler(const Tree& request, const Tree& response);
  bool unauthorizedHandler(const Tree& request, const Tree& response);
  void onGlobalContactDiscoveryResponse(OwnedTree request, OwnedTree response);
  void onGlobalContactDiscoveryError(ErrorStack errors);
  void writeStateless(OwnedTree message);
  void postClientResponse(ClientRequestId* id, ResponseCallback& cb, OwnedTree request, OwnedTree response);
  void postClientError(ClientRequestId* id, ErrorCallback& cb, ErrorStack errors);
  void answer(uint32_t id, const Tree& request, kivo::string_ref code, kivo::string_ref phrase);
  void answerInDialog(DialogInfo& record, uint32_t id, const Tree& request, kivo::string_ref code, kivo::string_ref phrase);
  bool isPendingDialogCallId(kivo::string_ref callId, DialogCreationInfo** found);
  void deliverChannelAddresses(struct ChannelAddressesQuery& query);
  void logDebug(kivo::string_ref method, kivo::string_ref event,
                std::initializer_list<std::pair<const char*, kivo::string_ref>> fields = {}) const;
  // "Dialog created." under `method`, with the record's parameters.
  void logDialogCreated(kivo::string_ref method, const DialogInfo& record) const;
  // Takes the id of a request that closes the record's dialog: nobody else
  // owns it, so only the close notification hears of its outcome.
  void keepClosingRequest(DialogInfo& record, kivo::auto_ptr<ClientRequestId> id);
  friend class Dialog;
  friend struct ChannelAddressesQuery;
};

// The user's handle of one dialog; destroying it closes the dialog.
class Dialog {
 public:
  Dialog(Shared& shared, kivo::string id);
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;
  ~Dialog();

  Dialog& notifyServerRequest(kivo::auto_ptr<kivo::message> message);
  Shared::ServerRequest readServerRequest();
  void writeServerRequest(uint32_t id, Shared::OwnedTree request);
  Dialog& writeServerResponse(uint32_t id, Shared::OwnedTree response);
  Dialog& cancelServerRequest(uint32_t id);
  kivo::auto_ptr<Shared::ClientRequestId>& writeClientRequest(kivo::auto_ptr<Shared::ClientRequestId>& out,
                                                              Shared::OwnedTree request, Shared::ResponseCallback onResponse,
                                                              Shared::ErrorCallback onError);
  Dialog& writeACK(Shared::OwnedTree response, Shared::OwnedTree ack);
  void writeMessage(Shared::OwnedTree message);
  Dialog& setLocalUri(const kivo::xml::tree& from);

  Shared* shared;
  kivo::string id;
  Shared::OwnedTree closingRequest;
  kivo::array<Shared::ServerRequest> serverRequests;  // newest at index 0
  kivo::message::holder notice;
};

}  // namespace Sip
