/*
 * Prepares the environment before ui::run takes the arguments and supplies the exit code.
 */
#include "ui/app_main.h"

int main(int argc, char** argv)
{
    ui::prepare_environment();
    return ui::run(argc, argv);
}
