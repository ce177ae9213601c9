/*
 * Hands the command line to run_application and returns its exit code.
 */
#include "app/app_startup.h"

int main(int argc, char** argv)
{
    return kvr::app::run_application(argc, argv);
}
