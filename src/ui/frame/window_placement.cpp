#include "ui/frame/window_placement.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSettings>
#include <QVariant>
#include <QWidget>
#include <QtEndian>

#include "app/app_module.h"

namespace {

QSettings OpenSettings() {
    return QSettings(QString::fromUtf8(ZkCiAppModule::kSettingsOrganization),
                     QString::fromUtf8(ZkCiAppModule::kSettingsApplication));
}

}  // namespace

QByteArray WindowPlacement::Encode() const {
    const uint32_t fields[11] = {length,
                                 flags,
                                 showCmd,
                                 static_cast<uint32_t>(minX),
                                 static_cast<uint32_t>(minY),
                                 static_cast<uint32_t>(maxX),
                                 static_cast<uint32_t>(maxY),
                                 static_cast<uint32_t>(left),
                                 static_cast<uint32_t>(top),
                                 static_cast<uint32_t>(right),
                                 static_cast<uint32_t>(bottom)};
    QByteArray bytes(static_cast<int>(kSize), '\0');
    for (int i = 0; i < 11; ++i) qToLittleEndian<uint32_t>(fields[i], bytes.data() + 4 * i);
    return bytes;
}

std::optional<WindowPlacement> WindowPlacement::Decode(const QByteArray& bytes) {
    if (bytes.size() != static_cast<qsizetype>(kSize)) return std::nullopt;
    uint32_t f[11];
    for (int i = 0; i < 11; ++i) f[i] = qFromLittleEndian<uint32_t>(bytes.constData() + 4 * i);
    WindowPlacement p;
    p.length = f[0];
    p.flags = f[1];
    p.showCmd = f[2];
    p.minX = static_cast<int32_t>(f[3]);
    p.minY = static_cast<int32_t>(f[4]);
    p.maxX = static_cast<int32_t>(f[5]);
    p.maxY = static_cast<int32_t>(f[6]);
    p.left = static_cast<int32_t>(f[7]);
    p.top = static_cast<int32_t>(f[8]);
    p.right = static_cast<int32_t>(f[9]);
    p.bottom = static_cast<int32_t>(f[10]);
    return p;
}

WindowPlacement PlacementOf(const QWidget& window) {
    WindowPlacement placement;
    // Maximized, minimized or full screen: the rectangle it returns to.
    const bool notNormal = window.isMaximized() || window.isMinimized() || window.isFullScreen();
    const QRect normal = notNormal && window.normalGeometry().isValid() ? window.normalGeometry()
                                                                        : window.geometry();
    placement.left = normal.left();
    placement.top = normal.top();
    placement.right = normal.left() + normal.width();
    placement.bottom = normal.top() + normal.height();
    if (window.isMinimized()) {
        placement.showCmd = WindowPlacement::kShowMinimized;
        if (window.windowState() & Qt::WindowMaximized)
            placement.flags = WindowPlacement::kRestoreToMaximized;
    } else if (window.isMaximized()) {
        placement.showCmd = WindowPlacement::kShowMaximized;
    }
    return placement;
}

void ApplyPlacement(QWidget& window, const WindowPlacement& placement) {
    const QRect rect(placement.left, placement.top, placement.right - placement.left,
                     placement.bottom - placement.top);
    if (rect.width() > 0 && rect.height() > 0) {
        // A rectangle on no screen (a monitor that is gone) keeps the window where it is.
        bool onScreen = QGuiApplication::screens().isEmpty();
        for (const QScreen* screen : QGuiApplication::screens()) {
            if (screen->availableVirtualGeometry().intersects(rect)) onScreen = true;
        }
        if (onScreen) window.setGeometry(rect);
    }
    // A window closed while minimized comes back as it was before (never minimized).
    const bool maximized = placement.showCmd == WindowPlacement::kShowMaximized ||
                           (placement.showCmd == WindowPlacement::kShowMinimized &&
                            (placement.flags & WindowPlacement::kRestoreToMaximized) != 0);
    window.setWindowState(maximized ? Qt::WindowMaximized : Qt::WindowNoState);
}

void SaveWindowPlacement(const QWidget& window) {
    QSettings settings = OpenSettings();
    settings.setValue(QString::fromUtf8(kWindowPlacementValue), PlacementOf(window).Encode());
    settings.sync();
}

bool RestoreWindowPlacement(QWidget& window) {
    const QVariant value = OpenSettings().value(QString::fromUtf8(kWindowPlacementValue));
    if (!value.isValid()) return false;
    const std::optional<WindowPlacement> placement = WindowPlacement::Decode(value.toByteArray());
    if (!placement) return false;
    ApplyPlacement(window, *placement);
    return true;
}
