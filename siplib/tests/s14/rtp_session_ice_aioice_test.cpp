// Our ICE agent against another implementation (python3-aioice, and
// python3-aiortc which runs on it) on loopback: credentials and candidates go through files, the checks through
// real sockets. We complete as controlling and as controlled, the peer's
// nomination is honoured, and both controlling with equal tie-breakers get
// the role-conflict answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Rtp_IceAgent.h"
#include "kivo_sdp.h"
#include "rtp_session_ice_support.h"
#include "rtp_session_net_support.h"
#include "rtp_session_support.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;
namespace ice = kivo::network::ice;

// argv: base path, "controlling" or "controlled", tie-breaker or "-",
// optionally its host addresses separated by commas (127.0.0.1 alone by
// default).
// Writes base.theirs (ufrag, password, candidate lines), waits for
// base.ours (the same of ours), connects and writes base.result.
const char* const agentScript = R"(
import asyncio, os, sys, time
import aioice, aioice.ice
base, role, tie = sys.argv[1], sys.argv[2], sys.argv[3]
hosts = sys.argv[4].split(",") if len(sys.argv) > 4 else ["127.0.0.1"]
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: hosts
switches = []
original_switch = aioice.Connection.switch_role
def switch_role(self, ice_controlling):
    switches.append(ice_controlling)
    original_switch(self, ice_controlling)
aioice.Connection.switch_role = switch_role
def report(text):
    with open(base + ".result.tmp", "w") as f:
        f.write(text)
    os.rename(base + ".result.tmp", base + ".result")
async def main():
    conn = aioice.Connection(ice_controlling=(role == "controlling"), components=1, use_ipv6=False)
    if tie != "-":
        conn._tie_breaker = int(tie)
    await conn.gather_candidates()
    with open(base + ".theirs.tmp", "w") as f:
        f.write(conn.local_username + "\n" + conn.local_password + "\n")
        for c in conn.local_candidates:
            f.write(c.to_sdp() + "\n")
    os.rename(base + ".theirs.tmp", base + ".theirs")
    deadline = time.time() + 60
    while not os.path.exists(base + ".ours") and time.time() < deadline:
        await asyncio.sleep(0.02)
    lines = open(base + ".ours").read().split("\n")
    conn.remote_username, conn.remote_password = lines[0], lines[1]
    for line in lines[2:]:
        if line:
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(line))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 30)
        pair = conn._nominated[1]
        report("CONNECTED %s:%d %s:%d SWITCHES %d" % (pair.local_addr + pair.remote_addr + (len(switches),)))
    except Exception as e:
        report("FAILED %r SWITCHES %d" % (e, len(switches)))
    while not os.path.exists(base + ".done") and time.time() < deadline:
        await asyncio.sleep(0.05)
    await conn.close()
asyncio.run(main())
)";

// argv: base path, then "answer": it answers our offer (base.ours) in
// base.theirs, or "offer": it offers audio in base.theirs (its candidates
// included) and takes our answer from base.ours. base.result tells whether
// its ICE transport completed. It refuses an answer whose lines carry no
// mid (an answerer that does not group may leave them out, and we write
// none), so the offer's mids are added to our lines, in order, before it
// reads them.
const char* const aiortcScript = R"(
import asyncio, os, re, sys, time
import aioice.ice
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCPeerConnection, RTCSessionDescription, RTCConfiguration
base, mode = sys.argv[1], sys.argv[2]
deadline = time.time() + 60
def write(suffix, text):
    with open(base + suffix + ".tmp", "w") as f:
        f.write(text)
    os.rename(base + suffix + ".tmp", base + suffix)
async def wait(suffix):
    while not os.path.exists(base + suffix) and time.time() < deadline:
        await asyncio.sleep(0.02)
    return open(base + suffix).read() if os.path.exists(base + suffix) else ""
def with_mids(answer, offer):
    mids = re.findall(r"^a=mid:(\S+)\s*$", offer, re.M)
    out = []
    for line in answer.replace("\r\n", "\n").split("\n"):
        out.append(line)
        if line.startswith("m=") and mids:
            out.append("a=mid:" + mids.pop(0))
    return "\r\n".join(out)
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()
    @pc.on("iceconnectionstatechange")
    def changed():
        if pc.iceConnectionState == "completed":
            done.set()
    if mode == "offer":
        pc.addTransceiver("audio")
        await pc.setLocalDescription(await pc.createOffer())
    else:
        await pc.setRemoteDescription(RTCSessionDescription(await wait(".ours"), "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
    ours = pc.localDescription.sdp
    write(".theirs", ours)
    try:
        if mode == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(with_mids(await wait(".ours"), ours), "answer"))
        await asyncio.wait_for(done.wait(), 30)
        write(".result", "CONNECTED")
    except Exception as e:
        write(".result", "FAILED %s %r" % (pc.iceConnectionState, e))
    await wait(".done")
    await pc.close()
asyncio.run(main())
)";

