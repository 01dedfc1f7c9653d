#pragma once

#include <QHash>
#include <QSize>
#include <QTabBar>
#include <QTabWidget>

namespace ui {

// The main window's tab bar. Qt measures every tab again at each layout of
// the bar (a few dozen times before the first frame), shaping its title each
// time; colour-emoji glyphs are decoded again from their PNG at every such
// measurement. This bar keeps each measured size by what it depends on: the
// title, the font, the style and the tab's place and state. The sheet's hover
// and pressed looks change no tab's size, so they are not part of it.
// Interface thread only.
class PageTabBar final : public QTabBar {
public:
    explicit PageTabBar(QWidget* parent = nullptr) : QTabBar(parent) {}

protected:
    QSize tabSizeHint(int index) const override;
    void changeEvent(QEvent* event) override;

private:
    mutable QHash<QString, QSize> _sizes;
};

// A tab widget with a PageTabBar.
class PageTabs final : public QTabWidget {
public:
    explicit PageTabs(QWidget* parent = nullptr) : QTabWidget(parent) { setTabBar(new PageTabBar(this)); }
};

} // namespace ui
