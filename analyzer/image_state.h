#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDateTime>

#include "analyzer/marker.h"
#include "analyzer/thermal_render.h"
#include "decode/finding.h"

// What the editor keeps with a photograph: the editor state (in the JPEG
// comment, or a state sidecar for other formats), the annotation sidecar the
// report reads, and the .tcf annotation template files.
namespace kvr::analyzer {

struct Overlays {
    std::optional<bool> markers;  // markers painted on the canvas
    std::optional<bool> labels;   // readings painted beside them
    bool operator==(const Overlays&) const = default;
};

struct DeltaChoice {
    std::optional<std::string> a;  // text of the first delta-T selector
    std::optional<std::string> b;
    std::optional<bool> user_set;  // the pair was chosen by hand
    bool operator==(const DeltaChoice&) const = default;
};

// Every member is absent when the stored state lacks it or holds it with the
// wrong type; absent `isotherm` means no isotherm.
struct EditorState {
    std::optional<std::vector<Marker>> markers;
    std::optional<decode::Fields> annotations;  // including blank values
    std::optional<std::vector<std::string>> ann_order;
    std::optional<Overlays> overlays;
    std::optional<double> lo;
    std::optional<double> hi;
    std::optional<double> emissivity;
    std::optional<std::string> palette;
    std::optional<DeltaChoice> delta;
    std::optional<Isotherm> isotherm;

