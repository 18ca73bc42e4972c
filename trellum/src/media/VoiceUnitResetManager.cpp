// Debounced resets of the voice unit: at once when none ran recently,
// otherwise scheduled on the engine loop, merged, retried, with a no-reset
// window that grows while resets keep coming.
#include <algorithm>

#include "VoiceUnitBase.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"
#include "platform/clock.h"

VoiceUnitBase::ResetManager::ResetManager(kivo::callback<bool()> action)
    : action_(std::move(action)), noResetUntil_(now()) {}

VoiceUnitBase::ResetManager::~ResetManager() { cancel(); }

double VoiceUnitBase::ResetManager::now() { return double(platform::realtime_ns()) / 1e9; }

int64_t VoiceUnitBase::ResetManager::msUntil(double t) {
  const double n = now();
  return t > n ? int64_t((t - n) * 1000) : 0;
}

void VoiceUnitBase::ResetManager::cancel() {
  if (timer_ != 0) kivo::message_loop::cancel_timer(timer_);
  timer_ = 0;
  scheduledAt_ = 0;
}

void VoiceUnitBase::ResetManager::reset(int32_t kind) {
  const int64_t b = msUntil(noResetUntil_);
  if (kind == 1 && b == 0) {
    resetInternal();
    return;
  }
  if (timer_ != 0) {
    const int64_t c = msUntil(scheduledAt_);
    const int64_t limit = kind == 0 ? 750 : kind == 1 ? 250 : 1000;
    if (limit >= c) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
        r.append_message("VoiceUnitBase::ResetManager::reset");
        r.add_field("Waiting for scheduled reset in", kivo::format("%{} ms", c));
      }
      return;
    }
  }
  reschedule(kind);
}

void VoiceUnitBase::ResetManager::reschedule(int32_t kind) {
  cancel();
  const int64_t b = msUntil(noResetUntil_);
  int64_t delay = kind == 0 ? std::clamp<int64_t>(b, 250, 750) : kind == 1 ? std::min<int64_t>(b, 250) : 1000;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("VoiceUnitBase::ResetManager::reschedule");
    r.add_field("Delaying reset by", kivo::format("%{} ms", delay));
  }
  scheduledAt_ = now() + double(delay) / 1000;
  kivo::auto_ptr<kivo::message> m =
      kivo::make_fun_message(KIVO_HERE, [this] { resetInternal(); });
  // A delay of 0 still goes through the loop as a timer of 1 ms, so the
  // request returns before the reset runs.
  timer_ = kivo::message_loop::post(m, uint32_t(std::max<int64_t>(delay, 1)), kivo::mode_once, this, nullptr);
}

void VoiceUnitBase::ResetManager::resetInternal() {
  cancel();
  const bool ok = action_ ? action_() : true;
  if (ok) {
    retryCount_ = 0;
  } else if (retryCount_ <= 5) {
    ++retryCount_;
    reschedule(2);
  }
  const double n = now();
  if (n > noResetUntil_ + 0.25) backoff_ = 0;
  backoff_ = std::min(backoff_ + 250, 1250);
  noResetUntil_ = n + double(backoff_) / 1000;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("VoiceUnitBase::ResetManager::resetInternal");
    r.add_field("No reset recommended for", kivo::format("%{} ms", msUntil(noResetUntil_)));
  }
}
