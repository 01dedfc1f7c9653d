/*
 * Turns the text records of a draft page into IDML text frames and their stories.
 * _build_text_frames drives the work: for each usable record it converts a percentage box to
 * points, clamps it to the page, takes the next number from the shared BuildStats and settles the
 * style. The story goes into stats.stories and the frame into the returned string, so a caller
 * needs both. They are tied together only by the story id, which must be the same in the frame's
 * ParentStory and the story's Self. One BuildStats has to serve the whole package, or ids would
 * repeat.
 */
#include "idml_generator/text_frames.h"

#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>

#include "core/values.h"
#include "idml_generator/draft_values.h"
#include "idml_generator/photo_frame.h"
#include "idml_generator/warnings.h"
#include "idml_generator/xml_text.h"

namespace idml {
namespace {

// min and max as the clamps use them: the second operand only when it is
// strictly less (greater), so a NaN second operand leaves the first.
double lesser(double a, double b)
{
    return b < a ? b : a;
}
double greater(double a, double b)
{
    return b > a ? b : a;
}

// The result points into TEXT_FONTS itself and is null for a family that is not listed there.
const std::vector<std::string>* styles_of(const std::string& family)
{
    for (const auto& [name, styles] : TEXT_FONTS)
        if (name == family)
            return &styles;
    return nullptr;
}

// "Color/" and then one or more letters or digits of any script, "_", space,
// "=", ",", "." or "-", to the end of the text.
bool is_safe_color(const std::string& color)
{
    static constexpr std::string_view prefix = "Color/";
    if (!std::string_view(color).starts_with(prefix) || color.size() == prefix.size())
        return false;
    const QString rest = QString::fromUtf8(color.data() + prefix.size(), static_cast<qsizetype>(color.size() - 6));
    // fromUtf8 replaces malformed input instead of failing, so the text is encoded back and the
    // lengths compared: a single stray byte returns as the three bytes of U+FFFD.
    if (rest.toUtf8().size() != static_cast<qsizetype>(color.size() - prefix.size()))
        return false; // not valid UTF-8
    // Whole code points are tested, so a letter outside the basic plane is not judged by its
    // surrogate halves.
    for (char32_t cp : rest.toUcs4()) {
        if (cp < 0x80) {
            const char c = static_cast<char>(cp);
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == ' ' || c == '=' || c == ',' || c == '.' || c == '-';
            if (!ok)
                return false;
        } else if (!QChar::isLetterOrNumber(cp)) {
            return false;
        }
    }
    return true;
}

// A value of another type, such as a number, is not converted; it gives the fallback.
std::string text_of(const Json& t, const char* key, const char* fallback)
{
    const Json& v = core::values::member(t, key);
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

} // namespace

TextStyle _text_style(const Json& t)
{
    TextStyle s;
    s.font = text_of(t, "font", "Myriad Pro");
    const std::vector<std::string>* styles = styles_of(s.font);
    if (!styles) {
        s.font = "Myriad Pro";
        // Myriad Pro has to stay in TEXT_FONTS, because the pointer is used below without another
        // null check.
        styles = styles_of(s.font);
    }
    s.fontStyle = text_of(t, "fontStyle", "Regular");
    // The first style of each family serves as its default, so no style list may be empty.
    if (std::find(styles->begin(), styles->end(), s.fontStyle) == styles->end())
        s.fontStyle = styles->front();
    s.size = draft_number(core::values::member(t, "size"), 12).value_or(12);
    // Keeps the size within 4 to 200: 2 becomes 4 and 500 becomes 200. The bounds stand first in
    // the calls, so a NaN would end as 200 and not reach the XML.
    s.size = greater(4, lesser(200, s.size));
    s.color = text_of(t, "color", "Color/Black");
    if (!is_safe_color(s.color))
        s.color = "Color/Black";
    const std::string align = text_of(t, "align", "left");
    s.just = "LeftAlign";
    // An alignment word that is not in the table leaves LeftAlign in place.
    for (const auto& [word, just] : TEXT_ALIGNS)
        if (word == align)
            s.just = just;
    return s;
}

std::string _text_frame_xml(std::string_view frame_self, std::string_view story_self, double x, double y, double w,
                            double h)
{
    std::string out = "<TextFrame Self=\"" + std::string(frame_self) + "\" ParentStory=\"" + std::string(story_self) +
                      "\" ContentType=\"TextType\" StoryTitle=\"$ID/\" ItemTransform=\"1 0 0 1 " + _fmt_num(x) + " " +
                      _fmt_num(y) + "\">\n";
    // The outline starts at (0, 0) in the frame's own coordinates, and the position stands only in
    // the ItemTransform. Adding x and y here as well would shift the frame twice.
    out += closed_path_properties({{0, 0}, {w, 0}, {w, h}, {0, h}});
    // With HeightOnly sizing from the top left point, h is just the starting height: InDesign fits
    // the height to the text while the top edge and the width stay.
    out += "\t\t\t<TextFramePreference TextColumnCount=\"1\" AutoSizingType=\"HeightOnly\" "
           "AutoSizingReferencePoint=\"TopLeftPoint\" UseMinimumHeightForAutoSizing=\"false\" "
           "VerticalJustification=\"TopAlign\" />\n"
           "\t\t</TextFrame>";
    return out;
}

// The story id, the justification and the colour are inserted unescaped, so they must already be
// fit for an attribute. _text_style ensures this for the colour through is_safe_color.
std::string _story_xml(std::string_view story_self, std::string_view text, const TextStyle& style)
{
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified.push_back('\n');
            // Skips the second half of a CR LF pair, so that it makes one break and not two.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            unified.push_back(text[i]);
        }
    }
    std::string content;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = unified.find('\n', start);
        // On the last piece lf is npos, and the oversized length is cut by substr to the end of
        // the text. The piece is added before the loop ends, so text without a line feed is kept
        // too.
        content += xml_escape_text(std::string_view(unified).substr(start, lf - start));
        if (lf == std::string::npos)
            break;
        // Added after escaping, or its ampersand would be escaped as well. It is a character
        // reference because an XML parser turns a raw carriage return into a line feed.
        content += "&#xD;";
        start = lf + 1;
    }

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                      "<idPkg:Story xmlns:idPkg=\"http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging\" "
                      "DOMVersion=\"20.4\">\r\n";
    out += "\t<Story Self=\"" + std::string(story_self) +
           "\" UserText=\"true\" IsEndnoteStory=\"false\" TrackChanges=\"false\" StoryTitle=\"$ID/\" "
           "AppliedNamedGrid=\"n\">\r\n"
           "\t\t<StoryPreference OpticalMarginAlignment=\"false\" OpticalMarginSize=\"12\" "
           "FrameType=\"TextFrameType\" StoryOrientation=\"Horizontal\" StoryDirection=\"LeftToRightDirection\" />\r\n";
    out += "\t\t<ParagraphStyleRange AppliedParagraphStyle=\"ParagraphStyle/$ID/NormalParagraphStyle\" "
           "Justification=\"" +
           style.just + "\" Hyphenation=\"false\">\n";
    out += "\t\t\t<CharacterStyleRange AppliedCharacterStyle=\"CharacterStyle/$ID/[No character style]\" "
           "FontStyle=\"" +
           _xml_attr(style.fontStyle) + "\" PointSize=\"" + _fmt_num(style.size) + "\" FillColor=\"" + style.color +
           "\">\n";
    out += "\t\t\t\t<Properties>\n"
           "\t\t\t\t\t<AppliedFont type=\"string\">" +
           _xml_attr(style.font) +
           "</AppliedFont>\n"
           "\t\t\t\t</Properties>\n";
    out += "\t\t\t\t<Content>" + content + "</Content>\n";
    out += "\t\t\t</CharacterStyleRange>\n"
           "\t\t</ParagraphStyleRange>\r\n"
           "\t</Story>\r\n"
           "</idPkg:Story>";
    return out;
}

