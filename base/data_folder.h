#pragma once

#include <filesystem>

namespace kvr::base {

// The per-user data folder everything the program keeps for a user lives
// in: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config (from $HOME, else the
// password database), plus "QuillfenInfraredReporting". Not created here.
// Throws kvr::UserError when no home folder is known for the user.
std::filesystem::path user_data_folder();

}  // namespace kvr::base
