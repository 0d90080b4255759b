// The application core: window registry, events, command dispatch, exit. Everything that runs in response to
// the backend runs on the main thread; the registry is also read from other threads, hence the mutex.

#include "app_core.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "framework/origin.h"
#include "framework/page_api.h"
#include "framework/page_request.h"

namespace ostrel::framework::detail {
namespace {

auto logger() {
    return log::get("framework::core");
}

// Empty names are refused; "app:ready" or "files/changed" pass, "a b" does not. The unsigned char
// parameter keeps std::isalnum defined for bytes above 127.
bool valid_event_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

bool is_web_scheme(std::string_view url) {
    auto parts = parse_url_parts(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

// The "event" argument of an event command, refused unless it is a name that pages and listeners can share.
Result<std::string> event_name_arg(const Invoke& invoke) {
    // A missing or non-string argument fails here through TRY before the name is checked.
    auto event = TRY(arg<std::string>(invoke, "event"));
    if (!valid_event_name(event)) {
        return std::unexpected(detail::invalid_args(
            "event", invoke.command(), "event names may only contain letters, digits, `-`, `/`, `:` and `_`"));
    }
    return event;
}

// JSON text of a message to a page; bytes that are not UTF-8 are replaced rather than failing the delivery.
std::string message_text(const nlohmann::json& message) {
    // dump(-1) writes compact JSON; the replace handler substitutes U+FFFD for invalid bytes
    // instead of throwing.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A message whose "payload" is JSON text already checked: the text goes in as it is, so that the key order
// and the exact bytes chosen by the sender reach the page.
std::string message_with_payload(const nlohmann::json& head, std::string_view payload_text) {
    // nlohmann objects keep keys sorted, so head {"kind":"reply","id":3,"ok":true} with payload
    // "[1,2]" gives {"id":3,"kind":"reply","ok":true,"payload":[1,2]}. The head must be a
    // non-empty object for the closing brace trick to hold.
    auto text = message_text(head);  // a non-empty object: "{...}"
    text.pop_back();
    text += R"(,"payload":)";
    text += payload_text;
    text += '}';
    return text;
}

// Strict: a value that is not valid UTF-8 is an error, not a garbled value.
Result<std::string> strict_text(const nlohmann::json& value) {
    // dump() with the default strict handler throws on invalid UTF-8; the exception becomes an
    // error result.
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
}

}  // namespace

AppCore::AppCore() = default;

// False means the work will never run: the loop has ended, no backend is set, or the backend
// refused it.
bool AppCore::post(std::function<void()> work) {
    if (loop_ended_.load() || !backend) return false;
    return backend->post(std::move(work));
}

// False before a backend is installed.
bool AppCore::is_main_thread() const {
    return backend && backend->is_main_thread();
}

// The authority is built outside the lock, so the lock is held only to store it; a later call
// replaces the earlier authority.
Result<void> AppCore::install_permissions() {
    auto authority = TRY_CONTEXT(PermissionAuthority::create(context.permissions, app_origin()),
                                 "the permission data cannot be resolved");
    std::lock_guard lock(mutex_);
    authority_.emplace(std::move(authority));
    return {};
}

Result<void> AppCore::register_plugin(Plugin plugin) {
    // "event" is taken because dispatch routes that plugin name to handle_event_plugin before
    // looking in plugins_.
    if (plugin.name.empty() || plugin.name == "event" || plugin.name.find('|') != std::string::npos) {
        return failf("plugin name {} is not available", plugin.name);
    }
    std::lock_guard lock(mutex_);
    // A duplicate name fails and the first registration stays.
    if (!plugins_.emplace(plugin.name, std::move(plugin.handler)).second) {
        return failf("plugin {} is already registered", plugin.name);
    }
    return {};
}

Result<void> AppCore::add_capability(Capability capability) {
    std::lock_guard lock(mutex_);
    // Capabilities can only be added after install_permissions.
    if (!authority_) return fail("the permission authority is not ready");
    return authority_->add_capability(std::move(capability));
}

Result<void> AppCore::check_permission(std::string_view command, const Caller& caller) {
    std::lock_guard lock(mutex_);
    // Without an authority every command is refused, with the same message an ACL refusal gives.
    if (!authority_) return failf("Command {} not allowed by ACL", command);
    return authority_->check(command, caller);
}

Result<int> AppCore::run(RunEventHandler on_run_event) {
    // exchange sets the flag and tells whether it was already set, so a concurrent or repeated
    // call fails; loop_ended_ catches a call after the loop finished.
    if (loop_running_.exchange(true) || loop_ended_.load()) return fail("the application runs only once");
    run_event_handler = std::move(on_run_event);
    // The scheme and page API script are handed over before the loop starts, so the first window
    // created in the setup hook already has them.
    backend->set_app_scheme(scheme);
    backend->set_page_api_script(std::string(page_api_script()));
    // The new version of an installed update has started: what the install left behind goes now.
    if (update_client.clean_up_after_start && !executable.empty()) update_client.clean_up_after_start(executable);
    // Blocks until quit_loop ends the loop.
    const int code = backend->run(*this);
    loop_ended_.store(true);
    loop_running_.store(false);
    // A failed setup hook turns the whole run into an error, whatever code the loop returned.
    if (setup_error_) return fail(setup_error_->context("setup hook failed"));
    return code;
}

// Passed by reference so the handler can mark the event as prevented; callers read that mark
// afterwards.
void AppCore::run_event(RunEvent& event) {
    if (run_event_handler) run_event_handler(handle(), event);
}

// ---- windows ------------------------------------------------------------------------------------------------

bool AppCore::has_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

// A copy taken under the lock, in the map's sorted label order.
std::vector<std::string> AppCore::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    labels.reserve(windows_.size());
    for (const auto& [label, record] : windows_) labels.push_back(label);
    return labels;
}

Result<void> AppCore::create_window(WindowSpec spec) {
    // The label is the registry key and names both the native window and its web view.
    if (spec.label.empty()) return fail("a window needs a label");
    if (spec.url.kind == WindowUrl::Kind::App) {
        std::string_view path = spec.url.value;
        while (path.starts_with('/')) path.remove_prefix(1);
        spec.resolved_url = fmt::format("{}/{}", app_origin(), path);
    } else {
        // Only web pages: other schemes (files, data, the application's own) have no business in an external
        // window, and an external window must never show the application's pages.
        if (!is_web_scheme(spec.url.value)) {
            return failf("window {} cannot load {}: not an http or https URL", spec.label, spec.url.value);
        }
        spec.resolved_url = spec.url.value;
    }
    {
        std::lock_guard lock(mutex_);
        if (windows_.contains(spec.label)) return failf("a window labelled {} already exists", spec.label);
        // Registered before the backend creates it, so asset requests, page loads and messages
        // raised during creation find the window; removed again if creation fails.
        windows_[spec.label] = WindowRecord{spec.url.kind, spec.on_page_load, 0, {}};
    }
    auto created = backend->create_window(spec);
    if (!created) {
        std::lock_guard lock(mutex_);
        windows_.erase(spec.label);
        return fail(created.error().context(fmt::format("creating window {}", spec.label)));
    }
    return {};
}

Result<void> AppCore::request_close(const std::string& label) {
    // Goes through the same path as a close by the user, so handlers can still prevent it.
    if (!has_window(label)) return failf("window {} not found", label);
    on_close_requested(label);
    return {};
}

void AppCore::on_close_requested(const std::string& label) {
    if (!has_window(label)) return;
    Window window(shared_from_this(), label);
    WindowEvent event = CloseRequested{};
    if (window_event_handler) window_event_handler(window, event);
    RunEvent run = RunWindowEvent{label, event};
    run_event(run);
    // The window handler works on `event` and the run handler on the copy inside RunWindowEvent,
    // so either one preventing the close keeps the window open.
    const bool prevented = std::get<CloseRequested>(event).close_prevented() ||
                           std::get<CloseRequested>(std::get<RunWindowEvent>(run).event).close_prevented();
    if (prevented) return;
    // A failed destroy is only logged; the registry entry stays until on_window_destroyed removes
    // it.
    if (auto destroyed = backend->destroy_window(label); !destroyed) {
        logger()->warn("closing window {} failed: {}", label, destroyed.error().full_text());
    }
}

void AppCore::on_window_destroyed(const std::string& label) {
    bool none_left = false;
    {
        std::lock_guard lock(mutex_);
        // Nothing erased means an unknown label or a repeated notification; it is ignored without
        // raising events.
        if (windows_.erase(label) == 0) return;
        none_left = windows_.empty();
    }
    // The record is already gone, so has_window is false for the handlers that run below.
    Window window(shared_from_this(), label);
    WindowEvent event = WindowDestroyed{};
    if (window_event_handler) window_event_handler(window, event);
    RunEvent run = RunWindowEvent{label, event};
    run_event(run);
    // The last window went away: ask to exit without a code; the application may refuse and live on (tray).
    if (none_left && !exiting_) request_exit(std::nullopt, false);
}

void AppCore::on_window_event(const std::string& label, const WindowEvent& event) {
    if (!has_window(label)) return;
    Window window(shared_from_this(), label);
    // The handler takes a mutable event but this one is const; changes it makes reach neither the
    // run handler nor the backend.
    WindowEvent copy = event;
    if (window_event_handler) window_event_handler(window, copy);
    RunEvent run = RunWindowEvent{label, event};
    run_event(run);
}

void AppCore::on_page_load(const std::string& label, const PageLoadEvent& event) {
    PageLoadHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) return;
        handler = found->second.on_page_load;
    }
    // The handler was copied under the lock and runs after it is released, so it may call back
    // into the core, which locks the same non-recursive mutex.
    if (handler) {
        Window window(shared_from_this(), label);
        handler(window, event);
    }
}

void AppCore::on_page_committed(const std::string& label) {
    // A new document: the old one's listeners and pending answers belong to a page that is gone. Not at the
    // start of a load: the old document stays until this point, keeps talking, and stays for good when the
    // load never commits (a 204 answer, a download).
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    // Replies carry the generation of the page that asked; after this increment deliver_reply
    // drops every reply aimed at the old document.
    ++found->second.page_generation;
    found->second.listeners.clear();
}

bool AppCore::allow_navigation(const std::string& label, std::string_view url) {
    WindowUrl::Kind kind;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        // A label that is not registered may not navigate at all.
        if (found == windows_.end()) return false;
        kind = found->second.kind;
    }
    const bool to_own_origin = same_origin(url, app_origin());
    // The application's pages stay on its origin; external pages may go anywhere on the web but never to it.
    if (kind == WindowUrl::Kind::App) return to_own_origin;
    return !to_own_origin && is_web_scheme(url);
}