// libnice through its GObject binding, same files and arguments as the
// aioice agent (no tie-breaker; the host addresses are required). The
// binding cannot attach a receive callback, so the agent is made reliable
// and its stream is read, which is what makes it read its sockets; the
// checks are plain RFC 5245 ones all the same. Its result carries the
// milliseconds from taking our candidates to its Ready state.
const char* const libniceScript = R"(
import gi, os, sys, time
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Nice
base, role, hosts = sys.argv[1], sys.argv[2], sys.argv[4].split(",")
deadline = time.time() + 60
context = GLib.MainContext.default()
loop = GLib.MainLoop.new(context, False)
agent = Nice.Agent.new_reliable(context, Nice.Compatibility.RFC5245)
agent.set_property("controlling-mode", role == "controlling")
agent.set_property("upnp", False)
agent.set_property("ice-tcp", False)
for host in hosts:
    a = Nice.Address.new()
    a.set_from_string(host)
    agent.add_local_address(a)
sid = agent.add_stream(1)
started = [0.0]
def write(suffix, text):
    with open(base + suffix + ".tmp", "w") as f:
        f.write(text)
    os.rename(base + suffix + ".tmp", base + suffix)
def take_ours():
    if not os.path.exists(base + ".ours"):
        return time.time() < deadline
    lines = open(base + ".ours").read().split("\n")
    agent.set_remote_credentials(sid, lines[0], lines[1])
    candidates = [agent.parse_remote_candidate_sdp(sid, "a=candidate:" + l) for l in lines[2:] if l]
    started[0] = time.time()
    agent.set_remote_candidates(sid, 1, candidates)
    return False
def gathered(agent, stream):
    ok, ufrag, password = agent.get_local_credentials(stream)
    lines = [ufrag, password]
    for c in agent.get_local_candidates(stream, 1):
        lines.append(agent.generate_local_candidate_sdp(c)[len("a=candidate:"):])
    write(".theirs", "\n".join(lines) + "\n")
    GLib.timeout_add(20, take_ours)
def changed(agent, stream, component, state):
    if state == Nice.ComponentState.READY:
        write(".result", "CONNECTED MS %d" % int((time.time() - started[0]) * 1000))
    elif state == Nice.ComponentState.FAILED:
        write(".result", "FAILED")
def read(source, result, data):
    try:
        source.read_bytes_finish(result)
    except GLib.Error:
        return
    source.read_bytes_async(2048, GLib.PRIORITY_DEFAULT, None, read, None)
def finish():
    if os.path.exists(base + ".done") or time.time() > deadline:
        loop.quit()
        return False
    return True
