#pragma once
// The namespace texts of the documents exchanged with the XSI server.

namespace Broadsoft::Xsi {

// The namespace the XSI interface defines for its documents; every document
// we write carries it in its root's "xmlns".
inline constexpr char xsiNamespace[] = "http://schema.broadsoft.com/xsi";
// The standard XML Schema instance namespace (for "nil" elements).
inline constexpr char xmlSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

}  // namespace Broadsoft::Xsi

namespace Broadsoft {

// The namespace of the CSTA request documents (third edition) sent in the
// bodies of feature-event SUBSCRIBEs.
inline constexpr char cstaNamespace[] = "http://www.ecma-international.org/standards/ecma-323/csta/ed3";
// The "device" text of every CSTA request: the server takes the device from
// the subscription's dialog, so the text is the same fixed placeholder for
// every account.
inline constexpr char cstaDevice[] = "1000";

}  // namespace Broadsoft
