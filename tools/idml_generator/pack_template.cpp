// Build-time tool: packs one IDML template from its XML sources with the
// package writer. Usage: idml_pack_template <out.idml> <entry>=<file>...
// The entries go into the package in the order given (after "mimetype" and
// "designmap.xml", which the writer always puts first).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "idml_generator/package_io.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <out.idml> <entry>=<file>...\n", argv[0]);
        return 2;
    }
    try {
        std::vector<std::string> names;
        idml::EntryMap raw;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "[idml] not an <entry>=<file> pair: %s\n", argv[i]);
                return 2;
            }
            const std::string name = arg.substr(0, eq);
            auto bytes = core::files::read_file(core::files::from_utf8(arg.substr(eq + 1)));
            if (!bytes) {
                std::fprintf(stderr, "[idml] cannot read %s\n", arg.substr(eq + 1).c_str());
                return 1;
            }
            names.push_back(name);
            raw[name] = std::move(*bytes);
        }
        idml::write_idml(core::files::from_utf8(argv[1]), names, raw);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[idml] %s\n", e.what());
        return 1;
    }
    return 0;
}
