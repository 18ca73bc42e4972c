// A recording process killed with SIGKILL leaves files that players read:
// the WAV header's provisional sizes cover the data, and the Ogg pages
// written so far are whole pages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "RecorderController.h"
#include "kivo_stream_file.h"
#include "voice_support.h"

namespace {

// Child: records 2 s through the writer thread, tells the parent once the
// writer has taken it, then waits to be killed.
[[noreturn]] void recordAndWait(const std::string& folder, const char* format, int ready) {
  Recorder::FileStorage storage(kivo::filesystem2::path(kivo::filesystem2::file::path_text(kivo::string_ref(folder.c_str()))));
  auto c = Recorder::createController(false, storage.create("killed", "rec"), format);
  if (!c->start()) _exit(2);
  std::vector<int16_t> f(160);
  int32_t r = 0;
  for (int k = 0; k < 200; ++k) {
    for (int i = 0; i < 160; ++i) f[size_t(i)] = int16_t(6000 * std::sin(2 * M_PI * 440 * (k * 160 + i) / 16000.0));
    c->onCaptureFrame(16000, f.data(), 160, r);
    c->onRenderFrame(16000, f.data(), 160, r);
    while (c->mixer().queued(0) > 20) std::this_thread::yield();
  }
  while (c->mixer().queued(0) > 0 || c->mixer().queued(1) > 0) std::this_thread::yield();
  // One more writer wake-up takes the last chunks into the file.
  const int32_t delivered = c->mixer().framesDelivered();
  while (c->mixer().framesDelivered() == delivered && delivered < 200 * 160) std::this_thread::yield();
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) _exit(3);
  for (;;) pause();
}

TEST(RecorderCrash, FilesOfAKilledRecordingStayReadable) {
  for (const char* p : {"sox", "opusinfo"})
    if (!voice_test::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  for (const char* format : {"pcm16", "opus"}) {
    voice_test::TempFolder tmp;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      recordAndWait(tmp.path(), format, fds[1]);
    }
    close(fds[1]);
    char byte = 0;
    ASSERT_EQ(read(fds[0], &byte, 1), 1) << format;  // waits for the child's word
    close(fds[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::string file = tmp.path() + "/killed.rec";
    if (std::string(format) == "pcm16") {
      const std::string wav = tmp.path() + "/killed.wav";
      ASSERT_EQ(std::rename(file.c_str(), wav.c_str()), 0);
      int rc = 0;
      const std::string out = voice_test::shell("sox " + wav + " -n stat 2>&1", &rc);
      EXPECT_EQ(rc, 0) << out;
      const auto at = out.find("Length (seconds):");
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_GT(std::stod(out.substr(at + 17)), 0.5) << out;
    } else {
      const std::string opus = tmp.path() + "/killed.opus";
      ASSERT_EQ(std::rename(file.c_str(), opus.c_str()), 0);
      const std::string info = voice_test::shell("opusinfo " + opus + " 2>&1");
      EXPECT_NE(info.find("DESCRIPTION=Call Recording"), std::string::npos) << info;
      EXPECT_EQ(info.find("Hole in data"), std::string::npos) << info;
      EXPECT_EQ(info.find("CRC"), std::string::npos) << info;
    }
  }
}

}  // namespace
