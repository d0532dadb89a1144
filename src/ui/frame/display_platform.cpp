#include "ui/frame/display_platform.h"

#include <cstdlib>

namespace {

bool IsSet(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> ChosenQpaPlatform(const char* qpaPlatform, const char* display,
                                             const char* waylandDisplay) {
    if (IsSet(qpaPlatform)) return std::nullopt;
    if (IsSet(display)) return std::string(IsSet(waylandDisplay) ? "xcb;wayland" : "xcb");
    if (IsSet(waylandDisplay)) return std::string("wayland");
    return std::nullopt;
}

void ChooseQpaPlatform() {
    const std::optional<std::string> platform = ChosenQpaPlatform(
        std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
    if (platform) setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
}

std::string WaylandLimitsNote(const std::string& platformName) {
    if (platformName != "wayland") return {};
    return "vevarari: no X server, so the window runs natively on Wayland: the window of an "
           "opened file is not brought to the front, and the desktop decides whether this "
           "window comes forward on a second start.\n";
}
