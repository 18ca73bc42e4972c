#pragma once
// One XML document kept in one file: load, save (atomically, through a
// temporary file) and remove, with hooks that encode the bytes on their way
// to the file and decode them on their way back. The Aes variant keeps the
// file encrypted with AES-128, each 16-byte block on its own, blank-padded:
// the settings document's binding format.
//
// A file that was read whole but did not decode or parse is "unreadable";
// so is one that exists but could not be read. Its document is never saved
// over it: users keep their settings file until an explicit reset, which
// keeps a proven-damaged file aside under a ".bad-<stamp>" name first.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_filesystem2.h"
#include "kivo_xml_tree.h"

namespace Storage {

template <class T>
class Typed;

template <>
class Typed<kivo::xml::tree> {
 public:
  // The document starts empty, not loaded, with the given root name.
  explicit Typed(kivo::filesystem2::path file, kivo::string_ref rootName = kivo::string_ref());
  virtual ~Typed();
  Typed(const Typed&) = delete;
  Typed& operator=(const Typed&) = delete;

  // Called after a load that parsed a file (true) or found none (false).
  virtual void onLoaded(bool fromFile);
  // True when a document is in memory afterwards; an unreadable file leaves
  // the loaded flag as it was.
  virtual bool load();
  // False, and nothing written, while the file is unreadable.
  virtual bool save();
  virtual bool remove();
  virtual void encode(kivo::array<uint8_t>& bytes);
  virtual void decode(kivo::array<uint8_t>& bytes);

  // Starts over with an empty document after the file turned out unreadable:
  // a file proven damaged is kept aside, the document is empty and loaded,
  // onLoaded(false) runs and the fresh document is saved. Returns the save's
  // result.
  bool reset();
  // Replaces the document and marks it loaded.
  void setDocument(kivo::xml::tree&& document);

  kivo::xml::tree& document() noexcept { return document_; }
  const kivo::xml::tree& document() const noexcept { return document_; }
  const kivo::filesystem2::path& filePath() const noexcept { return file_; }
  const kivo::wstring& fileText() const noexcept { return fileText_; }
  bool documentLoaded() const noexcept { return loaded; }
  bool isCreated() const noexcept { return created; }
  bool isUnreadable() const noexcept { return unreadable; }
  // The file the last reset kept aside (empty when none).
  const kivo::wstring& keptAsidePath() const noexcept { return keptAside_; }

 protected:
  kivo::filesystem2::path file_;
  kivo::xml::tree document_;
  bool loaded = false;
  bool created = false;
  bool unreadable = false;

 private:
  kivo::wstring fileText_;
  kivo::stable_string rootName_;
  kivo::wstring keptAside_;
  // The unreadable file was read whole and did not decode or parse.
  bool damaged_ = false;
};

namespace Aes {

template <class T>
class Typed;

template <>
class Typed<kivo::xml::tree> : public Storage::Typed<kivo::xml::tree> {
 public:
  using Storage::Typed<kivo::xml::tree>::Typed;
  // Blank padding to whole 16-byte blocks, then each block encrypted alone.
  void encode(kivo::array<uint8_t>& bytes) override;
  // Each whole 16-byte block decrypted alone; a trailing part stays as it is.
  void decode(kivo::array<uint8_t>& bytes) override;
  // The AES key (16, 24 or 32 bytes), built anew for every use and wiped after it.
  virtual kivo::array<uint8_t> key() = 0;
};

}  // namespace Aes
}  // namespace Storage
