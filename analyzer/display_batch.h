#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "analyzer/thermal_render.h"

// "Apply to all": one photo's display settings copied into the stored state
// and the report's render options of other photos, leaving their markers,
// annotations and every other stored key as they are.
namespace kvr::analyzer {

// What is copied; an absent member is left as each photo has it.
struct DisplayChoices {
    std::optional<std::string> palette;
    // With `copy_isotherm`, the isotherm to set, or none to remove it.
    bool copy_isotherm = false;
    std::optional<Isotherm> isotherm;
    std::optional<std::pair<double, double>> range;  // lo, hi in °C
    std::optional<double> emissivity;
};

// Sets the chosen keys ("palette", "isotherm", "lo", "hi", "emissivity") in
// a state or "_render" object; other keys keep their place and value. A
// removed isotherm is taken out, or set to null with `none_as_null` (the
// render options' form of "none").
void apply_display_choices(nlohmann::ordered_json& object, const DisplayChoices& choices,
                           bool none_as_null = false);

enum class BatchOutcome {
    done,     // state and render options updated
    skipped,  // left untouched: its stores could not be read or the state not written
    failed,   // state updated, but the annotation sidecar (what the report reads) not
};

struct BatchPhotoResult {
    BatchOutcome outcome = BatchOutcome::skipped;
    std::string reason;  // why, when not done
};

// Applies the choices to one photo: reads its state and annotation sidecar
// first and changes nothing when either exists but cannot be read (a
// transient ExifTool failure or a damaged file must not wipe its edits),
// then writes the state and the sidecar's "_render". A photo without stored
// edits gets a state holding only the copied keys, so the camera's own
// markers still seed the editor when it is opened. Never throws; one photo
// at a time per path.
BatchPhotoResult apply_display_to_photo(const std::filesystem::path& photo, const DisplayChoices& choices);

}  // namespace kvr::analyzer
