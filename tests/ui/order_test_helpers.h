#pragma once

// Helpers of the order dialog and flow tests.

#include <QApplication>
#include <QString>
#include <QWidget>

#include "ui/prompt.h"

// The visible top-level window of type T (a modal dialog in view), or null.
template <class T> T* find_top()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// A box as "kind|title|text", the form the tests compare.
inline QString box_line(const ui::prompt::BoxRequest& r)
{
    const char* kinds[] = {"information", "warning", "critical", "question"};
    return QString(kinds[static_cast<int>(r.kind)]) + "|" + r.title + "|" + r.text;
}
