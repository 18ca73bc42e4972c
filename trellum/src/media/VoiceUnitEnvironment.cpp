#include "VoiceUnitEnvironment.h"

#include <atomic>

#include "kivo_stream_file.h"

namespace {
std::atomic<VoiceUnitEnvironment*> installed{nullptr};
}

VoiceUnitEnvironment::~VoiceUnitEnvironment() = default;

kivo::auto_ptr<kivo::serializer> VoiceUnitEnvironment::openForWriting(const kivo::filesystem2::path& file) {
  return openFile(file);
}

kivo::auto_ptr<kivo::serializer> VoiceUnitEnvironment::openFile(const kivo::filesystem2::path& file) {
  namespace f = kivo::filesystem2::file;
  f::handle h = f::try_open(file.native(), f::mode_create_always | f::mode_read | f::mode_write | f::mode_share_read |
                                               f::mode_share_write);
  if (!h.valid()) return nullptr;
  return kivo::auto_ptr<kivo::serializer>(new f::serializer_<f::handle>(std::move(h)));
}

void VoiceUnitEnvironment::install(VoiceUnitEnvironment* environment) { installed.store(environment); }

VoiceUnitEnvironment* VoiceUnitEnvironment::current() { return installed.load(); }

bool VoiceUnitEnvironment::isOn(kivo::string_ref value) {
  if (value == kivo::string_ref("1")) return true;
  if (value.count() != 2) return false;
  return (value[0] == 'o' || value[0] == 'O') && (value[1] == 'n' || value[1] == 'N');
}
