#pragma once
// Everything a window is built from. The core fills a WindowSpec from the WindowBuilder and hands it to the
// backend on the main thread; the backend creates one native window holding one web view, both with the label.

#include <functional>
#include <optional>
#include <string>

#include "framework/geometry.h"

namespace ostrel::framework {

class Window;

// What a window loads: a page of the application's own origin (served from the embedded assets through the
// application's scheme) or an external URL. The kind also decides what the window may do later: only windows
// that show the application's own pages are served by the asset scheme, and navigation stays on the side of
// the kind it started with.
struct WindowUrl {
    enum class Kind { App, External };
    Kind kind = Kind::App;
    // App: a path of the application's origin, e.g. "splash.html" or "/"; External: an absolute URL.
    std::string value;

    static WindowUrl app(std::string path) { return {Kind::App, std::move(path)}; }
    static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct PageLoadEvent {
    enum class Stage { Started, Finished };
    Stage stage = Stage::Finished;
    std::string url;  // the web view's URL at that moment
};

using PageLoadHandler = std::function<void(Window& window, const PageLoadEvent& event)>;

struct WindowSpec {
    std::string label;
    WindowUrl url;
    // `resolved_url` is what the web view loads: the core resolves App paths against the application's origin.
    std::string resolved_url;
    std::string title;
    std::optional<LogicalSize> inner_size;  // none: the platform's default (800 x 600)
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalPosition> position;  // outer position of the frame; none and `center`: centred
    bool center = false;
    bool decorations = true;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool always_on_top = false;
    bool visible = true;
    bool focus = true;  // take the keyboard focus when shown
    bool fullscreen = false;
    // Runs on the main thread each time the web view starts or finishes loading a page.
    PageLoadHandler on_page_load;
};

}  // namespace ostrel::framework
