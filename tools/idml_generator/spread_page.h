#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "idml_generator/template_package.h"
#include "idml_generator/text_frames.h"

// The interior spreads of a package: each spread of a book becomes one IDML
// spread file holding one page as wide as the opened book (page 1 of the
// spread template), with the draft's photos placed and fitted in frames and
// its texts in text frames. Blocking functions on the caller's thread; the
// only state kept is the donor rectangle on the main template object.
namespace idml {

using core::Json;

// The IDML packaging namespace of the idPkg: root elements.
inline constexpr std::string_view IDPKG_NAMESPACE = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging";

// The text that closes a spread file (no line end after it).
inline constexpr std::string_view SPREAD_TAIL = "\t</Spread>\n</idPkg:Spread>";

// Page 1 of the spread template as every generated spread uses it: the spread
// start tag, the page's start tag and content, and its origin and size in the
// spread's points (x0 is the page transform's translation).
struct SpreadBase {
    std::string header;
    std::string page_tag;
    std::string page_inner;
    double x0 = 0;
    double y0 = 0;
    double w = 0;
    double h = 0;
};

// The explicit spread template when given (nothing else is then tried), else
// "spreads.idml" beside the main template; nullopt unless it is a regular
// file.
std::optional<std::filesystem::path>
_resolve_spread_template(const std::filesystem::path& template_path,
                         const std::optional<std::filesystem::path>& spread_template);

// Reads the spread base; std::runtime_error "spreads.idml: нет страницы 1" or
// "spreads.idml: не прочитана геометрия страницы 1".
SpreadBase _spread_base(const Template& spread_tpl);

// The fixed start tag of a one-page spread (`spread_self` inserted as it is).
std::string _spread_header(bool single_page, std::string_view spread_self, std::string_view item_transform);

// "spreadNew" and the spread's position in the print run.
std::string _make_spread_self(std::int64_t i);

// The start tag of the first graphic Rectangle on page 1 of the main
// template, found once and then kept on the template object; a template
// without one throws std::runtime_error "в template_21x21.idml нет
// прямоугольника-донора" (and is scanned again on the next call).
std::string _donor_rect_head(Template& tpl);

// Makes the template's local ids of a spread page unique to the spread: every
// local id that the body defines, and the page's own first local id, get "_"
// and `salt` appended, in the defining Self and in every attribute value of
// the body that equals it. The page's id is renamed also when the body is
// empty, so two empty spreads never share it. Returns (head, body).
std::pair<std::string, std::string> _dedupe_self(std::string_view head, std::string_view body, std::string_view salt);

// The spread file (UTF-8) of one interior spread from its page records (one
// or two pages, or one cross-page record), in the order given. Photos that
// cannot be placed are left out with a "[warn] " line; `stats` counts what
// was placed and hands out frame and text numbers across the package.
std::string _make_spread_page_xml(std::string_view spread_self, const std::vector<Json>& pages, Template& tpl,
                                  const SpreadBase& base, const std::filesystem::path& photos_dir, BuildStats& stats,
                                  std::int64_t page_no);

} // namespace idml
