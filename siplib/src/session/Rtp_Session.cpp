// The session as an object: creation, state, errors, pending changes and
// the records it shares with the network and media paths.
#include "Rtp_Session.h"
#include "Rtp_IceAgent.h"

#include "RtpSettingsDump.h"
#include "Rtp_MediaContext.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_Audio.h"
#include "Rtp_SessionGroup.h"
#include "Rtp_SessionText.h"
#include "Rtp_Video.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_xml_tree.h"
#include "kivo_random_fortuna.h"
#include "kivo_random_uniform.h"

namespace Rtp {

namespace {

void wipe(kivo::array<uint8_t>& bytes) noexcept {
  volatile uint8_t* p = bytes.data();
  for (int32_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

const char* callDirectionText(int32_t direction) noexcept {
  switch (direction) {
    case 0:
      return "Incoming";
    case 1:
      return "Outgoing";
    default:
      return "!!!";
  }
}

const char* sessionStateText(int32_t state) noexcept {
  static const char* const texts[] = {"NotInitialized",   "PreparingOurOffer", "PreparingOurAnswer", "OurOfferChanged",
                                      "OurAnswerReady",   "NotInTransaction",  "Error"};
  return state >= 0 && state <= 6 ? texts[state] : "!!!";
}

kivo::string_ref Session::Error_::Domain::name() const { return "RTP"; }

void Session::Error_::Domain::describe(int32_t code, kivo::string& out) const {
  out.append(code == NoAcceptableMediaStream ? "NoAcceptableMediaStream" : code == NoNetwork ? "NoNetwork" : "!!!");
}

const Session::Error_::Domain& Session::Error_::domain() noexcept {
  static const Domain d;
  return d;
}

Session::SdesCrypto::~SdesCrypto() {
  wipe(masterKey);
  wipe(masterSalt);
  wipe(theirMasterKey);
  wipe(theirMasterSalt);
}

bool Session::CaseLess::operator()(const kivo::string& a, const kivo::string& b) const noexcept {
  const int32_t n = a.size() < b.size() ? a.size() : b.size();
  for (int32_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool Session::StreamInfo::usesDtls() const noexcept {
  return !theirFingerprint.empty() && theirSetup >= 1 && theirSetup <= 3;
}

void Session::MediaStream::generateSdesKeys(const ChoiceList& suites) {
  sdesCryptos.clear();
  for (const kivo::choice& entry : suites) {
    if (!entry.enabled) continue;
    kivo::srtp::crypto_suite suite;
    if (!kivo::srtp::parse_crypto_suite(suite, entry.name)) continue;
    const kivo::srtp::suite_parameters p = kivo::srtp::suite_parameters_of(suite);
    SdesCrypto& c = sdesCryptos.emplace_back();
    c.suite = suite;
    c.masterKey.resize(int32_t(p.master_key_length));
    c.masterSalt.resize(int32_t(p.master_salt_length));
    kivo::random::fortuna::generate(c.masterKey);
    kivo::random::fortuna::generate(c.masterSalt);
    c.srtpLifetime = p.srtp_lifetime;
    c.srtcpLifetime = p.srtcp_lifetime;
    c.keyDerivationRate = 0;
  }
  for (int32_t i = 0; i < sdesCryptos.size(); ++i) sdesCryptos[i].tag = kivo::convert::int_to_text(i + 1);
}

Session::VideoStream::VideoStream(MediaRecord& r) : MediaStream(r, Media::IncomingVideo) {}
Session::VideoStream::~VideoStream() = default;

kivo::auto_ptr<Session> Session::create(MediaContext& context, int32_t sessionNumber,
                                        kivo::auto_ptr<Settings>& settings, int32_t callDirection,
                                        int32_t ourHoldState, int32_t theirHoldState, int32_t desiredMedia,
                                        Private::IMsrpCore* msrpCore, kivo::string_ref logName) {
  kivo::auto_ptr<Settings> owned(std::move(settings));
  Settings empty;
  Settings& s = owned ? *owned : empty;
  return kivo::auto_ptr<Session>(new Session(context, sessionNumber, s, callDirection, ourHoldState, theirHoldState,
                                             desiredMedia, msrpCore, logName));
}

Session::Session(MediaContext& context, int32_t sessionNumber, Settings& settings, int32_t callDirection,
                 int32_t ourHold, int32_t theirHold, int32_t desiredMedia, Private::IMsrpCore* msrpCore,
                 kivo::string_ref logName)
    : SessionRecords(context, sessionNumber, logName, this, settings, callDirection),
      stateChanged_(context.loop),
      ourHoldState_(ourHold),
      theirHoldState_(theirHold),
      sessionChanged_(context.loop),
      desiredMedia_(desiredMedia),
      msrpCore_(msrpCore),
      pendingHoldState_(ourHold),
      pendingDesiredMedia_(desiredMedia),
      videoFastUpdate_(context.loop),
      networkChanged_(context.loop),
      networkRetry_(context.loop),
      noNetworkTimer_(context.loop),
      streamsSource_(context.loop),
      statusChanged_(context.loop),
      audio(audioRecord),
      video(videoRecord) {
  kivo::random::uniform::generator& random = context.random();
  // The fixed parts of our description; the origin address comes with the
  // first offer or answer.
  ourSdp.version = "0";
  ourSdp.origin.user_name = "-";
  for (int32_t i = 0; i < 10; ++i) ourSdp.origin.session_id.append(char('0' + random.draw(9)));
  sessionVersion = int32_t(random.draw(65534)) + 1;
  ourSdp.origin.session_version = kivo::convert::int_to_text(sessionVersion);
  ourSdp.origin.network_type = "IN";
  for (int32_t i = 0; i < 7; ++i) ourSdp.session_name.append(char('a' + random.draw(25)));
  kivo::sdp::timing& t = *ourSdp.times.emplace_back(new kivo::sdp::timing);
  t.start = "0";
  t.stop = "0";

  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::Session");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Direction", callDirectionText(callDirection));
    kivo::string hold(holdStateText(ourHoldState_));
    hold.append(" / ");
    hold.append(holdStateText(theirHoldState_));
    r.add_field("Hold State", kivo::string_ref(hold));
    r.add_field("Desired Media", kivo::string_ref(streamKindsText(desiredMedia_)));
    kivo::xml::tree root("RtpSettings");
    toXml(common_.settings, root);
    r.add_field("Settings", kivo::string_ref(kivo::xml::tree::to_string(root, 2, 0)));
  }

  text_.reset(new TextTransport(context.loop));
  audio.generateSdesKeys(common_.srtp.Sdes.CipherSuites);
  video.generateSdesKeys(common_.srtp.Sdes.CipherSuites);
  audio.ice.local.generate();
  video.ice.local.generate();
  ice.reset(new Ice(*this));
  networkChanged_.set(kivo::make_fun_message(KIVO_HERE, [this] { someNetworkChanged(); }));
}

Session::~Session() {
  leaveConference();
  // The stream I/O and networks go before the descriptions; nothing is
  // posted from here.
  dnsA_ = kivo::handle2();
  dnsAaaa_ = kivo::handle2();
  // The networks' threads deliver packets to the I/O sessions and read the
  // encoders' clocks until the networks go below; the I/O sessions, which
  // own the clocks, go first, so the threads are turned away from them.
  for (MediaRecord* record : {&videoRecord, &audioRecord}) {
    kivo::critical_section_lock parameters(record->lock);
    record->mediaClock = nullptr;
  }
  decltype(video.ioSession) videoIo;
  decltype(audio.ioSession) audioIo;
  {
    kivo::critical_section_lock io(video.ioLock);
    video.ioSink = nullptr;
    videoIo = std::move(video.ioSession);
  }
  {
    kivo::critical_section_lock io(audio.ioLock);
    audio.ioSink = nullptr;
    audioIo = std::move(audio.ioSession);
  }
  videoIo.reset();
  audioIo.reset();
  for (MediaStream* s : {static_cast<MediaStream*>(&video), static_cast<MediaStream*>(&audio)}) {
    s->exchangeNetwork(nullptr).reset();
    s->info.reset();
  }
  text.session.reset();
  text_.reset();
  common_.source.cancel_all();
  streamsSource_.cancel_all();
  noNetworkTimer_.cancel_all();
  networkRetry_.reset();
  ticker_ = kivo::handle2();
  networkChanged_.reset();
  statusChanged_.reset();
  videoFastUpdate_.reset();
  sessionChanged_.reset();
  stateChanged_.reset();
}

void Session::setState(State s) {
  if (s == state_) return;
  if (state_ == PreparingOurOffer || state_ == PreparingOurAnswer) {
    // Releasing a request cancels it.
    dnsA_ = kivo::handle2();
    dnsAaaa_ = kivo::handle2();
  }
  state_ = s;
  stateChanged_.post();
  updateOriginAddress();
}

void Session::fail(const kivo::error_code& code, const kivo::location& at, kivo::string text) {
  if (state_ == Error) return;
  errors_.push(code, at, std::move(text));
  setState(Error);
}

void Session::handlePendingChanges() {
  if (state_ == NotInitialized) {
    desiredMedia_ = pendingDesiredMedia_;
    ourHoldState_ = pendingHoldState_;
    return;
  }
  if (state_ != NotInTransaction) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::handlePendingChanges");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Current Desired Media", kivo::string_ref(streamKindsText(desiredMedia_)));
    r.add_field("Pending Desired Media", kivo::string_ref(streamKindsText(pendingDesiredMedia_)));
    kivo::string hold(holdStateText(ourHoldState_));
    hold.append(" / ");
    hold.append(holdStateText(theirHoldState_));
    r.add_field("Current Hold State", kivo::string_ref(hold));
    r.add_field("Pending Hold State", holdStateText(pendingHoldState_));
    r.add_field("Pending Force Offer", pendingForceOffer_ ? "Yes" : "No");
    r.add_field("Pending Network Parameters Changed", pendingNetworkParametersChanged_ ? "Yes" : "No");
  }
  if (pendingDesiredMedia_ != desiredMedia_) {
    setState(PreparingOurOffer);
    desiredMedia_ = pendingDesiredMedia_;
  }
  if (pendingNetworkParametersChanged_) {
    pendingNetworkParametersChanged_ = false;
    networkParametersChanged();
  } else {
    initializeNetworks();
  }
  if (pendingHoldState_ != ourHoldState_) {
    ourHoldState_ = pendingHoldState_;
    if (audio.info) {
      setState(PreparingOurOffer);
      audio.info->ourHoldState = ourHoldState_;
      if (audio.ioSession) audio.ioSession->setHoldStates(audio.info->ourHoldState, audio.info->theirHoldState);
    }
    if (video.info) {
      setState(PreparingOurOffer);
      video.info->ourHoldState = ourHoldState_;
      if (video.ioSession) video.ioSession->setHoldStates(video.info->ourHoldState, video.info->theirHoldState);
    }
  }
  if (pendingForceOffer_) {
    pendingForceOffer_ = false;
    setState(PreparingOurOffer);
  }
  // someNetworkChanged finishes the offer once the networks are ready.
  if (state_ == PreparingOurOffer) networkChanged_.post();
}

void Session::setDesiredMedia(int32_t media) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::setDesiredMedia");
    r.add_field("Current Value", kivo::string_ref(streamKindsText(desiredMedia_)));
    r.add_field("Pending Value", kivo::string_ref(streamKindsText(pendingDesiredMedia_)));
    r.add_field("Requested Value", kivo::string_ref(streamKindsText(media)));
  }
  if (media == pendingDesiredMedia_) return;
  pendingDesiredMedia_ = media;
  handlePendingChanges();
}

