#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <random>

#include "FakeAccountServices.h"
#include "MachineKey.h"
#include "Settings.h"
#include "TrellumBuildSecrets.h"
#include "kivo_xml_tree.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "prefs_test_support.h"

using namespace PreferenceKeys;
using namespace prefs_test;

namespace {

const char installation[] = "0b5c2d6e-test-installation";

struct TestKeys {
  explicit TestKeys(Container& c)
      : flag(c, "flag", true),
        level(c, "level", 5),
        transport(c, "transport", kivo::string("udp"), makeSetValidator({"udp", "tcp"})),
        name(c, "name", kivo::string()) {}
  Key<bool> flag;
  Key<int32_t> level;
  Key<kivo::string> transport;
  Key<kivo::string> name;
};

// The settings key as the file format defines it: the build's constant,
// each byte XORed with every character of the installation text that
// differs from it.
std::string keyHex() {
  uint8_t k[16];
  const std::string constant = TrellumBuildSecrets::settingsKeyConstant;
  for (int i = 0; i < 16; ++i) k[i] = uint8_t(std::stoi(constant.substr(size_t(2 * i), 2), nullptr, 16));
  for (const char c : std::string(installation))
    for (uint8_t& b : k)
      if (b != uint8_t(c)) b ^= uint8_t(c);
  std::string hex;
  for (uint8_t b : k) {
    char t[3];
    snprintf(t, sizeof t, "%02x", b);
    hex += t;
  }
  return hex;
}

class SettingsStore : public ScratchTest {
 protected:
  stdfs::path file() const { return dir / "settings.sxml"; }
  std::unique_ptr<Settings> open() { return std::make_unique<Settings>(kpath(dir), services, installation); }
  std::string decrypted() {
    return output_of("openssl enc -d -aes-128-ecb -nopad -K " + keyHex() + " -in " + file().string());
  }
  void encryptInto(const stdfs::path& target, std::string plain) {
    plain.resize((plain.size() + 15) / 16 * 16, ' ');
    spill(dir / "plain", plain);
    output_of("openssl enc -aes-128-ecb -nopad -K " + keyHex() + " -in " + (dir / "plain").string() + " -out " +
              target.string());
  }
  fakes::FakeAccountServices services;
};

}  // namespace

TEST_F(SettingsStore, FirstStartWritesEveryDefaultInAPrivateEncryptedFile) {
  auto s = open();
  TestKeys keys(*s);
  EXPECT_FALSE(s->isLoaded());
  ASSERT_TRUE(s->load());
  EXPECT_TRUE(s->isLoaded());
  EXPECT_TRUE(s->isCreated());
  const kivo::xml::tree& prefs = s->document()["preferences"];
  ASSERT_EQ(prefs.child_count(), 4);
  EXPECT_EQ(str(prefs["flag"].data.ref()), "on");
  EXPECT_EQ(str(prefs["level"].data.ref()), "5");
  EXPECT_EQ(str(prefs["transport"].data.ref()), "udp");
  ASSERT_TRUE(s->save());

  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size % 16, 0);
  // Another tool decrypts the file into a document that an XML parser takes.
  const std::string plain = decrypted();
  EXPECT_NE(plain.find("<preferences><flag>on</flag>"), std::string::npos) << plain;
  spill(dir / "plain.xml", plain);
  output_of("xmllint --noout " + (dir / "plain.xml").string());

  auto again = open();
  TestKeys keys2(*again);
  ASSERT_TRUE(again->load());
  EXPECT_FALSE(again->isCreated());
  EXPECT_TRUE(keys2.flag.get());
  EXPECT_EQ(keys2.level.get(), 5);
  EXPECT_TRUE(again->remove());
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_FALSE(again->remove());
}

TEST_F(SettingsStore, StoredValuesStayAndOnlyMissingKeysGetTheirDefault) {
  // Written by another tool: "level" is missing, "transport" holds a value
  // its validator would refuse, "flag" differs from its default.
  encryptInto(file(),
              "<settings><preferences><flag>off</flag><transport>sctp</transport><name>x</name><other>7</other>"
              "</preferences></settings>");
  auto s = open();
  TestKeys keys(*s);
  ASSERT_TRUE(s->load());
  EXPECT_FALSE(s->isCreated());
  EXPECT_FALSE(keys.flag.get());
  EXPECT_EQ(keys.level.get(), 5);
  EXPECT_EQ(str(keys.transport.getValueAsString().ref()), "sctp");
  EXPECT_EQ(str(s->getValue("other").ref()), "7");
  // Validation applies to writes only.
  keys.transport.setValueFromString("sctp2");
  EXPECT_EQ(str(keys.transport.getValueAsString().ref()), "sctp");
  keys.transport.setValueFromString("tcp");
  EXPECT_EQ(str(keys.transport.getValueAsString().ref()), "tcp");
}

