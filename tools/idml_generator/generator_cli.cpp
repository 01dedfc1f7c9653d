/*
 * Turns a command line into a call of one of two builders, for a single book or for a whole print
 * run. One option table drives the parsing, the usage line and the help, and its rows point to the
 * fields that receive the values. Parsing reports through its result: either arguments, or text to
 * print with an exit code. The builders are passed in, so parsing and dispatch can run with others
 * than the real ones. Standard exceptions pass through main and become exit code 1 in run, while
 * usage errors give 2.
 */
#include "idml_generator/generator_cli.h"

#include <exception>

#include "core/file_ops.h"

namespace idml::cli {
namespace {

namespace fs = std::filesystem;

struct Option {
    const char* name; // with its dashes
    std::string Args::*field;
    const char* metavar;
    bool required;
    const char* help; // nullptr: none
};

// Row order is the order shown in the usage, help and error lists. A new row is parsed without
// further code, but main must still hand its field to the builders.
const Option OPTIONS[] = {
    {"--template", &Args::template_path, "TEMPLATE", false, nullptr},
    {"--book", &Args::book, "BOOK", false, "book.json одной книги"},
    {"--books", &Args::books, "BOOKS", false, "папка «Тираж» со всеми book_*.json"},
    {"--photos", &Args::photos, "PHOTOS", true,
     "папка с фотографиями галереи (для --books — папка галереи или её «Фото»)"},
    {"--out", &Args::out, "OUT", false, nullptr},
    {"--covers-folder", &Args::covers_folder, "COVERS_FOLDER", false, nullptr},
    {"--vignette-path", &Args::vignette_path, "VIGNETTE_PATH", false, nullptr},
    {"--vignette-folder", &Args::vignette_folder, "VIGNETTE_FOLDER", false, nullptr},
    {"--cover-template", &Args::cover_template, "COVER_TEMPLATE", false,
     "эталон обложки (по умолчанию cover.idml в рабочей папке; пустое значение — рядом с TEMPLATE)"},
    {"--spread-template", &Args::spread_template, "SPREAD_TEMPLATE", false,
     "пустой эталон разворота 406×203 (по умолчанию spreads.idml в рабочей папке; пустое значение — рядом с "
     "TEMPLATE)"},
};

// args stays empty, which is what makes main stop and return the code.
Parsed usage_error(const std::string& message)
{
    Parsed p;
    p.exit_code = 2;
    p.err_text = usage_line() + std::string(PROGRAM) + ": ошибка: " + message + "\n";
    return p;
}

// Lets an empty text stand for no path, so that the builders see nullopt instead of an empty path.
std::optional<fs::path> optional_path(const std::string& value)
{
    return value.empty() ? std::nullopt : std::optional<fs::path>(core::files::from_utf8(value));
}

} // namespace

std::string usage_line()
{
    std::string line = std::string("использование: ") + PROGRAM + " [-h]";
    for (const Option& o : OPTIONS) {
        const std::string part = std::string(o.name) + " " + o.metavar;
        line += o.required ? " " + part : " [" + part + "]";
    }
    return line + "\n";
}

std::string help_text()
{
    std::string text = usage_line() + "\n" + DESCRIPTION +
                       "\n\nпараметры:\n  -h, --help            показать эту справку и "
                       "выйти\n";
    for (const Option& o : OPTIONS) {
        text += "  " + std::string(o.name) + " " + o.metavar + "\n";
        if (o.help)
            text += "                        " + std::string(o.help) + "\n";
    }
    return text;
}

Parsed parse_args(const std::vector<std::string>& argv)
{
    Args args;
    std::vector<bool> seen(std::size(OPTIONS), false);
    std::vector<std::string> stray;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Parsed p;
            p.out_text = help_text();
            return p;
        }
        // Stray arguments are only collected here and reported after the loop, so a later -h still
        // shows the help.
        if (!arg.starts_with("--") || arg == "--") {
            stray.push_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::vector<std::size_t> hits;
        // An exact name wins over prefixes, which lets --book be told from --books. Otherwise a
        // unique prefix is enough: --temp means --template, while --cover fits two options and is
        // refused.
        for (std::size_t k = 0; k < std::size(OPTIONS); ++k) {
            if (name == OPTIONS[k].name) {
                hits = {k};
                break;
            }
            if (std::string_view(OPTIONS[k].name).starts_with(name))
                hits.push_back(k);
        }
        // No option in the table begins with --h, so --he reaches this test; a new option with
        // that start would take such prefixes over.
        if (std::string_view("--help").starts_with(name) && name.size() > 2 && hits.empty()) {
            Parsed p;
            p.out_text = help_text();
            return p;
        }
        if (hits.empty()) {
            stray.push_back(arg);
            continue;
        }
        if (hits.size() > 1) {
            std::string names;
            for (std::size_t k : hits)
                names += (names.empty() ? "" : ", ") + std::string(OPTIONS[k].name);
            return usage_error("неоднозначный параметр " + name + " (подходят: " + names + ")");
        }
        const Option& o = OPTIONS[hits.front()];
        std::string value;
        // The value is what follows the first '=', so --out=a=b stores a=b, or else the next
        // argument. That one may be a lone dash but not otherwise start with one; such a value
        // needs the '=' form.
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argv.size() && !(argv[i + 1].starts_with("-") && argv[i + 1].size() > 1)) {
            value = argv[++i];
        } else {
            return usage_error("параметру " + std::string(o.name) + " нужно значение");
        }
        // A repeated option overwrites the earlier value, so the last one wins.
        args.*o.field = value;
        seen[hits.front()] = true;
    }
    std::string missing;
    for (std::size_t k = 0; k < std::size(OPTIONS); ++k)
        if (OPTIONS[k].required && !seen[k])
            missing += (missing.empty() ? "" : ", ") + std::string(OPTIONS[k].name);
    if (!missing.empty())
        return usage_error("не указан обязательный параметр: " + missing);
    if (!stray.empty()) {
        std::string list;
        for (const std::string& s : stray)
            list += (list.empty() ? "" : " ") + s;
        return usage_error("лишние аргументы: " + list);
    }
    // Equal emptiness means that both modes or neither were given, and exactly one must be. An
    // empty --book= counts as not given.
    if (args.book.empty() == args.books.empty())
        return usage_error(MODE_ERROR);
    Parsed p;
    p.args = std::move(args);
    return p;
}

