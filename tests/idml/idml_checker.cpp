/*
 * Checks an IDML package for inner consistency and returns the problems as text, an empty list
 * meaning that none were found. check_idml_package() inspects the first bytes of the archive
 * itself, then hands the unpacked entries to check_idml_entries(). That function works in two
 * passes over one shared State: scan_entry() gathers definitions and references from every XML
 * entry, and only afterwards are they matched, since a reference may come before its definition or
 * point into another entry. Problems are collected rather than thrown, so one run reports as many
 * as it can. summarize_designmap() is independent of the checks and pulls the lists out of a
 * document map.
 */
#include "idml_checker.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <fstream>
#include <map>
#include <set>

#include "core/file_ops.h"
#include "core/zip.h"
#include "idml_generator/package_io.h"

namespace idml_test {
namespace {

namespace fs = std::filesystem;

// References are resolved within one kind, so a style's id does not satisfy a swatch reference
// even when the text is equal.
enum class Kind { Swatch, Style, Layer, Master, Story, Page, Font };

const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::Swatch:
        return "swatch";
    case Kind::Style:
        return "style";
    case Kind::Layer:
        return "layer";
    case Kind::Master:
        return "master spread";
    case Kind::Story:
        return "story";
    case Kind::Page:
        return "page";
    case Kind::Font:
        return "font family";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "?";
}

// Keeps the place as text, because the XML reader is gone by the time the reference is resolved.
struct Reference {
    Kind kind;
    std::string value;
    std::string where; // entry and element
};

// Matched by attribute name on any element. An attribute that is not in this table is not
// resolved, so a new kind of reference must be added here to be checked.
const std::map<std::string, Kind> REFERENCE_ATTRIBUTES{
    {"FillColor", Kind::Swatch},
    {"StrokeColor", Kind::Swatch},
    {"GapColor", Kind::Swatch},
    {"AppliedParagraphStyle", Kind::Style},
    {"AppliedCharacterStyle", Kind::Style},
    {"AppliedObjectStyle", Kind::Style},
    {"AppliedCellStyle", Kind::Style},
    {"AppliedTableStyle", Kind::Style},
    {"AppliedTOCStyle", Kind::Style},
    {"NextStyle", Kind::Style},
    {"ItemLayer", Kind::Layer},
    {"ActiveLayer", Kind::Layer},
    {"AppliedMaster", Kind::Master},
    {"ParentStory", Kind::Story},
    {"PageStart", Kind::Page},
};

// Elements whose Self counts as a definition. Several map to one kind: a FillColor may name a
// Color, a Tint or a Gradient alike. Fonts are absent because a family is defined by its Name,
// which scan_entry() handles apart.
const std::map<std::string, Kind> DEFINING_ELEMENTS{
    {"Color", Kind::Swatch},         {"Swatch", Kind::Swatch},     {"Tint", Kind::Swatch},
    {"Gradient", Kind::Swatch},      {"MixedInk", Kind::Swatch},   {"CharacterStyle", Kind::Style},
    {"ParagraphStyle", Kind::Style}, {"ObjectStyle", Kind::Style}, {"CellStyle", Kind::Style},
    {"TableStyle", Kind::Style},     {"TOCStyle", Kind::Style},    {"Layer", Kind::Layer},
    {"MasterSpread", Kind::Master},  {"Story", Kind::Story},       {"Page", Kind::Page},
};

// Ignores the case of the extension, so "A.XML" is scanned too. The length test keeps the substr()
// start from wrapping below zero.
bool ends_with_xml(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".xml";
}

// Runs of spaces and spaces at the ends give no empty items: " a  b " becomes "a" and "b". Other
// whitespace is not a separator.
std::vector<std::string> split_spaces(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Facts gathered over the whole package. They are complete only after the last entry is scanned,
// so nothing here is matched earlier.
struct State {
    std::vector<std::string> problems;
    std::map<std::string, std::string> selves; // Self -> where
    std::map<Kind, std::set<std::string>> defined;
    std::vector<Reference> references;
    std::vector<std::pair<std::string, std::string>> links;    // uri, where
    std::vector<std::pair<std::string, std::string>> map_refs; // designmap element, src
    // Without a value the attribute was not seen at all, which is reported differently from an
    // empty list.
    std::optional<std::string> story_list;
    std::map<std::string, std::string> story_of_entry; // Stories/... entry -> Story Self
    std::set<std::string> xml_stories;
    std::map<std::string, int> pages_of_entry; // spread entry -> Page elements
    long long section_pages = 0;               // sum of the sections' Length
};

void scan_entry(State& st, const std::string& name, const std::string& bytes)
{
    // fromRawData() does not copy, so the bytes must outlive the reader; both stay within this
    // call.
    QXmlStreamReader xml(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
    const bool is_map = name == "designmap.xml";
    const bool is_story = name.starts_with("Stories/");
    // Counts open elements, so the root is at depth 1.
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement())
            --depth;
        if (!xml.isStartElement())
            continue;
        ++depth;
        const std::string element = xml.qualifiedName().toString().toStdString();
        const std::string where = name + " <" + element + ">";
        for (const QXmlStreamAttribute& a : xml.attributes()) {
            const std::string attr = a.qualifiedName().toString().toStdString();
            const std::string value = a.value().toString().toStdString();
            if (attr == "Self") {
                // Ids must be unique across the package, not just within an entry, as the map is
                // shared. emplace() keeps the first place, so a third use is again reported
                // against the first.
                auto [it, fresh] = st.selves.emplace(value, where);
                if (!fresh)
                    st.problems.push_back("Self \"" + value + "\" twice: " + it->second + " and " + where);
                if (auto d = DEFINING_ELEMENTS.find(element); d != DEFINING_ELEMENTS.end())
                    st.defined[d->second].insert(value);
                if (element == "XmlStory")
                    st.xml_stories.insert(value);
                if (is_story && element == "Story")
                    st.story_of_entry.emplace(name, value);
                // Self is a definition and is not looked up as a reference.
                continue;
            }
            if (auto r = REFERENCE_ATTRIBUTES.find(attr); r != REFERENCE_ATTRIBUTES.end()) {
                // An empty value is taken as no reference.
                if (!value.empty())
                    st.references.push_back({r->second, value, where + " " + attr});
            } else if (attr == "LinkResourceURI") {
                st.links.emplace_back(value, where);
            } else if (is_map && attr == "src" && element.starts_with("idPkg:")) {
                st.map_refs.emplace_back(element, value);
            } else if (is_map && attr == "StoryList" && element == "Document" && depth == 1) {
                // Only the root's attribute counts, hence the depth test.
                st.story_list = value;
            }
        }
        // Pages of master spreads are left out here, because the section total is later compared
        // with ordinary spreads alone.
        if (element == "Page" && name.starts_with("Spreads/"))
            ++st.pages_of_entry[name];
        // A missing or non-numeric Length adds 0, which then shows up as a difference in the page
        // totals.
        if (is_map && element == "Section")
            st.section_pages += xml.attributes().value("Length").toLongLong();
        if (element == "FontFamily")
            st.defined[Kind::Font].insert(xml.attributes().value("Name").toString().toStdString());
        if (element == "AppliedFont") {
            const std::string family = xml.readElementText().toStdString();
            // readElementText() has already consumed the end tag, so the loop will not see it and
            // the depth is lowered here. Without this, later elements would appear one level too
            // deep.
            --depth;
            st.references.push_back({Kind::Font, family, where});
        }
    }
    // What was read before the error stays in the state, so a broken entry can also cause
    // follow-up reports about ids that were not reached.
    if (xml.hasError())
        st.problems.push_back(name + " is not well-formed XML: line " + std::to_string(xml.lineNumber()) + ", column " +
                              std::to_string(xml.columnNumber()) + ": " + xml.errorString().toStdString());
}

} // namespace

