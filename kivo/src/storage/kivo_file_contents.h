#pragma once
// Whole-file contents: read a file into memory, write a buffer over a file,
// save atomically through a temporary file, and write or read a
// "Confidential" file sealed under a password (XTS-AES-256 blocks behind a
// 512-byte header keyed by PBKDF2-HMAC-SHA-512). Every function reports
// success as a bool and raises nothing; read outputs are emptied on failure.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_background_work.h"
#include "kivo_filesystem2.h"
#include "kivo_stream.h"
#include "kivo_string.h"

namespace kivo::file_contents {

bool read(c_wstring_const_ref path, array<uint8_t>& out);
// The text holds the file's bytes unchanged.
bool read(c_wstring_const_ref path, string& out);
// Creates or truncates the file and writes all bytes.
bool write(c_wstring_const_ref path, array_const_ref<uint8_t> bytes);
// Writes path + ".temp" and renames it over path. Saves of one path are
// serialised inside the process, since they share the temporary name. A
// failed save leaves the temporary file and the file at path untouched.
bool atomic_save(c_wstring_const_ref path, array_const_ref<uint8_t> bytes);

// Moves a file whose contents are proven damaged out of the way, so that a
// fresh file can take its place while the damaged one stays for inspection
// and recovery: it is renamed to "<path>.bad-<UTC stamp>" (stamp
// YYYYMMDDTHHMMSSZ, "-2", "-3", ... added when that name is taken). Callers
// use it only on proof that the contents are bad (the whole file was read and
// did not decrypt or parse, the database reported itself malformed, a tag
// failed), never on busy, locked or I/O failures, which say nothing about
// the contents. False, with the file left in place, when it cannot be moved;
// kept_path, when given, receives the new name.
bool keep_aside(c_wstring_const_ref path, wstring* kept_path = nullptr);

namespace hidden {
// The atomic save as background work: the source is streamed into the
// temporary file through one 4 MiB buffer on a pool thread, serialised with
// the other saves of the path; the result (saved or not) is read through the
// handle once it completed on the launching loop. Dropping the handle before
// the work started cancels the save.
background_work_handle<bool> atomic_save_async(wstring path, deserializer2 source);
}  // namespace hidden

bool write_confidential(c_wstring_const_ref path, array_const_ref<uint8_t> password, array_const_ref<uint8_t> data);
bool read_confidential(c_wstring_const_ref path, array_const_ref<uint8_t> password, array<uint8_t>& out);

}  // namespace kivo::file_contents
