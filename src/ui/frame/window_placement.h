// The main window's placement as the settings keep it: its stored encoding ("Window
// Placement", 44 bytes), the placement of a window as it stands, and its application to a
// window. The window reads it when it is created and writes it when it closes.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <optional>

class QWidget;

// The window placement as its stored value holds it: 44 bytes, eleven little-endian 32-bit
// fields (length, flags, show command, minimized position, maximized position, normal
// rectangle). The normal rectangle is the window's geometry without its frame.
struct WindowPlacement {
    static constexpr size_t kSize = 44;
    static constexpr uint32_t kShowNormal = 1;
    static constexpr uint32_t kShowMinimized = 2;
    static constexpr uint32_t kShowMaximized = 3;
    static constexpr uint32_t kRestoreToMaximized = 2;  // flag

    uint32_t length = kSize;
    uint32_t flags = 0;
    uint32_t showCmd = kShowNormal;
    int32_t minX = -1, minY = -1;
    int32_t maxX = -1, maxY = -1;
    int32_t left = 0, top = 0, right = 0, bottom = 0;

    QByteArray Encode() const;
    // The placement of a stored value; none unless it is exactly 44 bytes long.
    static std::optional<WindowPlacement> Decode(const QByteArray& bytes);
};

// The settings value that holds the placement.
constexpr const char* kWindowPlacementValue = "Window Placement";

// The placement of window as it stands: its normal rectangle (also while it is maximized
// or minimized) and whether it is maximized or minimized.
WindowPlacement PlacementOf(const QWidget& window);
// Gives window the placement: the rectangle unless it lies on no screen (a monitor that is
// gone), then maximized or not; a window closed while minimized comes back as it was before.
void ApplyPlacement(QWidget& window, const WindowPlacement& placement);

// Writes the placement of window into the settings.
void SaveWindowPlacement(const QWidget& window);
// Applies the stored placement to window when there is one of 44 bytes; true when applied.
bool RestoreWindowPlacement(QWidget& window);