AssetResponse AppCore::on_asset_request(const AssetRequest& request) {
    AssetResponse response;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(request.window_label);
        // Only windows that show the application's own pages are served; unknown labels and
        // external windows get 403.
        if (found == windows_.end() || found->second.kind != WindowUrl::Kind::App) {
            response.status = 403;
            return response;
        }
    }
    if (context.assets == nullptr) {
        response.status = 404;
        return response;
    }
    // Not found maps to 404; any other failure is logged and answered with 500.
    auto served = serve_asset(*context.assets, context.configuration.content_security_policy, request.path);
    if (!served) {
        if (!is_asset_not_found(served.error())) {
            logger()->error("serving {} failed: {}", request.path, served.error().full_text());
            response.status = 500;
        } else {
            response.status = 404;
        }
        return response;
    }
    response.content_type = std::move(served->content_type);
    response.body = std::move(served->body);
    response.headers = std::move(served->headers);
    return response;
}

// ---- commands -----------------------------------------------------------------------------------------------

void AppCore::on_page_message(const std::string& label, const std::string& url, std::string_view message) {
    auto read = read_page_request(message);
    if (auto* unreadable = std::get_if<UnreadableRequest>(&read)) {
        logger()->debug("window {} sent a message that cannot be read: {}", label, unreadable->reason);
        // Whoever sent it waits for an answer: give one whenever the message names its id.
        if (unreadable->id) {
            const nlohmann::json head = {{"kind", "reply"}, {"id", *unreadable->id}, {"ok", false}};
            send_text_to_page(label, message_with_payload(head, message_text(nlohmann::json(unreadable->reason))));
        }
        return;
    }
    auto& request = std::get<PageRequest>(read);
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) return;
        // The generation at arrival is captured now, so an answer finished after a navigation is
        // dropped.
        generation = found->second.page_generation;
    }
    Caller caller{label, label, url};
    dispatch(label, caller, generation, request.id, request.command, std::move(request.args));
}

