#pragma once
// Native facilities other than windows: message dialogs, desktop notifications and the tray icon with its menu.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/config.h"

namespace ostrel::framework {

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
    // Buttons: none gives a single "OK"; one label gives that single button; two give OK and cancel labels,
    // the first being the OK button.
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

struct Notification {
    std::string title;
    std::string body;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TraySpec {
    std::optional<std::string> id;  // none: the framework generates one
    std::optional<WindowIcon> icon;
    std::string tooltip;
    std::optional<std::string> title;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
};

struct MenuEvent {
    std::string id;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState button_state = ButtonState::Up;
};

}  // namespace ostrel::framework
