// libFuzzer entry point for the readers of the editor's stored state: the
// JPEG comment ("KVRSTATE1:" / "KVRMARKERS1:"), the state sidecar and the
// annotation sidecar. All of them are documented never to throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analyzer/image_state.h"
#include "fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace a = kvr::analyzer;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)a::state_from_comment(text);
    (void)a::editor_state_from_text(text);
    // The same bytes as both sidecars of a photo that is not there.
    const auto photo = kvr::fuzz::scratch_dir() / "photo.bmt";
    kvr::fuzz::write_scratch(a::_state_sidecar(photo).filename().string(), data, size);
    kvr::fuzz::write_scratch(a::annotation_sidecar(photo).filename().string(), data, size);
    (void)a::read_state_sidecar(photo);
    (void)a::read_annotation_sidecar(photo);
    (void)a::read_annotation_sidecar_json(photo);
    (void)a::read_state_json(photo);
    (void)a::read_annotation_sidecar_object(photo);
    return 0;
}