void AppCore::dispatch(const std::string& label, const Caller& caller, std::uint64_t generation, std::uint64_t id,
                       const std::string& command, nlohmann::json args) {
    std::weak_ptr<AppCore> weak = shared_from_this();
    // The responder holds only a weak pointer, so a pending command never keeps the core alive;
    // answers from other threads are posted because deliver_reply is main-thread only, and a
    // refused post drops the answer.
    Responder responder([weak, label, generation, id](Result<Answer> result) {
        auto core = weak.lock();
        if (!core) return;
        if (core->is_main_thread()) {
            core->deliver_reply(label, generation, id, std::move(result));
        } else {
            core->post([core, label, generation, id, result = std::move(result)]() mutable {
                core->deliver_reply(label, generation, id, std::move(result));
            });
        }
    });

    // Permission is checked on the full command name, before the plugin part is split off.
    if (auto allowed = check_permission(command, caller); !allowed) {
        responder.reject(allowed.error().plain_text());
        return;
    }
    auto plugin_command = split_plugin_command(command);
    try {
        if (plugin_command && plugin_command->plugin == "event") {
            responder.respond(handle_event_plugin(label, plugin_command->command, args));
            return;
        }
        CommandHandler handler;
        std::string bare = command;
        if (plugin_command) {
            std::lock_guard lock(mutex_);
            auto found = plugins_.find(plugin_command->plugin);
            if (found == plugins_.end()) {
                responder.reject(fmt::format("plugin {} not found", plugin_command->plugin));
                return;
            }
            // Copied under the lock and called after it is released, so the handler can reenter
            // the core.
            handler = found->second;
            bare = plugin_command->command;
        } else {
            handler = invoke_handler;
        }
        Invoke invoke(bare, std::move(args), caller, shared_from_this(), responder);
        // A missing handler or one that returns false both mean the command is unknown.
        const bool handled = handler && handler(invoke);
        if (!handled) responder.reject(fmt::format("command {} not found", bare));
    } catch (const std::exception& error) {
        // An exception from a handler becomes a rejection with its message.
        responder.reject(error.what());
    }
}

