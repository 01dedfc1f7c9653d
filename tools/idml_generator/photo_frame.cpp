/*
 * Builds the XML of a placed photo as plain text. The page builder first asks for the photo's size
 * and EXIF turn, then makes the image block from the link URI, the format name and a fit
 * transform, and last wraps that block in a Rectangle whose start tag comes from the template's
 * donor. Turning the frame lives in the Rectangle's ItemTransform alone, while its path stays an
 * upright w x h box starting at (0,0). Nothing is kept between calls here; the donor head is
 * remembered in the Template passed in.
 */
#include "idml_generator/photo_frame.h"

#include <cmath>
#include <numbers>

#include "core/file_ops.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/spread_page.h"
#include "idml_generator/xml_text.h"

namespace idml {

namespace fs = std::filesystem;

// The path is drawn from (0,0) to (w,h), so the matrix has to carry the box's own centre (w/2,
// h/2) to the centre wanted on the spread. The shift e, f is that target centre minus the turned
// local centre. For x=10, y=20, w=100, h=50 and 90 degrees, the centre is (60,45), the turned
// local centre is (-25,50), and the shift becomes (85,-5). Without a turn the shift is simply x
// and y.
std::string _rect_item_transform(double x, double y, double w, double h, std::optional<double> angle)
{
    const double theta = angle.value_or(0.0) * std::numbers::pi / 180.0;
    const double a = std::cos(theta);
    const double b = std::sin(theta);
    const double c = -std::sin(theta);
    const double d = std::cos(theta);
    const double cx = x + w / 2;
    const double cy = y + h / 2;
    const double lx = w / 2;
    const double ly = h / 2;
    const double e = cx - (a * lx + c * ly);
    const double f = cy - (b * lx + d * ly);
    return _fmt_num(a) + " " + _fmt_num(b) + " " + _fmt_num(c) + " " + _fmt_num(d) + " " + _fmt_num(e) + " " +
           _fmt_num(f);
}

namespace {

// Both direction handles lie on the anchor, which makes every segment straight. The order of the
// corners is the order of the outline, so callers list them around the shape and not crosswise.
std::string path_point_lines(std::initializer_list<Point> corners)
{
    std::string out;
    for (Point p : corners) {
        const std::string xy = _fmt_num(p.x) + " " + _fmt_num(p.y);
        out += "\t\t\t\t\t<PathPointType Anchor=\"" + xy + "\" LeftDirection=\"" + xy + "\" RightDirection=\"" + xy +
               "\" />\n";
    }
    return out;
}

} // namespace

std::string _rect_path_inner(double w, double h)
{
    return path_point_lines({{0, 0}, {0, h}, {w, h}, {w, 0}});
}

std::string closed_path_properties(std::initializer_list<Point> corners)
{
    // PathOpen is false, so the last corner joins the first and callers don't repeat the starting
    // point.
    return "\t\t\t<Properties>\n"
           "\t\t\t\t<PathGeometry>\n"
           "\t\t\t\t\t<GeometryPathType PathOpen=\"false\">\n"
           "\t\t\t\t\t\t<PathPointArray>\n" +
           path_point_lines(corners) +
           "\t\t\t\t\t\t</PathPointArray>\n"
           "\t\t\t\t\t</GeometryPathType>\n"
           "\t\t\t\t</PathGeometry>\n"
           "\t\t\t</Properties>\n";
}

// The donor head is one start tag ending in ">", and its attributes are overwritten one after
// another. Properties, text wrap and the image block then follow as children, so the image moves
// and turns with the frame. The result has no line end after "</Rectangle>", because the page
// builder puts the separators between items.
std::string _make_photo_frame_xml(Template& tpl, double x, double y, double w, double h, double frame_rot,
                                  std::string_view image_block, std::string_view frame_self)
{
    std::string head = _donor_rect_head(tpl);
    head = replace_attr(head, "Self", _xml_attr(frame_self));
    head = replace_attr(head, "ItemTransform", _rect_item_transform(x, y, w, h, frame_rot));
    head = replace_attr(head, "FillColor", "Swatch/None");
    // A donor without a StrokeColor gets one added: the closing ">" is taken off and written back
    // after the new attribute. This relies on ">" being the very last character of the head, with
    // no space after it.
    if (head.find("StrokeColor=") != std::string::npos) {
        head = replace_attr(head, "StrokeColor", "Swatch/None");
    } else if (!head.empty()) {
        head.pop_back();
        head += " StrokeColor=\"Swatch/None\">";
    }

    std::string out = head;
    out += closed_path_properties({{0, 0}, {0, h}, {w, h}, {w, 0}});
    out += "\t\t\t<TextWrapPreference Inverse=\"false\" ApplyToMasterPageOnly=\"false\" TextWrapSide=\"BothSides\" "
           "TextWrapMode=\"None\">\n"
           "\t\t\t\t<Properties>\n"
           "\t\t\t\t\t<TextWrapOffset Top=\"0\" Left=\"0\" Bottom=\"0\" Right=\"0\" />\n"
           "\t\t\t\t</Properties>\n"
           "\t\t\t\t<ContourOption ContourType=\"SameAsClipping\" IncludeInsideEdges=\"false\" "
           "ContourPathName=\"$ID/\" />\n"
           "\t\t\t</TextWrapPreference>\n";
    out += image_block;
    out += "\t\t</Rectangle>";
    return out;
}

// The width and height go into GraphicBounds, so they are the picture's size before any turn and
// must be in the same units the transform was computed for. The transform and format texts are
// inserted as given, without escaping, so callers pass only matrix numbers and a plain format
// name.
std::string _image_block(std::string_view image_self, std::string_view file_uri, double w, double h,
                         std::string_view transform, std::string_view fmt)
{
    const std::string img = _xml_attr(image_self);
    // The link id is derived from the image id, so a unique image id gives a unique link id:
    // "uF7_img" leads to "uF7_img_lnk".
    const std::string lnk = _xml_attr(std::string(image_self) + "_lnk");
    const std::string uri = _xml_attr(file_uri);
    const std::string f(fmt);
    std::string out;
    out.reserve(2400 + uri.size());
    out += "\r\n\t\t\t<Image Self=\"" + img +
           "\" Space=\"$ID/#Links_RGB\" ActualPpi=\"300 300\" EffectivePpi=\"300 300\" "
           "ImageRenderingIntent=\"UseColorSettings\" OverriddenPageItemProps=\"\" LocalDisplaySetting=\"Default\" "
           "ImageTypeName=\"$ID/" +
           f + "\" AppliedObjectStyle=\"ObjectStyle/$ID/[None]\" ItemTransform=\"" + std::string(transform) +
           "\" ParentInterfaceChangeCount=\"\" TargetInterfaceChangeCount=\"\" LastUpdatedInterfaceChangeCount=\"\" "
           "HorizontalLayoutConstraints=\"FlexibleDimension FixedDimension FlexibleDimension\" "
           "VerticalLayoutConstraints=\"FlexibleDimension FixedDimension FlexibleDimension\" "
           "GradientFillStart=\"0 0\" GradientFillLength=\"0\" GradientFillAngle=\"0\" "
           "GradientFillHiliteLength=\"0\" GradientFillHiliteAngle=\"0\" Visible=\"true\" Name=\"$ID/\">\r\n";
    out += "\t\t\t\t<Properties>\r\n"
           "\t\t\t\t\t<Profile type=\"string\">$ID/None</Profile>\r\n"
           "\t\t\t\t\t<GraphicBounds Left=\"0\" Top=\"0\" Right=\"" +
           _fmt_num(w) + "\" Bottom=\"" + _fmt_num(h) +
           "\" />\r\n"
           "\t\t\t\t</Properties>\r\n"
           "\t\t\t\t<TextWrapPreference Inverse=\"false\" ApplyToMasterPageOnly=\"false\" TextWrapSide=\"BothSides\" "
           "TextWrapMode=\"None\">\r\n"
           "\t\t\t\t\t<Properties>\r\n"
           "\t\t\t\t\t\t<TextWrapOffset Top=\"0\" Left=\"0\" Bottom=\"0\" Right=\"0\" />\r\n"
           "\t\t\t\t\t</Properties>\r\n"
           "\t\t\t\t\t<ContourOption ContourType=\"SameAsClipping\" IncludeInsideEdges=\"false\" "
           "ContourPathName=\"$ID/\" />\r\n"
           "\t\t\t\t</TextWrapPreference>\r\n";
    out += "\t\t\t\t<Link Self=\"" + lnk + "\" AssetURL=\"$ID/\" AssetID=\"$ID/\" RenditionData=\"Actual\" " +
           "LinkResourceURI=\"" + uri + "\" LinkResourceFormat=\"$ID/" + f +
           "\" StoredState=\"Normal\" LinkClassID=\"35906\" LinkClientID=\"257\" LinkResourceModified=\"false\" "
           "LinkObjectModified=\"false\" ShowInUI=\"true\" CanEmbed=\"true\" CanUnembed=\"true\" "
           "CanPackage=\"true\" ImportPolicy=\"NoAutoImport\" ExportPolicy=\"NoAutoExport\" />\r\n";
    out += "\t\t\t\t<ClippingPathSettings ClippingType=\"None\" InvertPath=\"false\" IncludeInsideEdges=\"false\" "
           "RestrictToFrame=\"false\" UseHighResolutionImage=\"true\" Threshold=\"25\" Tolerance=\"2\" "
           "InsetFrame=\"0\" AppliedPathName=\"$ID/\" Index=\"-1\" />\r\n"
           "\t\t\t\t<ImageIOPreference ApplyPhotoshopClippingPath=\"true\" AllowAutoEmbedding=\"true\" "
           "AlphaChannelName=\"$ID/\" />\r\n"
           "\t\t\t</Image>";
    return out;
}

// Encoding works on the UTF-8 bytes and not on characters, so "é" becomes "%C3%A9", a space "%20"
// and a literal percent sign "%25". The path "/photos/a b.jpg" gives "file:/photos/a%20b.jpg".
std::string _file_uri_to_indesign(const fs::path& path)
{
    std::string text = core::files::to_utf8(fs::weakly_canonical(fs::absolute(path)));
    // Separators are unified before encoding, since a backslash isn't among the kept characters
    // and would come out as "%5C".
    for (char& ch : text)
        if (ch == '\\')
            ch = '/';
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file:";
    out.reserve(5 + text.size() * 3);
    for (char ch : text) {
        // The cast keeps bytes above 127 positive; with a signed char the shift below could give a
        // negative index into HEX.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-' || c == '~' || c == '/' || c == ':';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::string _cover_image_format(const fs::path& path)
{
    return unicode_lower(path_suffix(path)) == ".png" ? "PNG" : "JPEG";
}

// The mirrored orientations 2, 4, 5 and 7 give no turn. Callers test for 90 and 270 to know that
// width and height trade places.
int exif_turn(std::uint32_t orientation)
{
    switch (orientation) {
    case 6:
        return 90;
    case 8:
        return 270;
    case 3:
        return 180;
    default:
        return 0;
    }
}

// A size that could not be read stays empty, and the caller must test it before use. For other
// suffixes the orientation stays 1 even when the header reports one, so a PNG is not turned.
PhotoInfo photo_info(const fs::path& path)
{
    PhotoHeader header = read_photo_header(path);
    PhotoInfo info;
    info.size = header.size;
    const std::string suffix = unicode_lower(path_suffix(path));
    if ((suffix == ".jpg" || suffix == ".jpeg") && header.orientation && *header.orientation != 0)
        info.orientation = *header.orientation;
    return info;
}

} // namespace idml
