#pragma once
// What the voice unit reads of the engine around it: preferences, the
// application data folder, whether a call is live, and the engine's file
// service. The engine installs its implementation at start; without one the
// unit behaves as before the engine context exists (no preferences read).
#include "kivo_auto_ptr.h"
#include "kivo_filesystem2.h"
#include "kivo_stream.h"
#include "kivo_string.h"

class VoiceUnitEnvironment {
 public:
  virtual ~VoiceUnitEnvironment();
  // The text value of a preference key (empty when unset or unknown).
  virtual kivo::string preference(kivo::string_ref key) = 0;
  // The application's data folder.
  virtual kivo::filesystem2::path dataPath() = 0;
  // Whether a call of the call repository is IncomingAnswered, IncomingTrying
  // or Established.
  virtual bool hasLiveCall() = 0;
  // The engine's file service: a new file (replacing an old one) opened for
  // writing, or null when it cannot be opened.
  virtual kivo::auto_ptr<kivo::serializer> openForWriting(const kivo::filesystem2::path& file);
  // The same directly on the file system (also the answer without an
  // installed environment).
  static kivo::auto_ptr<kivo::serializer> openFile(const kivo::filesystem2::path& file);

  // The installed environment (null: no engine context yet). The object
  // must outlive its installation.
  static void install(VoiceUnitEnvironment* environment);
  static VoiceUnitEnvironment* current();

  // "on" in any case or exactly "1".
  static bool isOn(kivo::string_ref value);
};