    // Nothing stored: the editor then seeds the camera's own markers.
    bool empty() const;
    bool operator==(const EditorState&) const = default;
};

// Keys in the stored order: markers, annotations, ann_order, overlays, lo,
// hi, emissivity, palette, delta, isotherm.
nlohmann::ordered_json to_json(const EditorState& state);
// Reads each key on its own, skipping those of the wrong type; anything but
// an object gives an empty state. Never throws.
EditorState editor_state_from_json(const nlohmann::ordered_json& j);
// Parses JSON text; invalid text gives an empty state. Never throws.
EditorState editor_state_from_text(std::string_view text);

// Compact, ASCII-only JSON: never holds a line break, so it can travel as one
// ExifTool argument line.
std::string compact_json(const nlohmann::ordered_json& j);

// "KVRSTATE1:" + compact JSON of the state.
std::string state_comment(const EditorState& state);
// The state in a JPEG comment: "KVRSTATE1:" + state, or the older
// "KVRMARKERS1:" + marker list; nothing for a comment written by another
// program or an unreadable payload. Never throws.
std::optional<EditorState> state_from_comment(std::string_view comment);

// The state sidecar: the photo's path with its last extension replaced by
// ".kvrstate.json".
std::filesystem::path _state_sidecar(const std::filesystem::path& photo);
// The annotation sidecar: last extension replaced by ".kvr.json".
std::filesystem::path annotation_sidecar(const std::filesystem::path& photo);

// True for the formats whose state lives only in the sidecar (.is2, .bmt,
// .irg, any letter case).
bool state_in_sidecar_only(const std::filesystem::path& photo);

// Writes the state sidecar through a temporary sibling and an atomic rename;
// false on any failure (the old sidecar, if any, is then unchanged).
[[nodiscard]] bool write_state_sidecar(const std::filesystem::path& photo,
                                       const EditorState& state);
// The state sidecar's state; empty when missing or unreadable.
EditorState read_state_sidecar(const std::filesystem::path& photo);

// What one of a photo's stores holds, for a caller that writes it back:
// `value` is the stored object key for key (an empty object when nothing is
// stored). `error` says why a store that exists could not be read (ExifTool
// failed, the file is unreadable, the JSON is broken); `value` is then empty
// and writing over the store would destroy what it holds.
struct StoredJson {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    std::optional<std::string> error;
    bool ok() const { return !error; }
};

// The state sidecar's object; missing gives an empty object. Never throws.
[[nodiscard]] StoredJson read_state_sidecar_json(const std::filesystem::path& photo);

// Stores the editor state with the photo: .is2/.bmt/.irg in the state
// sidecar; other photos in the JPEG comment, written by ExifTool into a
// temporary copy that replaces the photo only when ExifTool reported success
// and the copy still decodes with its raw thermal image and FLIR tags
// unchanged. When the comment cannot be written (read-only or locked photo,
// no ExifTool, disk full) the state sidecar is written instead. True when the
// state was stored somewhere; otherwise false with why in `reason` when
// given. The photo is never left half-written. Writes one photo at a time
// per path; call from one thread per photo.
[[nodiscard]] bool write_state_to_jpeg(const std::filesystem::path& photo,
                                       const EditorState& state, std::string* reason = nullptr);
// The stored state: from the comment, else the state sidecar, else empty.
// A sidecar at least as new as the photo wins over the comment (it holds
// edits saved while the photo could not be rewritten). Never throws.
EditorState read_state_from_jpeg(const std::filesystem::path& photo);
// The stored state as read_state_from_jpeg finds it, as its JSON object
// (keys it does not know kept as they are; the legacy markers-only comment
// gives {"markers": [...]}), or why a store could not be read. Any thread;
// never throws.
[[nodiscard]] StoredJson read_state_json(const std::filesystem::path& photo);
// write_state_to_jpeg for a state held as its JSON object (an object only).
[[nodiscard]] bool write_state_json_to_jpeg(const std::filesystem::path& photo,
                                            const nlohmann::ordered_json& state,
                                            std::string* reason = nullptr);

// --- Applying a stored state to the editor. ---

// The editor settings a stored state may change; the window fills it from
// its widgets, applies the state and pushes the result back without
// recording undo steps or marking the photo edited.
struct EditorSettings {
    std::vector<Marker> markers;           // editable, measured
    decode::Fields annotations;            // the editor's annotation values
    std::vector<std::string> form_order;   // labels shown in the form
    bool template_active = false;          // a template fixes the form's fields
    std::string palette = "Iron";
    double emissivity = 0.95;
    double lo = 0.0;
    double hi = 1.0;
    std::optional<Isotherm> isotherm;
    bool show_markers = true;
    bool show_labels = true;
    bool delta_user_set = false;
    std::string delta_a;  // selected delta-T entries
    std::string delta_b;
};

// The readings offered to the delta-T selectors, in order: "Image Max" and
// "Image Min" with a field, then "Sp<n>" per spot, then "Bx<n> max",
// "Bx<n> min", "Bx<n> avg" per box. Unmeasured readings are left out.
std::vector<std::pair<std::string, double>> value_options(
    const std::vector<Marker>& markers, const std::optional<decode::TempMatrix>& temp);

// Applies each key of `state` (already read key by key): non-empty markers replace the
// editor's (measured on `temp`); annotations are folded into the editor (and,
// without a template, their labels appended to the form); a known palette,
// emissivity, a complete lo/hi window, the isotherm (none when absent), the
// overlay switches and the delta-T choice (only entries the selectors offer)
// are taken over. The caller recomputes the field when the emissivity changed.
void apply_state(const EditorState& state, EditorSettings& editor,
                 const std::optional<decode::TempMatrix>& temp);

// --- Annotation sidecar ("_markers" and "_render" are reserved keys). ---

struct OverlayShow {
    std::optional<bool> box, spot, max, min, avg, panel, scale, logo, labels;
    bool operator==(const OverlayShow&) const = default;
};

// The settings the report's marker overlay redraws the photo with.
struct RenderOptions {
    std::optional<std::string> palette;
    std::optional<double> lo;
    std::optional<double> hi;
    std::optional<double> emissivity;
    std::optional<Isotherm> isotherm;  // written as null when absent
    std::optional<bool> labels;
    std::optional<double> overlay_scale;
    std::optional<OverlayShow> show;
    bool operator==(const RenderOptions&) const = default;
};

nlohmann::ordered_json to_json(const RenderOptions& r);
// Tolerant like the editor state: keys of the wrong type are absent.
RenderOptions render_options_from_json(const nlohmann::ordered_json& j);

struct AnnotationSidecar {
    decode::Fields annotations;  // label -> value, non-blank and trimmed
    std::vector<Marker> _markers;
    RenderOptions _render;
    bool operator==(const AnnotationSidecar&) const = default;
};

// The sidecar object: annotations whose trimmed value is not blank (labels
// beginning with "_" are dropped, they would shadow reserved keys), then
// "_markers" and "_render".
nlohmann::ordered_json to_json(const AnnotationSidecar& s);
// Writes the whole file anew (two-blank indent, UTF-8 as is) through a
// temporary sibling and an atomic rename; false when it cannot be written.
[[nodiscard]] bool write_annotation_sidecar(const std::filesystem::path& photo,
                                            const AnnotationSidecar& sidecar);
// The sidecar as stored; empty when missing or unreadable; non-text label
// values and malformed markers are skipped. Never throws.
AnnotationSidecar read_annotation_sidecar(const std::filesystem::path& photo);
// The sidecar's raw object (an empty object when missing or unreadable).
nlohmann::ordered_json read_annotation_sidecar_json(const std::filesystem::path& photo);
// The same for callers that change a few keys and write the rest back: an
// unreadable or broken file is an error, not an empty object. Never throws.
[[nodiscard]] StoredJson read_annotation_sidecar_object(const std::filesystem::path& photo);
[[nodiscard]] bool write_annotation_sidecar_json(const std::filesystem::path& photo,
                                                 const nlohmann::ordered_json& object);

// --- Annotation templates (.tcf). ---

// Built-in option lists, in order: "Recommendation", "Rating", "Action",
// "Equipment Type / Description", "Problem".
const std::vector<std::pair<std::string, std::vector<std::string>>>& TCF_OPTIONS();

struct Tcf {
    std::vector<std::string> order;  // field headers in file order (repeats kept)
    std::map<std::string, std::vector<std::string>> options;
    std::optional<std::string> error;  // why the file could not be read
    // False when the bytes were not all UTF-8 or held a NUL (read all the same).
    bool is_text = true;
};

// Reads a template; undecodable bytes are replaced. Fails, with the reason
// in `error`, only when the file cannot be read or is far too large to be a
// template (texttable::MAX_TEMPLATE_BYTES), so it is never read whole.
Tcf parse_tcf(const std::filesystem::path& path);
// The same for a template already in memory; never fails. Every reader of
// the .tcf line format goes through here.
Tcf parse_tcf_text(std::string_view bytes);
// "2026-03-05 02:07:09 PM": the write-time line of a template (without "#").
std::string tcf_timestamp(const QDateTime& when);
// Writes the fields of `order` with their options (CR LF lines). On failure
// returns false and puts the reason into `reason` when given.
[[nodiscard]] bool write_tcf(
    const std::filesystem::path& path, const std::vector<std::string>& order,
    const std::function<std::vector<std::string>(const std::string&)>& options_for,
    const std::string& title = "Annotation template", std::string* reason = nullptr);

}  // namespace kvr::analyzer
