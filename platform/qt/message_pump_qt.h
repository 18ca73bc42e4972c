#pragma once
// Feeds the GUI thread's window messages (platform/message_window.h) into the
// Qt event loop: a socket notifier on the thread's message eventfd handles the
// messages queued at each wake-up, so they interleave with Qt's own events.
#include <QObject>

class QSocketNotifier;

namespace platform::qt {

class message_pump : public QObject {
 public:
  // Create on the thread whose messages it pumps, after QCoreApplication.
  explicit message_pump(QObject* parent = nullptr);
  ~message_pump() override;

 private:
  QSocketNotifier* notifier_;
};

}  // namespace platform::qt
