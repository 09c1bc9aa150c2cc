// Whether this build runs under AddressSanitizer (g++ says so with __SANITIZE_ADDRESS__,
// clang through __has_feature), for code that marks memory it manages itself.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BILLER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BILLER_ADDRESS_SANITIZER 1
#endif
#endif
