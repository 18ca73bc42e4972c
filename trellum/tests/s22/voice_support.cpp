#include "voice_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "kivo_incident_dispatch.h"
#include "kivo_shared_ptr.h"

namespace voice_test {

namespace ki = kivo::incident;

namespace {
std::mutex captureMutex;
std::vector<Entry>* captured = nullptr;

void captureEntry(const ki::entry& e) {
  Entry x;
  x.severity = e.severity;
  x.message.assign(e.message.data(), size_t(e.message.length()));
  for (const auto& f : e.fields)
    x.fields.emplace_back(std::string(f.name.data(), size_t(f.name.length())),
                          std::string(f.value.data(), size_t(f.value.length())));
  std::lock_guard<std::mutex> g(captureMutex);
  if (captured) captured->push_back(std::move(x));
}
}  // namespace

std::string Entry::field(const std::string& name) const {
  for (const auto& f : fields)
    if (f.first == name) return f.second;
  return std::string();
}

struct LogCapture::Impl : ki::consumer {
  Impl()
      : ki::consumer(kivo::string("s22"), kivo::make_shared<const ki::filter>([](const ki::filter_input& in) -> ki::filter_result {
          return in.severity >= ki::debug_severity ? ki::wants_persistent : 0;
        })) {}
  void consume(const kivo::shared_ptr<const ki::entry>&) override {}
  std::vector<Entry> entries;
};

LogCapture::LogCapture() : impl_(new Impl) {
  std::lock_guard<std::mutex> g(captureMutex);
  captured = &impl_->entries;
  ki::persistent_file::set_writer(&captureEntry);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard<std::mutex> g(captureMutex);
    captured = nullptr;
    ki::persistent_file::set_writer(nullptr);
  }
  delete impl_;
}

std::vector<Entry> LogCapture::entries() {
  std::lock_guard<std::mutex> g(captureMutex);
  return impl_->entries;
}

std::vector<Entry> LogCapture::with(const std::string& start) {
  std::vector<Entry> out;
  for (auto& e : entries())
    if (e.message.compare(0, start.size(), start) == 0) out.push_back(e);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(captureMutex);
  impl_->entries.clear();
}

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/s22-XXXXXX";
  std::vector<char> b(pattern.begin(), pattern.end());
  b.push_back(0);
  path_ = mkdtemp(b.data());
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string shell(const std::string& command, int* code) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (code) *code = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

void applyMode(VoiceUnitBase& unit, VoiceUnitBase::AudioMode mode) {
  unit.changeMode(mode);
  if (unit.currentMode() != mode) unit.resetManager().resetInternal();
}

bool haveProgram(const std::string& name) {
  int code = 0;
  shell("command -v " + name + " >/dev/null 2>&1", &code);
  return code == 0;
}

}  // namespace voice_test
