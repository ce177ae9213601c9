#include "analyzer/marked_burn.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "decode/dispatch.h"
#include "decode/hikmicro.h"

namespace kvr::analyzer {

namespace fs = std::filesystem;

namespace {

// The raw block and everything after it: what a burn must never change,
// and what ties the kept camera copy to its photo.
std::optional<std::string_view> raw_tail(std::string_view bytes)
{
    const long long at = decode::hikmicro::_hdri_offset(bytes);
    if (at < 0)
        return std::nullopt;
    return bytes.substr(static_cast<size_t>(at));
}

// Puts `bytes` back as the photo, keeping its permission bits.
bool put_back(const fs::path& photo, const std::string& bytes)
{
    std::error_code ec;
    const auto perms = fs::status(photo, ec).permissions();
    if (!base::write_file_atomic(photo, bytes))
        return false;
    if (!ec)
        fs::permissions(photo, perms, ec);
    return true;
}

// The state written again after the picture changed, and read back.
bool state_rewritten(const fs::path& photo, const EditorState& state)
{
    if (!write_state_to_jpeg(photo, state))
        return false;
    const StoredJson back = read_state_json(photo);
    return back.ok() && back.value == to_json(state);
}

}  // namespace

fs::path _burn_original(const fs::path& photo)
{
    fs::path p = photo;
    p += ".kvr_original";
    return p;
}

bool can_burn(const fs::path& photo)
{
    try {
        if (!decode::hikmicro::is_hikmicro(photo))
            return false;
        const auto bytes = base::read_file_bytes(photo);
        return bytes && raw_tail(*bytes);
    } catch (...) {
        return false;
    }
}

bool is_burned(const fs::path& photo)
{
    try {
        const auto kept = base::read_file_bytes(_burn_original(photo));
        const auto now = base::read_file_bytes(photo);
        if (!kept || !now)
            return false;
        const auto kept_tail = raw_tail(*kept);
        const auto now_tail = raw_tail(*now);
        // A kept copy of another photo (the file was replaced since) does
        // not count: this photo is then the camera's own.
        return kept_tail && now_tail && *kept_tail == *now_tail;
    } catch (...) {
        return false;
    }
}

BurnResult burn_marked_picture(const fs::path& photo, const QImage& picture, const EditorState& state)
{
    try {
        if (!can_burn(photo))
            return BurnResult::not_applicable;
        const auto before = base::read_file_bytes(photo);
        if (!before)
            return BurnResult::failed;
        const bool burned = is_burned(photo);
        std::error_code ec;

        if (picture.isNull()) {
            if (!burned)
                return BurnResult::not_applicable;
            const auto original = base::read_file_bytes(_burn_original(photo));
            if (!original || !put_back(photo, *original))
                return BurnResult::failed;
            if (!state_rewritten(photo, state)) {
                (void)put_back(photo, *before);
                return BurnResult::failed;
            }
            fs::remove(_burn_original(photo), ec);
            return BurnResult::restored;
        }

        // The camera's photo is kept before anything replaces its picture;
        // a stale copy of a file that was since replaced is renewed.
        bool kept_now = false;
        if (!burned) {
            if (!base::write_file_atomic(_burn_original(photo), *before))
                return BurnResult::failed;
            kept_now = true;
        }
        if (!decode::hikmicro::write_display_over_raw(photo, picture)) {
            if (kept_now)
                fs::remove(_burn_original(photo), ec);
            return BurnResult::failed;
        }
        if (!state_rewritten(photo, state)) {
            (void)put_back(photo, *before);
            if (kept_now)
                fs::remove(_burn_original(photo), ec);
            return BurnResult::failed;
        }
        return BurnResult::burned;
    } catch (...) {
        return BurnResult::failed;
    }
}

}  // namespace kvr::analyzer
