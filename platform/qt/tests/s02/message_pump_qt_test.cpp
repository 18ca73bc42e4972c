// Loop messages reach the loop through the Qt event loop and interleave with
// Qt's own events.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>

#include "kivo_msg_loop.h"
#include "platform/qt/message_pump_qt.h"

TEST(QtMessagePump, LoopMessagesInterleaveWithQtEvents) {
  kivo::message_loop loop;  // before the application object, as the GUI does
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  platform::qt::message_pump pump;
  int handled = 0, qt_events = 0;
  auto ctx = kivo::message_loop::get_multi_thread_context();
  for (int i = 0; i < 1000; ++i) kivo::message_loop::post([&] { ++handled; });
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ctx->post(kivo::make_fun_message(KIVO_HERE, [&] { ++handled; }));
  });
  QTimer zero;
  QObject::connect(&zero, &QTimer::timeout, [&] { ++qt_events; });
  zero.start(0);
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (handled == 2000) app.quit();
  });
  check.start(1);
  QTimer::singleShot(10000, [&] { app.quit(); });
  app.exec();
  producer.join();
  EXPECT_EQ(handled, 2000);
  EXPECT_GT(qt_events, 10);  // one loop message per wake-up leaves room for Qt
}
