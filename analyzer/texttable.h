#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Camera pick-list templates ("Equipment", "Problem", …) in one camera-neutral
// model, their readers and writers for FLIR .tcf, HikMicro .json and the
// Fluke annotation list, and the user's template library in the data folder.
// No settings store here: callers pass the data folder in. Any thread may call.
namespace kvr::analyzer::texttable {

struct Field {
    std::string name;                      // trimmed
    std::string type = "text";             // "text", "single" or "multiple"
    std::vector<std::string> options;      // offered on the camera; "" is the blank choice
    std::vector<std::string> options_off;  // kept in the library, not sent to the camera
    bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;
// Field name → excluded options.
using Disabled = std::map<std::string, std::vector<std::string>>;

inline constexpr const char* TYPES[] = {"text", "single", "multiple"};
// Templates are a few kilobytes; anything far larger is not one.
inline constexpr std::size_t MAX_TEMPLATE_BYTES = 1 << 20;

// A field with a trimmed name; an unknown type becomes "text".
Field field(std::string_view name, std::string_view type, std::vector<std::string> options = {});

// Readers throw kvr::UserError naming the file and what is wrong with it
// (missing, too large, not text, invalid JSON, wrong shape).
Fields load_tcf(const std::filesystem::path& path);
Fields load_hikmicro(const std::filesystem::path& path);
// load_hikmicro for a name ending in ".json" (any case), else load_tcf.
Fields load(const std::filesystem::path& path);
// The same readers on bytes already in memory; `what` names the source in messages.
Fields parse_tcf_bytes(std::string_view bytes, const std::string& what);
// A template file's bytes, read whole only when it holds at most
// MAX_TEMPLATE_BYTES (every template reader goes through here). Throws
// kvr::UserError naming the file when it cannot be read or is larger.
std::string read_template_bytes(const std::filesystem::path& path);
Fields parse_hikmicro_bytes(std::string_view bytes, const std::string& what);

// Writers replace the file atomically; they throw kvr::UserError with the
// reason when it cannot be written, leaving any previous file as it was.
// .tcf and the Fluke list go to camera software and always end lines in CR LF.
void save_tcf(const std::filesystem::path& path, const Fields& fields,
              const std::string& title = "TextTable template");
void save_hikmicro(const std::filesystem::path& path, const Fields& fields);
void save_fluke_txt(const std::filesystem::path& path, const Fields& fields,
                    const std::string& title = "KVR Suite annotation list");
// By extension: ".json" HikMicro, ".txt" Fluke, anything else .tcf.
void save(const std::filesystem::path& path, const Fields& fields);

// "<template file>.disabled.json".
std::filesystem::path disabled_path(const std::filesystem::path& template_file);
// Empty when there is no sidecar. Throws kvr::UserError when it cannot be
// read or does not hold a JSON object (values that are not lists of text are
// skipped).
Disabled load_disabled(const std::filesystem::path& template_file);
// Writes the fields with at least one excluded option, or deletes the sidecar
// when none remains. Throws kvr::UserError when it cannot be written or deleted.
void save_disabled(const std::filesystem::path& template_file, const Disabled& disabled);
// Every field's options_off, by name.
Disabled disabled_of(const Fields& fields);
// Gives every field its options_off from the map.
void apply_disabled(Fields& fields, const Disabled& disabled);

// "<data folder>/texttables", created when missing (a failure is ignored; the
// next read or write reports it).
std::filesystem::path library_dir(const std::filesystem::path& data_dir);
// The library's template file names (".json", any case, not ".disabled.json"),
// sorted by character code; empty when the folder cannot be read.
std::vector<std::string> list_library(const std::filesystem::path& data_dir);
// Why `name` cannot name a library template (empty, a path separator, only
// dots or ".json", a control character); empty when it can.
std::string name_problem(std::string_view name);
// The library file for a template name: ".json" appended when missing (any
// case). Throws kvr::UserError when name_problem() has an objection.
std::filesystem::path library_path(const std::filesystem::path& data_dir, std::string_view name);
// Copies the shipped "Electrical Inspection Template*.json" files (any letter
// case) of the first resource folder holding any, once per library: a file
// of the same name already there is kept, and a template the user deleted
// later is never brought back. A file that cannot be copied is told to
// `note` (one line without the "Note: " prefix), and the library is then not
// marked as seeded, so the next call tries again. Returns the names copied.
std::vector<std::string> seed_default_library(
    const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& resource_dirs,
    const std::function<void(const std::string&)>& note = {});

// Stores `fields` (HikMicro JSON with its disabled-options sidecar) as the
// library template `name`. When `replacing` names another library file (the
// template being renamed by its editor), that file and its sidecar are
// deleted only after the new file is written. Throws kvr::UserError (nothing
// changed) when writing fails, and when the target exists, is not `replacing`
// and `overwrite` is false. Returns the file written.
std::filesystem::path store_template(const std::filesystem::path& data_dir, std::string_view name,
                                     const Fields& fields,
                                     const std::filesystem::path& replacing = {},
                                     bool overwrite = false);
// Moves a library template and its sidecar to a new name; throws
// kvr::UserError, moving nothing, when the new name is taken or invalid.
std::filesystem::path rename_template(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& from, std::string_view new_name);
// Deletes a template and its sidecar; throws kvr::UserError on failure.
void delete_template(const std::filesystem::path& file);

}  // namespace kvr::analyzer::texttable