Builders real_builders()
{
    Builders b;
    b.build_all_books = [](const fs::path& t, const fs::path& d, const fs::path& p, const fs::path& o,
                           const PrintRunOptions& opt) { idml::build_all_books(t, d, p, o, opt); };
    b.generate = [](const fs::path& t, const fs::path& book, const fs::path& p, const GenerateOptions& opt) {
        idml::generate(t, book, p, opt);
    };
    return b;
}

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const Builders& builders)
{
    const Parsed parsed = parse_args(argv);
    out << parsed.out_text;
    err << parsed.err_text;
    if (!parsed.args)
        return parsed.exit_code;
    const Args& a = *parsed.args;
    // The optional paths both builders take; an empty value passes none.
    const auto fill = [&a](auto& o) {
        o.covers_folder = optional_path(a.covers_folder);
        o.vignette_path = optional_path(a.vignette_path);
        o.vignette_folder = optional_path(a.vignette_folder);
        o.cover_template = optional_path(a.cover_template);
        o.spread_template = optional_path(a.spread_template);
    };
    const fs::path template_path = core::files::from_utf8(a.template_path);
    const fs::path photos = core::files::from_utf8(a.photos);
    const fs::path out_path = core::files::from_utf8(a.out);
    // parse_args let through exactly one non-empty mode, so the else branch has a book. The print
    // run takes the output path as an argument, the single book takes it in its options.
    if (!a.books.empty()) {
        PrintRunOptions o;
        fill(o);
        builders.build_all_books(template_path, core::files::from_utf8(a.books), photos, out_path, o);
    } else {
        GenerateOptions o;
        fill(o);
        o.out_path = out_path;
        builders.generate(template_path, core::files::from_utf8(a.book), photos, o);
    }
    return 0;
}

int run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const Builders& builders)
{
    try {
        return main(argv, out, err, builders);
    } catch (const std::exception& e) {
        // Flushed first so that normal output already written appears before the error when both
        // streams share a terminal.
        out.flush();
        err << "[error] " << core::files::error_text(e) << "\n";
        err.flush();
        return 1;
    }
}

} // namespace idml::cli
