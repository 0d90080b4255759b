// ostrel-asset-packer --input FOLDER --output FILE.cpp --function NS::NAME [--quality 0..11] [--include-dir DIR]
// Packs the built front-end folder into a C++ source. The output is rewritten only when its text changes, so
// an unchanged folder does not make the table recompile.
#include <charconv>
#include <iostream>

#include "asset_packer/packer.h"
#include "base/atomic_file.h"

namespace {

using namespace ostrel;
using namespace ostrel::tools::asset_packer;

// Filled by parse_arguments; `options` keeps its defaults (quality 11, no include folder) unless
// the matching flag is given.
struct Arguments {
    std::filesystem::path input;
    std::filesystem::path output;
    std::string function;
    PackOptions options;
};

// Every argument is read as a flag followed by its value, in any order. A repeated flag keeps its
// last value.
Result<Arguments> parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // A flag in last place has no value: "--input" alone fails with "--input needs a value".
        if (i + 1 >= argc) return failf("{} needs a value", flag);
        const std::string_view value = argv[++i];
        if (flag == "--input") {
            args.input = value;
        } else if (flag == "--output") {
            args.output = value;
        } else if (flag == "--function") {
            args.function = value;
        } else if (flag == "--include-dir") {
            args.options.include_folder = std::filesystem::path(value);
        } else if (flag == "--quality") {
            int quality = -1;
            // from_chars must consume the whole value and land in 0..11: "5x" stops at 'x' and is
            // rejected by the end check, and "12" parses but is out of range.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), quality);
            if (ec != std::errc() || end != value.data() + value.size() || quality < 0 || quality > 11) {
                return failf("--quality takes a number from 0 to 11, not {}", value);
            }
            args.options.quality = quality;
        } else {
            return failf("unknown argument {}", flag);
        }
    }
    // Input, output and function are required; quality and the include folder are not.
    if (args.input.empty() || args.output.empty() || args.function.empty()) {
        return fail(
            "usage: ostrel-asset-packer --input FOLDER --output FILE.cpp --function NS::NAME [--quality Q] "
            "[--include-dir DIR]");
    }
    return args;
}

Result<void> write_if_changed(const std::filesystem::path& path, const std::string& text) {
    // If the old file cannot be read, for example because it does not exist yet, the new text is
    // written. Equal text leaves the file untouched.
    if (auto old = read_whole_file(path); old && *old == text) return {};
    return write_file_atomically(path, text);
}

Result<void> run(int argc, char** argv) {
    // Each step stops at the first failure, so a failed pack or emit never touches the output
    // file.
    const Arguments args = TRY(parse_arguments(argc, argv));
    const PackedTable table = TRY(pack_folder(args.input, args.options));
    const std::string source = TRY(emit_table_source(table, args.function));
    TRY(write_if_changed(args.output, source));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // Any failure goes to stderr with its full context, and the exit code is 1.
    if (auto result = run(argc, argv); !result) {
        std::cerr << "ostrel-asset-packer: " << result.error().full_text() << "\n";
        return 1;
    }
    return 0;
}