agent.connect("candidate-gathering-done", gathered)
agent.connect("component-state-changed", changed)
agent.get_io_stream(sid, 1).get_input_stream().read_bytes_async(2048, GLib.PRIORITY_DEFAULT, None, read, None)
agent.gather_candidates(sid)
GLib.timeout_add(50, finish)
loop.run()
)";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct RemoteAgent {
  explicit RemoteAgent(const std::string& arguments, const char* script = agentScript) {
    static int counter = 0;
    base = "/tmp/rtp_aioice_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::ofstream(base + ".py") << script;
    const std::string command =
        "timeout 90 " SOFTPHONE_PYTHON3 " " + base + ".py " + base + " " + arguments + " > " + base + ".log 2>&1 &";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  ~RemoteAgent() {
    std::ofstream(base + ".done") << "done";
    pumpUntil([&] { return false; }, 200);
    for (const char* suffix : {".py", ".theirs", ".ours", ".result", ".log"}) std::remove((base + suffix).c_str());
  }
  bool theirsReady() { return pumpUntil([&] { return exists(base + ".theirs"); }, 60000); }
  std::vector<std::string> theirs() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(base + ".theirs"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  // Our audio line's ICE attributes.
  void giveOurs(const kivo::sdp::session_description& d) {
    const kivo::sdp::media_ice& m = d.media[0]->attributes.ice;
    std::string text = std::string(m.ice_ufrag.data(), size_t(m.ice_ufrag.size())) + "\n" +
                       std::string(m.ice_pwd.data(), size_t(m.ice_pwd.size())) + "\n";
    for (const auto& c : m.candidates)
      if (std::string(c.component_id.data(), size_t(c.component_id.size())) == "1")
        text += std::string(c.foundation.data(), size_t(c.foundation.size())) + " 1 " +
                std::string(c.transport.data(), size_t(c.transport.size())) + " " +
                std::string(c.priority.data(), size_t(c.priority.size())) + " " +
                std::string(c.address.data(), size_t(c.address.size())) + " " +
                std::string(c.port.data(), size_t(c.port.size())) + " typ " +
                std::string(c.type.data(), size_t(c.type.size())) + "\n";
    std::ofstream(base + ".ours.tmp") << text;
    std::rename((base + ".ours.tmp").c_str(), (base + ".ours").c_str());
  }
  void giveOursWhole(const kivo::sdp::session_description& d) {
    std::ofstream(base + ".ours.tmp") << sdpText(d);
    std::rename((base + ".ours.tmp").c_str(), (base + ".ours").c_str());
  }
  std::string result() {
    pumpUntil([&] { return exists(base + ".result"); }, 60000);
    return readFile(base + ".result") + readFile(base + ".log");
  }
  // Their credentials and candidates as an audio description.
  std::string description() {
    const std::vector<std::string> t = theirs();
    std::string port = "9";
    std::istringstream first(t.size() > 2 ? t[2] : "");
    std::string field;
    for (int i = 0; i < 6 && first >> field; ++i)
      if (i == 5) port = field;
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + port +
                      " RTP/AVP 0\r\na=rtcp-mux\r\na=ice-ufrag:" + t[0] + "\r\na=ice-pwd:" + t[1] + "\r\n";
    for (size_t i = 2; i < t.size(); ++i) sdp += "a=candidate:" + t[i] + "\r\n";
    return sdp;
  }
  std::string base;
};


std::string addressText(const kivo::network::address& a) {
  return kivo::format("127.0.0.1:%{}", int32_t(a.port)).data();
}

// Our offer once the networks are ready; null when it did not come.
kivo::auto_ptr<kivo::sdp::session_description> ourOffer(Party& p) {
  p.s().prepareOurOffer();
  if (!pumpUntil([&] { return p.s().state() == S::OurOfferChanged; })) return nullptr;
  return p.s().ourDescription();
}

// The peer connected over our selected pair (its line names its end first).
testing::AssertionResult peerTookOurPair(RemoteAgent& peer, const S::StreamIce& state) {
  const std::string result = peer.result();
  if (result.rfind("CONNECTED", 0) != 0) return testing::AssertionFailure() << result;
  if (!state.selectedRtp) return testing::AssertionFailure() << "no selected pair";
  const std::string pair =
      addressText(state.selectedRtp->remote->address) + " " + addressText(state.selectedRtp->local->address);
  if (result.find(pair) == std::string::npos) return testing::AssertionFailure() << pair << " vs " << result;
  return testing::AssertionSuccess();
}

TEST(SessionIceAioice, WeControlAndNominate) {
  StunServer stun;
  NetEnvironment env;
  Party a(env, S::CallDirection::Outgoing, [&](Rtp::Settings& s) { stun.configure(s); });
  const kivo::auto_ptr<kivo::sdp::session_description> offer = ourOffer(a);
  ASSERT_TRUE(offer);
  RemoteAgent peer("controlled -");
  peer.giveOurs(*offer);
  ASSERT_TRUE(peer.theirsReady());
  const kivo::sdp::session_description answer = parseSdp(peer.description());
  a.s().processTheirAnswer(*offer, answer, true, true);
  EXPECT_EQ(a.s().ice->role, ice::role::controlling);
  ASSERT_TRUE(pumpUntil([&] { return a.s().audio.ice.checkListState == ice::check_list_state::completed; }, 30000))
      << a.s().ice->dumpState(true, false, nullptr, nullptr).data();
  // The pair we nominated is the one the peer took.
  EXPECT_TRUE(peerTookOurPair(peer, a.s().audio.ice));
}

TEST(SessionIceAioice, TheyControlAndWeHonourTheirNomination) {
  StunServer stun;
  NetEnvironment env;
  Party b(env, S::CallDirection::Incoming, [&](Rtp::Settings& s) { stun.configure(s); });
  RemoteAgent peer("controlling -");
  ASSERT_TRUE(peer.theirsReady());
  const kivo::sdp::session_description offer = parseSdp(peer.description());
  b.s().processTheirOfferAndConclude(offer, true);
  ASSERT_TRUE(pumpUntil([&] { return b.s().state() == S::OurAnswerReady; }));
  EXPECT_EQ(b.s().ice->role, ice::role::controlled);
  const kivo::auto_ptr<kivo::sdp::session_description> answer = b.s().takeOurAnswer();
  ASSERT_TRUE(answer);
  peer.giveOurs(*answer);
  ASSERT_TRUE(pumpUntil([&] { return b.s().audio.ice.checkListState == ice::check_list_state::completed; }, 30000))
      << b.s().ice->dumpState(true, false, nullptr, nullptr).data();
  EXPECT_TRUE(peerTookOurPair(peer, b.s().audio.ice));
  EXPECT_TRUE(b.s().audio.ice.selectedRtp->nominated);
}

TEST(SessionIceAioice, BothControllingWithEqualTieBreakersGet487) {
  StunServer stun;
  NetEnvironment env;
  Party a(env, S::CallDirection::Outgoing, [&](Rtp::Settings& s) { stun.configure(s); });
  const kivo::auto_ptr<kivo::sdp::session_description> offer = ourOffer(a);
  ASSERT_TRUE(offer);
  RemoteAgent peer(std::string("controlling ") + kivo::format("%{}", a.s().ice->tieBreaker).data());
  peer.giveOurs(*offer);
  ASSERT_TRUE(peer.theirsReady());
  SessionLog log;
  a.s().processTheirAnswer(*offer, parseSdp(peer.description()), true, true);
  ASSERT_EQ(a.s().ice->role, ice::role::controlling);
  // One side answers the other's check with 487 and the one receiving it
  // switches (which one depends on whose check arrives first); the peer
  // switches only on our 487, as a greater tie-breaker of ours would have
  // been answered with success. Our side then completes; the peer, which
  // may switch back and forth on equal tie-breakers, is not judged.
  ASSERT_TRUE(pumpUntil([&] { return a.s().audio.ice.checkListState == ice::check_list_state::completed; }, 30000))
      << a.s().ice->dumpState(true, false, nullptr, nullptr).data();
  const std::string result = peer.result();
  log.settle();
  const bool weSwitched = log.all().find("Switched our role to") != std::string::npos;
  const bool theySwitched = result.find("SWITCHES 0") == std::string::npos;
  EXPECT_TRUE(weSwitched || theySwitched) << result;
}

// Four host candidates on each side (127.0.0.1 to 127.0.0.4), we offer and
// control, the peer (aioice, then libnice) answers: both complete, and the
// time from taking the peer's answer to our Completed is printed (our checks
// are paced by the 200 ms tick, one per tick, triggered checks first).
TEST(SessionIceAioice, FourByFourHostCandidatesCompleteAgainstAioiceAndLibnice) {
  const std::string hosts = "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4";
  struct Peer {
    const char* name;
    const char* script;
  };
  const Peer peers[] = {{"aioice", agentScript}, {"libnice", libniceScript}};
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    StunServer stun;
    NetEnvironment env;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
      env.detector.snapshot.push_back(upInterface(address + 6, address));  // "0.0.2" ...
    Party a(env, S::CallDirection::Outgoing, [&](Rtp::Settings& s) { stun.configure(s); });
    const kivo::auto_ptr<kivo::sdp::session_description> offer = ourOffer(a);
    ASSERT_TRUE(offer);
    int hostCandidates = 0;
    for (const auto& c : offer->media[0]->attributes.ice.candidates)
      if (std::string(c.type.data(), size_t(c.type.size())) == "host" &&
          std::string(c.component_id.data(), size_t(c.component_id.size())) == "1")
        ++hostCandidates;
    EXPECT_EQ(hostCandidates, 4);
    RemoteAgent peer("controlled - " + hosts, p.script);
    peer.giveOurs(*offer);
    ASSERT_TRUE(peer.theirsReady()) << peer.result();
    EXPECT_EQ(peer.theirs().size(), 6u) << "credentials and four candidates";
    const auto start = std::chrono::steady_clock::now();
    a.s().processTheirAnswer(*offer, parseSdp(peer.description()), true, true);
    ASSERT_TRUE(pumpUntil([&] { return a.s().audio.ice.checkListState == ice::check_list_state::completed; }, 30000))
        << a.s().ice->dumpState(true, false, nullptr, nullptr).data() << peer.result();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // aioice names the pair it took; libnice's binding does not.
    if (p.script == agentScript) EXPECT_TRUE(peerTookOurPair(peer, a.s().audio.ice));
    const std::string result = peer.result();
    EXPECT_EQ(result.rfind("CONNECTED", 0), 0u) << result;
    std::printf("time to Completed against %s, 4x4 host candidates: %lld ms (peer: %s)\n", p.name,
                static_cast<long long>(ms), result.substr(0, result.find('\n')).c_str());
    ::testing::Test::RecordProperty(std::string(p.name) + "_ms", std::to_string(ms));
  }
}

