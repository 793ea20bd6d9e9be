#pragma once
// Colours from the palette's roles only, with disabled texts kept readable.
// A running session disables the settings; on a dark palette the theme's
// disabled text is often grey on dark grey. The disabled texts are moved
// towards the active text, still from the palette's own colours, until they
// stand out from the faces they are drawn on by at least MinDisabledContrast.

#include <QColor>
#include <QPalette>

namespace quillan {

inline constexpr double MinDisabledContrast = 4.5;

// The contrast ratio of two colours (1 to 21), from their relative luminance.
double ContrastRatio(const QColor& A, const QColor& B);

// Palette with its disabled WindowText, ButtonText and Text replaced where
// they fall short of MinDisabledContrast against the disabled faces they
// are drawn on (Window, Midlight and Button; Button and Light; Base and
// Window): by a mix of the active text and the face, as much of the face as
// the contrast allows (the closest mix where none reaches it). Disabled
// texts that already contrast enough stay as they are.
QPalette ReadableDisabledTexts(QPalette Palette);

}  // namespace quillan
