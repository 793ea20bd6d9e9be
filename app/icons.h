#pragma once
// The program's pictures, drawn in code so that no image plug-in is needed.

#include <QIcon>
#include <array>

namespace quillan {

// Every size the program icon is drawn at; the icon theme gets one file each.
constexpr std::array<int, 8> AppIconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// The program icon: a serial plug fanned out to three clients.
QIcon AppIcon();
// The two-state picture of "Run!": normal and disabled.
QIcon RunIcon();

}  // namespace quillan
