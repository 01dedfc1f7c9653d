#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "idml_generator/print_run.h"

// The command line of the IDML generator (the executable idml_generator):
// one book draft (--book) or every draft of a print-run folder (--books) into
// one IDML package. The parser takes long options with their value as the
// next argument or after "=", any unambiguous abbreviation, the last of a
// repeated option, and -h / --help.
namespace idml::cli {

inline constexpr const char* PROGRAM = "idml_generator";
inline constexpr const char* DESCRIPTION =
    "Генератор IDML: одна книга (--book) или все книги из «Тиража» одним файлом (--books)";
inline constexpr const char* MODE_ERROR = "укажите ровно одно: --book <файл> ИЛИ --books <папка>";

// The parsed values, named after the options; defaults as the help lists them.
struct Args {
    std::string template_path = "template_21x21.idml";
    std::string book;
    std::string books;
    std::string photos;
    std::string out = "test_idml/result.idml";
    std::string covers_folder;
    std::string vignette_path;
    std::string vignette_folder;
    std::string cover_template = "cover.idml";
    std::string spread_template = "spreads.idml";
};

// A parse: the values, or what to print and the exit status (0 for the help,
// 2 for a usage error: the usage line and "idml_generator: ошибка: ...").
struct Parsed {
    std::optional<Args> args;
    int exit_code = 0;
    std::string out_text; // for standard output
    std::string err_text; // for the error stream
};
Parsed parse_args(const std::vector<std::string>& argv);

std::string usage_line();
std::string help_text();

// The builders main calls; tests replace them.
struct Builders {
    std::function<void(const std::filesystem::path& template_path, const std::filesystem::path& tirage_dir,
                       const std::filesystem::path& photos_dir, const std::filesystem::path& out_path,
                       const PrintRunOptions& options)>
        build_all_books;
    std::function<void(const std::filesystem::path& template_path, const std::filesystem::path& book_path,
                       const std::filesystem::path& photos_dir, const GenerateOptions& options)>
        generate;
};
Builders real_builders();

// Parses `argv` (without the program name), prints the help or the usage
// error, or runs the chosen builder. Returns the exit status: 0 after a
// build or the help, 2 for a usage error. The builder's errors reach the
// caller.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
         const Builders& builders = real_builders());

// The executable's whole run: main, with a builder's error printed as
// "[error] <message>" on the error stream and the status 1.
int run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        const Builders& builders = real_builders());

} // namespace idml::cli