// Our settings for a WebRTC-style peer: DTLS-SRTP, feedback profile,
// rtcp-mux, opus first.
void webrtc(const StunServer& stun, Rtp::Settings& s) {
  stun.configure(s);
  s.Srtp.Outgoing.Dtls.Mode = Rtp::Settings::SecurityMode::Required;
  s.Srtp.Incoming.Dtls.Mode = Rtp::Settings::SecurityMode::BestEffort;
  s.Profile = Rtp::Settings::Profile_::Avpf;
  s.EnableRtcpMux = true;
}

TEST(SessionIceAiortc, OurOfferItsAnswerCompletes) {
  StunServer stun;
  NetEnvironment env;
  Party a(env, S::CallDirection::Outgoing, [&](Rtp::Settings& s) { webrtc(stun, s); });
  const kivo::auto_ptr<kivo::sdp::session_description> offer = ourOffer(a);
  ASSERT_TRUE(offer);
  RemoteAgent peer("answer", aiortcScript);
  peer.giveOursWhole(*offer);
  ASSERT_TRUE(peer.theirsReady()) << peer.result();
  a.s().processTheirAnswer(*offer, parseSdp(readFile(peer.base + ".theirs")), true, true);
  ASSERT_TRUE(pumpUntil([&] { return a.s().audio.ice.checkListState == ice::check_list_state::completed; }, 30000))
      << a.s().ice->dumpState(true, false, nullptr, nullptr).data() << peer.result();
  const std::string result = peer.result();
  EXPECT_EQ(result.rfind("CONNECTED", 0), 0u) << result;
}

