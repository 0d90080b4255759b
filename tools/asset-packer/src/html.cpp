// Prepares HTML pages for storage: the style-nonce placeholder on every style element, and the hashes of the
// inline scripts. Gumbo finds the elements the way a browser would (comments, raw text, odd casing and
// attributes included); the edits are made in the original text so that everything else stays byte for byte.
#include <gumbo.h>

#include <algorithm>
#include <memory>

#include "asset_packer/packer.h"
#include "framework/assets.h"

namespace ostrel::tools::asset_packer {
namespace {

struct Edit {
    std::size_t offset;
    std::size_t erase;
    std::string insert;
};

const std::string kNonceAttribute = fmt::format(" nonce=\"{}\"", framework::kStyleNoncePlaceholder);

void style_edit(const char* source, const GumboElement& element, std::vector<Edit>& edits) {
    if (element.original_tag.length == 0) return;  // inserted by the parser: no text to change
    const GumboAttribute* nonce = gumbo_get_attribute(&element.attributes, "nonce");
    if (nonce != nullptr) {
        // A nonce of its own would never match the one served; the placeholder takes its place.
        // Positions come from the pointers into the source: Gumbo leaves a bare attribute's value positions
        // unset, and its value piece then repeats the name.
        const char* name = nonce->original_name.data;
        const char* value = nonce->original_value.data;
        const char* end = value != nullptr && value >= name + nonce->original_name.length
                              ? value + nonce->original_value.length
                              : name + nonce->original_name.length;
        edits.push_back({static_cast<std::size_t>(name - source), static_cast<std::size_t>(end - name),
                         fmt::format("nonce=\"{}\"", framework::kStyleNoncePlaceholder)});
        return;
    }
    // Right after "<style", whatever the casing of the name.
    edits.push_back({element.start_pos.offset + 1 + std::string_view("style").size(), 0, kNonceAttribute});
}

std::string script_text(const GumboElement& element) {
    std::string text;
    for (unsigned i = 0; i < element.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
            text += child->v.text.text;
        }
    }
    return text;
}

void walk(const char* source, const GumboNode* node, std::vector<Edit>& edits, std::vector<std::string>& hashes) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& element = node->v.element;
    if (element.tag == GUMBO_TAG_STYLE) {
        style_edit(source, element, edits);
    } else if (element.tag == GUMBO_TAG_SCRIPT && gumbo_get_attribute(&element.attributes, "src") == nullptr) {
        const std::string text = script_text(element);
        if (!text.empty()) hashes.push_back(sha256_source(text));
    }
    for (unsigned i = 0; i < element.children.length; ++i) {
        walk(source, static_cast<const GumboNode*>(element.children.data[i]), edits, hashes);
    }
}

}  // namespace

PreparedPage prepare_html(std::string_view source) {
    const auto destroy = [](GumboOutput* output) { gumbo_destroy_output(&kGumboDefaultOptions, output); };
    std::unique_ptr<GumboOutput, decltype(destroy)> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, source.data(), source.size()), destroy);

    std::vector<Edit> edits;
    PreparedPage page;
    walk(source.data(), output->root, edits, page.inline_script_hashes);

    // Applied from the end so that earlier offsets stay valid.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset > b.offset; });
    page.text.assign(source);
    for (const Edit& edit : edits) {
        page.text.replace(edit.offset, edit.erase, edit.insert);
    }
    return page;
}

}  // namespace ostrel::tools::asset_packer
