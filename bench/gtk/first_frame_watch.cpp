// Watches a display from outside for the first top-level window with a given title, and reports how long that
// window stood on screen blank: from its MapNotify to the first look at its pixels that finds them not all one
// colour. It reads the window's pixels as often as the X server answers (XGetImage, a few milliseconds on Xvfb),
// so the program under measurement is neither changed nor slowed; on Xvfb there is no compositor and no window
// manager, so a top-level window's pixels are what the screen shows.
//
//   bench_gtk_first_frame_watch TITLE [TIMEOUT_S]
//
// Prints "blank_ms N" (N: milliseconds from the map to the first non-blank look) and exits 0; exits 1 when no such
// window appeared or stayed blank past TIMEOUT_S (30 unless given). Start it before the program it watches.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

bool has_title(Display* display, Window window, const char* title) {
    XTextProperty property{};
    if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) return false;
    const bool same = std::strcmp(reinterpret_cast<const char*>(property.value), title) == 0;
    XFree(property.value);
    return same;
}

// Not all one colour: some pixel differs from the first. A window that has drawn only its background is blank.
bool non_blank(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    bool differs = false;
    for (int y = 0; y < attributes.height && !differs; y += 2) {
        for (int x = 0; x < attributes.width; x += 2) {
            if (XGetPixel(image, x, y) != first) {
                differs = true;
                break;
            }
        }
    }
    XDestroyImage(image);
    return differs;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;  // a window may go away between the event and the look at it
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TITLE [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const char* title = argv[1];
    const double timeout_ms = (argc > 2 ? std::atof(argv[2]) : 30.0) * 1e3;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    std::printf("watching\n");
    std::fflush(stdout);

    const double started = now_ms();
    Window watched = 0;
    double mapped_at = 0;
    while (watched == 0) {
        if (now_ms() - started > timeout_ms) return 1;
        XEvent event;
        if (XPending(display) == 0) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect &&
            has_title(display, event.xmap.window, title)) {
            watched = event.xmap.window;
            mapped_at = now_ms();
        }
    }
    while (!non_blank(display, watched)) {
        if (now_ms() - mapped_at > timeout_ms) return 1;
    }
    std::printf("blank_ms %.1f\n", now_ms() - mapped_at);
    XCloseDisplay(display);
    return 0;
}