// Its offer, our answer: we answer as the controlled agent, its checks
// through its own agent nominate a pair and both sides complete. Its offer
// lists Opus, PCMU and PCMA; it reads the codecs of our answer only from
// rtpmap lines, so a well-known payload type we choose needs
// IncludeRtpmapForWellKnownCodecs.
TEST(SessionIceAiortc, ItsOfferOurAnswerCompletes) {
  struct Row {
    const char* name;
    bool opusFirst;
    bool rtpmapForWellKnown;
    const char* chosen;
  };
  const Row rows[] = {{"opus first", true, false, "opus/48000"}, {"PCMU first", false, true, "PCMU/8000"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StunServer stun;
    NetEnvironment env;
    Party b(env, S::CallDirection::Incoming, [&](Rtp::Settings& s) {
      webrtc(stun, s);
      s.Sdp.IncludeRtpmapForWellKnownCodecs = row.rtpmapForWellKnown;
      if (row.opusFirst)
        for (auto& entry : s.PerNetworkType) std::swap(entry.Codecs.Audio[0], entry.Codecs.Audio[2]);
    });
    RemoteAgent peer("offer", aiortcScript);
    ASSERT_TRUE(peer.theirsReady()) << peer.result();
    const kivo::sdp::session_description offer = parseSdp(readFile(peer.base + ".theirs"));
    b.s().processTheirOfferAndConclude(offer, true);
    ASSERT_TRUE(pumpUntil([&] { return b.s().state() == S::OurAnswerReady; })) << Rtp::sessionStateText(b.s().state());
    EXPECT_EQ(b.s().ice->role, ice::role::controlled);
    const kivo::auto_ptr<kivo::sdp::session_description> answer = b.s().takeOurAnswer();
    ASSERT_TRUE(answer);
    // The codec we chose comes first, named by an rtpmap line.
    ASSERT_FALSE(answer->media.empty() || answer->media[0]->line.formats.empty());
    const std::string chosen = answer->media[0]->line.formats[0].c_str();
    EXPECT_NE(sdpText(*answer).find("a=rtpmap:" + chosen + " " + row.chosen), std::string::npos) << sdpText(*answer);
    peer.giveOursWhole(*answer);
    ASSERT_TRUE(pumpUntil([&] { return b.s().audio.ice.checkListState == ice::check_list_state::completed; }, 30000))
        << b.s().ice->dumpState(true, false, nullptr, nullptr).data() << peer.result();
    EXPECT_TRUE(b.s().audio.ice.selectedRtp && b.s().audio.ice.selectedRtp->nominated);
    const std::string result = peer.result();
    EXPECT_EQ(result.rfind("CONNECTED", 0), 0u) << result << "\n" << sdpText(*answer);
  }
}

}  // namespace
}  // namespace rtp_session_test
