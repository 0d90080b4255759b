#pragma once
// Builds an asset table at run time from plain files, the way the packer lays one out at build time, so that
// the lookup and the server can be tested on exactly the keys a case needs.

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "framework/assets.h"

namespace ostrel::framework::testing {

struct FixtureFile {
    std::string key;
    std::string content_type;
    std::string bytes;
    std::vector<std::string> page_hashes;  // script hashes of an HTML page
};

class FixtureTable {
public:
    explicit FixtureTable(std::vector<FixtureFile> files, std::vector<std::string> global_hashes = {})
        : files_(std::move(files)), global_texts_(std::move(global_hashes)) {
        for (const auto& text : global_texts_) global_.push_back({PolicyHash::Kind::Script, text});
        page_.resize(files_.size());
        for (std::size_t i = 0; i < files_.size(); ++i) {
            for (const auto& text : files_[i].page_hashes) page_[i].push_back({PolicyHash::Kind::Script, text});
            packed_.push_back(compress(files_[i].bytes));
        }
        for (std::size_t i = 0; i < files_.size(); ++i) {
            entries_.push_back({.key = files_[i].key,
                                .content_type = files_[i].content_type,
                                .brotli = packed_[i],
                                .unpacked_size = files_[i].bytes.size(),
                                .page_hashes = page_[i]});
        }
        slots_ = build_asset_slots(entries_).value();
    }
    FixtureTable(const FixtureTable&) = delete;
    FixtureTable& operator=(const FixtureTable&) = delete;

    [[nodiscard]] AssetTable table() const { return {.entries = entries_, .slots = slots_, .global_hashes = global_}; }
    // Entries are mutable here so that a case can break one on purpose.
    [[nodiscard]] std::vector<AssetEntry>& entries() { return entries_; }

    static std::vector<std::uint8_t> compress(const std::string& bytes) {
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
        std::size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
        out.resize(size);
        return out;
    }

private:
    std::vector<FixtureFile> files_;
    std::vector<std::string> global_texts_;
    std::vector<PolicyHash> global_;
    std::vector<std::vector<PolicyHash>> page_;
    std::vector<std::vector<std::uint8_t>> packed_;
    std::vector<AssetEntry> entries_;
    std::vector<std::int32_t> slots_;
};

}  // namespace ostrel::framework::testing