Result<nlohmann::json> AppCore::handle_event_plugin(const std::string& label, const std::string& command,
                                                    const nlohmann::json& args) {
    // An Invoke without caller, core or responder, built only so the argument helpers can read
    // `args`.
    Invoke invoke(command, args, Caller{}, nullptr, Responder());
    if (command == "listen") {
        auto event = TRY(event_name_arg(invoke));
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) return fail("the window is gone");
        const auto listener = next_listener_id_++;
        // The id goes back to the page, which passes it to unlisten; it is cleared when a new
        // document commits.
        found->second.listeners[listener] = event;
        return nlohmann::json(listener);
    }
    if (command == "unlisten") {
        auto listener = TRY(arg<std::uint64_t>(invoke, "eventId"));
        std::lock_guard lock(mutex_);
        // An unknown window or id is still a success.
        if (auto found = windows_.find(label); found != windows_.end()) found->second.listeners.erase(listener);
        return nlohmann::json(nullptr);
    }
    if (command == "emit") {
        auto event = TRY(event_name_arg(invoke));
        auto payload = TRY(optional_arg<nlohmann::json>(invoke, "payload"));
        // Reaches native listeners and every listening page in every window.
        TRY(emit(event, payload.value_or(nullptr)));
        return nlohmann::json(nullptr);
    }
    if (command == "emit_to") {
        auto target = TRY(arg<std::string>(invoke, "target"));
        auto event = TRY(event_name_arg(invoke));
        auto payload = TRY(optional_arg<nlohmann::json>(invoke, "payload")).value_or(nullptr);
        // Only the target window's page listeners receive it; native listeners are not called and
        // an unknown target still succeeds.
        std::vector<std::uint64_t> targets;
        {
            std::lock_guard lock(mutex_);
            if (auto found = windows_.find(target); found != windows_.end()) {
                for (const auto& [id, name] : found->second.listeners) {
                    if (name == event) targets.push_back(id);
                }
            }
        }
        for (auto id : targets) {
            send_to_page(target, {{"kind", "event"}, {"event", event}, {"payload", payload}, {"id", id}});
        }
        return nlohmann::json(nullptr);
    }
    return failf("command {} not found", command);
}

