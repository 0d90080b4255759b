/*
 * Runs an async function body in a web view's main world with named string arguments and hands
 * back the awaited result as JSON text or an error. The callback travels as a heap-allocated
 * std::function through WebKit's user data, and on_finished takes ownership of it.
 */
#include "page_script.h"

namespace ostrel::framework::gtk {
namespace {

using ScriptDone = std::function<void(Result<std::string>)>;

void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking ownership first frees the callback on every path, the error path as well as success.
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        std::string message = error != nullptr ? error->message : "the script failed";
        g_clear_error(&error);
        (*done)(fail(message));
        return;
    }
    std::string json = "null";
    // An undefined result, or a value for which jsc_value_to_json gives nothing, is reported as
    // the text "null".
    if (!jsc_value_is_undefined(value)) {
        if (char* text = jsc_value_to_json(value, 0); text != nullptr) {
            json = text;
            g_free(text);
        }
    }
    g_object_unref(value);
    (*done)(std::move(json));
}

}  // namespace

void run_script_in_view(WebKitWebView* view, const std::string& body,
                        const std::map<std::string, std::string>& arguments, ScriptDone done) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : arguments) {
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    }
    // A null world: the page's own world, where the page API lives.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   on_finished, new ScriptDone(std::move(done)));
}

}  // namespace ostrel::framework::gtk
