#include "FakeVoiceContext.h"

#include "kivo_stream_file.h"

FakeVoiceContext::FakeVoiceContext(std::string dataFolder) : folder_(std::move(dataFolder)) {
  keys_["audioDebug"] = "off";
  keys_["headsetIntegrationEnabled"] = "off";
  keys_["diagnosticRecSavePeriodInSec"] = "60";
  VoiceUnitEnvironment::install(this);
}

FakeVoiceContext::~FakeVoiceContext() { VoiceUnitEnvironment::install(nullptr); }

void FakeVoiceContext::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> g(lock_);
  keys_[key] = value;
}

void FakeVoiceContext::setDataFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(lock_);
  folder_ = folder;
}

void FakeVoiceContext::setLiveCall(bool live) {
  std::lock_guard<std::mutex> g(lock_);
  live_ = live;
}

kivo::string FakeVoiceContext::preference(kivo::string_ref key) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = keys_.find(std::string(key.data(), size_t(key.count())));
  return it == keys_.end() ? kivo::string() : kivo::string(it->second.c_str());
}

kivo::filesystem2::path FakeVoiceContext::dataPath() {
  std::lock_guard<std::mutex> g(lock_);
  return kivo::filesystem2::path(kivo::filesystem2::file::path_text(kivo::string_ref(folder_.c_str())));
}

bool FakeVoiceContext::hasLiveCall() {
  std::lock_guard<std::mutex> g(lock_);
  return live_;
}
