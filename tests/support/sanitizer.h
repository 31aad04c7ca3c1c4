// Whether the tests (and so the program) are built with AddressSanitizer,
// under which address-space limits and peak memory mean other things (its
// shadow memory reserves terabytes of address space; its red zones and
// quarantine add to every allocation).
#pragma once

namespace vorlix::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace vorlix::test
