// The embedded asset table: key lookup, unpacking, and the resolution of request paths with their fallbacks.
#include "framework/assets.h"

#include <algorithm>
#include <bit>

#include <brotli/decode.h>

namespace ostrel::framework {

std::uint64_t asset_key_hash(std::string_view key) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
    if (slots.empty()) {
        return nullptr;
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = asset_key_hash(key) & mask;
    // The array always keeps an empty slot, so a miss ends at one; the bound guards a malformed array.
    for (std::size_t probes = 0; probes < slots.size(); ++probes) {
        const std::int32_t index = slots[slot];
        if (index == kEmptyAssetSlot) {
            return nullptr;
        }
        if (static_cast<std::size_t>(index) < entries.size() && entries[index].key == key) {
            return &entries[index];
        }
        slot = (slot + 1) & mask;
    }
    return nullptr;
}

Result<std::vector<std::int32_t>> build_asset_slots(std::span<const AssetEntry> entries) {
    // At most half full, so probe runs stay short and a miss always meets an empty slot.
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * entries.size() + 1, 8));
    std::vector<std::int32_t> slots(size, kEmptyAssetSlot);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t slot = asset_key_hash(entries[i].key) & mask;
        while (slots[slot] != kEmptyAssetSlot) {
            if (entries[slots[slot]].key == entries[i].key) {
                return failf("duplicate asset key {}", entries[i].key);
            }
            slot = (slot + 1) & mask;
        }
        slots[slot] = static_cast<std::int32_t>(i);
    }
    return slots;
}

Result<std::vector<std::uint8_t>> unpack_asset(const AssetEntry& entry) {
    // One spare byte tells a stream longer than recorded from one of the exact size.
    std::vector<std::uint8_t> out(entry.unpacked_size + 1);
    std::size_t decoded = out.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.unpacked_size) {
        return failf("asset {} is not a valid Brotli stream of {} bytes", entry.key, entry.unpacked_size);
    }
    out.resize(decoded);
    return out;
}

std::string percent_decode_path(std::string_view path) {
    const auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            const int high = hex_value(path[i + 1]);
            const int low = hex_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    return out;
}

const AssetEntry* resolve_asset_path(const AssetTable& table, std::string_view path) {
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::string decoded = percent_decode_path(path);
    if (decoded.empty()) {
        decoded = "index.html";
    } else if (decoded.front() == '/') {
        // Only a leading "/" goes: a path without one keeps its first character.
        decoded.erase(0, 1);
    }
    const std::string key = "/" + decoded;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (const AssetEntry* entry = table.find(candidate)) {
            return entry;
        }
    }
    return nullptr;
}

std::vector<PolicyHash> policy_hashes_for(const AssetTable& table, const AssetEntry& entry) {
    std::vector<PolicyHash> hashes;
    hashes.reserve(table.global_hashes.size() + entry.page_hashes.size());
    hashes.insert(hashes.end(), table.global_hashes.begin(), table.global_hashes.end());
    hashes.insert(hashes.end(), entry.page_hashes.begin(), entry.page_hashes.end());
    return hashes;
}

}  // namespace ostrel::framework