TEST_F(SettingsStore, FileIsPaddedWithBlanksToWholeBlocksAndOpensslFilesLoad) {
  for (int length : {32, 33}) {
    SCOPED_TRACE(length);
    auto s = open();
    ASSERT_TRUE(s->load());
    // "<settings><accounts/></settings>" is 32 characters.
    kivo::xml::tree doc("settings");
    if (length == 33) doc.data = kivo::intern("x");
    s->replaceDocument(doc);
    ASSERT_EQ(kivo::xml::tree::to_string(s->document()).size(), length);
    ASSERT_TRUE(s->save());
    const std::string plain = decrypted();
    ASSERT_EQ(plain.size(), length == 32 ? 32u : 48u);
    EXPECT_EQ(plain.substr(size_t(length)), std::string(plain.size() - size_t(length), ' '));
  }
  for (int length : {32, 33}) {
    SCOPED_TRACE(length);
    const std::string doc = "<settings>" + std::string(size_t(length) - 21, 'v') + "</settings>";
    encryptInto(file(), doc);
    EXPECT_EQ(stdfs::file_size(file()), length == 32 ? 32u : 48u);
    auto s = open();
    ASSERT_TRUE(s->load());
    EXPECT_EQ(s->document().data.size(), length - 21);
  }
}

TEST_F(SettingsStore, ReadingAbsentValuesCreatesNothingAndSpecificSectionsAreMadeOnWrite) {
  auto s = open();
  EXPECT_EQ(s->getValue("nothing").size(), 0);
  EXPECT_EQ(s->document().find("preferences"), nullptr);
  s->setValue("k", kivo::intern("v"));
  EXPECT_EQ(str(s->getValue("k").ref()), "v");
  s->getSpecific("dialer").add("x");
  EXPECT_EQ(s->document()["specific"]["dialer"].child_count(), 1);
  EXPECT_EQ(&s->getSpecific("dialer"), &s->document()["specific"]["dialer"]);
}

TEST_F(SettingsStore, ScheduledSavesAreDueAfterTheEarliestDelayAndClearedBySaving) {
  platform::scoped_virtual_time vt;
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_FALSE(s->isSaveDue());
  s->scheduleSave(60);
  const int32_t first = s->saveDueTime();
  s->scheduleSave(10);
  EXPECT_EQ(s->saveDueTime(), first - 50);
  s->scheduleSave(60);
  EXPECT_EQ(s->saveDueTime(), first - 50);
  vt.time().advance_ms(10 * 1000);
  EXPECT_FALSE(s->isSaveDue());
  vt.time().advance_ms(1000);
  EXPECT_TRUE(s->isSaveDue());
  // One save serves the whole burst.
  ASSERT_TRUE(s->save());
  EXPECT_FALSE(s->isSaveDue());
  EXPECT_EQ(s->saveDueTime(), 0);
}

TEST_F(SettingsStore, LegacyPlainFileIsImportedOnceAndOnlyWhileNoDocumentExists) {
  const uint8_t mask = TrellumBuildSecrets::legacySettingsMask;
  auto scrambled = [&](std::string text) {
    for (char& c : text)
      if (uint8_t(c) != mask) c = char(uint8_t(c) ^ mask);
    return text;
  };
  spill(dir / "settings.xml", scrambled("<settings><preferences><level>42</level></preferences></settings>"));
  {
    auto s = open();
    ASSERT_TRUE(s->importLegacySettings());
    EXPECT_FALSE(stdfs::exists(dir / "settings.xml"));
    ASSERT_TRUE(stdfs::exists(file()));
    TestKeys keys(*s);
    ASSERT_TRUE(s->load());
    EXPECT_EQ(keys.level.get(), 42);
    EXPECT_TRUE(keys.flag.get());
  }
  // With the document present the old file is ignored and kept.
  spill(dir / "settings.xml", scrambled("<settings><preferences><level>1</level></preferences></settings>"));
  {
    auto s = open();
    EXPECT_TRUE(s->importLegacySettings());
    EXPECT_TRUE(stdfs::exists(dir / "settings.xml"));
    TestKeys keys(*s);
    ASSERT_TRUE(s->load());
    EXPECT_EQ(keys.level.get(), 42);
  }
  stdfs::remove(file());
  spill(dir / "settings.xml", scrambled("<settings><pref"));
  {
    auto s = open();
    EXPECT_FALSE(s->importLegacySettings());
    EXPECT_TRUE(stdfs::exists(dir / "settings.xml"));
    EXPECT_FALSE(stdfs::exists(file()));
  }
  // A failed save keeps the old file: it is still the only copy.
  spill(dir / "settings.xml", scrambled("<settings/>"));
  stdfs::create_directories(dir / "settings.sxml.temp");
  {
    auto s = open();
    EXPECT_TRUE(s->importLegacySettings());
    EXPECT_TRUE(stdfs::exists(dir / "settings.xml"));
    EXPECT_FALSE(stdfs::exists(file()));
  }
}

