#pragma once
// Commands invoked by pages: who called, with what, and how the answer goes back.
//
// A page calls `window.__NATIVE__.invoke(name, args)`. Application commands use a bare name and go to the
// application's command handler; plugin commands are named "plugin:NAME|COMMAND" and go to that plugin's
// handler with the bare COMMAND. A handler returns false when it does not know the command, and the caller
// then gets the framework's unknown-command rejection.
//
// The caller is decided by the native side only (the web view that delivered the message, that view's URL at
// delivery and its window label), never by anything the page sends.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/json_text.h"

namespace ostrel::framework {

class AppHandle;
namespace detail {
class AppCore;
}

struct Caller {
    std::string window_label;
    std::string webview_label;  // one web view per window: the same as the window label
    std::string url;            // the web view's URL when it delivered the message
};

// Delivers one answer to a page, at most once. Copies share the answer: the first resolve/reject wins and the
// rest are ignored. Usable from any thread; an answer that nobody gave before the last copy went away is
// delivered as a rejection, so a page never waits forever. An answer given as JsonText reaches the page byte
// for byte (see json_text.h).
class Responder {
public:
    using Deliver = std::function<void(Result<Answer>)>;
    explicit Responder(Deliver deliver);
    Responder() = default;

    void resolve(nlohmann::json value) const;
    void resolve(JsonText text) const;
    void reject(std::string message) const;
    void respond(Result<Answer> result) const;  // an error rejects with its plain text
    [[nodiscard]] bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

using AsyncCommandBody = std::function<asio::awaitable<Result<nlohmann::json>>()>;
// A body whose answer may also be JsonText.
using AsyncAnswerBody = std::function<asio::awaitable<Result<Answer>>()>;

class Invoke {
public:
    Invoke(std::string command, nlohmann::json args, Caller caller, std::shared_ptr<detail::AppCore> app_core,
           Responder responder);

    // The bare command name (for a plugin command, without "plugin:NAME|").
    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const nlohmann::json& args() const { return args_; }
    [[nodiscard]] const Caller& caller() const { return caller_; }
    [[nodiscard]] AppHandle app() const;
    [[nodiscard]] const Responder& responder() const { return responder_; }

    void resolve(nlohmann::json value) const { responder_.resolve(std::move(value)); }
    void resolve(JsonText text) const { responder_.resolve(std::move(text)); }
    void reject(std::string message) const { responder_.reject(std::move(message)); }
    void respond(Result<Answer> result) const { responder_.respond(std::move(result)); }
    // Runs `body` as a task on the shared runtime and answers with its result when it ends.
    void respond_async(AsyncCommandBody body) const;
    void respond_async(AsyncAnswerBody body) const;

private:
    std::string command_;
    nlohmann::json args_;
    Caller caller_;
    std::shared_ptr<detail::AppCore> app_core_;
    Responder responder_;
};

// Returns true when it handled (or will answer) the command.
using CommandHandler = std::function<bool(Invoke& invoke)>;

struct Plugin {
    std::string name;
    CommandHandler handler;
};

// ---- argument reading -------------------------------------------------------------------------------------
// Every failure reads "invalid args `KEY` for command `COMMAND`: REASON"; a missing key has the reason
// "command COMMAND missing required key KEY". For an optional argument a missing key and JSON null both mean
// absent. Integers must be JSON integers within the type's range (8000.0 is not an integer).

namespace detail {
ChainedError invalid_args(std::string_view key, std::string_view command, std::string_view reason);
Result<std::int64_t> read_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max);
Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max);
Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
Result<double> read_double(const nlohmann::json& value);

template <typename T>
Result<T> read_value(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        auto number = TRY(read_double(value));
        return static_cast<T>(number);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        auto number = TRY(read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        return static_cast<T>(number);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        auto number = TRY(read_unsigned(value, std::numeric_limits<T>::max()));
        return static_cast<T>(number);
    } else {
        static_assert(sizeof(T) == 0, "unsupported argument type");
    }
}
}  // namespace detail

// A required argument.
template <typename T>
Result<T> arg(const Invoke& invoke, std::string_view key) {
    const auto& args = invoke.args();
    const auto found = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || found == args.end()) {
        return std::unexpected(detail::invalid_args(
            key, invoke.command(), fmt::format("command {} missing required key {}", invoke.command(), key)));
    }
    auto value = detail::read_value<T>(*found);
    if (!value) return std::unexpected(detail::invalid_args(key, invoke.command(), value.error().plain_text()));
    return value;
}

// An optional argument: missing or null gives std::nullopt.
template <typename T>
Result<std::optional<T>> optional_arg(const Invoke& invoke, std::string_view key) {
    const auto& args = invoke.args();
    if (!args.is_object()) return std::optional<T>{};
    const auto found = args.find(key);
    if (found == args.end() || found->is_null()) return std::optional<T>{};
    auto value = detail::read_value<T>(*found);
    if (!value) return std::unexpected(detail::invalid_args(key, invoke.command(), value.error().plain_text()));
    return std::optional<T>(std::move(*value));
}

// Splits "plugin:NAME|COMMAND" into NAME and COMMAND; none for an application command name.
struct PluginCommandName {
    std::string plugin;
    std::string command;
};
std::optional<PluginCommandName> split_plugin_command(std::string_view name);

}  // namespace ostrel::framework
