#pragma once
// Certificate description trees: every record of the X.509 model writes
// itself into an XML element chosen by the caller, as a readable tree that
// mirrors RFC 5280's structure. For diagnostics only; nothing reads them back.
// Each write_to sets attributes on the element, gives it text and adds
// children, and returns the element; the element's own name is the caller's.
#include "kivo_public_key_cryptography_x509.h"

namespace kivo::xml {
struct tree;
}

namespace kivo::public_key_cryptography {
xml::tree& write_to(const algorithm_identifier& a, xml::tree& element);
}

namespace kivo::public_key_cryptography::x509 {

xml::tree& write_to(const certificate& c, xml::tree& element);
xml::tree& write_to(const tbs_certificate& tbs, xml::tree& element);
xml::tree& write_to(const bit_string& bits, xml::tree& element);
xml::tree& write_to(const name& n, xml::tree& element);
xml::tree& write_to(const relative_distinguished_name& rdn, xml::tree& element);
xml::tree& write_to(const extensions& e, xml::tree& element);
xml::tree& write_to(const extension& e, xml::tree& element);
xml::tree& write_to(const authority_key_identifier& e, xml::tree& element);
xml::tree& write_to(const subject_key_identifier& e, xml::tree& element);
xml::tree& write_to(const key_usage& e, xml::tree& element);
// subjectAltName and issuerAltName differ only in their identifier.
xml::tree& write_to(const alternative_names& e, xml::tree& element, array_const_ref<uint32_t> identifier);
// The names alone (the content of an alternative-names element).
xml::tree& write_to(const alternative_names& e, xml::tree& element);
xml::tree& write_to(const basic_constraints& e, xml::tree& element);
xml::tree& write_to(const name_constraints& e, xml::tree& element);
xml::tree& write_to(const array<general_subtree>& subtrees, xml::tree& element);
xml::tree& write_to(const policy_constraints& e, xml::tree& element);
xml::tree& write_to(const extended_key_usage& e, xml::tree& element);
xml::tree& write_to(const inhibit_any_policy& e, xml::tree& element);
xml::tree& write_to(const general_name& n, xml::tree& element);

// The whole certificate's tree as indented text (step 2, from 0), written
// into an element without a name.
string description_text(const certificate& c);

}  // namespace kivo::public_key_cryptography::x509
