#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "idml_generator/template_package.h"

// A structural checker of IDML packages for the tests of every IDML issue. It
// parses each XML entry with a real XML reader (Qt's QXmlStreamReader, used in
// tests only) and reports, one text per problem:
//   - the ZIP layout: "mimetype" first, stored, without extra field and with
//     exactly the package media type; entry names unique;
//   - every XML entry well-formed (namespaces declared);
//   - every Self unique across the package;
//   - references that resolve: swatches (FillColor, StrokeColor, GapColor),
//     styles (Applied*Style, NextStyle), layers (ItemLayer, ActiveLayer),
//     master spreads (AppliedMaster), stories (ParentStory), the section's
//     PageStart, AppliedFont families, and every idPkg:* src of the document
//     map;
//   - every spread, master spread and story entry referenced by the document
//     map exactly once, each story file named after the story it holds;
//   - the document's StoryList naming exactly the stories of the package
//     (and the backing story), each once;
//   - every Link's LinkResourceURI naming an existing file;
//   - the sections' lengths adding up to the pages of the spreads the
//     document map lists.
// An empty list means the package passed.
namespace idml_test {

std::vector<std::string> check_idml_entries(const std::vector<idml::PackageEntry>& entries);
std::vector<std::string> check_idml_package(const std::filesystem::path& package);

// What a document map lists, read with a real XML reader: the src of every
// idPkg:Spread and idPkg:Story in order, the attributes of every Section and
// the root's StoryList.
struct DesignMapSummary {
    std::vector<std::string> spreads;
    std::vector<std::string> stories;
    std::vector<std::map<std::string, std::string>> sections;
    std::string story_list;
};
DesignMapSummary summarize_designmap(const std::string& text);

// The problems joined one per line, for test failure messages.
std::string describe_problems(const std::vector<std::string>& problems);

// The file a "file:" link URI names (percent-decoded), or an empty path.
std::filesystem::path path_of_file_uri(const std::string& uri);

} // namespace idml_test