fs::path path_of_file_uri(const std::string& uri)
{
    if (!uri.starts_with("file:"))
        return {};
    std::string rest = uri.substr(5);
    if (rest.starts_with("//"))
        rest = rest.substr(rest.find('/', 2) == std::string::npos ? rest.size() : rest.find('/', 2));
    // Decoding comes after the host is cut off, so an encoded slash is not mistaken for the one
    // that starts the path.
    QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray::fromStdString(rest));
    return core::files::from_utf8(decoded.toStdString());
}

// Names are checked first, then contents, then the links between them. A duplicate or unsafe name
// is reported, but its entry is still scanned.
std::vector<std::string> check_idml_entries(const std::vector<idml::PackageEntry>& entries)
{
    State st;
    std::set<std::string> names;
    for (const idml::PackageEntry& e : entries) {
        if (!names.insert(e.name).second)
            st.problems.push_back("entry \"" + e.name + "\" twice");
        if (!idml::is_safe_entry_name(e.name))
            st.problems.push_back("unsafe entry name \"" + e.name + "\"");
    }
    // The empty test comes first, because front() on an empty vector is undefined.
    if (entries.empty() || entries.front().name != "mimetype" || entries.front().data != idml::MIMETYPE)
        st.problems.push_back("the first entry is not the IDML mimetype");
    for (const char* required : {"designmap.xml", "META-INF/container.xml"})
        if (!names.contains(required))
            st.problems.push_back(std::string("no ") + required);

    for (const idml::PackageEntry& e : entries)
        if (ends_with_xml(e.name))
            scan_entry(st, e.name, e.data);

    for (const Reference& r : st.references) {
        // For masters and styles the value "n" is accepted without a definition; for the other
        // kinds it must resolve like any id.
        if (r.value == "n" && (r.kind == Kind::Master || r.kind == Kind::Style))
            continue;
        // operator[] creates an empty set for a kind that nothing defined, so its references come
        // out as unresolved.
        if (!st.defined[r.kind].contains(r.value))
            st.problems.push_back(std::string("unresolved ") + kind_name(r.kind) + " \"" + r.value + "\" in " +
                                  r.where);
    }

    // Document map references: each names an entry; each spread, master
    // spread and story entry is referenced exactly once.
    std::map<std::string, int> referenced;
    for (const auto& [element, src] : st.map_refs) {
        if (!names.contains(src))
            st.problems.push_back("designmap " + element + " names a missing entry \"" + src + "\"");
        // A missing name is counted too, which does no harm: the loop below visits only names that
        // exist.
        ++referenced[src];
    }
    for (const std::string& n : names) {
        const bool listed_kind =
            n.starts_with("Spreads/") || n.starts_with("MasterSpreads/") || n.starts_with("Stories/");
        // A name the map does not mention is inserted with 0 by operator[], so both "0 times" and
        // "2 times" are reported. Entries outside these three folders may be referenced any number
        // of times.
        if (listed_kind && referenced[n] != 1)
            st.problems.push_back("entry \"" + n + "\" is referenced " + std::to_string(referenced[n]) +
                                  " times by designmap.xml");
    }
    // The file name must carry the id: story "u12" belongs in "Stories/Story_u12.xml".
    for (const auto& [entry, story] : st.story_of_entry)
        if (entry != "Stories/Story_" + story + ".xml")
            st.problems.push_back("entry \"" + entry + "\" holds story \"" + story + "\"");

    // The story list: every story of the package (and the backing story),
    // each once, and nothing else.
    if (!st.story_list) {
        st.problems.push_back("designmap.xml has no StoryList");
    } else {
        std::set<std::string> listed;
        for (const std::string& id : split_spaces(*st.story_list)) {
            if (!listed.insert(id).second)
                st.problems.push_back("StoryList names \"" + id + "\" twice");
            // The backing story is an XmlStory, which is kept apart from the ordinary stories, so
            // an id from either set is accepted.
            if (!st.defined[Kind::Story].contains(id) && !st.xml_stories.contains(id))
                st.problems.push_back("StoryList names \"" + id + "\", which is no story");
        }
        for (const std::string& story : st.defined[Kind::Story])
            if (!listed.contains(story))
                st.problems.push_back("story \"" + story + "\" is missing from StoryList");
    }

    // The sections number exactly the pages of the listed spreads.
    long long listed_pages = 0;
    for (const auto& [element, src] : st.map_refs)
        if (element == "idPkg:Spread")
            listed_pages += st.pages_of_entry[src];
    if (listed_pages != st.section_pages)
        st.problems.push_back("the sections number " + std::to_string(st.section_pages) +
                              " pages, the listed spreads hold " + std::to_string(listed_pages));

    for (const auto& [uri, where] : st.links) {
        fs::path p = path_of_file_uri(uri);
        std::error_code ec;
        // The error_code overload does not throw: a path that cannot be examined gives false and
        // is reported like a missing file. URIs of other schemes arrive as an empty path and are
        // reported too.
        if (p.empty() || !fs::is_regular_file(p, ec))
            st.problems.push_back("link \"" + uri + "\" in " + where + " names no existing file");
    }
    return st.problems;
}

