// Replays every file of a corpus folder through a fuzz target, so the test
// build checks the checked-in corpus without libFuzzer. All targets live in
// this one executable, each entry point renamed to fuzz_target_<name> (see
// CMakeLists.txt); the first argument picks the target.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define FUZZ_TARGET(name) extern "C" int fuzz_target_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef FUZZ_TARGET

namespace {

struct fuzz_target {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

const fuzz_target targets[] = {
#define FUZZ_TARGET(name) {#name, fuzz_target_##name},
#include "fuzz_targets.inc"
#undef FUZZ_TARGET
};

}  // namespace

int main(int argc, char** argv) {
  const fuzz_target* target = nullptr;
  if (argc >= 2) {
    for (const auto& t : targets)
      if (std::strcmp(t.name, argv[1]) == 0) target = &t;
  }
  if (argc < 3 || target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <corpus folder or file>...\ntargets:", argv[0]);
    for (const auto& t : targets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(root);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target->run(bytes.empty() ? nullptr : bytes.data(), bytes.size());
      ++count;
    }
  }
  // An empty input is always replayed too: it is the commonest edge case.
  target->run(nullptr, 0);
  std::printf("replayed %zu corpus files through %s\n", count, target->name);
  return 0;
}
