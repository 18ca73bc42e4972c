#pragma once
// Helpers of the ZRTP tests: layers with a deterministic random source, a
// whole key exchange between two layers carried out the way the protocol
// engine does it, hex conversions and a runner for python3 reference models.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_NetworkZrtp.h"

namespace ZrtpTest {

using Bytes = std::vector<uint8_t>;
using Rtp::Private::NetworkZrtp;

std::string hex(kivo::bytes_ref b);
inline std::string hex(const kivo::array<uint8_t>& a) { return hex(a.ref()); }
Bytes fromHex(const std::string& text);
kivo::array<uint8_t> toArray(const Bytes& b);

// Runs a python3 script (given as text) with arguments; its standard
// output split into lines. An exit code other than 0 gives no lines.
std::vector<std::string> python(const std::string& script, const std::vector<std::string>& args);

// A random source that yields bytes of a counter-mode stream from seed, so
// that two runs of a test see the same values.
NetworkZrtp::RandomSource seededRandom(uint32_t seed);

// Default ZRTP settings with every algorithm enabled.
Rtp::Settings::Srtp_::Zrtp_ allEnabled();

struct Party {
  std::unique_ptr<NetworkZrtp> layer;
  explicit Party(Rtp::Bridge::Zrtp::ICache& cache, Rtp::ZrtpTotalHashes& totals, uint32_t seed,
                 int64_t now = 1700000000, bool audio = true);
  int64_t now;
};

struct Agreement {
  int32_t hash = NetworkZrtp::S256;
  int32_t cipher = NetworkZrtp::AES1;
  int32_t authTag = NetworkZrtp::HS80;
  int32_t keyAgreement = NetworkZrtp::EC25;
  int32_t sas = NetworkZrtp::B32;
};

// Hellos, Commit and DHParts (or the Prsh or Mult Commit) exchanged and
// stored on both sides as the engine stores them; both calculate. Results
// of the initiator and the responder.
struct Outcome {
  int32_t initiator = -1;
  int32_t responder = -1;
};
Outcome exchange(Party& initiator, Party& responder, const Agreement& a, bool calculate = true);

}  // namespace ZrtpTest
