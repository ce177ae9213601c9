# What a clean build and a rebuild cost, kept down without touching the
# product's code generation.

# lld links several times faster than the default linker (a test program
# in under half a second instead of two); without it the default one links.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" KVR_HAVE_LLD)
if(KVR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The product's debug information leaves out GCC's variable tracking, the
# pass that follows each local through registers across the optimised code:
# measured, it is a fifth of a clean build (hikmicro.cpp 11.1 s -> 8.0 s), and
# the code generated is the same. Types, functions, lines and the locals kept
# in memory stay described; a local held in a register may show as
# "optimized out" in the debugger (the Debug build has them all).
add_compile_options("$<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANG_AND_ID:CXX,GNU>>:-fno-var-tracking>")

# Code that never ships (the tests, the fixture writers and the build tools
# that run them) is compiled for debugging rather than for speed, with line
# tables only: -O2 and full debug information cost about twice the compile
# time, and a failure's backtrace still names functions, files and lines.
# The product keeps RelWithDebInfo; other build types are left as chosen.
set(KVR_LEAN_DEBUG "$<$<CONFIG:RelWithDebInfo>:-Og;-g1>")
# Called at the top of a folder, it applies to every target below it.
macro(kvr_lean_debug_folder)
  add_compile_options("${KVR_LEAN_DEBUG}")
endmacro()

# The standard, Qt and JSON headers most sources of a large library include,
# parsed once for the library instead of once per source (-fpch-preprocess
# lets the compiler cache hash the header it preprocesses). Angle brackets
# keep the generated header free of this checkout's paths, so the compiler
# cache stays shared between clones. Only the libraries with many sources
# pay back the header's own compilation; the sanitizer build goes without,
# which also keeps every source's own includes complete.
set(KVR_PCH_ENGINE
  <algorithm> <cmath> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <utility> <vector>
  <nlohmann/json.hpp>
  <QByteArray> <QColor> <QDir> <QFile> <QFileInfo> <QImage> <QPainter> <QString> <QStringList>)
set(KVR_PCH_WIDGETS ${KVR_PCH_ENGINE}
  <QApplication> <QComboBox> <QDateTime> <QDialog> <QDialogButtonBox> <QFileDialog>
  <QFormLayout> <QHBoxLayout> <QHeaderView> <QKeyEvent> <QLabel> <QLineEdit> <QListWidget>
  <QMenu> <QMessageBox> <QPixmap> <QPlainTextEdit> <QPointer> <QPushButton>
  <QRegularExpression> <QTableWidget> <QTimer> <QUrl> <QVBoxLayout> <QWidget>)
function(kvr_precompile_common_headers)
  if(KVR_FUZZ)
    return()
  endif()
  # Measured: the report engine's 19 sources 73 s -> 61 s of CPU, the
  # application's 22 sources 72 s -> 56 s, each header about 5 s; the
  # decoders' 11 sources gained no more than their header cost.
  if(TARGET kvr_report)
    target_precompile_headers(kvr_report PRIVATE ${KVR_PCH_ENGINE})
    target_compile_options(kvr_report PRIVATE -fpch-preprocess)
  endif()
  if(TARGET kvr_app)
    target_precompile_headers(kvr_app PRIVATE ${KVR_PCH_WIDGETS})
    target_compile_options(kvr_app PRIVATE -fpch-preprocess)
  endif()
endfunction()
