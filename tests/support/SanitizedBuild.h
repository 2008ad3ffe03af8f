#pragma once

namespace qn::test {

// True in AddressSanitizer and ThreadSanitizer builds. Their allocators keep freed blocks in
// quarantine, so resident memory and its peak say less about what the code holds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace qn::test
