// The application icon, drawn at run time so that no binary is committed.
#pragma once

#include <QIcon>

QIcon velmoraIcon();
