// The headless check built as a program of its own, linked to QtCore only:
// the check benchmark measures what leaving Qt Gui and Widgets out of the
// process would gain over nostrel --check.
#include "app/Check.h"

int main(int argc, char* argv[])
{
    return check::Main(argc, argv, check::Options{});
}
