/*
 * Saves and restores the edits made to a photo, and reads and writes annotation sidecars and
 * annotation template files. An editor state travels as a JSON object, either in the photo's
 * comment behind a signature or in a sidecar beside it; saving tries the comment first and falls
 * back to the sidecar, and reading compares file times to choose between them. Keys are read one
 * by one, so a bad value leaves one field unset, while the readers that return a StoredJson also
 * tell a missing file from a damaged one. apply_state lays a state over the editor's settings,
 * markers first, because the delta choice is checked against the measured markers.
 */
#include "analyzer/image_state.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QImageReader>
#include <QLocale>
#include <QStringDecoder>

#include "analyzer/image_loader.h"
#include "analyzer/internal/qt_path.h"
#include "analyzer/texttable.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/user_error.h"
#include "decode/radiometric.h"

namespace kvr::analyzer {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using base::random_tag;
using base::write_file_atomic;
using internal::qt_path;

namespace {

using base::lower_ascii;

// The first signature is followed by a whole state object, the second by the markers value alone.
// They are compared letter for letter, so changing either text makes comments already saved with
// it unreadable.
constexpr std::string_view kStateSig = "KVRSTATE1:";
constexpr std::string_view kMarkersSig = "KVRMARKERS1:";

// Takes JSON numbers alone: the text "12" gives nothing, and so does a number that is infinite as
// a double. Limits and emissivity read from a file are therefore finite or unset.
std::optional<double> finite(const ojson& j)
{
    if (!j.is_number())
        return std::nullopt;
    const double v = j.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Strict on purpose of type: 0, 1 or "true" give nothing, and the option stays unset.
std::optional<bool> boolean(const ojson& j)
{
    return j.is_boolean() ? std::optional<bool>(j.get<bool>()) : std::nullopt;
}

std::optional<std::string> text(const ojson& j)
{
    return j.is_string() ? std::optional<std::string>(j.get<std::string>()) : std::nullopt;
}

// Runs one key's reader, so one bad key never spoils the others.
template <typename F>
void each_key(const ojson& j, const char* key, F&& read)
{
    // An exception ends the read of this key only. Whatever the reader had already assigned stays,
    // so readers of nested objects fill a local value and assign it to the result as their last
    // step.
    try {
        auto it = j.find(key);
        if (it != j.end())
            read(*it);
    } catch (...) {
    }
}

// The file opens for reading (its first byte can be read, or it is empty).
bool read_bytes_probe(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Peeking into an empty file sets the end-of-file flag but not the bad flag, so an empty file
    // passes; a stream whose read breaks down is reported as bad.
    in.peek();
    return !in.bad();
}

// Broken JSON and valid JSON of another kind, such as [1, 2], both come back as an empty object,
// so the caller cannot tell them from a state without edits.
ojson parse_object(std::string_view text_in)
{
    ojson j = base::parse_json_or_discarded<ojson>(text_in);
    if (!j.is_object())
        return ojson::object();
    return j;
}

// The JSON object in `file`: a missing file gives an empty object; a file
// that exists but is unreadable or holds no JSON object is an error.
StoredJson read_object_file(const fs::path& file)
{
    StoredJson out;
    const std::string name = file.filename().string();
    std::error_code ec;
    // A missing file does not set the error code. It is set when the check itself fails, for
    // instance in a folder that may not be searched, and that must not pass for "nothing saved
    // yet".
    const bool there = fs::exists(file, ec);
    if (ec) {
        out.error = name + " cannot be checked (" + ec.message() + ")";
        return out;
    }
    if (!there)
        return out;
    const auto bytes = base::read_file_bytes(file);
    if (!bytes) {
        out.error = name + " cannot be read";
        return out;
    }
    ojson j = base::parse_json_or_discarded<ojson>(*bytes);
    if (!j.is_discarded() && j.is_object()) {
        out.value = std::move(j);
        return out;
    }
    out.error = name + " is damaged (not a JSON object)";
    return out;
}

StoredJson stored_error(std::string why)
{
    StoredJson out;
    out.error = std::move(why);
    return out;
}

// The state a JPEG comment holds as its object; nothing for a comment
// without either signature; an error for a signed payload that is damaged.
std::optional<StoredJson> state_json_from_comment(std::string_view comment)
{
    // ExifTool prints a line break after the value, hence the trim. The view below points into
    // this string, so the string has to outlive it.
    const std::string c = base::trim(comment);
    const std::string_view v = c;
    try {
        // substr stops at the end of the text, so a comment shorter than the signature simply
        // compares unequal.
        if (v.substr(0, kStateSig.size()) == kStateSig) {
            ojson j = base::parse_json_or_discarded<ojson>(v.substr(kStateSig.size()));
            if (j.is_discarded() || !j.is_object())
                return stored_error("the editor state in its comment is damaged");
            StoredJson out;
            out.value = std::move(j);
            return out;
        }
        if (v.substr(0, kMarkersSig.size()) == kMarkersSig) {
            ojson j = base::parse_json_or_discarded<ojson>(v.substr(kMarkersSig.size()));
            // markers_from_json serves only as a check here; the JSON itself is kept and wrapped
            // under "markers", so callers get the same shape of object from both signatures.
            if (j.is_discarded() || !markers_from_json(j))
                return stored_error("the markers in its comment are damaged");
            StoredJson out;
            out.value["markers"] = std::move(j);
            return out;
        }
    } catch (...) {
        return stored_error("its comment cannot be read");
    }
    return std::nullopt;
}

// Swaps only the last extension: "a.b.jpg" with ".kvr.json" gives "a.b.kvr.json".
fs::path with_last_extension(const fs::path& photo, const char* ext)
{
    fs::path p = photo;
    p.replace_extension();
    p += ext;
    return p;
}

bool photo_is_read_only(const fs::path& photo)
{
    std::error_code ec;
    const fs::file_status st = fs::status(photo, ec);
    // A photo whose status cannot be read, or that is not a regular file, counts as read-only.
    // write_comment_safely then refuses it and the state goes to the sidecar instead.
    if (ec || !fs::is_regular_file(st))
        return true;
    // Permission bits rather than access(): an administrator may write to
    // anything, but a file marked read-only must stay as it is.
    return (st.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// Failure is ignored, including a file that is not there, because cleanup also names files that
// may not have been created yet.
void remove_quietly(const fs::path& p)
{
    std::error_code ec;
    fs::remove(p, ec);
}

// The copy decodes as a picture and, for a radiometric photo, still holds
// the same raw thermal image and FLIR tags as the original. Tags that cannot
// be read are no proof that there is nothing to protect: only a photo
// without FLIR data is rewritten unchecked.
bool copy_is_intact(const fs::path& original, const fs::path& copy, std::string& why)
{
    // The picture is decoded and not just recognised by its header, since this copy is about to
    // take the photo's place.
    QImageReader reader(qt_path(copy));
    if (reader.read().isNull()) {
        why = "the rewritten copy is no longer a picture";
        return false;
    }
    decode::TagMap before;
    try {
        // The two handlers give opposite answers, so their order matters: a UserError is taken as
        // "no FLIR data" and lets the copy pass, while any other exception leaves the question
        // open and refuses it.
        before = decode::_tags(original);
    } catch (const UserError&) {
        return true;  // no FLIR data to protect
    } catch (const std::exception& e) {
        why = std::string("its tags could not be read to check the rewritten copy (") + e.what() + ")";
        return false;
    }
    // Without a raw thermal image in the tags there is nothing radiometric to compare, and the
    // decoded picture is proof enough.
    if (!before.is_object() || !before.contains("RawThermalImageType"))
        return true;
    try {
        decode::TagMap after = decode::_tags(copy);
        // SourceFile holds the path ExifTool was given, so it differs between photo and copy even
        // when nothing else does.
        before.erase("SourceFile");
        after.erase("SourceFile");
        if (before != after) {
            why = "ExifTool changed the FLIR tags in the rewritten copy";
            return false;
        }
        // The tags promise raw data, so it must be found on both sides with equal width, height
        // and counts. If either side is missing or anything differs, control falls through to the
        // refusal at the end.
        const auto raw_before = decode::raw_thermal(original);
        const auto raw_after = decode::raw_thermal(copy);
        if (raw_before && raw_after && raw_before->W == raw_after->W &&
            raw_before->H == raw_after->H && raw_before->data == raw_after->data)
            return true;
    } catch (const std::exception& e) {
        why = std::string("the rewritten copy could not be checked (") + e.what() + ")";
        return false;
    }
    why = "ExifTool changed the radiometric data in the rewritten copy";
    return false;
}

// ExifTool writes the comment into a temporary copy; the photo is replaced
// only by an atomic rename of a verified copy, so an interrupted write
// leaves the old photo.
bool write_comment_safely(const fs::path& photo, const std::string& payload, std::string& why)
{
    if (photo_is_read_only(photo)) {
        why = "the photo is read-only";
        return false;
    }
    // The copy sits in the photo's own folder so that the final rename stays within one file
    // system. It keeps the photo's extension, and the random tag keeps two saves of one photo from
    // sharing a working copy.
    const fs::path tmp = photo.parent_path() /
                         (photo.stem().native() + fs::path(".kvrsave-" + random_tag()).native() +
                          photo.extension().native());
    // ExifTool writes to a file with this suffix before it replaces its target. A run that is cut
    // short can leave it behind, so cleanup removes it along with the copy.
    fs::path exiftool_tmp = tmp;
    exiftool_tmp += "_exiftool_tmp";
    auto cleanup = [&] {
        remove_quietly(tmp);
        remove_quietly(exiftool_tmp);
    };
    std::error_code ec;
    if (!fs::copy_file(photo, tmp, fs::copy_options::overwrite_existing, ec) || ec) {
        why = "no working copy could be made beside it (" + ec.message() + ")";
        cleanup();
        return false;
    }
    bool ok = false;
    try {
        // The option -overwrite_original stops ExifTool from leaving a backup of the working copy
        // in the photo's folder.
        ok = decode::exiftool_write(
            {"-overwrite_original", "-Comment=" + payload, decode::exiftool_path_arg(tmp)});
        if (!ok)
            why = "ExifTool did not update it";
    } catch (const std::exception& e) {
        why = std::string("ExifTool could not write it (") + e.what() + ")";
    }
    // The check runs only after a successful write, so `why` keeps ExifTool's own failure and is
    // not overwritten by a later one.
    if (!ok || !copy_is_intact(photo, tmp, why)) {
        cleanup();
        return false;
    }
    // The first step that changes the photo itself. A failure before it, or in it, costs only the
    // working copy.
    fs::rename(tmp, photo, ec);
    if (ec) {
        why = "the photo could not be replaced (" + ec.message() + ")";
        cleanup();
        return false;
    }
    return true;
}

// The entries are offered in this order, as nothing sorts them. The pair in parentheses is one
// entry joined from two literals, so no comma belongs between its halves.
const char* kRecommendation[] = {
    "Check connection point for loose termination.",
    "Check load for proper phase balancing. Balance phases if required.",
    "Check to see if breaker can be upsized based on the conductor size.",
    "Could not determine at the time of the scan - Investigate.",
    "IR Ok.",
    "IR Ok. Monitor condition.",
    "Notify utility of problem.",
    "Perform millivolt drop test across line/load breaker contacts.",
    "Repaired on site.",
    "Replace breaker.",
    "Replace disconnect switch.",
    "Replace fuse clips.",
    "Replace fuses.",
    "Review equipment and/or components next IR scan.",
    "Shut down equipment and repair problem when time permits.",
    "Shut down equipment immediately. Notify equipment owner.",
    "Tighten and torque connection. Review next scan.",
    ("Un-terminate, clean connection point, re-terminate and torque to manufacturers "
     "recommendations."),
    "Verify that load is not drawing more than 80% of the breaker rating.",
    "Schedule a shut-down of the equipment and perform electrical maintenance.",
};

const char* kAction[] = {
    "Investigate",      "Monitor",
    "Normal",           "Repair Immediately",
    "Repair Required",  "Repair When Time Permits",
    "Repaired On Site. Review Next Scan",
};

// Kept in alphabetical order by hand; unlike the groups in ratings(), nothing sorts this table.
const char* kEquipment[] = {
    "Automatic Transfer Switch",
    "Breaker",
    "Contactor",
    "Control Panel",
    "Disconnect Switch",
    "Electrical Panel",
    "Fuse",
    "Fuse Holder",
    "Fused Switchboard Compartment",
    "Main Electrical Switchboard",
    "Main Switchboard Distribution Section",
    "Motor",
    "Motor Control Centre",
    "Motor Starter",
    "Splitter",
    "Termination",
    "Transformer",
    "VFD",
};

// The last two entries are each split over two literals that the compiler joins. A comma put
// between the halves would turn one problem into two.
const char* kProblem[] = {
    "Breaker is seeing high temperature.",
    "Breaker showing higher than",
    "Breaker showing higher than normal temperature for recorded current reading.",
    "Breaker warm. No significant thermal irregularities found.",
    "Current approaching the 80% current limit of the breaker.",
    "Current exceeds 80% of the breaker rating.",
    "Disconnect stabs are generating excess heat due to a loose connection.",
    "Extreme high temperature found.",
    "Fuse showing higher than normal temperature.",
    "Fuse showing inconsistent thermal patterns.",
    "Fuses warm. No significant thermal anomalies.",
    "High temperature connection.",
    "Higher than normal temperatures originating from inside the equipment.",
    "No significant thermal irregularities.",
    "One phase of the breaker substantially warmer than the other.",
    "Possible load imbalance between phases.",
    "Suspected faulty breaker.",
    "Suspected loose connection.",
    "Wires are showing higher than normal temperature for recorded current reading.",
    "High temperature connection originating where the disconnect blades make contact with "
    "the receivers.",
    "Higher than normal temperatures originating from inside the internal components of the "
    "equipment.",
};

// Equipment ratings grouped by voltage, each group sorted as text (so
// "1000A" comes before "100A").
std::vector<std::string> ratings()
{
    std::vector<std::string> out;
    // Takes the values by copy because it sorts them, which lets two voltages share panel_amps.
    // For "240V" with "70A" and "100A" it adds "240V, 100A" and then "240V, 70A", since text order
    // puts "1" before "7".
    auto group = [&out](const std::string& volts, std::vector<std::string> values) {
        std::sort(values.begin(), values.end());
        for (const std::string& v : values)
            out.push_back(volts + ", " + v);
    };
    const std::vector<std::string> panel_amps = {
        "1000A", "100A", "1200A", "125A", "150A", "15A", "175A", "200A", "20A", "225A", "250A",
        "300A",  "30A",  "400A",  "40A",  "50A",  "600A", "60A",  "70A",  "800A", "80A",  "90A"};
    group("120/208V", panel_amps);
    group("120/240V", panel_amps);
    group("120V", {"100A", "125A", "150A", "15A", "200A", "20A", "225A", "25A", "30A", "35A",
                   "40A", "45A", "50A", "60A", "70A", "80A", "90A", "10A"});
    // Added directly because group would put a comma after the voltage: "120V 15A" and "120V, 15A"
    // are separate entries in the list.
    out.push_back("120V 15A");
    out.push_back("120V 20A");
    group("208V", {"100A", "125A", "150A", "200A", "20A", "225A", "30A", "400A", "40A", "60A",
                   "70A"});
    group("240V", {"100A", "125A", "150A", "200A", "20A", "225A", "30A", "400A", "40A", "50A",
                   "60A", "70A"});
    group("347/600V", {"1000A", "100A", "1200A", "125A", "150A", "15A", "200A", "20A", "225A",
                       "250A", "300A", "30A", "400A", "40A", "600A", "60A", "70A", "800A", "80A",
                       "90A"});
    group("600V", {"1000A", "100A", "1200A", "125A", "150A", "15A", "200A", "20A", "225A",
                   "250A", "300A", "30A", "400A", "40A", "60A", "800A", "80A"});
    out.push_back("600v, 50a/3p");
    for (const char* s : {"600V 100A", "600v 15a", "600V 200A", "600V 30A", "600V 400A",
                          "600V 60A", "600V 800A", "600V 1200A"})
        out.push_back(s);
    group("600V:208Y/120V", {"112.5kVA", "15kVA", "225kVA", "300kVA", "30kVA", "45kVA", "75kVA"});
    group("600V:240Y/120V",
          {"112.5kVA", "150kVA", "15kVA", "225kVA", "300kVA", "30kVA", "45kVA", "75kVA"});
    group("600V:400Y/231V", {"112.5kVA", "150kVA", "15kVA", "225kVA", "30kVA", "45kVA", "75kVA"});
    group("600V:480Y/277V", {"150kVA", "15kVA", "30kVA", "45kVA", "75kVA"});
    out.push_back("600V:208Y/120V, 150kVA");
    return out;
}

// Taking the array by reference keeps its length in the type, so entries can be added to a table
// without updating a count.
template <size_t N>
std::vector<std::string> list(const char* const (&items)[N])
{
    return std::vector<std::string>(std::begin(items), std::end(items));
}

// A template is read back line by line, so a break inside a name or an option would cut it in two.
// Each CR and each LF becomes its own space: "a\r\nb" comes out with two spaces.
std::string strip_line_breaks(std::string s)
{
    for (char& c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

}  // namespace

// --- Editor state ---

bool EditorState::empty() const
{
    // Tests whether fields are set, not what they hold: an empty marker list still makes the state
    // non-empty. A new field has to be added here as well as in to_json and
    // editor_state_from_json, or read_state_from_jpeg would pass over a newer sidecar that holds
    // only that field.
    return !markers && !annotations && !ann_order && !overlays && !lo && !hi && !emissivity &&
           !palette && !delta && !isotherm;
}

// An unset field leaves its key out instead of writing null, so reading the object back leaves the
// same field unset.
ojson to_json(const EditorState& s)
{
    ojson j = ojson::object();
    if (s.markers)
        j["markers"] = markers_to_json(*s.markers);
    if (s.annotations) {
        ojson a = ojson::object();
        for (const auto& [label, value] : *s.annotations)
            a[label] = value;
        j["annotations"] = std::move(a);
    }
    if (s.ann_order)
        j["ann_order"] = *s.ann_order;
    // A set but blank `overlays` is written as an empty object and reads back as set; the same
    // holds for `delta` below.
    if (s.overlays) {
        ojson o = ojson::object();
        if (s.overlays->markers)
            o["markers"] = *s.overlays->markers;
        if (s.overlays->labels)
            o["labels"] = *s.overlays->labels;
        j["overlays"] = std::move(o);
    }
    if (s.lo)
        j["lo"] = *s.lo;
    if (s.hi)
        j["hi"] = *s.hi;
    if (s.emissivity)
        j["emissivity"] = *s.emissivity;
    if (s.palette)
        j["palette"] = *s.palette;
    if (s.delta) {
        ojson d = ojson::object();
        if (s.delta->a)
            d["a"] = *s.delta->a;
        if (s.delta->b)
            d["b"] = *s.delta->b;
        if (s.delta->user_set)
            d["user_set"] = *s.delta->user_set;
        j["delta"] = std::move(d);
    }
    if (s.isotherm)
        j["isotherm"] = to_json(*s.isotherm);
    return j;
}

// The inverse of to_json for files that may be partly wrong. Anything but an object gives an empty
// state, and a key of the wrong type leaves only its own field unset.
EditorState editor_state_from_json(const ojson& j)
{
    EditorState s;
    if (!j.is_object())
        return s;
    each_key(j, "markers", [&](const ojson& v) { s.markers = markers_from_json(v); });
    each_key(j, "annotations", [&](const ojson& v) {
        if (!v.is_object())
            return;
        decode::Fields f;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // A number is kept as its JSON text, so 12.5 becomes "12.5". Booleans, nulls and
            // nested values are left out, and the other labels still load.
            if (it->is_string())
                f.set(it.key(), it->get<std::string>());
            else if (it->is_number())
                f.set(it.key(), it->dump());
        }
        s.annotations = std::move(f);
    });
    each_key(j, "ann_order", [&](const ojson& v) {
        if (!v.is_array())
            return;
        // Entries that are not text are skipped while the rest keep their order. An array without
        // any text still sets an empty order, which differs from no order at all.
        std::vector<std::string> order;
        for (const ojson& e : v)
            if (e.is_string())
                order.push_back(e.get<std::string>());
        s.ann_order = std::move(order);
    });
    each_key(j, "overlays", [&](const ojson& v) {
        if (!v.is_object())
            return;
        Overlays o;
        each_key(v, "markers", [&](const ojson& b) { o.markers = boolean(b); });
        each_key(v, "labels", [&](const ojson& b) { o.labels = boolean(b); });
        s.overlays = o;
    });
    each_key(j, "lo", [&](const ojson& v) { s.lo = finite(v); });
    each_key(j, "hi", [&](const ojson& v) { s.hi = finite(v); });
    each_key(j, "emissivity", [&](const ojson& v) { s.emissivity = finite(v); });
    each_key(j, "palette", [&](const ojson& v) { s.palette = text(v); });
    each_key(j, "delta", [&](const ojson& v) {
        if (!v.is_object())
            return;
        DeltaChoice d;
        each_key(v, "a", [&](const ojson& t) { d.a = text(t); });
        each_key(v, "b", [&](const ojson& t) { d.b = text(t); });
        each_key(v, "user_set", [&](const ojson& b) { d.user_set = boolean(b); });
        s.delta = d;
    });
    each_key(j, "isotherm", [&](const ojson& v) { s.isotherm = isotherm_from_json(v); });
    return s;
}

EditorState editor_state_from_text(std::string_view text_in)
{
    return editor_state_from_json(parse_object(text_in));
}

// Gives one line of plain ASCII: other characters and line breaks are escaped, so the text does
// not depend on the character set of the comment or of ExifTool's arguments. Invalid UTF-8 is
// replaced, where the default handler would throw and lose the save.
std::string compact_json(const ojson& j)
{
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string state_comment(const EditorState& state)
{
    return std::string(kStateSig) + compact_json(to_json(state));
}

// A comment without a signature and a signed but damaged one both give nothing here.
// read_state_json keeps the two apart through state_json_from_comment.
std::optional<EditorState> state_from_comment(std::string_view comment)
{
    const auto stored = state_json_from_comment(comment);
    if (!stored || !stored->ok())
        return std::nullopt;
    return editor_state_from_json(stored->value);
}

fs::path _state_sidecar(const fs::path& photo) { return with_last_extension(photo, ".kvrstate.json"); }

fs::path annotation_sidecar(const fs::path& photo) { return with_last_extension(photo, ".kvr.json"); }

// For these extensions the comment is neither written nor read. The comparison is made in lower
// case, so ".IS2" counts too.
bool state_in_sidecar_only(const fs::path& photo)
{
    const std::string ext = lower_ascii(photo.extension().string());
    return ext == ".is2" || ext == ".bmt" || ext == ".irg";
}

bool write_state_sidecar(const fs::path& photo, const EditorState& state)
{
    return write_file_atomic(_state_sidecar(photo), compact_json(to_json(state)));
}

// The error of a damaged or unreadable sidecar is dropped and the result is an empty state. Code
// that will write the sidecar again needs read_state_sidecar_json, which reports it.
EditorState read_state_sidecar(const fs::path& photo)
{
    return editor_state_from_json(read_state_sidecar_json(photo).value);
}

StoredJson read_state_sidecar_json(const fs::path& photo) { return read_object_file(_state_sidecar(photo)); }

// True means the state was stored in the comment or in the sidecar, not that the photo was
// changed. The object is written as given, so keys unknown to EditorState are kept, and `reason`
// is filled only when both ways have failed.
bool write_state_json_to_jpeg(const fs::path& photo, const ojson& state, std::string* reason)
{
    if (!state.is_object()) {
        if (reason)
            *reason = "the editor state is not a JSON object";
        return false;
    }
    const std::string body = compact_json(state);
    if (state_in_sidecar_only(photo))
        return write_file_atomic(_state_sidecar(photo), body, reason);
    std::string comment_failed;
    if (write_comment_safely(photo, std::string(kStateSig) + body, comment_failed)) {
        // A stale sidecar would otherwise shadow the comment on the next read.
        remove_quietly(_state_sidecar(photo));
        return true;
    }
    // The photo still has its old comment. The sidecar written now gets a later time than the
    // photo, and that is how both readers know to prefer it.
    std::string sidecar_failed;
    if (write_file_atomic(_state_sidecar(photo), body, &sidecar_failed))
        return true;
    if (reason)
        *reason = "the photo's comment could not be written (" + comment_failed + ") and neither could " +
                  _state_sidecar(photo).filename().string() + " (" + sidecar_failed + ")";
    return false;
}

bool write_state_to_jpeg(const fs::path& photo, const EditorState& state, std::string* reason)
{
    return write_state_json_to_jpeg(photo, to_json(state), reason);
}

// The strict reader: it returns the raw JSON and reports damage, where read_state_from_jpeg gives
// the best state it can find. Its result can be changed and written back without losing unknown
// keys.
StoredJson read_state_json(const fs::path& photo)
{
    StoredJson side = read_state_sidecar_json(photo);
    // A damaged sidecar may hold the latest edits: the caller must not write
    // over it, whatever the comment says.
    if (!side.ok() || state_in_sidecar_only(photo))
        return side;
    // Same precedence as read_state_from_jpeg: a sidecar at least as new as
    // the photo holds edits saved while the comment could not be written.
    std::error_code ec;
    // For a missing sidecar this sets the error code, which skips the comparison and goes on to
    // the comment.
    const auto side_time = fs::last_write_time(_state_sidecar(photo), ec);
    // A sidecar with an empty object holds no edits, so the comment is consulted even when the
    // sidecar is newer.
    if (!ec && !side.value.empty()) {
        const auto photo_time = fs::last_write_time(photo, ec);
        // With the sidecar at 10:05 and the photo at 10:00 the sidecar wins. It also wins on equal
        // times, which coarse file clocks can produce, and when the photo's time cannot be read.
        if (ec || side_time >= photo_time)
            return side;
    }
    // ExifTool prints nothing for a file it cannot open, which would look
    // like a photo without edits.
    if (!read_bytes_probe(photo))
        return stored_error(photo.filename().string() + " cannot be read");
    std::string comment;
    try {
        comment = decode::exiftool_run({"-s3", "-Comment", decode::exiftool_path_arg(photo)});
    } catch (const std::exception& e) {
        return stored_error("ExifTool could not read its comment (" + std::string(e.what()) + ")");
    } catch (...) {
        return stored_error("ExifTool could not read its comment");
    }
    // A signed but damaged comment comes back as an error and is passed on, so that an older
    // sidecar does not hide the damage.
    if (auto from_comment = state_json_from_comment(comment))
        return *from_comment;
    // The photo has no signed comment, so an older sidecar is the last source left; without one
    // this is the empty object.
    return side;
}

EditorState read_state_from_jpeg(const fs::path& photo)
{
    if (state_in_sidecar_only(photo))
        return read_state_sidecar(photo);
    // A sidecar at least as new as the photo was written because the comment
    // could not be (the photo went read-only or was locked after an earlier
    // save), so it holds the latest edits; a successful comment write
    // removes the sidecar or, failing that, leaves it older than the photo.
    std::error_code ec;
    const auto side_time = fs::last_write_time(_state_sidecar(photo), ec);
    if (!ec) {
        const auto photo_time = fs::last_write_time(photo, ec);
        if (ec || side_time >= photo_time) {
            // A damaged sidecar reads as an empty state here, so the comment still gets its turn.
            // read_state_json stops at the same damage.
            EditorState side = read_state_sidecar(photo);
            if (!side.empty())
                return side;
        }
    }
    try {
        const std::string comment =
            decode::exiftool_run({"-s3", "-Comment", decode::exiftool_path_arg(photo)});
        if (auto s = state_from_comment(comment))
            return *s;
    } catch (...) {
    }
    // Reached when ExifTool failed or the comment held no usable state. An older sidecar is then
    // better than nothing, and a missing one gives an empty state.
    return read_state_sidecar(photo);
}

// --- Applying a stored state ---

std::vector<std::pair<std::string, double>> value_options(
    const std::vector<Marker>& markers, const std::optional<decode::TempMatrix>& temp)
{
    // The labels double as keys: a saved delta choice holds text such as "Sp1" or "Bx2 max" and is
    // compared with these letter for letter, so rewording a label drops the choices saved under
    // it.
    std::vector<std::pair<std::string, double>> out;
    if (temp && !temp->empty()) {
        double mx = -INFINITY;
        double mn = INFINITY;
        for (double v : temp->data)
            if (std::isfinite(v)) {
                mx = std::max(mx, v);
                mn = std::min(mn, v);
            }
        // The maximum is still minus infinity when no pixel was finite, and then neither image
        // value is offered.
        if (std::isfinite(mx)) {
            out.emplace_back("Image Max", mx);
            out.emplace_back("Image Min", mn);
        }
    }
    for (const Marker& m : markers)
        if (m.is_spot() && m.t)
            out.emplace_back("Sp" + std::to_string(m.n), *m.t);
    // A second pass, so that boxes follow all the spots whatever their order among the markers.
    for (const Marker& m : markers) {
        if (!m.is_box())
            continue;
        const std::string name = "Bx" + std::to_string(m.n);
        if (m.max)
            out.emplace_back(name + " max", *m.max);
        if (m.min)
            out.emplace_back(name + " min", *m.min);
        if (m.avg)
            out.emplace_back(name + " avg", *m.avg);
    }
    return out;
}

void apply_state(const EditorState& state, EditorSettings& e,
                 const std::optional<decode::TempMatrix>& temp)
{
    // A bad stored value was already left out when the state was read, and
    // a marker outside the field is dropped when measured: nothing here can
    // fail on the photo's data.
    if (state.markers && !state.markers->empty())
        e.markers = measured_markers(*state.markers, temp);
    if (state.annotations && !state.annotations->empty()) {
        auto in_order = [&e](const std::string& label) {
            return std::find(e.form_order.begin(), e.form_order.end(), label) != e.form_order.end();
        };
        // With a template active, the rows of the form stay as they are: values are filled in
        // below, but no labels are added.
        if (!e.template_active) {
            std::vector<std::string> labels;
            if (state.ann_order)
                labels = *state.ann_order;
            else
                for (const auto& [label, value] : *state.annotations)
                    labels.push_back(label);
            for (const std::string& label : labels) {
                // Labels are folded before the test, so two spellings of the asset number end up
                // as one row. The values go through canon_fields below and land under the same
                // label.
                const std::string folded = canon_field(label);
                if (!in_order(folded))
                    e.form_order.push_back(folded);
            }
        }
        // Catches labels that ann_order does not name. Starting from an empty form, an order of
        // just "B" with values for "A" and "B" gives the rows "B", "A".
        for (const auto& [label, value] : canon_fields(*state.annotations)) {
            e.annotations.set(label, value);
            if (!e.template_active && !in_order(label))
                e.form_order.push_back(label);
        }
    }
    // A palette name that is not known leaves the current one in place.
    if (state.palette && is_palette(*state.palette))
        e.palette = *state.palette;
    if (state.emissivity)
        e.emissivity = *state.emissivity;
    // The limits are taken as a pair or not at all: one stored limit joined with the editor's
    // other one could give a range upside down.
    if (state.lo && state.hi) {
        e.lo = *state.lo;
        e.hi = *state.hi;
    }
    // Assigned even when unset, unlike the fields around it, so a state without an isotherm
    // switches off the one in the settings.
    e.isotherm = state.isotherm;
    if (state.overlays) {
        if (state.overlays->markers)
            e.show_markers = *state.overlays->markers;
        if (state.overlays->labels)
            e.show_labels = *state.overlays->labels;
    }
    if (state.delta) {
        // Only raises the flag: a stored false or a missing value leaves the editor's setting as
        // it was.
        if (state.delta->user_set && *state.delta->user_set)
            e.delta_user_set = true;
        // Built from the markers as measured and numbered above, so it must come after them. A
        // choice that names a marker no longer there is not offered, and the editor keeps its
        // current one.
        const auto options = value_options(e.markers, temp);
        auto offered = [&options](const std::string& label) {
            return std::any_of(options.begin(), options.end(),
                               [&](const auto& o) { return o.first == label; });
        };
        if (state.delta->a && offered(*state.delta->a))
            e.delta_a = *state.delta->a;
        if (state.delta->b && offered(*state.delta->b))
            e.delta_b = *state.delta->b;
    }
}

// --- Annotation sidecar ---

ojson to_json(const RenderOptions& r)
{
    ojson j = ojson::object();
    if (r.palette)
        j["palette"] = *r.palette;
    if (r.lo)
        j["lo"] = *r.lo;
    if (r.hi)
        j["hi"] = *r.hi;
    if (r.emissivity)
        j["emissivity"] = *r.emissivity;
    // Written as null when unset, whereas the other unset options leave their key out.
    j["isotherm"] = r.isotherm ? to_json(*r.isotherm) : ojson(nullptr);
    if (r.labels)
        j["labels"] = *r.labels;
    if (r.overlay_scale)
        j["overlay_scale"] = *r.overlay_scale;
    if (r.show) {
        ojson s = ojson::object();
        // Leaves out switches that are unset, so reading can tell "not chosen" from false. The key
        // names have to match those in render_options_from_json.
        auto put = [&s](const char* key, const std::optional<bool>& v) {
            if (v)
                s[key] = *v;
        };
        put("box", r.show->box);
        put("spot", r.show->spot);
        put("max", r.show->max);
        put("min", r.show->min);
        put("avg", r.show->avg);
        put("panel", r.show->panel);
        put("scale", r.show->scale);
        put("logo", r.show->logo);
        put("labels", r.show->labels);
        j["show"] = std::move(s);
    }
    return j;
}

RenderOptions render_options_from_json(const ojson& j)
{
    RenderOptions r;
    if (!j.is_object())
        return r;
    each_key(j, "palette", [&](const ojson& v) { r.palette = text(v); });
    each_key(j, "lo", [&](const ojson& v) { r.lo = finite(v); });
    each_key(j, "hi", [&](const ojson& v) { r.hi = finite(v); });
    each_key(j, "emissivity", [&](const ojson& v) { r.emissivity = finite(v); });
    each_key(j, "isotherm", [&](const ojson& v) { r.isotherm = isotherm_from_json(v); });
    each_key(j, "labels", [&](const ojson& v) { r.labels = boolean(v); });
    each_key(j, "overlay_scale", [&](const ojson& v) { r.overlay_scale = finite(v); });
    each_key(j, "show", [&](const ojson& v) {
        if (!v.is_object())
            return;
        // Assigned at the end even when none of the switches was usable, so `show` is set whenever
        // the file holds an object there.
        OverlayShow s;
        each_key(v, "box", [&](const ojson& b) { s.box = boolean(b); });
        each_key(v, "spot", [&](const ojson& b) { s.spot = boolean(b); });
        each_key(v, "max", [&](const ojson& b) { s.max = boolean(b); });
        each_key(v, "min", [&](const ojson& b) { s.min = boolean(b); });
        each_key(v, "avg", [&](const ojson& b) { s.avg = boolean(b); });
        each_key(v, "panel", [&](const ojson& b) { s.panel = boolean(b); });
        each_key(v, "scale", [&](const ojson& b) { s.scale = boolean(b); });
        each_key(v, "logo", [&](const ojson& b) { s.logo = boolean(b); });
        each_key(v, "labels", [&](const ojson& b) { s.labels = boolean(b); });
        r.show = s;
    });
    return r;
}

// Labels are top-level keys beside "_markers" and "_render", so a label that starts with an
// underscore is left out to keep it from clashing with them. Blank values are left out too, and
// the others are trimmed: " 40 A " is stored as "40 A".
ojson to_json(const AnnotationSidecar& s)
{
    ojson j = ojson::object();
    for (const auto& [label, value] : s.annotations) {
        const std::string v = base::trim(value);
        if (v.empty() || label.empty() || label[0] == '_')
            continue;
        j[label] = v;
    }
    j["_markers"] = markers_to_json(s._markers);
    j["_render"] = to_json(s._render);
    return j;
}

bool write_annotation_sidecar_json(const fs::path& photo, const ojson& object)
{
    // Another kind of JSON would be reported as damaged by read_object_file on the next read, so
    // it is refused before the old file is replaced.
    if (!object.is_object())
        return false;
    // Indented by two spaces and with other scripts left as UTF-8, in contrast to compact_json, as
    // this text goes to a file and not through ExifTool.
    return write_file_atomic(annotation_sidecar(photo),
                             object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool write_annotation_sidecar(const fs::path& photo, const AnnotationSidecar& sidecar)
{
    return write_annotation_sidecar_json(photo, to_json(sidecar));
}

ojson read_annotation_sidecar_json(const fs::path& photo) { return read_annotation_sidecar_object(photo).value; }

StoredJson read_annotation_sidecar_object(const fs::path& photo)
{
    return read_object_file(annotation_sidecar(photo));
}

AnnotationSidecar read_annotation_sidecar(const fs::path& photo)
{
    // The error is dropped, so a missing and a damaged sidecar both give empty annotations;
    // read_annotation_sidecar_object tells them apart.
    const ojson j = read_annotation_sidecar_json(photo);
    AnnotationSidecar s;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Only text values count as annotations here. A number is skipped, while
        // editor_state_from_json would keep it as text.
        if (it.key().empty() || it.key()[0] == '_' || !it->is_string())
            continue;
        s.annotations.set(it.key(), it->get<std::string>());
    }
    each_key(j, "_markers", [&](const ojson& v) {
        if (auto m = markers_from_json(v))
            s._markers = std::move(*m);
    });
    each_key(j, "_render", [&](const ojson& v) { s._render = render_options_from_json(v); });
    return s;
}

// --- Annotation templates ---

const std::vector<std::pair<std::string, std::vector<std::string>>>& TCF_OPTIONS()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // The language makes this first build safe when several threads arrive together.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
        {"Recommendation", list(kRecommendation)},
        {"Rating", ratings()},
        {"Action", list(kAction)},
        {"Equipment Type / Description", list(kEquipment)},
        {"Problem", list(kProblem)},
    };
    return options;
}

// A file that cannot be read as a template gives an empty Tcf with `error` set; only a UserError
// is turned into that message.
Tcf parse_tcf(const fs::path& path)
{
    std::string bytes;
    try {
        bytes = texttable::read_template_bytes(path);
    } catch (const UserError& e) {
        Tcf out;
        out.error = e.what();
        return out;
    }
    return parse_tcf_text(bytes);
}

// A name in angle brackets opens a field and the lines after it are its options, up to the next
// name. Blank lines, lines starting with # and anything before the first name are skipped, so
// "Monitor" after the name Action becomes an option of Action.
Tcf parse_tcf_text(std::string_view bytes)
{
    Tcf out;
    // Undecodable bytes become U+FFFD, like a lenient UTF-8 reader; stateless,
    // so a character cut off at the end is one of them and not dropped.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString all = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // Asked after decoding, when the decoder knows of errors. A zero byte is valid UTF-8 yet does
    // not belong in a text file, so it is looked for separately. The flag only informs: the lines
    // are parsed either way.
    out.is_text = !utf8.hasError() && bytes.find('\0') == std::string_view::npos;
    // A byte order mark left in place would stand before the first # or angle bracket and keep
    // that line from being recognised.
    if (all.startsWith(QChar(0xFEFF)))
        all.remove(0, 1);
    std::vector<std::string>* current_options = nullptr;
    for (const QString& raw : all.split(QLatin1Char('\n'))) {
        // Trimming also removes the CR that splitting at LF leaves behind, so both kinds of line
        // ending work.
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('<')) && line.endsWith(QLatin1Char('>')) &&
            line.size() >= 2) {
            const std::string name = line.mid(1, line.size() - 2).trimmed().toStdString();
            out.order.push_back(name);
            // The pointer is taken afresh at each name, and no field is added between two names,
            // so it stays valid while options are appended. A name that comes again starts with
            // empty options, though `order` lists it twice.
            current_options = &(out.options[name] = {});
            continue;
        }
        if (current_options)
            current_options->push_back(line.toStdString());
    }
    return out;
}

// The C locale keeps digits and AM/PM the same on every system. With AP in the pattern the hours
// run to 12: 15:04:05 is written as 03:04:05 PM.
std::string tcf_timestamp(const QDateTime& when)
{
    return QLocale::c().toString(when, QStringLiteral("yyyy-MM-dd hh:mm:ss AP")).toStdString();
}

bool write_tcf(const fs::path& path, const std::vector<std::string>& order,
               const std::function<std::vector<std::string>(const std::string&)>& options_for,
               const std::string& title, std::string* reason)
{
    // The title and time start with #, so parse_tcf_text skips them along with the blank lines.
    std::vector<std::string> lines = {"#" + title,
                                      "#" + tcf_timestamp(QDateTime::currentDateTime()), "", ""};
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0)
            lines.emplace_back();
        lines.push_back("<" + strip_line_breaks(order[i]) + ">");
        // Without a callback only the names are written. The callback receives the name as given,
        // before line breaks are replaced, so it can look the name up.
        if (options_for)
            for (const std::string& o : options_for(order[i]))
                lines.push_back(strip_line_breaks(o));
    }
    std::string bytes;
    // Every line, the last one included, ends in CR LF. The whole text is built first and written
    // in one step, so a failed write does not leave half a template.
    for (const std::string& l : lines)
        bytes += l + "\r\n";
    return write_file_atomic(path, bytes, reason);
}

}  // namespace kvr::analyzer
