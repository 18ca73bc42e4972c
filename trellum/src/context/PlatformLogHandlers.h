#pragma once
// The desktop platform's log handlers: the console ("Windows_to_stdout")
// and the application's log file ("Windows_to_file", installed by the
// application, which owns that file). The names fix where the handlers sit
// in the delivery order.
#include "Logging.h"
#include "kivo_array.h"

namespace Logging {

inline constexpr const char* stdoutHandlerName = "Windows_to_stdout";
inline constexpr const char* fileHandlerName = "Windows_to_file";

// While the process-wide console switch is on, writes each entry as
// "~> <trimmed text>\n" to standard output.
class StdoutLogHandler final : public LogHandler {
 public:
  void write(const kivo::incident::entry& e) override;
  bool accepting() const noexcept override;
};

// The console switch (off at start).
void setRouteToConsole(bool on) noexcept;
bool routeToConsole() noexcept;

using HandlerTable = kivo::array_map<kivo::string, kivo::shared_ptr<LogHandler>>;

// The platform's table: "Windows_to_stdout" with a new StdoutLogHandler.
HandlerTable platformLogHandlers();

}  // namespace Logging
