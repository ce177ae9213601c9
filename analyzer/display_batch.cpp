/*
 * Copies chosen display settings into one photo's two stores: the state in the JPEG and the
 * "_render" object of its annotation sidecar. Both are read before the first write, then the state
 * is written, then the sidecar. The returned outcome tells how far this got.
 */
#include "analyzer/display_batch.h"

#include "analyzer/image_state.h"

namespace kvr::analyzer {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

void apply_display_choices(ojson& object, const DisplayChoices& c, bool none_as_null)
{
    // Anything but an object is dropped whole: setting a key throws on an array or a string, and
    // erase throws even on null.
    if (!object.is_object())
        object = ojson::object();
    if (c.palette)
        object["palette"] = *c.palette;
    if (c.copy_isotherm) {
        if (c.isotherm)
            object["isotherm"] = to_json(*c.isotherm);
        else if (none_as_null)
            object["isotherm"] = nullptr;
        else
            object.erase("isotherm");
    }
    if (c.range) {
        object["lo"] = c.range->first;
        object["hi"] = c.range->second;
    }
    if (c.emissivity)
        object["emissivity"] = *c.emissivity;
}

BatchPhotoResult apply_display_to_photo(const fs::path& photo, const DisplayChoices& choices)
{
    try {
        StoredJson state = read_state_json(photo);
        if (!state.ok())
            return {BatchOutcome::skipped, "its saved edits cannot be read: " + *state.error};
        StoredJson sidecar = read_annotation_sidecar_object(photo);
        if (!sidecar.ok())
            return {BatchOutcome::skipped, "its annotations cannot be read: " + *sidecar.error};

        apply_display_choices(state.value, choices);
        std::string why;
        if (!write_state_json_to_jpeg(photo, state.value, &why))
            return {BatchOutcome::skipped, "it cannot be written (locked, read-only or syncing): " + why};

        // A stored "_render" that is no object counts as absent, so the new one then holds the
        // choices alone.
        ojson render = ojson::object();
        if (const auto it = sidecar.value.find("_render"); it != sidecar.value.end() && it->is_object())
            render = *it;
        apply_display_choices(render, choices, true);
        // Empty only when nothing was chosen and nothing was stored; the sidecar is then not
        // written. A removed isotherm still counts as content, since it is stored as null.
        if (render.empty())
            return {BatchOutcome::done, {}};
        // "_render" keeps its place among the labels, or joins them at the
        // end, so the report's asset number and annotations stay as stored.
        sidecar.value["_render"] = std::move(render);
        if (!write_annotation_sidecar_json(photo, sidecar.value))
            return {BatchOutcome::failed, "the report settings beside it cannot be written"};
        return {BatchOutcome::done, {}};
    } catch (const std::exception& e) {
        return {BatchOutcome::skipped, e.what()};
    } catch (...) {
        return {BatchOutcome::skipped, "unexpected error"};
    }
}

}  // namespace kvr::analyzer