// Looks at the raw bytes because the position, method and extra field of the first local header
// are not visible in the unpacked entries.
std::vector<std::string> check_idml_package(const fs::path& package)
{
    std::vector<std::string> problems;
    // The first local header, read from the bytes: "mimetype", stored, no
    // extra field, the media type as its data.
    std::ifstream in(package, std::ios::binary);
    // 30 bytes of fixed header, 8 for the name "mimetype", then the media type. These offsets hold
    // only if there is no extra field, which is checked below.
    std::string head(30 + 8 + idml::MIMETYPE.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(head[at])) |
               (static_cast<unsigned>(static_cast<unsigned char>(head[at + 1])) << 8);
    };
    // A missing or too short file makes the read fail, and the test stops at !in. Otherwise offset
    // 8 is the method (0 is stored), 26 the name length, 28 the extra field's length; the name
    // starts at 30 and its data at 38.
    if (!in || head.compare(0, 4, "PK\x03\x04") != 0 || u16(8) != 0 || u16(26) != 8 || u16(28) != 0 ||
        head.compare(30, 8, "mimetype") != 0 || head.compare(38, idml::MIMETYPE.size(), idml::MIMETYPE) != 0)
        problems.push_back("the archive does not begin with a stored \"mimetype\" entry without extra field");
    // An unreadable archive becomes one more problem, so the finding about the header is still
    // returned.
    try {
        core::zip::Reader reader(package);
        if (!reader.entries().empty() && reader.entries().front().unix_mode)
            problems.push_back("\"mimetype\" carries file attributes");
        std::vector<std::string> more = check_idml_entries(idml::read_idml_entries(package));
        problems.insert(problems.end(), more.begin(), more.end());
    } catch (const std::exception& e) {
        problems.push_back(std::string("cannot read the package: ") + e.what());
    }
    return problems;
}