void Session::setHoldState(int32_t holdState) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::setHoldState");
    kivo::string hold(holdStateText(ourHoldState_));
    hold.append(" / ");
    hold.append(holdStateText(theirHoldState_));
    r.add_field("Current Value", kivo::string_ref(hold));
    r.add_field("Pending Value", holdStateText(pendingHoldState_));
    r.add_field("Requested Value", holdStateText(holdState));
  }
  if (holdState == pendingHoldState_) return;
  pendingHoldState_ = holdState;
  sessionChanged_.post();
  handlePendingChanges();
}

kivo::auto_ptr<kivo::sdp::session_description> Session::ourDescription() const {
  return kivo::auto_ptr<kivo::sdp::session_description>(new kivo::sdp::session_description(ourSdp));
}

kivo::auto_ptr<kivo::sdp::session_description> Session::takeOurAnswer() {
  if (audio.earlySessionConcluded) {
    kivo::auto_ptr<kivo::sdp::session_description> out(std::move(ourAnswer));
    setState(NotInTransaction);
    handlePendingChanges();
    return out;
  }
  if (!ourAnswer) return nullptr;
  return kivo::auto_ptr<kivo::sdp::session_description>(new kivo::sdp::session_description(*ourAnswer));
}

bool Session::iceInUse() const noexcept {
  const Settings::NatTraversal_& n = common_.natTraversal;
  return (n.Mode == Settings::NatTraversalMode::IceWithStun || n.Mode == Settings::NatTraversalMode::IceWithTurn) &&
         n.Ice.Variant == Settings::IceVariant::Standard && n.Ice.MaxCandidatePairCountPerMediaStream > 0;
}

int32_t Session::networkTypeOf(MediaStream& stream) {
  if (!stream.network) return Settings::NetworkType::Wifi;
  if (iceInUse() && stream.ice.selectedRtp && stream.ice.selectedRtp->local)
    return stream.network->networkTypeOf(stream.ice.selectedRtp->local->address);
  return stream.network->networkTypeOf(stream.network->defaultLocalRtpAddress());
}

}  // namespace Rtp
