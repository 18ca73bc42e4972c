#pragma once
// Stands in for the engine context as the voice unit sees it: preference
// keys by name (with the defaults of the keys the unit reads), the data
// folder, and whether a call is live. Installs itself while it lives.
#include <map>
#include <mutex>
#include <string>

#include "VoiceUnitEnvironment.h"

class FakeVoiceContext : public VoiceUnitEnvironment {
 public:
  explicit FakeVoiceContext(std::string dataFolder = std::string());
  ~FakeVoiceContext() override;

  void set(const std::string& key, const std::string& value);
  void setDataFolder(const std::string& folder);
  void setLiveCall(bool live);

  kivo::string preference(kivo::string_ref key) override;
  kivo::filesystem2::path dataPath() override;
  bool hasLiveCall() override;

 private:
  std::mutex lock_;
  std::map<std::string, std::string> keys_;
  std::string folder_;
  bool live_ = false;
};
