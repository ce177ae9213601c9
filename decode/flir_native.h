#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An in-process reader of FLIR radiometric JPEGs that answers the read
// requests the system sends to ExifTool, byte for byte where bytes are asked
// for and with the same tag names and values where tags are: the FFF block
// that FLIR splits over APP1 segments (record directory, raw thermal image,
// camera, measurement and text records, embedded picture), the EXIF make and
// model and the JPEG comment. It reads a file only when every part it needs
// is well formed and unambiguous; any other file is left to ExifTool, so the
// choice is per file and nothing the user sees depends on it. Every function
// here may be called from any thread.
namespace kvr::decode::flir_native {

// Whether the native reader answers at all. On by default; the environment
// variable KVR_FLIR_READER=exiftool turns it off at start-up, so that every
// request goes to ExifTool (for comparing the two).
bool enabled();
// Turns the native reader on or off for the whole process from now on.
void set_enabled(bool on);

// Forgets the files read recently (their stamps would make a changed file
// miss anyway); for tests and benchmarks that need a cold read.
void forget_files();

// ExifTool's output for `args` (used for the files this reader leaves out of
// a request that names several).
using AskExifTool = std::function<std::string(const std::vector<std::string>& args)>;

// The reply ExifTool would give to the read request `args` (`binary`: the
// exact bytes of a -b request; text: without trailing line ends), or nothing
// when the request is not one of the reads this reader knows or a file it
// names is not one it reads completely. A request naming several files
// (the pairing keys) is answered for the readable ones here and for the rest
// through `ask`, in one call; nothing when `ask` fails. Never throws.
[[nodiscard]] std::optional<std::string> answer(const std::vector<std::string>& args, bool binary,
                                                const AskExifTool& ask);

// The requests this reader knows.
enum class Request {
    tags,          // -j -FLIR:all -XPComment -Make -Model
    pairing_tags,  // -s -j -FLIR:all -XPComment (the JSON object of one file)
    raw,           // -b -RawThermalImage
    make,          // -s3 -Make
    embedded,      // -b -EmbeddedImage
    comment,       // -s3 -Comment
};

// The reply to `request` for a file holding `bytes`, named `source` where the
// reply names its file (pairing_tags gives the bare JSON object, without the
// enclosing array); nothing when the file is not one this reader reads
// completely. Never throws; reads nothing outside `bytes`.
[[nodiscard]] std::optional<std::string> reply_for(Request request, std::string_view bytes,
                                                   const std::string& source);

}  // namespace kvr::decode::flir_native
