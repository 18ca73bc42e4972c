#include "WebRTC_AECManager.h"

#include "kivo_incident.h"

namespace WebRTC {

namespace {
// The name of any value, known or not.
kivo::string_ref typeName(const AecType& t) {
  for (const auto& e : t.table())
    if (e.value == t.value()) return e.name;
  return "!!!";
}
}  // namespace

AECManager::AECManager(AecType type, int32_t rate, int32_t channels, bool noiseSuppression) : type_(type) {
  if (type_.value() == AecType::AECM)
    aecm_.reset(new AECM(rate, noiseSuppression));
  else if (type_.value() == AecType::AEC3)
    aec3_.reset(new AEC3(rate, channels, noiseSuppression));
  else
    unsupported("c'tor()");
}

AECManager::~AECManager() = default;

AEC* AECManager::canceller() const {
  if (aecm_) return aecm_.get();
  return aec3_.get();
}

void AECManager::unsupported(const char* operation) const {
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
    r.append_message("AECManager unsupported operation");
    r.add_field("Operation", operation);
    r.add_field("AEC type", typeName(type_));
  }
}

int32_t AECManager::process(const int16_t* near, int32_t count, const int16_t* clean, int32_t cleanCount,
                            kivo::array<int16_t>& output, int16_t delayMs, AEC::DiagnosticsSink* sink) {
  if (AEC* a = canceller()) return a->process(near, count, clean, cleanCount, output, uint32_t(uint16_t(delayMs)), sink);
  unsupported("process()");
  return 0;
}

void AECManager::bufferSpeaker(const int16_t* samples, int32_t count) {
  if (AEC* a = canceller())
    a->bufferSpeaker(samples, count);
  else
    unsupported("bufferSpeaker()");
}

void AECManager::configureEchoMode(int32_t mode) {
  if (aecm_)
    aecm_->configureEchoMode(mode);
  else if (!aec3_)
    unsupported("configureEchoMode()");
}

void AECManager::useNoiseSuppression(bool on) {
  if (AEC* a = canceller())
    a->useNoiseSuppression(on);
  else
    unsupported("useNoiseSuppression()");
}

}  // namespace WebRTC
