#pragma once
// The namespace texts of the documents exchanged with the XSI server.

namespace Broadsoft::Xsi {

// The namespace the XSI interface defines for its documents; every document
// we write carries it in its root's "xmlns".
inline constexpr char xsiNamespace[] = "http://schema.broadsoft.com/xsi";
// The standard XML Schema instance namespace (for "nil" elements).
inline constexpr char xmlSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

}  // namespace Broadsoft::Xsi
