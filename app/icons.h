#pragma once
// The program's pictures, drawn in code so that no image plug-in is needed.

#include <QIcon>

// The program icon: a serial plug fanned out to three clients.
QIcon AppIcon();
// The two-state picture of "Run!": normal and disabled.
QIcon RunIcon();
