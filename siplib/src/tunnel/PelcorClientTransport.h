#pragma once
// The push-registration transport: all SIP traffic of one account through a
// single TCP or TLS connection to the push-registration server.
//
// The connection has a framing of its own: a first line naming the message
// type, header lines and a body of "Content-Length" bytes. SIP messages ride
// in "SIP-MESSAGE" bodies as the XML text of the SIP message tree. The
// want-incoming-call exchange, authenticated with HTTP digest, asks the
// server for the account's incoming calls; the server answers with SIP
// messages, a refusal or a report that the tunnel is lost.
//
// Everything runs on the thread of the communicator's dispatcher.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_http_auth.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::incident {
class report;
}

class PelcorClientTransport : public kivo::network::sip::layer::abstract_transport {
 public:
  enum State : int32_t {
    Initializing = 0,
    Initialized = 1,
    WantIncomingCall = 2,
    Ready = 3,
    NoIncomingCall = 4,
    TunnelLost = 5,
    Error = 6,
  };
  // "Initializing" ... "Error"; "!!!" for any other value.
  static kivo::string_ref stateName(int32_t state) noexcept;

  static constexpr int32_t readSize = 2048;
  static constexpr int32_t maxPendingInput = 1048576;
  static constexpr uint32_t reconnectDelayMs = 1500;
  static constexpr int32_t firstRetransmitIntervalMs = 320;
  static constexpr int32_t retransmitLimitMs = 20000;
  static constexpr uint32_t trafficClass = 11;

  struct TunnelMessage {
    kivo::string firstLine;
    kivo::string_map headers;  // ascending byte order of the names
    kivo::string body;

    // Reads the header block at the start of the text: 0 while it is
    // incomplete, -1 when it is invalid (the message is then unchanged),
    // else its length including the closing empty line (the first line and
    // headers are replaced and the body cleared).
    int32_t parseHeader(kivo::string_ref text);
    void clear();
  };
  // The wire form: first line, the headers in map order, "Content-Length"
  // last, the empty line and the body.
  static kivo::string formatMessage(const TunnelMessage& m);

  // Received bytes not yet consumed and the message being assembled. The
  // bytes are consumed from the front without moving the rest each time.
  class Input {
   public:
    enum Result : int32_t {
      Incomplete = 0,         // wait for more bytes
      Complete = 1,           // `current` holds a whole message
      InvalidHeader = 2,      // the header block is malformed
      InvalidContentLength = 3,
    };
    // What the last call of next() found, for the transport's log.
    struct Details {
      bool parsedHeader = false;   // a header block was looked for
      int32_t headerSize = 0;      // parseHeader's result
      bool hasContentLength = false;
      kivo::string contentLength;  // the header's text
      int32_t bodyLength = -1;     // the length the body will have
    };

    // Appends the bytes; false when more than maxPendingInput bytes would
    // then be pending (the bytes are appended anyway).
    bool append(kivo::string_ref bytes);
    Result next(TunnelMessage& current, Details& details);
    void clear();
    int32_t pending() const noexcept { return bytes_.length() - start_; }
    int32_t expectedBodyLength() const noexcept { return expected_; }

   private:
    kivo::string_ref view() const noexcept { return bytes_.ref().skip(start_); }
    void consume(int32_t n);

    kivo::string bytes_;
    int32_t start_ = 0;
    int32_t expected_ = -1;
    int32_t scanned_ = 0;  // bytes known to hold no complete header block
  };

  // Reads one address of a "RealChannelAddresses" element ("Local", "Mapped"
  // or "Remote"): "Name" the host, "OriginalName" the second text, "Ip" as
  // IPv4 and else IPv6, "Port" 0-65535 (0 when unparsable).
  static kivo::network::address readChannelAddress(const kivo::xml::tree& element);

  // `security`: 2 plain TCP, 3 TLS. Connecting starts at once.
  PelcorClientTransport(kivo::network::communicator2& communicator, const settings& s, int32_t security,
                        kivo::network::address server, kivo::string_ref selector, kivo::string_ref userName,
                        kivo::string_ref password, kivo::string_ref logPrefix);
  ~PelcorClientTransport() override;

  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override;
  void do_send(kivo::auto_ptr<kivo::xml::tree> message) override;
  void do_network_parameters_changed() override;

  // The owner's side.
  void setStateNotification(kivo::auto_ptr<kivo::message> m);
  void cancelStateNotification();
  void wantIncomingCall();
  void fail();
  State state() const noexcept { return state_; }
  State previousState() const noexcept { return previousState_; }
  const kivo::string& noIncomingCallReason() const noexcept { return noIncomingCallReason_; }
  int32_t requestId() const noexcept { return requestId_; }
  int32_t socketId() const noexcept { return socketId_; }
  const channel_addresses& socketAddresses() const noexcept { return socketAddresses_; }
  const channel_addresses& reportedAddresses() const noexcept { return reportedAddresses_; }
  bool usesReportedAddresses() const noexcept { return useReportedAddresses_; }

 protected:
  // The one place bytes go to the socket; tests put short or failed writes
  // in here. Returns the bytes taken, or a negative value on failure.
  virtual int32_t writeToSocket(int socket, kivo::array_const_ref<uint8_t> bytes);

 private:
  void socketReconnect();
  void socketConnected(int socket);
  void socketCanRead(int socket);
  void writeWantIncomingCall();
  void writeSipPing();
  void wantIncomingCallUnauthorized();
  bool isCompleteMessage();
  void receive(kivo::string_ref bytes);
  void enteredState(State s);
  void closeConnection();
  void reportChannelAddresses();
  void deliverIncoming(const kivo::string& body);
  // Writes a whole frame; a short or failed write closes the connection and
  // reconnects (false), so no later frame follows a torn one.
  bool writeFrame(const kivo::string& text, const char* method, const char* sentText,
                  const kivo::xml::tree* sipMessage);
  // A Debug entry: the method's qualified name, a line feed, the text, and
  // the current state.
  kivo::incident::report logEntry(const char* method, kivo::string_ref text) const;
  void scheduleReconnect();

  kivo::network::communicator2& communicator_;
  int32_t security_;
  int socketId_ = -1;
  kivo::array<uint8_t> readBuffer_;
  Input input_;
  TunnelMessage current_;
  kivo::string selector_;
  // The digest credentials; blanked when the transport goes.
  kivo::network::http::auth::credentials credentials_;
  State state_ = Error;
  State previousState_ = Initialized;
  kivo::message::holder stateNotification_;
  kivo::array<kivo::network::sip::layer::identical_destination> destinations_;
  kivo::string lastTransport_;
  channel_addresses socketAddresses_;
  channel_addresses reportedAddresses_;
  bool useReportedAddresses_ = false;
  kivo::string localHost_;
  kivo::string localPort_;
  int32_t requestId_ = 1;
  int32_t retransmitInterval_ = firstRetransmitIntervalMs;
  kivo::auto_ptr<kivo::network::http::auth::digest::authenticator> authenticator_;
  kivo::string noIncomingCallReason_;
  kivo::message::source timers_;
  kivo::message::source deliveries_;
};