TEST_F(SettingsStore, UnreadableFileIsNeverSavedOverUntilAnExplicitReset) {
  const std::string garbage(64, '\x5a');
  spill(file(), garbage);
  auto s = open();
  TestKeys keys(*s);
  EXPECT_FALSE(s->load());
  EXPECT_TRUE(s->isUnreadable());
  EXPECT_FALSE(s->isLoaded());
  EXPECT_EQ(keys.level.getValueAsString().size(), 0);  // no defaults were written
  keys.name.setValueFromString("changed");
  EXPECT_FALSE(s->save());
  EXPECT_EQ(slurp(file()), garbage);
  EXPECT_EQ(keys.flag.getValueAsString().size(), 0);

  ASSERT_TRUE(s->reset());
  ASSERT_FALSE(s->keptAsidePath().empty());
  std::vector<stdfs::path> kept;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().rfind("settings.sxml.bad-", 0) == 0) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), garbage);
  auto fresh = open();
  TestKeys freshKeys(*fresh);
  ASSERT_TRUE(fresh->load());
  EXPECT_FALSE(fresh->isCreated());
  EXPECT_EQ(freshKeys.level.get(), 5);
  EXPECT_EQ(slurp(kept[0]), garbage);
}

TEST_F(SettingsStore, AFileThatCannotBeReadIsNotTakenForAMissingOne) {
  // Not proven damaged, so nothing is kept aside either.
  stdfs::create_directories(file());
  auto s = open();
  TestKeys keys(*s);
  EXPECT_FALSE(s->load());
  EXPECT_TRUE(s->isUnreadable());
  EXPECT_FALSE(s->isCreated());
  EXPECT_FALSE(s->save());
  EXPECT_TRUE(stdfs::is_directory(file()));
}

TEST_F(SettingsStore, AProcessKilledWhileSavingLeavesAWholeDocument) {
  // A child saves documents of changing length in a loop and reports each
  // save; it is killed at a random point after a few. The file must always
  // load as one whole document.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto s = open();
      TestKeys keys(*s);
      if (!s->load()) _exit(3);
      for (int i = 0;; ++i) {
        const std::string name(size_t(i % 97), 'n');
        keys.name.setValueFromString(kivo::string_ref(name.data(), int32_t(name.size())));
        keys.level.set(i);
        if (!s->save()) _exit(4);
        if (write(fds[1], "s", 1) != 1) _exit(5);
      }
    }
    close(fds[1]);
    const int saves = 1 + int(rng() % 3);
    char c;
    int seen = 0;
    while (seen < saves && read(fds[0], &c, 1) == 1) ++seen;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_EQ(seen, saves) << "child ended early: " << status;
    auto s = open();
    TestKeys keys(*s);
    ASSERT_TRUE(s->load()) << "round " << round;
    ASSERT_FALSE(s->isUnreadable());
    EXPECT_EQ(int(keys.name.getValueAsString().size()), keys.level.get() % 97) << "round " << round;
  }
}

TEST_F(SettingsStore, PlatformStoreIsKeyedByTheMachineKey) {
  spill(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
  platform::keys::set_machine_identifier_path((dir / "machine-id").string());
  MachineKeyProvider machine;
  {
    PlatformSettings s(kpath(dir), services, machine);
    TestKeys keys(s);
    ASSERT_TRUE(s.load());
    keys.level.set(77);
    ASSERT_TRUE(s.save());
  }
  {
    PlatformSettings s(kpath(dir), services, machine);
    TestKeys keys(s);
    ASSERT_TRUE(s.load());
    EXPECT_EQ(keys.level.get(), 77);
  }
  // Another machine cannot read it.
  spill(dir / "machine-id", "fedcba9876543210fedcba9876543210\n");
  {
    PlatformSettings s(kpath(dir), services, machine);
    EXPECT_FALSE(s.load());
    EXPECT_TRUE(s.isUnreadable());
  }
  platform::keys::set_machine_identifier_path("");
}
