#pragma once

// QN_EXPORT marks the library's interface. The libraries are compiled with hidden symbols, so a
// shared build exports only what is marked; each installed header opens its namespace as
// `namespace qn QN_EXPORT {`, which exports what it declares: classes (with the vtables and type
// information that exceptions and dynamic_cast across a library boundary need) and functions.
// Headers that are not installed keep `namespace qn {` and stay internal.
#if defined(__GNUC__) || defined(__clang__)
#define QN_EXPORT __attribute__((visibility("default")))
#else
#define QN_EXPORT
#endif
