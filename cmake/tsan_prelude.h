// Read first by every source of a ThreadSanitizer build (see QCHAIN_SANITIZE in CMakeLists.txt).
//
// protobuf's map_field.h gives MapFieldBase two more members when it sees the sanitizer, but the
// system's libprotobuf was built without it: code inlined from the header and the library then
// place the map field's members differently, and a map filled through reflection crashes. The
// header is read here once with the sanitizer's macro hidden, so both sides share one layout;
// the C++ library's own configuration is read before, so it still knows the sanitizer is on.
#pragma once
#if defined(__cplusplus) && defined(__SANITIZE_THREAD__) && __has_include(<google/protobuf/map_field.h>)
#include <cstddef>
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