std::string _build_text_frames(const Json& texts, const PageArea& page_geo, BuildStats& stats)
{
    if (!core::values::truthy(texts))
        return {};
    const double W = page_geo.w, H = page_geo.h, x0 = page_geo.x0, y0 = page_geo.y0;
    // Written as a negated comparison so that a NaN size is turned away along with zero and
    // negative ones.
    if (!(W > 0) || !(H > 0))
        return {};
    if (!texts.is_array())
        return {};

    std::vector<std::string> frames;
    for (const Json& t : texts) {
        if (!t.is_object())
            continue;
        const std::string text(strip_unicode_space(draft_text(core::values::member(t, "text"))));
        if (text.empty())
            continue;
        auto x = draft_number(core::values::member(t, "x"), 0);
        auto y = draft_number(core::values::member(t, "y"), 0);
        auto w = draft_number(core::values::member(t, "w"), 20);
        auto h = draft_number(core::values::member(t, "h"), 10);
        // One unusable coordinate drops the whole record without a warning.
        if (!x || !y || !w || !h)
            continue;
        // Positions and sizes are percentages of the page: at a width of 600, x 50 is 300 points
        // from x0 and w 20 is 120 points.
        double gx = x0 + (*x / 100) * W;
        double gy = y0 + (*y / 100) * H;
        double gw = (*w / 100) * W;
        double gh = (*h / 100) * H;
        // The position is clamped before the size, whose limit is the room left beside it. With W
        // 600 and x0 0, x 90 and w 20 give gx 540 and cut gw from 120 to 60; x 100 gives gx 596,
        // leaving the minimum width of 4.
        gx = greater(x0, lesser(x0 + W - 4, gx));
        gy = greater(y0, lesser(y0 + H - 4, gy));
        gw = greater(4, lesser(W - (gx - x0), gw));
        gh = greater(4, lesser(H - (gy - y0), gh));

        // The number is taken only after all checks, so skipped records leave no gaps.
        const std::int64_t n = stats.text_seq + 1;
        stats.text_seq = n;
        const std::string frame_self = "uTf" + std::to_string(n);
        const std::string story_self = "uTs" + std::to_string(n);
        TextStyle style = _text_style(t);
        // Must come before the story is built, since the story carries the colour. When
        // stats.colors is not set, the colour is used without this check.
        if (stats.colors && !stats.colors->count(style.color)) {
            warn("цвет текста не задан в шаблоне: " + style.color + " — взят Color/Black");
            style.color = "Color/Black";
        }
        stats.stories[story_self] = _story_xml(story_self, text, style);
        frames.push_back(_text_frame_xml(frame_self, story_self, gx, gy, gw, gh));
    }
    if (frames.empty())
        return {};
    // The line ends around the block appear only when there is a frame; otherwise the result is
    // empty and adds nothing to the spread.
    std::string out = "\n";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i)
            out += "\n";
        out += frames[i];
    }
    return out + "\n";
}

} // namespace idml
