/*
 * Shows start-up progress in a small fixed-size window: an optional logo on top, a percentage bar
 * and a status line below. The constructor builds and places everything but does not show the
 * window. After that the caller drives it through step(), which updates the bar and the text and
 * then runs the event loop once, since the GUI thread is busy with other work between the calls.
 */
#include "gui/splash.h"

#include <algorithm>

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include "gui/window_helpers.h"

namespace kvr::gui {

StartupSplash::StartupSplash(const QString& logo_path, const QString& version)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_version(version)
{
    setObjectName(QStringLiteral("startup_splash"));
    // A QWidget subclass does not paint a style sheet background by itself; without this attribute
    // the colour and border of the splash would be missing.
    setAttribute(Qt::WA_StyledBackground);
    setFixedSize(520, 356);
    setStyleSheet(QStringLiteral(
        "#startup_splash { background: #102a43; border: 1px solid #1b75bc; }"
        "#startup_splash QWidget { background: #102a43; }"
        "QProgressBar { background: #0d2137; border: 1px solid #24405f; border-radius: 8px; "
        "color: #e6edf5; font-size: 10px; text-align: center; }"
        "QProgressBar::chunk { background: #2e9fde; border-radius: 7px; }"
        "QLabel#splash_status { color: #9fb3c8; font-size: 11px; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);

    QPixmap logo;
    if (!logo_path.isEmpty())
        logo.load(logo_path);
    if (!logo.isNull()) {
        auto* image = new QLabel(this);
        // The window is 520 wide and the layout keeps 1 pixel free on each side for the border,
        // which leaves 518 for the picture.
        image->setPixmap(logo.scaledToWidth(518, Qt::SmoothTransformation));
        image->setAlignment(Qt::AlignCenter);
        layout->addWidget(image);
    }
    // Takes up the spare height, so the strip stays at the bottom with or without a logo.
    layout->addStretch(1);

    auto* strip = new QWidget(this);
    auto* strip_layout = new QVBoxLayout(strip);
    strip_layout->setContentsMargins(34, 6, 34, 16);
    strip_layout->setSpacing(8);
    m_bar = new QProgressBar(strip);
    m_bar->setRange(0, 100);
    m_bar->setFixedHeight(16);
    m_bar->setFormat(QStringLiteral("%p%"));
    m_bar->setAlignment(Qt::AlignCenter);
    m_bar->setValue(0);
    m_status = new QLabel(QStringLiteral("Starting…   ·   v") + m_version,
                          strip);
    m_status->setObjectName(QStringLiteral("splash_status"));
    m_status->setAlignment(Qt::AlignCenter);
    strip_layout->addWidget(m_bar);
    strip_layout->addWidget(m_status);
    layout->addWidget(strip);

    if (QScreen* screen = screen_under_pointer()) {
        // Adding left() and top() matters on a second screen, whose area does not start at 0. On
        // an area 1920 wide starting at 1920, x becomes 1920 + (1920 - 520) / 2 = 2620.
        const QRect area = screen->availableGeometry();
        move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
    }
}

void StartupSplash::step(int percent, const QString& text)
{
    m_bar->setValue(std::clamp(percent, 0, 100));
    if (!text.isEmpty())
        m_status->setText(text + QStringLiteral("   ·   v") + m_version);
    // Runs whatever is queued, not just the repaint, so slots and timers may fire inside this
    // call; the caller's state must allow for that.
    QCoreApplication::processEvents();
}

int StartupSplash::percent() const { return m_bar->value(); }
QString StartupSplash::status_text() const { return m_status->text(); }

}  // namespace kvr::gui