void AppCore::deliver_reply(const std::string& label, std::uint64_t generation, std::uint64_t id,
                            Result<Answer> result) {
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        // The page that asked is gone (window closed, or a new page loaded): nobody waits for this answer.
        if (found == windows_.end() || found->second.page_generation != generation) return;
    }
    // Each branch below overwrites this value.
    Result<std::string> payload = fail("no answer");
    if (!result) {
        payload = std::unexpected(std::move(result.error()));
    } else if (const auto* text = std::get_if<JsonText>(&*result)) {
        // JsonText is checked and then sent byte for byte; a json value is serialised strictly, so
        // invalid UTF-8 becomes an error instead of replaced bytes.
        if (auto valid = check_json_text(text->text); valid) {
            payload = text->text;
        } else {
            payload = std::unexpected(ChainedError(valid.error()).context("the answer cannot be written"));
        }
    } else {
        payload = strict_text(std::get<nlohmann::json>(*result));
        if (!payload) payload = std::unexpected(ChainedError(payload.error()).context("the answer cannot be written"));
    }
    nlohmann::json head = {{"kind", "reply"}, {"id", id}, {"ok", payload.has_value()}};
    if (payload) {
        send_text_to_page(label, message_with_payload(head, *payload));
    } else {
        // The page sees the outermost message only; a text that failed the check is never sent.
        const auto& error = payload.error();
        // When the handler failed, only its plain message reaches the page; when the answer could
        // not be written, the full text with context does.
        const auto reason = result ? error.full_text() : error.plain_text();
        send_text_to_page(label, message_with_payload(head, message_text(nlohmann::json(reason))));
    }
}

void AppCore::send_to_page(const std::string& label, const nlohmann::json& message) {
    send_text_to_page(label, message_text(message));
}

void AppCore::send_text_to_page(const std::string& label, const std::string& message) {
    // Delivery failures are logged at debug level and not reported to the sender.
    if (auto sent = backend->deliver_to_page(label, message); !sent) {
        logger()->debug("message to window {} dropped: {}", label, sent.error().full_text());
    }
}

// ---- events -------------------------------------------------------------------------------------------------

Result<void> AppCore::emit(const std::string& event, const nlohmann::json& payload) {
    // Strict serialisation: a payload that is not valid UTF-8 fails the emit instead of being
    // altered.
    auto text = strict_text(payload);
    if (!text) return failf("event {} payload cannot be written: {}", event, text.error().plain_text());
    return deliver_event(event, std::move(*text), payload);
}

Result<void> AppCore::emit(const std::string& event, const JsonText& payload) {
    // The text is checked once here; native listeners later parse it and pages receive it
    // unchanged.
    if (auto valid = check_json_text(payload.text); !valid) {
        return failf("event {} payload cannot be written: {}", event, valid.error().plain_text());
    }
    return deliver_event(event, payload.text, std::nullopt);
}

Result<void> AppCore::deliver_event(const std::string& event, std::string payload_text,
                                    std::optional<nlohmann::json> payload) {
    std::vector<EventCallback> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Callbacks are copied under the lock and called after it is released, synchronously on
        // the emitting thread.
        for (const auto& [id, listener] : native_listeners_) {
            if (listener.event == event) callbacks.push_back(listener.callback);
        }
    }
    if (!callbacks.empty()) {
        // Native listeners take a value; text was checked, so it parses.
        if (!payload) payload = nlohmann::json::parse(payload_text);
        for (const auto& callback : callbacks) callback(event, *payload);
    }

    auto self = shared_from_this();
    // Holding a shared pointer keeps the core alive until the posted delivery has run.
    auto deliver = [self, event, payload_text = std::move(payload_text)] {
        std::vector<std::pair<std::string, std::uint64_t>> targets;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& [label, record] : self->windows_) {
                for (const auto& [id, name] : record.listeners) {
                    if (name == event) targets.emplace_back(label, id);
                }
            }
        }
        for (const auto& [label, id] : targets) {
            const nlohmann::json head = {{"kind", "event"}, {"event", event}, {"id", id}};
            self->send_text_to_page(label, message_with_payload(head, payload_text));
        }
    };
    // Page delivery always happens on the main thread: directly when already there, otherwise
    // posted.
    if (is_main_thread()) {
        deliver();
    } else {
        post(std::move(deliver));  // no loop, no pages: nothing to deliver
    }
    // Success means the payload was valid, not that anyone received it.
    return {};
}

