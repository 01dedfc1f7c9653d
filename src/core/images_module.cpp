// The loadable part of the image layer: the libvips wrapper (images.cpp,
// built into this part alone) behind one exported table.
#include "core/images.h"
#include "core/images_table.h"

extern "C" __attribute__((visibility("default"))) const core::images::detail::Table* lumivast_images_table()
{
    namespace im = core::images;
    static const im::detail::Table table{&im::vector_code_enabled, &im::fit_size,   &im::thumbnail_file,
                                         &im::file_size,           &im::decode_rgb, &im::decode_rgb_file,
                                         &im::encode_jpeg};
    return &table;
}
