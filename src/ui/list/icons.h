// The icons of the main window: each command's icon from the desktop's icon theme where the
// theme has a fitting one, else the program's own drawing; and the program's icon (201).
#pragma once

#include <QIcon>
#include <QString>

// The resource number of the program's icon.
constexpr int kIdiProgramIcon = 201;

// The freedesktop theme name for a command's icon; empty when the theme has none for it.
QString CommandIconThemeName(int command);
// The resource path of the program's own drawing for a command; empty when there is none.
QString CommandIconResource(int command);
// The theme icon of the command, the own drawing when the theme lacks it.
QIcon CommandIcon(int command);
// The program's icon: a padlock over a drive.
QIcon ProgramIcon();
