#pragma once

#include <filesystem>

#include <QImage>

// What the reader modules of the makes whose readings are statistics of the
// whole temperature frame (Fluke, Testo, InfiRay) have in common. Each
// offers, in its own namespace, the same operations: its make test,
// `decode_matrix` (its best temperature source), `matrix_measurements` (the
// statistics of that matrix, nothing without one), `render_thermal` (the
// shared iron rendering), `extract_visible`, `write_display_over_raw`,
// `analyze` and its registry entry `reader()`; its header says what is its
// own. An operation that is the same for all three is declared here once;
// the pieces they build on (frame_finding, matrix_measurements and
// render_thermal of a matrix) are dispatch.h's. Any thread may call these.
namespace kvr::decode::frame_reader {

// These makes' files are never rewritten: always false, the file untouched.
inline bool write_display_over_raw(const std::filesystem::path&, const QImage&, int = 90)
{
    return false;
}

}  // namespace kvr::decode::frame_reader
