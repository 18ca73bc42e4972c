#include "platform/known_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

constexpr int32_t k_not_found = int32_t(0x80070002u);
constexpr int32_t k_invalid_arg = int32_t(0x80070057u);

// XDG values must be absolute; anything else is ignored.
const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] == '/') ? v : nullptr;
}

bool home(std::string& out) {
  if (const char* h = absolute_env("HOME")) {
    out = h;
    return true;
  }
  passwd pw{};
  passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && result->pw_dir != nullptr &&
      result->pw_dir[0] == '/') {
    out = result->pw_dir;
    return true;
  }
  return false;
}

}  // namespace

int32_t known_folder_path(known_folder id, std::string& out) {
  const char* variable = nullptr;
  std::string_view fallback;
  switch (id) {
    case known_folder::profile: break;
    case known_folder::roaming_app_data: variable = "XDG_CONFIG_HOME"; fallback = "/.config"; break;
    case known_folder::local_app_data: variable = "XDG_DATA_HOME"; fallback = "/.local/share"; break;
    case known_folder::local_cache: variable = "XDG_CACHE_HOME"; fallback = "/.cache"; break;
    case known_folder::documents: variable = "XDG_DOCUMENTS_DIR"; fallback = "/Documents"; break;
    case known_folder::downloads: variable = "XDG_DOWNLOAD_DIR"; fallback = "/Downloads"; break;
    case known_folder::desktop: variable = "XDG_DESKTOP_DIR"; fallback = "/Desktop"; break;
    case known_folder::pictures: variable = "XDG_PICTURES_DIR"; fallback = "/Pictures"; break;
    case known_folder::music: variable = "XDG_MUSIC_DIR"; fallback = "/Music"; break;
    case known_folder::videos: variable = "XDG_VIDEOS_DIR"; fallback = "/Videos"; break;
    default: return k_invalid_arg;
  }
  if (variable != nullptr) {
    if (const char* v = absolute_env(variable)) {
      out += v;
      return 0;
    }
  }
  std::string h;
  if (!home(h)) return k_not_found;
  out += h;
  out += fallback;
  return 0;
}

}  // namespace platform
