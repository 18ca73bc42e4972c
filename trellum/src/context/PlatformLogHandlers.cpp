#include "PlatformLogHandlers.h"

#include <atomic>
#include <cstdio>

namespace Logging {

namespace {
std::atomic<bool> console{false};
}  // namespace

void setRouteToConsole(bool on) noexcept { console.store(on); }
bool routeToConsole() noexcept { return console.load(); }

bool StdoutLogHandler::accepting() const noexcept { return console.load(); }

void StdoutLogHandler::write(const kivo::incident::entry& e) {
  if (!console.load()) return;
  std::printf("%s", (kivo::string("~> ") + entryText(e).trimmed() + kivo::string_ref("\n")).c_str());
  std::fflush(stdout);
}

HandlerTable platformLogHandlers() {
  HandlerTable table;
  table.insert_or_assign(kivo::string(stdoutHandlerName), kivo::shared_ptr<LogHandler>(new StdoutLogHandler));
  return table;
}

}  // namespace Logging
