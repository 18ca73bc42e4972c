#pragma once
// Stand-in for the system certificate store's trusted roots ("ROOT").
//
// Linux has no store service: the distribution keeps its trusted roots as a
// PEM bundle (/etc/ssl/certs/ca-certificates.crt), or as one PEM file per
// root in /etc/ssl/certs. The reader hands back their text, which the
// certificate store reads. Tests may point it at another file or folder.
#include <string>

namespace platform::system_certificates {

// The PEM text of the system's trusted roots: the configured path when one is
// set (a file, or a folder whose *.pem and *.crt files are joined in name
// order), otherwise the bundle file, otherwise the folder. False, text empty,
// when none of them can be read.
bool read_trusted_roots(std::string& pem_text);

// Tests: another file or folder (empty: the system's).
void set_path(std::string path);

// The system's bundle file and folder.
extern const char* const bundle_file;
extern const char* const bundle_folder;

}  // namespace platform::system_certificates
