#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <set>

#include "MachineKey.h"
#include "RandomId.h"
#include "TrellumBuildSecrets.h"
#include "platform/keys.h"
#include "prefs_test_support.h"

using namespace prefs_test;

namespace {

std::string derive(const std::string& label, size_t n = 16) {
  std::string out(n, '\0');
  Softphone::Platform::deriveMachineKey(kivo::array_ref<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), int32_t(n)),
                                        kivo::string_ref(label.data(), int32_t(label.size())));
  return out;
}

// The TLS 1.2 PRF with HMAC-SHA-256 from the reference library: A(i) =
// HMAC(secret, A(i-1)), output HMAC(secret, A(i) + label).
std::string referencePrf(const std::string& secret, const std::string& label, size_t n) {
  auto hmac = [&](const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  };
  std::string out, a = label;
  while (out.size() < n) {
    a = hmac(a);
    out += hmac(a + label);
  }
  return out.substr(0, n);
}

class MachineKey : public ScratchTest {
 protected:
  void TearDown() override {
    platform::keys::set_machine_identifier_path("");
    ScratchTest::TearDown();
  }
  void useIdentifier(const std::string& text) {
    spill(dir / "machine-id", text);
    platform::keys::set_machine_identifier_path((dir / "machine-id").string());
  }
};

}  // namespace

TEST(RandomId, LettersAndDigitsOfExactlyTheLengthAsked) {
  for (int32_t n : {0, 1, 4, 10, 16, 100}) {
    const std::string id = str(Softphone::generateRandomId(n).ref());
    EXPECT_EQ(id.size(), size_t(n));
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
  EXPECT_EQ(Softphone::generateRandomId(-3).size(), 0);
  std::set<std::string> ids;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = str(Softphone::generateRandomId(16).ref());
    ids.insert(id);
    seen.insert(id.begin(), id.end());
  }
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(seen.size(), 62u);  // every character of the alphabet turns up
}

TEST_F(MachineKey, DerivedFromTheMachineIdentifierTheApplicationAndTheLabel) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  useIdentifier(id + "\n");
  const std::string settings = derive("Settings");
  EXPECT_EQ(derive("Settings"), settings);
  EXPECT_NE(derive("Zrtp"), settings);

  // The secret: the identifier's hexadecimal pairs, XORed over the
  // application identifier repeated to the output length.
  const std::string app = TrellumBuildSecrets::applicationId;
  std::string value;
  for (size_t i = 0; i < 16; ++i) value += char(std::stoi(id.substr(2 * i, 2), nullptr, 16));
  std::string secret;
  for (size_t i = 0; i < 16; ++i) secret += char(app[i % app.size()] ^ value[i % 16]);
  EXPECT_EQ(settings, referencePrf(secret, "Settings", 16));

  useIdentifier("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_NE(derive("Settings"), settings);
}

TEST_F(MachineKey, AMachineWithoutAnIdentifierUsesTheBuildsFallback) {
  useIdentifier(std::string(TrellumBuildSecrets::machineIdFallback) + "\n");
  const std::string fallback = derive("Settings");
  for (const char* missing : {"", " \n"}) {
    useIdentifier(missing);
    EXPECT_EQ(derive("Settings"), fallback);
  }
  platform::keys::set_machine_identifier_path((dir / "none").string());
  EXPECT_EQ(derive("Settings"), fallback);
  EXPECT_EQ(platform::keys::machine_identifier(), "");
}
