#pragma once
// Helpers of the audio tests: the log entries written while a capture
// lives, and a private temporary folder.
#include <string>
#include <vector>

#include "VoiceUnitBase.h"
#include "kivo_incident.h"

namespace voice_test {

// Every entry of Debug severity and above, as (severity, message, fields).
struct Entry {
  int32_t severity = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(const std::string& name) const;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<Entry> entries();
  // Entries whose message starts with the text.
  std::vector<Entry> with(const std::string& messageStart);
  void clear();

 private:
  struct Impl;
  Impl* impl_;
};

// A new folder under the temporary folder, removed with its contents.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A mode change that takes effect now, even inside the no-reset window
// (without a message loop a delayed reset would never run).
void applyMode(VoiceUnitBase& unit, VoiceUnitBase::AudioMode mode);

// Runs a command through the shell; its standard output, and the exit code.
std::string shell(const std::string& command, int* code = nullptr);
bool haveProgram(const std::string& name);

}  // namespace voice_test
