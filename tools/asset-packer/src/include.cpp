// Shared pieces of the shell pages: a page names a file of the include folder with
//     <!--#include file="NAME" -->
// and the packer puts that file's text in its place before anything else looks at the page, so the stored page
// is one self-contained document and its script hashes are those of the text the browser gets.
#include <algorithm>

#include "asset_packer/packer.h"
#include "base/atomic_file.h"

namespace ostrel::tools::asset_packer {
namespace {

constexpr std::string_view kOpen = "<!--#include";
constexpr std::string_view kFileAttribute = "file=\"";
constexpr std::string_view kClose = "-->";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A plain file name of the include folder: nothing that could reach outside it, and no hidden file.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

}  // namespace

Result<std::string> expand_includes(std::string_view page, const std::optional<std::filesystem::path>& folder) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, from)) {
        out.append(page.substr(from, at - from));
        std::size_t pos = at + kOpen.size();
        while (pos < page.size() && is_space(page[pos])) ++pos;
        if (page.substr(pos, kFileAttribute.size()) != kFileAttribute) {
            return failf("the include at byte {} has no file=\"NAME\"", at);
        }
        pos += kFileAttribute.size();
        const std::size_t quote = page.find('"', pos);
        if (quote == std::string_view::npos) return failf("the include at byte {} is not closed", at);
        const std::string_view name = page.substr(pos, quote - pos);
        pos = quote + 1;
        while (pos < page.size() && is_space(page[pos])) ++pos;
        if (page.substr(pos, kClose.size()) != kClose) return failf("the include at byte {} is not closed", at);
        from = pos + kClose.size();

        if (!is_plain_name(name)) return failf("the include at byte {} names \"{}\", not a plain file name", at, name);
        if (!folder) return failf("the page includes {}, but no include folder was given", name);
        std::string text = TRY_CONTEXT(read_whole_file(*folder / name), fmt::format("including {}", name));
        if (text.find(kOpen) != std::string::npos) return failf("{} includes another file; includes do not nest", name);
        // The directive stands where the text goes; the file's last line break would only leave a blank line.
        if (text.ends_with('\n')) text.pop_back();
        out += text;
    }
    out.append(page.substr(from));
    return out;
}

}  // namespace ostrel::tools::asset_packer
