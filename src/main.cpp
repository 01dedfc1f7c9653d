#include "ui/guard.h"

int main(int argc, char** argv)
{
    ui::GuardedApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Lumivast"));
    return 0;
}
