// The executable idml_generator: the IDML generator's command line.
#include <iostream>
#include <string>
#include <vector>

#include "idml_generator/generator_cli.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return idml::cli::run(args, std::cout, std::cerr);
}
