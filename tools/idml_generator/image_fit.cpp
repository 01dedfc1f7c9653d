/*
 * Turns frame and photo measurements into the six-number matrix that centres the photo on the
 * frame and scales it until the frame is covered. _fit_transform takes the frame's turn from its
 * options or reads it from the head with _frame_rotation, while the path origin that _frame_origin
 * measures has to come in through the options. Unusable attribute text gives zeros, whereas the
 * text form of _norm_angle throws.
 */
#include "idml_generator/image_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace idml {
namespace {

double radians(double deg)
{
    return deg * std::numbers::pi / 180.0;
}

} // namespace

FitTransform _fit_transform(double frame_w, double frame_h, std::optional<double> img_w, std::optional<double> img_h,
                            std::string_view frame_head, const FitOptions& o)
{
    const double iw = img_w && *img_w != 0 ? *img_w : 1.0;
    const double ih = img_h && *img_h != 0 ? *img_h : 1.0;
    if (frame_w <= 0)
        frame_w = iw;
    if (frame_h <= 0)
        frame_h = ih;
    const double frame_rot = o.frame_rot ? *o.frame_rot : _frame_rotation(frame_head);

    const double sx = frame_w / iw;
    const double sy = frame_h / ih;
    const double zoom = o.photo_scale != 0 ? o.photo_scale : 1.0;
    // The larger ratio covers both sides and lets the photo overhang: a 200 by 100 frame and a 400
    // by 100 photo have ratios 0.5 and 1, so s is 1 and 200 points stick out in width.
    const double s = std::max(sx, sy) * zoom;
    const double gw = iw * s;
    const double gh = ih * s;
    const double pan_x = o.pan_pct_x / 100.0 * gw;
    const double pan_y = o.pan_pct_y / 100.0 * gh;

    const auto quarter = static_cast<long long>(o.exif_rotation);
    const bool swapped = quarter == 90 || quarter == 270;
    const double raw_w = swapped ? ih : iw;
    const double raw_h = swapped ? iw : ih;

    const double angle = o.exif_rotation + o.photo_rotation - frame_rot;
    const double cs = std::cos(radians(angle));
    const double sn = std::sin(radians(angle));
    const double a = s * cs;
    const double b = s * sn;
    const double c = (-s) * sn;
    const double d = s * cs;

    const double cx = (o.origin_x + frame_w / 2.0) + pan_x;
    const double cy = (o.origin_y + frame_h / 2.0) + pan_y;
    const double hw = raw_w / 2.0;
    const double hh = raw_h / 2.0;
    // The matrix acts on the stored pixels, so it is their centre that must land on (cx, cy). With
    // a 100 by 100 frame at (0, 0) and a 300 by 400 photo stored as 400 by 300 and turned by 90, s
    // is 1/3 and (tx, ty) is (100, -16.67).
    const double tx = cx - (a * hw + c * hh);
    const double ty = cy - (b * hw + d * hh);

    FitTransform out;
    out.transform = _fmt_num(a) + " " + _fmt_num(b) + " " + _fmt_num(c) + " " + _fmt_num(d) + " " + _fmt_num(tx) + " " +
                    _fmt_num(ty);
    out.graphic_w = gw;
    out.graphic_h = gh;
    return out;
}

double _frame_rotation(std::string_view frame_head)
{
    auto attr = find_attr(frame_head, "ItemTransform");
    if (!attr)
        return 0.0;
    auto m = _floats(attr->value);
    if (!m || m->size() != 6)
        return 0.0;
    const double a = (*m)[0];
    const double b = (*m)[1];
    if (std::abs(a) < 1e-12 && std::abs(b) < 1e-12)
        return 0.0;
    return _norm_angle(std::atan2(b, a) * 180.0 / std::numbers::pi);
}

double _norm_angle(double deg)
{
    // fmod keeps the sign of its argument, so negatives are lifted first: -270 gives 90, 270 gives
    // -90 and -180 gives 180.
    double a = std::fmod(deg, 360.0);
    if (a < 0)
        a += 360.0;
    if (a > 180.0)
        a -= 360.0;
    if (std::abs(a) < 1e-9)
        a = 0.0;
    return a;
}

double _norm_angle(std::string_view deg)
{
    auto v = parse_number(strip_unicode_space(deg));
    if (!v)
        throw std::invalid_argument("угол не число: «" + std::string(deg) + "»");
    return _norm_angle(*v);
}

Point _frame_origin(std::string_view inner)
{
    // Every Anchor="..." with a value, whatever precedes the name.
    bool any = false;
    Point out;
    std::size_t pos = 0;
    while (auto m = find_attr(inner, "Anchor", pos, true, false)) {
        auto xy = _floats(m->value);
        if (xy && xy->size() == 2) {
            // The first usable anchor replaces the default zeros, which would otherwise win over
            // positive coordinates.
            out.x = any ? std::min(out.x, (*xy)[0]) : (*xy)[0];
            out.y = any ? std::min(out.y, (*xy)[1]) : (*xy)[1];
            any = true;
        }
        pos = m->end;
    }
    return any ? out : Point{};
}

} // namespace idml
