#include "StorageTyped.h"

#include "kivo_crypto_aes.h"
#include "kivo_file_contents.h"
#include "kivo_xml_parser.h"

namespace Storage {

namespace fs = kivo::filesystem2;

Typed<kivo::xml::tree>::Typed(fs::path file, kivo::string_ref rootName)
    : file_(static_cast<fs::path&&>(file)), fileText_(file_.native()), rootName_(kivo::intern(rootName)) {
  document_.name = rootName_;
}

Typed<kivo::xml::tree>::~Typed() = default;

void Typed<kivo::xml::tree>::onLoaded(bool) {}

bool Typed<kivo::xml::tree>::load() {
  unreadable = false;
  damaged_ = false;
  kivo::array<uint8_t> bytes;  // wiped when freed
  if (kivo::file_contents::read(fileText_, bytes)) {
    decode(bytes);
    kivo::xml::tree parsed;
    if (!kivo::xml::parse(parsed, kivo::as_text(bytes.ref()))) {
      unreadable = true;
      damaged_ = true;
      return loaded;
    }
    document_ = static_cast<kivo::xml::tree&&>(parsed);
    loaded = true;
    onLoaded(true);
    created = false;
    return true;
  }
  // A file that is there but cannot be read (permissions, I/O) is not a
  // missing one: starting from defaults would save them over it.
  if (fs::get_type(fileText_) != fs::type_not_found) {
    unreadable = true;
    return loaded;
  }
  loaded = true;
  onLoaded(false);
  created = true;
  return true;
}

bool Typed<kivo::xml::tree>::save() {
  if (unreadable) return false;
  const kivo::string text = kivo::xml::tree::to_string(document_);  // wiped when freed
  kivo::array<uint8_t> bytes;
  bytes.reserve((text.size() + 15) / 16 * 16);  // room for an encoder's block padding
  bytes.append(kivo::as_bytes(text.ref()));
  encode(bytes);
  return kivo::file_contents::atomic_save(fileText_, bytes.ref());
}

bool Typed<kivo::xml::tree>::remove() {
  int32_t result = 1;
  fs::remove(fileText_, &result);
  return result == 0;
}

void Typed<kivo::xml::tree>::encode(kivo::array<uint8_t>&) {}
void Typed<kivo::xml::tree>::decode(kivo::array<uint8_t>&) {}

bool Typed<kivo::xml::tree>::reset() {
  keptAside_ = kivo::wstring();
  if (damaged_ && !kivo::file_contents::keep_aside(fileText_, &keptAside_)) return false;
  unreadable = false;
  damaged_ = false;
  document_ = kivo::xml::tree(rootName_);
  loaded = true;
  created = true;
  onLoaded(false);
  return save();
}

void Typed<kivo::xml::tree>::setDocument(kivo::xml::tree&& document) {
  document_ = static_cast<kivo::xml::tree&&>(document);
  loaded = true;
}

namespace Aes {

void Typed<kivo::xml::tree>::encode(kivo::array<uint8_t>& bytes) {
  const kivo::array<uint8_t> k = key();
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(k.ref());
  const int32_t padded = (bytes.size() + 15) / 16 * 16;
  bytes.resize(padded, uint8_t(' '));
  aes.encrypt_blocks(bytes.data(), padded / 16);
}

void Typed<kivo::xml::tree>::decode(kivo::array<uint8_t>& bytes) {
  const kivo::array<uint8_t> k = key();
  kivo::aes_optimized2 aes;
  aes.set_decryption_key(k.ref());
  aes.decrypt_blocks(bytes.data(), bytes.size() / 16);
}

}  // namespace Aes
}  // namespace Storage
