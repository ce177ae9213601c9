// A stand-in for the application in the helper's tests: it runs the real
// start-up guard and confirmation, records which release ran, and stays up
// a few seconds as a started application would.
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "updates/updates.h"

int main()
{
    namespace u = kvr::updates;
    if (u::update_guard() == u::GuardAction::Exit)
        return 3;
    const auto dir = u::install_dir();
    std::ifstream release(dir / "release.txt");
    const std::string name((std::istreambuf_iterator<char>(release)), std::istreambuf_iterator<char>());
    std::ofstream(dir.parent_path() / "launches.txt", std::ios::app) << name << "\n";
    u::confirm_started();
    ::sleep(3);
    return 0;
}
