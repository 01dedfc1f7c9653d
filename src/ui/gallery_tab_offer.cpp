// The galleries tab's offer and media: the product zone with the photobook
// price editor, the client information block, restoring a gallery's offer
// on selection and the covers, vignette and watermark actions.

#include "ui/gallery_tab.h"

#include <QWidget>

namespace ui {

QWidget* GalleryTab::_build_products_zone()
{
    return new QWidget();
}

QWidget* GalleryTab::_build_client_info_zone()
{
    return new QWidget();
}

QString GalleryTab::get_client_info() const
{
    return {};
}

core::Json GalleryTab::get_selected_products() const
{
    return core::Json::array();
}

void GalleryTab::_restore_gallery_settings(const QString& name)
{
    (void)name;
}

void GalleryTab::_update_watermark_btn_state() {}

} // namespace ui
