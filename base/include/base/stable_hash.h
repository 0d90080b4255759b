#pragma once
// A short name for a text that is the same in every run, build and platform (FNV-1a, 64 bits): what one run left
// under that name is found again by the next. It only tells one account's own things apart, so no cryptographic
// strength is needed.

#include <cstdint>
#include <string_view>

namespace ostrel {

constexpr std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace ostrel
