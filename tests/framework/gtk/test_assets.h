#pragma once
// A small asset table built at test time: pages are Brotli-packed and their inline scripts hashed the way the
// build step does it, so the served policy is the real one.

#include <memory>
#include <string>
#include <vector>

#include "framework/assets.h"

namespace ostrel::framework::gtk::testing {

struct TestPage {
    std::string key;  // "/csp.html"
    std::string content_type;
    std::string body;
    std::vector<std::string> hashed_scripts;  // inline script texts whose hashes the page's list carries
};

// "'sha256-BASE64'" of the text.
std::string sha256_source(const std::string& text);

class TestAssets {
public:
    explicit TestAssets(std::vector<TestPage> pages);
    [[nodiscard]] const AssetTable* table() const { return &table_; }

private:
    std::vector<std::string> keys_;
    std::vector<std::string> types_;
    std::vector<std::vector<std::uint8_t>> packed_;
    std::vector<std::unique_ptr<std::vector<std::string>>> hash_texts_;
    std::vector<std::vector<PolicyHash>> hashes_;
    std::vector<AssetEntry> entries_;
    std::vector<std::int32_t> slots_;
    AssetTable table_;
};

}  // namespace ostrel::framework::gtk::testing
