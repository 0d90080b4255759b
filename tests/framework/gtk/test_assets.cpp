/*
 * Builds an in-memory asset table for tests. The constructor Brotli-packs each page and turns its
 * inline scripts into "'sha256-...'" policy sources. It then makes AssetEntry records and slots
 * from the stored vectors. The members keep the bytes, keys, types and hashes for the object's
 * lifetime, and each loop starts only once the one before has filled its vectors for every page.
 */
#include "test_assets.h"

#include <stdexcept>

#include <brotli/encode.h>
#include <sodium.h>

namespace ostrel::framework::gtk::testing {

std::string sha256_source(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
    // std::string built from encoded stops at the end of the text.
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(encoded) + "'";
}

TestAssets::TestAssets(std::vector<TestPage> pages) {
    for (auto& page : pages) {
        // Sized from BrotliEncoderMaxCompressedSize plus a margin, then shrunk to the real length
        // once packed_size holds it.
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(page.body.size()) + 64);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.body.size(),
                                   reinterpret_cast<const std::uint8_t*>(page.body.data()), &packed_size,
                                   packed.data())) {
            // A page that cannot be packed stops construction, and no table is built.
            throw std::runtime_error("brotli failed");
        }
        packed.resize(packed_size);
        packed_.push_back(std::move(packed));
        keys_.push_back(page.key);
        types_.push_back(page.content_type);
        auto texts = std::make_unique<std::vector<std::string>>();
        for (const auto& script : page.hashed_scripts) {
            texts->push_back(sha256_source(script));
        }
        hash_texts_.push_back(std::move(texts));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        std::vector<PolicyHash> list;
        for (const auto& text : *hash_texts_[i]) {
            list.push_back(PolicyHash{.kind = PolicyHash::Kind::Script, .source = text});
        }
        hashes_.push_back(std::move(list));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        entries_.push_back(AssetEntry{.key = keys_[i],
                                      .content_type = types_[i],
                                      .brotli = packed_[i],
                                      .unpacked_size = pages[i].body.size(),
                                      .page_hashes = hashes_[i]});
    }
    auto slots = build_asset_slots(entries_);
    if (!slots) {
        // Entries that build_asset_slots rejects become an exception carrying the error's full
        // text.
        throw std::runtime_error(slots.error().full_text());
    }
    slots_ = std::move(*slots);
    table_ = AssetTable{.entries = entries_, .slots = slots_, .global_hashes = {}};
}

}  // namespace ostrel::framework::gtk::testing
