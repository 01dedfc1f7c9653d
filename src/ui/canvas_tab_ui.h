#pragma once

#include "ui/print_order_tab_ui.h"

namespace ui {

// The canvas tab switches its modes with the print-order tabs' helper.
using CanvasTabUI = PrintOrderTabUI;

} // namespace ui
