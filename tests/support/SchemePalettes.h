#pragma once

// The colour schemes screens are rendered and checked under: complete light
// and dark palettes (every colour group and role, disabled colours included),
// as a desktop theme hands them to the application, and the setting up of
// Qt's Fusion style with one of them or with the desktop's own theme.

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace vexlo::test {

enum class Scheme { light, dark, desktop };

inline QString schemeName(Scheme scheme) {
    switch (scheme) {
    case Scheme::light:
        return QStringLiteral("light");
    case Scheme::dark:
        return QStringLiteral("dark");
    case Scheme::desktop:
        return QStringLiteral("desktop");
    }
    return {};
}

// Sets one role in the active and inactive groups and another colour in the
// disabled group.
inline void setRole(QPalette &p, QPalette::ColorRole role, const QColor &normal, const QColor &disabled) {
    p.setColor(QPalette::Active, role, normal);
    p.setColor(QPalette::Inactive, role, normal);
    p.setColor(QPalette::Disabled, role, disabled);
}

inline QPalette fullLightPalette() {
    QPalette p;
    setRole(p, QPalette::Window, QColor(0xef, 0xef, 0xf0), QColor(0xef, 0xef, 0xf0));
    setRole(p, QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f), QColor(0x9a, 0x9a, 0x9e));
    setRole(p, QPalette::Base, Qt::white, QColor(0xf5, 0xf5, 0xf6));
    setRole(p, QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf7), QColor(0xf5, 0xf5, 0xf7));
    setRole(p, QPalette::ToolTipBase, QColor(0xff, 0xff, 0xf4), QColor(0xff, 0xff, 0xf4));
    setRole(p, QPalette::ToolTipText, Qt::black, QColor(0x8a, 0x8a, 0x8a));
    setRole(p, QPalette::PlaceholderText, QColor(0x74, 0x74, 0x78), QColor(0xa8, 0xa8, 0xac));
    setRole(p, QPalette::Text, QColor(0x1d, 0x1d, 0x1f), QColor(0x9a, 0x9a, 0x9e));
    setRole(p, QPalette::Button, QColor(0xf6, 0xf6, 0xf7), QColor(0xee, 0xee, 0xef));
    setRole(p, QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f), QColor(0x9a, 0x9a, 0x9e));
    setRole(p, QPalette::BrightText, Qt::white, Qt::white);
    setRole(p, QPalette::Light, Qt::white, Qt::white);
    setRole(p, QPalette::Midlight, QColor(0xe3, 0xe3, 0xe5), QColor(0xe3, 0xe3, 0xe5));
    setRole(p, QPalette::Mid, QColor(0xb8, 0xb8, 0xbc), QColor(0xc8, 0xc8, 0xcc));
    setRole(p, QPalette::Dark, QColor(0x9c, 0x9c, 0xa0), QColor(0xb0, 0xb0, 0xb4));
    setRole(p, QPalette::Shadow, QColor(0x76, 0x76, 0x78), QColor(0x9a, 0x9a, 0x9c));
    setRole(p, QPalette::Highlight, QColor(0x1e, 0x66, 0xd0), QColor(0xb8, 0xc8, 0xe0));
    setRole(p, QPalette::HighlightedText, Qt::white, Qt::white);
    setRole(p, QPalette::Link, QColor(0x1e, 0x66, 0xd0), QColor(0x8a, 0xa8, 0xd8));
    setRole(p, QPalette::LinkVisited, QColor(0x6b, 0x3f, 0xa8), QColor(0xa8, 0x98, 0xc8));
    return p;
}

inline QPalette fullDarkPalette() {
    QPalette p;
    setRole(p, QPalette::Window, QColor(0x2a, 0x2a, 0x2d), QColor(0x2a, 0x2a, 0x2d));
    setRole(p, QPalette::WindowText, QColor(0xec, 0xec, 0xee), QColor(0x7c, 0x7c, 0x82));
    setRole(p, QPalette::Base, QColor(0x1e, 0x1e, 0x21), QColor(0x26, 0x26, 0x29));
    setRole(p, QPalette::AlternateBase, QColor(0x32, 0x32, 0x36), QColor(0x32, 0x32, 0x36));
    setRole(p, QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3e), QColor(0x3a, 0x3a, 0x3e));
    setRole(p, QPalette::ToolTipText, QColor(0xec, 0xec, 0xee), QColor(0x7c, 0x7c, 0x82));
    setRole(p, QPalette::PlaceholderText, QColor(0x98, 0x98, 0x9e), QColor(0x6a, 0x6a, 0x70));
    setRole(p, QPalette::Text, QColor(0xec, 0xec, 0xee), QColor(0x7c, 0x7c, 0x82));
    setRole(p, QPalette::Button, QColor(0x3a, 0x3a, 0x3e), QColor(0x31, 0x31, 0x34));
    setRole(p, QPalette::ButtonText, QColor(0xec, 0xec, 0xee), QColor(0x7c, 0x7c, 0x82));
    setRole(p, QPalette::BrightText, Qt::white, Qt::white);
    setRole(p, QPalette::Light, QColor(0x4a, 0x4a, 0x4f), QColor(0x40, 0x40, 0x44));
    setRole(p, QPalette::Midlight, QColor(0x42, 0x42, 0x46), QColor(0x3a, 0x3a, 0x3e));
    setRole(p, QPalette::Mid, QColor(0x2f, 0x2f, 0x33), QColor(0x2f, 0x2f, 0x33));
    setRole(p, QPalette::Dark, QColor(0x1a, 0x1a, 0x1c), QColor(0x1a, 0x1a, 0x1c));
    setRole(p, QPalette::Shadow, QColor(0x0c, 0x0c, 0x0e), QColor(0x0c, 0x0c, 0x0e));
    setRole(p, QPalette::Highlight, QColor(0x35, 0x84, 0xe4), QColor(0x3a, 0x4a, 0x60));
    setRole(p, QPalette::HighlightedText, Qt::white, QColor(0xa0, 0xa0, 0xa6));
    setRole(p, QPalette::Link, QColor(0x6c, 0xb0, 0xff), QColor(0x5a, 0x78, 0x9c));
    setRole(p, QPalette::LinkVisited, QColor(0xb8, 0x94, 0xf0), QColor(0x7a, 0x6c, 0x94));
    return p;
}

// Qt's Fusion style under the light or the dark palette; for the desktop
// scheme, the style and palette the application picks up by itself.
inline void applyScheme(Scheme scheme) {
    static const QString desktopStyle = QApplication::style()->name();
    static const QPalette desktopPalette = QApplication::palette();
    if (scheme == Scheme::desktop) {
        QApplication::setStyle(QStyleFactory::create(desktopStyle));
        QApplication::setPalette(desktopPalette);
        return;
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(scheme == Scheme::dark ? fullDarkPalette() : fullLightPalette());
}

// The most saturated opaque pixel of an image: the colour a tinted symbol is
// drawn in, away from its anti-aliased edges.
inline QColor inkOf(const QImage &image) {
    QColor best;
    int bestChroma = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int chroma = qMax(c.red(), qMax(c.green(), c.blue())) - qMin(c.red(), qMin(c.green(), c.blue()));
            if (c.alpha() == 255 && chroma > bestChroma) {
                bestChroma = chroma;
                best = c;
            }
        }
    return best;
}

// Two colours that differ by at most `tolerance` in each channel.
inline bool nearColor(const QColor &a, const QColor &b, int tolerance = 14) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace vexlo::test
