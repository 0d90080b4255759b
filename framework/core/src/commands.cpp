// Command answers and argument reading.

#include "framework/commands.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "app_core.h"
#include "framework/app.h"

namespace ostrel::framework {

// This state is shared by every copy of one Responder. It holds the delivery callback and a flag,
// so the page gets exactly one answer.
struct Responder::Shared {
    Deliver deliver;
    std::atomic<bool> answered{false};

    ~Shared() {
        // Every copy is gone without an answer: the page must not wait forever.
        if (!answered.load() && deliver) deliver(std::unexpected(ChainedError("the command gave no answer")));
    }
    void answer(Result<Answer> result) {
        // exchange lets the first answer win across threads. Any later resolve, reject or respond
        // is dropped.
        if (answered.exchange(true)) return;
        if (deliver) deliver(std::move(result));
    }
};

// Copies of a Responder share this state, so the "no answer" rejection fires only when the last
// copy is destroyed.
Responder::Responder(Deliver deliver) : shared_(std::make_shared<Shared>()) {
    shared_->deliver = std::move(deliver);
}

void Responder::resolve(nlohmann::json value) const {
    if (shared_) shared_->answer(Answer(std::move(value)));
}
void Responder::resolve(JsonText text) const {
    if (shared_) shared_->answer(Answer(std::move(text)));
}
void Responder::reject(std::string message) const {
    if (shared_) shared_->answer(std::unexpected(ChainedError(std::move(message))));
}
void Responder::respond(Result<Answer> result) const {
    // A Responder without shared state, such as a moved-from one, does nothing.
    if (!shared_) return;
    if (result) {
        shared_->answer(std::move(result));
    } else {
        // A rejection carries the outermost message only.
        shared_->answer(std::unexpected(ChainedError(result.error().plain_text())));
    }
}
bool Responder::answered() const {
    return shared_ && shared_->answered.load();
}

Invoke::Invoke(std::string command, nlohmann::json args, Caller caller, std::shared_ptr<detail::AppCore> app_core,
               Responder responder)
    : command_(std::move(command)),
      args_(std::move(args)),
      caller_(std::move(caller)),
      app_core_(std::move(app_core)),
      responder_(std::move(responder)) {}

AppHandle Invoke::app() const {
    return AppHandle(app_core_);
}

namespace {
// Runs a command body and answers with its result; an exception becomes a rejection.
template <typename Body>
asio::awaitable<void> answer_when_done(Body command_body, Responder answer) {
    // If the body throws a std::exception, its what() text becomes the rejection. If the body
    // already answered, this respond is dropped.
    try {
        answer.respond(co_await command_body());
    } catch (const std::exception& error) {
        answer.reject(error.what());
    }
}
}  // namespace

void Invoke::respond_async(AsyncCommandBody body) const {
    // The Responder is copied into the coroutine, which keeps the shared state alive until the
    // body finishes. respond_async returns as soon as the body is spawned.
    app_core_->runtime().spawn(answer_when_done(std::move(body), responder_));
}
void Invoke::respond_async(AsyncAnswerBody body) const {
    app_core_->runtime().spawn(answer_when_done(std::move(body), responder_));
}

namespace detail {

ChainedError invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return ChainedError(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

namespace {
// This describes a value for error messages by its type and, for scalars, its dumped text. For
// example, "abc" becomes string "abc", while arrays and objects are named without their content.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.dump());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case nlohmann::json::value_t::array:
            return "a sequence";
        case nlohmann::json::value_t::object:
            return "a map";
        default:
            return "a value";
    }
}
}  // namespace

Result<std::int64_t> read_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max) {
    const auto expected = fmt::format("an integer from {} to {}", min, max);
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(max)) {
            return failf("invalid value: {}, expected {}", describe(value), expected);
        }
        return static_cast<std::int64_t>(number);
    }
    // With min -10 and max 10, the value -11 gives "invalid value: integer `-11`, expected an
    // integer from -10 to 10".
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < min || number > max) return failf("invalid value: {}, expected {}", describe(value), expected);
        return number;
    }
    // A float such as 1.0 is neither an unsigned nor a signed integer, so it is rejected as a
    // wrong type, not range-checked.
    return failf("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max) {
    const auto expected = fmt::format("an integer from 0 to {}", max);
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > max) return failf("invalid value: {}, expected {}", describe(value), expected);
        return number;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // A negative value is rejected before the cast, so -1 cannot wrap to a huge unsigned
        // number.
        if (number < 0 || static_cast<std::uint64_t>(number) > max) {
            return failf("invalid value: {}, expected {}", describe(value), expected);
        }
        return static_cast<std::uint64_t>(number);
    }
    return failf("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> read_string(const nlohmann::json& value) {
    if (!value.is_string()) return failf("invalid type: {}, expected a string", describe(value));
    return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return failf("invalid type: {}, expected a boolean", describe(value));
    return value.get<bool>();
}

Result<double> read_double(const nlohmann::json& value) {
    if (!value.is_number()) return failf("invalid type: {}, expected a number", describe(value));
    // Any JSON number is accepted, including integers, which are converted to double.
    return value.get<double>();
}

}  // namespace detail

std::optional<PluginCommandName> split_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    auto bar = name.find('|');
    // "plugin:fs|read" gives {"fs", "read"}. A missing bar, or an empty part on either side as in
    // "plugin:|x" or "plugin:fs|", gives nullopt. Only the first bar splits, so the command part
    // may contain more bars.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return PluginCommandName{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

}  // namespace ostrel::framework
