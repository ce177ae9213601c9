#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The thermographer's company details and images, kept in the per-user data
// folder so that updates and reinstalls keep them. No function here throws:
// failures show only in the result (false, absent or empty). The GUI thread
// writes; a build worker may read while no dialog can write.
namespace kvr::report {

// The contents of "branding.json". Every value is text; a missing key reads
// as "".
struct Branding {
    std::string company_name;
    std::string company_address;
    std::string company_email;
    std::string company_phone;
    std::string company_web;
    std::string creator_name;
    std::string creator_credentials;
    std::string creator_cert;
    std::string company_about;
    std::string job_type;

    bool operator==(const Branding&) const = default;
};
// Keys in the order above. Non-text values read as their JSON text, null as "".
void to_json(nlohmann::ordered_json& j, const Branding& b);
void from_json(const nlohmann::ordered_json& j, Branding& b);
// A stored value as text: text as it is, null as "", anything else as its JSON text.
std::string branding_text(const nlohmann::ordered_json& value);

struct CompanyField {
    const char* key;
    std::string Branding::*member;
};
// The nine company-info fields in form order; "job_type" is not among them:
// it is chosen per computer and is no part of a company-info export.
inline constexpr CompanyField COMPANY_FIELDS[] = {
    {"company_name", &Branding::company_name},
    {"company_address", &Branding::company_address},
    {"company_email", &Branding::company_email},
    {"company_phone", &Branding::company_phone},
    {"company_web", &Branding::company_web},
    {"creator_name", &Branding::creator_name},
    {"creator_credentials", &Branding::creator_credentials},
    {"creator_cert", &Branding::creator_cert},
    {"company_about", &Branding::company_about},
};

inline constexpr int LOGO_MAX_WIDTH = 900;
inline constexpr int SIGNATURE_MAX_WIDTH = 700;

// The per-user data folder: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config,
// plus "QuillfenInfraredReporting". Created (with parents) on every call; a
// failure to create it is ignored and the next write fails on its own.
std::filesystem::path branding_dir();
std::filesystem::path branding_file();
// "logo.png" in the data folder, whether or not it exists.
std::filesystem::path branding_logo();
std::filesystem::path overlay_logo_path();
std::filesystem::path signature_path();

// Empty when "branding.json" is missing, unreadable, not JSON or not an object.
[[nodiscard]] Branding load_branding();
// Replaces "branding.json" atomically (two-space indent, UTF-8 kept literal);
// false on any failure, the earlier file then unchanged.
[[nodiscard]] bool save_branding(const Branding& branding);

// Stores any image the decoder reads as an RGBA PNG, Lanczos-resampled down
// to max_width when wider (never enlarged). Returns the stored path, or
// nothing on failure (unreadable source, write error) with the earlier file
// left as it was.
[[nodiscard]] std::optional<std::filesystem::path> save_logo(const std::filesystem::path& source,
                                                             int max_width = LOGO_MAX_WIDTH);
[[nodiscard]] std::optional<std::filesystem::path> save_overlay_logo(
    const std::filesystem::path& source, int max_width = LOGO_MAX_WIDTH);
[[nodiscard]] std::optional<std::filesystem::path> save_signature(
    const std::filesystem::path& source, int max_width = SIGNATURE_MAX_WIDTH);

// "logo.png" when it exists, else an empty path (no logo is ever substituted).
std::filesystem::path active_logo();
// "overlay_logo.png" when it exists, else active_logo().
std::filesystem::path active_overlay_logo();

// The size an image of width x height is stored at under max_width: the same
// when it fits, else max_width wide and the height scaled, rounded half to
// even, at least 1.
std::pair<int, int> stored_image_size(int width, int height, int max_width);

}  // namespace kvr::report
