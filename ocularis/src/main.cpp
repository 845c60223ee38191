// ocularis: the camera program. Everything lives in the core library so tests can link it.
#include "app.h"

int main(int argc, char **argv)
{
    return oc_main_run(argc, argv);
}
