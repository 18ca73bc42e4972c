#pragma once
// Forward declarations of the foundation's value types, for headers that
// only name them.
#include <cstdint>

namespace kivo {
class string;
class wstring;
template <class T, int Reserved = 0>
class array;
template <class T>
class array_const_ref;
template <class T>
class array_ref;
template <class T>
class auto_ptr;
template <class T>
class optional;
class error_domain;
class error_stack;
class exception;
class general_exception;
}  // namespace kivo
