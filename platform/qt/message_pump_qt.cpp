#include "platform/qt/message_pump_qt.h"

#include <QSocketNotifier>

#include "platform/message_window.h"

namespace platform::qt {

message_pump::message_pump(QObject* parent)
    : QObject(parent), notifier_(new QSocketNotifier(platform::message_queue_fd(), QSocketNotifier::Read, this)) {
  // Only what was queued at the wake-up is handled; the notifier is level
  // triggered, so messages posted meanwhile wake the next loop iteration.
  connect(notifier_, &QSocketNotifier::activated, this, [] { platform::pump_pending(); });
}

message_pump::~message_pump() = default;

}  // namespace platform::qt
