// The galleries tab's order side: the information zone with its sync
// indicator, the order poll, the orders list and the print-run layout.

#include "ui/gallery_tab.h"

#include <QWidget>

namespace ui {

QWidget* GalleryTab::_build_info_zone()
{
    return new QWidget();
}

void GalleryTab::set_sync_status(const QString& status)
{
    (void)status;
}

void GalleryTab::_sync_all_galleries_orders() {}

void GalleryTab::_sync_current_gallery_orders() {}

void GalleryTab::_refresh_orders_ui() {}

void GalleryTab::_on_edit_in_indesign(const QString& name)
{
    (void)name;
}

} // namespace ui
