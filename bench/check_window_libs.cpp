// The headless check in a program that also loads the window's libraries
// (Qt Widgets, Gui, DBus, Network), as nostrel --check did when one program
// held both: the check benchmark shows what keeping them out of nostrel
// saves.
#include "app/poll/Check.h"

int main(int argc, char* argv[])
{
    return check::Main(argc, argv, check::Options{});
}
