#pragma once

#include <filesystem>

#include <QImage>

#include "analyzer/image_state.h"

// The marked picture burned into a HikMicro photo, so that a file browser's
// thumbnail shows the markers. Only HikMicro photos with the appended raw
// block are ever rewritten, and the raw block stays byte for byte.
namespace kvr::analyzer {

// The photo as the camera made it, kept beside it before its picture is
// first replaced: the photo's full name with ".kvr_original" appended.
std::filesystem::path _burn_original(const std::filesystem::path& photo);

// A HikMicro photo whose visible picture can be replaced. Never throws.
bool can_burn(const std::filesystem::path& photo);
// Its picture was replaced and the camera's copy is kept. Never throws.
bool is_burned(const std::filesystem::path& photo);

enum class BurnResult {
    not_applicable,  // not a burnable photo, or nothing to put back
    burned,          // the marked picture replaced the visible one
    restored,        // the camera's own picture is back
    failed,          // the photo is as it was before the call
};

// With a picture: replaces the photo's visible picture with it, first
// keeping the camera's photo beside it (_burn_original) when that is not
// there yet. With a null picture (no markers left): puts the camera's photo
// back when it was burned, and drops the kept copy. Either way the editor
// state is then written again and must read back equal to `state`; when it
// does not, the photo is put back as it was before the call and the result
// is `failed`. Never throws; GUI thread (one photo at a time per path).
BurnResult burn_marked_picture(const std::filesystem::path& photo, const QImage& picture,
                               const EditorState& state);

}  // namespace kvr::analyzer