std::uint64_t AppCore::listen(const std::string& event, EventCallback callback) {
    std::lock_guard lock(mutex_);
    const auto id = next_listener_id_++;
    // The callback runs for every later emit of that exact event name until unlisten removes it;
    // unknown ids passed to unlisten are ignored.
    native_listeners_[id] = NativeListener{event, std::move(callback)};
    return id;
}

void AppCore::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    native_listeners_.erase(id);
}

// ---- loop, tray, exit ---------------------------------------------------------------------------------------

void AppCore::on_loop_started() {
    // If the hook fails, exiting_ is set before the loop is told to quit, so no exit or activation
    // handling starts; RunReady is never sent and run() returns the hook's error.
    if (setup_hook) {
        AppHandle app = handle();
        auto result = setup_hook(app);
        if (!result) {
            logger()->error("setup hook failed: {}", result.error().plain_text());
            setup_error_ = result.error();
            exiting_ = true;
            backend->quit_loop(1);
            return;
        }
    }
    // Later launches are listened for only after setup succeeded, so activation never reaches a
    // half-built application.
    listen_for_later_launches();
    RunEvent ready = RunReady{};
    run_event(ready);
}

void AppCore::listen_for_later_launches() {
    if (!instance_channel) return;
    // The channel keeps only a weak pointer, so it does not keep the core alive.
    std::weak_ptr<AppCore> weak = weak_from_this();
    auto listened = instance_channel->listen([weak] {
        auto core = weak.lock();
        if (!core) return;
        // A channel may call from its own thread; the handler runs on the main thread, and the launch that asked
        // is answered only once it has.
        (void)core->handle().run_on_main([core] {
            // Activations that arrive while exiting are ignored.
            if (core->exiting_) return;
            RunEvent activation = ActivationRequested{};
            core->run_event(activation);
        });
    });
    if (!listened) {
        logger()->warn("a later launch cannot reach this instance: {}", listened.error().full_text());
    }
}

void AppCore::on_tray_menu_event(const MenuEvent& event) {
    if (tray_menu_handler) tray_menu_handler(handle(), event);
}

void AppCore::on_tray_icon_event(const TrayIconEvent& event) {
    if (tray_icon_handler) tray_icon_handler(handle(), event);
}

void AppCore::on_platform_quit() {
    // The platform is already quitting: no ExitRequested is raised, so the exit cannot be refused,
    // and the code is 0.
    if (exiting_) return;
    finish_exit(0, false);
}

void AppCore::on_stop_signal() {
    if (exiting_) return;
    logger()->info("stop signal received — exiting");
    (void)request_exit(0, false);
}

bool AppCore::request_exit(std::optional<int> code, bool restart) {
    // An exit already under way counts as going ahead, without raising events again.
    if (exiting_) return true;
    RunEvent event = ExitRequested(code);
    run_event(event);
    if (std::get<ExitRequested>(event).exit_prevented()) return false;
    // No code means 0.
    finish_exit(code.value_or(0), restart);
    return true;
}

void AppCore::finish_exit(int code, bool restart) {
    // Set first, so windows destroyed during shutdown do not ask to exit again.
    exiting_ = true;
    RunEvent event = RunExit{};
    run_event(event);
    if (restart) {
        // Relaunch comes before the loop ends; a failure is only logged and the exit still
        // happens.
        if (auto relaunched = backend->relaunch(command_line); !relaunched) {
            logger()->error("restart failed: {}", relaunched.error().full_text());
        }
    }
    backend->quit_loop(code);
}

}  // namespace ostrel::framework::detail
