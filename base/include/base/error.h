#pragma once
// Errors as values: every fallible operation returns Result<T>, whose error is a ChainedError.
//
// A ChainedError is a message plus the chain of messages that caused it, outermost first. Its plain text is
// the outermost message (what a command rejection shows); its full text joins all messages with ": " (what
// service details and the startup-failed dialog show).

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrel {

class ChainedError {
public:
    ChainedError() = default;
    explicit ChainedError(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args>
    static ChainedError format(fmt::format_string<Args...> fmt_text, Args&&... args) {
        return ChainedError(fmt::format(fmt_text, std::forward<Args>(args)...));
    }

    // The system's message for an errno value, e.g. "No such file or directory (os error 2)".
    static ChainedError from_errno(int error_number);

    // Just the system's message for an errno value, e.g. "No such file or directory"; safe from any thread.
    static std::string os_error_text(int error_number);

    // Wraps this error in a new outer message.
    [[nodiscard]] ChainedError context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] ChainedError context(std::string outer) const& {
        ChainedError copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message.
    [[nodiscard]] const std::string& plain_text() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // Every message of the chain, joined by ": ".
    [[nodiscard]] std::string full_text() const;
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

    friend bool operator==(const ChainedError&, const ChainedError&) = default;

private:
    std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, ChainedError>;

inline std::unexpected<ChainedError> fail(std::string message) {
    return std::unexpected(ChainedError(std::move(message)));
}
inline std::unexpected<ChainedError> fail(ChainedError error) {
    return std::unexpected(std::move(error));
}

template <typename... Args>
std::unexpected<ChainedError> failf(fmt::format_string<Args...> fmt_text, Args&&... args) {
    return std::unexpected(ChainedError(fmt::format(fmt_text, std::forward<Args>(args)...)));
}

// Adds an outer message to the error of a failed result; passes a success through untouched.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) {
        return std::unexpected(std::move(result.error()).context(std::move(outer)));
    }
    return result;
}

}  // namespace ostrel

// Early return on failure, keeping call sites flat:
//   auto text = TRY(read_file(path));        // yields the value
//   TRY(write_file(path, text));             // Result<void> works too
// The enclosing function must return a Result<...>.
#define OSTREL_TRY_CONCAT_(a, b) a##b
#define OSTREL_TRY_CONCAT(a, b) OSTREL_TRY_CONCAT_(a, b)
#define TRY(expression)                                                                          \
    ({                                                                                           \
        auto&& OSTREL_TRY_CONCAT(try_result_, __LINE__) = (expression);                          \
        if (!OSTREL_TRY_CONCAT(try_result_, __LINE__)) [[unlikely]]                              \
            return std::unexpected(std::move(OSTREL_TRY_CONCAT(try_result_, __LINE__).error())); \
        std::move(OSTREL_TRY_CONCAT(try_result_, __LINE__)).value();                             \
    })

// Same as TRY, wrapping the error in a context message first.
#define TRY_CONTEXT(expression, outer)                                                                          \
    ({                                                                                                          \
        auto&& OSTREL_TRY_CONCAT(try_result_, __LINE__) = (expression);                                         \
        if (!OSTREL_TRY_CONCAT(try_result_, __LINE__)) [[unlikely]]                                             \
            return std::unexpected(std::move(OSTREL_TRY_CONCAT(try_result_, __LINE__).error()).context(outer)); \
        std::move(OSTREL_TRY_CONCAT(try_result_, __LINE__)).value();                                            \
    })
