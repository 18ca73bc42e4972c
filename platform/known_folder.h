#pragma once
// Stand-in for the shell's known-folder paths (SHGetKnownFolderPath), from
// the XDG base and user directories.
#include <cstdint>
#include <string>

namespace platform {

enum class known_folder {
  profile,           // $HOME
  roaming_app_data,  // $XDG_CONFIG_HOME or ~/.config
  local_app_data,    // $XDG_DATA_HOME or ~/.local/share
  local_cache,       // $XDG_CACHE_HOME or ~/.cache
  documents,         // $XDG_DOCUMENTS_DIR or ~/Documents
  downloads,         // $XDG_DOWNLOAD_DIR or ~/Downloads
  desktop,           // $XDG_DESKTOP_DIR or ~/Desktop
  pictures,          // $XDG_PICTURES_DIR or ~/Pictures
  music,             // $XDG_MUSIC_DIR or ~/Music
  videos,            // $XDG_VIDEOS_DIR or ~/Videos
};

// HRESULT-style result: 0 and the path appended to out, or a failure code
// (0x80070002 when the home folder is unknown, 0x80070057 for an unknown id).
int32_t known_folder_path(known_folder id, std::string& out);

}  // namespace platform
