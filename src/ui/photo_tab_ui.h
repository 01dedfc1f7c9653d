#pragma once

#include "ui/print_order_tab_ui.h"

namespace ui {

// The photo print tab switches its modes with the print-order tabs' helper.
using PhotoTabUI = PrintOrderTabUI;

} // namespace ui
