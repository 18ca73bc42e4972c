// The wire codes and display names of the ZRTP enumerations.
#include <cstring>

#include "Rtp_NetworkZrtp.h"

namespace Rtp::Private {

namespace {

struct Entry {
  const char* code;
  const char* name;
};

// Row i of a kind holds value i + 1.
const Entry hashes[] = {{"S256", "SHA-2 256-bit"}, {"S384", "SHA-2 384-bit"}, {"N256", "SHA-3 256-bit"},
                        {"N384", "SHA-3 384-bit"}};
const Entry ciphers[] = {{"AES1", "AES 128-bit"},      {"AES2", "AES 192-bit"},      {"AES3", "AES 256-bit"},
                         {"2FS1", "Two Fish 128-bit"}, {"2FS2", "Two Fish 192-bit"}, {"2FS3", "Two Fish 256-bit"}};
const Entry authTags[] = {{"HS32", "HMAC-SHA1 32-bit"},
                          {"HS80", "HMAC-SHA1 80-bit"},
                          {"SK32", "Skein-512-MAC 32-bit"},
                          {"SK64", "Skein-512-MAC 64-bit"}};
const Entry keyAgreements[] = {{"DH3k", "Finite Field Diffie-Hellman with 3072-bit Prime"},
                               {"DH2k", "Finite Field Diffie-Hellman with 2048-bit Prime"},
                               {"EC25", "Elliptic Curve Diffie-Hellman with 256-bit Prime"},
                               {"EC38", "Elliptic Curve Diffie-Hellman with 384-bit Prime"},
                               {"EC52", "Elliptic Curve Diffie-Hellman with 521-bit Prime"},
                               {"Prsh", "Pre-Shared"},
                               {"Mult", "Multi-Stream"}};
const Entry sases[] = {{"B32 ", "Base32"}, {"B256", "Base256"}};

struct Table {
  const Entry* rows;
  int32_t count;
};

Table tableOf(NetworkZrtp::Algorithm kind) noexcept {
  switch (kind) {
    case NetworkZrtp::Algorithm::Hash: return {hashes, 4};
    case NetworkZrtp::Algorithm::Cipher: return {ciphers, 6};
    case NetworkZrtp::Algorithm::AuthTag: return {authTags, 4};
    case NetworkZrtp::Algorithm::KeyAgreement: return {keyAgreements, 7};
    case NetworkZrtp::Algorithm::Sas: return {sases, 2};
  }
  return {nullptr, 0};
}

const Entry messages[] = {{"Hello   ", "Hello"},   {"HelloACK", "HelloAck"},    {"Commit  ", "Commit"},
                          {"DHPart1 ", "DhPart1"}, {"DHPart2 ", "DhPart2"},     {"Confirm1", "Confirm1"},
                          {"Confirm2", "Confirm2"}, {"Conf2ACK", "Conf2Ack"},   {"SASrelay", "SasRelay"},
                          {"RelayACK", "SasRelayAck"}, {"Error   ", "Error"},   {"ErrorACK", "ErrorAck"},
                          {"Ping    ", "Ping"},    {"PingACK ", "PingAck"},     {"GoClear ", "GoClear"},
                          {"ClearACK", "ClearAck"}};

}  // namespace

void NetworkZrtp::algorithmCode(Algorithm kind, int32_t value, uint8_t out[4]) noexcept {
  const Table t = tableOf(kind);
  std::memcpy(out, value >= 1 && value <= t.count ? t.rows[value - 1].code : "Bug!", 4);
}

bool NetworkZrtp::parseAlgorithmCode(Algorithm kind, const uint8_t code[4], int32_t& value) noexcept {
  const Table t = tableOf(kind);
  for (int32_t i = 0; i < t.count; ++i)
    if (std::memcmp(code, t.rows[i].code, 4) == 0) {
      value = i + 1;
      return true;
    }
  return false;
}

const char* NetworkZrtp::algorithmName(Algorithm kind, int32_t value) noexcept {
  if (value == 0) return "Unspecified";
  const Table t = tableOf(kind);
  return value >= 1 && value <= t.count ? t.rows[value - 1].name : "!!!";
}

void NetworkZrtp::typeBlock(MessageType type, uint8_t out[8]) noexcept {
  const int32_t v = int32_t(type);
  std::memcpy(out, v >= 0 && v < 16 ? messages[v].code : "Bug     ", 8);
}

const char* NetworkZrtp::messageTypeName(MessageType type) noexcept {
  const int32_t v = int32_t(type);
  return v >= 0 && v < 16 ? messages[v].name : "!!!";
}

bool NetworkZrtp::parseMessageType(const uint8_t block[8], MessageType& type) noexcept {
  for (int32_t i = 0; i < 16; ++i)
    if (std::memcmp(block, messages[i].code, 8) == 0) {
      type = MessageType(i);
      return true;
    }
  return false;
}

int32_t NetworkZrtp::hashLength(int32_t hash) noexcept {
  switch (hash) {
    case S256:
    case N256: return 32;
    case S384:
    case N384: return 48;
    default: return 0;
  }
}

int32_t NetworkZrtp::cipherKeyLength(int32_t cipher) noexcept {
  switch (cipher) {
    case AES1:
    case TwoFS1: return 16;
    case AES2:
    case TwoFS2: return 24;
    case AES3:
    case TwoFS3: return 32;
    default: return 0;
  }
}

int32_t NetworkZrtp::publicValueLength(int32_t keyAgreement) noexcept {
  switch (keyAgreement) {
    case DH3k: return 384;
    case DH2k: return 256;
    case EC25: return 64;
    case EC38: return 96;
    case EC52: return 132;
    default: return 0;
  }
}

int32_t NetworkZrtp::dhResultLength(int32_t keyAgreement) noexcept {
  switch (keyAgreement) {
    case DH3k: return 384;
    case DH2k: return 256;
    case EC25: return 32;
    case EC38: return 48;
    case EC52: return 66;
    default: return 0;
  }
}

int32_t NetworkZrtp::secretLength(int32_t keyAgreement, int32_t cipher) noexcept {
  switch (keyAgreement) {
    case DH3k:
    case DH2k: {
      const int32_t key = cipherKeyLength(cipher);
      return key == 0 ? 0 : 2 * key;
    }
    case EC25: return 32;
    case EC38: return 48;
    case EC52: return 66;
    default: return 0;
  }
}

bool NetworkZrtp::AlgorithmList::contains(int32_t v) const noexcept {
  for (int32_t i = 0; i < count; ++i)
    if (values[i] == v) return true;
  return false;
}

bool NetworkZrtp::AlgorithmList::add(int32_t v) noexcept {
  if (count >= Capacity) return false;
  values[count++] = v;
  return true;
}

}  // namespace Rtp::Private