// Collects spreads and stories in document order. Malformed text ends the loop early and yields
// what was read up to there, without a report. A missing attribute gives an empty string.
DesignMapSummary summarize_designmap(const std::string& text)
{
    DesignMapSummary out;
    QXmlStreamReader xml(QByteArray::fromStdString(text));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString element = xml.qualifiedName().toString();
        const QXmlStreamAttributes attrs = xml.attributes();
        if (element == "idPkg:Spread")
            out.spreads.push_back(attrs.value("src").toString().toStdString());
        else if (element == "idPkg:Story")
            out.stories.push_back(attrs.value("src").toString().toStdString());
        else if (element == "Document")
            out.story_list = attrs.value("StoryList").toString().toStdString();
        if (element == "Section") {
            // Takes over every attribute by name, so a test can look at whichever it needs.
            std::map<std::string, std::string> section;
            for (const QXmlStreamAttribute& a : attrs)
                section[a.qualifiedName().toString().toStdString()] = a.value().toString().toStdString();
            out.sections.push_back(std::move(section));
        }
    }
    return out;
}

// One problem to a line, each with a line break; an empty list gives an empty string.
std::string describe_problems(const std::vector<std::string>& problems)
{
    std::string out;
    for (const std::string& p : problems)
        out += p + "\n";
    return out;
}

} // namespace idml_test
