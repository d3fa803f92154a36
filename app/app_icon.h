// The program's icon, drawn for it in every size the desktop asks for.
#pragma once

#include <QIcon>

QIcon applicationIcon();
