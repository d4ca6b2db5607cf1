// kolv: the photo review console.

#include "Startup.h"

int main(int argc, char *argv[])
{
    return kolvMain(argc, argv);
}
